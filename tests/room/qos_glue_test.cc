// The room core's QoS glue: the facade made on entering, the video-quality
// setting, decisions applied to the up streams (minimum bitrate, the
// performance-mode trade), their status values, the heartbeat answer's
// figures and the server's QoS pushes.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "base/status/zvc_status_recorder.h"
#include "room/room_enter_fixture.h"
#include "signaling/records/jq_qos_records.h"
#include "telemetry/online_log.h"
#include "transport/pkg_sender.h"
#include "transport/qos/kivo_qos.h"
#include "transport/qos/kivo_qos_stragy.h"
#include "transport/qos/kivo_qos_stragy_server.h"
#include "transport/up_stream.h"

namespace zvmorvik::room_test {
namespace {

// This is 2^64 - 1 in decimal, the largest unsigned 64-bit value, kept as text. The same text is
// the facade's id and the key of the room's status record, so the lookups in Status depend on it
// matching the id the room is entered with.
constexpr const char* kRoomId = "18446744073709551615";

// With type 0 the key is read as it stands, for room-level values such as 15001. With another
// type, MakeKey folds the stream type into the key, so the same figure is kept apart for each
// stream.
long long Status(int key, int type = 0) {
  const int full = type == 0 ? key : ZVCStatusRecorder::MakeKey(key, type);
  return ZVCStatusRecorder::sharedInstance()->getIntValue(kRoomId, full);
}

// The bitrate is in kbps but the retransmission ceiling is in bits per second: 500 here compares
// with 512000 there. Fields not set keep the defaults of VideoQosPara.
VideoQosPara Decision(int type, uint32_t kbps, uint32_t fec, uint32_t arq, int fps = 15) {
  VideoQosPara p;
  p.stream_type = type;
  p.bitrate = kbps;
  p.fec = fec;
  p.arq_max_bitrate = arq;
  p.fps = fps;
  return p;
}

// Unlike Decision, the bitrate here is in bits per second, as the server sends it. The nearest-RPS
// mode is left at its default, and a test that needs it sets it afterwards.
JQ_VideoControl VideoControl(uint32_t type, uint32_t bps, uint32_t fps, uint32_t fec, uint32_t arq, uint32_t rps,
                             uint32_t w, uint32_t h) {
  JQ_VideoControl v;
  v.stream_type = type;
  v.bitrate = bps;
  v.fps = fps;
  v.fec = fec;
  v.arq_max_bitrate = arq;
  v.uint32_rps = rps;
  v.width = w;
  v.height = h;
  return v;
}

class QosGlueTest : public RoomEnterTest {
 protected:
  void SetUp() override {
    // The room-level record stays open for the whole test, whoever else holds it.
    ZVCStatusRecorder::sharedInstance()->startRecord(kRoomId);
    RoomEnterTest::SetUp();
    // Cleared after the base set-up, so a test that searches the online log doesn't find lines
    // left from before its own steps.
    morvik::monitor::ClearOnlineLogForTesting();
  }
  // The reverse of SetUp: the base tears the room down while the status record is still open, and
  // only then is this fixture's hold on it given up.
  void TearDown() override {
    RoomEnterTest::TearDown();
    ZVCStatusRecorder::sharedInstance()->stopRecord(kRoomId);
  }
  // Enters with an encode configuration for big video and both up streams.
  void EnterWithVideo(uint32_t minKbps = 0, uint32_t performanceMode = 0) {
    KIVONetworkImpl::_UpStreamInfo big;
    big.bitrate = 900;
    big.fps = 15;
    big.width = 640;
    big.height = 368;
    big.minBitrate = minKbps;
    // The configuration has to be there before Enter, because the facade takes its size from it; 2
    // is the big video type.
    OnWork(core(), [big](KIVONetworkImpl& self) { self.setUpStreamInfoForTesting(2, big); });
    auto param = DefaultParam();
    param.performanceMode = performanceMode;
    fake_->setEnterResult(1);
    Enter(param);
    const JQ_NetworkResult token = Token(77);
    const auto access = Access();
    // The three answers go in the order the core waits for them: token, access servers, then the
    // room itself. Only after the last one is the state checked for being in the room.
    Deliver([token, access](KIvoSignalSink& sink) {
      // Captures are const inside this lambda, so a local copy supplies a result that can be
      // passed by non-const pointer.
      JQ_NetworkResult t = token;
      sink.onRequestToken(0, "", &t);
      sink.onRequestACCIP(0, "", &access, V4Server(), nullptr);
      JQ_CreateRoomAndInRes res;
      res.uint32_roomnum = 4321;
      sink.onRequestEnterRoom(0, "", &res, V4Server());
    });
    // A fatal assertion returns from this helper only. The calling test goes on, so its later
    // failures may just follow from this one.
    ASSERT_EQ(core().state(), KIVONetworkImpl::Statu_InRoom);
    core().AddUpStream({KivoStreamTypeAudio, KivoStreamTypeBigVideo});
    // The up streams are looked up next, so the work queued by AddUpStream has to be finished
    // first.
    Settle();
    ASSERT_TRUE(core().UpStreamOf(2));
    ASSERT_TRUE(core().UpStreamOf(1));
  }
  // Hands the decision straight to the core's handler, past the strategy, so a test chooses the
  // exact figures that are applied.
  void Decide(const VideoQosPara& p) {
    OnWork(core(), [p](KIVONetworkImpl& self) { self.OnVideoQosChanged(p); });
  }
  void Push(const JQ_SelectAbilityReq& req, int32_t code = 0) {
    Deliver([req, code](KIvoSignalSink& sink) { sink.onReceiveQosPush(code, "", &req); });
  }
  // Searching backwards from position 0 can match only at the start, so this counts the calls that
  // begin with the prefix.
  int Count(const std::string& prefix) {
    int n = 0;
    for (const auto& c : Calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  // Each match overwrites the one before, so the newest call wins; the result is empty when
  // nothing matched.
  std::string Last(const std::string& prefix) {
    std::string last;
    for (const auto& c : Calls()) {
      if (c.rfind(prefix, 0) == 0) last = c;
    }
    return last;
  }
  // The up stream is dereferenced unchecked, here and in BigFec, so EnterWithVideo must have run
  // first.
  uint32_t BigArqCeiling() { return core().UpStreamOf(2)->sender()->GetVideoARQMaxBitrate(); }
  int BigFec() { return core().UpStreamOf(2)->GetVideoRedundancyRatio(); }
};

TEST_F(QosGlueTest, EnterMakesAServerControlledFacadeWithTheDefaultSize) {
  EnterFully();
  auto qos = core().qos();
  ASSERT_TRUE(qos);
  EXPECT_EQ(qos->stragy()->getStragyType(), 100);
  EXPECT_EQ(qos->id(), kRoomId);
  uint32_t w = 0, h = 0;
  qos->proxy().getCurrentResolution(w, h, true);
  EXPECT_EQ(w, 368u);
  EXPECT_EQ(h, 640u);
  EXPECT_GE(Count("onIdrFpsChanged(8)"), 1);
  EXPECT_EQ(Status(15001), 102);  // preference 2 under server control
}

TEST_F(QosGlueTest, EnterTakesTheBigVideoConfiguration) {
  EnterWithVideo();
  auto qos = core().qos();
  ASSERT_TRUE(qos);
  uint32_t w = 0, h = 0;
  qos->proxy().getCurrentResolution(w, h, true);
  EXPECT_EQ(w, 640u);
  EXPECT_EQ(h, 368u);
  // ApplyQosSetting ran again when the big up stream came: 900 kbps target.
  EXPECT_EQ(qos->stragy()->targetBitrate(), 900u * 1024);
}

TEST_F(QosGlueTest, VideoQualitySettingReselectsTheStrategyOnlyOnChange) {
  EnterFully();
  auto qos = core().qos();
  KIVOQosStragy* before = qos->stragy();
  // The pointer comparison below shows that the strategy object itself is kept, not replaced by an
  // equal one. The call is still logged.
  core().SetVideoQuality(1, 2);  // the values in force
  Settle();
  EXPECT_EQ(qos->stragy(), before);
  EXPECT_EQ(LogLines::Count("SetVideoQuality QosControl:1, quality:2"), 1);

  core().SetVideoQuality(0, 1);
  Settle();
  EXPECT_EQ(qos->stragy()->getStragyType(), 1);
  EXPECT_EQ(core().qosControlMode(), 1u);
  EXPECT_EQ(core().serverQosFlag(), 0u);
  EXPECT_EQ(Status(15001), 1);

  core().SetVideoQuality(1, 3);
  Settle();
  EXPECT_EQ(qos->stragy()->getStragyType(), 100);
  // Under server control the reported mode is 100 plus the quality, here 3; without it the quality
  // stands alone, as with the 1 above.
  EXPECT_EQ(Status(15001), 103);
}

TEST_F(QosGlueTest, QosModeIsNotReportedForOtherScenes) {
  auto param = DefaultParam();
  param.appScene = 2;
  OnWork(core(), [param](KIVONetworkImpl& self) {
    self.setEnterParamForTesting(param);
    // The 7 is a marker: if reportQosMode wrote anything for this scene, the marker would be gone.
    ZVCStatusRecorder::sharedInstance()->setValue(kRoomId, 15001, 7LL);
    self.reportQosMode();
  });
  EXPECT_EQ(Status(15001), 7);
}

TEST_F(QosGlueTest, DecisionBelowTheMinimumMovesTheBudgetIntoRetransmissions) {
  EnterWithVideo(500);
  // The budget is 400 * 1024 bits plus 50 % redundancy, 614400, plus the 100000 for
  // retransmissions: 714400 in all. The video is raised to its minimum of 500 * 1024 = 512000,
  // redundancy drops to 0 and the rest becomes the retransmission ceiling.
  Decide(Decision(2, 400, 50, 100000));
  // The logged arguments are type, kbps, redundancy, retransmission ceiling, fps, width, height,
  // nearest-RPS mode and total kbps. The delegate already sees the figures moved by the minimum.
  EXPECT_EQ(Last("onVideoQosChanged"), "onVideoQosChanged(2,500,0,202400,15,640,368,0,0)");
  EXPECT_EQ(BigFec(), 0);
  EXPECT_EQ(BigArqCeiling(), 202400u);  // 714400 - 512000
  // At or above the minimum the decision passes unchanged.
  Decide(Decision(2, 600, 33, 100000));
  EXPECT_EQ(BigFec(), 33);
  EXPECT_EQ(BigArqCeiling(), 100000u);
}

TEST_F(QosGlueTest, PerformanceModeTradesFecForRetransmissions) {
  EnterWithVideo(0, 1);
  Decide(Decision(2, 1000, 20, 0));
  // The delegate hears the decision before the trade.
  EXPECT_EQ(Last("onVideoQosChanged"), "onVideoQosChanged(2,1000,20,0,15,640,368,0,0)");
  EXPECT_EQ(BigFec(), 0);
  // The 20 % redundancy on 1000 * 1024 bits is worth 204800, and that amount is moved to the
  // ceiling.
  EXPECT_EQ(BigArqCeiling(), 204800u);
  EXPECT_EQ(Status(15005, 2), 0);
}

TEST_F(QosGlueTest, ValuesAboveTheRangeAreClamped) {
  EnterWithVideo(500);
  // The budget would come to about 1.6e13, far beyond 32 bits. It is capped at UINT32_MAX before
  // the 512000 of the minimum is taken off, hence the expected difference.
  Decide(Decision(2, 400, 4000000000u, 0));
  EXPECT_EQ(BigArqCeiling(), UINT32_MAX - 512000u);
  OnWork(core(), [](KIVONetworkImpl& self) {
    auto param = self.enterParam();
    param.performanceMode = 1;
    self.setEnterParamForTesting(param);
  });
  // This bitrate is above the minimum, so only the performance-mode trade applies. Redundancy and
  // ceiling together exceed 32 bits, and the sum stops at UINT32_MAX instead of wrapping to a
  // small value.
  Decide(Decision(2, 4000000, 4000000000u, 4000000000u));
  EXPECT_EQ(BigArqCeiling(), UINT32_MAX);
  EXPECT_EQ(BigFec(), 0);
}

TEST_F(QosGlueTest, DecisionStatusValues) {
  EnterWithVideo();
  Decide(Decision(2, 500, 33, 0, 24));
  EXPECT_EQ(Status(15002, 2), 500);
  // Key 15009 gives the direction against the previous bitrate: 1 for up, 0 for unchanged, 2 for
  // down, as the later decisions of 500 and 300 show.
  EXPECT_EQ(Status(15009, 2), 1);  // above the last (none)
  EXPECT_EQ(Status(15005, 2), 33);
  // Key 15010 holds the redundancy of the decision before, so it is 0 now and 33 after the next
  // one.
  EXPECT_EQ(Status(15010, 2), 0);
  EXPECT_EQ(Status(15003, 2), 24);
  // Width goes in the upper 16 bits and height in the lower: 640 * 65536 + 368 = 41943408.
  EXPECT_EQ(Status(15004, 2), 368 + 640 * 65536);
  Decide(Decision(2, 500, 50, 0));
  EXPECT_EQ(Status(15009, 2), 0);
  EXPECT_EQ(Status(15010, 2), 33);
  Decide(Decision(2, 300, 0, 0));
  EXPECT_EQ(Status(15009, 2), 2);
  EXPECT_EQ(core().upStreamInfos().at(2).qosValues[0], 300u);
  EXPECT_EQ(core().upStreamInfos().at(2).qosValues[1], 0u);
  // A type with no configuration keeps the decision's own size and fps.
  Decide(Decision(3, 200, 0, 0, 10));
  EXPECT_EQ(Last("onVideoQosChanged"), "onVideoQosChanged(3,200,0,0,10,0,0,0,0)");
  EXPECT_EQ(core().upStreamInfos().count(3), 1u);  // made with its defaults
}

TEST_F(QosGlueTest, HeartbeatAnswerFeedsTheFacade) {
  EnterFully();
  JQ_HeartBeatRes res;
  res.uint32_expect_pkg = 200;
  res.uint32_real_pkg = 160;
  res.msg_bandwidth_est.uint32_bandwidth_est = 812000;
  res.msg_ability_res.uint32_download_ability = 3;
  Deliver([&res](KIvoSignalSink& sink) { sink.onRequestHeartBeat(0, "", 90, &res); });
  Deliver([&res](KIvoSignalSink& sink) { sink.onRequestHeartBeat(0, "", 95, &res); });
  // This raw pointer is used to the end of the test, which holds only while nothing reselects the
  // strategy.
  auto* stragy = core().qos()->stragy();
  EXPECT_EQ(stragy->rembBitrate(), 812000u);
  EXPECT_EQ(stragy->downloadAbility(), 3u);
  EXPECT_EQ(stragy->filteredRtt(), 95);
  EXPECT_NE(stragy->lastEstimateTime(), -1);
  // An answer without usable counts leaves QoS alone.
  JQ_HeartBeatRes empty;
  // Both packet counts stay at their defaults. The estimate of 1 differs from 812000, so it would
  // show at once if this answer were taken.
  empty.msg_bandwidth_est.uint32_bandwidth_est = 1;
  Deliver([&empty](KIvoSignalSink& sink) { sink.onRequestHeartBeat(0, "", 95, &empty); });
  EXPECT_EQ(stragy->rembBitrate(), 812000u);
}

TEST_F(QosGlueTest, PushesThatAreDroppedWithTheirLogLines) {
  EnterWithVideo();
  JQ_SelectAbilityReq req;
  req.msg_audio_control.uint32_audio_target_bitrate = 32000;
  req.msg_audio_control.uint32_actrl_3 = 40;
  // The request carries usable audio and video controls, so any push let through would reach the
  // delegate and break the zero counts at the end.
  req.rpt_video_control.push_back(VideoControl(2, 600000, 15, 33, 100000, 1, 640, 368));
  Push(req, -5);
  EXPECT_EQ(LogLines::Count("KIVONetwork: recv qos push:-5"), 1);
  Deliver([](KIvoSignalSink& sink) { sink.onReceiveQosPush(0, "", nullptr); });
  EXPECT_EQ(LogLines::Count("KIVONetwork: recv qos push para null"), 1);
  for (uint32_t state : {0u, 1u, 2u}) {
    OnWork(core(), [state](KIVONetworkImpl& self) { self.setStateForTesting(state); });
    Push(req);
    EXPECT_EQ(LogLines::Count("KIVONetwork: recv qos push, but statu[" + std::to_string(state) + "] error!!!"), 1);
  }
  EXPECT_EQ(Count("onVideoQosChanged"), 0);
  EXPECT_EQ(Count("onAudioQosChanged"), 0);
}

TEST_F(QosGlueTest, ServerPushIsAppliedLikeADecision) {
  EnterWithVideo();
  JQ_SelectAbilityReq req;
  req.msg_audio_control.uint32_audio_target_bitrate = 32000;
  req.msg_audio_control.uint32_actrl_3 = 40;
  req.msg_audio_control.uint32_audio_fec = 50;
  req.msg_audio_control.uint32_actrl_5 = 4;
  req.msg_audio_control.uint32_actrl_6 = 20000;
  // The size differs from the configured 640x368 and the RPS switch from the 1 in force, so the
  // checks can tell which source each value came from.
  auto video = VideoControl(2, 600000, 15, 33, 100000, 0, 1280, 720);
  video.rps_nearest_mode = 2;
  req.rpt_video_control.push_back(video);
  req.rpt_video_control.push_back(VideoControl(3, 200000, 15, 0, 0, 1, 320, 180));  // no configuration
  Push(req);
  // The order is actrl_3, target bitrate, redundancy, actrl_5, actrl_6; the last one also becomes
  // the audio sender's retransmission ceiling.
  EXPECT_EQ(Last("onAudioQosChanged"), "onAudioQosChanged(40,32000,50,4,20000)");
  EXPECT_EQ(Status(15007), 32000);
  EXPECT_EQ(Status(15008), 50);
  auto audio = core().UpStreamOf(1);
  EXPECT_EQ(audio->GetAudioRedundancyRatio(), 50);
  EXPECT_EQ(audio->sender()->GetAudioARQMaxBitrate(), 20000u);
  // 600000 >> 10 = 585; total 133 * 600000 / 100 / 1024 = 779; the size is the configuration's.
  EXPECT_EQ(Last("onVideoQosChanged"), "onVideoQosChanged(2,585,33,100000,15,640,368,2,779)");
  EXPECT_EQ(Count("onVideoQosChanged"), 1);
  EXPECT_EQ(BigFec(), 33);
  EXPECT_EQ(BigArqCeiling(), 100000u);
  EXPECT_EQ(LogLines::Count("recv qos push type[3], but have not set video encode info ???"), 1);
  // A pushed type without configuration is skipped and leaves no entry, whereas a direct decision
  // for such a type creates one.
  EXPECT_EQ(core().upStreamInfos().count(3), 0u);
  EXPECT_EQ(core().lastPushedBigFps(), 15u);
  EXPECT_EQ(LogLines::Count("KIVONetwork: onReceiveQosPush, VideoQosPara:  fps:15 bitrate:585"), 1);
  // The RPS switch went from 1 to 0, noted in the online log.
  EXPECT_EQ(core().upStreamInfos().at(2).serverRpsSwitch, 0u);
  bool noted = false;
  for (const auto& line : morvik::monitor::OnlineLogLinesForTesting()) {
    noted = noted || line.message == "KIVONetwork: rps change from 1 to 0 by server";
  }
  EXPECT_TRUE(noted);
  // The same frame rate again is not logged again.
  Push(req);
  EXPECT_EQ(LogLines::Count("KIVONetwork: onReceiveQosPush, VideoQosPara"), 1);
}

TEST_F(QosGlueTest, TotalBitrateProductWrapsAt32Bits) {
  EnterWithVideo();
  JQ_SelectAbilityReq req;
  // Unwrapped, the product would be 6000000000 and the total 58593. The video bitrate is not
  // affected, as it is only shifted: 30000000 >> 10 = 29296.
  req.rpt_video_control.push_back(VideoControl(2, 30000000, 15, 100, 0, 1, 640, 368));
  Push(req);
  // 200 * 30000000 mod 2^32 = 1705032704; / 100 / 1024 = 16650.
  EXPECT_EQ(Last("onVideoQosChanged"), "onVideoQosChanged(2,29296,100,0,15,640,368,0,16650)");
}

TEST_F(QosGlueTest, WithoutServerControlAPushOnlyUpdatesTheRpsSwitches) {
  EnterWithVideo();
  core().SetVideoQuality(0, 2);
  Settle();
  JQ_SelectAbilityReq req;
  req.msg_audio_control.uint32_audio_target_bitrate = 32000;
  req.msg_audio_control.uint32_actrl_3 = 40;
  req.rpt_video_control.push_back(VideoControl(2, 600000, 15, 33, 100000, 0, 640, 368));
  // Read after the switch to local control has settled, so the comparison covers only what the
  // push itself changes.
  const int fec_before = BigFec();
  Push(req);
  EXPECT_EQ(core().upStreamInfos().at(2).serverRpsSwitch, 0u);
  EXPECT_EQ(Count("onVideoQosChanged"), 0);
  EXPECT_EQ(Count("onAudioQosChanged"), 0);
  EXPECT_EQ(BigFec(), fec_before);
  EXPECT_EQ(core().lastPushedBigFps(), 0u);
}

TEST_F(QosGlueTest, MemberChangesReachTheStrategy) {
  EnterFully();
  // Entering already causes such calls, so the push is measured against this count and not against
  // zero.
  const int before = Count("onIdrFpsChanged(8)");
  JQ_AccountInfo other;
  other.uint64_tinyid = 99;
  other.str_userid = "bob";
  other.uint32_stream_bits = 0x8;
  std::vector<JQ_AccountInfo> list{other};
  Deliver([list](KIvoSignalSink& sink) { sink.onReceiveUserListPush(0, "", &list); });
  // The server strategy answers every member-count change with its interval.
  EXPECT_EQ(Count("onIdrFpsChanged(8)"), before + 1);
  // The cast is unchecked; it holds because entering with the default settings selects the server
  // strategy, type 100.
  auto* server = static_cast<KIVOQosStragyServer*>(core().qos()->stragy());
  EXPECT_EQ(server->memberCount(), 1);
}

}  // namespace
}  // namespace zvmorvik::room_test
