// Custom media entry points of the room object:
// - 1080p byte-data custom frames: the one copy into a new pixel buffer and
//   its sample-buffer wrap, per frame (items/s = frames per second), with
//   libswscale's plain I420 copy and its I420 -> NV12 conversion of the same
//   picture beside it;
// - the host's pull of 20 ms of playout audio (getCustomAudioRenderingFrame),
//   per call.
extern "C" {
#include <libswscale/swscale.h>
}

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "api/kivo_cloud_impl.h"
#include "api/kivo_records.h"
#include "api/kivo_video_frame.h"
#include "platform/dispatch_queue.h"

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;

std::vector<uint8_t> Picture(size_t bytes) {
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
  return out;
}

void BM_CustomFrameByteData1080p(benchmark::State& state, int64_t pixelFormat, size_t bytes) {
  kivo::api::KIVOVideoFrame frame;
  frame.pixelFormat = pixelFormat;
  frame.bufferType = 2;
  frame.width = kW;
  frame.height = kH;
  frame.timestamp = 1000;
  frame.data = Picture(bytes);
  for (auto _ : state) {
    auto sample = kivo::api::KIVOCloudImpl::customVideoSampleBuffer(frame);
    benchmark::DoNotOptimize(sample);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_CustomFrameByteData1080p, I420, int64_t{1}, size_t{kW * kH * 3 / 2})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CustomFrameByteData1080p, NV12, int64_t{5}, size_t{kW * kH * 3 / 2})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CustomFrameByteData1080p, BGRA, int64_t{6}, size_t{kW * kH * 4})->Unit(benchmark::kMicrosecond);

// libswscale on the same I420 picture, into a buffer made once.
void BM_Swscale1080p(benchmark::State& state, AVPixelFormat to) {
  const std::vector<uint8_t> src = Picture(kW * kH * 3 / 2);
  std::vector<uint8_t> dst(kW * kH * 3 / 2);
  SwsContext* ctx = sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kW, kH, to, SWS_POINT, nullptr, nullptr, nullptr);
  if (!ctx) {
    state.SkipWithError("no swscale context");
    return;
  }
  const uint8_t* in[3] = {src.data(), src.data() + kW * kH, src.data() + kW * kH * 5 / 4};
  const int inStride[3] = {kW, kW / 2, kW / 2};
  uint8_t* out[3] = {dst.data(), dst.data() + kW * kH, dst.data() + kW * kH * 5 / 4};
  const int outStride[3] = {kW, to == AV_PIX_FMT_NV12 ? kW : kW / 2, kW / 2};
  for (auto _ : state) benchmark::DoNotOptimize(sws_scale(ctx, in, inStride, 0, kH, out, outStride));
  sws_freeContext(ctx);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Swscale1080p, CopyI420, AV_PIX_FMT_YUV420P)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Swscale1080p, ConvertToNV12, AV_PIX_FMT_NV12)->Unit(benchmark::kMicrosecond);

// 20 ms of 48 kHz stereo pulled from the playout mix.
void BM_GetCustomAudioRenderingFrame(benchmark::State& state) {
  auto cloud = kivo::api::KIVOCloudImpl::initInternal();
  cloud->enableCustomAudioRendering(true);
  cloud->_queue->Sync([] {}).wait();
  std::vector<uint8_t> pcm(3840);
  kivo::api::KIVOAudioFrame frame;
  frame.data = std::span<const uint8_t>(pcm.data(), pcm.size());
  frame.sampleRate = 48000;
  frame.channels = 2;
  for (auto _ : state) {
    cloud->getCustomAudioRenderingFrame(frame);
    benchmark::DoNotOptimize(pcm.data());
  }
  state.SetItemsProcessed(state.iterations());
  cloud->destroyClean();
  cloud->_queue->Sync([] {}).wait();
}
BENCHMARK(BM_GetCustomAudioRenderingFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
