// The pixel utilities and local recording costs:
// - NV12ToI420, BGRAToNV12, RotateNV12: MB/s of source picture at 1080p
//   through our converters, with libswscale's conversion of the same
//   pictures beside them (Swscale*; rotation has no libswscale form);
// - StillImageEncode: ms for one 720p still image through the encoder
//   front (the pause-frame path), bounded by the 2 s wait;
// - Mp4ReEncode: ms per 720p picture through the MP4 writer (scaling copy,
//   libx264, muxing) against the 33 ms interval of 30 fps.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "pipeline/zv_mp4_asset_writer.h"
#include "pipeline/zvc_pusher_util.h"

namespace {

using namespace kivo::platform;
using zvmorvik::ZVCPusherUtil;

constexpr int kW = 1920, kH = 1080;

// Draws eight vertical colour bars over the full height, so every converter works on the same
// repeatable picture.
CVPixelBufferRef Bars(int w, int h) {
  CVPixelBufferRef bgra = ZVCPusherUtil::createPixelBufferWidth(w, h, kCVPixelFormatType_32BGRA);
  uint8_t* base = CVPixelBufferGetBaseAddress(bgra);
  const size_t stride = CVPixelBufferGetBytesPerRow(bgra);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Rows are stepped by the buffer's own stride, since a row may be padded beyond 4 * w bytes.
      uint8_t* p = base + y * stride + 4 * x;
      // Multiplying before dividing gives eight equal bars: at w = 1920 each is 240 pixels wide,
      // so x = 239 falls in bar 0, x = 240 in bar 1 and x = 1919 in bar 7. The three bits of the
      // bar number switch blue, green and red between 16 and 235; bar 5 has high blue and red with
      // low green.
      const int bar = x * 8 / w;
      p[0] = (bar & 1) ? 235 : 16, p[1] = (bar & 2) ? 235 : 16, p[2] = (bar & 4) ? 235 : 16, p[3] = 255;
    }
  }
  return bgra;
}

void SetRate(benchmark::State& state, double bytesPerPicture) {
  // kIsRate divides the total by the measured time. One 1080p NV12 picture is 1920 * 1080 * 1.5 =
  // 3110400 bytes, so 100 iterations count as 311.04 MB.
  state.counters["MB/s"] = benchmark::Counter(bytesPerPicture * static_cast<double>(state.iterations()) / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_NV12ToI420(benchmark::State& state) {
  const auto nv12 = ZVCPusherUtil::newBGRAToNV12PixelBuffer(Bars(kW, kH));
  // No destination is passed in, so getting the output picture is part of the time, whereas
  // Swscale writes into one buffer made beforehand.
  for (auto _ : state) benchmark::DoNotOptimize(ZVCPusherUtil::nv12ToI420PixelBuffer(nv12));
  SetRate(state, kW * kH * 1.5);
}
BENCHMARK(BM_NV12ToI420)->Unit(benchmark::kMillisecond);

void BM_BGRAToNV12(benchmark::State& state) {
  const auto bgra = Bars(kW, kH);
  for (auto _ : state) benchmark::DoNotOptimize(ZVCPusherUtil::newBGRAToNV12PixelBuffer(bgra));
  SetRate(state, kW * kH * 4.0);
}
BENCHMARK(BM_BGRAToNV12)->Unit(benchmark::kMillisecond);

void BM_RotateNV12(benchmark::State& state) {
  const CVPixelBufferRef nv12 = ZVCPusherUtil::newBGRAToNV12PixelBuffer(Bars(kW, kH));
  CMVideoFormatDescriptionRef format;
  CMVideoFormatDescriptionCreateForImageBuffer(nv12, &format);
  // The rotation takes a sample buffer, so the picture is wrapped once before the loop, with a
  // duration of 1/30 s, presentation time 0 and no decode time.
  CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(0, 1000), kCMTimeInvalid};
  CMSampleBufferRef sample;
  CMSampleBufferCreateForImageBuffer(nv12, true, format, &timing, &sample);
  for (auto _ : state) benchmark::DoNotOptimize(ZVCPusherUtil::newSampleBufferByRotateNV12_vImage(sample, 2));
  SetRate(state, kW * kH * 1.5);
}
BENCHMARK(BM_RotateNV12)->Unit(benchmark::kMillisecond);

// libswscale on the same pictures, into buffers made once.
void Swscale(benchmark::State& state, AVPixelFormat from, AVPixelFormat to, const CVPixelBufferRef& src,
             const CVPixelBufferRef& dst, double bytes) {
  // Source and target sizes are equal, so only the pixel format changes. The context is made
  // before the loop to keep its set-up out of the timing.
  SwsContext* ctx = sws_getContext(kW, kH, from, kW, kH, to, SWS_BILINEAR, nullptr, nullptr, nullptr);
  // sws_scale takes arrays of plane pointers and strides; entries for planes a format lacks stay
  // null and zero.
  const uint8_t* in[4] = {};
  int inStride[4] = {};
  uint8_t* out[4] = {};
  int outStride[4] = {};
  // A packed picture may report zero planes; max raises that to one so that entry 0 is still
  // filled.
  for (size_t p = 0; p < std::max<size_t>(1, src->planeCount()); ++p) {
    in[p] = CVPixelBufferGetBaseAddressOfPlane(src, p);
    inStride[p] = static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(src, p));
  }
  for (size_t p = 0; p < std::max<size_t>(1, dst->planeCount()); ++p) {
    out[p] = CVPixelBufferGetBaseAddressOfPlane(dst, p);
    outStride[p] = static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(dst, p));
  }
  for (auto _ : state) benchmark::DoNotOptimize(sws_scale(ctx, in, inStride, 0, kH, out, outStride));
  sws_freeContext(ctx);
  SetRate(state, bytes);
}

void BM_SwscaleNV12ToI420(benchmark::State& state) {
  const auto nv12 = ZVCPusherUtil::newBGRAToNV12PixelBuffer(Bars(kW, kH));
  const auto i420 = ZVCPusherUtil::createPixelBufferWidth(kW, kH, kCVPixelFormatType_420YpCbCr8PlanarFullRange);
  Swscale(state, AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P, nv12, i420, kW * kH * 1.5);
}
BENCHMARK(BM_SwscaleNV12ToI420)->Unit(benchmark::kMillisecond);

void BM_SwscaleBGRAToNV12(benchmark::State& state) {
  const auto bgra = Bars(kW, kH);
  const auto nv12 = ZVCPusherUtil::createPixelBufferWidth(kW, kH, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  // The rate counts the BGRA source at 4 bytes a pixel, as BM_BGRAToNV12 does, so the two MB/s
  // figures compare directly.
  Swscale(state, AV_PIX_FMT_BGRA, AV_PIX_FMT_NV12, bgra, nv12, kW * kH * 4.0);
}
BENCHMARK(BM_SwscaleBGRAToNV12)->Unit(benchmark::kMillisecond);

void BM_StillImageEncode(benchmark::State& state) {
  const auto image = ZVCPusherUtil::createImageWithColor(zvmorvik::ZVCColor{20, 20, 20, 255}, CGSize{1280, 720});
  for (auto _ : state) {
    auto nal = ZVCPusherUtil::encodeUIImage(image, CGSize{1280, 720}, true, false);
    // A null result marks the run as failed, so its time is not taken for a valid encode.
    if (!nal) state.SkipWithError("still image encode returned none");
  }
}
BENCHMARK(BM_StillImageEncode)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Mp4ReEncode(benchmark::State& state) {
  // The process id in the name keeps benchmark processes running at the same time from writing to
  // one file.
  const std::string path = std::filesystem::temp_directory_path() / ("kivo_bench_" + std::to_string(getpid()) + ".mp4");
  const auto nv12 = ZVCPusherUtil::newBGRAToNV12PixelBuffer(Bars(1280, 720));
  auto writer = zvmorvik::ZVMP4AssetWriter::writerForPath(path, 1280 * 720 * 6, 1280, 720,
                                                         zvmorvik::AVVideoScalingModeResizeAspectFill, 0, 0, 30, "");
  int64_t pts = 0;
  for (auto _ : state) {
    writer->writeVideo(nv12, CMTimeMake(pts, 1000));
    // Times are in milliseconds (timescale 1000) and must keep rising from picture to picture; the
    // 60 iterations run from 0 to 59 * 33 = 1947 ms.
    pts += 33;
  }
  state.counters["budget_ms"] = 33;
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing.
  std::filesystem::remove(path, ec);
}
BENCHMARK(BM_Mp4ReEncode)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace
