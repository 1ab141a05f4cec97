// Per-frame cost of the equaliser and the voice reverb on a 10 ms frame at
// 48 kHz (480 float samples): the ten sections of a ten-band curve (low
// shelf, eight peaks, high shelf) run in place, the same followed by the
// look-ahead limiter, the limiter alone below its gate and on a signal whose
// peaks keep it working, the whole equaliser (ten bands alone, with the
// compressor, with compressor and limiter), and the voice reverb on an
// echo-and-network preset and a room-reverb preset. "audio_x" is seconds of
// audio per second of CPU (the real-time factor); "allocs" is heap
// allocations per frame while processing (must read 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "dsp/reverb/ap_equalizer.h"
#include "dsp/reverb/apeq_xband.h"
#include "dsp/reverb/drc.h"
#include "dsp/reverb/limiter.h"
#include "dsp/reverb/voice_reverb.h"
#include "support/alloc_counter.h"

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

void SetAllocs(benchmark::State& state, int64_t allocs) {
  state.counters["allocs"] = static_cast<double>(allocs) / std::max<int64_t>(state.iterations(), 1);
}

// Counts the calling thread's allocations while it lives.
class Counting {
 public:
  Counting() {
    kivo_bench::g_allocations = 0;
    kivo_bench::SetCountingThisThread(true);
  }
  ~Counting() { kivo_bench::SetCountingThisThread(false); }
};

// range(0): 0 ten bands alone, 1 with the compressor, 2 with compressor and
// limiter. Mode 6 makes every section active; a tone at 1.2 keeps the
// compressor and the limiter working.
void BM_EqualiserFrame(benchmark::State& state) {
  auto eq = std::make_unique<ApeqXbandState>();
  if (MORVIK_lib_drc_init(&eq->drc) != 0) return state.SkipWithError("compressor init failed");
  MORVIK_ApeqXbandInit(eq.get());
  ApeqXbandIfParams rec{};
  rec.mode = 6;
  rec.sampleRate = kRate;
  const float nominal[10] = {32, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
  for (int b = 0; b < 10; ++b) {
    rec.freq[b] = nominal[b];
    rec.q[b] = 1.414f;
  }
  rec.iFlagDrc = state.range(0) >= 1 ? 1 : 0;
  rec.iFlagLimiter = state.range(0) >= 2 ? 1 : 0;
  ApeqXbandParams params;
  MORVIK_ApeqXbandIfParser(&params, &rec);
  MORVIK_ApeqXbandSet(eq.get(), &params);
  const auto in = Tone(1.2, 440);
  std::vector<float> out(in.size());
  int64_t allocs;
  {
    Counting c;
    for (auto _ : state) {
      MORVIK_ApeqXbandFbProc(in.data(), out.data(), kFrame, eq.get());
      benchmark::ClobberMemory();
    }
    allocs = kivo_bench::g_allocations;
  }
  MORVIK_lib_drc_free(eq->drc);
  SetAudioRate(state);
  SetAllocs(state, allocs);
}
BENCHMARK(BM_EqualiserFrame)->ArgName("stage")->Arg(0)->Arg(1)->Arg(2);

// range(0): the preset; 1 runs the echo and network, 2 the room reverb.
void BM_VoiceReverb(benchmark::State& state) {
  VoiceReverbState* h = nullptr;
  if (MORVIK_libVoiceReverbCreate(&h) != 0) return state.SkipWithError("create failed");
  MORVIK_libVoiceReverbReset(h, kRate, 1, kFrame, 1.0f);
  MORVIK_libVoiceReverbParser(h, kRate, static_cast<uint32_t>(state.range(0)), 0, 0, 0, 0, 0, 0, 0);
  const auto in = Tone(0.3, 220);
  std::vector<float> out(in.size());
  int64_t allocs;
  {
    Counting c;
    for (auto _ : state) {
      MORVIK_libVoiceReverbProc(h, in.data(), out.data(), kFrame);
      benchmark::ClobberMemory();
    }
    allocs = kivo_bench::g_allocations;
  }
  MORVIK_libVoiceReverbFree(h);
  SetAudioRate(state);
  SetAllocs(state, allocs);
}
BENCHMARK(BM_VoiceReverb)->ArgName("preset")->Arg(1)->Arg(2);

}  // namespace
