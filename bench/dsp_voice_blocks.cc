// Per-frame cost of the voice-changer time-domain blocks: echo (fixed and
// swept), sine delay (vibrato, chorus), Schroeder reverb (modes 0 and 1) and
// the generator (kinds 1, 2, 8), each on a 10 ms frame at 48 kHz, mono and
// stereo; the pitch tracker on a 160-sample frame, voiced and below its
// energy threshold. "audio_x" is seconds of audio per second of CPU.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "dsp/voice_changer_blocks/echo.h"
#include "dsp/voice_changer_blocks/generator.h"
#include "dsp/voice_changer_blocks/pitch.h"
#include "dsp/voice_changer_blocks/schroeder.h"
#include "dsp/voice_changer_blocks/sine_delay.h"

namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kFrame = kRate / 100;  // 10 ms per channel

std::vector<int16_t> Tone(size_t n, double period, double amp) {
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<int16_t>(amp * std::sin(2 * M_PI * double(i) / period));
  return x;
}

void SetAudioRate(benchmark::State& state, double seconds_per_frame) {
  state.counters["audio_x"] = benchmark::Counter(seconds_per_frame, benchmark::Counter::kIsIterationInvariantRate);
}

// range(0): 0 fixed (BMB), 1 swept (vibrato); range(1): channels.
void BM_Echo(benchmark::State& state) {
  auto e = std::make_unique<EchoState>();
  e->channels = static_cast<int32_t>(state.range(1));
  e->sampleRate = kRate;
  if (state.range(0) == 0) {
    MORVIK_setBMB(e.get());
  } else {
    MORVIK_setVibrato(e.get());
  }
  MORVIK_EchoReset_API(e.get());
  MORVIK_EchoCalcu_API(e.get());
  const int32_t n = kFrame * e->channels;
  const auto in = Tone(static_cast<size_t>(n), 109.0, 8000);
  std::vector<int16_t> out(in.size());
  for (auto _ : state) {
    MORVIK_EchoRun_API(e.get(), in.data(), n, out.data());
    benchmark::ClobberMemory();
  }
  SetAudioRate(state, 0.01);
}
BENCHMARK(BM_Echo)->ArgNames({"swept", "ch"})->Args({0, 1})->Args({0, 2})->Args({1, 1})->Args({1, 2});

// range(0): option 1 vibrato, 3 chorus (mono only, as the block).
void BM_SineDelay(benchmark::State& state) {
  auto s = std::make_unique<SineDelayState>();
  s->channels = 1;
  s->sampleRate = kRate;
  s->option = static_cast<int32_t>(state.range(0));
  MORVIK_SINEDELAYReset_API(s.get());
  MORVIK_SINEDELAYCalcu_API(s.get());
  const auto in = Tone(kFrame, 109.0, 8000);
  std::vector<int16_t> out(in.size());
  for (auto _ : state) {
    MORVIK_SINEDELAYRun_API(s.get(), in.data(), kFrame, out.data());
    benchmark::ClobberMemory();
  }
  SetAudioRate(state, 0.01);
}
BENCHMARK(BM_SineDelay)->ArgName("option")->Arg(1)->Arg(3);

// range(0): comb input mode; range(1): channels.
void BM_Schroeder(benchmark::State& state) {
  auto r = std::make_unique<ReverbState>();
  r->dryGain = 0.38f;
  r->wetGain = 0.09f;
  r->allpassDelayMs[0] = 2.3f;
  r->allpassDelayMs[1] = 1.2f;
  r->reverbTimeMs = 1300;
  r->combInputMode = static_cast<int32_t>(state.range(0));
  r->channels = static_cast<int32_t>(state.range(1));
  r->sampleRate = kRate;
  MORVIK_ReverbReset_API(r.get());
  MORVIK_ReverbCalcu_API(r.get());
  const int32_t n = kFrame * r->channels;
  const auto in = Tone(static_cast<size_t>(n), 109.0, 8000);
  std::vector<int16_t> out(in.size());
  for (auto _ : state) {
    MORVIK_ReverbRun_API(r.get(), in.data(), n, out.data());
    benchmark::ClobberMemory();
  }
  SetAudioRate(state, 0.01);
}
BENCHMARK(BM_Schroeder)->ArgNames({"mode", "ch"})->Args({0, 1})->Args({0, 2})->Args({1, 1})->Args({1, 2});

// range(0): kind 1 uniform noise, 2 pink noise, 8 sine; range(1): channels.
void BM_Generator(benchmark::State& state) {
  auto g = std::make_unique<GeneratorState>();
  g->kind = static_cast<int32_t>(state.range(0));
  g->levelDb = -40.0f;
  g->frequencyHz = 440.0f;
  g->sampleRate = kRate;
  g->channels = static_cast<int32_t>(state.range(1));
  MORVIK_GeneratorReset_API(g.get());
  MORVIK_GeneratorCalcu_API(g.get());
  const int32_t n = kFrame * g->channels;
  std::vector<int16_t> out(static_cast<size_t>(n));
  for (auto _ : state) {
    MORVIK_GeneratorRun_API(g.get(), nullptr, n, out.data());
    benchmark::ClobberMemory();
  }
  SetAudioRate(state, 0.01);
}
BENCHMARK(BM_Generator)
    ->ArgNames({"kind", "ch"})
    ->Args({1, 1})->Args({1, 2})->Args({2, 1})->Args({2, 2})->Args({8, 1})->Args({8, 2});

// range(0): 1 voiced frames (a period-57 tone), 0 frames below the threshold.
void BM_PitchTracker(benchmark::State& state) {
  auto p = std::make_unique<PitchNccState>();
  MORVIK_pitch_NCCReset_API(p.get());
  p->energyThresholdDb = 35.0f;
  p->confidenceThreshold = 1.0f;
  MORVIK_pitch_NCCCalcu_API(p.get());
  const auto in = Tone(MORVIK_PITCH_FRAME * 57, 57.0, state.range(0) != 0 ? 8000.0 : 10.0);
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(MORVIK_pitch_NCCRun_API(p.get(), in.data() + at));
    at = (at + MORVIK_PITCH_FRAME) % in.size();
  }
  SetAudioRate(state, 0.02);  // 160 samples are 20 ms at 8 kHz
}
BENCHMARK(BM_PitchTracker)->ArgName("voiced")->Arg(1)->Arg(0);

}  // namespace
