// Cost of the capture effect chain per 20 ms frame with every slot (speed,
// reverb, voice changer) filled by stand-in effectors of realistic weight
// (a per-sample filter each), at 48 kHz mono and stereo:
// - "same_length": the effects keep the length, so the output ring is idle;
// - "double_length": the speed slot doubles the output (like a rate of 0.5),
//   so every frame goes through the ring and the surplus is fetched with
//   GetAudioFrame.
// Counters: "allocs_per_frame" (malloc, calloc and realloc calls, C++ new
// included, after warm-up; expected 0: output frames grow once),
// "ring_bytes_per_frame" (bytes written into the output ring; 0 while
// lengths stay) and "x_realtime" (seconds of audio processed per second).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/effects/audio_effector_base.h"
#include "audio/effects/audio_effector_processor.h"
#include "audio/effects/audio_reverb_effector.h"
#include "audio/engine/audio_frame.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

// Every allocation of the process passes here (the chain's frames use the C
// allocator, the rest C++ new, which calls malloc).
extern "C" {
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t count, size_t size) noexcept;
void* __libc_realloc(void* ptr, size_t size) noexcept;

void* malloc(size_t size) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* ptr, size_t size) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(ptr, size);
}
}

namespace {

using zvmorvik::AudioFrame;
using zvmorvik::AudioChangerType;
using zvmorvik::ReverbType;
using zvmorvik::audio::AudioEffectorBase;
using zvmorvik::audio::AudioEffectorProcessor;

// A one-pole low-pass per channel; optionally writes every output sample
// twice.
class FilterEffector : public AudioEffectorBase {
 public:
  FilterEffector(uint32_t rate, uint32_t channels, float coefficient, bool doubles)
      : AudioEffectorBase(10, rate, channels),
        channels_(channels),
        coefficient_(coefficient),
        doubles_(doubles),
        state_(channels, 0.0f) {}

  bool ShouldProcessEffect(const AudioFrame& frame) override { return frame.length > 0; }

  int ProcessEffect(const uint8_t* data, unsigned int length, AudioFrame* out) override {
    CheckToExtendAudioFrame(out, doubles_ ? 2 * length : length);
    const unsigned int count = length / 2;
    int16_t* dst = reinterpret_cast<int16_t*>(out->data + out->length);
    unsigned int written = 0;
    for (unsigned int i = 0; i < count; ++i) {
      int16_t in;
      memcpy(&in, data + 2 * i, 2);
      float& s = state_[i % channels_];
      s += coefficient_ * (static_cast<float>(in) - s);
      const auto v = static_cast<int16_t>(s);
      dst[written++] = v;
      if (doubles_) dst[written++] = v;
    }
    out->length += static_cast<int32_t>(written * 2);
    return 0;
  }

 private:
  uint32_t channels_;
  float coefficient_;
  bool doubles_;
  std::vector<float> state_;
};

class BenchProcessor : public AudioEffectorProcessor {
 public:
  explicit BenchProcessor(bool speed_doubles) : speed_doubles_(speed_doubles) {}

 protected:
  std::unique_ptr<AudioEffectorBase> CreateReverbEffector(ReverbType, _ZVESampleRate rate,
                                                          _ZVEChannelsPerSample channels) override {
    return std::make_unique<FilterEffector>(rate, channels, 0.5f, false);
  }
  std::unique_ptr<AudioEffectorBase> CreateChangerEffector(
      AudioChangerType, _ZVESampleRate rate, _ZVEChannelsPerSample channels) override {
    return std::make_unique<FilterEffector>(rate, channels, 0.8f, false);
  }
  std::unique_ptr<AudioEffectorBase> CreateSpeedEffector(
      float, float, _ZVESampleRate rate, _ZVEChannelsPerSample channels) override {
    return std::make_unique<FilterEffector>(rate, channels, 0.9f, speed_doubles_);
  }

 private:
  bool speed_doubles_;
};

// One 20 ms capture frame of `source` through the chain in the caller's
// reused frame, the surplus fetched as the capture stream does.
void ProcessFrame(AudioEffectorProcessor& chain, const std::vector<int16_t>& source, uint32_t rate,
                  uint32_t channels, AudioFrame& frame, AudioFrame& surplus) {
  frame.length = 0;
  frame.AppendData(reinterpret_cast<const uint8_t*>(source.data()), static_cast<int>(source.size() * 2));
  frame.sample_rate = rate;
  frame.channels = channels;
  frame.bits_per_sample = 16;
  frame.frame_len_ms = 20;
  chain.Process(&frame);
  surplus.CopyInfo(&frame);
  while (chain.GetAudioFrame(&surplus) > 0) {
  }
  benchmark::DoNotOptimize(frame.data);
  benchmark::DoNotOptimize(surplus.data);
}

void RunChain(benchmark::State& state, bool doubles) {
  const uint32_t rate = 48000;
  const auto channels = static_cast<uint32_t>(state.range(0));
  const int bytes = static_cast<int>(rate / 50 * channels * 2);

  BenchProcessor chain(doubles);
  chain.SetSpeedRate(0.5f, rate, channels);
  chain.SetReverbType(ReverbType{1}, rate, channels);
  chain.SetChangerType(AudioChangerType{1}, rate, channels);

  std::vector<int16_t> source(static_cast<size_t>(bytes / 2));
  uint32_t noise = 12345;
  for (int16_t& s : source) {
    noise = noise * 1664525u + 1013904223u;
    s = static_cast<int16_t>(noise >> 17);
  }
  // The caller's capture frame, reused as the engine does.
  AudioFrame frame(bytes);
  AudioFrame surplus;
  auto one_frame = [&] { ProcessFrame(chain, source, rate, channels, frame, surplus); };
  for (int i = 0; i < 50; ++i) one_frame();  // warm-up: buffers reach their size

  const uint64_t allocs_before = g_allocs.load(std::memory_order_relaxed);
  const uint64_t ring_before = chain.GetRingBytesWritten();
  for (auto _ : state) one_frame();
  const double frames = static_cast<double>(state.iterations());
  state.counters["allocs_per_frame"] =
      static_cast<double>(g_allocs.load(std::memory_order_relaxed) - allocs_before) / frames;
  state.counters["ring_bytes_per_frame"] =
      static_cast<double>(chain.GetRingBytesWritten() - ring_before) / frames;
  state.counters["x_realtime"] =
      benchmark::Counter(0.020, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_EffectChainSameLength(benchmark::State& state) { RunChain(state, false); }
void BM_EffectChainDoubleLength(benchmark::State& state) { RunChain(state, true); }

BENCHMARK(BM_EffectChainSameLength)->Arg(1)->Arg(2)->ArgName("channels");
BENCHMARK(BM_EffectChainDoubleLength)->Arg(1)->Arg(2)->ArgName("channels");

}  // namespace

// The real reverb effector (type 3, the largest room) alone in the reverb
// slot of a plain chain, 20 ms frames.
class RealReverbProcessor : public AudioEffectorProcessor {};

void BM_EffectChainRealReverb(benchmark::State& state) {
  const uint32_t rate = 48000;
  const auto channels = static_cast<uint32_t>(state.range(0));
  const int bytes = static_cast<int>(rate / 50 * channels * 2);
  RealReverbProcessor chain;
  chain.SetReverbType(ReverbType{3}, rate, channels);
  std::vector<int16_t> source(static_cast<size_t>(bytes / 2));
  uint32_t noise = 12345;
  for (int16_t& s : source) {
    noise = noise * 1664525u + 1013904223u;
    s = static_cast<int16_t>(static_cast<int32_t>(noise >> 17) - 16384);
  }
  AudioFrame frame(bytes);
  auto one_frame = [&] {
    frame.length = 0;
    frame.AppendData(reinterpret_cast<const uint8_t*>(source.data()), bytes);
    frame.sample_rate = rate;
    frame.channels = channels;
    frame.bits_per_sample = 16;
    frame.frame_len_ms = 20;
    chain.Process(&frame);
    benchmark::DoNotOptimize(frame.data);
  };
  for (int i = 0; i < 50; ++i) one_frame();
  const uint64_t allocs_before = g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) one_frame();
  state.counters["allocs_per_frame"] =
      static_cast<double>(g_allocs.load(std::memory_order_relaxed) - allocs_before) /
      static_cast<double>(state.iterations());
  state.counters["x_realtime"] = benchmark::Counter(0.020, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["effector_bytes"] = static_cast<double>(sizeof(zvmorvik::audio::AudioReverbEffector) + sizeof(zvmorvik::audio::ZVReverb<float>) +
                                                         14.0 * zvmorvik::audio::ZVReverb<float>::kMaxDelay * sizeof(float));
}
BENCHMARK(BM_EffectChainRealReverb)->Arg(1)->Arg(2)->ArgName("channels");

// The real speed effector (rate 0.8, so the ring evens the output out) and
// the real voice changer (type 1: automatic pitch; type 5: fixed pitch with
// the formant stage) in their slots of a plain chain, 20 ms frames of a
// voiced signal; the surplus is fetched as the capture stream does.
void BM_EffectChainRealSpeedAndChanger(benchmark::State& state) {
  const uint32_t rate = 48000;
  const auto channels = static_cast<uint32_t>(state.range(0));
  const auto changer = static_cast<int32_t>(state.range(1));
  const int bytes = static_cast<int>(rate / 50 * channels * 2);
  AudioEffectorProcessor chain;
  chain.SetSpeedRate(0.8f, rate, channels);
  chain.SetChangerType(AudioChangerType{changer}, rate, channels);
  // 20 ms of a 137.9 Hz harmonic voice, repeated.
  std::vector<int16_t> source(static_cast<size_t>(bytes / 2));
  for (size_t i = 0; i < source.size() / channels; ++i) {
    double v = 0;
    for (int k = 1; k <= 10; ++k) v += std::sin(2.0 * M_PI * 137.9 * k * static_cast<double>(i) / rate) / k;
    for (uint32_t c = 0; c < channels; ++c) source[i * channels + c] = static_cast<int16_t>(v * 4000.0);
  }
  AudioFrame frame(bytes);
  AudioFrame surplus;
  auto one_frame = [&] { ProcessFrame(chain, source, rate, channels, frame, surplus); };
  for (int i = 0; i < 100; ++i) one_frame();
  const uint64_t allocs_before = g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) one_frame();
  state.counters["allocs_per_frame"] =
      static_cast<double>(g_allocs.load(std::memory_order_relaxed) - allocs_before) /
      static_cast<double>(state.iterations());
  state.counters["x_realtime"] = benchmark::Counter(0.020, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EffectChainRealSpeedAndChanger)->ArgsProduct({{1, 2}, {1, 5}})->ArgNames({"channels", "changer"});
