// Per-frame cost of the signal-processing library's hot paths: the vector
// kernels of the block echo canceller (portable against four-lane forms), the
// fixed-point FFT, the sample queues, the delay line and overlap-add framing.
// "audio_x" is seconds of audio handled per second of CPU (real-time factor).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "dsp/frame/overlap_add.h"
#include "dsp/kernels/spl_fixed.h"
#include "dsp/kernels/vector_kernels.h"
#include "dsp/queue/buf_state.h"
#include "dsp/queue/delay_line.h"

namespace {

std::vector<float> RandomFloats(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& f : v) f = dist(rng);
  return v;
}

std::vector<int16_t> RandomSamples(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(-20000, 20000);
  std::vector<int16_t> v(n);
  for (auto& s : v) s = static_cast<int16_t>(dist(rng));
  return v;
}

// The echo path runs one 64-sample block (65 bins) per 4 ms at 16 kHz.
void SetAudioRate(benchmark::State& state, double seconds_per_frame) {
  state.counters["audio_x"] =
      benchmark::Counter(seconds_per_frame, benchmark::Counter::kIsIterationInvariantRate);
}

template <MORVIK_vector_energy_fn Fn>
void BM_VectorEnergy(benchmark::State& state) {
  const auto x = RandomFloats(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(Fn(x.data(), static_cast<int32_t>(x.size())));
}
BENCHMARK(BM_VectorEnergy<MORVIK_vector_energy_c>)->Arg(65)->Arg(1024);
BENCHMARK(BM_VectorEnergy<MORVIK_vector_energy_neon>)->Arg(65)->Arg(1024);

// P partitions of 65 bins: one echo-filter pass per 4 ms block.
template <MORVIK_fir_conv_cpx_fn Fn>
void BM_FirConvCpx(benchmark::State& state) {
  const int32_t P = static_cast<int32_t>(state.range(0)), n = 65;
  const auto X = RandomFloats(static_cast<size_t>(P) * 2 * n, 2);
  const auto H = RandomFloats(static_cast<size_t>(P) * 2 * n, 3);
  std::vector<float> Y(2 * n);
  for (auto _ : state) {
    Fn(X.data(), H.data(), P, n, Y.data());
    benchmark::ClobberMemory();
  }
  SetAudioRate(state, 0.004);
}
BENCHMARK(BM_FirConvCpx<MORVIK_fir_conv_cpx_c>)->Arg(12)->Arg(32);
BENCHMARK(BM_FirConvCpx<MORVIK_fir_conv_cpx_neon>)->Arg(12)->Arg(32);

template <MORVIK_mul_conj_fn Fn>
void BM_MulConj(benchmark::State& state) {
  const int32_t P = static_cast<int32_t>(state.range(0)), n = 65;
  const auto X = RandomFloats(static_cast<size_t>(P + 1) * 2 * n, 4);
  const auto E = RandomFloats(2 * n, 5);
  const auto w = RandomFloats(n, 6);
  const auto mu = RandomFloats(P, 7);
  std::vector<float> G(static_cast<size_t>(P) * 2 * n);
  for (auto _ : state) {
    Fn(X.data(), E.data(), G.data(), w.data(), mu.data(), P, n);
    benchmark::ClobberMemory();
  }
  SetAudioRate(state, 0.004);
}
BENCHMARK(BM_MulConj<MORVIK_mul_conj_c>)->Arg(12)->Arg(32);
BENCHMARK(BM_MulConj<MORVIK_mul_conj_neon>)->Arg(12)->Arg(32);

// 128-point forward and inverse transform (one echo-core block) per iteration.
void BM_FixedFft128(benchmark::State& state) {
  const auto input = RandomSamples(256, 8);
  std::vector<int16_t> data(256);
  const int mode = static_cast<int>(state.range(0));
  for (auto _ : state) {
    data = input;
    MORVIK_UlmaWebRtcSpl_ComplexBitReverse(data.data(), 7);
    MORVIK_UlmaWebRtcSpl_ComplexFFT(data.data(), 7, mode);
    MORVIK_UlmaWebRtcSpl_ComplexBitReverse(data.data(), 7);
    benchmark::DoNotOptimize(MORVIK_UlmaWebRtcSpl_ComplexIFFT(data.data(), 7, mode));
  }
  SetAudioRate(state, 0.008);
}
BENCHMARK(BM_FixedFft128)->Arg(0)->Arg(1);

// Linear reframing: 441-sample pieces in, 480-sample frames out (10 ms at 48 kHz).
void BM_LinearReframe(benchmark::State& state) {
  auto q = std::make_unique<MORVIK_BufState>();
  const auto in = RandomSamples(441, 9);
  std::vector<int16_t> out(480);
  const int32_t backlog = static_cast<int32_t>(state.range(0));
  std::vector<int16_t> fill(static_cast<size_t>(backlog));
  MORVIK_putinAPI(q.get(), fill.data(), backlog);
  for (auto _ : state) {
    // The backlog stays held, so every take moves it: the linear mode's cost.
    MORVIK_putinAPI(q.get(), in.data(), 441);
    while (q->count >= backlog + 480) MORVIK_putoutAPI_ForReframe(q.get(), out.data(), 480);
    benchmark::ClobberMemory();
  }
  SetAudioRate(state, 441.0 / 48000.0);
}
BENCHMARK(BM_LinearReframe)->Arg(0)->Arg(4800);

void BM_CircularDelayRun(benchmark::State& state) {
  auto q = std::make_unique<MORVIK_BufState>();
  const auto in = RandomSamples(480, 10);
  std::vector<int16_t> out(480);
  for (auto _ : state) {
    MORVIK_BufDelayRun_API_loop(q.get(), in.data(), 480, out.data());
    benchmark::ClobberMemory();
  }
  SetAudioRate(state, 0.01);
}
BENCHMARK(BM_CircularDelayRun);

void BM_DelayLine(benchmark::State& state) {
  auto line = std::make_unique<MORVIK_DelayState>();
  line->channels = 2;
  line->delay_per_channel = static_cast<int32_t>(state.range(0));
  MORVIK_DelayCalcu_API(line.get());
  auto frame = RandomSamples(960, 11);  // 10 ms of 48 kHz stereo, in place
  for (auto _ : state) {
    MORVIK_DelayRun_API(line.get(), frame.data(), 960, frame.data());
    benchmark::ClobberMemory();
  }
  SetAudioRate(state, 0.01);
}
BENCHMARK(BM_DelayLine)->Arg(48)->Arg(2400);

// One 20 ms hop at 16 kHz (N = 512, H = 256 is 16 ms; the suppressors' case).
void BM_OverlapAdd(benchmark::State& state) {
  MORVIK_OverlapState* s = MORVIK_OverlapOpen(512, 256);
  const auto in = RandomSamples(256, 12);
  std::vector<float> frame(512);
  std::vector<int16_t> out(256);
  for (auto _ : state) {
    MORVIK_OverlapAnalysis(s, in.data(), frame.data());
    MORVIK_OverlapSynthesis(s, frame.data(), out.data());
    benchmark::ClobberMemory();
  }
  SetAudioRate(state, 256.0 / 16000.0);
  MORVIK_OverlapClose(s);
}
BENCHMARK(BM_OverlapAdd);

}  // namespace
