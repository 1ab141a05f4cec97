// The background blur and the smooth beauty style at 1280x720 on Mesa's
// software renderer (llvmpipe):
// - GaussianBlur: ms per frame of the two blur passes against the radius:
//   2 (a new filter's own shaders, sample radius 4), 5 (sample radius 12)
//   and 10 (sample radius 22, four tap pairs read in the fragment shader),
//   one round per frame;
// - SmoothBeautify: ms per frame of the five passes (mask and blurs at
//   640x360, mix and sharpen at full size) at beauty level 0.5.
// Each iteration draws the picture already uploaded and waits for the GPU.
#include <benchmark/benchmark.h>

#include "video/capture/gpu/zvc_context.h"
#include "video/capture/gpu/zvc_gaussian_blur_filter.h"
#include "video/capture/gpu/zvc_smooth_beautify_filter.h"
#include "video/gpu_test_util.h"

namespace {

using namespace zvmorvik;
using gputest::BytesInput;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// Uploads one picture into `target`, then times redrawing it.
void DrawRepeatedly(benchmark::State& state, const ZVCInputRef& target) {
  BytesInput input;
  input.addTarget(target);
  input.processPicture(gputest::ColourBarsAndGradient(kWidth, kHeight), kivo::platform::CMTimeMake(0, 30));
  const ZVCFramebufferRef picture = input.framebufferForOutput();
  int64_t frame = 1;
  for (auto _ : state) {
    runZVCSynchronouslyOnVideoProcessingQueue([&] {
      target->setInputFramebuffer(picture, 0);
      target->newFrameReadyAtTime(kivo::platform::CMTimeMake(frame++, 30), 0);
      glFinish();
    });
  }
  input.removeAllTargets();
}

void BM_GaussianBlur(benchmark::State& state) {
  gputest::UseSoftwareRenderer();
  {
    auto blur = std::make_shared<ZVCGaussianBlurFilter>();
    blur->setBlurRadiusInPixels(static_cast<double>(state.range(0)));
    DrawRepeatedly(state, blur);
    state.SetLabel("1280x720, radius " + std::to_string(state.range(0)));
  }
  ZVCContext::destroySharedImageProcessingContext();
}

void BM_SmoothBeautify(benchmark::State& state) {
  gputest::UseSoftwareRenderer();
  {
    auto smooth = std::make_shared<ZVCSmoothBeautifyFilter>();
    smooth->setBeautyLevel(0.5f);
    smooth->setWhitenessLevel(0.3f);
    smooth->setRuddinessLevel(0.3f);
    DrawRepeatedly(state, smooth);
  }
  ZVCContext::destroySharedImageProcessingContext();
  state.SetLabel("1280x720, level 0.5");
}

}  // namespace

BENCHMARK(BM_GaussianBlur)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmoothBeautify)->Unit(benchmark::kMillisecond)->UseRealTime();
