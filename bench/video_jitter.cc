// The remote video path's per-frame costs:
// - Push / Pull: ns per PushFrame and per PullFrame of the room-call jitter
//   buffer at 25 and 30 fps with 1 and 4 streams (the fake clock steps one
//   frame per iteration, so every pull finds a due frame; the time is
//   taken per call).
// - ThreadCpu: CPU time of the "video_jitter_buffer" thread (getrusage of
//   that thread, read from the decoder sink it calls) per second of a real
//   25 fps stream, in the counter cpu_ms_per_s.
// - GetFrameQp: ns per frame of the QP reader on x264 frames at 720p and
//   1080p, I and P frames apart.
// - FrameQuality: ns per ZVCAVQuality::getVideoFrameQuality on 720p frames.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/sink/zvc_sink_manager.h"
#include "base/status/zvc_status_recorder.h"
#include "base/time/zvc_clock.h"
#include "video/codec/h264_qp_parser.h"
#include "video/codec/zvc_av_quality.h"
#include "video/codec/zvc_rtc_video_jitter_buffer.h"
#include "video/h264_fixtures.h"

namespace {

using namespace zvmorvik;
using Clock = std::chrono::steady_clock;

// The index alone fixes type, id and time, so identical indexes give identical frames on every
// stream. Every 50th frame gets type 0, the others type 1, and ids start at 1. With step 40, index
// 2 yields pid 3 and pts 1080.
ZVSVideoFrame Frame(uint64_t i, uint32_t step, const ZVCopyOnWriteBuffer& payload) {
  ZVSVideoFrame f;
  f.stream_type = 2;
  f.profile_type = 1;
  f.frame_type = i % 50 == 0 ? 0 : 1;
  f.data = payload;
  f.pid = i + 1;
  f.dts = f.pts = 1000 + step * static_cast<uint32_t>(i);
  return f;
}

// One stream's buffer with a threadless loop.
std::vector<std::shared_ptr<ZVCRTCVideoJitterBuffer>> Buffers(int streams) {
  std::vector<std::shared_ptr<ZVCRTCVideoJitterBuffer>> out;
  for (int s = 0; s < streams; ++s) {
    auto jb = std::make_shared<ZVCRTCVideoJitterBuffer>();
    // Set before Start, so that the benchmark's own PullFrame calls drive the buffer.
    jb->SetThreadlessForTesting(true);
    jb->Start(std::to_string(9000 + s), KivoStreamTypeBigVideo, nullptr);
    out.push_back(jb);
  }
  return out;
}

void PushPull(benchmark::State& state, bool measure_push) {
  const int fps = static_cast<int>(state.range(0));
  const int streams = static_cast<int>(state.range(1));
  // Integer division: 25 fps gives 40 ms and 30 fps gives 33 ms. Timestamps and the fake clock
  // both advance by this same step, so the truncation cannot make them drift apart.
  const uint32_t step = 1000 / static_cast<uint32_t>(fps);
  FakeClock clock;
  // Installed before the buffers are created, so they run on fake time from the start.
  SetClockSourceForTesting(&clock);
  auto buffers = Buffers(streams);
  const std::vector<uint8_t> bytes(4000, 0x5A);
  const ZVCopyOnWriteBuffer payload(bytes.data(), bytes.size());
  uint64_t i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (measure_push) {
      for (auto& jb : buffers) benchmark::DoNotOptimize(jb->PushFrame(Frame(i, step, payload)));
    }
    const auto t1 = Clock::now();
    // In a pull run the pushes fall between t1 and t2, outside the measured span. Both modes push
    // and pull once per stream each iteration, so frames do not pile up while pushes are timed.
    if (!measure_push) {
      for (auto& jb : buffers) jb->PushFrame(Frame(i, step, payload));
    }
    const auto t2 = Clock::now();
    for (auto& jb : buffers) benchmark::DoNotOptimize(jb->PullFrame());
    const auto t3 = Clock::now();
    const auto ns = measure_push ? (t1 - t0) : (t3 - t2);
    // The span covers one call per stream, so dividing gives the cost of a single call: 800 ns
    // over 4 streams reports 200 ns. For pushes it includes building the frame.
    state.SetIterationTime(std::chrono::duration<double>(ns).count() / streams);
    clock.AdvanceMs(step);
    ++i;
  }
  for (auto& jb : buffers) jb->Stop();
  // The clock is a local of this function, so it is uninstalled before it goes out of scope, after
  // the buffers have stopped.
  SetClockSourceForTesting(nullptr);
}

void BM_Push(benchmark::State& state) { PushPull(state, true); }
void BM_Pull(benchmark::State& state) { PushPull(state, false); }
BENCHMARK(BM_Push)->ArgsProduct({{25, 30}, {1, 4}})->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Pull)->ArgsProduct({{25, 30}, {1, 4}})->UseManualTime()->Unit(benchmark::kNanosecond);

class CpuSink : public ZVIVideoDecodeDataSink {
 public:
  // RUSAGE_THREAD counts only the calling thread, so the reading belongs to whichever thread
  // delivers the frame. The total is stored before the frame count rises, so a reader that sees a
  // non-zero count also finds a valid CPU value.
  void OnReceiveVideoFrame(ZVSVideoFrame&) override {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    cpu_us = r.ru_utime.tv_sec * 1000000LL + r.ru_utime.tv_usec + r.ru_stime.tv_sec * 1000000LL + r.ru_stime.tv_usec;
    frames.fetch_add(1);
  }
  int32_t OnRequestVideoDecoderCacheNum() override { return 2; }
  void OnSetHWCacheFrameCount(uint32_t, uint32_t) override {}
  std::atomic<long long> cpu_us{0};
  std::atomic<int> frames{0};
};

void BM_ThreadCpu(benchmark::State& state) {
  const std::vector<uint8_t> bytes(4000, 0x5A);
  const ZVCopyOnWriteBuffer payload(bytes.data(), bytes.size());
  for (auto _ : state) {
    auto sink = std::make_shared<CpuSink>();
    ZVCSinkManager::Instance()->Reg(SINK_VIDEO_DECODE_DATA, std::static_pointer_cast<ZVIVideoDecodeDataSink>(sink),
                                    "9100", 2, 0);
    auto jb = std::make_shared<ZVCRTCVideoJitterBuffer>();
    jb->Start("9100", KivoStreamTypeBigVideo, nullptr);
    const auto start = Clock::now();
    // Negative means no baseline yet. The baseline is the thread's CPU total at the first push
    // after which a delivered frame is seen, which keeps start-up cost out of the result.
    long long first_cpu = -1;
    for (uint64_t i = 0; i < 75; ++i) {  // 3 s at 25 fps
      jb->PushFrame(Frame(i, 40, payload));
      if (first_cpu < 0 && sink->frames.load() > 0) first_cpu = sink->cpu_us.load();
      // Deadlines are measured from the start, not from the previous wake-up, so late wake-ups do
      // not accumulate; the last one falls at 3000 ms.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * (i + 1)));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    jb->Stop();
    ZVCSinkManager::Instance()->Unreg(SINK_VIDEO_DECODE_DATA, std::static_pointer_cast<ZVIVideoDecodeDataSink>(sink),
                                      "9100", 2);
    // Microseconds become milliseconds, then a rate: 45000 µs over 3 s gives 15. The clamp turns a
    // baseline that was never taken into zero.
    state.counters["cpu_ms_per_s"] = static_cast<double>(sink->cpu_us.load() - std::max(0LL, first_cpu)) / 1000.0 /
                                     seconds;
    state.counters["frames"] = sink->frames.load();
  }
}
BENCHMARK(BM_ThreadCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each size is encoded once and kept for the whole process, so later callers skip the encoding and
// may hold pointers into the returned vector.
const std::vector<kivo::test::EncodedFrame>& Frames(int height) {
  static std::vector<kivo::test::EncodedFrame> f720, f1080;
  auto& f = height == 720 ? f720 : f1080;
  if (f.empty()) {
    kivo::test::X264Options o;
    o.width = height == 720 ? 1280 : 1920;
    o.height = height;
    o.frames = 30;
    o.keyint = 10;
    o.bitrate_kbps = height == 720 ? 1500 : 3000;
    f = kivo::test::EncodeX264(o);
  }
  return f;
}

void BM_GetFrameQp(benchmark::State& state) {
  const int height = static_cast<int>(state.range(0));
  const bool key = state.range(1) != 0;
  std::vector<const kivo::test::EncodedFrame*> picked;
  for (const auto& f : Frames(height)) {
    if (f.key == key) picked.push_back(&f);
  }
  H264Context ctx;
  // The whole sequence runs through the context in order before timing, because the picked subset
  // may leave out the frames that carry those sets.
  for (const auto& f : Frames(height)) GetFrameQp(0, f.bytes.data(), f.bytes.size(), &ctx);  // parameter sets
  size_t k = 0, bytes = 0;
  for (auto _ : state) {
    // Cycles through the picked frames; the modulo needs at least one of the requested kind.
    const auto* f = picked[k++ % picked.size()];
    benchmark::DoNotOptimize(GetFrameQp(0, f->bytes.data(), f->bytes.size(), &ctx));
    bytes += f->bytes.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(std::string(key ? "I" : "P") + " " + std::to_string(height) + "p");
}
BENCHMARK(BM_GetFrameQp)->ArgsProduct({{720, 1080}, {1, 0}});

void BM_FrameQuality(benchmark::State& state) {
  auto* store = ZVCStatusRecorder::sharedInstance();
  store->startRecord("9200");
  // Width sits in the upper 16 bits and height in the lower: 1280 and 720 pack to 83886800. User
  // and stream type match those given to setUserID below.
  store->setValue("9200", ZVCStatusRecorder::MakeKey(5003, 2), static_cast<long long>((1280 << 16) | 720));
  ZVCAVQuality quality;
  quality.setUserID("9200", 2, false);
  const auto& frames = Frames(720);
  uint64_t now = 1000;
  size_t k = 0;
  for (auto _ : state) {
    const auto& f = frames[k++ % frames.size()];
    benchmark::DoNotOptimize(quality.getVideoFrameQuality(now, f.key ? 0 : 1, f.bytes.data(), f.bytes.size()));
    now += 40;
    // Every 50 frames is 2000 ms of simulated time at 40 ms a frame. This call runs inside the
    // timed loop, so its cost is spread over the per-frame figure.
    if (k % 50 == 0) quality.freshVideoQuality(now);
  }
  store->stopRecord("9200");
}
BENCHMARK(BM_FrameQuality);

}  // namespace
