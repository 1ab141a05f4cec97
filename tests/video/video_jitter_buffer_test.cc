// The default video jitter buffer: key-frame gate, pacing, audio hold, SEI
// order, drops, frame rate, delay level and the thread's lifecycle. Time is
// the fake clock; passes of the loop run on the test's thread.
#include <gtest/gtest.h>

#include "base/time/zvc_clock.h"
#include "support/test_support.h"
#include "video/codec/zvc_video_jitter_buffer.h"
#include "video/jitter_test_util.h"

namespace zvmorvik {
namespace {

using kivo::test::MakeFrame;

constexpr char kUser[] = "1001";

class VideoJitterBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockSourceForTesting(&clock_);
    jb_ = std::make_shared<ZVCVideoJitterBuffer>();
    jb_->SetThreadlessForTesting(true);
    jb_->Start(kUser, KivoStreamTypeBigVideo, &listener_);
  }
  void TearDown() override {
    jb_->Stop();
    jb_.reset();
    SetClockSourceForTesting(nullptr);
  }
  bool Pulled() { return jb_->PullFrame().frame_type != ZVSVideoFrame::kFrameTypeEmpty; }
  // Milliseconds until the next frame leaves, stepping 1 ms at a time.
  int MsToNextPull(int limit = 1000) {
    for (int ms = 0; ms <= limit; ++ms) {
      if (Pulled()) return ms;
      clock_.AdvanceMs(1);
    }
    return -1;
  }
  // Key frame at 1000 then P frames every `step` ms.
  void PushRun(int count, uint32_t step, uint64_t first_pid = 1) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(jb_->PushFrame(MakeFrame(first_pid + i, 1000 + step * i, 1000 + step * i, i == 0 ? 0 : 1)));
    }
  }

  FakeClock clock_;
  kivo::test::RecordingListener listener_;
  std::shared_ptr<ZVCVideoJitterBuffer> jb_;
};

TEST_F(VideoJitterBufferTest, FreshBufferRefusesPFramesAndPullsTheFirstKeyAtOnce) {
  EXPECT_FALSE(jb_->PushFrame(MakeFrame(1, 1000, 1000, 1)));
  EXPECT_EQ(listener_.resets.load(), 1);  // asks for a key frame (once per 2 s)
  EXPECT_FALSE(jb_->PushFrame(MakeFrame(2, 1040, 1040, 1)));
  EXPECT_EQ(listener_.resets.load(), 1);
  EXPECT_FALSE(jb_->PushFrame(ZVSVideoFrame()));
  const ZVSVideoFrame key = MakeFrame(3, 1080, 1080, 8);
  EXPECT_TRUE(jb_->PushFrame(key));
  const ZVSVideoFrame out = jb_->PullFrame();
  EXPECT_EQ(out.pid, 3u);
  EXPECT_EQ(out.data.cdata(), key.data.cdata());  // the payload is shared, not copied
}

TEST_F(VideoJitterBufferTest, FramesLeaveAtTheirSpacingOrFasterWithALargeCache) {
  PushRun(20, 40);
  ASSERT_TRUE(Pulled());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(MsToNextPull(), 40) << "frame " << i + 1;
  EXPECT_EQ(jb_->FpsForTesting(), 25u);

  // More than the 5000 ms minimum cache plus the window: speed 1.2.
  jb_->ResetForTesting();
  PushRun(160, 40, 1000);
  jb_->OnNotifyRenderPts(1000);
  ASSERT_TRUE(Pulled());
  EXPECT_NEAR(jb_->GetDecodeSpeedForTesting(200), 1.2f, 1e-6);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(MsToNextPull(), 33) << "frame " << i + 1;
}

TEST_F(VideoJitterBufferTest, PacingIntervalIsClamped) {
  struct Case {
    uint32_t gap, expected;
  } cases[] = {{3000, 500}, {1, 5}, {0, 1000 / 15}, {40, 40}};
  for (const Case& c : cases) EXPECT_EQ(jb_->AdjustDecIntervalForTesting(c.gap), c.expected) << c.gap;
}

TEST_F(VideoJitterBufferTest, AudioFarBehindHoldsThePullUntilSeventyFramesWait) {
  PushRun(70, 40);  // pts 1000 .. 3760
  ASSERT_TRUE(Pulled());  // the first frame leaves at once, whatever the audio
  listener_.audio = {1040 - 600, 1040, 100, 100};
  jb_->RunPassForTesting();  // no decoder yet: only the audio state is taken
  for (int i = 0; i < 10; ++i) {
    clock_.AdvanceMs(40);
    EXPECT_FALSE(Pulled()) << "held with " << jb_->FrameCountForTesting() << " frames";
  }
  ASSERT_TRUE(jb_->PushFrame(MakeFrame(71, 1000 + 40 * 70, 1000 + 40 * 70, 1)));
  clock_.AdvanceMs(40);
  EXPECT_TRUE(Pulled());
}

TEST_F(VideoJitterBufferTest, SeiFrameLeavesRightAfterItsPicture) {
  auto decoder = std::make_shared<kivo::test::RecordingDecoder>();
  kivo::test::SinkRegistration<ZVIVideoDecodeDataSink> reg(SINK_VIDEO_DECODE_DATA, decoder, kUser, 2);
  ASSERT_TRUE(jb_->PushFrame(MakeFrame(1, 1000, 1000, 0)));
  ASSERT_TRUE(jb_->PushFrame(MakeFrame(100, 0, 1000, 17)));
  ASSERT_TRUE(jb_->PushFrame(MakeFrame(2, 1040, 1040, 1)));
  jb_->RunPassForTesting();
  clock_.AdvanceMs(40);
  jb_->RunPassForTesting();
  std::vector<std::pair<int32_t, uint32_t>> order;
  for (const auto& f : listener_.out) order.emplace_back(f.frame_type, f.pts);
  EXPECT_EQ(order, (std::vector<std::pair<int32_t, uint32_t>>{{0, 1000}, {17, 1000}, {1, 1040}}));
  EXPECT_EQ(decoder->Count(), 2u);  // SEI frames never reach the decoder
  EXPECT_EQ(decoder->hw_counts, (std::vector<std::pair<uint32_t, uint32_t>>{{8, 6}}));
}

TEST_F(VideoJitterBufferTest, TooManyFramesDropBackToTheLastKeyFrame) {
  struct Case {
    int last_key;  // position of the last key frame among 701
    size_t left;
    bool waiting;
  } cases[] = {{680, 21, false}, {0, 0, true}};
  for (const Case& c : cases) {
    jb_->ResetForTesting();
    listener_.out.clear();
    for (int i = 0; i < 701; ++i) {
      const int type = (i == 0 || i == c.last_key) ? 0 : 1;
      ASSERT_TRUE(jb_->PushFrame(MakeFrame(i + 1, 1000 + 40 * i, 1000 + 40 * i, type)));
    }
    jb_->DropFrame();
    EXPECT_EQ(jb_->FrameCountForTesting(), c.left);
    EXPECT_EQ(jb_->WaitingForKeyFrameForTesting(), c.waiting);
    ASSERT_EQ(listener_.out.size(), 1u);  // only the last dropped frame is reported
    EXPECT_EQ(listener_.out[0].pid, c.left == 0 ? 701u : static_cast<uint64_t>(c.last_key));
  }
}

TEST_F(VideoJitterBufferTest, ThirtyFramesPerSecondShortensTheLoopUntilReset) {
  PushRun(12, 33);
  ASSERT_TRUE(Pulled());
  for (int i = 0; i < 7; ++i) ASSERT_GE(MsToNextPull(), 0);
  EXPECT_EQ(jb_->FpsForTesting(), 30u);
  EXPECT_EQ(jb_->LoopIntervalForTesting(), 5u);
  jb_->ResetForTesting();
  EXPECT_EQ(jb_->LoopIntervalForTesting(), 20u);
}

TEST_F(VideoJitterBufferTest, DelayLevelExtraFollowsRisesAndCalm) {
  jb_->SetAudioDelayLevelFix(1);  // first call: tick set now, a rise within 20 s
  EXPECT_EQ(jb_->DelayLevelExtraForTesting(), 300u);
  clock_.AdvanceMs(20001);
  jb_->SetAudioDelayLevelFix(2);  // by exactly 1, more than 20 s later
  EXPECT_EQ(jb_->DelayLevelExtraForTesting(), 150u);
  clock_.AdvanceMs(20001);
  jb_->SetAudioDelayLevelFix(4);  // by 2
  EXPECT_EQ(jb_->DelayLevelExtraForTesting(), 300u);
  clock_.AdvanceMs(1000);
  jb_->SetAudioDelayLevelFix(4);  // no rise, within 20 s
  EXPECT_EQ(jb_->DelayLevelExtraForTesting(), 300u);
  clock_.AdvanceMs(19001);
  jb_->SetAudioDelayLevelFix(3);  // no rise, 20 s after the last
  EXPECT_EQ(jb_->DelayLevelExtraForTesting(), 0u);
}

TEST_F(VideoJitterBufferTest, StartTwiceAndStopRegisterOnce) {
  kivo::test::LogCapture log;
  jb_->Start("other", KivoStreamTypeSubVideo, &listener_);
  EXPECT_TRUE(log.Contains("Start VideoJitterBuffer: failed! VideoJitterBuffer has started! user_id = 1001"));
  std::weak_ptr<SinkManager::ISink> handle;
  long extra = 0;
  EXPECT_TRUE(ZVCSinkManager::Instance()->QuerySink(SINK_VIDEO_JITTERBUFFER, kUser, 2, handle, extra));
  EXPECT_FALSE(ZVCSinkManager::Instance()->QuerySink(SINK_VIDEO_JITTERBUFFER, "other", 7, handle, extra));
  jb_->Stop();
  EXPECT_FALSE(ZVCSinkManager::Instance()->QuerySink(SINK_VIDEO_JITTERBUFFER, kUser, 2, handle, extra));
  jb_->Stop();
  EXPECT_TRUE(log.Contains("Stop VideoJitterBuffer: failed! VideoJitterBuffer has stopped!"));
  jb_->Start(kUser, KivoStreamTypeBigVideo, &listener_);  // for TearDown
}

TEST(VideoJitterBufferThreadTest, TheThreadDeliversUntilStopJoinsIt) {
  kivo::test::RecordingListener listener;
  auto decoder = std::make_shared<kivo::test::RecordingDecoder>();
  kivo::test::SinkRegistration<ZVIVideoDecodeDataSink> reg(SINK_VIDEO_DECODE_DATA, decoder, "2002", 3);
  auto jb = std::make_shared<ZVCVideoJitterBuffer>();
  jb->Start("2002", KivoStreamTypeSmallVideo, &listener);
  EXPECT_TRUE(jb->RunningForTesting());
  ASSERT_TRUE(jb->PushFrame(MakeFrame(1, 1000, 1000, 0)));
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return decoder->Count() == 1; }));
  // A decoder reaching the buffer through the registry.
  std::weak_ptr<SinkManager::ISink> handle;
  long extra = 0;
  ASSERT_TRUE(ZVCSinkManager::Instance()->QuerySink(SINK_VIDEO_JITTERBUFFER, "2002", 3, handle, extra));
  static_cast<ZVIVideoJitterBufferSink*>(handle.lock()->get().get())->OnNotifyRenderPts(1000);
  EXPECT_EQ(jb->GetCurrentRenderPts(), 1000u);
  jb->Stop();
  EXPECT_FALSE(jb->RunningForTesting());
  EXPECT_EQ(jb->FrameCountForTesting(), 0u);
}

}  // namespace
}  // namespace zvmorvik
