// Event messages, the event recorder's fan-out, the report listener with its
// event texts, and the proxy.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/event/zv_report_evt40003.h"
#include "base/event/zvc_event_recorder.h"
#include "base/event/zvc_event_recorder_adapt.h"
#include "base/event/zvc_event_recorder_proxy.h"

namespace zvmorvik {
namespace {

// Follows events from one shared recorder to the listeners registered under a user, and from there
// into report items. Listener notes each message in a journal, so that both the order and the
// number of calls can be compared. ReportCapture puts lambdas in place of the report sender and
// the identity source and resets them after each test. The proxy tests run the whole path: an
// event added under a key reaches the proxy's adapter, which sends an item with the event's text.
// kNone stands for a parameter that is not given.
constexpr unsigned kNone = ZVCEventRecorder::kNoParam;

// The same instance serves all tests here, so a registration left behind would still be there for
// the next one. That is why the tests use different user names and take their live listeners out
// again.
ZVCEventRecorder* recorder() { return ZVCEventRecorder::getInstance(); }

// Records what it receives into a shared journal, tagged with its name.
class Listener : public ZVIEventRecorderDelegate {
 public:
  // The journal is not owned and has to outlive the listener.
  Listener(std::string name, std::vector<std::string>* journal)
      : name_(std::move(name)), journal_(journal) {}
  void onEventMsg(ZVCEventMsg msg) override {
    // Written before the hook runs, so an event raised inside the hook comes after this one in the
    // journal.
    journal_->push_back(name_ + ":" + std::to_string(msg.event_id()));
    last = msg;
    if (on_event) on_event(msg);
  }
  ZVCEventMsg last;
  std::function<void(const ZVCEventMsg&)> on_event;

 private:
  std::string name_;
  std::vector<std::string>* journal_;
};

TEST(ZVCEventMsg, ToStringShowsNullForAbsentFields) {
  ZVCEventMsg msg;
  msg.set_str_identifier("u1");
  msg.set_event_id(4001);
  // An empty text counts as given: it prints as nothing, while a field that was never set prints
  // as NULL.
  msg.set_event_json("");
  EXPECT_EQ(msg.toString(),
            "EventMsg:( identifier:u1 tinyid:NULL videoStreamType:NULL eventId:4001 param1:NULL "
            "param2:NULL eventJson:)");
  // The largest 64-bit value, and below the largest 32-bit one, must print as unsigned numbers and
  // not as -1.
  msg.set_tinyid(18446744073709551615ULL);
  msg.set_video_stream_type(2);
  msg.set_uint32_param1(4294967295u);
  // Zero is a given value as well and must not print as NULL.
  msg.set_uint32_param2(0);
  msg.set_event_json("{\"a\":1}");
  EXPECT_EQ(msg.toString(),
            "EventMsg:( identifier:u1 tinyid:18446744073709551615 videoStreamType:2 eventId:4001 "
            "param1:4294967295 param2:0 eventJson:{\"a\":1})");
  EXPECT_EQ(ZVCEventMsg().toString(),
            "EventMsg:( identifier:NULL tinyid:NULL videoStreamType:NULL eventId:NULL param1:NULL "
            "param2:NULL eventJson:NULL)");
}

TEST(ZVCEventRecorder, BuildsTheMessageFromItsArguments) {
  std::vector<std::string> journal;
  auto l = std::make_shared<Listener>("a", &journal);
  recorder()->addEventListener("build-user", l);
  // kNone and KivoStreamTypeNone leave their fields unset, so they print as NULL. The empty
  // description is still stored, so eventJson prints as empty.
  recorder()->addEventMsg("build-user", ZVEEventVideoResolutionChange, 640, kNone, "", KivoStreamTypeNone);
  EXPECT_EQ(l->last.toString(),
            "EventMsg:( identifier:build-user tinyid:NULL videoStreamType:NULL eventId:4003 "
            "param1:640 param2:NULL eventJson:)");
  // toString() leaves the timestamp out, so it needs a check of its own.
  EXPECT_GT(l->last.timestamp(), 0u);
  // The two 7s in the expected text have different sources: one is the stream type, the other the
  // second parameter. Leaving out the first parameter does not shift the second.
  recorder()->addEventMsg("build-user", ZVEEventHeadset, kNone, 7, "desc", KivoStreamTypeSubVideo);
  EXPECT_EQ(l->last.toString(),
            "EventMsg:( identifier:build-user tinyid:NULL videoStreamType:7 eventId:1001 "
            "param1:NULL param2:7 eventJson:desc)");
  recorder()->removeEventListener("build-user", l);
}

TEST(ZVCEventRecorder, CallsListenersInRegistrationOrderOncePerRegistration) {
  std::vector<std::string> journal;
  auto a = std::make_shared<Listener>("a", &journal);
  auto b = std::make_shared<Listener>("b", &journal);
  recorder()->addEventListener("order-user", a);
  recorder()->addEventListener("order-user", b);
  recorder()->addEventListener("order-user", a);  // already there
  // The same listener under another user is a separate registration, so the event for order-user
  // still reaches a only once.
  recorder()->addEventListener("order-other", a);
  recorder()->addEventMsg("order-user", ZVEEventCameraOpenSucc, kNone, kNone, "", KivoStreamTypeNone);
  EXPECT_EQ(journal, (std::vector<std::string>{"a:4001", "b:4001"}));
  journal.clear();
  recorder()->addEventMsg("order-other", ZVEEventCameraOpenFail, kNone, kNone, "", KivoStreamTypeNone);
  // A user without listeners is no error; the event is dropped.
  recorder()->addEventMsg("nobody", ZVEEventCameraOpenFail, kNone, kNone, "", KivoStreamTypeNone);
  EXPECT_EQ(journal, (std::vector<std::string>{"a:4002"}));

  journal.clear();
  recorder()->removeEventListener("order-user", a);  // one of two: b stays
  recorder()->addEventMsg("order-user", ZVEEventCameraOpenSucc, kNone, kNone, "", KivoStreamTypeNone);
  EXPECT_EQ(journal, (std::vector<std::string>{"b:4001"}));
  journal.clear();
  recorder()->removeEventListener("order-user", b);  // the last one
  recorder()->removeEventListener("order-other", a);
  recorder()->addEventMsg("order-user", ZVEEventCameraOpenSucc, kNone, kNone, "", KivoStreamTypeNone);
  recorder()->addEventMsg("order-other", ZVEEventCameraOpenSucc, kNone, kNone, "", KivoStreamTypeNone);
  EXPECT_TRUE(journal.empty());
}

TEST(ZVCEventRecorder, DestroyedListenersAreSkippedAndPruned) {
  std::vector<std::string> journal;
  auto keep = std::make_shared<Listener>("keep", &journal);
  auto gone = std::make_shared<Listener>("gone", &journal);
  recorder()->addEventListener("prune-user", gone);
  recorder()->addEventListener("prune-user", keep);
  // This user has no other listener, so its whole list is dead after the reset, while prune-user
  // keeps a live one behind the dead one.
  recorder()->addEventListener("prune-dead", gone);
  // The recorder holds listeners weakly, so this destroys the object at once.
  gone.reset();
  recorder()->addEventMsg("prune-user", ZVEEventHeadset, 1, kNone, "", KivoStreamTypeNone);
  EXPECT_EQ(journal, (std::vector<std::string>{"keep:1001"}));

  // The next registration drops the users whose listeners are all gone; a
  // new listener under such a user then starts a fresh list.
  auto fresh = std::make_shared<Listener>("fresh", &journal);
  recorder()->addEventListener("prune-dead", fresh);
  journal.clear();
  recorder()->addEventMsg("prune-dead", ZVEEventHeadset, 0, kNone, "", KivoStreamTypeNone);
  EXPECT_EQ(journal, (std::vector<std::string>{"fresh:1001"}));
  recorder()->removeEventListener("prune-dead", fresh);
  recorder()->removeEventListener("prune-user", keep);
}

TEST(ZVCEventRecorder, EmptyUserOrListenerIsRefused) {
  std::vector<std::string> journal;
  auto l = std::make_shared<Listener>("l", &journal);
  recorder()->addEventListener("", l);
  recorder()->addEventListener("refuse-user", std::weak_ptr<ZVIEventRecorderDelegate>());
  // Had the registration under the empty name been accepted, "l:1001" would now be in the journal.
  recorder()->addEventMsg("", ZVEEventHeadset, 1, kNone, "", KivoStreamTypeNone);
  recorder()->addEventMsg("refuse-user", ZVEEventHeadset, 1, kNone, "", KivoStreamTypeNone);
  EXPECT_TRUE(journal.empty());
}

// A listener that reports an event or registers a listener from inside its
// call must not deadlock: listeners run outside the recorder's lock.
TEST(ZVCEventRecorder, ListenerMayCallBackIntoTheRecorder) {
  std::vector<std::string> journal;
  auto inner = std::make_shared<Listener>("inner", &journal);
  auto outer = std::make_shared<Listener>("outer", &journal);
  // The lambda captures the test's locals by reference, which works because the events are
  // delivered before addEventMsg returns.
  outer->on_event = [&](const ZVCEventMsg& msg) {
    if (msg.event_id() != 2001) return;
    // All three calls run while the recorder is still delivering to outer. The nested event goes
    // to another user, so outer is not entered again.
    recorder()->addEventListener("reenter-second", inner);
    recorder()->addEventMsg("reenter-second", ZVEEventAppState, 0, kNone, "", KivoStreamTypeNone);
    // A listener may remove itself during its own call; the test's shared_ptr keeps the object
    // alive.
    recorder()->removeEventListener("reenter-first", outer);
  };
  recorder()->addEventListener("reenter-first", outer);
  recorder()->addEventMsg("reenter-first", ZVEEventAppState, 1, kNone, "", KivoStreamTypeNone);
  EXPECT_EQ(journal, (std::vector<std::string>{"outer:2001", "inner:2001"}));
  recorder()->removeEventListener("reenter-second", inner);
}

TEST(ZVCEventRecorderAdapt, EventTexts) {
  // The texts are compared letter for letter, so a change of wording in eventText() has to be made
  // here too. An empty text marks an id or a value that has no wording, such as 2002 with 6.
  // Values do not always follow an on/off pattern: 1002 reads as connected for 2.
  struct Case {
    uint32_t id;
    uint32_t p1, p2;
    const char* text;
  } cases[] = {
      {1001, 1, 0, "headset on"},
      {1001, 0, 0, "headset off"},
      {1002, 2, 0, "blutooth connected"},
      {1002, 0, 0, "blutooth disconnect"},
      {1003, 0, 0, "no network"},
      {1003, 1, 0, "wifi network"},
      {1003, 2, 0, "4G network"},
      {1003, 3, 0, "3G network"},
      {1003, 4, 0, "2G network"},
      {1003, 5, 0, "wire network"},
      {1003, 6, 0, "unknow network"},
      {2001, 1, 0, "switch to background"},
      {2001, 0, 0, "switch to foreground"},
      {2002, 0, 0, ""},
      {2002, 1, 0, "no network access permission"},
      {2002, 2, 0, "no read permission"},
      {2002, 3, 0, "no write permission"},
      {2002, 4, 0, "no audio permisssion"},
      {2002, 5, 0, "no video permisssion"},
      {2002, 6, 0, ""},
      {3001, 0, 0, "normal audio record"},
      {3001, 1, 0, "send mute audio data"},
      {3001, 2, 0, "pause send audio data"},
      {3001, 3, 0, "unmute audio stream"},
      {3001, 4, 0, ""},
      {3002, 1, 0, "play mute"},
      {3002, 0, 0, "play normal"},
      {3003, 10, 0, "audio format: aac"},
      {3003, 11, 0, "audio format: opus"},
      {3003, 1, 0, ""},
      {4001, 0, 0, "open camera succ"},
      {4002, 0, 0, "open camera fail"},
      {4003, 640, 360, "video resolution change: width:640, height:360"},
      {4003, 4294967295u, 0, "video resolution change: width:4294967295, height:0"},
      {4004, 1, 0, "hardware encoder"},
      {4004, 0, 0, "soft encoder"},
      {4005, 1, 0, "hardware decoder"},
      {4005, 0, 0, "soft decoder"},
      {4006, 0, 0, "unmute video stream"},
      {4006, 1, 0, "mute video stream"},
      {4006, 2, 0, "start video capture"},
      {4006, 3, 0, "stop video capture"},
      {4006, 4, 0, ""},
      {4007, 1280, 720, "user set video resolution: width:1280, height:720"},
      {4008, 15, 0, "user set video fps:15"},
      {4009, 900, 0, "user set video bitrate:900"},
      {3004, 1, 0, ""},
      {4010, 1, 0, ""},
      {6001, 0, 0, ""},
  };
  for (const auto& c : cases) {
    ZVCEventMsg msg;
    msg.set_event_id(c.id);
    msg.set_uint32_param1(c.p1);
    msg.set_uint32_param2(c.p2);
    // The id and the first parameter are printed on failure, since the loop gives no other hint of
    // which row failed.
    EXPECT_EQ(ZVCEventRecorderAdapt::eventText(msg), c.text) << c.id << "/" << c.p1;
  }
  ZVCEventMsg bare;  // params not given read as 0
  bare.set_event_id(4003);
  EXPECT_EQ(ZVCEventRecorderAdapt::eventText(bare), "video resolution change: width:0, height:0");
}

// Captures the items handed to the report sender; restores the defaults.
class ReportCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambdas capture the fixture, which is destroyed after each test, so TearDown has to
    // replace them before that happens.
    zvSetReportEvt40003Sender([this](const ZVReportEvt40003Item& item) { items.push_back(item); });
    // The counter goes up each time a token is asked for, so the tokens show whether every item
    // fetched its own.
    zvSetReportEvtIdentity([] { return std::string("dev-1"); },
                           [this] { return "token-" + std::to_string(++tokens); });
  }
  void TearDown() override {
    // Passing null brings back the default behaviour, so later code does not call into a destroyed
    // fixture.
    zvSetReportEvt40003Sender(nullptr);
    zvSetReportEvtIdentity(nullptr, nullptr);
  }
  std::vector<ZVReportEvt40003Item> items;
  int tokens = 0;
};

TEST_F(ReportCapture, Evt40003CarriesTheItemFields) {
  zvReportEvt40003("rtmp://host/live/s1", -5, 7, "user-9", "err", "more");
  zvReportEvt40003("rtmp://host/live/s1", 1, 0, "", "", "");
  ASSERT_EQ(items.size(), 2u);
  const auto& item = items[0];
  EXPECT_EQ(item.event_id, 40003u);
  EXPECT_EQ(item.module_id, 1004u);
  EXPECT_EQ(item.report_token, "token-1");
  EXPECT_EQ(items[1].report_token, "token-2");  // a new token per item
  EXPECT_EQ(item.stream_url, "rtmp://host/live/s1");
  // The bound holds for milliseconds only: the same moment in seconds is a thousand times smaller
  // and would fail.
  EXPECT_GT(item.u64_timestamp, 1600000000000ULL);
  // The text has to come from the item's own timestamp. A second look at the clock could differ by
  // some milliseconds.
  EXPECT_EQ(item.datatime, zvReportEvtDataTime(item.u64_timestamp));
  // The signed code is stored in an unsigned field, so -5 wraps to 4294967291.
  EXPECT_EQ(item.u32_error_code, static_cast<uint32_t>(-5));
  EXPECT_EQ(item.str_error_msg, "err");
  EXPECT_EQ(item.str_msg_more, "more");
  EXPECT_EQ(item.u32_subcode, 7u);
  EXPECT_EQ(item.str_userid, "user-9");
  // No argument supplies the application id or the room, so they keep 0 and the empty text.
  EXPECT_EQ(item.u32_sdkappid, 0u);
  EXPECT_EQ(item.str_roomid, "");
  EXPECT_EQ(item.dev_uuid, "dev-1");
}

TEST(ZVReportEvt, DataTimeIsLocalTimeWithMillisecondsAndFixedZone) {
  const std::string text = zvReportEvtDataTime(1700000000123ULL);
  // Local time depends on the machine's zone, so the pattern leaves date and hour open and fixes
  // just the milliseconds and the zone suffix.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123\+0800)")))
      << text;
  // Date and time up to the seconds take 19 characters, so the rest starts at the dot. The 5
  // milliseconds must be padded to three digits.
  EXPECT_EQ(zvReportEvtDataTime(1700000000005ULL).substr(19), ".005+0800");
}

TEST_F(ReportCapture, ProxyReportsEventsOfAStreamListener) {
  ZVCEventRecorderProxy proxy;
  // The key plays two parts: it is the user under which the proxy listens at the recorder, and the
  // stream address that the report carries.
  const std::string key = "rtmp://push.example/live/room_1";
  proxy.addEventListener(key, "host-user");
  EXPECT_EQ(proxy.adapt()->streamUrl(), key);
  EXPECT_EQ(proxy.adapt()->userId(), "host-user");
  // A static call that names no proxy: the event finds its listener through the shared recorder,
  // by the key alone.
  ZVCEventRecorderProxy::addEventMsg(key, 4003, 640, 360, "", 2);
  ZVCEventRecorderProxy::addEventMsg("", 4003, 640, 360, "", 2);  // no user: nothing
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].stream_url, key);
  // The event id travels as the error code and the first parameter as the sub-code. The second
  // parameter shows up only inside the text.
  EXPECT_EQ(items[0].u32_error_code, 4003u);
  EXPECT_EQ(items[0].u32_subcode, 640u);
  EXPECT_EQ(items[0].str_userid, "host-user");
  // Description and generated text stay apart: an empty description leaves the message empty, and
  // the text goes to str_msg_more.
  EXPECT_EQ(items[0].str_error_msg, "");
  EXPECT_EQ(items[0].str_msg_more, "video resolution change: width:640, height:360");

  // Param1 not given reaches the report as sub-code 0; the description as message.
  ZVCEventRecorderProxy::addEventMsg(key, 4001, kNone, kNone, "front camera", 0);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].u32_subcode, 0u);
  EXPECT_EQ(items[1].str_error_msg, "front camera");
  EXPECT_EQ(items[1].str_msg_more, "open camera succ");
}

TEST_F(ReportCapture, ListenerWithoutStreamAddressReportsNothing) {
  ZVCEventRecorderProxy proxy;
  proxy.addEventListener("plain-key", "u");
  proxy.addEventListener("", "u");
  // Neither a plain name nor an empty key is taken as a stream address, and without one no item is
  // sent.
  EXPECT_EQ(proxy.adapt()->streamUrl(), "");
  ZVCEventRecorderProxy::addEventMsg("plain-key", 4001, kNone, kNone, "", 0);
  EXPECT_TRUE(items.empty());

  // The registration is weak: once the proxy is gone nothing reaches it.
  auto owned = std::make_unique<ZVCEventRecorderProxy>();
  // This key is an address, so a living proxy would report the event. That nothing arrives is due
  // to the proxy's end and not to the form of the key.
  owned->addEventListener("http://gone/live/x", "u");
  owned.reset();
  ZVCEventRecorderProxy::addEventMsg("http://gone/live/x", 4001, kNone, kNone, "", 0);
  EXPECT_TRUE(items.empty());
}

}  // namespace
}  // namespace zvmorvik
