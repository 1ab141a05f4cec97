// Custom video capture of the local stream controller:
// - CustomCapturePacing/<fps>: a host pushing every 10 ms (faster than the
//   loop), the frames the pacing thread hands on per second against
//   1000 / (1000 / fps - 5), and the spread of the spacing between them
//   (root mean square and worst deviation from the loop interval, ms);
// - CustomCaptureEncoded: 3 s of host I420 frames at 30 fps with the
//   controller at 15 fps and the software encoder: frames encoded;
// - CustomNv12ToI420/720p: us per conversion (the Time column) on the way
//   to the software encoder (the sample-buffer path, allocation included).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/time/zvc_time.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "pipeline/zvc_pusher_util.h"
#include "video/capture/zvc_camera_capturer.h"

namespace {

using namespace kivo::platform;
using zvmorvik::ZVCCaptureAndEnc;
using zvmorvik::ZVCPusherUtil;

CMSampleBufferRef Wrap(const CVPixelBufferRef& image, int64_t ptsMs) {
  CMVideoFormatDescriptionRef format;
  CMVideoFormatDescriptionCreateForImageBuffer(image, &format);
  const CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(ptsMs, 1000), kCMTimeInvalid};
  CMSampleBufferRef out;
  CMSampleBufferCreateForImageBuffer(image, true, format, &timing, &out);
  return out;
}

// The tick of every frame handed on, and the encoded access units.
class Receiver : public zvmorvik::ZVICaptureAndEncDelegate {
 public:
  void captureOnPreEncodeVideoFrame(ZVCCaptureAndEnc*, const CMSampleBufferRef&) override {
    std::lock_guard<std::mutex> lock(mutex);
    ticks.push_back(zvf_gettickcount());
  }
  void onEncNAL(const zvmorvik::ZVSNALPacketPtr&) override { encoded.fetch_add(1); }
  std::mutex mutex;
  std::vector<uint64_t> ticks;
  std::atomic<int> encoded{0};
};

std::shared_ptr<ZVCCaptureAndEnc> MakeController(int fps, int w, int h, const std::shared_ptr<Receiver>& receiver) {
  auto controller = ZVCCaptureAndEnc::initWithStreamType(2);
  controller->setID("bench-custom");
  controller->setDelegate(receiver);
  controller->setEnableVideoHWAcceleration(false);
  controller->setIsAnnexB(true);
  controller->setEnableNalCallback(true);
  controller->setEnableFpsLimit(true);
  controller->setRealtimeMode(true);  // as the room object configures it
  controller->setVideoSize(w, h);
  controller->setVideoFPS(fps);
  controller->setVideoEncodeGop(2);
  controller->setVideoBitrate(600);
  controller->setHomeOrientation(1);
  controller->cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {});
  return controller;
}

// Pushes `image` every `periodMs` for `durationMs`.
void PushFor(ZVCCaptureAndEnc& controller, const CVPixelBufferRef& image, int periodMs, int durationMs) {
  const uint64_t start = zvf_gettickcount();
  for (int64_t i = 0;; ++i) {
    const auto due = start + static_cast<uint64_t>(i * periodMs);
    if (due >= start + static_cast<uint64_t>(durationMs)) break;
    std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(due > zvf_gettickcount() ? due - zvf_gettickcount() : 0));
    controller.sendVideoSampleBuffer(Wrap(image, i * periodMs));
  }
}

void BM_CustomCapturePacing(benchmark::State& state) {
  const int fps = static_cast<int>(state.range(0));
  const CVPixelBufferRef image =
      ZVCPusherUtil::createPixelBufferWidth(320, 240, kCVPixelFormatType_420YpCbCr8PlanarFullRange);
  const double intervalMs = ZVCCaptureAndEnc::customLoopIntervalMs(fps);
  double handedFps = 0, rms = 0, worst = 0;
  for (auto _ : state) {
    auto receiver = std::make_shared<Receiver>();
    auto controller = MakeController(fps, 320, 240, receiver);  // not pushing: nothing is encoded
    controller->startCustomCapture();
    PushFor(*controller, image, 10, 2000);
    controller->stopCustomCapture();
    std::vector<uint64_t> ticks;
    {
      std::lock_guard<std::mutex> lock(receiver->mutex);
      ticks = receiver->ticks;
    }
    // The first frame goes on at once, outside the loop's rhythm.
    if (ticks.size() > 3) ticks.erase(ticks.begin());
    if (ticks.size() < 3) continue;
    handedFps = 1000.0 * static_cast<double>(ticks.size() - 1) / static_cast<double>(ticks.back() - ticks.front());
    double sum = 0;
    worst = 0;
    for (size_t i = 1; i < ticks.size(); ++i) {
      const double dev = static_cast<double>(ticks[i] - ticks[i - 1]) - intervalMs;
      sum += dev * dev;
      worst = std::max(worst, std::fabs(dev));
    }
    rms = std::sqrt(sum / static_cast<double>(ticks.size() - 1));
  }
  state.counters["handed_on_fps"] = handedFps;
  state.counters["expected_fps"] = 1000.0 / intervalMs;
  state.counters["interval_rms_ms"] = rms;
  state.counters["interval_worst_ms"] = worst;
}
BENCHMARK(BM_CustomCapturePacing)->Arg(15)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CustomCaptureEncoded(benchmark::State& state) {
  const CVPixelBufferRef image =
      ZVCPusherUtil::createPixelBufferWidth(640, 360, kCVPixelFormatType_420YpCbCr8PlanarFullRange);
  int encoded = 0;
  for (auto _ : state) {
    auto receiver = std::make_shared<Receiver>();
    auto controller = MakeController(15, 640, 360, receiver);
    controller->startPush();
    controller->startCustomCapture();
    PushFor(*controller, image, 33, 3000);
    controller->stopCustomCapture();
    controller->stop();
    encoded = receiver->encoded.load();
  }
  state.counters["encoded_frames_3s"] = encoded;
}
BENCHMARK(BM_CustomCaptureEncoded)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CustomNv12ToI420(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const CVPixelBufferRef nv12 = ZVCPusherUtil::createPixelBufferWidth(w, h, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  for (auto _ : state) {
    CMSampleBufferRef buffer = Wrap(nv12, 0);
    benchmark::DoNotOptimize(ZVCPusherUtil::nv12ToI420sampleBuffer(std::move(buffer)));
  }
}
BENCHMARK(BM_CustomNv12ToI420)->Args({1280, 720})->Unit(benchmark::kMicrosecond);

}  // namespace
