// Cost per 20 ms block and quality of the resamplers: the voice pipeline's
// converter (fixed-point core, speexdsp for off-grid rates) beside speexdsp at
// quality 3 on the same rates, and the block resampler's kernels; and, for
// blocks that are not whole 10 ms batches, THD+N and cost beside speexdsp at
// quality 3 and 5 (BM_UnalignedBlocks).
// Counters: "audio_x" seconds of audio per CPU second; "worst_snr_db" the
// lowest SNR over a sweep of sines from 100 Hz to 0.4 × the lower rate;
// "alias_db" the level of a tone just above the output Nyquist frequency
// relative to its input level (downsampling only); "allocs" heap allocations
// per call (counted by interposing malloc in this program).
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

using kivo_bench::g_allocations;

namespace {

// A converter under test: runs one block, returns the samples written.
using Convert = std::function<int32_t(const int16_t* in, int32_t n, int16_t* out)>;
using Factory = std::function<Convert(int32_t in_rate, int32_t out_rate)>;

std::vector<int16_t> Tone(double freq, int32_t rate, int32_t n, double amplitude) {
  std::vector<int16_t> v(n);
  for (int32_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * freq * i / rate)));
  return v;
}

// Runs one second through a fresh converter in 20 ms blocks.
std::vector<int16_t> RunSecond(const Factory& make, int32_t in_rate, int32_t out_rate, const std::vector<int16_t>& in) {
  Convert conv = make(in_rate, out_rate);
  const int32_t block = in_rate / 50;
  std::vector<int16_t> out;
  std::vector<int16_t> buf(block * (out_rate / in_rate + 2) + 16);
  for (size_t pos = 0; pos + block <= in.size(); pos += block) {
    const int32_t n = conv(in.data() + pos, block, buf.data());
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

double FitSnrDb(const std::vector<int16_t>& x, double freq, int32_t rate, size_t skip) {
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  for (size_t i = skip; i < x.size(); ++i) {
    const double s = std::sin(2 * M_PI * freq * i / rate), c = std::cos(2 * M_PI * freq * i / rate);
    ss += s * s, sc += s * c, cc += c * c, xs += x[i] * s, xc += x[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double sig = 0, noise = 0;
  for (size_t i = skip; i < x.size(); ++i) {
    const double fit = a * std::sin(2 * M_PI * freq * i / rate) + b * std::cos(2 * M_PI * freq * i / rate);
    sig += fit * fit;
    noise += (x[i] - fit) * (x[i] - fit);
  }
  return 10 * std::log10(sig / (noise + 1e-9));
}

double RmsDb(const std::vector<int16_t>& x, size_t skip) {
  double e = 0;
  for (size_t i = skip; i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return 10 * std::log10(e / static_cast<double>(x.size() - skip) + 1e-9);
}

void Quality(benchmark::State& state, const Factory& make, int32_t in_rate, int32_t out_rate) {
  const int32_t low = std::min(in_rate, out_rate);
  double worst = 1e9;
  for (double f = 100; f <= 0.4 * low; f += 0.4 * low / 12) {
    const auto out = RunSecond(make, in_rate, out_rate, Tone(f, in_rate, in_rate, 10000));
    worst = std::min(worst, FitSnrDb(out, f, out_rate, out.size() / 5));
  }
  state.counters["worst_snr_db"] = worst;
  if (out_rate < in_rate) {
    const double f = 0.6 * out_rate;  // folds to 0.4 × the output rate
    const auto in = Tone(f, in_rate, in_rate, 10000);
    const auto out = RunSecond(make, in_rate, out_rate, in);
    state.counters["alias_db"] = RmsDb(out, out.size() / 5) - RmsDb(in, 0);
  }
}

void Cost(benchmark::State& state, const Factory& make, int32_t in_rate, int32_t out_rate) {
  Convert conv = make(in_rate, out_rate);
  const int32_t block = in_rate / 50;
  const auto in = Tone(440, in_rate, block, 10000);
  std::vector<int16_t> out(block * (out_rate / in_rate + 2) + 16);
  const int64_t before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(conv(in.data(), block, out.data()));
    benchmark::ClobberMemory();
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                                                static_cast<double>(state.iterations()));
  state.counters["audio_x"] = benchmark::Counter(0.02, benchmark::Counter::kIsIterationInvariantRate);
}

Convert MakeUlma(int32_t in_rate, int32_t out_rate) {
  std::shared_ptr<MORVIK_ulma_resample> r(MORVIK_ulma_resample_open(in_rate, out_rate), MORVIK_ulma_resample_close);
  return [r](const int16_t* in, int32_t n, int16_t* out) {
    return MORVIK_ulma_resample_run(r.get(), in, n, out);
  };
}

Convert MakeSpeex(int32_t in_rate, int32_t out_rate) {
  int err = 0;
  std::shared_ptr<SpeexResamplerState> s(speex_resampler_init(1, in_rate, out_rate, 3, &err), speex_resampler_destroy);
  return [s](const int16_t* in, int32_t n, int16_t* out) {
    spx_uint32_t in_len = n, out_len = static_cast<spx_uint32_t>(n) * 8;
    speex_resampler_process_int(s.get(), 0, in, &in_len, out, &out_len);
    return static_cast<int32_t>(out_len);
  };
}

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
    return [rec](const int16_t* in, int32_t n, int16_t* out) {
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
Factory SpeexAtQuality(int quality) {
  return [quality](int32_t in_rate, int32_t out_rate) -> Convert {
    int err = 0;
    std::shared_ptr<SpeexResamplerState> s(speex_resampler_init(1, in_rate, out_rate, quality, &err),
                                           speex_resampler_destroy);
    return [s](const int16_t* in, int32_t n, int16_t* out) {
      spx_uint32_t in_len = n, out_len = static_cast<spx_uint32_t>(n) * 8;
      speex_resampler_process_int(s.get(), 0, in, &in_len, out, &out_len);
      return static_cast<int32_t>(out_len);
    };
  };
}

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
      const int32_t n = conv(in.data() + pos, block, buf.data());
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
    benchmark::DoNotOptimize(conv(in.data() + pos, block, buf.data()));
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
