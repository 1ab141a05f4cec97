// Cost per 20 ms block and quality of the resamplers: the voice pipeline's
// converter (fixed-point core, speexdsp for off-grid rates) beside speexdsp at
// quality 3 on the same rates, and the block resampler's kernels; and, for
// blocks that are not whole 10 ms batches, THD+N and cost beside speexdsp at
// quality 3 and 5 (BM_UnalignedBlocks).
// Counters: "audio_x" seconds of audio per CPU second; "worst_snr_db" the
// lowest SNR over a sweep of sines from 100 Hz to 0.4 × the lower rate;
// "alias_db" the level of a tone above the output Nyquist frequency
// relative to its input level (downsampling only; the label names the
// tone); "allocs" heap allocations per call (counted by interposing malloc
// in this program).
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "dsp/resample/block_resampler.h"
#include "dsp/resample/ulma_resample.h"
#include "support/alloc_counter.h"
#include "support/resample_measure.h"

using kivo_bench::g_allocations;
using namespace kivo_bench::resample;  // NOLINT: the shared measuring kit

namespace {

void Quality(benchmark::State& state, const Factory& make, int32_t in_rate, int32_t out_rate) {
  state.counters["worst_snr_db"] = WorstSnrDb(make, in_rate, out_rate);
  if (out_rate < in_rate) {
    state.counters["alias_db"] = AliasDb(make, in_rate, out_rate);
    state.SetLabel(AliasNote(in_rate, out_rate));
  }
}

void Cost(benchmark::State& state, const Factory& make, int32_t in_rate, int32_t out_rate) {
  Convert conv = make(in_rate, out_rate);
  const int32_t block = in_rate / 50;
  const auto in = Tone(440, in_rate, block, 10000);
  std::vector<int16_t> out(block * (out_rate / in_rate + 2) + 16);
  const int64_t before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(conv(in.data(), block, out.data(), static_cast<int32_t>(out.size())));
    benchmark::ClobberMemory();
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                                                static_cast<double>(state.iterations()));
  state.counters["audio_x"] = benchmark::Counter(0.02, benchmark::Counter::kIsIterationInvariantRate);
}

Convert MakeSpeex(int32_t in_rate, int32_t out_rate) { return SpeexAtQuality(3)(in_rate, out_rate); }

Factory BlockFactory(int32_t mode, int32_t order) {
  return [mode, order](int32_t in_rate, int32_t out_rate) -> Convert {
    auto rec = std::make_shared<MORVIK_ResampleState>();
    *rec = MORVIK_ResampleState{};
    rec->input_rate = in_rate;
    rec->output_rate = out_rate;
    rec->channels = 1;
    rec->mode = mode;
    rec->filter_order = order;
    MORVIK_ResampleInit_API(rec.get());
    return [rec](const int16_t* in, int32_t n, int16_t* out, int32_t) {
      uint32_t count = 0;
      MORVIK_ResampleRun_API(rec.get(), in, n, out, &count);
      return static_cast<int32_t>(count);
    };
  };
}

void BM_Ulma(benchmark::State& state) {
  const auto in_rate = static_cast<int32_t>(state.range(0)), out_rate = static_cast<int32_t>(state.range(1));
  Quality(state, MakeUlma, in_rate, out_rate);
  Cost(state, MakeUlma, in_rate, out_rate);
}

void BM_Speex(benchmark::State& state) {
  const auto in_rate = static_cast<int32_t>(state.range(0)), out_rate = static_cast<int32_t>(state.range(1));
  Quality(state, MakeSpeex, in_rate, out_rate);
  Cost(state, MakeSpeex, in_rate, out_rate);
}

// Mode 0 (band-limited) and mode 2 (linear) with an order-8 low-pass.
void BM_Block(benchmark::State& state) {
  const auto in_rate = static_cast<int32_t>(state.range(0)), out_rate = static_cast<int32_t>(state.range(1));
  const Factory make = BlockFactory(static_cast<int32_t>(state.range(2)), 8);
  Quality(state, make, in_rate, out_rate);
  Cost(state, make, in_rate, out_rate);
}

void Pairs(benchmark::internal::Benchmark* b) {
  b->Args({48000, 16000})->Args({16000, 48000})->Args({32000, 16000})->Args({44100, 16000});
  b->Args({48000, 32000})->Args({96000, 16000})->Args({16000, 44100})->Args({16000, 22050});
}

// Blocks that are not whole 10 ms batches (what 44.1 kHz listeners with 512
// or 1024 samples send): THD+N of a 1 kHz tone at -6 dBFS over 2 s in
// those blocks ("thdn_db", after 30 ms) and the cost per second of audio,
// for the voice pipeline's converter (arg 3 = 0) beside speexdsp at quality
// 3 (3) and 5 (5) on the same input.
double ThdNDb(const std::vector<int16_t>& x, double freq, int32_t rate, size_t skip) {
  return -FitSnrDb(x, freq, rate, skip);
}

void BM_UnalignedBlocks(benchmark::State& state) {
  const auto in_rate = static_cast<int32_t>(state.range(0)), out_rate = static_cast<int32_t>(state.range(1));
  const auto block = static_cast<int32_t>(state.range(2));
  const auto which = static_cast<int>(state.range(3));
  const Factory make = which == 0 ? Factory(MakeUlma) : SpeexAtQuality(which);
  const auto in = Tone(1000, in_rate, 2 * in_rate, 16384);
  {
    Convert conv = make(in_rate, out_rate);
    std::vector<int16_t> out;
    std::vector<int16_t> buf(static_cast<size_t>(block) * 8 + 16);
    for (size_t pos = 0; pos + block <= in.size(); pos += block) {
      const int32_t n = conv(in.data() + pos, block, buf.data(), static_cast<int32_t>(buf.size()));
      out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    state.counters["thdn_db"] = ThdNDb(out, 1000, out_rate, static_cast<size_t>(out_rate * 3 / 100));
  }
  Convert conv = make(in_rate, out_rate);
  std::vector<int16_t> buf(static_cast<size_t>(block) * 8 + 16);
  size_t pos = 0;
  const int64_t before = g_allocations.load();
  for (auto _ : state) {
    if (pos + block > in.size()) pos = 0;
    benchmark::DoNotOptimize(conv(in.data() + pos, block, buf.data(), static_cast<int32_t>(buf.size())));
    benchmark::ClobberMemory();
    pos += block;
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                                                static_cast<double>(state.iterations()));
  // Seconds of audio per CPU second; its inverse is the cost per second.
  state.counters["audio_x"] =
      benchmark::Counter(static_cast<double>(block) / in_rate, benchmark::Counter::kIsIterationInvariantRate);
}

void UnalignedCases(benchmark::internal::Benchmark* b) {
  for (auto rates : {std::pair{44100, 48000}, std::pair{48000, 44100}, std::pair{48000, 16000}}) {
    for (int block : {512, 1024}) {
      for (int which : {0, 3, 5}) b->Args({rates.first, rates.second, block, which});
    }
  }
}

BENCHMARK(BM_Ulma)->Apply(Pairs);
BENCHMARK(BM_UnalignedBlocks)->Apply(UnalignedCases);
BENCHMARK(BM_Speex)->Apply(Pairs);
BENCHMARK(BM_Block)
    ->Args({44100, 8000, 0})
    ->Args({48000, 8000, 0})
    ->Args({16000, 8000, 0})
    ->Args({44100, 8000, 2})
    ->Args({48000, 8000, 2});

}  // namespace
