// Camera capture to the encoder. Today: the virtual camera's cost per
// picture and its pacing (the spread of the spacing between pictures
// against 1/fps); and the preprocessing output path on Mesa's software
// renderer: ms per picture from an NV12 camera picture through YUV input ->
// input crop -> output crop -> NV12 output -> pooled encode sample buffer,
// with the geometry computed every frame, at 640x360 and 1280x720, emulated
// fast path (1) against plain path (0). Its counters: CPU copies per output
// picture (bytes copied / picture bytes; memory copies made) and the pools
// made in steady state. And the whole pipeline (ZVCVideoPreprocessorEx, a
// camera frame in, the encode sample buffer out through its delegate): the
// status 3002 it writes (ms in the pipeline), mean and worst, at 640x360 and
// 1280x720, emulated fast path against plain path, with the encode pools it
// made in steady state.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/status/zvc_status.h"
#include "platform/camera/capture_session.h"
#include "platform/gl/gl_display.h"
#include "video/capture/zvc_preprocessor_output.h"
#include "video/capture/zvc_video_preprocessor_ex.h"
#include "video/gpu_yuv_reference.h"
#include "video/preprocess_chain_fixture.h"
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

void BM_PreprocessEncodeOutput(benchmark::State& state) {
  using namespace zvmorvik;
  gputest::UseSoftwareRenderer();
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const bool fast = state.range(2) != 0;
  ZVCContext::setSupportsFastTextureUpload(fast);
  double bytesCopied = 0;
  double copyCalls = 0;
  double poolsMade = 0;
  {
    const auto planes = gputest::PlanesFromPicture(gputest::ColourBarsAndGradient(width, height), 1);
    const CMSampleBufferRef sample =
        gputest::SampleForPixelBuffer(gputest::PixelBufferFromPlanes(planes, 64), CMTimeMake(0, 30));
    gputest::PreprocessChain chain(1);
    const auto& yuvOutput = chain.yuvOutput;
    ZVCPreprocessorOutput out;
    std::vector<size_t> copies;
    bool measure = true;
    CVPixelBufferPoolRef lastPool;
    yuvOutput->setFrameProcessingCompletionBlock([&](ZVCOutput*, const ZVCFrameTime&) {
      const ZVCFramebufferRef framebuffer = yuvOutput->framebufferForOutput();
      const uint8_t* bytes = framebuffer->byteBuffer();
      CMSampleBufferRef encoded =
          out.createEncodeSampleBuffer(bytes, yuvOutput->sizeOfFBO(), framebuffer->bytesPerRow(), 1);
      if (out.encodeOutBufferPool() != lastPool) {
        lastPool = out.encodeOutBufferPool();
        poolsMade += 1;
      }
      if (measure && encoded) {
        // The same copy again, counted.
        ZVCPreprocessorOutput::copyDataToSampleBuffer(bytes, encoded, yuvOutput->sizeOfFBO(),
                                                      framebuffer->bytesPerRow(), 1, &copies);
        measure = false;
      }
      benchmark::DoNotOptimize(encoded.get());
    });
    ZVCGeometryInput geometryInput;
    geometryInput.cropRect = CGRectMake(0, 0, width, height);
    geometryInput.outputSize = {static_cast<double>(width), static_cast<double>(height)};
    auto frame = [&] {
      chain.apply(ZVCPreprocessorGeometry::compute(geometryInput));
      chain.input->processSampleBuffer(sample);
    };
    frame();  // shaders, framebuffers and the pool made outside the timing
    poolsMade = 0;
    for (auto _ : state) frame();
    for (size_t n : copies) bytesCopied += static_cast<double>(n);
    copyCalls = static_cast<double>(copies.size());
  }
  ZVCContext::destroySharedImageProcessingContext();
  ZVCContext::setSupportsFastTextureUpload(true);
  state.counters["cpu_copies_per_picture"] = bytesCopied / (width * height * 1.5);
  state.counters["memcpy_calls_per_picture"] = copyCalls;
  state.counters["pools_made_in_steady_state"] = poolsMade;
  state.SetLabel(std::to_string(width) + "x" + std::to_string(height) + (fast ? " emulated fast path" : " plain path"));
}
BENCHMARK(BM_PreprocessEncodeOutput)
    ->Args({640, 360, 1})
    ->Args({640, 360, 0})
    ->Args({1280, 720, 1})
    ->Args({1280, 720, 0})
    ->Unit(benchmark::kMillisecond);

// Counts the encode pictures and the encode pools they came from.
class EncodeSink : public zvmorvik::ZVIVideoPreprocessorDelegateEx {
 public:
  explicit EncodeSink(zvmorvik::ZVCVideoPreprocessorEx* pipeline) : pipeline_(pipeline) {}
  void didProcessFrame(const std::shared_ptr<zvmorvik::ZVSVFrame>& frame) override {
    benchmark::DoNotOptimize(frame->sampleBuffer().get());
    const CVPixelBufferPoolRef& pool = pipeline_->outputs().encodeOutBufferPool();
    if (pool != lastPool) {
      lastPool = pool;
      ++poolsMade;
    }
    ++outputs;
  }
  CVPixelBufferPoolRef lastPool;
  int64_t poolsMade = 0;
  int64_t outputs = 0;

 private:
  zvmorvik::ZVCVideoPreprocessorEx* const pipeline_;
};

void BM_PreprocessorTimeInPipeline(benchmark::State& state) {
  using namespace zvmorvik;
  gputest::UseSoftwareRenderer();
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const bool fast = state.range(2) != 0;
  ZVCContext::setSupportsFastTextureUpload(fast);
  const std::string id = "bench.preprocess";
  double sumMs = 0, worstMs = 0, frames = 0, poolsMade = 0, outputs = 0;
  {
    auto pipeline = ZVCVideoPreprocessorEx::create();
    pipeline->setID(id);
    auto sink = std::make_shared<EncodeSink>(pipeline.get());
    pipeline->setDelegate(sink);
    const auto planes = gputest::PlanesFromPicture(gputest::ColourBarsAndGradient(width, height), 1);
    auto frame = std::make_shared<ZVSVFrame>();
    // The frame does not own its buffer: the benchmark keeps it alive.
    const CMSampleBufferRef sample =
        gputest::SampleForPixelBuffer(gputest::PixelBufferFromPlanes(planes, 64), CMTimeMake(0, 30));
    frame->setSampleBuffer(sample);
    frame->setEncodeSize({static_cast<double>(width), static_cast<double>(height)});
    frame->setCropRect(CGRectMake(0, 0, width, height));
    pipeline->processFrame(frame, 1);  // shaders, framebuffers and the pool made outside the timing
    sink->poolsMade = 0;
    sink->outputs = 0;
    for (auto _ : state) {
      pipeline->processFrame(frame, 1);
      const double ms = static_cast<double>(ZVCStatus::intValueForID(id, 3002));
      sumMs += ms;
      worstMs = std::max(worstMs, ms);
      frames += 1;
    }
    poolsMade = static_cast<double>(sink->poolsMade);
    outputs = static_cast<double>(sink->outputs);
    pipeline->setDelegate({});
  }
  ZVCContext::destroySharedImageProcessingContext();
  ZVCContext::setSupportsFastTextureUpload(true);
  state.counters["status_3002_mean_ms"] = frames > 0 ? sumMs / frames : 0;
  state.counters["status_3002_max_ms"] = worstMs;
  state.counters["outputs_per_frame"] = frames > 0 ? outputs / frames : 0;
  state.counters["pools_made_in_steady_state"] = poolsMade;
  state.SetLabel(std::to_string(width) + "x" + std::to_string(height) + (fast ? " emulated fast path" : " plain path"));
}
BENCHMARK(BM_PreprocessorTimeInPipeline)
    ->Args({640, 360, 1})
    ->Args({640, 360, 0})
    ->Args({1280, 720, 1})
    ->Args({1280, 720, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo::platform
