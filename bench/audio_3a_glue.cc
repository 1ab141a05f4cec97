// Cost of the 3A glue around the processor (the default pass-through
// processor, so only the glue is measured):
// - the in-line route per captured 10 ms frame (re-cutting into 20 ms mono
//   pieces and back);
// - the worker route as the audio I/O thread pays it (one copy into a
//   buffer and one queue push), with "dropped" frames the worker could not
//   take;
// - the worker's capture-to-delivery latency, "p50_us" and "p99_us";
// - the playout preprocessor per device period of 240 and 960 frames.
// "allocs" counts heap allocations per frame on the calling thread once
// formats are stable (malloc is interposed in this program; must read 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "audio/engine/audio_frame.h"
#include "audio/processing/audio_3a_processor_manager.h"
#include "audio/processing/audio_play_preprocessor.h"
#include "support/alloc_counter.h"

using kivo_bench::g_allocations;

namespace {

using zvmorvik::AudioFrame;
using zvmorvik::audio::Audio3aProcessorDelegate;
using zvmorvik::audio::Audio3aProcessorManager;
using zvmorvik::audio::Audio3aStrategyResult;
using zvmorvik::audio::AudioPlayPreprocessedDelegate;
using zvmorvik::audio::AudioPlayPreprocessor;
using Clock = std::chrono::steady_clock;

// 10 ms of a tone at 48 kHz, interleaved over `channels`.
AudioFrame Block(int channels) {
  const int n = 480;
  AudioFrame frame(n * channels * 2);
  auto* p = reinterpret_cast<int16_t*>(frame.data);
  for (int i = 0; i < n; ++i) {
    const auto v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 1000 * i / 48000.0));
    for (int c = 0; c < channels; ++c) p[i * channels + c] = v;
  }
  frame.length = frame.capacity;
  frame.sample_rate = 48000;
  frame.channels = static_cast<uint32_t>(channels);
  frame.bits_per_sample = 16;
  frame.frame_len_ms = 10;
  return frame;
}

class Device : public Audio3aProcessorDelegate {
 public:
  explicit Device(bool sync) {
    result_.config.aec_level = 100;
    result_.config.ans_level = 100;
    result_.sync_enabled = sync;
  }
  Audio3aStrategyResult onGet3aStrategy() override { return result_; }
  void onSend3aProcessedData(AudioFrame* frame) override {
    delivered_at[frame->timestamp_ms % kSlots] = Clock::now().time_since_epoch().count();
    delivered.fetch_add(1, std::memory_order_release);
  }
  static constexpr size_t kSlots = 1 << 16;
  std::vector<int64_t> delivered_at = std::vector<int64_t>(kSlots);
  std::atomic<int64_t> delivered{0};

 private:
  Audio3aStrategyResult result_;
};

void BM_SyncRoute10msFrame(benchmark::State& state) {
  auto device = std::make_shared<Device>(true);
  auto manager = Audio3aProcessorManager::Create();
  manager->setProcessedDataDelegate(device);
  manager->start(48000, 32000);
  const AudioFrame source = Block(static_cast<int>(state.range(0)));
  AudioFrame frame(source.capacity);
  auto run = [&] {
    frame.Deepcopy(source);
    manager->processCaptureData(&frame);
  };
  for (int i = 0; i < 500; ++i) run();  // formats settle, rings wrap once
  g_allocations = 0;
  kivo_bench::SetCountingThisThread(true);
  int64_t frames = 0;
  for (auto _ : state) {
    run();
    ++frames;
  }
  kivo_bench::SetCountingThisThread(false);
  state.counters["allocs"] = static_cast<double>(g_allocations.load()) / std::max<int64_t>(frames, 1);
  state.SetItemsProcessed(frames);
  manager->stop();
}
BENCHMARK(BM_SyncRoute10msFrame)->Arg(1)->Arg(2);

// Batches of 16 frames (half the buffers) timed on the calling thread; the
// worker drains between batches outside the timing, so no frame is dropped.
void BM_AsyncRouteIoThread10msFrame(benchmark::State& state) {
  constexpr int kBatch = 16;
  auto device = std::make_shared<Device>(false);
  auto manager = Audio3aProcessorManager::Create();
  manager->setProcessedDataDelegate(device);
  manager->start(48000, 32000);
  while (!manager->asyncProcessor()->isStarted()) std::this_thread::yield();
  AudioFrame frame = Block(static_cast<int>(state.range(0)));
  for (int i = 0; i < 500; ++i) {
    manager->processCaptureData(&frame);
    if (i % 16 == 15) {
      while (device->delivered.load() < (i + 1) / 2) std::this_thread::yield();
    }
  }
  g_allocations = 0;
  const uint64_t dropped_before = manager->asyncProcessor()->dropped_frame_count();
  int64_t frames = 0;
  for (auto _ : state) {
    kivo_bench::SetCountingThisThread(true);
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) manager->processCaptureData(&frame);
    const auto elapsed = Clock::now() - start;
    kivo_bench::SetCountingThisThread(false);
    frames += kBatch;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count() / kBatch);
    // 10 ms frames come out in 20 ms pieces.
    const int64_t want = (500 + frames) / 2;
    while (device->delivered.load(std::memory_order_acquire) < want) std::this_thread::yield();
  }
  state.counters["allocs"] = static_cast<double>(g_allocations.load()) / std::max<int64_t>(frames, 1);
  state.counters["dropped"] = static_cast<double>(manager->asyncProcessor()->dropped_frame_count() - dropped_before);
  manager->stop();
}
BENCHMARK(BM_AsyncRouteIoThread10msFrame)->Arg(1)->Arg(2)->UseManualTime();

// One 20 ms frame at a time, waiting for its delivery: the worker's wake-up,
// reframing, two conversions and the hand-over.
void BM_AsyncCaptureToDeliveryLatency(benchmark::State& state) {
  auto device = std::make_shared<Device>(false);
  auto manager = Audio3aProcessorManager::Create();
  manager->setProcessedDataDelegate(device);
  manager->start(48000, 32000);
  while (!manager->asyncProcessor()->isStarted()) std::this_thread::yield();
  AudioFrame frame(1920 * 2);
  {
    AudioFrame a = Block(2), b = Block(2);
    frame.AppendData(a.data, a.length);
    frame.AppendData(b.data, b.length);
    frame.length = 3840;
    frame.sample_rate = 48000;
    frame.channels = 2;
    frame.bits_per_sample = 16;
  }
  std::vector<double> latencies_us;
  uint32_t index = 0;
  for (auto _ : state) {
    frame.timestamp_ms = index;
    const int64_t before = device->delivered.load(std::memory_order_acquire);
    const int64_t sent = Clock::now().time_since_epoch().count();
    manager->processCaptureData(&frame);
    while (device->delivered.load(std::memory_order_acquire) == before) std::this_thread::yield();
    latencies_us.push_back((device->delivered_at[index % Device::kSlots] - sent) / 1000.0);
    ++index;
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  if (!latencies_us.empty()) {
    state.counters["p50_us"] = latencies_us[latencies_us.size() / 2];
    state.counters["p99_us"] = latencies_us[std::min(latencies_us.size() - 1, latencies_us.size() * 99 / 100)];
  }
  manager->stop();
}
BENCHMARK(BM_AsyncCaptureToDeliveryLatency)->UseRealTime();

class PlayoutSource : public AudioPlayPreprocessedDelegate {
 public:
  void onGetDataToPlayPreprocess(AudioFrame* frame) override {
    auto* p = reinterpret_cast<int16_t*>(frame->data);
    for (int i = 0; i < frame->length / 2; ++i) p[i] = static_cast<int16_t>(phase_++ * 37);
  }

 private:
  int phase_ = 0;
};

void BM_PreprocessorGetData(benchmark::State& state) {
  auto source = std::make_shared<PlayoutSource>();
  AudioPlayPreprocessor pre(source, 0);
  const int period = static_cast<int>(state.range(0));
  const int bits = static_cast<int>(state.range(1));
  AudioFrame frame(period * 2 * bits / 8);
  frame.length = frame.capacity;
  frame.sample_rate = 48000;
  frame.channels = 2;
  frame.bits_per_sample = static_cast<uint32_t>(bits);
  for (int i = 0; i < 50; ++i) pre.getData(&frame);
  g_allocations = 0;
  kivo_bench::SetCountingThisThread(true);
  int64_t calls = 0;
  for (auto _ : state) {
    pre.getData(&frame);
    benchmark::DoNotOptimize(frame.data);
    ++calls;
  }
  kivo_bench::SetCountingThisThread(false);
  state.counters["allocs"] = static_cast<double>(g_allocations.load()) / std::max<int64_t>(calls, 1);
  state.SetItemsProcessed(calls);
}
BENCHMARK(BM_PreprocessorGetData)->Args({240, 16})->Args({960, 16})->Args({240, 32})->Args({960, 32});

}  // namespace
