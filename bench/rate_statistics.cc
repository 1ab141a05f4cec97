// Cost of one RateStatistics::Update on a 1000 ms window: a packet every ms
// (steady state, one bucket expires per update) and bursts into one bucket.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "base/util/rate_statistics.h"

namespace {

void BM_UpdateEveryMs(benchmark::State& state) {
  zvmorvik::RateStatistics stats(1000, 8000.0f);
  int64_t now = 0;
  for (auto _ : state) {
    stats.Update(1200, now++);
  }
  benchmark::DoNotOptimize(stats.Rate(now));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateEveryMs);

void BM_UpdateBurstSameMs(benchmark::State& state) {
  zvmorvik::RateStatistics stats(1000, 8000.0f);
  int64_t n = 0;
  for (auto _ : state) {
    stats.Update(1200, (n++) / 64);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateBurstSameMs);

void BM_UpdateAndRate(benchmark::State& state) {
  zvmorvik::RateStatistics stats(1000, 8000.0f);
  int64_t now = 0;
  for (auto _ : state) {
    stats.UpdateUdtPkg(1200, now);
    benchmark::DoNotOptimize(stats.Rate(now));
    ++now;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateAndRate);

}  // namespace
