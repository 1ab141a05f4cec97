// Side-by-side rows: each benchmark of a peer program is named
// "<row>/<implementation>", the project's own implementation is "kivo", and
// scripts/bench.sh pairs every other implementation of a row with it. A
// figure of output quality (dB, larger is better) rides along as a counter
// whose name starts with "q_", so outputs that may differ are compared too.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <utility>

namespace kivo_bench {

inline constexpr const char* kOwn = "kivo";

template <typename Fn>
benchmark::internal::Benchmark* Row(const std::string& row, const std::string& impl, Fn&& fn) {
  return benchmark::RegisterBenchmark((row + "/" + impl).c_str(), std::forward<Fn>(fn));
}

// Error energy against a reference, as dB below the reference's energy.
inline double ErrorDb(const float* ref, const float* got, size_t n) {
  double signal = 0.0, error = 0.0;
  for (size_t i = 0; i < n; ++i) {
    signal += static_cast<double>(ref[i]) * ref[i];
    const double d = static_cast<double>(got[i]) - ref[i];
    error += d * d;
  }
  if (error <= 0.0) return 200.0;
  return 10.0 * std::log10(signal / error);
}

inline void Quality(benchmark::State& state, const char* name, double db) {
  state.counters[std::string("q_") + name] = db;
}

}  // namespace kivo_bench
