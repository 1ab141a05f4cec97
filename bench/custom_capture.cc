// Custom video capture of the local stream controller:
// - CustomCapturePacing/<fps>: a host pushing every 10 ms (faster than the
//   loop), the frames the pacing thread hands on per second against
//   1000 / (1000 / fps - 5), and the spread of the spacing between them
//   (root mean square and worst deviation from the loop interval, ms);
// - CustomCaptureEncoded: 3 s of host I420 frames at 30 fps with the
//   controller at 15 fps and the software encoder: frames encoded;
// - CustomNv12ToI420/720p: us per conversion (the Time column) on the way
//   to the software encoder (the sample-buffer path, allocation included);
// - CustomPreprocessEncode/<w>/<h>/<style>: pictures per second through the
//   whole local video path: host NV12 frames pushed at 30 a second for 4 s
//   into a controller in custom capture with preprocessing on (the room
//   object's path: pacing thread -> GL preprocess on Mesa's software
//   renderer -> software H.264 encoder); style -1 is no effect (the
//   encode picture cut, scaled and converted on the CPU), -2 no effect
//   kept on the GPU chain (as every frame went before the CPU path), -3 no
//   effect with a 320 x 180 local preview (the GPU draws only the preview's
//   texture, the encode picture is made on the CPU), 0..2
//   the beauty styles at level 5. Counters: pictures encoded per second and
//   the process's CPU ms per encoded picture;
// - BareSwscaleX264/<w>/<h>: the same frames through libswscale (NV12 to
//   I420) and libx264 (the software encoder's preset, one thread) as fast
//   as they go, beside it: pictures per second and CPU ms per picture.
// The machine may be shared: CPU ms per picture is the steadier figure.
#include <benchmark/benchmark.h>

#include <x264.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/time/zvc_time.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "pipeline/zv_view.h"
#include "pipeline/zvc_pusher_util.h"
#include "platform/dispatch_queue.h"
#include "video/capture/zvc_camera_capturer.h"
#include "video/capture/zvc_video_preprocessor_ex.h"
#include "video/capture/zvs_vframe.h"

extern "C" {
#include <libswscale/swscale.h>
}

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

double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A full-range NV12 picture: a luma ramp with colour bars in the chroma.
CVPixelBufferRef Picture(int w, int h) {
  CVPixelBufferRef image = ZVCPusherUtil::createPixelBufferWidth(w, h, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  CVPixelBufferLockBaseAddress(image, 0);
  uint8_t* y = CVPixelBufferGetBaseAddressOfPlane(image, 0);
  const size_t yPitch = CVPixelBufferGetBytesPerRowOfPlane(image, 0);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) y[r * yPitch + c] = static_cast<uint8_t>((c * 255 / w + r) & 0xFF);
  }
  uint8_t* uv = CVPixelBufferGetBaseAddressOfPlane(image, 1);
  const size_t uvPitch = CVPixelBufferGetBytesPerRowOfPlane(image, 1);
  for (int r = 0; r < h / 2; ++r) {
    for (int c = 0; c < w / 2; ++c) {
      uv[r * uvPitch + 2 * c] = static_cast<uint8_t>(64 + (c * 8 / (w / 2)) * 16);
      uv[r * uvPitch + 2 * c + 1] = static_cast<uint8_t>(192 - (c * 8 / (w / 2)) * 16);
    }
  }
  CVPixelBufferUnlockBaseAddress(image, 0);
  return image;
}

void BM_CustomPreprocessEncode(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const int style = static_cast<int>(state.range(2));
  const CVPixelBufferRef image = Picture(w, h);
  constexpr int kSeconds = 4;
  double fps = 0;
  double cpuPerPicture = 0;
  for (auto _ : state) {
    auto encoded = std::make_shared<Receiver>();
    auto controller = MakeController(30, w, h, encoded);
    controller->setVideoBitrate(w >= 1280 ? 1800 : 600);
    std::shared_ptr<zvmorvik::ZVView> host;
    if (style == -3) {
      DispatchQueue::Main().SyncRun([&] {
        host = std::make_shared<zvmorvik::ZVView>(CGRect{{0, 0}, {320, 180}});
        controller->setRenderView(host);
      });
    }
    controller->setPreprocessInCustomMode(true);
    controller->startPush();
    controller->startCustomCapture();
    if (auto preprocessor = controller->videoPreprocessor()) {
      if (style >= 0) {
        preprocessor->setBeautyStyle(style);
        preprocessor->setBeautyLevel(5.0f);
      }
      if (style == -2) preprocessor->setCpuEncodeAllowed(false);
    }
    // A warm-up second (shader compiles, encoder start), then the count.
    const auto start = std::chrono::steady_clock::now();
    int countedFrom = 0;
    double cpuFrom = 0;
    for (int64_t i = 0; i < 30 * (kSeconds + 1); ++i) {
      if (i == 30) {
        countedFrom = encoded->encoded.load();
        cpuFrom = ProcessCpuMs();
      }
      // The frame names its buffer weakly; the controller's queue keeps it.
      const CMSampleBufferRef sample = Wrap(image, i * 33);
      auto frame = std::make_shared<zvmorvik::ZVSVFrame>();
      frame->setSampleBuffer(sample);
      frame->setTimeStamp(static_cast<uint64_t>(i * 33 + 1));
      frame->setFrameIndex(i);
      controller->sendVideoFrame(frame);
      std::this_thread::sleep_until(start + std::chrono::microseconds(33333 * (i + 1)));
    }
    const int pictures = encoded->encoded.load() - countedFrom;
    const double cpu = ProcessCpuMs() - cpuFrom;
    controller->stopCustomCapture();
    controller->stop();
    if (host) DispatchQueue::Main().SyncRun([&] { controller->setRenderView(nullptr); });
    fps = static_cast<double>(pictures) / kSeconds;
    cpuPerPicture = pictures > 0 ? cpu / pictures : 0;
  }
  state.counters["pictures_per_s"] = fps;
  state.counters["cpu_ms_per_picture"] = cpuPerPicture;
}
BENCHMARK(BM_CustomPreprocessEncode)
    ->Args({640, 360, -1})
    ->Args({640, 360, -2})
    ->Args({640, 360, -3})
    ->Args({640, 360, 0})
    ->Args({640, 360, 1})
    ->Args({640, 360, 2})
    ->Args({1280, 720, -1})
    ->Args({1280, 720, -2})
    ->Args({1280, 720, -3})
    ->Args({1280, 720, 0})
    ->Args({1280, 720, 1})
    ->Args({1280, 720, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BareSwscaleX264(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const CVPixelBufferRef image = Picture(w, h);
  SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_NV12, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                                   nullptr);
  x264_param_t param;
  x264_param_default_preset(&param, "superfast", nullptr);
  param.i_width = w;
  param.i_height = h;
  param.i_fps_num = 30;
  param.i_fps_den = 1;
  param.i_threads = 1;
  param.i_bframe = 0;
  param.i_keyint_max = 60;
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = w >= 1280 ? 1800 : 600;
  param.i_log_level = X264_LOG_NONE;
  param.b_repeat_headers = 1;
  param.b_annexb = 1;
  x264_t* encoder = x264_encoder_open(&param);
  x264_picture_t in;
  x264_picture_alloc(&in, X264_CSP_I420, w, h);
  x264_picture_t out;
  CVPixelBufferLockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
  const uint8_t* src[2] = {CVPixelBufferGetBaseAddressOfPlane(image, 0), CVPixelBufferGetBaseAddressOfPlane(image, 1)};
  const int srcPitch[2] = {static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(image, 0)),
                           static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(image, 1))};
  int64_t pts = 0;
  const double cpu0 = ProcessCpuMs();
  for (auto _ : state) {
    sws_scale(sws, src, srcPitch, 0, h, in.img.plane, in.img.i_stride);
    in.i_pts = pts++;
    x264_nal_t* nals = nullptr;
    int count = 0;
    benchmark::DoNotOptimize(x264_encoder_encode(encoder, &nals, &count, &in, &out));
  }
  const double cpu = ProcessCpuMs() - cpu0;
  CVPixelBufferUnlockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
  state.SetItemsProcessed(state.iterations());
  state.counters["pictures_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_picture"] = cpu / static_cast<double>(state.iterations());
  x264_picture_clean(&in);
  x264_encoder_close(encoder);
  sws_freeContext(sws);
}
BENCHMARK(BM_BareSwscaleX264)->Args({640, 360})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
