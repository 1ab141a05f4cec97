// Cost of the LPC formant block and its numeric toolkit at 48 kHz.
// BM_LpcHop: one hop (N = 1920, H = 960) per iteration for modes 0, 3, 101,
// 222 at order 12 and mode 0 at order 18; BM_LpcBlock: one 20 ms block for a
// mono record or a stereo pair ("audio_x" = seconds of audio per CPU second);
// BM_QrPoles and BM_LspRoundTrip: the pole search and LPC → LSP → LPC alone.
// "allocs" counts heap allocations per iteration and must read 0 for the
// block paths.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "dsp/voice_changer_blocks/ar_estimation.h"
#include "dsp/voice_changer_blocks/lpc.h"
#include "dsp/voice_changer_blocks/lsp.h"
#include "dsp/voice_changer_blocks/qr_roots.h"
#include "support/alloc_counter.h"

using kivo_bench::g_allocations;

namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kFrame = kRate * 40 / 1000;  // N, 40 ms
constexpr int32_t kHop = kFrame / 2;

// A vowel: a 160 Hz pulse train through formants at 700, 1200 and 2600 Hz.
std::vector<int16_t> Vowel(size_t n) {
  const double formants[] = {700, 1200, 2600};
  std::vector<double> y(n, 0.0);
  std::vector<double> stage(n, 0.0);
  for (size_t t = 0; t < n; ++t) stage[t] = t % 300 == 0 ? 1.0 : 0.0;
  for (double f : formants) {
    const double r = std::exp(-M_PI * 100.0 / kRate);
    const double a1 = -2 * r * std::cos(2 * M_PI * f / kRate);
    const double a2 = r * r;
    for (size_t t = 0; t < n; ++t) {
      y[t] = stage[t] - a1 * (t > 0 ? y[t - 1] : 0) - a2 * (t > 1 ? y[t - 2] : 0);
    }
    stage = y;
  }
  double peak = 0;
  for (double v : stage) peak = std::max(peak, std::fabs(v));
  std::vector<int16_t> out(n);
  for (size_t t = 0; t < n; ++t) out[t] = static_cast<int16_t>(10000.0 * stage[t] / peak);
  return out;
}

std::unique_ptr<LpcState> NewLpc(int32_t order, int32_t mode) {
  auto s = std::make_unique<LpcState>();
  MORVIK_LPCReset_API(s.get());
  s->sampleRate = kRate;
  s->frameLength = kFrame;
  s->order = order;
  s->mode = mode;
  MORVIK_LPCCalcu_API(s.get());
  return s;
}

void Allocations(benchmark::State& state, int64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

// range(0): mode; range(1): order.
void BM_LpcHop(benchmark::State& state) {
  auto s = NewLpc(static_cast<int32_t>(state.range(1)), static_cast<int32_t>(state.range(0)));
  const auto in = Vowel(kHop * 50);
  std::vector<int16_t> out(kHop);
  size_t hop = 0;
  const int64_t before = g_allocations.load();
  for (auto _ : state) {
    MORVIK_LPCRun_APIintl(s.get(), in.data() + kHop * hop, out.data());
    hop = (hop + 1) % 50;
    benchmark::ClobberMemory();
  }
  Allocations(state, before);
  state.counters["audio_x"] =
      benchmark::Counter(double(kHop) / kRate, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LpcHop)
    ->ArgNames({"mode", "order"})
    ->Args({0, 12})
    ->Args({3, 12})
    ->Args({101, 12})
    ->Args({222, 12})
    ->Args({0, 18})
    ->Unit(benchmark::kMicrosecond);

// range(0): channels (one record each); mode 3, order 12, 20 ms blocks.
void BM_LpcBlock(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<LpcState>> records;
  for (int c = 0; c < channels; ++c) records.push_back(NewLpc(12, 3));
  constexpr int32_t kBlock = kRate / 50;
  const auto in = Vowel(kBlock * 50);
  std::vector<int16_t> out(kBlock);
  size_t block = 0;
  const int64_t before = g_allocations.load();
  for (auto _ : state) {
    for (auto& r : records) MORVIK_LPCRun_API(r.get(), in.data() + kBlock * block, kBlock, out.data());
    block = (block + 1) % 50;
    benchmark::ClobberMemory();
  }
  Allocations(state, before);
  state.counters["audio_x"] = benchmark::Counter(0.02, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LpcBlock)->ArgName("ch")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// A model of the given order from a windowed vowel frame.
std::vector<double> Model(int32_t order) {
  const auto x = Vowel(kFrame);
  std::vector<double> frame(kFrame);
  for (int i = 0; i < kFrame; ++i) frame[i] = (0.5 - 0.5 * std::cos(2 * M_PI * i / (kFrame - 1))) * x[i];
  std::vector<double> a(order + 1);
  double err;
  MORVIK_seek_ar_LevinsonDurbin(frame.data(), kFrame, order, a.data(), &err);
  return a;
}

// range(0): order; the allocating entry point.
void BM_QrPoles(benchmark::State& state) {
  const int32_t p = static_cast<int32_t>(state.range(0));
  const auto a = Model(p);
  std::vector<ComplexAbrw> poles(p);
  for (auto _ : state) {
    benchmark::DoNotOptimize(MORVIK_qrrt_1_ab(a.data(), p, poles.data(), 28, 1e-5));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_QrPoles)->ArgName("p")->Arg(12)->Arg(18)->Unit(benchmark::kMicrosecond);

// range(0): order.
void BM_LspRoundTrip(benchmark::State& state) {
  const int32_t p = static_cast<int32_t>(state.range(0));
  const auto a = Model(p);
  std::vector<double> lsp(p);
  std::vector<double> back(p + 1);
  for (auto _ : state) {
    MORVIK_ZUBO_LPC2LSP(lsp.data(), a.data(), p);
    MORVIK_ZUBO_LSP2LPC(back.data(), lsp.data(), p);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LspRoundTrip)->ArgName("p")->Arg(12)->Arg(18)->Unit(benchmark::kMicrosecond);

}  // namespace
