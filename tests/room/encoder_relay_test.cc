// Steering the encoders: encode configurations stored once per change, the
// RPS decision for big video, key-frame and RPS pushes reaching the local
// encoders' RPS-control sinks, requests for remote streams going to the
// server, and custom SEI messages handed to the video up streams.
#include <atomic>
#include <mutex>

#include "base/sink/zvc_sink_manager.h"
#include "base/status/zvc_status_recorder.h"
#include "base/time/zvc_time.h"
#include "room/kivo_encode_config_param.h"
#include "room/room_enter_fixture.h"
#include "transport/up_stream.h"

namespace zvmorvik::room_test {
namespace {

// An encoder's RPS-control sink as the encoders register it.
class TestRpsCtrl : public IVideoRPSCtrl {
 public:
  // Reports may arrive on another thread than the test's, so the list is written and copied under
  // the mutex.
  void OnRpsReport(uint32_t gop, uint32_t frame, uint16_t bitmap, uint64_t timeMs) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back({gop, frame, bitmap, timeMs});
  }
  // A bare counter is enough here; being atomic, it can be read without the mutex.
  void OnRequestIFrame() override { ++key_frames_; }
  int keyFrames() const { return key_frames_.load(); }
  struct Report {
    uint32_t gop, frame;
    uint16_t bitmap;
    uint64_t timeMs;
  };
  // Returns a copy, so the caller can look at it without holding the lock.
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  std::atomic<int> key_frames_{0};
  std::mutex mutex_;
  std::vector<Report> reports_;
};

// Registers one recording sink per local video type and observes what the core passes to them. The
// entered member's tiny id is 77, the id pushes must name to reach these sinks.
class EncoderRelayTest : public RoomEnterTest {
 protected:
  void SetUp() override {
    RoomEnterTest::SetUp();
    for (auto* s : {&big_, &sub_, &small_}) *s = std::make_shared<TestRpsCtrl>();
    auto* sinks = ZVCSinkManager::Instance();
    // The pointer is turned into the interface type before it becomes void, because a cast back
    // from void does not adjust addresses. The temporary shares ownership with big_, so the weak
    // pointer stays valid as long as the fixture holds the sink. The ids are the stream types: 2
    // big, 7 sub, 3 small.
    sinks->Reg(SINK_VIDEO_RPS_CTRL, std::weak_ptr<void>(std::shared_ptr<IVideoRPSCtrl>(big_)),
               KIVONetworkImpl::kLocalSinkUserId, 2, 0);
    sinks->Reg(SINK_VIDEO_RPS_CTRL, std::weak_ptr<void>(std::shared_ptr<IVideoRPSCtrl>(sub_)),
               KIVONetworkImpl::kLocalSinkUserId, 7, 0);
    sinks->Reg(SINK_VIDEO_RPS_CTRL, std::weak_ptr<void>(std::shared_ptr<IVideoRPSCtrl>(small_)),
               KIVONetworkImpl::kLocalSinkUserId, 3, 0);
  }
  void TearDown() override {
    // The sink manager outlives the test, so the entries are removed before the base fixture is
    // taken down.
    for (int id : {2, 3, 7}) ZVCSinkManager::Instance()->Unreg(SINK_VIDEO_RPS_CTRL, KIVONetworkImpl::kLocalSinkUserId, id);
    RoomEnterTest::TearDown();
  }
  // Enters, waits until the core is in the room and then stops the heartbeat on the work thread,
  // so that its periodic work does not mix with the requests a test counts.
  void EnterQuietly() {
    EnterFully();
    ASSERT_TRUE(WaitUntil([&] { return core().state() == KIVONetworkImpl::Statu_InRoom; }));
    OnWork(core(), [](KIVONetworkImpl& self) { self.StopHeartBeat(); });
  }
  // Takes the list by value and serves it from the lambda's copy. The list pointer is thus
  // non-null here; the null case is delivered separately.
  void PushKeyFrames(std::vector<JQ_VideoFastUpdateMsg> list, int code = 0) {
    Deliver([list, code](KIvoSignalSink& sink) { sink.onReceiveIFramePush(code, "", &list); });
  }
  // Picks the delegate's configuration reports, whose text carries the stream type and then the
  // RPS decision as 1 or 0.
  std::vector<std::string> ConfigReports() {
    std::vector<std::string> out;
    for (const auto& c : Calls())
      if (c.rfind("onVideoConfigChanged", 0) == 0) out.push_back(c);
    return out;
  }

  // These hold the sinks alive, since the manager is given weak pointers.
  std::shared_ptr<TestRpsCtrl> big_, sub_, small_;
};

TEST_F(EncoderRelayTest, SameConfigurationIsStoredAndAnnouncedOnce) {
  EnterQuietly();
  // Ability requests are counted once period task slot 2 reads 0, both here and before the final
  // check. A late request from entering is then not taken for one caused by the configuration.
  WaitUntil([&] { return core().periodTaskIds()[2] == 0; });
  const size_t abilities = fake_->abilityRequests().size();
  // In order: bitrate 600, frame rate 15, 640 by 360, codec mode 0 and minimum bitrate 200, then
  // two flags left off.
  const _KIVOEncodeConfigParam config{600, 15, 640, 360, 0, 200, false, false};
  // The second, identical call must leave no trace: one log line and one further ability request
  // for the two calls together.
  network_->FlushVideoEncodeConfig(KivoStreamTypeSubVideo, config);
  network_->FlushVideoEncodeConfig(KivoStreamTypeSubVideo, config);
  Settle();
  EXPECT_EQ(LogLines::Count("KIVONetwork: set video encode config:stream:7"), 1);
  ASSERT_EQ(core().upStreamInfos().count(7), 1u);
  EXPECT_EQ(core().upStreamInfos().at(7).minBitrate, 200u);
  EXPECT_EQ(core().upStreamInfos().at(7).bitrate, 600u);
  ASSERT_TRUE(WaitUntil([&] { return fake_->abilityRequests().size() == abilities + 1; }));
  WaitUntil([&] { return core().periodTaskIds()[2] == 0; });
  EXPECT_EQ(fake_->abilityRequests().size(), abilities + 1);
  // A minimum above the bitrate is stored as none.
  network_->FlushVideoEncodeConfig(KivoStreamTypeBigVideo, {600, 15, 640, 360, 0, 800, false, false});
  Settle();
  // The minimum of 800 exceeds the bitrate of 600, so it becomes 0; the 200 under 600 above was
  // kept.
  EXPECT_EQ(core().upStreamInfos().at(2).minBitrate, 0u);
  // The sub stream's frame rate and size are published as status.
  EXPECT_EQ(ZVCStatusRecorder::sharedInstance()->getIntValue("18446744073709551615",
                                                             ZVCStatusRecorder::MakeKey(15003, 7)),
            15);
  // Width sits in the upper 16 bits and height in the lower: 640 * 65536 + 360 = 41943400. The
  // status is filed under the largest 64-bit number as text, not under the member's id 77.
  EXPECT_EQ(ZVCStatusRecorder::sharedInstance()->getIntValue("18446744073709551615",
                                                             ZVCStatusRecorder::MakeKey(15004, 7)),
            (640 << 16) | 360);
}

TEST_F(EncoderRelayTest, RpsFollowsCodecModeServerSwitchAndQosMode) {
  EnterQuietly();
  // In these rows RPS is on when the codec mode is 0, the server switch is 1, and either the
  // server-QoS flag is set or the QoS mode is not 3. Rows three and four differ in the flag alone:
  // mode 3 without it gives false, with it true.
  struct Case {
    uint32_t codecMode;
    int serverQos;  // the server-QoS flag
    int qosMode;    // the QoS control mode
    uint32_t serverSwitch;
    bool rps;
  } cases[] = {
      {1, 1, 2, 1, false}, {0, 1, 2, 1, true}, {0, 0, 3, 1, false}, {0, 1, 3, 1, true},
      {0, 0, 2, 1, true},  {0, 1, 2, 0, false},
  };
  // Raised before each use, because an unchanged configuration is not announced again and the case
  // would then see no report.
  uint32_t bitrate = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "codecMode " << c.codecMode << " flag " << c.serverQos << " mode "
                                    << c.qosMode << " switch " << c.serverSwitch);
    network_->SetVideoQuality(c.serverQos, static_cast<KivoVideoQuality>(c.qosMode));
    OnWork(core(), [&](KIVONetworkImpl& self) {
      // Starts from the stored entry where there is one, so that the case alters the server switch
      // and nothing else.
      KIVONetworkImpl::_UpStreamInfo info = self.upStreamInfos().count(2) ? self.upStreamInfos().at(2)
                                                                          : KIVONetworkImpl::_UpStreamInfo();
      info.serverRpsSwitch = c.serverSwitch;
      self.setUpStreamInfoForTesting(2, info);
    });
    const size_t before = ConfigReports().size();
    network_->FlushVideoEncodeConfig(KivoStreamTypeBigVideo, {++bitrate, 15, 640, 360, c.codecMode, 0, false, false});
    Settle();
    EXPECT_EQ(core().rpsEnabled(), c.rps);
    const auto reports = ConfigReports();
    // Each configuration must bring exactly one report, and its flag must agree with the state
    // read from the core.
    ASSERT_EQ(reports.size(), before + 1);
    EXPECT_EQ(reports.back(), std::string("onVideoConfigChanged(2,") + (c.rps ? "1" : "0") + ")");
  }
  // A type without a configuration only warns.
  OnWork(core(), [](KIVONetworkImpl& self) { self.EnableRps(3); });
  // Small video was never configured in this test, so the decision has nothing to work on and
  // leaves a warning.
  EXPECT_EQ(LogLines::Count("EnableRps recv qos push type[3], but have not set video encode info"), 1);
}

TEST_F(EncoderRelayTest, KeyFramePushesReachOnlyTheNamedEncoders) {
  EnterQuietly();
  const uint64_t self_id = 77;
  struct Case {
    const char* name;
    std::vector<JQ_VideoFastUpdateMsg> list;
    int big, sub;
  } cases[] = {
      {"small video is not steered", {{self_id, 3}}, 0, 0},
      {"sub video", {{self_id, 7}}, 0, 1},
      {"big video", {{self_id, 2}}, 1, 0},
      {"another user", {{5, 2}}, 0, 0},
      {"both, and a stranger", {{self_id, 2}, {6, 7}, {self_id, 7}}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters run on over the cases, so each case compares the increase.
    const int big = big_->keyFrames(), sub = sub_->keyFrames();
    PushKeyFrames(c.list);
    EXPECT_EQ(big_->keyFrames() - big, c.big);
    EXPECT_EQ(sub_->keyFrames() - sub, c.sub);
  }
  // The first case named the small stream under the member's own id, and its registered sink must
  // still not be called.
  EXPECT_EQ(small_->keyFrames(), 0);
  // The message names the id it refused. The stranger in the last case is 6, so id 5 is logged
  // once.
  EXPECT_EQ(LogLines::Count("recv request I frame, but tinyid[5] != self tinyid[77]"), 1);
  // An error code is logged and the list still served; no list or no room drops it.
  PushKeyFrames({{self_id, 2}}, -1);
  // One from "big video", one from "both, and a stranger" and one from the push with code -1 make
  // 3.
  EXPECT_EQ(big_->keyFrames(), 3);
  EXPECT_EQ(LogLines::Count("recv Req IFrame push error:-1"), 1);
  Deliver([](KIvoSignalSink& sink) { sink.onReceiveIFramePush(0, "", nullptr); });
  EXPECT_EQ(LogLines::Count("recv Req IFrame push nullptr"), 1);
  // Room number 0 stands for a core that is leaving. The location is passed back unchanged, so
  // that the room number is the one thing that differs.
  OnWork(core(), [](KIVONetworkImpl& self) { self.setRoomForTesting(0, self.location()); });
  PushKeyFrames({{self_id, 2}});
  // The push names the right member and stream, so the unchanged count comes from the missing
  // room.
  EXPECT_EQ(big_->keyFrames(), 3);
  EXPECT_EQ(LogLines::Count("recv Req IFrame, room id == 0, exiting room"), 1);
}

TEST_F(EncoderRelayTest, RpsPushReportsGopFrameAndBitmapWithoutTheCount) {
  EnterQuietly();
  JQ_RPSReportMsg big;
  big.uint64_tinyid = 77;
  big.uint32_stream_type = 2;
  big.uint32_rps_1 = 12;  // gop index
  big.uint32_rps_2 = 34;  // frame index
  big.uint32_rps_3 = 99;  // count
  big.rps_u16 = 0xA5F0;
  // Copies the big report and changes just type and gop index, so a report handed to the wrong
  // sink shows by its gop: 12 for big, 1 for sub.
  JQ_RPSReportMsg sub = big;
  sub.uint32_stream_type = 7;
  sub.uint32_rps_1 = 1;
  JQ_RPSReportMsg other = big;
  other.uint64_tinyid = 5;
  // The stranger's entry stands in the middle, so the sub report arriving proves that the loop
  // goes on after skipping it.
  const std::vector<JQ_RPSReportMsg> list = {big, other, sub};
  // The push carries no time; the core stamps the report itself. Two readings of the same tick
  // count, before and after, bound the stamp.
  const uint64_t before = zvf_gettickcount();
  Deliver([list](KIvoSignalSink& sink) { sink.onReceiveRPSACKPush(0, "", &list); });
  const auto got = big_->reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].gop, 12u);
  EXPECT_EQ(got[0].frame, 34u);
  EXPECT_EQ(got[0].bitmap, 0xA5F0);
  EXPECT_GE(got[0].timeMs, before);
  EXPECT_LE(got[0].timeMs, zvf_gettickcount());
  ASSERT_EQ(sub_->reports().size(), 1u);
  EXPECT_EQ(sub_->reports()[0].gop, 1u);
  EXPECT_EQ(LogLines::Count("recv RPS ack push, but tinyid[5] != self tinyid[77]"), 1);
}

TEST_F(EncoderRelayTest, RemoteStreamRequestsGoToTheServer) {
  EnterQuietly();
  // Requests come in by two routes: stream keys from the receiving side, and the public call with
  // id and type. Both must end in the same kind of server request.
  core().OnSendVideoKeyFrameRequest(KIVONetworkImpl::StreamKey(5, KivoStreamTypeBigVideo));
  // After the key come gop index, frame index, count and bitmap. Unlike a report to a local
  // encoder, the request to the server does carry the count.
  core().OnSendRPSAckInfo(KIVONetworkImpl::StreamKey(9, KivoStreamTypeSubVideo), 3, 4, 2, 0x8001);
  network_->RequestKeyFrame(11, KivoStreamTypeSmallVideo);
  ASSERT_TRUE(WaitUntil([&] { return fake_->keyFrameRequests().size() == 2 && fake_->rpsAckRequests().size() == 1; }));
  const auto frames = fake_->keyFrameRequests();
  ASSERT_EQ(frames[0].size(), 1u);
  EXPECT_EQ(frames[0][0].uint64_tinyid, 5u);
  EXPECT_EQ(frames[0][0].uint32_stream_type, 2u);
  EXPECT_EQ(frames[1][0].uint64_tinyid, 11u);
  EXPECT_EQ(frames[1][0].uint32_stream_type, 3u);
  const JQ_RPSReportMsg ack = fake_->rpsAckRequests()[0].at(0);
  EXPECT_EQ(ack.uint64_tinyid, 9u);
  EXPECT_EQ(ack.uint32_stream_type, 7u);
  EXPECT_EQ(ack.uint32_rps_1, 3u);
  EXPECT_EQ(ack.uint32_rps_2, 4u);
  EXPECT_EQ(ack.uint32_rps_3, 2u);
  EXPECT_EQ(ack.rps_u16, 0x8001);
  // A key too short to name a stream sends nothing.
  core().OnSendVideoKeyFrameRequest("abc");
  // There is no event to wait for when nothing is sent, so the work is settled before the count is
  // compared with the earlier 2.
  Settle();
  EXPECT_EQ(fake_->keyFrameRequests().size(), 2u);
}

TEST_F(EncoderRelayTest, SeiMessagesGoToEveryVideoUpStreamButNotFromTheAudience) {
  EnterQuietly();
  const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const ZVCopyOnWriteBuffer message(bytes, sizeof(bytes));
  OnWork(core(), [](KIVONetworkImpl& self) { self.AddUpStreamInternal(KivoStreamTypeAudio); });
  // The return value is 0 here, for a refused repeat count and for the audience alike. It does not
  // tell whether a message was queued, so the checks below look at the streams' queues.
  EXPECT_EQ(network_->sendSEIMessage(message, 3), 0);  // audio only: nothing queued

  OnWork(core(), [](KIVONetworkImpl& self) {
    self.AddUpStreamInternal(KivoStreamTypeBigVideo);
    self.AddUpStreamInternal(KivoStreamTypeSubVideo);
  });
  EXPECT_EQ(network_->sendSEIMessage(message, 3), 0);
  EXPECT_EQ(core().UpStreamOf(KivoStreamTypeBigVideo)->queuedSEIMessages(), 1u);
  EXPECT_EQ(core().UpStreamOf(KivoStreamTypeSubVideo)->queuedSEIMessages(), 1u);
  // Refused by the streams (repeat 0), still 0 here.
  EXPECT_EQ(network_->sendSEIMessage(message, 0), 0);
  // Still the one message from the call with repeat 3.
  EXPECT_EQ(core().UpStreamOf(KivoStreamTypeBigVideo)->queuedSEIMessages(), 1u);

  // The role alone is changed and the streams stay in place, so the unchanged queue is due to the
  // role and not to missing streams.
  _KIVONetworkEnterRoomParam audience = core().enterParam();
  audience.role = 21;
  OnWork(core(), [&](KIVONetworkImpl& self) { self.setEnterParamForTesting(audience); });
  EXPECT_EQ(network_->sendSEIMessage(message, 3), 0);
  EXPECT_EQ(core().UpStreamOf(KivoStreamTypeBigVideo)->queuedSEIMessages(), 1u);
}

}  // namespace
}  // namespace zvmorvik::room_test
