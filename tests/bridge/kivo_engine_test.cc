// The engine wrapper over a fake room object: what the room object is asked
// to do, and which room events reach the wrapper's delegate, and how.
#include "bridge/kivo_engine.h"

#include <json/writer.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/bridge_test_util.h"
#include "bridge/fake_cloud.h"
#include "bridge/plenar_log.h"

namespace kivo::bridge {
namespace {

using test::FakeCloud;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// With no indentation the writer puts everything on one line, and JsonCpp keeps object keys
// sorted, so the expected texts do not depend on the order of insertion.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, value);
}

// Writes each event as one text, e.g. "enter(-3317)".
class RecordingEvents : public RTCEngineDelegate {
 public:
  void onEnterRoom(int64_t r) override { add("enter(" + std::to_string(r) + ")"); }
  void onExitRoom(int64_t r) override { add("exit(" + std::to_string(r) + ")"); }
  void onError(int64_t c, const std::string& m, const std::optional<Json::Value>& e) override {
    // "none" marks an error that came without extra information, as opposed to one with an empty
    // object, which would read "{}".
    add("error(" + std::to_string(c) + "," + m + "," + (e ? Compact(*e) : "none") + ")");
  }
  void onRemoteUserEnterRoom(const std::string& u) override { add("userEnter(" + u + ")"); }
  void onRemoteUserLeaveRoom(const std::string& u, int64_t r) override {
    add("userLeave(" + u + "," + std::to_string(r) + ")");
  }
  void onFirstAudioFrame(const std::string& u) override { add("firstAudio(" + u + ")"); }
  void onNetworkQuality(const std::string& u, int64_t q) override {
    add("quality(" + u + "," + std::to_string(q) + ")");
  }
  void onWarning(int64_t c, const std::string& m) override {
    add("warning(" + std::to_string(c) + "," + m + ")");
  }
  void onConnectionLost() override { add("lost"); }
  void onTryToReconnect() override { add("retry"); }
  void onConnectionRecovery() override { add("recovered"); }
  void onUserAudioAvailable(const std::string& u, bool a) override {
    add("audio(" + u + "," + (a ? "true" : "false") + ")");
  }
  void onSendFirstLocalAudioFrame() override { add("firstLocalAudio"); }
  void onMicDidReady() override { add("mic"); }

  std::vector<std::string> events;

 private:
  void add(std::string e) { events.push_back(std::move(e)); }
};

class KIVOEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    console_.Install(PlenarLog::shared());
    // The engine is created but not initialized, so that a test can also look at it before it has
    // a room object.
    engine_ = KIVOEngine::create(FakeCloud::FactoryFor(cloud_));
    engine_->setDelegate(events_);
  }
  // The shared log outlives each test while console_ goes with the fixture, so the capture has to
  // be taken off here.
  void TearDown() override { test::ConsoleCapture::Uninstall(PlenarLog::shared()); }
  // The room object's view of its delegate.
  api::KIVOCloudDelegate& Room() {
    auto d = cloud_->delegate();
    EXPECT_TRUE(d != nullptr);
    // ASSERT_* cannot be used in a function that returns a value. When no delegate is set the
    // failure is noted and the engine stands in, instead of a null pointer being followed.
    return d ? *d : *engine_;
  }
  // Asking for the open file's path waits until the queued lines are written; without it a line
  // logged just before could still be missing from the capture.
  std::vector<std::string> Logged(std::string_view text) {
    (void)PlenarLog::shared().openFilePathForTesting();
    return console_.Matching(text);
  }

  std::shared_ptr<FakeCloud> cloud_ = std::make_shared<FakeCloud>();
  // The fixture has to own the delegate, since the engine does not keep it alive: one test below
  // lets go of it and expects events to end quietly.
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::shared_ptr<KIVOEngine> engine_;
  test::ConsoleCapture console_;
};

TEST_F(KIVOEngineTest, InitializeAttachesToTheSharedRoomObjectAndClaimsFourteenCallbacks) {
  engine_->initialize();
  // ElementsAre checks the order too: the log level is set before the engine becomes the delegate.
  EXPECT_THAT(cloud_->Calls(), ElementsAre("setLogLevel(6)", "setDelegate(set)"));
  // The room object must talk to the engine itself and not to a helper, hence the comparison of
  // addresses after the cast.
  EXPECT_EQ(engine_.get(), dynamic_cast<KIVOEngine*>(cloud_->delegate().get()));
  EXPECT_EQ(1u, Logged("[RTC] initialize: setLogLevel(none)=6, sharedInstance, setDelegate\n").size());

  using M = api::KIVOCloudDelegate::Method;
  // The same number as the callbacks RecordingEvents overrides. An engine that claims one more or
  // one fewer has to change this count.
  EXPECT_EQ(14u, engine_->implementedMethods().count());
  // Statistics run for the quality report alone; no video bookkeeping.
  EXPECT_TRUE(engine_->respondsTo(M::kOnNetworkQuality));
  EXPECT_FALSE(engine_->respondsTo(M::kOnStatistics));
  EXPECT_FALSE(engine_->respondsTo(M::kOnUserVideoAvailable));
  EXPECT_FALSE(engine_->respondsTo(M::kOnFirstVideoFrame));
  EXPECT_TRUE(engine_->respondsTo(M::kOnMicDidReady));
}

TEST_F(KIVOEngineTest, EnterRoomStartsSpeechAudioAndEntersAsAnchorInAnAudioCall) {
  engine_->initialize();
  cloud_->ClearCalls();
  // The plus sign tests the conversion: the room object gets the number 12345, while the log line
  // keeps the text as given. The room "1001" travels as a string, so the numeric roomId stays 0.
  engine_->enterRoom("+12345", "u1", "1001", "secret-signature");
  // Audio is started before the room is entered, and the order is part of the check.
  EXPECT_THAT(cloud_->Calls(),
              ElementsAre("startLocalAudio(1)", "enableAudioVolumeEvaluation(2000)",
                          "enterRoom(sdkAppId=12345 userId=u1 strRoomId=1001 roomId=0 role=20 scene=2)"));
  EXPECT_EQ("secret-signature", cloud_->lastParams()->userSig);
  EXPECT_THAT(Logged("[RTC] enterRoom: "),
              ElementsAre(HasSubstr("[RTC] enterRoom: startLocalAudio(speech), "
                                    "enableAudioVolumeEvaluation(2000), sdkAppId=+12345 "
                                    "userId=u1 roomId=1001\n")));
  // The signature reaches the room object's parameters but must not show up in any logged line.
  EXPECT_THAT(console_.All(), Not(HasSubstr("secret-signature")));
}

TEST(KIVOEngineValuesTest, SdkAppIdText) {
  // Only digits with an optional leading plus count, and anything else gives 0. 4294967295 is the
  // largest 32-bit value, so one more already gives 0, and the long row of nines would not fit 64
  // bits either. "0012" is read as decimal 12, not as octal.
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"12345", 12345},       {"+12345", 12345},     {"4294967295", 4294967295u},
      {"4294967296", 0},      {"-1", 0},             {" 12345", 0},
      {"12345 ", 0},          {"", 0},               {"+", 0},
      {"12a", 0},             {"0012", 12},          {"99999999999999999999999", 0},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(value, KIVOEngine::sdkAppIdFromText(text)) << "\"" << text << "\"";
  }
}

TEST_F(KIVOEngineTest, RoomOperationsAndTheirLogLines) {
  engine_->initialize();
  cloud_->ClearCalls();
  // Of these four routes only 1 arrives unchanged. 2 and -1 reach the room object as 0, while
  // their log lines below still show the value that was asked for.
  engine_->setAudioRoute(1);
  engine_->setAudioRoute(2);
  engine_->setAudioRoute(0);
  engine_->setAudioRoute(-1);
  engine_->muteLocalAudio(true);
  engine_->startLocalAudio(2);
  engine_->stopLocalAudio();
  // Volumes are handed on as they are: neither 150 nor -5 is brought into a range.
  engine_->setAudioCaptureVolume(150);
  engine_->setAudioPlayoutVolume(-5);
  engine_->exitRoom();
  EXPECT_THAT(cloud_->Calls(),
              ElementsAre("setAudioRoute(1)", "setAudioRoute(0)", "setAudioRoute(0)",
                          "setAudioRoute(0)", "muteLocalAudio(true)", "startLocalAudio(2)",
                          "stopLocalAudio", "setAudioCaptureVolume(150)",
                          "setAudioPlayoutVolume(-5)", "exitRoom"));
  EXPECT_EQ(1u, Logged("[RTC] setAudioRoute=2\n").size());
  EXPECT_EQ(1u, Logged("[RTC] setAudioRoute=-1\n").size());
  EXPECT_EQ(1u, Logged("[RTC] muteLocalAudio=true\n").size());
  EXPECT_EQ(1u, Logged("[RTC] exitRoom\n").size());
}

TEST_F(KIVOEngineTest, WithoutARoomObjectOnlyTheLinesAreWritten) {
  // Without initialize() there is no room object to call, and these calls must neither fail nor
  // reach the fake.
  engine_->enterRoom("1", "u", "r", "s");
  engine_->muteLocalAudio(false);
  engine_->exitRoom();
  EXPECT_THAT(cloud_->Calls(), IsEmpty());
  EXPECT_EQ(1u, Logged("[RTC] muteLocalAudio=false\n").size());

  engine_->initialize();
  engine_->destroy();
  // The delegate is taken off before the shared object is destroyed.
  EXPECT_THAT(cloud_->Calls(), ElementsAre("setLogLevel(6)", "setDelegate(set)",
                                           "setDelegate(none)", "destroySharedIntance"));
  EXPECT_EQ(1u, Logged("[RTC] destroy\n").size());
  cloud_->ClearCalls();
  // The fake itself still exists, so an empty list shows that the engine has dropped its pointer
  // to it.
  engine_->exitRoom();
  EXPECT_THAT(cloud_->Calls(), IsEmpty());
}

TEST_F(KIVOEngineTest, EachNegativeEnterResultReachesTheDelegateOncePerAttempt) {
  // One row is one attempt to enter: what the room reports, in order, and exactly what the
  // delegate must see.
  struct Case {
    const char* what;
    std::vector<std::pair<char, int32_t>> reports;  // 'e' onEnterRoom, 'x' onError
    std::vector<std::string> events;
  };
  // In the first row the enter result is already delivered, so the error adds only itself. In the
  // time-out row the room sends an error alone, and the engine derives enter(-3308) from it. The
  // code -1 does not count as a failed entry, so no enter event follows. A positive result such as
  // 120 is passed on each time.
  const std::vector<Case> cases = {
      {"enter then error", {{'e', -3317}, {'x', -3317}}, {"enter(-3317)", "error(-3317,m,none)"}},
      {"error then enter", {{'x', -3317}, {'e', -3317}}, {"error(-3317,m,none)", "enter(-3317)"}},
      {"same value twice", {{'e', -7}, {'e', -7}}, {"enter(-7)"}},
      {"success is never held back", {{'e', 120}, {'e', 120}}, {"enter(120)", "enter(120)"}},
      {"enter time-out", {{'x', -3308}}, {"error(-3308,m,none)", "enter(-3308)"}},
      {"other enter failure", {{'x', -100013}}, {"error(-100013,m,none)", "enter(-100013)"}},
      {"not an enter failure", {{'x', -1}}, {"error(-1,m,none)"}},
  };
  engine_->initialize();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This also clears the engine's memory of the last result. The first two rows both use -3317,
    // so without it the second would lose its enter event.
    engine_->enterRoom("1", "u", "r", "s");  // a new attempt
    events_->events.clear();
    for (const auto& [kind, code] : c.reports) {
      // The errors carry an empty extra object, which reaches the delegate as no value; hence
      // "none" in the expected texts.
      if (kind == 'e') Room().onEnterRoom(code);
      else Room().onError(code, "m", json::Object());
    }
    EXPECT_EQ(c.events, events_->events);
  }
  // A new attempt forwards the same value again; destroy() also forgets.
  events_->events.clear();
  // The last row delivered no enter result, so this first -7 is new and goes through. The second
  // is held back, and the third passes because enterRoom was called in between: three reports, two
  // events.
  Room().onEnterRoom(-7);
  Room().onEnterRoom(-7);
  engine_->enterRoom("1", "u", "r", "s");
  Room().onEnterRoom(-7);
  EXPECT_THAT(events_->events, ElementsAre("enter(-7)", "enter(-7)"));
}

TEST_F(KIVOEngineTest, LeaveTimeOutIsMarkedAsErrorAndDroppedAsExit) {
  engine_->initialize();
  // With no extra information the engine adds the code itself, giving {"kivoErrCode":-3325}.
  Room().onError(-3325, "quit timeout", json::Object());
  json::Object withCode;
  // An entry that is already there wins over the one the engine would add.
  withCode["kivoErrCode"] = json::Value("kept");
  Room().onError(-3325, "", withCode);
  // This exit must leave no event, as the time-out was already told as an error. The results 0 and
  // 2 below pass unchanged.
  Room().onExitRoom(-3325);
  Room().onExitRoom(0);
  Room().onExitRoom(2);
  EXPECT_THAT(events_->events,
              ElementsAre(R"(error(-3325,quit timeout,{"kivoErrCode":-3325}))",
                          R"(error(-3325,,{"kivoErrCode":"kept"}))", "exit(0)", "exit(2)"));
}

TEST_F(KIVOEngineTest, ExtraInformationIsRebuiltToAnyDepth) {
  json::Object inner;
  inner["deep"] = json::Value(1.5);
  // An empty object inside another value stays "{}"; only an empty one at the top turns into no
  // value, as checked further down.
  inner["empty"] = json::Value(json::Object());
  json::Array items;
  items.push_back(json::Value(1));
  items.push_back(json::Value(inner));
  items.push_back(json::Value());
  items.push_back(json::Value(json::Array()));
  json::Object ext;
  ext["1"] = json::Value("numeric key");
  ext["list"] = json::Value(items);
  ext["none"] = json::Value();
  ext["flag"] = json::Value(true);
  // The largest unsigned 64-bit number: a detour through a signed integer or a double would change
  // its digits.
  ext["big"] = json::Deserialize(R"({"v":18446744073709551615})")["v"];

  const std::optional<Json::Value> out = KIVOEngine::serializableExtInfo(ext);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(
      R"({"1":"numeric key","big":18446744073709551615,"flag":true,"list":[1,{"deep":1.5,"empty":{}},null,[]],"none":null})",
      Compact(*out));
  EXPECT_FALSE(KIVOEngine::serializableExtInfo(json::Object()).has_value());

  engine_->initialize();
  // The same conversion again, this time on its way through an event. The code -1 brings no enter
  // event with it, so exactly one event is expected.
  Room().onError(-1, "e", ext);
  ASSERT_EQ(1u, events_->events.size());
  EXPECT_THAT(events_->events[0], HasSubstr(R"("list":[1,{"deep":1.5,"empty":{}},null,[]])"));
}

TEST_F(KIVOEngineTest, OtherEventsPassThroughAndQualityGoesLocalFirst) {
  engine_->initialize();
  // Builds one quality entry. The local user's has no id, which comes out as an empty name, as in
  // "quality(,1)".
  auto quality = [](std::optional<std::string> id, int64_t q) {
    auto info = std::make_shared<api::KIVOQualityInfo>();
    info->userId = std::move(id);
    info->quality = q;
    return info;
  };
  // The remote entries keep the order they were given in, b before a, and are not sorted.
  Room().onNetworkQuality(quality(std::nullopt, 1), {quality("b", 3), quality("a", 2)});
  // The warning code is read as an unsigned 32-bit number, so -1 becomes 4294967295. Error codes,
  // in the tests above, keep their sign.
  Room().onWarning(-1, "w", json::Object());
  Room().onRemoteUserEnterRoom("peer");
  Room().onRemoteUserLeaveRoom("peer", 1);
  Room().onFirstAudioFrame("peer");
  Room().onUserAudioAvailable("peer", false);
  Room().onConnectionLost();
  Room().onTryToReconnect();
  Room().onConnectionRecovery();
  Room().onSendFirstLocalAudioFrame();
  Room().onMicDidReady();
  EXPECT_THAT(events_->events,
              ElementsAre("quality(,1)", "quality(b,3)", "quality(a,2)", "warning(4294967295,w)",
                          "userEnter(peer)", "userLeave(peer,1)", "firstAudio(peer)",
                          "audio(peer,false)", "lost", "retry", "recovered", "firstLocalAudio",
                          "mic"));
}

TEST_F(KIVOEngineTest, WithoutADelegateEventsEndQuietly) {
  engine_->initialize();
  // Drops the only owner, so the engine's delegate is gone without setDelegate being called.
  events_.reset();
  Room().onError(-3317, "m", json::Object());
  // The result was not counted as delivered: a delegate set now gets it.
  auto later = std::make_shared<RecordingEvents>();
  engine_->setDelegate(later);
  // Had the earlier error marked -3317 as delivered, this report would be held back as a repeat
  // and the list would be empty.
  Room().onEnterRoom(-3317);
  EXPECT_THAT(later->events, ElementsAre("enter(-3317)"));
}

}  // namespace
}  // namespace kivo::bridge
