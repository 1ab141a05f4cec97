// The voice changer effector per 10 ms chunk for every changer type 1..11 at
// 48 kHz mono and stereo, and the speed effector (rate 1.5, pitch +-0.5
// octave) beside a bare SoundTouch processor with the same settings on the
// same input (the wrapper's own cost: 16-bit conversion and draining).
// Counters: "x_realtime" (seconds of audio per second), "allocs_per_chunk"
// after warm-up (expected 0), and for the latency rows "latency_ms": the
// delay the effect adds to a burst onset.
#include <benchmark/benchmark.h>

#include <SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/effects/audio_change_effector.h"
#include "audio/effects/audio_speed_effector.h"
#include "audio/engine/audio_frame.h"
#include "support/alloc_counter.h"

namespace {

using zvmorvik::AudioChangerType;
using zvmorvik::AudioFrame;
using zvmorvik::audio::AudioChangeEffector;
using zvmorvik::audio::AudioEffectorBase;
using zvmorvik::audio::AudioSpeedEffector;

constexpr uint32_t kRate = 48000;

// A voiced signal: 137.9 Hz with ten harmonics, bursts of 300 ms on and
// 100 ms off, `seconds` long, every channel equal.
std::vector<int16_t> Voice(uint32_t channels, double seconds) {
  const size_t n = static_cast<size_t>(seconds * kRate);
  std::vector<int16_t> out(n * channels);
  for (size_t i = 0; i < n; ++i) {
    const bool on = (i % (kRate * 4 / 10)) < kRate * 3 / 10;
    double v = 0;
    if (on) {
      for (int k = 1; k <= 10; ++k) v += std::sin(2.0 * M_PI * 137.9 * k * static_cast<double>(i) / kRate) / k;
    }
    for (uint32_t c = 0; c < channels; ++c) out[i * channels + c] = static_cast<int16_t>(v * 4000.0);
  }
  return out;
}

// Runs one 10 ms chunk (as a 10 ms frame) through the effector.
class ChunkRunner {
 public:
  ChunkRunner(AudioEffectorBase* fx, uint32_t channels, const std::vector<int16_t>& source)
      : fx_(fx), channels_(channels), source_(source), frame_(static_cast<int>(kRate / 100 * channels * 2)) {}
  const int16_t* Run() {
    const size_t chunk = kRate / 100 * channels_;
    if (pos_ + chunk > source_.size()) pos_ = 0;
    frame_.length = 0;
    frame_.AppendData(reinterpret_cast<const uint8_t*>(source_.data() + pos_), static_cast<int>(chunk * 2));
    frame_.sample_rate = kRate;
    frame_.channels = channels_;
    frame_.bits_per_sample = 16;
    frame_.frame_len_ms = 10;
    pos_ += chunk;
    fx_->Process(&frame_);
    return reinterpret_cast<const int16_t*>(frame_.data);
  }
  int length() const { return frame_.length / 2; }

 private:
  AudioEffectorBase* fx_;
  uint32_t channels_;
  const std::vector<int16_t>& source_;
  AudioFrame frame_;
  size_t pos_ = 0;
};

void Measure(benchmark::State& state, ChunkRunner* runner) {
  for (int i = 0; i < 200; ++i) runner->Run();
  const int64_t allocs = kivo_bench::g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(runner->Run());
  state.counters["allocs_per_chunk"] =
      static_cast<double>(kivo_bench::g_allocations.load() - allocs) / static_cast<double>(state.iterations());
  state.counters["x_realtime"] = benchmark::Counter(0.010, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_VoiceChanger(benchmark::State& state) {
  const auto type = static_cast<int32_t>(state.range(0));
  const auto channels = static_cast<uint32_t>(state.range(1));
  const auto source = Voice(channels, 4.0);
  AudioChangeEffector fx(AudioChangerType{type}, kRate, channels);
  ChunkRunner runner(&fx, channels, source);
  Measure(state, &runner);
}
BENCHMARK(BM_VoiceChanger)
    ->ArgsProduct({benchmark::CreateDenseRange(1, 11, 1), {1, 2}})
    ->ArgNames({"type", "channels"})
    ->Unit(benchmark::kMicrosecond);

// pitch in hundredths of an octave (+-50).
void BM_SpeedEffector(benchmark::State& state) {
  const float pitch = static_cast<float>(state.range(0)) / 100.0f;
  const auto source = Voice(1, 4.0);
  AudioSpeedEffector fx(1.5f, pitch, kRate, 1);
  ChunkRunner runner(&fx, 1, source);
  Measure(state, &runner);
}
BENCHMARK(BM_SpeedEffector)->Arg(50)->Arg(-50)->ArgName("pitch_x100")->Unit(benchmark::kMicrosecond);

// The same work on a bare float SoundTouch: convert in, put, drain, convert out.
void BM_SpeedBareSoundTouch(benchmark::State& state) {
  const float pitch = static_cast<float>(state.range(0)) / 100.0f;
  const auto source = Voice(1, 4.0);
  soundtouch::SoundTouch st;
  st.setSampleRate(kRate);
  st.setChannels(1);
  st.setSetting(SETTING_SEQUENCE_MS, 40);
  st.setSetting(SETTING_SEEKWINDOW_MS, 16);
  st.setSetting(SETTING_OVERLAP_MS, 8);
  st.setSetting(SETTING_USE_QUICKSEEK, 1);
  st.setRateChange(50.0);
  st.setPitchOctaves(pitch);
  const size_t chunk = kRate / 100;
  std::vector<float> in(chunk), out(chunk);
  std::vector<int16_t> pcm(chunk * 4);
  size_t pos = 0;
  auto run = [&] {
    if (pos + chunk > source.size()) pos = 0;
    for (size_t i = 0; i < chunk; ++i) in[i] = static_cast<float>(source[pos + i]) / 32768.0f;
    pos += chunk;
    st.putSamples(in.data(), static_cast<unsigned>(chunk));
    size_t w = 0;
    unsigned n = 0;
    while ((n = st.receiveSamples(out.data(), static_cast<unsigned>(chunk))) != 0) {
      for (unsigned i = 0; i < n && w < pcm.size(); ++i) pcm[w++] = static_cast<int16_t>(out[i] * 32768.0f);
    }
    benchmark::DoNotOptimize(pcm.data());
  };
  for (int i = 0; i < 200; ++i) run();
  for (auto _ : state) run();
  state.counters["x_realtime"] = benchmark::Counter(0.010, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SpeedBareSoundTouch)->Arg(50)->Arg(-50)->ArgName("pitch_x100")->Unit(benchmark::kMicrosecond);

// Added latency: the delay of the first burst onset (first sample above
// 1000) in the output against the input; pitch shifting changes the waveform,
// so onsets rather than samples are compared.
double OnsetMs(const std::vector<int16_t>& x, uint32_t channels) {
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::abs(x[i]) > 1000) return static_cast<double>(i / channels) * 1000.0 / kRate;
  }
  return -1.0;
}

void BM_AddedLatency(benchmark::State& state) {
  const auto type = static_cast<int32_t>(state.range(0));
  std::vector<int16_t> source(kRate / 2, 0);
  const auto voice = Voice(1, 1.0);
  source.insert(source.end(), voice.begin(), voice.end());
  double latency = 0;
  for (auto _ : state) {
    AudioChangeEffector changer(AudioChangerType{type}, kRate, 1);
    AudioSpeedEffector speed(1.0f, 0.5f, kRate, 1);
    AudioEffectorBase* fx = type == 0 ? static_cast<AudioEffectorBase*>(&speed) : &changer;
    std::vector<int16_t> out;
    ChunkRunner runner(fx, 1, source);
    for (size_t i = 0; i < source.size() / (kRate / 100); ++i) {
      const int16_t* s = runner.Run();
      out.insert(out.end(), s, s + runner.length());
    }
    latency = OnsetMs(out, 1) - OnsetMs(source, 1);
  }
  state.counters["latency_ms"] = latency;
  if (type == 0) {
    // SoundTouch's own figure for the speed effector's processor.
    const auto st = AudioSpeedEffector::CreateSoundTouch(1.0f, 0.5f, kRate, 1);
    state.counters["soundtouch_initial_latency_ms"] =
        st->getSetting(SETTING_INITIAL_LATENCY) * 1000.0 / kRate;
  }
}
// Type 0 here stands for the speed effector at pitch +0.5 octave.
BENCHMARK(BM_AddedLatency)->Arg(0)->Arg(1)->Arg(5)->ArgName("changer_type")->Iterations(1);

}  // namespace
