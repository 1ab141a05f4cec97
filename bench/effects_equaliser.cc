// Per-frame cost of the equaliser's building blocks on a 10 ms frame at
// 48 kHz (480 float samples): the ten sections of a ten-band curve (low
// shelf, eight peaks, high shelf) run in place, the same followed by the
// look-ahead limiter, and the limiter alone below its gate and on a signal
// whose peaks keep it working. "audio_x" is seconds of audio per second of
// CPU (the real-time factor).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "dsp/reverb/ap_equalizer.h"
#include "dsp/reverb/limiter.h"

namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kFrame = kRate / 100;

std::vector<float> Tone(double amp, double hz) {
  std::vector<float> x(kFrame);
  for (int32_t i = 0; i < kFrame; ++i) x[i] = static_cast<float>(amp * std::sin(2 * M_PI * hz * i / kRate));
  return x;
}

void SetAudioRate(benchmark::State& state) {
  state.counters["audio_x"] = benchmark::Counter(0.01, benchmark::Counter::kIsIterationInvariantRate);
}

struct TenBands {
  ApeqShelfState shelves[2];
  ApeqPeakState peaks[8];

  TenBands() {
    const float nominal[10] = {32, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
    const ApeqShelfParams low{nominal[0], 1.5f, kRate, 1};
    const ApeqShelfParams high{nominal[9], 0.7f, kRate, -1};
    MORVIK_ApeqShelfSet(&shelves[0], &low);
    MORVIK_ApeqShelfSet(&shelves[1], &high);
    for (int k = 0; k < 8; ++k) {
      const ApeqPeakParams p{nominal[k + 1] / 1.414f, nominal[k + 1], k % 2 ? 1.4f : 0.8f, kRate};
      MORVIK_ApeqPeakSet(&peaks[k], &p);
    }
  }

  void Run(float* io, int32_t n) {
    MORVIK_ApeqShelfFbSioProc(io, n, &shelves[0]);
    for (auto& p : peaks) MORVIK_ApeqPeakFbSioProc(io, n, &p);
    MORVIK_ApeqShelfFbSioProc(io, n, &shelves[1]);
  }
};

// range(0): 0 sections only, 1 sections then the limiter.
void BM_TenSections(benchmark::State& state) {
  auto eq = std::make_unique<TenBands>();
  auto lim = std::make_unique<CLimiter>();
  lim->SetGate(0.99f);
  const auto in = Tone(0.5, 440);
  std::vector<float> io(in.size());
  for (auto _ : state) {
    io = in;
    eq->Run(io.data(), kFrame);
    if (state.range(0) != 0) lim->FbProcess(io.data(), io.data(), kFrame);
    benchmark::ClobberMemory();
  }
  SetAudioRate(state);
}
BENCHMARK(BM_TenSections)->ArgName("limiter")->Arg(0)->Arg(1);

// range(0): 0 a tone below the gate (tree untouched), 1 a tone at 1.5 that
// keeps peaks in the window every frame.
void BM_Limiter(benchmark::State& state) {
  auto lim = std::make_unique<CLimiter>();
  lim->SetGate(0.99f);
  const auto in = Tone(state.range(0) != 0 ? 1.5 : 0.5, 440);
  std::vector<float> out(in.size());
  for (auto _ : state) {
    lim->FbProcess(in.data(), out.data(), kFrame);
    benchmark::ClobberMemory();
  }
  SetAudioRate(state);
}
BENCHMARK(BM_Limiter)->ArgName("peaks")->Arg(0)->Arg(1);

}  // namespace
