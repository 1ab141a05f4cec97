// The local video encode path's costs:
// - StandInH264: ms per frame through the compression-session stand-in on
//   libx264 (real time: zerolatency, ABR with the hardware encoder's rate
//   limits) at 640x360 and 1280x720, against the 66.7 ms frame interval of
//   15 fps; BareX264 runs libx264 with the same settings on the same NV12
//   pictures, so the difference is the stand-in's own cost (NAL split, the
//   block-buffer copy, the callback thread);
// - StandInH265: the same through libx265 (ultrafast, zerolatency), which
//   also pays the NV12 -> YUV420P copy;
// - Latency: pictures held inside the encoder, real time and with frame
//   reordering (MaxFrameDelayCount 5);
// - HWEncoderCopies: bytes copied per output frame through ZVCHWVideoEncoder
//   (the stand-in's block buffer and the packet's Annex-B rewrite);
// - Status4002: 10 s of real-time pictures (15 fps, 1 s GOP, 600 kbps):
//   the mean deviation of status 4002 from the target.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "platform/media/video_toolbox_encode.h"
#include "video/codec/zvc_hw_video_encoder.h"
#include "video/encode_test_util.h"

namespace {

using namespace kivo::platform;

constexpr int kFps = 15;
// The clip repeats after 30 pictures, which is 2 s at 15 fps and equals the key frame interval of
// kFps * 2 used below.
constexpr int kPictures = 30;

// Here and in Kbps, any width other than 640 is treated as the 1280x720 case.
int Height(int width) { return width == 640 ? 360 : 720; }
int64_t Kbps(int width) { return width == 640 ? 600 : 1500; }

// Pictures are made on first use for each size and then shared by the benchmarks. The lock covers
// only the filling; callers read the returned vector without it, which relies on the vector never
// changing once filled.
const std::vector<CVPixelBufferRef>& Pictures(int width) {
  static std::mutex mutex;
  static std::vector<CVPixelBufferRef> small, large;
  std::lock_guard<std::mutex> lock(mutex);
  auto& v = width == 640 ? small : large;
  if (v.empty()) {
    for (int i = 0; i < kPictures; ++i) v.push_back(kivo::test::Nv12From(kivo::test::ClipPicture(width, Height(width), i)));
  }
  return v;
}

// One iteration must encode exactly one picture for this to hold. With 100 iterations in 0.5 s,
// 0.001 * 100 / 0.5 is 0.2, which inverts to 5 ms.
void Counters(benchmark::State& state) {
  state.counters["ms_per_frame"] =
      benchmark::Counter(1.0 / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["frame_interval_ms"] = 1000.0 / kFps;
}

// The output is discarded; the figures come from the session's own statistics.
struct Sink {
  static void Callback(void*, void*, OSStatus, uint32_t, const CMSampleBufferRef&) {}
};

VTCompressionSessionRef Session(int width, CMVideoCodecType codec, bool realTime, bool reordering) {
  VTCompressionSessionRef session;
  VTCompressionSessionCreate(width, Height(width), codec, &Sink::Callback, nullptr, &session);
  VTCompressionProperties p;
  p.maxKeyFrameInterval = kFps * 2;
  p.realTime = realTime;
  p.allowFrameReordering = reordering;
  p.expectedFrameRate = kFps;
  // Kilobits are counted as 1024 bits here, so 600 becomes 614400 bits per second.
  p.averageBitRate = Kbps(width) * 1024;
  if (codec == kCMVideoCodecType_H264 && !reordering) {
    // The limit is a byte count over a window of 2 s. For 600 kbps it is 199680 bytes, or 798720
    // bits per second, which is 1.3 times the average rate. H.265 and reordering sessions run
    // without it.
    p.dataRateLimits = VTDataRateLimits{Kbps(width) * 1024 * 2.6 / 8, 2.0};
  }
  p.maxFrameDelayCount = 5;
  VTSessionSetProperties(session, p);
  // Preparation is requested here, before the caller's timed loop starts.
  VTCompressionSessionPrepareToEncodeFrames(session);
  return session;
}

void RunSession(benchmark::State& state, CMVideoCodecType codec, bool realTime, bool reordering) {
  const int width = static_cast<int>(state.range(0));
  const auto& pictures = Pictures(width);
  auto session = Session(width, codec, realTime, reordering);
  int64_t i = 0;
  for (auto _ : state) {
    // Timestamps are in milliseconds. Multiplying before dividing keeps rounding from adding up:
    // pictures 0 to 3 get 0, 66, 133 and 200.
    VTCompressionSessionEncodeFrame(session, pictures[i % kPictures], CMTimeMake(i * 1000 / kFps, 1000),
                                    kCMTimeInvalid, nullptr, nullptr, nullptr);
    ++i;
  }
  // An invalid time asks for all pending pictures to be finished. This comes after the timed loop,
  // so the flush is not in ms_per_frame, and before the statistics are read, so delayed pictures
  // are counted.
  VTCompressionSessionCompleteFrames(session, kCMTimeInvalid);
  const auto stats = VTCompressionSessionGetStats(session);
  VTCompressionSessionInvalidate(session);
  Counters(state);
  state.counters["latency_frames"] = static_cast<double>(stats.maxDelayFrames);
  state.counters["block_bytes_per_frame"] = stats.samples ? double(stats.outputBytes) / double(stats.samples) : 0;
}

void BM_StandInH264(benchmark::State& state) { RunSession(state, kCMVideoCodecType_H264, true, false); }
BENCHMARK(BM_StandInH264)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

void BM_StandInH265(benchmark::State& state) { RunSession(state, kCMVideoCodecType_HEVC, true, false); }
BENCHMARK(BM_StandInH265)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

// Latency in pictures: arg 0 real time, arg 1 offline with frame reordering.
void BM_Latency(benchmark::State& state) {
  const bool reordering = state.range(1) != 0;
  // One argument drives both switches in opposite directions, so real time never runs together
  // with reordering.
  RunSession(state, kCMVideoCodecType_H264, !reordering, reordering);
}
BENCHMARK(BM_Latency)->Args({640, 0})->Args({640, 1})->Unit(benchmark::kMillisecond);

void BM_BareX264(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const auto& pictures = Pictures(width);
  x264_param_t param;
  // The preset fills the whole structure, so it has to come first and the assignments below
  // override it.
  x264_param_default_preset(&param, "veryfast", "zerolatency");
  param.i_log_level = X264_LOG_ERROR;
  param.i_width = width;
  param.i_height = Height(width);
  param.i_csp = X264_CSP_NV12;
  param.i_fps_num = kFps;
  param.i_fps_den = 1;
  // The time base of 1/1000 s makes i_pts milliseconds, the same clock as in RunSession.
  param.i_timebase_num = 1;
  param.i_timebase_den = 1000;
  param.i_keyint_max = param.i_keyint_min = kFps * 2;
  // Without scene cut detection, key pictures follow the fixed interval and not the content,
  // including the jump when the clip starts over.
  param.i_scenecut_threshold = 0;
  param.b_annexb = 0;
  // With one thread and sliced threads off, which zerolatency would turn on, the encoding runs in
  // the calling thread and its CPU time covers the work.
  param.i_threads = 1;
  param.b_sliced_threads = 0;
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = static_cast<int>(Kbps(width) * 1024 / 1000);
  // This is the session's rate limit in x264's units of 1000 bits: 600 * 1024 * 2.6 / 2 / 1000
  // gives 798. An equal buffer size holds one second at that rate.
  param.rc.i_vbv_max_bitrate = param.rc.i_vbv_buffer_size = static_cast<int>(Kbps(width) * 1024 * 2.6 / 2 / 1000);
  x264_param_apply_profile(&param, "high");
  x264_t* encoder = x264_encoder_open(&param);
  int64_t i = 0;
  for (auto _ : state) {
    const CVPixelBufferRef& b = pictures[i % kPictures];
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    for (int p = 0; p < 2; ++p) {
      // The planes point straight into the pixel buffer without a copy. x264 did not allocate
      // them, so x264_picture_clean must not be called on this picture.
      in.img.plane[p] = CVPixelBufferGetBaseAddressOfPlane(b, p);
      in.img.i_stride[p] = static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(b, p));
    }
    in.i_pts = i * 1000 / kFps;
    x264_nal_t* nals = nullptr;
    int count = 0;
    benchmark::DoNotOptimize(x264_encoder_encode(encoder, &nals, &count, &in, &out));
    ++i;
  }
  x264_encoder_close(encoder);
  Counters(state);
}
BENCHMARK(BM_BareX264)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

// The encoder delivers packets while the benchmark thread polls the counts, so both sides take the
// mutex.
class CountingDelegate : public zvmorvik::ZVIVideoEncoderDelegate {
 public:
  void onEncodeNAL(const zvmorvik::ZVSNALPacketPtr& packet, int32_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    // A null packet is not counted, so it cannot end the wait in BM_HWEncoderCopies early.
    if (!packet) return;
    ++packets;
    bytes += packet->nalData.size();
  }
  std::mutex mutex;
  uint64_t packets = 0, bytes = 0;
};

zvmorvik::ZVSVideoEncoderParam Param(int width, uint32_t gop) {
  zvmorvik::ZVSVideoEncoderParam p;
  p.width = static_cast<uint32_t>(width);
  p.height = static_cast<uint32_t>(Height(width));
  p.fps = kFps;
  p.gop = gop;
  p.profile = 3;
  p.rcMethod = 1;
  p.realtimeMode = true;
  p.isAnnexB = true;
  p.streamType = 2;
  p.firstGopIndex = 1;
  return p;
}

void BM_HWEncoderCopies(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  auto encoder = std::make_shared<zvmorvik::ZVCHWVideoEncoder>();
  auto delegate = std::make_shared<CountingDelegate>();
  encoder->setDelegate(delegate);
  encoder->setBitrate(Kbps(width));
  const auto p = Param(width, 2);
  // The delegate and bitrate are set before the start, so they are in place for the first picture.
  encoder->startWith(&p);
  const auto& pictures = Pictures(width);
  int64_t i = 0;
  for (auto _ : state) {
    CMVideoFormatDescriptionRef format;
    CMVideoFormatDescriptionCreateForImageBuffer(pictures[i % kPictures], &format);
    CMSampleTimingInfo timing{kCMTimeInvalid, CMTimeMake(i * 1000 / kFps, 1000), kCMTimeInvalid};
    CMSampleBufferRef sample;
    CMSampleBufferCreateForImageBuffer(pictures[i % kPictures], true, format, &timing, &sample);
    encoder->pushSampleBuffer(sample, static_cast<uint64_t>(i * 1000 / kFps));
    // The index is raised before the wait, so it equals the number of pictures pushed. The wait
    // ends once as many packets have arrived, which requires a packet for every picture.
    ++i;
    // One picture in flight: the time is the encode, not the queueing.
    for (;;) {
      {
        // The inner scope releases the lock before yielding, so the delegate can take it to count
        // the next packet.
        std::lock_guard<std::mutex> lock(delegate->mutex);
        if (delegate->packets >= static_cast<uint64_t>(i)) break;
      }
      std::this_thread::yield();
    }
  }
  // The session is fetched before the encoder stops, and this reference is used to read its
  // statistics afterwards.
  const auto session = encoder->sessionForTesting();
  encoder->finishPushSampleBuffer();
  encoder->stop();  // waits for the output
  const auto stats = VTCompressionSessionGetStats(session);
  Counters(state);
  std::lock_guard<std::mutex> lock(delegate->mutex);
  // Using 1 when nothing arrived avoids a division by zero.
  const double packets = delegate->packets ? double(delegate->packets) : 1;
  state.counters["block_copy_bytes_per_frame"] = stats.samples ? double(stats.outputBytes) / double(stats.samples) : 0;
  state.counters["packet_copy_bytes_per_frame"] = double(delegate->bytes) / packets;
}
// 150 iterations are five passes over the clip, or 10 s of timestamps. Real time is measured
// because this thread mostly waits for the encoder's output.
BENCHMARK(BM_HWEncoderCopies)->Arg(640)->Arg(1280)->Iterations(150)->UseRealTime()->Unit(benchmark::kMillisecond);

// 10 s of pictures at 15 fps on the wall clock; 4002 is read at each GOP.
void BM_Status4002(benchmark::State& state) {
  constexpr int64_t kTarget = 600;
  double error = 0;
  for (auto _ : state) {
    auto encoder = std::make_shared<zvmorvik::ZVCHWVideoEncoder>();
    encoder->setID("bench-4002");
    encoder->setBitrate(kTarget);
    const auto p = Param(640, 1);
    encoder->startWith(&p);
    const auto& pictures = Pictures(640);
    const auto start = std::chrono::steady_clock::now();
    double sum = 0;
    int n = 0;
    for (int i = 0; i < kFps * 10; ++i) {
      // Each deadline is computed from the common start, so a late wake-up does not delay the
      // later pictures. Picture 30 is due at exactly 2 s.
      std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t{i} * 1000000 / kFps));
      CMVideoFormatDescriptionRef format;
      CMVideoFormatDescriptionCreateForImageBuffer(pictures[i % kPictures], &format);
      CMSampleTimingInfo timing{kCMTimeInvalid, CMTimeMake(i * 1000 / kFps, 1000), kCMTimeInvalid};
      CMSampleBufferRef sample;
      CMSampleBufferCreateForImageBuffer(pictures[i % kPictures], true, format, &timing, &sample);
      encoder->pushSampleBuffer(sample, static_cast<uint64_t>(i * 1000 / kFps));
      // The first 2 s are skipped as start-up. After that the value is read two pictures into each
      // second, at pictures 32, 47 and so on to 137, which makes eight readings.
      if (i >= 2 * kFps && i % kFps == 2) {
        sum += std::abs(double(encoder->intValueForKey(4002, 2)) - kTarget);
        ++n;
      }
    }
    encoder->stop();
    // The mean absolute deviation is expressed as a percentage of the target: 30 kbps on average
    // against 600 gives 5.
    error = n ? sum / n / kTarget * 100 : 0;
  }
  state.counters["status_4002_mean_error_pct"] = error;
}
// One iteration already lasts about 10 s and is mostly sleep, so it runs once and is timed by the
// wall clock.
BENCHMARK(BM_Status4002)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
