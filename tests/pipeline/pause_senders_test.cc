// The pause and black-stream senders and the video pause word.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/time/zvc_time.h"
#include "pipeline/media_test_util.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "pipeline/zvc_pusher_util.h"
#include "support/test_support.h"
#include "video/capture/zvc_camera_capturer.h"
#include "video/codec/zvc_video_encoder.h"

namespace zvmorvik {
namespace {

using kivo::test::WaitUntil;

class Collector : public ZVICaptureAndEncDelegate {
 public:
  void onEncNAL(const ZVSNALPacketPtr& packet) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keep the values: the black frame is handed over itself and stamped again.
    frames_.push_back(*packet);
  }
  void onScreenSharePause(int32_t) override { ++pauses; }
  void onScreenShareResume(int32_t) override { ++resumes; }
  std::vector<ZVSNALPacket> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  size_t Size() { return Frames().size(); }
  std::atomic<int> pauses{0}, resumes{0};

 private:
  std::mutex mutex_;
  std::vector<ZVSNALPacket> frames_;
};

class PauseSendersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    controller = ZVCCaptureAndEnc::initWithStreamType(2);
    collector = std::make_shared<Collector>();
    controller->setDelegate(collector);
  }
  void TearDown() override { controller.reset(); }
  void Flush() { controller->cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {}); }

  std::shared_ptr<ZVCCaptureAndEnc> controller;
  std::shared_ptr<Collector> collector;
};

TEST_F(PauseSendersTest, PauseFrameRateIsClampedAndRestartsRunningSenders) {
  const std::pair<int64_t, int64_t> cases[] = {{1, 5}, {30, 10}, {7, 7}, {-3, 5}};
  for (const auto& [asked, stored] : cases) {
    controller->setPauseFPS(asked);
    EXPECT_EQ(controller->pauseFPS(), stored) << asked;
  }
  controller->setPauseFPS(1);
  ASSERT_EQ(controller->pauseFPS(), 5);
  controller->setPauseTime(2147483647);  // as the room object sets it
  controller->setVideoSize(64, 64);
  controller->setEnableCameraCapture(false);
  controller->setHasCapture(true);
  Flush();
  ASSERT_TRUE(WaitUntil([&] { return controller->backgroundNAL() != nullptr; }, std::chrono::seconds(30)));
  const uint64_t t0 = zvf_generatePTS_ms();
  controller->startBackgroundSend();
  ASSERT_TRUE(WaitUntil([&] { return collector->Size() >= 4; }, std::chrono::seconds(30)));
  controller->stopBackgroundSend();
  auto frames = collector->Frames();
  // 5 per second: pause frame i is due 200 ms x i after the start (timers
  // may be late under load, never early).
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_GE(frames[i].dts + 5, t0 + 200u * i) << i;
  for (const auto& f : frames) {
    EXPECT_EQ(f.pts, f.dts + 1);
    EXPECT_EQ(f.streamType, 2u);
  }
}

TEST_F(PauseSendersTest, BlackFramesGoOutAtOnceThenEvery100Ms) {
  controller->setPauseFPS(30);  // the black stream keeps its own 100 ms
  const uint64_t t0 = zvf_generatePTS_ms();
  controller->setEnableBlackStreamNal(true);
  EXPECT_TRUE(controller->isBlackStreamSending());
  ASSERT_TRUE(WaitUntil([&] { return collector->Size() >= 1; }, std::chrono::seconds(10)));
  ASSERT_TRUE(WaitUntil([&] { return collector->Size() >= 6; }, std::chrono::seconds(30)));
  controller->setEnableBlackStreamNal(false);
  EXPECT_FALSE(controller->isBlackStreamSending());
  auto frames = collector->Frames();
  const auto& black = ZVCPusherUtil::getBlackStreamBlackNalData(false);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].pts, frames[i].dts + 1);
    EXPECT_EQ(frames[i].nalData, black);
    EXPECT_EQ(frames[i].streamType, 2u);
    EXPECT_EQ(frames[i].nalType, 0);
    if (i > 0) {
      EXPECT_EQ(frames[i].gopIndex, frames[i - 1].gopIndex % 255 + 1);
    }
  }
  // One frame is posted at once beside the timer's first firing; timer
  // firing k is due 100 ms x k after the start (late under load, never
  // early).
  for (size_t i = 2; i < frames.size(); ++i) EXPECT_GE(frames[i].dts + 5, t0 + 100u * (i - 1)) << i;
}

TEST_F(PauseSendersTest, BlackFrameOfItsOwnSizeWhenOneIsSet) {
  controller->setBlackStreamNalSize(96, 64);
  ASSERT_TRUE(WaitUntil([&] { return controller->blackNAL() != nullptr; }, std::chrono::seconds(30)));
  controller->sendBlackStreamNAL();
  ASSERT_EQ(collector->Size(), 1u);
  auto picture = testing::DecodeH264(testing::LengthPrefixedToAnnexB(collector->Frames()[0].nalData));
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->width, 96);
  EXPECT_EQ(picture->height, 64);
  EXPECT_LE(picture->Y(48, 32), 20);
}

TEST_F(PauseSendersTest, BlackStreamWithARunningSourceRestartsTheEncodersAndSendsNothing) {
  controller->startVideoCapture();
  const int restarts = controller->restartEncoderCountForTesting();
  controller->setEnableBlackStreamNal(true);
  EXPECT_EQ(controller->restartEncoderCountForTesting(), restarts + 1);
  EXPECT_FALSE(controller->isBlackStreamSending());
  // No source: the same switch starts the sender.
  controller->setEnableBlackStreamNal(false);
  controller->stopVideoCapture();
  controller->setEnableBlackStreamNal(true);
  EXPECT_TRUE(controller->isBlackStreamSending());
  EXPECT_TRUE(controller->isBlackStreamAvailable());
}

TEST_F(PauseSendersTest, PauseFrameNeedsAnImageOrADisabledCamera) {
  controller->setVideoSize(128, 96);
  controller->setHasCapture(true);
  Flush();
  // Camera enabled, no image: no pause frame, now or later.
  controller->setEnableCameraCapture(true);
  controller->updateBackgroundNal();
  controller->setDisableAutoCleanupMuteImage(true);
  auto drained = std::make_shared<std::atomic<bool>>(false);
  kivo::platform::DispatchQueue::Global(kivo::platform::DispatchQueue::GlobalKind::kDefault)->Async([drained] {
    drained->store(true);
  });
  ASSERT_TRUE(WaitUntil([&] { return drained->load(); }));
  EXPECT_FALSE(controller->backgroundNAL());

  // Camera disabled: a black frame of the video size.
  controller->setEnableCameraCapture(false);
  controller->updateBackgroundNal();
  ASSERT_TRUE(WaitUntil([&] { return controller->backgroundNAL() != nullptr; }, std::chrono::seconds(30)));
  auto picture = testing::DecodeH264(testing::LengthPrefixedToAnnexB(controller->backgroundNAL()->nalData));
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->width, 128);
  EXPECT_EQ(picture->height, 96);
  EXPECT_LE(picture->Y(64, 48), 20);
  EXPECT_EQ(controller->backgroundNAL()->streamType, 2u);

  // With an image: the image at the video size.
  controller->setPauseImage(ZVCPusherUtil::createImageWithColor(ZVCColor{40, 200, 60, 255}, kivo::platform::CGSize{40, 30}));
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto nal = controller->backgroundNAL();
        if (!nal) return false;
        auto p = testing::DecodeH264(testing::LengthPrefixedToAnnexB(nal->nalData));
        return p && p->Rgb(64, 48)[1] > 150;
      },
      std::chrono::seconds(30)));
}

TEST_F(PauseSendersTest, PauseWordPausesOnceAndResumesOnce) {
  controller->setIsScreenRecording(true);
  controller->setPauseTime(1000000);
  for (uint64_t word : {1u, 3u, 2u}) {
    controller->setVideoPauseFlag(word);
    EXPECT_EQ(controller->videoPauseFlag(), word);
    EXPECT_TRUE(controller->isPaused());
    EXPECT_TRUE(controller->isBackgroundSending());
  }
  EXPECT_EQ(collector->pauses.load(), 1);
  EXPECT_EQ(collector->resumes.load(), 0);
  controller->setVideoPauseFlag(0);
  EXPECT_FALSE(controller->isPaused());
  EXPECT_FALSE(controller->isBackgroundSending());
  EXPECT_EQ(collector->pauses.load(), 1);
  EXPECT_EQ(collector->resumes.load(), 1);
  // The muted bit drives the same word.
  controller->setVideoMuted(true);
  EXPECT_EQ(controller->videoPauseFlag(), ZVCCaptureAndEnc::kVideoPauseMuted);
  controller->notifyAppStateInBackground(true);
  EXPECT_EQ(controller->videoPauseFlag(), ZVCCaptureAndEnc::kVideoPauseMuted | ZVCCaptureAndEnc::kVideoPauseBackground);
  EXPECT_EQ(collector->pauses.load(), 2);
}

TEST_F(PauseSendersTest, TunnelTakesThePauseWordWhenPresent) {
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  controller->setTunnelVideoFlagHandler([&](uint64_t o, uint64_t n) { seen.emplace_back(o, n); });
  controller->setVideoPauseFlag(4);
  controller->setVideoPauseFlag(0);
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 4}, {4, 0}}));
  EXPECT_FALSE(controller->isBackgroundSending());
  EXPECT_FALSE(controller->isPaused());
}

// A mute before any push pause must not count from tick 0 and stop the
// push on the first pause tick.
TEST_F(PauseSendersTest, MuteBeforeAnyPauseKeepsThePushRunning) {
  controller->startPush();
  controller->setVideoSize(64, 64);
  controller->setEnableCameraCapture(false);
  controller->setHasCapture(true);
  Flush();
  ASSERT_TRUE(WaitUntil([&] { return controller->backgroundNAL() != nullptr; }, std::chrono::seconds(30)));
  controller->setVideoMuted(true);
  ASSERT_TRUE(WaitUntil([&] { return collector->Size() >= 2; }, std::chrono::seconds(30)));
  EXPECT_TRUE(controller->isPushing());
  EXPECT_TRUE(controller->isBackgroundSending());
}

TEST_F(PauseSendersTest, PauseTimeOverStopsCaptureAndPush) {
  controller->startPush();
  controller->setPauseTime(0);
  // With no pause time the time-over may come before any read here, so
  // only its end is checked (background sending on pause is checked above).
  controller->pause();
  ASSERT_TRUE(WaitUntil([&] { return !controller->isPushing() && !controller->isBackgroundSending(); },
                        std::chrono::seconds(30)));
}

}  // namespace
}  // namespace zvmorvik
