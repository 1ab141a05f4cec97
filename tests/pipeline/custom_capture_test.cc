// Custom video capture: the pacing interval, the centre crop, the queue of
// at most three with the first frame handed on directly, real frames
// through the software encoder, unsupported formats, and the orientation
// change racing a pushing thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log/zvc_log.h"
#include "pipeline/media_test_util.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "pipeline/zvc_pusher_util.h"
#include "support/test_support.h"
#include "video/capture/zvc_camera_capturer.h"
#include "video/capture/zvs_vframe.h"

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

// Records every frame handed on to the encoders: its time, size, whether
// the bars still run white to black from the left (upright or turned by a
// half turn), and the orientation the test had applied when it was seen.
class HandedOn : public Nals {
 public:
  struct Frame {
    int64_t ptsMs;
    int width, height;
    bool whiteOnLeft;
    int64_t applied;
  };
  void captureOnPreEncodeVideoFrame(ZVCCaptureAndEnc*, const CMSampleBufferRef& frame) override {
    const CVPixelBufferRef image = CMSampleBufferGetImageBuffer(frame);
    Frame f{};
    f.applied = applied.load();
    const CMTime t = CMSampleBufferGetPresentationTimeStamp(frame);
    f.ptsMs = t.timescale > 0 ? t.value * 1000 / t.timescale : -1;
    f.width = CVPixelBufferGetWidth(image);
    f.height = CVPixelBufferGetHeight(image);
    CVPixelBufferLockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
    const uint8_t* luma = CVPixelBufferGetBaseAddressOfPlane(image, 0);
    const size_t row = CVPixelBufferGetBytesPerRowOfPlane(image, 0) * static_cast<size_t>(f.height / 2);
    f.whiteOnLeft = luma[row + 2] > luma[row + static_cast<size_t>(f.width) - 3];
    CVPixelBufferUnlockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
    std::function<void()> then;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(f);
      then = std::move(onFrame_);
      onFrame_ = nullptr;
    }
    if (then) then();
  }
  // Runs `f` once, inside the next frame's hand-on (on the handing thread).
  void OnNextFrame(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(mutex_);
    onFrame_ = std::move(f);
  }
  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  // The orientation whose setHomeOrientation call has returned (-1: none).
  std::atomic<int64_t> applied{-1};

 private:
  std::mutex mutex_;
  std::vector<Frame> frames_;
  std::function<void()> onFrame_;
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

TEST(CustomCaptureRulesTest, LoopGridIsTheFrameIntervalAndNeverSpins) {
  struct Case {
    int32_t fps;
    float ms;
  } cases[] = {{15, 66.6667f}, {30, 33.3333f}, {0, 45.0f}, {-5, 45.0f}, {200, 5.0f}, {2000, 1.0f}};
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
    nals = std::make_shared<HandedOn>();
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
  std::shared_ptr<HandedOn> nals;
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

TEST_F(CustomCaptureTest, FirstFrameBypassesTheQueueAndABurstKeepsTheNewestSix) {
  controller->startPush();
  controller->pause();  // the loop hands nothing on while paused
  ASSERT_EQ(controller->startCustomCapture(), 0);
  controller->sendVideoSampleBuffer(Bars(0));
  EXPECT_TRUE(controller->customQueuePtsForTesting().empty()) << "the first frame is not queued, so not repeated";
  for (int64_t pts : {100, 200, 300, 400, 500, 600, 700}) controller->sendVideoSampleBuffer(Bars(pts));
  EXPECT_EQ(controller->customQueuePtsForTesting(), (std::vector<int64_t>{200, 300, 400, 500, 600, 700}));
  // A buffer without a picture is ignored.
  controller->sendVideoSampleBuffer(nullptr);
  EXPECT_EQ(controller->customQueuePtsForTesting().size(), 6u);
}

TEST_F(CustomCaptureTest, FirstFrameIsHandedOnOnceAndALaterOneRepeatsOnlyAfterASecond) {
  controller->setVideoFPS(100);  // 10 ms ticks
  controller->startPush();
  ASSERT_EQ(controller->startCustomCapture(), 0);
  const auto start = std::chrono::steady_clock::now();
  controller->sendVideoSampleBuffer(Bars(0));
  EXPECT_EQ(controller->customFramesHandedOnForTesting(), 1);
  const int64_t iterations = controller->customLoopIterationsForTesting();
  ASSERT_TRUE(WaitUntil([&] { return controller->customLoopIterationsForTesting() >= iterations + 5; },
                        std::chrono::seconds(30)));
  EXPECT_EQ(controller->customFramesHandedOnForTesting(), 1) << "the first frame was repeated";

  // A second frame waits for the loop, which hands it on once; it is
  // repeated only after a second without a newer one (a host that slowed
  // down must reach the encoder at its own rate).
  controller->sendVideoSampleBuffer(Bars(66));
  ASSERT_TRUE(WaitUntil([&] { return controller->customFramesHandedOnForTesting() >= 2; }, std::chrono::seconds(30)));
  const int64_t more = controller->customLoopIterationsForTesting();
  ASSERT_TRUE(WaitUntil([&] { return controller->customLoopIterationsForTesting() >= more + 20; },
                        std::chrono::seconds(30)));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(static_cast<double>(controller->customFramesHandedOnForTesting()), 2.0 + seconds)
      << "repeats at most once a second";
  // A host that stopped keeps its stream alive with repeats.
  ASSERT_TRUE(WaitUntil([&] { return controller->customFramesHandedOnForTesting() >= 3; }, std::chrono::seconds(30)));
  controller->sendVideoSampleBuffer(Bars(133));
  ASSERT_TRUE(WaitUntil([&] { return nals->Count() >= 1 && nals->Frames().back().ptsMs == 133; },
                        std::chrono::seconds(30)));
  const auto frames = nals->Frames();
  EXPECT_EQ(frames.front().ptsMs, 0);
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.ptsMs == 0; }), 1);
  EXPECT_GE(std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.ptsMs == 66; }), 2);
}

// One tick at a time (the loop held): every picture a host sends at the
// frame rate is handed on once and in order, however the sends and ticks
// interleave; nothing is repeated while the host keeps sending, so a host
// that slows down is seen at its own rate; a burst waits its turn.
TEST_F(CustomCaptureTest, EveryPushedPictureIsHandedOnOnceOnTheTicks) {
  controller->setVideoFPS(30);
  controller->startPush();
  controller->holdCustomLoopForTesting(true);
  ASSERT_EQ(controller->startCustomCapture(), 0);
  int64_t pts = 0;
  std::vector<int64_t> sent;
  auto send = [&] {
    controller->sendVideoSampleBuffer(Bars(pts));
    sent.push_back(pts);
    pts += 33;
  };
  auto tick = [&] { controller->customTickForTesting(false); };
  send();  // the first goes on at once
  // Jitter: sends and ticks in every order, two sends in one tick and none
  // in the next.
  for (int round = 0; round < 6; ++round) {
    send();
    tick();
    send();
    send();
    tick();
    tick();
    tick();  // nothing new: no repeat
    send();
    tick();
  }
  // The host slows to a fifth of the tick rate.
  for (int i = 0; i < 6; ++i) {
    send();
    for (int t = 0; t < 5; ++t) tick();
  }
  std::vector<int64_t> handed;
  for (const auto& f : nals->Frames()) handed.push_back(f.ptsMs);
  EXPECT_EQ(handed, sent);
  // A burst of four between two ticks: each goes on, in order, on the
  // ticks that follow.
  const size_t beforeBurst = nals->Count();
  const int64_t newest = pts + 3 * 33;
  for (int i = 0; i < 4; ++i) send();
  for (int t = 0; t < 4; ++t) tick();
  handed.clear();
  for (const auto& f : nals->Frames()) handed.push_back(f.ptsMs);
  EXPECT_EQ(handed, sent);
  EXPECT_EQ(nals->Count(), beforeBurst + 4);
  EXPECT_EQ(controller->customQueuePtsForTesting(), (std::vector<int64_t>{newest}));
  // A repeat only when one is due.
  const size_t before = nals->Count();
  tick();
  EXPECT_EQ(nals->Count(), before);
  controller->customTickForTesting(true);
  EXPECT_EQ(nals->Count(), before + 1);
  EXPECT_EQ(nals->Frames().back().ptsMs, newest);
}

// A host whose pictures come irregularly, in bursts (0.06-0.36 of the
// frame interval apart) between long gaps (1.2-2.7 intervals), at a mean
// rate at or below the configured one, keeps at least 95 % of its pictures,
// in order. One that sends at twice the rate keeps the queue bounded and
// what goes on recent. Sends and ticks interleave on a simulated clock (the
// loop held), the ticks spaced as the loop spaces them.
TEST_F(CustomCaptureTest, AnIrregularHostKeepsItsPictures) {
  struct Case {
    int32_t fps;
    double meanIntervals;  // mean gap between the host's pictures, in frame intervals
    uint32_t seed;
    double kept;  // least share of the pictures handed on
  };
  const Case cases[] = {{30, 1.0, 1, 0.95}, {30, 1.0, 2, 0.95}, {30, 1.15, 3, 0.95},
                        {15, 1.0, 4, 0.95}, {60, 1.0, 5, 0.95}, {30, 0.5, 6, 0.0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.fps) + " fps, seed " + std::to_string(k.seed) + ", mean gap " +
                 std::to_string(k.meanIntervals));
    controller->stopCustomCapture();
    controller->setVideoFPS(k.fps);
    controller->startPush();
    controller->holdCustomLoopForTesting(true);
    ASSERT_EQ(controller->startCustomCapture(), 0);
    const double interval = ZVCCaptureAndEnc::customLoopIntervalMs(k.fps);
    std::mt19937 random(k.seed);
    std::uniform_real_distribution<double> unit(0, 1);
    constexpr int kPictures = 600;
    std::vector<double> gaps;
    double sum = 0;
    for (int i = 0; i < kPictures; ++i) {
      const double g = unit(random) < 0.453 ? 1.2 + 1.5 * unit(random) : 0.06 + 0.3 * unit(random);
      gaps.push_back(g);
      sum += g;
    }
    std::vector<int64_t> sendAt;  // ms, also the pictures' pts
    double t = 0;
    for (double g : gaps) sendAt.push_back(static_cast<int64_t>(t += g * kPictures * k.meanIntervals / sum * interval));
    const size_t before = nals->Count();
    double tickAt = sendAt.front() + interval;
    size_t next = 0;
    size_t mostWaiting = 0;
    while (next < sendAt.size()) {
      if (static_cast<double>(sendAt[next]) <= tickAt) {
        controller->sendVideoSampleBuffer(Bars(sendAt[next++]));
        mostWaiting = std::max(mostWaiting, controller->customQueuePtsForTesting().size());
        continue;
      }
      controller->customTickForTesting(false);
      tickAt += ZVCCaptureAndEnc::customTickGapMs(interval, controller->customQueuePtsForTesting().size());
    }
    for (size_t i = 0; i < ZVCCaptureAndEnc::kCustomQueueDepth; ++i) controller->customTickForTesting(false);
    const auto frames = nals->Frames();
    std::vector<int64_t> handed;
    for (size_t i = before; i < frames.size(); ++i) handed.push_back(frames[i].ptsMs);
    EXPECT_TRUE(std::is_sorted(handed.begin(), handed.end()));
    EXPECT_EQ(std::adjacent_find(handed.begin(), handed.end()), handed.end()) << "a picture went on twice";
    EXPECT_GE(static_cast<double>(handed.size()), k.kept * kPictures) << handed.size() << " of " << kPictures;
    EXPECT_EQ(handed.back(), sendAt.back()) << "the last picture goes on";
    EXPECT_LE(mostWaiting, ZVCCaptureAndEnc::kCustomQueueDepth);
    std::printf("%d fps, mean gap %.2f intervals: %zu of %d handed on\n", k.fps, k.meanIntervals, handed.size(),
                kPictures);
  }
}

TEST_F(CustomCaptureTest, NegativeFrameRateLoopsAsAtZeroWithOneWarning) {
  controller->setVideoFPS(-5);
  Flush();
  ASSERT_EQ(controller->startCustomCapture(), 0);
  ASSERT_TRUE(WaitUntil([&] { return controller->customLoopIterationsForTesting() >= 3; }, std::chrono::seconds(30)));
  EXPECT_EQ(LogCount("negative frame rate -5 taken as 0"), 1u);
}

TEST_F(CustomCaptureTest, StopRacingAStartNeverLeavesADeadLoop) {
  controller->setVideoFPS(100);
  controller->startPush();
  for (int round = 0; round < 100; ++round) {
    if (!controller->isCustomCaptureRunning()) controller->startCustomCapture();
    std::atomic<int> ready{0};
    auto together = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread stopper([&] {
      together();
      controller->stopCustomCapture();
    });
    together();
    controller->startCustomCapture();
    stopper.join();
    // Whatever the interleaving, a capture that reads as running loops.
    if (!controller->isCustomCaptureRunning()) continue;
    const int64_t iterations = controller->customLoopIterationsForTesting();
    ASSERT_TRUE(WaitUntil([&] { return controller->customLoopIterationsForTesting() >= iterations + 2; },
                          std::chrono::seconds(30)))
        << "round " << round << ": the running capture's loop had been cancelled";
  }
  if (!controller->isCustomCaptureRunning()) {
    ASSERT_EQ(controller->startCustomCapture(), 0);
  }
  const int64_t before = controller->customFramesHandedOnForTesting();
  controller->sendVideoSampleBuffer(Bars(0));
  controller->sendVideoSampleBuffer(Bars(10));
  ASSERT_TRUE(WaitUntil([&] { return controller->customFramesHandedOnForTesting() >= before + 4; },
                        std::chrono::seconds(30)));
}

TEST_F(CustomCaptureTest, HomeOrientationTurnsThePictureAndAutoSizeFollows) {
  struct Case {
    int64_t orientation;
    bool i420;
    int width, height;
    bool whiteOnLeft;
  } cases[] = {
      {1, false, kW, kH, true},   // upright: the buffer as it is
      {3, false, kW, kH, false},  // a half turn keeps the sides
      {0, false, kH, kW, false},  // quarter turns swap them
      {2, false, kH, kW, false},
      {0, true, kW, kH, true},    // I420 goes on unturned
  };
  controller->setAutoSampleBufferSize(true);
  controller->startPush();
  for (const auto& c : cases) {
    controller->setVideoSize(640, 360);
    controller->setHomeOrientation(c.orientation);
    ASSERT_EQ(controller->startCustomCapture(), 0);
    CVPixelBufferRef image = testing::MakeNv12(kW, kH, [](int x, int) { return testing::ColourBar(x, kW); });
    if (c.i420) image = ZVCPusherUtil::nv12ToI420PixelBuffer(image);
    const int64_t encodedBefore = static_cast<int64_t>(nals->Packets().size());
    controller->sendVideoSampleBuffer(testing::Wrap(image, 0));  // the first frame: handed on at once
    Flush();
    const std::string label = std::to_string(c.orientation) + (c.i420 ? " i420" : " nv12");
    EXPECT_EQ(controller->videoWidth(), c.width) << label;
    EXPECT_EQ(controller->videoHeight(), c.height) << label;
    const auto last = nals->Frames().back();
    EXPECT_EQ(last.width, c.width) << label;
    EXPECT_EQ(last.height, c.height) << label;
    if (c.width == kW) {
      EXPECT_EQ(last.whiteOnLeft, c.whiteOnLeft) << label;
    }
    // The encoder was made for that size: the frames are encoded (the host
    // goes on sending until the encoder, which holds a few pictures before
    // its first output, has put one out).
    int64_t pts = 66;
    EXPECT_TRUE(WaitUntil(
        [&] {
          controller->sendVideoSampleBuffer(testing::Wrap(image, pts += 33));
          return static_cast<int64_t>(nals->Packets().size()) > encodedBefore;
        },
        std::chrono::seconds(30)))
        << label;
    controller->stopCustomCapture();
  }
  EXPECT_GE(LogCount("send custom samplebuffer. change video size:240 320"), 1u);
  EXPECT_GE(LogCount("send custom samplebuffer. change video size:320 240"), 1u);
}

TEST_F(CustomCaptureTest, OrientationChangeFromAHandedOnFrameReentersTheLock) {
  controller->startPush();
  ASSERT_EQ(controller->startCustomCapture(), 0);
  controller->sendVideoSampleBuffer(Bars(0));
  // From inside the pacing thread's hand-on (lock held, camera queue
  // current): the change neither waits for itself nor lets the repeated
  // frame go on in the old orientation.
  std::atomic<bool> changed{false};
  nals->OnNextFrame([&] {
    controller->setHomeOrientation(3);
    nals->applied.store(3);
    changed.store(true);
  });
  controller->sendVideoSampleBuffer(Bars(66));
  ASSERT_TRUE(WaitUntil([&] { return changed.load(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(controller->customQueuePtsForTesting().empty()) << "the repeated frame survived the change";
  controller->sendVideoSampleBuffer(Bars(133));
  controller->sendVideoSampleBuffer(Bars(200));
  ASSERT_TRUE(WaitUntil([&] { return nals->Frames().back().ptsMs == 200; }, std::chrono::seconds(30)));
  for (const auto& f : nals->Frames()) {
    if (f.applied != 3) continue;
    EXPECT_FALSE(f.whiteOnLeft) << f.ptsMs;
    EXPECT_GE(f.ptsMs, 133);
  }
}

// The host's calls (made on the engine queue) never wait for GL or encode
// work: while the pacing thread's hand-on is held inside the encode step,
// another thread queues frames and changes the orientation, and those calls
// return. Frames handed on after the change are turned.
TEST_F(CustomCaptureTest, HostCallsReturnWhileAHandOnIsHeldInTheEncodeStep) {
  controller->startPush();
  ASSERT_EQ(controller->startCustomCapture(), 0);
  controller->sendVideoSampleBuffer(Bars(0));  // handed on by this thread, not held
  ASSERT_TRUE(WaitUntil([&] { return nals->Count() >= 1; }, std::chrono::seconds(30)));
  std::mutex holdMutex;
  std::condition_variable holdWake;
  bool release = false;
  std::atomic<bool> held{false};
  nals->OnNextFrame([&] {
    held.store(true);
    std::unique_lock<std::mutex> lock(holdMutex);
    holdWake.wait(lock, [&] { return release; });
  });
  controller->sendVideoSampleBuffer(Bars(66));
  ASSERT_TRUE(WaitUntil([&] { return held.load(); }, std::chrono::seconds(30)));

  std::atomic<int> returned{0};
  std::thread host([&] {
    controller->sendVideoSampleBuffer(Bars(133));
    returned.fetch_add(1);
    controller->setHomeOrientation(3);
    nals->applied.store(3);
    returned.fetch_add(1);
    controller->sendVideoSampleBuffer(Bars(200));
    returned.fetch_add(1);
  });
  const bool allReturned = WaitUntil([&] { return returned.load() == 3; }, std::chrono::seconds(10));
  const int returnedWhileHeld = returned.load();
  {
    std::lock_guard<std::mutex> lock(holdMutex);
    release = true;
  }
  holdWake.notify_all();
  host.join();
  EXPECT_TRUE(allReturned) << returnedWhileHeld << " of 3 host calls returned while the hand-on was held";

  ASSERT_TRUE(WaitUntil([&] { return nals->Frames().back().ptsMs == 200; }, std::chrono::seconds(30)));
  for (const auto& f : nals->Frames()) {
    if (f.applied != 3) continue;
    EXPECT_FALSE(f.whiteOnLeft) << f.ptsMs;
    EXPECT_EQ(f.ptsMs, 200) << "only the frame sent after the change goes on after it";
  }
}

TEST_F(CustomCaptureTest, PushedFramesAreEncodedAsTheBars) {
  controller->startPush();
  ASSERT_EQ(controller->startCustomCapture(), 0);
  controller->sendVideoSampleBuffer(Bars(0));
  // The host goes on sending until the encoder, which holds a few pictures
  // before its first output, has put out four.
  int64_t pts = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        controller->sendVideoSampleBuffer(Bars(pts += 33));
        return nals->Packets().size() >= 4;
      },
      std::chrono::seconds(30)))
      << nals->Packets().size();
  EXPECT_LE(controller->customQueuePtsForTesting().size(), ZVCCaptureAndEnc::kCustomQueueDepth);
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

// A host frame around `sample`; the queue, not the frame, keeps the buffer.
std::shared_ptr<ZVSVFrame> HostFrame(const CMSampleBufferRef& sample, int64_t index, uint64_t timeStamp) {
  auto frame = std::make_shared<ZVSVFrame>();
  frame->setSampleBuffer(sample);
  frame->setFrameIndex(index);
  frame->setTimeStamp(timeStamp);
  return frame;
}

TEST_F(CustomCaptureTest, FramesAreQueuedLikeBuffersAndPreprocessedIntoTheBars) {
  controller->setPreprocessInCustomMode(true);
  controller->startPush();
  controller->pause();  // the loop hands nothing on while paused
  ASSERT_EQ(controller->startCustomCapture(), 0);
  EXPECT_TRUE(controller->isVideoProcessing());
  // The first frame goes straight to the preprocessor; a burst keeps the
  // newest six, each holding its own buffer.
  controller->sendVideoFrame(HostFrame(Bars(0), 0, 1));
  EXPECT_TRUE(controller->customQueuePtsForTesting().empty());
  for (int64_t pts : {100, 200, 300, 400, 500, 600, 700}) {
    controller->sendVideoFrame(HostFrame(Bars(pts), pts / 100, 0));
  }
  EXPECT_EQ(controller->customQueuePtsForTesting(), (std::vector<int64_t>{200, 300, 400, 500, 600, 700}));
  controller->sendVideoFrame(HostFrame(nullptr, 9, 0));
  controller->sendVideoFrame(nullptr);
  EXPECT_EQ(controller->customQueuePtsForTesting().size(), 6u);

  // Resumed, the loop hands them on through the preprocessor to the
  // encoder (the host going on sending), and the pictures come out as the
  // bars.
  controller->resume();
  int64_t pts = 700;
  ASSERT_TRUE(WaitUntil(
      [&] {
        pts += 33;
        controller->sendVideoFrame(HostFrame(Bars(pts), pts / 100, 0));
        return nals->Packets().size() >= 2;
      },
      std::chrono::seconds(30)));
  auto picture = testing::DecodeH264(nals->Packets().front()->nalData);
  ASSERT_TRUE(picture.has_value());
  ASSERT_EQ(picture->width, kW);
  ASSERT_EQ(picture->height, kH);
  for (int bar = 0; bar < 8; ++bar) {
    const int x = bar * (kW / 8) + kW / 16;
    const auto want = testing::ColourBar(x, kW);
    const auto got = picture->Rgb(x, kH / 2);
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 8) << "bar " << bar;
  }
  controller->stopCustomCapture();
  EXPECT_FALSE(controller->isVideoProcessing());
}

TEST_F(CustomCaptureTest, FramesWithoutPreprocessingAreDropped) {
  controller->startPush();
  ASSERT_EQ(controller->startCustomCapture(), 0);
  EXPECT_FALSE(controller->videoPreprocessor());
  // A running custom capture is a source: no black frames join it.
  EXPECT_TRUE(controller->isVideoProcessing());
  controller->sendVideoFrame(HostFrame(Bars(0), 0, 1));
  EXPECT_EQ(controller->customFramesHandedOnForTesting(), 0);
  EXPECT_TRUE(controller->isCustomCaptureRunning());
}

TEST_F(CustomCaptureTest, HostFramesAt30AreEncodedAtThePacedRate) {
  // I420 pictures pushed at about 30 a second for 3 s, paced at 15: the
  // backlog drains at twice the interval, the encoder keeps to 15.
  const CVPixelBufferRef i420 =
      ZVCPusherUtil::nv12ToI420PixelBuffer(testing::MakeNv12(kW, kH, [](int x, int) { return testing::ColourBar(x, kW); }));
  ASSERT_TRUE(i420);
  controller->startPush();
  ASSERT_EQ(controller->startCustomCapture(), 0);
  const int64_t iterationsBefore = controller->customLoopIterationsForTesting();
  const int64_t idleBefore = controller->customLoopIdleTicksForTesting();
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(3); ++i) {
    controller->sendVideoSampleBuffer(testing::Wrap(i420, i * 33));
    // The host's own pace: the input rate, not a wait for a result.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(33 * (i + 1)));
  }
  const size_t encoded = nals->Packets().size();
  controller->stopCustomCapture();
  const double elapsedMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const int64_t iterations = controller->customLoopIterationsForTesting() - iterationsBefore;
  const int64_t handedOn = controller->customFramesHandedOnForTesting();
  const int64_t idle = controller->customLoopIdleTicksForTesting() - idleBefore;
  // Every tick that finds a picture waiting hands one frame on, plus the
  // first frame directly; never faster than the interval allows (halved
  // while a backlog waits), whatever the load. (A host thread the machine
  // holds back past the queue's depth leaves ticks with nothing waiting:
  // those are counted apart.)
  EXPECT_LE(handedOn, iterations + 1);
  EXPECT_GE(handedOn, iterations - idle - 1);
  EXPECT_LE(static_cast<double>(iterations), elapsedMs / (ZVCCaptureAndEnc::customLoopIntervalMs(15) / 2) + 2.0);
  // The encoder keeps to 15 a second (45 in 3 s on an idle machine; fewer
  // under load, never more).
  EXPECT_LE(static_cast<double>(encoded), elapsedMs * 15.0 / 1000.0 + 2.0);
  EXPECT_LE(static_cast<int64_t>(encoded), handedOn);
  ASSERT_TRUE(WaitUntil([&] { return !nals->Packets().empty(); }, std::chrono::seconds(30)));
  std::printf("paced run: %.0f ms, %lld iterations (%lld with nothing waiting), %lld handed on, %zu encoded\n",
              elapsedMs, static_cast<long long>(iterations), static_cast<long long>(idle),
              static_cast<long long>(handedOn), encoded);
}

TEST_F(CustomCaptureTest, UnsupportedFormatIsRefusedInSoftwareModeAndCaptureGoesOn) {
  controller->startPush();
  ASSERT_EQ(controller->startCustomCapture(), 0);
  controller->sendVideoSampleBuffer(
      testing::Wrap(testing::MakeBgra(kW, kH, [](int x, int) { return testing::ColourBar(x, kW); }), 0));
  EXPECT_EQ(LogCount("error sampleBuffer format! only yuv nv12 and i420 is suppored in soft encoder mode!"), 1u);
  // The host goes on sending until the encoder, which holds a few
  // pictures before its first output, has put one out.
  int64_t pts = 66;
  ASSERT_TRUE(WaitUntil(
      [&] {
        controller->sendVideoSampleBuffer(Bars(pts += 33));
        return !nals->Packets().empty();
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(controller->isCustomCaptureRunning());
}

TEST_F(CustomCaptureTest, OrientationChangeWhilePushingNeitherDeadlocksNorReorders) {
  auto& handed = nals;
  controller->setVideoFPS(60);  // a short interval: many hand-ons race the changes
  controller->startPush();
  ASSERT_EQ(controller->startCustomCapture(), 0);
  const CVPixelBufferRef bars = testing::MakeNv12(kW, kH, [](int x, int) { return testing::ColourBar(x, kW); });
  std::atomic<bool> done{false};
  std::atomic<int64_t> pushed{0};
  std::thread pusher([&] {
    for (int64_t i = 1; !done.load(); ++i) {
      controller->sendVideoSampleBuffer(testing::Wrap(bars, i));
      pushed.store(i);
      if (i % 4 == 0) std::this_thread::yield();
    }
  });
  // Upright (1) and a half turn (3) keep the size, a quarter turn (0) swaps
  // it.
  const int64_t orientations[] = {3, 1, 0, 1, 3, 0, 3, 1};
  for (int round = 0; round < 24; ++round) {
    const int64_t o = orientations[round % 8];
    controller->setHomeOrientation(o);
    handed->applied.store(o);
    // Frames keep being handed on in the new orientation.
    const size_t before = handed->Count();
    ASSERT_TRUE(WaitUntil([&] { return handed->Count() >= before + 3; }, std::chrono::seconds(30)))
        << "round " << round << ": nothing handed on after the change to " << o;
  }
  done.store(true);
  pusher.join();
  controller->stopCustomCapture();
  EXPECT_FALSE(controller->isCustomCaptureRunning());

  const auto frames = handed->Frames();
  ASSERT_FALSE(frames.empty());
  int64_t last = 0;
  size_t checked = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    EXPECT_GE(f.ptsMs, last) << "frame " << i << " handed on out of order";
    last = std::max(last, f.ptsMs);
    if (f.applied < 0) continue;
    // Seen after the change returned: it is in the new orientation.
    ++checked;
    const bool swapped = f.applied == 0;
    EXPECT_EQ(f.width, swapped ? kH : kW) << "frame " << i << " orientation " << f.applied;
    EXPECT_EQ(f.height, swapped ? kW : kH) << "frame " << i << " orientation " << f.applied;
    if (!swapped) {
      EXPECT_EQ(f.whiteOnLeft, f.applied == 1) << "frame " << i << " orientation " << f.applied;
    }
  }
  EXPECT_GT(checked, 24u * 3u - 1u);
}

}  // namespace
// Every way the host's pictures are paused and resumed at the controller:
// the push paused (the app in the background), the video muted, or a
// screen capture paused (its pictures take the same road). The
// host goes on sending through the pause, or sends a few pictures early in
// it and stops; either way none of them is handed on after the resume (they
// waited in the queue, seconds old, or were taken while muted), and the
// host's first picture after the resume is the next to go on.
enum class CustomPause { kPushPaused, kVideoMuted, kScreenPaused };
struct CustomPauseCase {
  CustomPause pause;
  int sent_during;  // pictures the host sends during the pause, 33 ms apart
  const char* name;
};
class CustomPauseTest : public CustomCaptureTest, public ::testing::WithParamInterface<CustomPauseCase> {};

TEST_P(CustomPauseTest, NoPictureFromThePauseIsHandedOnAfterIt) {
  const CustomPauseCase c = GetParam();
  controller->setVideoFPS(30);
  controller->startPush();
  controller->holdCustomLoopForTesting(true);
  ASSERT_EQ(controller->startCustomCapture(), 0);
  int64_t pts = 0;
  for (int i = 0; i < 30; ++i, pts += 33) {  // a second of pictures, each handed on on its tick
    controller->sendVideoSampleBuffer(Bars(pts));
    controller->customTickForTesting(false);
  }
  switch (c.pause) {
    case CustomPause::kPushPaused: controller->pause(); break;
    case CustomPause::kVideoMuted: controller->setVideoMuted(true); break;
    case CustomPause::kScreenPaused: controller->pauseScreenCapture(); break;
  }
  for (int i = 0; i < c.sent_during; ++i, pts += 33) {
    if (c.pause == CustomPause::kScreenPaused) {
      controller->sendScreenCaptureSampleBuffer(Bars(pts));
    } else {
      controller->sendVideoSampleBuffer(Bars(pts));
    }
  }
  ASSERT_FALSE(controller->customQueuePtsForTesting().empty()) << "the pictures of the pause wait";
  pts += 3000;  // the resume comes later still
  const int64_t resumed = pts;
  switch (c.pause) {
    case CustomPause::kPushPaused: controller->resume(); break;
    case CustomPause::kVideoMuted: controller->setVideoMuted(false); break;
    case CustomPause::kScreenPaused: controller->resumeScreenCapture(); break;
  }
  EXPECT_TRUE(controller->customQueuePtsForTesting().empty()) << "pictures from the pause wait to be handed on";
  controller->sendVideoSampleBuffer(Bars(resumed));
  EXPECT_EQ(controller->customQueuePtsForTesting(), (std::vector<int64_t>{resumed}));
  controller->customTickForTesting(false);
  controller->sendVideoSampleBuffer(Bars(resumed + 33));
  EXPECT_EQ(controller->customQueuePtsForTesting(), (std::vector<int64_t>{resumed + 33}))
      << "the picture after the resume went on first";
}

INSTANTIATE_TEST_SUITE_P(Routes, CustomPauseTest,
                         ::testing::Values(CustomPauseCase{CustomPause::kPushPaused, 15, "PushPausedHostSending"},
                                           CustomPauseCase{CustomPause::kPushPaused, 3, "PushPausedHostStopped"},
                                           CustomPauseCase{CustomPause::kVideoMuted, 15, "VideoMutedHostSending"},
                                           CustomPauseCase{CustomPause::kVideoMuted, 3, "VideoMutedHostStopped"},
                                           CustomPauseCase{CustomPause::kScreenPaused, 15, "ScreenPausedStillSending"},
                                           CustomPauseCase{CustomPause::kScreenPaused, 3, "ScreenPausedAndStopped"}),
                         [](const ::testing::TestParamInfo<CustomPauseCase>& info) { return info.param.name; });

}  // namespace zvmorvik
