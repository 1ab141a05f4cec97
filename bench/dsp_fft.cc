// Per-transform cost of the library's FFT at the sizes its blocks open (128,
// 256, 512, 1024), for the portable and the four-lane kernel families, plus
// the half-length road of other even sizes and the complex FFT. Each
// iteration is one transform (or one forward + backward pair); the
// "transforms" counter is transforms per second.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "dsp/fft/dsp_fft.h"
#include "dsp/fft/ne10_fft.h"
#include "dsp/fft/ne10_fft_r2c.h"

namespace {

// A fixed seed makes the values repeat from run to run, so the portable and SIMD variants of a
// benchmark work on identical input.
std::vector<float> RandomFloats(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& f : v) f = dist(rng);
  return v;
}

using ForwardFn = void (*)(ne10_fft_cpx_float32_t*, const float*, ne10_fft_r2c_plan_float32_t*);
using BackwardFn = void (*)(float*, ne10_fft_cpx_float32_t*, ne10_fft_r2c_plan_float32_t*);

// The rate flag multiplies the value by the iteration count and divides by the measured time. With
// 2.0 per iteration, 1000 iterations in 1 ms read as 2 million transforms per second.
void SetTransformRate(benchmark::State& state, double per_iteration) {
  state.counters["transforms"] =
      benchmark::Counter(per_iteration, benchmark::Counter::kIsIterationInvariantRate);
}

// The kernel is a template argument, so one body measures both families. Both run on a plan from
// the same real-transform allocator, and the plan is built before the loop so its cost is not
// timed.
template <ForwardFn Fwd>
void BM_RealForward(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  ne10_fft_r2c_plan_float32_t* plan = MORVIK_ne10_fft_alloc_r2c_float32(n);
  const auto x = RandomFloats(static_cast<size_t>(n), 1);
  // A real transform of n samples yields n/2 + 1 complex bins, stored as n + 2 floats. For n = 128
  // that is 65 bins in 130 floats; a buffer of n floats would be one bin short.
  std::vector<float> spectrum(static_cast<size_t>(n) + 2);
  for (auto _ : state) {
    Fwd(reinterpret_cast<ne10_fft_cpx_float32_t*>(spectrum.data()), x.data(), plan);
    // Tells the compiler that memory may have been read, so the stores made by the transform count
    // as used and cannot be dropped.
    benchmark::ClobberMemory();
  }
  SetTransformRate(state, 1.0);
  MORVIK_ne10_fft_destroy_r2c_float32(plan);
}

template <BackwardFn Bwd>
void BM_RealBackward(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  ne10_fft_r2c_plan_float32_t* plan = MORVIK_ne10_fft_alloc_r2c_float32(n);
  // Random bins stand for no particular signal, which is enough for timing. The vector is not
  // const because BackwardFn takes its input through a mutable pointer.
  auto spectrum = RandomFloats(static_cast<size_t>(n) + 2, 2);
  std::vector<float> out(static_cast<size_t>(n));
  for (auto _ : state) {
    Bwd(out.data(), reinterpret_cast<ne10_fft_cpx_float32_t*>(spectrum.data()), plan);
    benchmark::ClobberMemory();
  }
  SetTransformRate(state, 1.0);
  MORVIK_ne10_fft_destroy_r2c_float32(plan);
}

template <ForwardFn Fwd, BackwardFn Bwd>
void BM_RealRoundTrip(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  ne10_fft_r2c_plan_float32_t* plan = MORVIK_ne10_fft_alloc_r2c_float32(n);
  const auto x = RandomFloats(static_cast<size_t>(n), 3);
  std::vector<float> spectrum(static_cast<size_t>(n) + 2);
  std::vector<float> out(static_cast<size_t>(n));
  for (auto _ : state) {
    // The forward pass rewrites the spectrum in each iteration, so the backward pass starts from
    // fresh bins whatever it does to its input.
    Fwd(reinterpret_cast<ne10_fft_cpx_float32_t*>(spectrum.data()), x.data(), plan);
    Bwd(out.data(), reinterpret_cast<ne10_fft_cpx_float32_t*>(spectrum.data()), plan);
    benchmark::ClobberMemory();
  }
  SetTransformRate(state, 2.0);
  MORVIK_ne10_fft_destroy_r2c_float32(plan);
}

// Constant aliases can serve as template arguments, and their short names are what appears in the
// reported benchmark names.
constexpr ForwardFn kFwdC = MORVIK_ne10_fft_r2c_1d_float32_c;
constexpr ForwardFn kFwdSimd = MORVIK_ne10_fft_r2c_1d_float32_simd;
constexpr BackwardFn kBwdC = MORVIK_ne10_fft_c2r_1d_float32_c;
constexpr BackwardFn kBwdSimd = MORVIK_ne10_fft_c2r_1d_float32_simd;

// Starts without an arrow because each use writes its own before the macro.
#define KIVO_FFT_SIZES Arg(128)->Arg(256)->Arg(512)->Arg(1024)
BENCHMARK(BM_RealForward<kFwdC>)->KIVO_FFT_SIZES;
BENCHMARK(BM_RealForward<kFwdSimd>)->KIVO_FFT_SIZES;
BENCHMARK(BM_RealBackward<kBwdC>)->KIVO_FFT_SIZES;
BENCHMARK(BM_RealBackward<kBwdSimd>)->KIVO_FFT_SIZES;
BENCHMARK(BM_RealRoundTrip<kFwdC, kBwdC>)->KIVO_FFT_SIZES;
BENCHMARK(BM_RealRoundTrip<kFwdSimd, kBwdSimd>)->KIVO_FFT_SIZES;
// Other even sizes take the half-length complex road.
BENCHMARK(BM_RealRoundTrip<kFwdC, kBwdC>)->Arg(480)->Arg(960)->Arg(1920);
// Same sizes as the portable line above, so the two sets of rows compare directly.
BENCHMARK(BM_RealRoundTrip<kFwdSimd, kBwdSimd>)->Arg(480)->Arg(960)->Arg(1920);

// The front as the blocks call it (kernel family chosen by the CPU class).
void BM_FrontRoundTrip(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  ne10_fft_r2c_plan_float32_t* plan = MORVIK_dsp_fft_open(n);
  const auto x = RandomFloats(static_cast<size_t>(n), 4);
  std::vector<float> spectrum(static_cast<size_t>(n) + 2);
  std::vector<float> out(static_cast<size_t>(n));
  for (auto _ : state) {
    // The front takes plan, input, output and plain float buffers, whereas the raw kernels take
    // the output first, the plan last and a complex pointer for the spectrum.
    MORVIK_dsp_fft_forward(plan, x.data(), spectrum.data());
    MORVIK_dsp_fft_backward(plan, spectrum.data(), out.data());
    benchmark::ClobberMemory();
  }
  SetTransformRate(state, 2.0);
  MORVIK_dsp_fft_close(plan);
}
// Sharing the sizes of BM_RealRoundTrip lets these rows be set against the direct kernel calls.
BENCHMARK(BM_FrontRoundTrip)->KIVO_FFT_SIZES;

using ComplexAllocFn = ne10_fft_c2c_plan_float32_t* (*)(int32_t);
using ComplexFn = void (*)(ne10_fft_cpx_float32_t*, const ne10_fft_cpx_float32_t*,
                           ne10_fft_c2c_plan_float32_t*, int32_t);

// Here each family has its own plan allocator, so Alloc and Fn must be given as a matching pair.
// The destroy call is common to both.
template <ComplexAllocFn Alloc, ComplexFn Fn>
void BM_ComplexRoundTrip(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  ne10_fft_c2c_plan_float32_t* plan = Alloc(n);
  // Two floats per complex input: n = 240 draws 480 values, and element i takes raw[2i] as its
  // real part and raw[2i + 1] as its imaginary part.
  const auto raw = RandomFloats(2 * static_cast<size_t>(n), 5);
  std::vector<ne10_fft_cpx_float32_t> in(static_cast<size_t>(n)), spectrum(in.size()), out(in.size());
  for (size_t i = 0; i < in.size(); ++i) in[i] = {raw[2 * i], raw[2 * i + 1]};
  for (auto _ : state) {
    // The last argument selects the direction: 0 is forward, 1 is inverse.
    Fn(spectrum.data(), in.data(), plan, 0);
    Fn(out.data(), spectrum.data(), plan, 1);
    benchmark::ClobberMemory();
  }
  SetTransformRate(state, 2.0);
  MORVIK_ne10_fft_destroy_c2c_float32(plan);
}
constexpr ComplexAllocFn kAllocC = MORVIK_ne10_fft_alloc_c2c_float32_c;
constexpr ComplexAllocFn kAllocSimd = MORVIK_ne10_fft_alloc_c2c_float32_simd;
constexpr ComplexFn kC2cC = MORVIK_ne10_fft_c2c_1d_float32_c;
constexpr ComplexFn kC2cSimd = MORVIK_ne10_fft_c2c_1d_float32_simd;
// These are half of the real sizes 480, 512, 960 and 1024. 240 and 480 contain the factors 3 and
// 5, while 256 and 512 are pure powers of two.
BENCHMARK(BM_ComplexRoundTrip<kAllocC, kC2cC>)->Arg(240)->Arg(256)->Arg(480)->Arg(512);
BENCHMARK(BM_ComplexRoundTrip<kAllocSimd, kC2cSimd>)->Arg(240)->Arg(256)->Arg(480)->Arg(512);

}  // namespace
