// Internal events of the room object: errors, warnings and codec
// fall-backs reach the host (or deliberately do not), first frames name the
// right user and stream, dashboard lines carry the event time, and the
// status collection notices network changes once.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/kivo_cloud_test_fixture.h"
#include "api/kivo_dash_board.h"
#include "base/status/zvc_status_module.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "platform/dispatch_timer.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"
#include "video/codec/zvc_video_codec_utils.h"

namespace kivo::api {
namespace {

// Local event records by id: (id, first parameter).
class LocalEvents : public zvmorvik::ZVIEventRecorderDelegate {
 public:
  // Keeps the order of arrival, which lets Params return the values of one id as a sequence.
  void onEventMsg(zvmorvik::ZVCEventMsg msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(msg.event_id(), msg.uint32_param1());
  }
  std::vector<uint32_t> Params(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint32_t> out;
    for (const auto& [i, p] : events_)
      if (i == id) out.push_back(p);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, uint32_t>> events_;
};

class EventsTest : public CloudTestFixture {
 protected:
  void SetUp() override {
    CloudTestFixture::SetUp();
    // Done after the base set-up, so that log lines written while the room object was prepared are
    // not counted.
    morvik::monitor::ClearOnlineLogForTesting();
    // The room-level id, also used by the network type test below. TearDown must name the same id
    // and listener, and does so before the base class takes the fixture down.
    zvmorvik::ZVCEventRecorder::getInstance()->addEventListener("18446744073709551615", events_);
  }
  void TearDown() override {
    zvmorvik::ZVCEventRecorder::getInstance()->removeEventListener("18446744073709551615", events_);
    CloudTestFixture::TearDown();
  }
  // The extra object is taken by value, so adding the message does not change the caller's copy.
  // It returns only after settle(), so host events can be checked right away.
  void Notify(int32_t id, const std::string& msg, json::Object extra = {}) {
    extra["EVT_MSG"] = msg;
    cloud_->onNotifyEvent(id, extra);
    settle();
  }
  // Counts the lines that contain the text anywhere, not only exact matches.
  static size_t OnlineLines(const std::string& needle) {
    size_t n = 0;
    for (const auto& l : morvik::monitor::OnlineLogLinesForTesting()) n += l.message.find(needle) != std::string::npos;
    return n;
  }
  std::shared_ptr<LocalEvents> events_ = std::make_shared<LocalEvents>();
};

TEST_F(EventsTest, WarningsAndErrorsReachTheHostByTheirRules) {
  json::Object type;
  type["type"] = 1;
  Notify(1104, "encoder switched", type);
  EXPECT_TRUE(host_->Events().empty());  // only recorded
  EXPECT_EQ((std::vector<uint32_t>{1}), events_->Params(4016));

  // Four ids, four rules: 2105 and 1103 become warnings, the negative -1301 becomes an error, and
  // 4999 is dropped without an event.
  Notify(2105, "low frame rate");
  Notify(1103, "encode failed");
  Notify(-1301, "mic failed");
  Notify(4999, "no meaning here");
  EXPECT_EQ((std::vector<std::string>{"warning:2105:low frame rate", "warning:1103:encode failed",
                                      "error:-1301:mic failed"}),
            host_->Events());
  // The host gets both warnings, but only 1103 goes to the online log.
  EXPECT_EQ(0u, OnlineLines("onWarning event:2105"));
  EXPECT_EQ(1u, OnlineLines("onWarning event:1103"));
  EXPECT_EQ(1u, OnlineLines("onError event:-1301 msg:mic failed"));
  const auto codes = zvmorvik::ZVCKeyPointReportModule::getInstance()->errorCodesForTesting();
  // Searched for rather than compared as a whole list, so codes reported elsewhere do not matter.
  EXPECT_NE(codes.end(), std::find(codes.begin(), codes.end(), 1103));
  EXPECT_NE(codes.end(), std::find(codes.begin(), codes.end(), -1301));

  host_->Clear();
  // The same id 1104 that was held back when it came in as an internal event does reach the host
  // by this path.
  cloud_->sendNotifyEventWithCurrentEncodeType(1);
  settle();
  EXPECT_EQ((std::vector<std::string>{"warning:1104:Current encoder type is H265,type=1"}), host_->Events());
}

TEST_F(EventsTest, H265DecodeFailureFallsBackToH264WithoutAnError) {
  // Switched on first, so that the fall-back has something to turn off.
  cloud_->_capture->setEnableH265Encode(true);
  Notify(-2304, "peer cannot decode");
  EXPECT_FALSE(cloud_->_capture->enableH265Encode());
  EXPECT_EQ((std::vector<std::string>{"warning:1104:Current encoder type is H264,type=0"}), host_->Events());
  // The expected mask is worked out from the support state at run time, with the bit of value 8
  // cleared: a state of 12 would be sent as 4.
  const uint64_t bits = zvmorvik::ZVCVideoCodecUtils::currentVidcodecSupportState() & ~uint64_t{8};
  EXPECT_EQ((std::vector<std::string>{"Codec(" + std::to_string(bits) + ",0)"}), core_->Calls());

  // Encoding failures announce the type in force and clear the encode bit.
  host_->Clear();
  core_->Clear();
  Notify(-2311, "encoder broke");
  EXPECT_EQ((std::vector<std::string>{"warning:1104:Current encoder type is H264,type=0"}), host_->Events());
  // Starts again from the current state and not from the mask sent before, so only the bit of
  // value 4 is missing: 12 would now be sent as 8.
  const uint64_t encodeBits = zvmorvik::ZVCVideoCodecUtils::currentVidcodecSupportState() & ~uint64_t{4};
  EXPECT_EQ((std::vector<std::string>{"Codec(" + std::to_string(encodeBits) + ",0)"}), core_->Calls());
}

TEST_F(EventsTest, FirstFramesNameTheUserAndTheirStream) {
  auto bob = AddUser("bob", 7);
  bob->videoState = 1 + 2;  // big and small, no sub stream
  // The type in the event is translated for the host: 7 becomes 2, 3 becomes 1 and 2 becomes 0.
  // For bob, who has no sub stream, 7 falls back to 0. The unknown uid 99 gives an empty user name
  // and keeps the plain translation.
  struct Case {
    std::string uid;
    int32_t type;
    std::string want;
  } cases[] = {
      {"7", 7, "firstVideo:bob:0:640x360"},  // no sub stream: the main picture
      {"7", 3, "firstVideo:bob:1:640x360"},
      {"7", 2, "firstVideo:bob:0:640x360"},
      {"99", 7, "firstVideo::2:640x360"},  // no record: taken as it says
  };
  for (const Case& c : cases) {
    host_->Clear();
    json::Object p;
    p["EVT_UID"] = c.uid;
    p["EVT_WIDTH"] = 640;
    p["EVT_HEIGHT"] = 360;
    p["EVT_STREAM_TYPE"] = c.type;
    Notify(2003, "first frame", p);
    EXPECT_EQ((std::vector<std::string>{c.want}), host_->Events()) << c.uid << "/" << c.type;
  }

  host_->Clear();
  onQueue([&] { cloud_->_param = std::make_shared<KIVOParams>(); });
  json::Object audio;
  audio["ID"] = "7";
  // Without an ID there is nobody to name, so this one leaves no event; only the next call does.
  Notify(2026, "first audio");
  Notify(2026, "first audio", audio);
  EXPECT_EQ((std::vector<std::string>{"firstAudio:bob"}), host_->Events());
  std::string remote;
  onQueue([&] { remote = cloud_->_dashBoard->remoteLog("bob"); });
  EXPECT_NE(std::string::npos, remote.find("] Audio playback starts"));

  Notify(2027, "mic");
  Notify(1003, "camera");
  EXPECT_EQ("micReady", host_->Events()[1]);
  EXPECT_EQ("cameraReady", host_->Events()[2]);
}

TEST_F(EventsTest, DashboardLinesShowMillisecondsAsThreeDigits) {
  const std::string line = KIVOCloudImpl::dashboardLine(1700000000007ULL, "hello");
  ASSERT_GE(line.size(), 15u);
  EXPECT_EQ('[', line[0]);
  // The first nine characters are the bracket and an eight-character time of day, which depends on
  // the time zone, so the comparison starts at the dot. 1700000000007 leaves 7 milliseconds,
  // padded to 007.
  EXPECT_EQ(".007] hello", line.substr(9));
  EXPECT_EQ(".120] x", KIVOCloudImpl::dashboardLine(1700000000120ULL, "x").substr(9));

  json::Object p;
  // Event times travel as doubles; a value of this size is still held exactly, so the 7
  // milliseconds survive.
  p["EVT_TIME"] = 1700000000007.0;
  Notify(5001, "local event", p);
  std::string local;
  onQueue([&] { local = cloud_->_dashBoard->localLog(); });
  EXPECT_NE(std::string::npos, local.find(".007] local event"));
}

TEST_F(EventsTest, NetworkChangesReenterOnceAndCollectionHasOneTimer) {
  // The source outlives this body: the collection timer started below may
  // still read it during tear-down.
  auto next = std::make_shared<std::atomic<int>>(1);
  onQueue([&] { cloud_->_networkTypeSource = [next] { return next->load(); }; });
  // Starting from -1, the types 1, 1, 0, 1 make three changes: to 1, to 0 and back to 1. The
  // repeated 1 is not a change. All three are recorded and logged, but only one leads to a
  // re-enter.
  for (int type : {1, 1, 0, 1}) {
    next->store(type);
    onQueue([&] { cloud_->collectDeviceInfo(); });
  }
  // The first collection (from -1) records the type but does not re-enter.
  EXPECT_EQ((std::vector<uint32_t>{1, 0, 1}), events_->Params(1003));
  EXPECT_EQ((std::vector<std::string>{"Reenter(100,0)"}), core_->Calls());
  EXPECT_EQ(3u, OnlineLines("network switch from:"));

  onQueue([&] {
    cloud_->startCollectStatus();
    // A second start while collecting must keep the same timer and not add another.
    auto first = cloud_->_timer;
    cloud_->startCollectStatus();
    EXPECT_EQ(first, cloud_->_timer);
    EXPECT_TRUE(cloud_->_timer->IsRunning());
    cloud_->stopCollectStatus();
    EXPECT_FALSE(cloud_->_isCollecting);
  });
}

TEST_F(EventsTest, NetworkTypeIsARoomLevelStatusValueForQos) {
  // The QoS strategies read the type under the room-level id every round.
  zvmorvik::ZVCStatusModule room;
  room.setID("18446744073709551615");
  for (int type : {1, 3, 0}) {
    onQueue([&] {
      // The type is captured by value, because the source stays in the room object after this pass
      // ends.
      cloud_->_networkTypeSource = [type] { return type; };
      cloud_->collectDeviceInfo();
    });
    EXPECT_EQ(type, room.getIntValue(11006));
  }
}

}  // namespace
}  // namespace kivo::api
