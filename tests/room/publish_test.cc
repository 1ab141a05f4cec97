// CDN relay and stream publishing against a fake signaling: stream-id
// checks, session ids and strictly rising request times, the answers' code
// normalisation, the key points of CDN steps, and requests remembered before
// the enter (carried by the enter request or sent just after it, reported
// once, never for an audience). Relay URLs never reach the log with their
// query.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "room/kivo_network_records.h"
#include "room/room_enter_fixture.h"
#include "telemetry/key_point_records_body.h"
#include "telemetry/key_point_report.h"

namespace zvmorvik {
namespace {

using room_test::LogLines;
using room_test::OnWork;
using room_test::RoomEnterTest;

// MD5 of "4321_alice_main" and "4321_alice_aux".
constexpr const char* kMainSession = "7cb180dfe09a99f4d4f3ce6ce159cc62";
constexpr const char* kAuxSession = "6b77204184e3033970b42330ba29a56f";
constexpr const char* kSent = "Send to server successfully";
// The query after the question mark is the marker: the signaling must receive this URL whole,
// while a search of the log for "key=secret" must find nothing.
const std::string kSecretUrl = "rtmp://cdn.example/live/s1?key=secret&t=1";

// The default appId is non-zero because the tests below read an appId of 0 in the core's relay
// parameters as "no relay remembered".
KIVOPublishCDNParamInternal Cdn(uint32_t appId = 1400) {
  KIVOPublishCDNParamInternal p;
  p.appId = appId;
  p.bizId = 7;
  p.url = kSecretUrl;
  return p;
}

// Runs the core against the fake signaling with a clock the tests move by hand, so request times
// and key-point times can be compared exactly instead of within a tolerance.
class PublishTest : public RoomEnterTest {
 protected:
  void SetUp() override {
    // The clock goes in before the base set-up, so whatever is created there already reads the
    // fake time.
    SetClockSourceForTesting(&clock_);
    RoomEnterTest::SetUp();
    // The report module is one instance shared by the whole process. Without this clearing, steps
    // or error codes left by an earlier test would upset the exact step count and could satisfy
    // the search for -4002.
    ZVCKeyPointReportModule::getInstance()->clearForTesting();
  }
  // Differs from the default parameters in the role alone, so a different outcome after entering
  // comes from being an audience.
  static _KIVONetworkEnterRoomParam Audience() {
    _KIVONetworkEnterRoomParam p = DefaultParam();
    p.role = 21;
    return p;
  }
  // Compares whole callback strings and counts them, because "reported once" and "never reported"
  // cannot be shown by a check that a call is merely present.
  int Count(const std::string& call) {
    const auto calls = Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
  // Gives an empty list when the module has no body to offer, so a test that expects steps fails
  // on the size check before it indexes into them.
  std::vector<publish_cdn_info> CdnSteps() {
    KeyPointReqBody body;
    if (!ZVCKeyPointReportModule::getInstance()->bodyForTesting(&body)) return {};
    return body.msg_path_publish_cdn.publish_cdn_info;
  }
  FakeClock clock_;
};

// A refusal shows up twice, with different codes: the callback carries -3334 and the key points
// record -4002. An empty id gets its own message, separate from one with a forbidden character
// such as the dot or the space.
TEST_F(PublishTest, BadStreamIdsAreRefusedAndNothingIsSent) {
  EnterFully();
  struct Case {
    std::string id;
    KivoStreamType type;
    std::string reported;
  };
  const std::vector<Case> cases = {
      {"a.b", KivoStreamTypeBigVideo, "Invalid streamId: a.b type: main"},
      {"x y", KivoStreamTypeSubVideo, "Invalid streamId: x y type: aux"},
      {"", KivoStreamTypeSubVideo, "Empty streamId! Type: aux"},
      {"", KivoStreamTypeBigVideo, "Empty streamId! Type: main"},
  };
  for (const Case& c : cases) {
    network_->startPublishing(c.id, c.type);
    Settle();
    EXPECT_TRUE(Has("onStartPublishing(-3334," + c.reported + ")")) << c.reported;
  }
  EXPECT_EQ(DetailsStartingWith("requestStartPublishing"), 0);
  const auto codes = ZVCKeyPointReportModule::getInstance()->errorCodesForTesting();
  EXPECT_NE(std::find(codes.begin(), codes.end(), -4002), codes.end());
  // The ids are still empty after four refused calls, so a bad id is rejected before it is stored
  // and cannot ride along with a later enter.
  EXPECT_TRUE(core().mainStreamId().empty());
  EXPECT_TRUE(core().subStreamId().empty());
}

// Request times follow the rule "the clock, or the last time plus one if the clock is not past
// it". With the clock at t the two starts get t and t + 1. At t + 10 the stop takes the clock's
// value, since that is already later than t + 1. With the clock back at t - 5000 the next start
// gets t + 11, one past the stop.
TEST_F(PublishTest, InTheRoomEachStreamGoesOutUnderItsSessionWithRisingTimes) {
  EnterFully();
  const uint64_t t = static_cast<uint64_t>(clock_.UtcMs());
  // Both requests fall in the same UTC millisecond.
  network_->startPublishing("m-1", KivoStreamTypeBigVideo);
  network_->startPublishing("a_1", KivoStreamTypeSubVideo);
  Settle();
  EXPECT_TRUE(HasDetail("requestStartPublishing(" + std::to_string(t) + "," + kMainSession + ",m-1,0)"));
  EXPECT_TRUE(HasDetail("requestStartPublishing(" + std::to_string(t + 1) + "," + kAuxSession + ",a_1,1)"));
  EXPECT_EQ(core().mainStreamId(), "m-1");
  EXPECT_EQ(core().subStreamId(), "a_1");

  // A stop covers both streams under the main session; the clock has moved on.
  clock_.AdvanceMs(10);
  network_->stopPublishing();
  Settle();
  EXPECT_TRUE(HasDetail("requestStopPublishing(" + std::to_string(t + 10) + "," + kMainSession + ")"));
  EXPECT_EQ(DetailsStartingWith("requestStopPublishing"), 1);
  EXPECT_TRUE(core().mainStreamId().empty());
  EXPECT_TRUE(core().subStreamId().empty());

  // A clock that went back still gives a later time.
  clock_.SetUtcMs(static_cast<int64_t>(t) - 5000);
  network_->startPublishing("m-2", KivoStreamTypeBigVideo);
  Settle();
  EXPECT_TRUE(HasDetail("requestStartPublishing(" + std::to_string(t + 11) + "," + kMainSession + ",m-2,0)"));
}

// Start and stop have separate lists of codes that pass unchanged: 0 and -3333 for a start, 0 and
// -3335 for a stop. Other codes in the table become -3334 or -3336, with the original kept in
// brackets in the message. So -3334 coming back for a stop is wrapped like a foreign code: -3336
// with "[-3334] y".
TEST_F(PublishTest, ServerAnswersAreNormalised) {
  struct Case {
    bool start;
    int code;
    std::string message;
    std::string reported;
  };
  const std::vector<Case> cases = {
      {true, 0, "ok", "onStartPublishing(0,ok)"},
      {true, -3333, "time out", "onStartPublishing(-3333,time out)"},
      {true, 1001, "x", "onStartPublishing(-3334,[1001] x)"},
      {false, 0, "", "onStopPublishing(0,)"},
      {false, -3335, "m", "onStopPublishing(-3335,m)"},
      {false, 1001, "x", "onStopPublishing(-3336,[1001] x)"},
      {false, -3334, "y", "onStopPublishing(-3336,[-3334] y)"},
  };
  for (const Case& c : cases) {
    Deliver([c](KIvoSignalSink& sink) {
      if (c.start) {
        sink.onRequestStartPublishing(c.code, c.message);
      } else {
        sink.onRequestStopPublishing(c.code, c.message);
      }
    });
    EXPECT_EQ(Calls().back(), c.reported);
  }
}

// Two flags are followed here: one says the request still has to go out, the other that its
// success still has to be reported. The enter settles both.
TEST_F(PublishTest, AuxPublishedBeforeEnteringRidesOnTheEnterAndIsReportedOnce) {
  network_->startPublishing("c-aux", KivoStreamTypeSubVideo);
  Settle();
  EXPECT_EQ(DetailsStartingWith("requestStartPublishing"), 0);
  EXPECT_TRUE(core().publishingPending());
  EnterFully();
  EXPECT_NE(fake_->lastEnter().str_businfo.find("\"userdefine_streamid_aux\":\"c-aux\""), std::string::npos)
      << fake_->lastEnter().str_businfo;
  EXPECT_EQ(DetailsStartingWith("requestStartPublishing"), 0);
  // No separate request was sent, so no answer will come for it. The core produces the success
  // callback itself once the enter has succeeded.
  EXPECT_EQ(Count(std::string("onStartPublishing(0,") + kSent + ")"), 1);
  EXPECT_FALSE(core().publishingPending());
  EXPECT_FALSE(core().publishingReportPending());
}

TEST_F(PublishTest, MainPublishedBeforeEnteringIsSentAfterTheEnter) {
  network_->startPublishing("m-9", KivoStreamTypeBigVideo);
  Settle();
  EnterFully();
  EXPECT_EQ(DetailsStartingWith("requestStartPublishing("), 1);
  // The first count shows there is a single start request, this one that it is the expected one.
  // Its time is the plain clock value, as no earlier publish request has used that millisecond.
  EXPECT_EQ(DetailsStartingWith("requestStartPublishing(" + std::to_string(clock_.UtcMs()) + "," + kMainSession +
                                ",m-9,0)"),
            1);
  // The request went out, so its own answer reports it.
  EXPECT_EQ(Count(std::string("onStartPublishing(0,") + kSent + ")"), 0);
  EXPECT_FALSE(core().publishingReportPending());
}

TEST_F(PublishTest, AnAudienceGetsNoSuccessReport) {
  network_->startPublishing("c-aux", KivoStreamTypeSubVideo);
  network_->startPublishCDNStream(Cdn());
  Settle();
  EnterFully(Audience());
  EXPECT_NE(fake_->lastEnter().str_businfo.find("userdefine_streamid_aux"), std::string::npos);
  EXPECT_EQ(fake_->lastEnter().cdn.uint32_appid, 0u);  // an audience relays nothing
  EXPECT_EQ(Count(std::string("onStartPublishing(0,") + kSent + ")"), 0);
  EXPECT_EQ(Count(std::string("onStreamPublished(0,") + kSent + ")"), 0);
  // The shortened prefix matches both requestStartPublishing and requestStartPublishCDN, so
  // neither kind of start was sent separately.
  EXPECT_EQ(DetailsStartingWith("requestStartPublish"), 0);
}

TEST_F(PublishTest, CdnStartedBeforeEnteringRidesOnTheEnterAndIsReportedOnce) {
  network_->startPublishCDNStream(Cdn());
  Settle();
  EXPECT_EQ(DetailsStartingWith("requestStartPublishCDN"), 0);
  EnterFully();
  // The relay travels inside the enter parameters, so the count of separate CDN requests below
  // stays at zero and the core reports the success itself.
  const EnterRoomPara enter = fake_->lastEnter();
  EXPECT_EQ(enter.cdn.uint32_appid, 1400u);
  EXPECT_EQ(enter.cdn.uint32_bizid, 7u);
  EXPECT_EQ(enter.cdn.str_url, kSecretUrl);
  EXPECT_EQ(enter.cdn.str_stream_type, "main");
  EXPECT_NE(enter.cdn.uint64_request_time, 0u);
  EXPECT_EQ(DetailsStartingWith("requestStartPublishCDN"), 0);
  EXPECT_EQ(Count(std::string("onStreamPublished(0,") + kSent + ")"), 1);
  EXPECT_FALSE(core().cdnPending());
  EXPECT_FALSE(core().cdnReportPending());
  EXPECT_EQ(LogLines::Count("key=secret"), 0);
  // The URL was logged up to its query, which gives the zero count above its meaning: the line
  // exists and the query was cut from it.
  EXPECT_GE(LogLines::Count("publishCDN param url:rtmp://cdn.example/live/s1"), 1);
}

TEST_F(PublishTest, CdnStepsAreTaggedWithOneSequencePerRequest) {
  EnterFully();
  network_->startPublishCDNStream(Cdn());
  Settle();
  EXPECT_TRUE(HasDetail("requestStartPublishCDN(1400,7," + kSecretUrl + ",main,1)"));
  Deliver([](KIvoSignalSink& sink) { sink.onRequestStartPublishCDN(-3321, "time out"); });
  EXPECT_TRUE(Has("onStreamPublished(-3321,time out)"));

  network_->stopPublishCDNStream();
  Settle();
  EXPECT_TRUE(HasDetail("requestStopPublishCDN(1400,7," + kSecretUrl + ",main,1)"));
  // The stop request above still carried the full relay parameters, so they must be read before
  // they are cleared. Clearing first would send an empty relay to the server.
  EXPECT_EQ(core().cdnParam().appId, 0u);
  EXPECT_TRUE(core().cdnParam().url.empty());
  Deliver([](KIvoSignalSink& sink) { sink.onRequestStopPublishCDN(0, "OK"); });
  EXPECT_TRUE(Has("onStreamUnpublished(0,OK)"));

  // A request opens a step and its answer closes it with the returned code: the start is sequence
  // 1, operation 1, ending in -3321, and the stop is sequence 2, operation 2, ending in 0. Start
  // and end times are equal because the fake clock does not move in this test, and they come from
  // the steady clock, not from UTC.
  const auto steps = CdnSteps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].uint32_seq, 1u);
  EXPECT_EQ(steps[0].uint32_optype, 1u);
  EXPECT_EQ(steps[0].uint64_start_time, static_cast<uint64_t>(clock_.SteadyMs()));
  EXPECT_EQ(steps[0].uint64_end_time, static_cast<uint64_t>(clock_.SteadyMs()));
  EXPECT_EQ(steps[0].int32_end_ret, -3321);
  EXPECT_EQ(steps[1].uint32_seq, 2u);
  EXPECT_EQ(steps[1].uint32_optype, 2u);
  EXPECT_EQ(steps[1].int32_end_ret, 0);
  EXPECT_EQ(LogLines::Count("key=secret"), 0);
}

TEST_F(PublishTest, CdnStopAsAudienceStillGoesOutAndAlwaysForgets) {
  EnterFully(Audience());
  network_->startPublishCDNStream(Cdn());
  Settle();
  EXPECT_EQ(DetailsStartingWith("requestStartPublishCDN"), 0);  // an audience cannot start
  // The refused start is kept as pending, not dropped, which is why the stop that follows has a
  // relay to name and a flag to reset.
  EXPECT_TRUE(core().cdnPending());
  network_->stopPublishCDNStream();
  Settle();
  EXPECT_TRUE(HasDetail("requestStopPublishCDN(1400,7," + kSecretUrl + ",main,1)"));
  EXPECT_FALSE(core().cdnPending());
  EXPECT_FALSE(core().cdnReportPending());
  EXPECT_EQ(core().cdnParam().appId, 0u);

  // Without a signaling object nothing is sent, and the relay is still forgotten.
  network_->startPublishCDNStream(Cdn());
  network_->Uninit();
  Settle();
  network_->stopPublishCDNStream();
  Settle();
  // The one stop counted here is the earlier one, sent before Uninit; the second call added none.
  EXPECT_EQ(DetailsStartingWith("requestStopPublishCDN"), 1);
  EXPECT_TRUE(core().cdnParam().url.empty());
  EXPECT_FALSE(core().cdnPending());
}

TEST_F(PublishTest, LeavingForgetsRememberedRequests) {
  EnterFully(Audience());
  network_->startPublishCDNStream(Cdn());
  network_->startPublishing("a-1", KivoStreamTypeSubVideo);
  Settle();
  // These two checks come first so that the false values after ExitRoom show a real reset and not
  // flags that were never set.
  EXPECT_TRUE(core().cdnPending());
  EXPECT_TRUE(core().publishingReportPending());
  network_->ExitRoom();
  Settle();
  EXPECT_FALSE(core().cdnPending());
  EXPECT_FALSE(core().cdnReportPending());
  EXPECT_FALSE(core().publishingPending());
  EXPECT_FALSE(core().publishingReportPending());
  EXPECT_EQ(core().cdnParam().appId, 0u);
  EXPECT_TRUE(core().subStreamId().empty());
}

}  // namespace
}  // namespace zvmorvik
