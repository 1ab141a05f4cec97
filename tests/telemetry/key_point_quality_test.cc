// Quality values of the key-point module: the tables, the remote video and
// audio rules with their readiness gate, the local rules with their gates
// and the audience filter, first-frame timing, and the black-screen and
// silence judgement as the queued report shows it.
#include <gtest/gtest.h>

#include "telemetry/key_point_test_util.h"

namespace zvmorvik::kptest {
namespace {

using Q = ZVEQualityType;

// The returned value is the average of the current window, which divides by the number of values
// so far until it is full: 10, 10/2, 10/3, 10/4, 10/5. The sixth value pushes out the 10, leaving
// 50/5 = 10.
TEST(KeyPointQualityTablesTest, WindowedMaximumAndRunningAverage) {
  KeyPointQualityTables t;
  std::vector<uint64_t> got;
  for (uint32_t v : {10u, 0u, 0u, 0u, 0u, 50u}) got.push_back(t.setAndGetMaxAvgValue(1, 7, v, 5));
  EXPECT_EQ(got, (std::vector<uint64_t>{10, 5, 3, 2, 2, 10}));
  EXPECT_EQ(t.getMaxAvgValue(1, 7), 10u);
  // A window of 0 gives 0 and leaves no maximum behind, so there is no division by zero.
  EXPECT_EQ(t.setAndGetMaxAvgValue(1, 8, 99, 0), 0u);
  EXPECT_EQ(t.getMaxAvgValue(1, 8), 0u);
  EXPECT_EQ(t.setAndGetAvgValue(2, 1, 1), 1u);
  EXPECT_EQ(t.setAndGetAvgValue(2, 1, 2), 1u);  // integer division
  EXPECT_EQ(t.getAvgValue(2, 1), 1u);
  EXPECT_EQ(t.getAvgValue(3, 1), 0u);
  // A sliding window forgets what left it: after 5 small values the big
  // one's window is the maximum, the later small windows are not.
  KeyPointQualityTables w;
  for (uint32_t v : {100u, 1u, 1u, 1u, 1u, 1u, 1u}) w.setAndGetMaxAvgValue(0, 1, v, 3);
  // The first value alone averages 100 and the first two 50, yet the maximum is 34: here the
  // averages of a window that is still filling do not count.
  EXPECT_EQ(w.getMaxAvgValue(0, 1), 34u);  // (100 + 1 + 1) / 3

  t.setState(0, kStateAudioCaptureRunning, 1);
  t.setState(0, kStateSubVideoCaptureRunning, 1);
  t.setState(0, 4002401, 5);
  t.setState(77, 4004502, 1);
  // Only the two capture-running states of user 0 are kept. The other state of user 0, the states
  // of user 77 and the averages are cleared.
  t.clearKeepingCaptureStates();
  EXPECT_EQ(t.state(0, kStateAudioCaptureRunning), 1u);
  EXPECT_EQ(t.state(0, kStateSubVideoCaptureRunning), 1u);
  EXPECT_EQ(t.state(0, 4002401), 0u);
  EXPECT_FALSE(t.hasStates(77));
  EXPECT_EQ(t.getAvgValue(2, 1), 0u);
}

// Puts the local user in a room with one remote user, erin, whose flags publish main video (1),
// small video (2) and audio (8). Sub video (4) is left unpublished.
class QualityTest : public KeyPointTest {
 protected:
  static constexpr uint64_t kUser = 4242;
  void SetUp() override {
    KeyPointTest::SetUp();
    EnterRoom();
    m_->addRemoteUserInfo("erin", kUser, 1 | 2 | 8, true);
  }
  // The default id is kUser written as text; the two must stay equal, or values would go to a user
  // that Entry does not look for.
  void Remote(Q type, uint64_t value, KivoStreamType st, const char* who = "4242") {
    m_->setRemoteQuality(who, QT(type), value, st);
  }
  // Searches the live body by user and stream type, since one user has a separate entry for each
  // stream. Null means no entry exists, which several tests expect.
  const quality_statistics* Entry(const zvmorvik::KeyPointReqBody& body, uint32_t st,
                                  uint64_t user = kUser) {
    for (const auto& e : body.quality_statistics) {
      if (e.msg_user_info.tinyid == user && e.uint32_stream_type == st) return &e;
    }
    return nullptr;
  }
  // The same search in the report queued at the end of a stay, after the final judgement has set,
  // removed or kept entries.
  const kivo::testproto::kp::quality_statistics* Sent(const kivo::testproto::kp::KeyPointReqBody& body,
                                                      uint32_t st, uint64_t user = kUser) {
    for (const auto& e : body.quality_statistics()) {
      if (e.msg_user_info().tinyid() == user && e.uint32_stream_type() == st) return &e;
    }
    return nullptr;
  }
};

// Shows how repeated values combine: bit rates and play levels are averaged (800 and 1000 give
// 900), decoder types 1 and 2 merge into 3, and a block time of 0 does not raise the block count.
TEST_F(QualityTest, RemoteVideoAndAudioValuesFillTheirEntries) {
  Remote(Q::VideoBitrate, 800, KivoStreamTypeBigVideo);
  Remote(Q::VideoBitrate, 1000, KivoStreamTypeBigVideo);
  // The full 7000 goes into the total, while the filtered field comes out as 5000.
  Remote(Q::VideoBlockTime, 7000, KivoStreamTypeBigVideo);
  Remote(Q::VideoBlockTime, 0, KivoStreamTypeBigVideo);
  Remote(Q::VideoPlayTime, 2000, KivoStreamTypeBigVideo);
  Remote(Q::DecoderType, 1, KivoStreamTypeBigVideo);
  Remote(Q::DecoderType, 2, KivoStreamTypeBigVideo);
  // Twelve values slide through a window of 10. The first full window holds the 10 and nine zeros
  // and averages 1; later windows hold zeros, so the maximum stays 1.
  for (uint32_t loss : {10u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u}) {
    Remote(Q::DownLoss, loss, KivoStreamTypeBigVideo);
  }
  Remote(Q::AudioPlayTime, 3000, KivoStreamTypeAudio);
  Remote(Q::AudioPlayDb, 40, KivoStreamTypeAudio);
  Remote(Q::AudioPlayDb, 60, KivoStreamTypeAudio);
  Remote(Q::AudioBitrate, 32, KivoStreamTypeAudio);
  Remote(Q::P2PDelay, 120, KivoStreamTypeAudio);
  const auto body = Current();
  const auto* v = Entry(body, 2);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->uint32_video_avg_bitrate, 900u);
  EXPECT_EQ(v->uint32_video_block_time, 7000u);
  EXPECT_EQ(v->uint32_video_block_time_5s_filtered, 5000u);
  EXPECT_EQ(v->uint32_video_block_count, 1u);
  EXPECT_EQ(v->uint32_video_play_time, 2000u);
  EXPECT_EQ(v->uint32_video_decoder_type, 3u);
  EXPECT_EQ(v->uint32_video_hw_decode_succeed, 1u);
  EXPECT_EQ(v->uint32_video_down_loss_max_avg, 1u);  // 10 over a window of 10
  EXPECT_EQ(v->msg_user_info.identifier, "erin");
  EXPECT_EQ(v->msg_user_info.role, kAnchor);
  const auto* a = Entry(body, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->uint32_audio_play_time, 3000u);
  // No audio block was ever reported, but the field is present with 0, so a stay without blocks is
  // told apart from one without audio play values.
  EXPECT_TRUE(a->has_uint32_audio_block_time);
  EXPECT_EQ(a->uint32_audio_block_time, 0u);
  EXPECT_EQ(a->uint32_audio_play_db, 50u);
  EXPECT_EQ(a->uint32_audio_bitrate, 32u);
  EXPECT_EQ(a->uint32_p2p_delay, 120u);
}

TEST_F(QualityTest, ValuesWaitForThePublishedStream) {
  // Flag 64 marks the audio as muted, so the published bit 8 alone is not enough for the audio
  // level to be accepted. No video flag is set at all.
  m_->addRemoteUserInfo("frank", 5151, 64 | 8, true);  // audio published but muted
  struct Case {
    Q type;
    KivoStreamType st;
    bool kept;
  };
  // Order matters for the sub stream: the bit rate is refused and must be checked first, because
  // the width is accepted without a published stream and creates the very entry the first check
  // expects to be missing.
  for (const Case c : {Case{Q::VideoBitrate, KivoStreamTypeSubVideo, false},
                       Case{Q::VideoWidth, KivoStreamTypeSubVideo, true},
                       Case{Q::AudioPlayDb, KivoStreamTypeAudio, false},
                       Case{Q::VideoRecvFirst, KivoStreamTypeBigVideo, true}}) {
    Remote(c.type, 5, c.st, "5151");
    EXPECT_EQ(Entry(Current(), static_cast<uint32_t>(c.st), 5151) != nullptr, c.kept) << QT(c.type);
  }
  Remote(Q::AudioPlayDb, 5, KivoStreamTypeAudio, "6262");  // unknown user
  EXPECT_EQ(Entry(Current(), 1, 6262), nullptr);
}

// Counting from the request at 0: received at 30, combined at 50, decoded at 65 - 5 = 60, rendered
// at 72. Receive, combine and decode are measured from the step before, giving 30, 20 and 10, but
// render from the request, giving 72.
TEST_F(QualityTest, FirstFrameTimingMeasuresEachStep) {
  Remote(Q::VideoRequest, 0, KivoStreamTypeBigVideo);
  Advance(30);
  Remote(Q::VideoRecvFirst, 0, KivoStreamTypeBigVideo);
  Advance(20);
  Remote(Q::VideoCombineFirst, 0, KivoStreamTypeBigVideo);
  Advance(15);
  Remote(Q::VideoDecodeFirst, Now() - 5, KivoStreamTypeBigVideo);  // the decode tick is passed in
  Advance(7);
  Remote(Q::VideoRenderFirst, 0, KivoStreamTypeBigVideo);
  // A second first-frame report changes nothing; the render time stays at 72.
  Remote(Q::VideoRenderFirst, 0, KivoStreamTypeBigVideo);
  const auto body = Current();
  const auto* v = Entry(body, 2);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->uint32_video_receive_first, 30u);
  EXPECT_EQ(v->uint32_video_combine_first, 20u);
  EXPECT_EQ(v->uint32_video_decode_first, 10u);
  EXPECT_EQ(v->uint32_video_render_first, 72u);
  EXPECT_EQ(v->uint32_video_block_count, 0u);
}

// With no request there is no start to measure from, so the render time is left out and state
// 4004202 is set to 1. The earlier steps read 0, and so does the block count despite the reported
// block time.
TEST_F(QualityTest, RenderWithoutARequestIsVoided) {
  Remote(Q::VideoRecvFirst, 0, KivoStreamTypeBigVideo);
  Remote(Q::VideoBlockTime, 300, KivoStreamTypeBigVideo);
  Remote(Q::VideoRenderFirst, 0, KivoStreamTypeBigVideo);
  const auto* v = Entry(Current(), 2);
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(v->has_uint32_video_render_first);
  EXPECT_EQ(m_->stateForTesting(kUser, 4004202), 1u);
  EXPECT_EQ(v->uint32_video_receive_first, 0u);
  EXPECT_TRUE(v->has_uint32_video_combine_first);
  EXPECT_EQ(v->uint32_video_combine_first, 0u);
  EXPECT_EQ(v->uint32_video_decode_first, 0u);
  EXPECT_EQ(v->uint32_video_block_count, 0u);
}

// Adding erin again replaces her flags. A request for the small stream then voids the main video
// too, and the main stream's state 4002102 receives the current tick. The last two digits of these
// state keys are the stream type, 02 for main and 03 for small.
TEST_F(QualityTest, RequestOfAMutedStreamVoidsTheMainVideo) {
  m_->addRemoteUserInfo("erin", kUser, 1 | 16 | 8, true);  // main video muted
  Remote(Q::VideoRequest, 0, KivoStreamTypeSmallVideo);
  EXPECT_EQ(m_->stateForTesting(kUser, 4004202), 1u);
  EXPECT_EQ(m_->stateForTesting(kUser, 4004203), 1u);
  EXPECT_EQ(m_->stateForTesting(kUser, 4008702), 1u);
  EXPECT_EQ(m_->stateForTesting(kUser, 4002102), Now());
}

// Both conditions are needed: 30 zero rates, and more than 30 seconds since the last rate above
// zero. After 30001 ms the 29th zero still leaves the state at 0 and the 30th sets it.
TEST_F(QualityTest, ThirtiethZeroFrameRateAfterThirtySecondsSetsBlackScreen) {
  Remote(Q::VideoFps, 15, KivoStreamTypeBigVideo);
  Advance(30001);
  for (int i = 0; i < 29; ++i) Remote(Q::VideoFps, 0, KivoStreamTypeBigVideo);
  EXPECT_EQ(m_->stateForTesting(kUser, 4004502), 0u);
  Remote(Q::VideoFps, 0, KivoStreamTypeBigVideo);
  EXPECT_EQ(m_->stateForTesting(kUser, 4004502), 1u);
  // In the background zeros are not counted.
  Remote(Q::VideoFps, 15, KivoStreamTypeSmallVideo);
  m_->setBasicInfo(static_cast<int32_t>(ZVEBasicInfoType::Background), 1);
  // 31 seconds and 40 zeros would be enough in the foreground, so the background setting is what
  // keeps the state at 0.
  Advance(31000);
  for (int i = 0; i < 40; ++i) Remote(Q::VideoFps, 0, KivoStreamTypeSmallVideo);
  EXPECT_EQ(m_->stateForTesting(kUser, 4004503), 0u);
}

// The judgement at the end of a stay has its own limits: 15 zero frame rates are enough here,
// though the running check above needs 30.
TEST_F(QualityTest, EndReportJudgesBlackScreenSilenceAndNeverRenderedStreams) {
  // Main video: bitrate, requested, never rendered 6 s later; 15 zero
  // frame rates over more than 15 s.
  Remote(Q::VideoRequest, 0, KivoStreamTypeBigVideo);
  Remote(Q::VideoBitrate, 500, KivoStreamTypeBigVideo);
  Remote(Q::VideoFps, 10, KivoStreamTypeBigVideo);
  Advance(15001);
  for (int i = 0; i < 15; ++i) Remote(Q::VideoFps, 0, KivoStreamTypeBigVideo);
  // Audio: level 0 over 12 s of play.
  Remote(Q::AudioPlayDb, 0, KivoStreamTypeAudio);
  Remote(Q::AudioPlayTime, 12000, KivoStreamTypeAudio);
  // A second user: video with bitrate but no request tick is removed; one
  // without any state values keeps its fields.
  m_->addRemoteUserInfo("gus", 5353, 1, true);
  Remote(Q::VideoBitrate, 100, KivoStreamTypeBigVideo, "5353");
  Remote(Q::VideoFps, 10, KivoStreamTypeBigVideo, "5353");
  m_->addRemoteUserInfo("hal", 5454, 4, true);
  Remote(Q::VideoWidth, 640, KivoStreamTypeSubVideo, "5454");
  ExitRoom();
  const auto body = OnlyBody();
  const auto* main = Sent(body, 2);
  ASSERT_NE(main, nullptr);
  // The largest 32-bit value marks a stream that was requested and had a bit rate but was never
  // rendered, which sets it apart from a real time.
  EXPECT_EQ(main->uint32_video_render_first(), 0xFFFFFFFFu);
  EXPECT_EQ(main->uint32_video_black_screen_strict(), 1u);
  EXPECT_EQ(main->uint32_video_black_screen_subjective(), 1u);
  const auto* audio = Sent(body, 1);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->uint32_audio_silent_strict(), 1u);
  // User 5353 had a bit rate and a frame rate but no request, so the whole entry is removed from
  // the report.
  EXPECT_EQ(Sent(body, 2, 5353), nullptr);
  const auto* sub = Sent(body, 7, 5454);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->uint32_video_width(), 640u);
  // User 5454 sent nothing but a width, so there is nothing to judge: the entry stays and the
  // black-screen field is absent, which is not the same as 0.
  EXPECT_FALSE(sub->has_uint32_video_black_screen_strict());
}

// Both main and small video are requested, but only the small one renders, 6000 ms later. The main
// entry would count as never rendered; it is dropped, and the small entry is reported without a
// black screen.
TEST_F(QualityTest, NeverRenderedMainEntryGivesWayToTheSmallOne) {
  Remote(Q::VideoRequest, 0, KivoStreamTypeBigVideo);
  Remote(Q::VideoBitrate, 500, KivoStreamTypeBigVideo);
  Remote(Q::VideoRequest, 0, KivoStreamTypeSmallVideo);
  Remote(Q::VideoBitrate, 200, KivoStreamTypeSmallVideo);
  Advance(6000);
  Remote(Q::VideoRenderFirst, 0, KivoStreamTypeSmallVideo);
  ExitRoom();
  const auto body = OnlyBody();
  EXPECT_EQ(Sent(body, 2), nullptr);
  const auto* small = Sent(body, 3);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->uint32_video_black_screen_strict(), 0u);
  EXPECT_EQ(small->uint32_video_black_screen_subjective(), 0u);
}

// The answer applies to the main video, yet it removes the entry already collected for the small
// one, so the two do not both remain after a switch.
TEST_F(QualityTest, StreamAnswerForTheMainVideoDropsTheSmallEntry) {
  Remote(Q::VideoWidth, 320, KivoStreamTypeSmallVideo);
  ASSERT_NE(Entry(Current(), 3), nullptr);
  Remote(Q::StreamAnswer, 0, KivoStreamTypeBigVideo);
  EXPECT_EQ(Entry(Current(), 3), nullptr);
}

// In the audience role these capture values are refused before any body is created, and
// AudioCapture does not even set its running state. That is why the test must become an anchor for
// a moment to turn capture on.
TEST_F(KeyPointTest, AudienceRoleKeepsOnlyNetworkAndDeviceValues) {
  m_->setLocalUserRole(kAudience);
  for (Q type : {Q::CaptureDb, Q::AudioCapture, Q::EncoderRes, Q::EchoTime}) {
    m_->setLocalQuality(QT(type), 40, KivoStreamTypeAudio);
  }
  zvmorvik::KeyPointReqBody none;
  EXPECT_FALSE(m_->bodyForTesting(&none));  // nothing created at all
  EXPECT_EQ(m_->stateForTesting(0, kStateAudioCaptureRunning), 0u);
  // Capture marked running as an anchor; back in the audience role the
  // capture energy still counts.
  m_->setLocalUserRole(kAnchor);
  m_->setLocalQuality(QT(Q::AudioCapture), 1, KivoStreamTypeAudio);
  m_->setLocalUserRole(kAudience);
  m_->setLocalQuality(QT(Q::CaptureEnergy), 70, KivoStreamTypeAudio);
  m_->setLocalQuality(QT(Q::CaptureDb), 70, KivoStreamTypeAudio);
  m_->setLocalQuality(QT(Q::Rtt), 80, KivoStreamTypeNone);
  EXPECT_EQ(Current().msg_local_statistics.uint32_audio_avg_capture_energy, 70u);
  EXPECT_FALSE(Current().msg_local_statistics.has_uint32_audio_capture_db);
  // Round trip is not filtered by role. It is kept in the averages under the local user's tinyid,
  // not under user 0, where the capture states are held.
  EXPECT_EQ(m_->qualityTablesForTesting().getAvgValue(kLocalTiny, 4001700), 80u);
}

// Capture values count only once their own capture is marked running, and each stream has its own
// gate: starting the main video capture does not open the one for sub video.
TEST_F(KeyPointTest, LocalValuesFollowTheirCaptureGates) {
  m_->setLocalQuality(QT(Q::CaptureDb), 40, KivoStreamTypeAudio);  // capture not running
  m_->setLocalQuality(QT(Q::CaptureFps), 30, KivoStreamTypeBigVideo);
  auto l = Current().msg_local_statistics;
  EXPECT_FALSE(l.has_uint32_audio_capture_db);
  EXPECT_FALSE(l.has_uint32_video_big_capture_fps);
  m_->setLocalQuality(QT(Q::AudioCapture), 1, KivoStreamTypeAudio);
  m_->setLocalQuality(QT(Q::VideoCapture), 1, KivoStreamTypeBigVideo);
  m_->setLocalQuality(QT(Q::CaptureDb), 40, KivoStreamTypeAudio);
  m_->setLocalQuality(QT(Q::CaptureDb), 20, KivoStreamTypeAudio);
  m_->setLocalQuality(QT(Q::CaptureFps), 30, KivoStreamTypeBigVideo);
  m_->setLocalQuality(QT(Q::CaptureFps), 20, KivoStreamTypeSubVideo);  // sub capture not running
  m_->setLocalQuality(QT(Q::CaptureCost), 10, KivoStreamTypeAudio);
  m_->setLocalQuality(QT(Q::CaptureCost), 30, KivoStreamTypeAudio);
  m_->setLocalQuality(QT(Q::EncoderRes), 720, KivoStreamTypeBigVideo);
  // Read again because l is a copy taken before the later values. The level of 30 is (40 + 20) /
  // 2; had the early 40 been counted too, it would be 100 / 3 = 33.
  l = Current().msg_local_statistics;
  const auto b = Current().msg_basic_info;
  EXPECT_EQ(l.uint32_audio_capture_db, 30u);
  EXPECT_EQ(l.uint32_video_big_capture_fps, 30u);
  EXPECT_FALSE(l.has_uint32_video_sub_capture_fps);
  EXPECT_EQ(b.audio_capture_cost, 20u);
  EXPECT_EQ(b.uint32_audio_capture_cost_delta_max_avg, 5u);  // (|10-10| + |30-20|) / 2
  EXPECT_EQ(l.uint32_video_big_encoder_res, 720u);
}

// One real level followed by five zeros and ten seconds of running capture is judged as silence,
// and the result is written when the room is left.
TEST_F(KeyPointTest, LocalCaptureSilenceIsJudgedAtTheEnd) {
  EnterRoom();
  m_->setLocalQuality(QT(Q::AudioCapture), 1, KivoStreamTypeAudio);
  m_->setLocalQuality(QT(Q::CaptureDb), 30, KivoStreamTypeAudio);
  for (int i = 0; i < 5; ++i) m_->setLocalQuality(QT(Q::CaptureDb), 0, KivoStreamTypeAudio);
  Advance(10000);
  ExitRoom();
  EXPECT_EQ(OnlyBody().msg_local_statistics().uint32_audio_silent_strict(), 1u);
  // The capture-running state survives the end of the stay.
  EXPECT_EQ(m_->stateForTesting(0, kStateAudioCaptureRunning), 1u);
}

// Loss and round trip differ when nothing was measured: loss is sent as 0, while round trip is
// left out, so a missing reading cannot be taken for a perfect one.
TEST_F(KeyPointTest, UpLossIsAlwaysSentAndRttOnlyWhenMeasured) {
  EnterRoom();
  ExitRoom();
  auto body = OnlyBody();
  EXPECT_TRUE(body.msg_basic_info().has_avg_up_loss());
  EXPECT_EQ(body.msg_basic_info().avg_up_loss(), 0u);
  EXPECT_FALSE(body.msg_basic_info().has_avg_rtt());
  // The second stay starts from a cleared module, so that OnlyBody finds just its report. Holding
  // the sending and the local user are set up again before entering.
  m_->clearForTesting();
  m_->holdSendingForTesting(true);
  m_->setLocalUserInfo("local-user", kLocalTiny);
  EnterRoom();
  // 40 and 60 average to 50, and with these two values the windowed maximum is 50 as well.
  for (uint32_t rtt : {40u, 60u}) m_->setLocalQuality(QT(Q::Rtt), rtt, KivoStreamTypeNone);
  m_->setLocalQuality(QT(Q::UpLoss), 3, KivoStreamTypeNone);
  m_->setCpu(1200, 3400);
  ExitRoom();
  body = OnlyBody();
  EXPECT_EQ(body.msg_basic_info().avg_rtt(), 50u);
  EXPECT_EQ(body.msg_basic_info().uint32_net_rtt_max_avg(), 50u);
  EXPECT_EQ(body.msg_basic_info().avg_up_loss(), 3u);
  EXPECT_EQ(body.msg_basic_info().avg_app_cpu(), 1200u);
  EXPECT_EQ(body.msg_basic_info().avg_sys_cpu(), 3400u);
}

}  // namespace
}  // namespace zvmorvik::kptest
