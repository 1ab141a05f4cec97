// Custom video capture: the pacing interval, the centre crop, the queue of
// at most three with the first frame handed on directly, real frames
// through the software encoder, unsupported formats, and the orientation
// change racing a pushing thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/zvc_log.h"
#include "pipeline/media_test_util.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "support/test_support.h"
#include "video/capture/zvc_camera_capturer.h"

namespace zvmorvik {
namespace {

using namespace kivo::platform;
using kivo::test::WaitUntil;

class Nals : public ZVICaptureAndEncDelegate {
 public:
  void onEncNAL(const ZVSNALPacketPtr& packet) override {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(packet);
  }
  std::vector<ZVSNALPacketPtr> Packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }

 private:
  std::mutex mutex_;
  std::vector<ZVSNALPacketPtr> packets_;
};

std::mutex g_logMutex;
std::vector<std::string> g_logLines;
void HookLog(ZVELogLevel, const char*, const char* message) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_logLines.emplace_back(message);
}
size_t LogCount(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  return static_cast<size_t>(std::count_if(g_logLines.begin(), g_logLines.end(),
                                           [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

TEST(CustomCaptureRulesTest, LoopIntervalKeepsFiveMsSlackAndNeverSpins) {
  struct Case {
    int32_t fps;
    float ms;
  } cases[] = {{15, 61.6667f}, {30, 28.3333f}, {0, 45.0f}, {-5, 45.0f}, {200, 1.0f}, {500, 1.0f}};
  for (const auto& c : cases) EXPECT_NEAR(ZVCCaptureAndEnc::customLoopIntervalMs(c.fps), c.ms, 0.01f) << c.fps;
}

TEST(CustomCaptureRulesTest, CentreCropToTheEncodeAspect) {
  struct Case {
    uint32_t w, h, tw, th;
    CGRect want;
  } cases[] = {
      {1080, 1080, 720, 1280, CGRectMake(236, 0, 607, 1080)},   // too wide: sides cut
      {1080, 1920, 720, 1280, CGRectMake(0, 0, 1080, 1920)},    // same aspect: whole picture
      {1280, 1280, 1280, 720, CGRectMake(0, 280, 1280, 720)},   // too tall: top and bottom cut
      {640, 480, 0, 0, CGRectMake(320, 0, 0, 480)},             // no target: empty crop, no division
  };
  for (const auto& c : cases) {
    const CGRect got = ZVCCaptureAndEnc::customCropRect(c.w, c.h, c.tw, c.th);
    EXPECT_EQ(got, c.want) << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th << ": " << got.origin.x << ","
                           << got.origin.y << "," << got.size.width << "," << got.size.height;
  }
}

class CustomCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_logMutex);
      g_logLines.clear();
    }
    zvf_log_set_hooker(&HookLog);
    controller = ZVCCaptureAndEnc::initWithStreamType(2);
    controller->setID("custom-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    nals = std::make_shared<Nals>();
    controller->setDelegate(nals);
    controller->setEnableVideoHWAcceleration(false);
    controller->setIsAnnexB(true);
    controller->setEnableNalCallback(true);  // the software encoder reports its NAL units only then
    controller->setVideoSize(kW, kH);
    controller->setVideoFPS(15);
    controller->setVideoEncodeGop(1);
    controller->setVideoBitrate(500);
    controller->setHomeOrientation(1);
    Flush();
  }
  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard<std::mutex> lock(g_logMutex);
      for (const auto& l : g_logLines) std::fprintf(stderr, "log: %s\n", l.c_str());
    }
    controller->stopCustomCapture();
    controller.reset();
    zvf_log_set_hooker(nullptr);
  }
  void Flush() { controller->cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {}); }
  static CMSampleBufferRef Bars(int64_t ptsMs) {
    return testing::Wrap(testing::MakeNv12(kW, kH, [](int x, int) { return testing::ColourBar(x, kW); }), ptsMs);
  }

  static constexpr int kW = 320;
  static constexpr int kH = 240;
  std::shared_ptr<ZVCCaptureAndEnc> controller;
  std::shared_ptr<Nals> nals;
};

TEST_F(CustomCaptureTest, SecondStartIsRefusedAndStopAllowsANewStart) {
  EXPECT_EQ(controller->startCustomCapture(), 0);
  EXPECT_TRUE(controller->hasCapture());
  EXPECT_EQ(controller->startCustomCapture(), -1);
  EXPECT_TRUE(controller->isCustomCaptureRunning());
  controller->stopCustomCapture();
  EXPECT_FALSE(controller->isCustomCaptureRunning());
  EXPECT_FALSE(controller->hasCapture());
  EXPECT_EQ(controller->startCustomCapture(), 0);
}

TEST_F(CustomCaptureTest, FirstFrameBypassesTheQueueAndABurstKeepsTheOldestAndNewestTwo) {
  controller->startPush();
  controller->pause();  // the loop hands nothing on while paused
  ASSERT_EQ(controller->startCustomCapture(), 0);
  controller->sendVideoSampleBuffer(Bars(0));
  EXPECT_TRUE(controller->customQueuePtsForTesting().empty()) << "the first frame is not queued, so not repeated";
  for (int64_t pts : {100, 200, 300, 400}) controller->sendVideoSampleBuffer(Bars(pts));
  EXPECT_EQ(controller->customQueuePtsForTesting(), (std::vector<int64_t>{100, 300, 400}));
  // A buffer without a picture is ignored.
  controller->sendVideoSampleBuffer(nullptr);
  EXPECT_EQ(controller->customQueuePtsForTesting().size(), 3u);
}

TEST_F(CustomCaptureTest, PushedFramesAreEncodedAsTheBarsAndTheLastOneRepeats) {
  controller->startPush();
  ASSERT_EQ(controller->startCustomCapture(), 0);
  controller->sendVideoSampleBuffer(Bars(0));
  controller->sendVideoSampleBuffer(Bars(66));
  // Two frames pushed; the pacing thread keeps repeating the second one.
  ASSERT_TRUE(WaitUntil([&] { return nals->Packets().size() >= 4; }, std::chrono::seconds(30)))
      << nals->Packets().size();
  EXPECT_TRUE(controller->customQueuePtsForTesting().size() <= 1);
  const auto packets = nals->Packets();
  // The first access unit is a key frame and decodes on its own.
  for (size_t i = 0; i < 1; ++i) {
    auto picture = testing::DecodeH264(packets[i]->nalData);
    ASSERT_TRUE(picture.has_value()) << i;
    ASSERT_EQ(picture->width, kW);
    ASSERT_EQ(picture->height, kH);
    for (int bar = 0; bar < 8; ++bar) {
      const int x = bar * (kW / 8) + kW / 16;
      const auto want = testing::ColourBar(x, kW);
      const auto got = picture->Rgb(x, kH / 2);
      for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 8) << "packet " << i << " bar " << bar;
    }
  }
}

TEST_F(CustomCaptureTest, UnsupportedFormatIsRefusedInSoftwareModeAndCaptureGoesOn) {
  controller->startPush();
  ASSERT_EQ(controller->startCustomCapture(), 0);
  controller->sendVideoSampleBuffer(
      testing::Wrap(testing::MakeBgra(kW, kH, [](int x, int) { return testing::ColourBar(x, kW); }), 0));
  EXPECT_EQ(LogCount("error sampleBuffer format! only yuv nv12 and i420 is suppored in soft encoder mode!"), 1u);
  controller->sendVideoSampleBuffer(Bars(66));
  ASSERT_TRUE(WaitUntil([&] { return !nals->Packets().empty(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(controller->isCustomCaptureRunning());
}

TEST_F(CustomCaptureTest, TurnedHomeOrientationRotatesAndAutoSizeFollows) {
  controller->setAutoSampleBufferSize(true);
  controller->setHomeOrientation(2);
  controller->startPush();
  ASSERT_EQ(controller->startCustomCapture(), 0);
  controller->sendVideoSampleBuffer(Bars(0));
  Flush();
  EXPECT_EQ(controller->videoWidth(), kH);
  EXPECT_EQ(controller->videoHeight(), kW);
  EXPECT_GE(LogCount("send custom samplebuffer. change video size:240 320"), 1u);
  controller->sendVideoSampleBuffer(Bars(66));
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& p : nals->Packets()) {
          auto picture = testing::DecodeH264(p->nalData);
          if (picture && picture->width == kH && picture->height == kW) return true;
        }
        return false;
      },
      std::chrono::seconds(30)));
}

TEST_F(CustomCaptureTest, OrientationChangeWhilePushingNeitherDeadlocksNorKeepsOldFrames) {
  controller->startPush();
  ASSERT_EQ(controller->startCustomCapture(), 0);
  std::atomic<bool> done{false};
  std::thread pusher([&] {
    for (int64_t i = 0; !done.load(); ++i) {
      controller->sendVideoSampleBuffer(Bars(i * 33));
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 20; ++i) controller->setHomeOrientation(i % 2 == 0 ? 3 : 1);
  done.store(true);
  pusher.join();
  // Reaching here means no deadlock; the frames of the old orientation are
  // gone and the next frame waits for the new one.
  controller->setHomeOrientation(1);
  EXPECT_TRUE(controller->customQueuePtsForTesting().empty());
  controller->sendVideoSampleBuffer(Bars(100000));
  EXPECT_LE(controller->customQueuePtsForTesting().size(), 1u);
  controller->stopCustomCapture();
  EXPECT_FALSE(controller->isCustomCaptureRunning());
}

}  // namespace
}  // namespace zvmorvik
