// Camera capture to the encoder. Today: the virtual camera's cost per
// picture and its pacing (the spread of the spacing between pictures
// against 1/fps).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/camera/capture_session.h"
#include "platform/camera/virtual_camera.h"
#include "platform/dispatch_queue.h"

namespace kivo::platform {
namespace {

void BM_VirtualCameraPatternPicture(benchmark::State& state) {
  CVPixelBufferAttributes attrs;
  attrs.width = static_cast<int>(state.range(0));
  attrs.height = static_cast<int>(state.range(1));
  attrs.pixelFormat = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
  CVPixelBufferRef buffer;
  CVPixelBufferCreate(attrs, &buffer);
  auto source = MakeTestPatternSource();
  uint64_t index = 0;
  for (auto _ : state) benchmark::DoNotOptimize(source->Next(buffer, index++));
  state.counters["time_per_picture"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VirtualCameraPatternPicture)->Args({640, 360})->Args({1280, 720});

class Stamps : public AVCaptureVideoDataOutputSampleBufferDelegate {
 public:
  void captureOutput(AVCaptureOutput*, const CMSampleBufferRef& sample, AVCaptureConnection*) override {
    std::lock_guard<std::mutex> lock(mutex);
    pts.push_back(CMTimeGetSeconds(CMSampleBufferGetPresentationTimeStamp(sample)));
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<double> pts;
};

// Runs the session for 60 pictures and reports the spacing's deviation
// from 1/fps (root mean square and worst case, in ms).
void BM_VirtualCameraPacing(benchmark::State& state) {
  const int fps = static_cast<int>(state.range(0));
  VirtualCamera::Reset();
  auto device = AVCaptureDevice::defaultDeviceWithPosition(AVCaptureDevicePositionBack);
  device->lockForConfiguration(nullptr);
  device->setActiveVideoMinFrameDuration(CMTimeMake(1, fps));
  device->setActiveVideoMaxFrameDuration(CMTimeMake(1, fps));
  device->unlockForConfiguration();
  auto queue = DispatchQueue::Create("bench.camera");
  double rms = 0, worst = 0;
  for (auto _ : state) {
    auto stamps = std::make_shared<Stamps>();
    auto session = AVCaptureSession::Create();
    session->addInput(AVCaptureDeviceInput::deviceInputWithDevice(device, nullptr));
    session->setSessionPreset(AVCaptureSessionPreset1280x720);
    auto output = std::make_shared<AVCaptureVideoDataOutput>();
    output->setSampleBufferDelegate(stamps, queue);
    session->addOutput(output);
    session->startRunning();
    {
      std::unique_lock<std::mutex> lock(stamps->mutex);
      stamps->cv.wait_for(lock, std::chrono::seconds(30), [&] { return stamps->pts.size() >= 60; });
    }
    session->stopRunning();
    std::lock_guard<std::mutex> lock(stamps->mutex);
    double sum = 0;
    worst = 0;
    for (size_t i = 1; i < stamps->pts.size(); ++i) {
      const double dev = (stamps->pts[i] - stamps->pts[i - 1] - 1.0 / fps) * 1000.0;
      sum += dev * dev;
      worst = std::max(worst, std::fabs(dev));
    }
    rms = stamps->pts.size() > 1 ? std::sqrt(sum / static_cast<double>(stamps->pts.size() - 1)) : 0;
  }
  queue->Stop();
  state.counters["jitter_rms_ms"] = rms;
  state.counters["jitter_max_ms"] = worst;
}
BENCHMARK(BM_VirtualCameraPacing)->Arg(15)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo::platform
