// The custom processing stages on Mesa's software renderer at 1280x720, with
// an app that answers at once (the stage's own cost): ms per picture from a
// byte source through the stage to its first target, glFinish included.
// Arg 0 is a plain copying filter in the stage's place (the baseline);
// 1 NV12 and 2 I420 hand-offs (GPU pack, read-back, plane copy, re-upload);
// 3 the BGRA pixel-buffer stage; 4 the texture stage.
#include <benchmark/benchmark.h>

#include "video/capture/gpu/zvc_context.h"
#include "video/capture/gpu/zvc_custom_process_filter.h"
#include "video/capture/zvc_custom_process_factory.h"
#include "video/gpu_test_util.h"

namespace {

using namespace zvmorvik;

class AnsweringApp : public ZVCCustomProcessDelegate {
 public:
  bool onCustomProcessFrame(const std::shared_ptr<ZVSVFrame>&, const std::shared_ptr<ZVSVFrame>&, int64_t) override {
    return true;
  }
};

void BM_CustomProcess(benchmark::State& state) {
  gputest::UseSoftwareRenderer();
  const int64_t format = state.range(0);
  {
    auto app = std::make_shared<AnsweringApp>();
    std::shared_ptr<ZVCOutput> output;
    std::shared_ptr<ZVCInput> input;
    if (format == 0) {
      auto copy = std::make_shared<ZVCFilter>();
      output = copy;
      input = copy;
    } else {
      ZVCCustomProcessFactory::Stage stage = ZVCCustomProcessFactory::createFilterWithFormat(format, app, nullptr);
      output = stage.output;
      input = stage.input;
    }
    auto sink = std::make_shared<ZVCFilter>();
    output->addTarget(sink);
    gputest::BytesInput source;
    source.addTarget(input);
    const gputest::Picture picture = gputest::ColourBarsAndGradient(1280, 720);
    int64_t frame = 0;
    for (auto _ : state) {
      source.processPicture(picture, kivo::platform::CMTimeMake(frame++, 30));
      runZVCSynchronouslyOnVideoProcessingQueue([] { glFinish(); });
    }
    source.removeAllTargets();
    output->removeAllTargets();
  }
  ZVCContext::destroySharedImageProcessingContext();
  static const char* const kNames[] = {"copy", "NV12", "I420", "BGRA", "texture"};
  state.SetLabel(kNames[format]);
}

BENCHMARK(BM_CustomProcess)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
