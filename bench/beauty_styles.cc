// The soft and vision-lab beauty styles on Mesa's software renderer, ms per
// picture (all passes + glFinish) at 1280x720 and 640x360:
// - Soft: the 25-tap smoothing pass, with the sharpen pass (arg 1) or
//   without (arg 0);
// - Marlo: the two reduced passes (mean, variance; three draws each at most
//   640x360) and the full-size combining pass.
#include <benchmark/benchmark.h>

#include "video/capture/gpu/zvc_context.h"
#include "video/capture/gpu/zvc_marlo_filter.h"
#include "video/capture/gpu/zvc_soft_beautify_filter.h"
#include "video/gpu_test_util.h"

namespace {

using namespace zvmorvik;
using gputest::BytesInput;

template <typename Style>
void RunStyle(benchmark::State& state, const std::shared_ptr<Style>& style) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  style->setBeautyLevel(0.5f);
  style->setWhitenessLevel(0.3f);
  style->setRuddinessLevel(0.3f);
  BytesInput input;
  input.addTarget(style);
  const gputest::Picture picture = gputest::ColourBarsAndGradient(width, height);
  int64_t frame = 1;
  input.processPicture(picture, kivo::platform::CMTimeMake(frame++, 30));
  for (auto _ : state) {
    runZVCSynchronouslyOnVideoProcessingQueue([&] {
      // Same input framebuffer every time: only the style's passes are timed.
      input.setInputFramebufferForTarget(style, 0);
      style->newFrameReadyAtTime(kivo::platform::CMTimeMake(frame++, 30), 0);
      glFinish();
    });
  }
  input.removeAllTargets();
  state.SetLabel(std::to_string(width) + "x" + std::to_string(height));
}

void BM_Soft(benchmark::State& state) {
  gputest::UseSoftwareRenderer();
  RunStyle(state, std::make_shared<ZVCSoftBeautifyFilter>(state.range(2) != 0));
  ZVCContext::destroySharedImageProcessingContext();
}

void BM_Marlo(benchmark::State& state) {
  gputest::UseSoftwareRenderer();
  RunStyle(state, std::make_shared<ZVCMarloFilter>());
  ZVCContext::destroySharedImageProcessingContext();
}

BENCHMARK(BM_Soft)->Args({1280, 720, 0})->Args({1280, 720, 1})->Args({640, 360, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Marlo)->Args({1280, 720})->Args({640, 360})->Unit(benchmark::kMillisecond);

}  // namespace
