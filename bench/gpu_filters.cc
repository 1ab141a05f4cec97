// The GPU filter framework on Mesa's software renderer (llvmpipe, 2 threads):
// - PassThrough: ms per pass of one copying filter (draw + glFinish) at
//   640x360 and 1280x720;
// - ColourMatrix: the same for a 3x3 colour-matrix filter;
// - ReadBack: byteBuffer (glReadPixels) + glFinish per frame, on the
//   emulated fast path (texture read back into the pixel buffer, arg 1)
//   against the plain path (padded read-back buffer, arg 0), at 1280x720;
// - ProgramCache: filters made with one shader pair; the counters show that
//   the pair is compiled once and every later filter is a cache hit.
// - Nv12Conversion: ms per picture through YUV input -> crop -> NV12 output
//   -> plane copy into a pixel buffer (one read-back), NV12 pixel buffer in,
//   at 640x360 and 1280x720, emulated fast path (1) against plain path (0);
// - TwoPassBlur: ms per frame of a separable 9-tap box blur (two draws).
// - CpuNv12Conversion: what the preprocessor does instead of Nv12Conversion
//   while no effect is on: the same full-range NV12 picture cut, scaled
//   and converted on the CPU (ZVCCpuPreprocess) into an NV12 pixel buffer,
//   ms of the process's CPU per picture, at the same size (args w, h, 0)
//   and mirrored and halved from twice the size (w, h, 1).
// Peer: libswscale, the Debian library that does the conversion's work on the
// CPU: the "NV12 round trip" rows put the plain-path Nv12Conversion beside
// libswscale converting the same-sized NV12 picture to RGBA and back to NV12
// (bilinear, one thread; a full-frame crop is a copy). Both measure the whole
// process's CPU time, so llvmpipe's render threads count. The other rows have
// no packaged peer:
// no Debian library installed here runs GL shader filters, and the box blur's
// nearest CPU form (libavfilter's boxblur) is not a dependency of this project.
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gl/gl_display.h"
#include "support/peer.h"
#include "video/capture/gpu/zvc_context.h"
#include "video/capture/gpu/zvc_crop_filter.h"
#include "video/capture/gpu/zvc_filter.h"
#include "video/capture/gpu/zvc_rgb2yuv_output.h"
#include "video/capture/gpu/zvc_two_pass_filter.h"
#include "video/capture/gpu/zvc_yuv2rgb_input.h"
#include "video/capture/zvc_cpu_preprocess.h"
#include "video/gpu_test_util.h"
#include "video/gpu_yuv_reference.h"

namespace {

using namespace zvmorvik;
using gputest::BytesInput;

struct Chain {
  BytesInput input;
  std::shared_ptr<ZVCFilter> filter;
  Chain(int width, int height, const char* fragment) {
    filter = fragment ? std::make_shared<ZVCFilter>(fragment) : std::make_shared<ZVCFilter>();
    if (fragment) {
      const ZVSMatrix3x3 m{{0.393f, 0.349f, 0.272f}, {0.769f, 0.686f, 0.534f}, {0.189f, 0.168f, 0.131f}};
      filter->setMatrix3f(m, filter->filterProgram()->uniformIndex("colorMatrix"), filter->filterProgram());
    }
    input.addTarget(filter);
    input.processPicture(gputest::ColourBarsAndGradient(width, height), kivo::platform::CMTimeMake(0, 30));
  }
  ~Chain() { input.removeAllTargets(); }
};

void Passes(benchmark::State& state, const char* fragment) {
  gputest::UseSoftwareRenderer();
  {
    Chain chain(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), fragment);
    int64_t frame = 1;
    for (auto _ : state) {
      runZVCSynchronouslyOnVideoProcessingQueue([&] {
        chain.filter->newFrameReadyAtTime(kivo::platform::CMTimeMake(frame++, 30), 0);
        glFinish();
      });
    }
  }
  ZVCContext::destroySharedImageProcessingContext();
  state.SetLabel(std::to_string(state.range(0)) + "x" + std::to_string(state.range(1)));
}

void BM_PassThrough(benchmark::State& state) { Passes(state, nullptr); }
void BM_ColourMatrix(benchmark::State& state) { Passes(state, gputest::kColourMatrixFragment); }

void BM_ReadBack(benchmark::State& state) {
  gputest::UseSoftwareRenderer();
  const bool fast = state.range(0) != 0;
  ZVCContext::setSupportsFastTextureUpload(fast);
  {
    Chain chain(1280, 720, nullptr);
    auto framebuffer = chain.filter->framebufferForOutput();
    uint64_t checksum = 0;
    for (auto _ : state) {
      runZVCSynchronouslyOnVideoProcessingQueue([&] {
        const uint8_t* bytes = framebuffer->byteBuffer();
        glFinish();
        checksum += bytes[0];
      });
    }
    benchmark::DoNotOptimize(checksum);
  }
  ZVCContext::destroySharedImageProcessingContext();
  ZVCContext::setSupportsFastTextureUpload(true);
  state.SetLabel(fast ? "emulated fast path" : "plain path");
}

void BM_ProgramCache(benchmark::State& state) {
  gputest::UseSoftwareRenderer();
  auto context = ZVCContext::sharedImageProcessingContext();
  const uint64_t hits_before = context->programCacheHits();
  const uint64_t misses_before = context->programCacheMisses();
  for (auto _ : state) {
    auto filter = std::make_shared<ZVCFilter>(gputest::kInvertFragment);
    benchmark::DoNotOptimize(filter.get());
  }
  state.counters["cache_hits"] = static_cast<double>(context->programCacheHits() - hits_before);
  state.counters["programs_made"] = static_cast<double>(context->programCacheMisses() - misses_before);
  context.reset();
  ZVCContext::destroySharedImageProcessingContext();
}

// `note`, when given, follows the label (what the peer row's reader needs).
void Nv12Conversion(benchmark::State& state, int width, int height, bool fast, const char* note = nullptr) {
  gputest::UseSoftwareRenderer();
  ZVCContext::setSupportsFastTextureUpload(fast);
  {
    const auto planes = gputest::PlanesFromPicture(gputest::ColourBarsAndGradient(width, height), 1);
    const kivo::platform::CMSampleBufferRef sample =
        gputest::SampleForPixelBuffer(gputest::PixelBufferFromPlanes(planes, 64), kivo::platform::CMTimeMake(0, 30));
    kivo::platform::CVPixelBufferRef result = gputest::PixelBufferFromPlanes(planes, 64);
    auto input = std::make_shared<ZVCYUV2RGBInput>();
    input->setDataType(1);
    auto crop = std::make_shared<ZVCCropFilter>();
    crop->setCropRegion(kivo::platform::CGRectMake(0, 0, width, height));
    auto output = std::make_shared<ZVCRGB2YUVOutput>();
    output->setDataType(1);
    output->setFrameProcessingCompletionBlock([&](ZVCOutput*, const ZVCFrameTime&) {
      const ZVCFramebufferRef framebuffer = output->framebufferForOutput();
      const uint8_t* bytes = framebuffer->byteBuffer();
      ZVCRgb2YuvConverter::copyTextureData(bytes, result, {double(width), double(height)}, 1,
                                           static_cast<int64_t>(framebuffer->bytesPerRow()) - width * 4);
    });
    input->addTarget(crop);
    crop->addTarget(output);
    input->processSampleBuffer(sample);  // shaders and framebuffers made outside the timing
    for (auto _ : state) input->processSampleBuffer(sample);
    input->removeAllTargets();
    crop->removeAllTargets();
  }
  ZVCContext::destroySharedImageProcessingContext();
  ZVCContext::setSupportsFastTextureUpload(true);
  state.SetLabel(std::to_string(width) + "x" + std::to_string(height) + (fast ? " emulated fast path" : " plain path") +
                 (note ? std::string("; ") + note : std::string()));
}


void BM_Nv12Conversion(benchmark::State& state) {
  Nv12Conversion(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0);
}

void BM_CpuNv12Conversion(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const bool halved = state.range(2) != 0;
  const int inWidth = halved ? 2 * width : width, inHeight = halved ? 2 * height : height;
  const auto planes = gputest::PlanesFromPicture(gputest::ColourBarsAndGradient(inWidth, inHeight), 1);
  const kivo::platform::CVPixelBufferRef source = gputest::PixelBufferFromPlanes(planes, 64);
  const kivo::platform::CVPixelBufferRef result =
      gputest::PixelBufferFromPlanes(gputest::PlanesFromPicture(gputest::ColourBarsAndGradient(width, height), 1), 64);
  ZVCGeometryInput in;
  in.cropRect = kivo::platform::CGRectMake(0, 0, inWidth, inHeight);
  in.outputSize = {static_cast<double>(width), static_cast<double>(height)};
  in.mirror = halved;
  const ZVCGeometry geometry = ZVCPreprocessorGeometry::compute(in);
  ZVCCpuPlan plan;
  if (!ZVCCpuPreprocess::plan({static_cast<double>(inWidth), static_cast<double>(inHeight)}, geometry.inputCrop,
                              geometry.outputCrop, &plan)) {
    state.SkipWithError("no CPU plan");
    return;
  }
  auto planesOf = [](const kivo::platform::CVPixelBufferRef& buffer, int w, int h) {
    ZVCYuvPlanes p;
    p.nv12 = true;
    p.width = w;
    p.height = h;
    for (size_t i = 0; i < 2; ++i) {
      p.data[i] = kivo::platform::CVPixelBufferGetBaseAddressOfPlane(buffer, i);
      p.stride[i] = static_cast<int>(kivo::platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, i));
    }
    return p;
  };
  ZVCCpuPreprocess cpu;
  for (auto _ : state) {
    kivo::platform::CVPixelBufferLockBaseAddress(source, kivo::platform::kCVPixelBufferLock_ReadOnly);
    kivo::platform::CVPixelBufferLockBaseAddress(result, 0);
    benchmark::DoNotOptimize(cpu.convert(planesOf(source, inWidth, inHeight), plan, planesOf(result, width, height)));
    kivo::platform::CVPixelBufferUnlockBaseAddress(result, 0);
    kivo::platform::CVPixelBufferUnlockBaseAddress(source, kivo::platform::kCVPixelBufferLock_ReadOnly);
  }
  state.SetLabel(std::to_string(inWidth) + "x" + std::to_string(inHeight) + " to " + std::to_string(width) + "x" +
                 std::to_string(height) + (halved ? " mirrored" : ""));
}

void BM_TwoPassBlur(benchmark::State& state) {
  gputest::UseSoftwareRenderer();
  {
    BytesInput input;
    auto blur = std::make_shared<ZVCTwoPassTextureSamplingFilter>(kZVCVertexShaderString, gputest::kBoxBlurFragment,
                                                                  kZVCVertexShaderString,
                                                                  std::string(gputest::kBoxBlurFragment) + "// second\n");
    input.addTarget(blur);
    input.processPicture(gputest::ColourBarsAndGradient(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))),
                         kivo::platform::CMTimeMake(0, 30));
    int64_t frame = 1;
    for (auto _ : state) {
      runZVCSynchronouslyOnVideoProcessingQueue([&] {
        blur->setInputFramebuffer(input.framebufferForOutput(), 0);
        blur->newFrameReadyAtTime(kivo::platform::CMTimeMake(frame++, 30), 0);
        glFinish();
      });
    }
    input.removeAllTargets();
  }
  ZVCContext::destroySharedImageProcessingContext();
  state.SetLabel(std::to_string(state.range(0)) + "x" + std::to_string(state.range(1)));
}

void SwscaleNv12RoundTrip(benchmark::State& state, int w, int h) {
  std::vector<uint8_t> y(static_cast<size_t>(w) * h), uv(static_cast<size_t>(w) * h / 2);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) y[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(16 + (c * 219) / w);
  }
  for (size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<uint8_t>(64 + (i % 128));
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4), y2(y.size()), uv2(uv.size());
  SwsContext* to_rgb =
      sws_getContext(w, h, AV_PIX_FMT_NV12, w, h, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  SwsContext* to_nv12 =
      sws_getContext(w, h, AV_PIX_FMT_RGBA, w, h, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
  const uint8_t* src[4] = {y.data(), uv.data(), nullptr, nullptr};
  const int src_stride[4] = {w, w, 0, 0};
  uint8_t* mid[4] = {rgba.data(), nullptr, nullptr, nullptr};
  const int mid_stride[4] = {w * 4, 0, 0, 0};
  uint8_t* dst[4] = {y2.data(), uv2.data(), nullptr, nullptr};
  const int dst_stride[4] = {w, w, 0, 0};
  for (auto _ : state) {
    sws_scale(to_rgb, src, src_stride, 0, h, mid, mid_stride);
    const uint8_t* const back[4] = {rgba.data(), nullptr, nullptr, nullptr};
    sws_scale(to_nv12, back, mid_stride, 0, h, dst, dst_stride);
    benchmark::DoNotOptimize(y2.data());
  }
  sws_freeContext(to_rgb);
  sws_freeContext(to_nv12);
}

BENCHMARK(BM_PassThrough)->Args({640, 360})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColourMatrix)->Args({640, 360})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadBack)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProgramCache)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Nv12Conversion)
    ->Args({640, 360, 1})
    ->Args({640, 360, 0})
    ->Args({1280, 720, 1})
    ->Args({1280, 720, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TwoPassBlur)->Args({640, 360})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpuNv12Conversion)
    ->Args({640, 360, 0})
    ->Args({1280, 720, 0})
    ->Args({640, 360, 1})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
// The project's filters are GL shaders, and on this machine GL is Mesa's
// llvmpipe: the device's GPU is stood in for by a renderer that runs the
// shaders on the CPU. The row therefore weighs a GPU pipeline emulated on the
// CPU against a library written for the CPU; on a device the shader work is
// the GPU's.
constexpr const char* kGlOnCpu =
    "the GL shaders run on the CPU in Mesa's llvmpipe, the stand-in for the device's GPU; swscale is CPU code";
[[maybe_unused]] const bool registered = [] {
  for (const auto& [w, h] : {std::pair{640, 360}, std::pair{1280, 720}}) {
    const std::string row = "NV12 round trip/" + std::to_string(w) + "x" + std::to_string(h);
    kivo_bench::Row(row, kivo_bench::kOwn,
                    [w = w, h = h](benchmark::State& s) { Nv12Conversion(s, w, h, false, kGlOnCpu); })
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
    kivo_bench::Row(row, "swscale", [w = w, h = h](benchmark::State& s) { SwscaleNv12RoundTrip(s, w, h); })
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
