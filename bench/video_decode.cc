// The remote video decode path's per-frame costs:
// - HWDecoder: ms per frame through ZVCHWVideoDecoder (NAL walk, AVCC
//   rewrite, the decompression stand-in's Annex-B rewrite, libavcodec, the
//   NV12 copy-out into pooled buffers, reordering) at 640x360 and 1280x720;
// - StandIn: the decompression session alone on prepared AVCC samples;
// - Libavcodec: plain libavcodec on the same Annex-B stream (the floor);
//   the difference is the stand-in's and the decoder's own cost;
// - SWDecoder: ms per frame through ZVCSWVideoDecoder (padded input copy,
//   libavcodec, one copy of each picture into a new NV12 buffer) with one
//   thread (needSortFrame false, arg 0) and frame threading (arg 1), against
//   the 33 ms frame budget; LibavcodecThreaded is plain frame-threaded
//   libavcodec on the same stream;
// - Convert: ZVCVideoUtils conversions per 720p frame (NV12->BGRA,
//   BGRA->NV12, I420->NV12), and libswscale on the first two when present.
// Streams: x264 main profile with B-frames, GOP 60, QP 26, 60 frames.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#ifdef KIVO_BENCH_HAS_SWSCALE
#include <libswscale/swscale.h>
#endif
}

#include "platform/media/video_toolbox.h"
#include "video/codec/zvc_hw_video_decoder.h"
#include "video/codec/zvc_sw_video_decoder.h"
#include "video/codec/zvc_video_decoder_util.h"
#include "video/codec/zvc_video_utils.h"
#include "video/h264_fixtures.h"

namespace {

using namespace zvmorvik;
namespace platform = kivo::platform;

// Each size is encoded on first request and kept in a function static, so encoding stays outside
// the timed loops and later calls return the same vector. Any width other than 640 shares the
// 720-line slot. Nothing locks the statics, so callers must stay on one thread.
const std::vector<kivo::test::EncodedFrame>& Stream(int width) {
  static std::vector<kivo::test::EncodedFrame> small, large;
  auto& s = width == 640 ? small : large;
  if (s.empty()) {
    kivo::test::X264Options o;
    o.width = width;
    o.height = width == 640 ? 360 : 720;
    o.frames = 60;
    o.keyint = 60;
    o.bframes = 2;
    o.qp = 26;
    s = kivo::test::EncodeX264(o);
  }
  return s;
}

// The counter multiplies the value by the iteration count, divides by the measured time and
// inverts the result. With 60 frames, 10 iterations and 1.2 s, 0.06 * 10 / 1.2 is 0.5, which
// inverts to 2 ms per frame. The frames argument must therefore be the number handled in one
// iteration.
void MsPerFrame(benchmark::State& state, size_t frames) {
  state.counters["ms_per_frame"] =
      benchmark::Counter(static_cast<double>(frames) / 1000.0,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The stream of `width` as the jitter buffer hands it to a decoder: key
// flags, 40 ms presentation steps and decode order.
std::vector<ZVSFramePtr> PushedFrames(int width) {
  const auto& frames = Stream(width);
  std::vector<ZVSFramePtr> pushed;
  for (size_t i = 0; i < frames.size(); ++i) {
    auto f = std::make_shared<ZVSFrame>();
    f->frameType = frames[i].key ? 0 : 1;
    // The picture number becomes milliseconds here. The cast is unsigned, so the stream's pts must
    // not be negative.
    f->pts = static_cast<uint64_t>(frames[i].pts) * 40;
    // The loop index serves as the decode clock because the frames are stored in decode order.
    // With B-frames the two clocks differ: the third frame in the vector with pts 1 gets dts 80
    // but pts 40.
    f->dts = i * 40;
    f->frameData = ZVCopyOnWriteBuffer(frames[i].bytes.data(), frames[i].bytes.size());
    pushed.push_back(f);
  }
  return pushed;
}

// Pictures are dropped on arrival, so no consumer work is added to the decoder figures.
class NullDelegate : public ZVIVideoDecoderDelegate {
 public:
  void onDecodeFrame(const platform::CMSampleBufferRef&, int64_t, int64_t, uint64_t, uint64_t, uint64_t, uint8_t,
                     uint64_t) override {}
};

void BM_HWDecoder(benchmark::State& state) {
  // The frames are built and copied before the timed loop, and the same objects are pushed again
  // in each iteration.
  const std::vector<ZVSFramePtr> pushed = PushedFrames(static_cast<int>(state.range(0)));
  auto delegate = std::make_shared<NullDelegate>();
  ZVCHWVideoDecoder decoder;
  decoder.setDelegate(delegate);
  decoder.outFormat = 3;
  decoder.start(false);
  for (auto _ : state) {
    // One iteration is a full pass over the clip through one long-lived decoder. Timestamps
    // therefore jump back at each new pass, from dts 2360 to 0 with 60 frames.
    for (const auto& f : pushed) decoder.pushNal(f);
  }
  // The statistics are read after the last pass and used only as ratios, so they do not depend on
  // how many iterations ran.
  const auto stats = decoder.sessionStatsForTesting();
  MsPerFrame(state, pushed.size());
  // Without any picture the ratio would divide by zero, so it reports 0. As an example, 594 reused
  // buffers in 600 pictures give 99.
  state.counters["pool_reuse_pct"] =
      stats.pictures ? 100.0 * static_cast<double>(stats.poolReused) / static_cast<double>(stats.pictures) : 0;
  state.counters["copied_bytes_per_frame"] =
      stats.samples ? static_cast<double>(stats.annexBBytes + stats.copiedBytes) / static_cast<double>(stats.samples) : 0;
}
BENCHMARK(BM_HWDecoder)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

void Callback(void*, void*, platform::OSStatus, uint32_t, platform::CVImageBufferRef, platform::CMTime, platform::CMTime) {}

// The Annex-B stream is turned into length-prefixed samples first, so the timed loop holds only
// the wrapping of each sample and the session's decode call.
void BM_StandIn(benchmark::State& state) {
  const auto& frames = Stream(static_cast<int>(state.range(0)));
  std::vector<std::vector<uint8_t>> samples;
  std::vector<std::vector<uint8_t>> sets;
  for (const auto& e : frames) {
    ZVSFrame f;
    f.frameData = ZVCopyOnWriteBuffer(e.bytes.data(), e.bytes.size());
    std::vector<uint8_t> avcc;
    ZVCVideoDecoderUtil::enumAllNal(f, [&](const uint8_t* nal, int64_t len, int32_t kind) {
      // The first two units of kind 3 or above are kept as the parameter sets, in stream order.
      // They are also appended to the sample below like the other units.
      if (kind >= 3 && sets.size() < 2) sets.emplace_back(nal, nal + len);
      const uint32_t n = static_cast<uint32_t>(len);
      // The length goes in front as four bytes, highest first: 300 bytes give 00 00 01 2C. The
      // width must match the 4 passed when the format description is created.
      avcc.insert(avcc.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
      avcc.insert(avcc.end(), nal, nal + len);
    });
    samples.push_back(std::move(avcc));
  }
  // Both entries must exist, so the stream has to carry at least two units of kind 3 or above. The
  // pointers refer into sets, which must not change while they are in use.
  const uint8_t* p[2] = {sets[0].data(), sets[1].data()};
  const size_t n[2] = {sets[0].size(), sets[1].size()};
  platform::CMVideoFormatDescriptionRef format;
  platform::CMVideoFormatDescriptionCreateFromH264ParameterSets(2, p, n, 4, &format);
  platform::VTDecompressionOutputCallbackRecord cb{&Callback, nullptr};
  platform::VTDecompressionSessionRef session;
  platform::VTDecompressionSessionCreate(format, nullptr, nullptr, &cb, &session);
  for (auto _ : state) {
    for (const auto& s : samples) {
      platform::CMBlockBufferRef block;
      // The block is made over memory that belongs to samples, which outlives the loop and is not
      // modified in it.
      platform::CMBlockBufferCreateWithMemoryBlock(s.data(), s.size(), &block);
      platform::CMSampleBufferRef sample;
      const size_t size = s.size();
      platform::CMSampleBufferCreate(block, true, format, 1, 0, nullptr, 1, &size, &sample);
      platform::VTDecompressionSessionDecodeFrame(session, sample, 0, nullptr, nullptr);
    }
  }
  MsPerFrame(state, samples.size());
}
BENCHMARK(BM_StandIn)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

// Plain libavcodec over the same stream: one thread with low delay, or
// frame threading with the library's own thread count.
void RunLibavcodec(benchmark::State& state, bool frame_threads) {
  const auto& frames = Stream(static_cast<int>(state.range(0)));
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (frame_threads) {
    // The threading fields and flags must be set before avcodec_open2, which sets up the decoder's
    // threads from them.
    ctx->thread_type = FF_THREAD_FRAME;
    // Zero lets libavcodec choose the count. Opening the codec replaces it with the number chosen,
    // which the "threads" counter reads after the run.
    ctx->thread_count = 0;
  } else {
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  }
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<std::vector<uint8_t>> padded;
  for (const auto& e : frames) {
    std::vector<uint8_t> b(e.bytes);
    // libavcodec's bitstream reader may read past the end of the data, so each packet is followed
    // by zeroed padding. The packet size set in the loop leaves the padding out.
    b.resize(e.bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    padded.push_back(std::move(b));
  }
  for (auto _ : state) {
    for (size_t i = 0; i < padded.size(); ++i) {
      // The packet only points at the vector's bytes and holds no buffer reference, so padded
      // stays the owner and av_packet_free does not release them.
      pkt->data = padded[i].data();
      pkt->size = static_cast<int>(frames[i].bytes.size());
      // Finished pictures are taken out after each packet until none is ready, which keeps the
      // decoder able to accept the next one. There is no drain between passes, so pictures held
      // back by frame threading come out during the next pass.
      avcodec_send_packet(ctx, pkt);
      while (avcodec_receive_frame(ctx, frame) == 0) av_frame_unref(frame);
    }
  }
  MsPerFrame(state, padded.size());
  if (frame_threads) state.counters["threads"] = ctx->thread_count;
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}

void BM_Libavcodec(benchmark::State& state) { RunLibavcodec(state, false); }
BENCHMARK(BM_Libavcodec)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

// This is only reported beside ms_per_frame for comparison; no benchmark stops or fails on it.
constexpr double kFrameBudgetMs = 33;

void BM_SWDecoder(benchmark::State& state) {
  const std::vector<ZVSFramePtr> pushed = PushedFrames(static_cast<int>(state.range(0)));
  auto delegate = std::make_shared<NullDelegate>();
  ZVCSWVideoDecoder decoder;
  decoder.setDelegate(delegate);
  decoder.outFormat = 3;
  // The second argument selects the mode, and it is set before start like the other options.
  decoder.needSortFrame = state.range(1) != 0;
  decoder.start(false);
  for (auto _ : state) {
    for (const auto& f : pushed) decoder.pushNal(f);
  }
  MsPerFrame(state, pushed.size());
  state.counters["budget_ms"] = kFrameBudgetMs;
  state.counters["threads"] = decoder.ffDecoderForTesting().GetThreadCount();
}
// Wall-clock time is used because frame threads decode outside the benchmark's thread, whose CPU
// time would leave their work out.
BENCHMARK(BM_SWDecoder)
    ->Args({640, 0})
    ->Args({1280, 0})
    ->Args({640, 1})
    ->Args({1280, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LibavcodecThreaded(benchmark::State& state) {
  RunLibavcodec(state, true);
  state.counters["budget_ms"] = kFrameBudgetMs;
}
BENCHMARK(BM_LibavcodecThreaded)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond)->UseRealTime();

// Returns a 1280x720 buffer filled with a repeating byte pattern, so conversions read varied
// values instead of a flat picture.
platform::CVPixelBufferRef Buffer(platform::OSType format) {
  platform::CVPixelBufferAttributes a;
  a.width = 1280;
  a.height = 720;
  a.pixelFormat = format;
  platform::CVPixelBufferRef b;
  platform::CVPixelBufferCreate(a, &b);
  // A packed format may report no planes, so at least plane 0 is filled.
  for (size_t p = 0; p < std::max<size_t>(1, b->planeCount()); ++p) {
    uint8_t* d = b->planeAddress(p);
    // The count uses bytesPerRow, so any padding at the end of the rows is written too.
    for (size_t i = 0; i < b->plane(p).bytesPerRow * static_cast<size_t>(b->plane(p).height); ++i) {
      // The value wraps at 256 and is shifted by the plane number: byte 40 of plane 1 is 281,
      // stored as 25.
      d[i] = static_cast<uint8_t>(i * 7 + p);
    }
  }
  return b;
}

// 0 NV12->BGRA, 1 BGRA->NV12, 2 I420->NV12.
void BM_Convert(benchmark::State& state) {
  const platform::OSType nv12 = platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
  const platform::OSType bgra = platform::kCVPixelFormatType_32BGRA;
  const platform::OSType i420 = platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange;
  // The argument indexes both arrays, so each column is one conversion: index 1 reads BGRA and
  // writes NV12.
  const platform::OSType from[3] = {nv12, bgra, i420}, to[3] = {bgra, nv12, nv12};
  auto src = Buffer(from[state.range(0)]);
  auto dst = Buffer(to[state.range(0)]);
  // The source is never written, so each iteration converts the same picture over the previous
  // result.
  for (auto _ : state) ZVCVideoUtils::copyPixelBuffer(src, dst);
  MsPerFrame(state, 1);
}
BENCHMARK(BM_Convert)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

#ifdef KIVO_BENCH_HAS_SWSCALE
// libswscale on the same conversions: 0 NV12->BGRA, 1 BGRA->NV12.
void BM_ConvertSwscale(benchmark::State& state) {
  const bool toBgra = state.range(0) == 0;
  const platform::OSType nv12 = platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
  const platform::OSType bgra = platform::kCVPixelFormatType_32BGRA;
  auto src = Buffer(toBgra ? nv12 : bgra);
  auto dst = Buffer(toBgra ? bgra : nv12);
  // Source and destination sizes are equal, so only the pixel format changes. The context is made
  // once, outside the timed loop.
  SwsContext* sws = sws_getContext(1280, 720, toBgra ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA, 1280, 720,
                                   toBgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
  // NV12 has a second plane for the interleaved chroma, while BGRA has one plane and leaves the
  // other entries null with stride 0.
  const uint8_t* in[4] = {src->planeAddress(0), src->planeCount() > 1 ? src->planeAddress(1) : nullptr, nullptr, nullptr};
  const int inStride[4] = {static_cast<int>(src->plane(0).bytesPerRow),
                           src->planeCount() > 1 ? static_cast<int>(src->plane(1).bytesPerRow) : 0, 0, 0};
  uint8_t* out[4] = {dst->planeAddress(0), dst->planeCount() > 1 ? dst->planeAddress(1) : nullptr, nullptr, nullptr};
  const int outStride[4] = {static_cast<int>(dst->plane(0).bytesPerRow),
                            dst->planeCount() > 1 ? static_cast<int>(dst->plane(1).bytesPerRow) : 0, 0, 0};
  // The slice starts at row 0 and spans 720 rows, so one call converts the whole picture.
  for (auto _ : state) sws_scale(sws, in, inStride, 0, 720, out, outStride);
  sws_freeContext(sws);
  MsPerFrame(state, 1);
}
BENCHMARK(BM_ConvertSwscale)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
