// The preprocessing pipeline's effect stages on Mesa's software renderer at
// 1280x720 (NV12 camera pictures in, NV12 640x360 encode pictures out), ms
// per picture through processFrame (the whole chain and the delegate calls)
// and status 3002 (time in the pipeline) as a counter:
// - BM_BeautyStyle: styles 0 (smooth), 1 (soft), 2 (vision-lab) at level 0.5;
// - BM_Blur: blur radius 2, 5 and 10 pixels (levels 0.8, 2, 4);
// - BM_CustomYuvHook: without (0) and with (1) an NV12 custom hook whose app
//   inverts luma: the extra ms is the GPU pack, two CPU copies and the
//   re-upload;
// - BM_FullChain: smooth beauty 0.5, a lookup table at 0.7, blur level 3, an
//   image watermark, the custom NV12 hook and an NV12 render branch.
#include <benchmark/benchmark.h>

#include <cstring>

#include "video/capture/gpu/zvc_context.h"
#include "video/capture/zvc_video_preprocessor_ex.h"
#include "video/effect_test_util.h"
#include "video/gpu_yuv_reference.h"

namespace {

using namespace zvmorvik;
namespace cv = kivo::platform;

// Takes the outputs and plays the app's custom hook.
class App : public ZVIVideoPreprocessorDelegateEx {
 public:
  bool onCustomProcessFrame(const std::shared_ptr<ZVSVFrame>& in, const std::shared_ptr<ZVSVFrame>& out,
                            int64_t) override {
    const cv::CVPixelBufferRef src = cv::CMSampleBufferGetImageBuffer(in->sampleBuffer());
    const cv::CVPixelBufferRef dst = cv::CMSampleBufferGetImageBuffer(out->sampleBuffer());
    if (!src || !dst) return true;
    cv::CVPixelBufferLockBaseAddress(src, 0);
    cv::CVPixelBufferLockBaseAddress(dst, 0);
    const size_t height = static_cast<size_t>(cv::CVPixelBufferGetHeight(src));
    for (size_t plane = 0; plane < 2; ++plane) {
      const size_t bytes = cv::CVPixelBufferGetBytesPerRowOfPlane(src, plane) * (plane == 0 ? height : height / 2);
      const uint8_t* s = cv::CVPixelBufferGetBaseAddressOfPlane(src, plane);
      uint8_t* d = cv::CVPixelBufferGetBaseAddressOfPlane(dst, plane);
      if (cv::CVPixelBufferGetBytesPerRowOfPlane(dst, plane) != cv::CVPixelBufferGetBytesPerRowOfPlane(src, plane)) {
        continue;
      }
      if (plane == 0) {
        for (size_t i = 0; i < bytes; ++i) d[i] = static_cast<uint8_t>(255 - s[i]);
      } else {
        std::memcpy(d, s, bytes);
      }
    }
    cv::CVPixelBufferUnlockBaseAddress(dst, 0);
    cv::CVPixelBufferUnlockBaseAddress(src, 0);
    return true;
  }
};

// Runs the pipeline as `configure` sets it up, one camera picture per
// iteration after two warm-up pictures (the rebuild and the first draw).
template <typename Configure>
void RunPipeline(benchmark::State& state, Configure configure) {
  gputest::UseSoftwareRenderer();
  {
    auto pipeline = ZVCVideoPreprocessorEx::create();
    pipeline->setID("bench-preprocess");
    auto app = std::make_shared<App>();
    pipeline->setDelegate(app);
    configure(*pipeline);
    const gputest::YuvPlanes planes = gputest::PlanesFromPicture(gputest::ColourBarsAndGradient(1280, 720), 1);
    const cv::CMSampleBufferRef sample =
        gputest::SampleForPixelBuffer(gputest::PixelBufferFromPlanes(planes, 64), cv::CMTimeMake(1, 30));
    auto frame = std::make_shared<ZVSVFrame>();
    frame->setSampleBuffer(sample);
    frame->setEncodeSize({640, 360});
    for (int i = 0; i < 2; ++i) pipeline->processFrame(frame, 1);
    double inPipeline = 0;
    for (auto _ : state) {
      frame->setSampleBuffer(sample);
      pipeline->processFrame(frame, 1);
      inPipeline += static_cast<double>(pipeline->intValueForKey(3002));
    }
    state.counters["status3002_ms"] = inPipeline / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  }
  ZVCContext::destroySharedImageProcessingContext();
}

void BM_BeautyStyle(benchmark::State& state) {
  RunPipeline(state, [&](ZVCVideoPreprocessorEx& p) {
    p.setBeautyStyle(state.range(0));
    p.setBeautyLevel(0.5f);
  });
  static const char* const kNames[] = {"smooth", "soft", "vision-lab"};
  state.SetLabel(kNames[state.range(0)]);
}

void BM_Blur(benchmark::State& state) {
  RunPipeline(state, [&](ZVCVideoPreprocessorEx& p) { p.setGausBlurLevel(static_cast<float>(state.range(0)) / 2.5f); });
  state.SetLabel("radius " + std::to_string(state.range(0)));
}

void BM_CustomYuvHook(benchmark::State& state) {
  RunPipeline(state, [&](ZVCVideoPreprocessorEx& p) { p.setCustomProcessFormat(state.range(0) ? 1 : 0); });
  state.SetLabel(state.range(0) ? "NV12 hook" : "no hook");
}

void BM_FullChain(benchmark::State& state) {
  RunPipeline(state, [&](ZVCVideoPreprocessorEx& p) {
    p.setBeautyStyle(0);
    p.setBeautyLevel(0.5f);
    p.setFilterUIImage(gputest::LookupImage(gputest::IdentityColour));
    p.setFilterStrength(0.7f);
    p.setGausBlurLevel(3);
    auto mark = cv::BitmapImage::create(64, 32);
    std::memset(mark->pixels.data(), 200, mark->pixels.size());
    p.setWaterMarkImage(mark, cv::CGRectMake(150, 250, 64, 32));
    p.setCustomProcessFormat(1);
    p.setCustomRenderOutputFormat(1);
  });
}

BENCHMARK(BM_BeautyStyle)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Blur)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CustomYuvHook)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullChain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
