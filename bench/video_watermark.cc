// The watermark stage on Mesa's software renderer:
// - Blend: ms per picture through the watermark group (overlay blend draw +
//   glFinish) at 640x360 and 1280x720, with a 100x50 overlay set;
// - Update: ms per overlay change (CPU painting of the image into the
//   canvas-sized bitmap, texture upload and delivery) at the same canvases.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/bitmap_image.h"
#include "video/capture/gpu/zvc_context.h"
#include "video/capture/gpu/zvc_water_mark.h"
#include "video/gpu_test_util.h"

namespace {

using namespace zvmorvik;
namespace kp = kivo::platform;

std::shared_ptr<kp::BitmapImage> OverlayImage() {
  auto image = kp::BitmapImage::create(100, 50);
  for (int y = 0; y < 50; ++y) {
    for (int x = 0; x < 100; ++x) {
      uint8_t* p = image->at(x, y);
      p[3] = static_cast<uint8_t>(x * 255 / 99);
      p[0] = p[1] = p[2] = static_cast<uint8_t>(p[3] / 2);
    }
  }
  return image;
}

struct Rig {
  gputest::BytesInput input;
  std::shared_ptr<ZVCWaterMark> mark = std::make_shared<ZVCWaterMark>();
  kp::CGSize canvas;
  Rig(int width, int height) : canvas{static_cast<double>(width), static_cast<double>(height)} {
    input.addTarget(mark);
    mark->setWaterMarkImage(OverlayImage(), kp::CGRectMake(20, 10, 100, 50), canvas);
    input.processPicture(gputest::ColourBarsAndGradient(width, height), kp::CMTimeMake(0, 30));
  }
  ~Rig() {
    input.removeAllTargets();
    input.removeOutputFramebuffer();
  }
};

void Label(benchmark::State& state) {
  state.SetLabel(std::to_string(state.range(0)) + "x" + std::to_string(state.range(1)));
}

void BM_WatermarkBlend(benchmark::State& state) {
  gputest::UseSoftwareRenderer();
  {
    Rig rig(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    int64_t frame = 1;
    for (auto _ : state) {
      runZVCSynchronouslyOnVideoProcessingQueue([&] {
        rig.mark->newFrameReadyAtTime(kp::CMTimeMake(frame++, 30), 0);
        glFinish();
      });
    }
  }
  ZVCContext::destroySharedImageProcessingContext();
  Label(state);
}

void BM_WatermarkUpdate(benchmark::State& state) {
  gputest::UseSoftwareRenderer();
  {
    Rig rig(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto image = OverlayImage();
    int step = 0;
    for (auto _ : state) {
      rig.mark->setWaterMarkImage(image, kp::CGRectMake(20 + (step++ % 8), 10, 100, 50), rig.canvas);
      runZVCSynchronouslyOnVideoProcessingQueue([] { glFinish(); });
    }
  }
  ZVCContext::destroySharedImageProcessingContext();
  Label(state);
}

BENCHMARK(BM_WatermarkBlend)->Args({640, 360})->Args({1280, 720})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WatermarkUpdate)->Args({640, 360})->Args({1280, 720})->Unit(benchmark::kMillisecond);

}  // namespace
