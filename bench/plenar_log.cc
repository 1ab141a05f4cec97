// The viewer log: lines per second through the whole write path (format on
// the caller, then AES-128-CBC, base64 and the append on the log queue) for
// 100-byte and 1 KB messages, and what a burst of 10,000 lines costs in
// memory while the queue holds them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bridge/plenar_log.h"
#include "support/alloc_counter.h"
#include "support/temp_path.h"

namespace {

using kivo::bridge::PlenarLog;

std::string MakeTempDir() {
  const std::string made = kivo_bench::MakeTempDir("kivo-bench-");
  return made.empty() ? kivo_bench::TempRoot() : made;
}

// A log writing to a fresh folder and to no console.
struct BenchLog {
  BenchLog() : dir(MakeTempDir()), log(PlenarLog::create("plenar-log-bench")) {
    log->setDirectoryForTesting(dir + "/PlenarLogs");
    log->setConsoleForTesting([](std::string_view) {});
  }
  ~BenchLog() {
    log->teardown();
    log.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string dir;
  std::shared_ptr<PlenarLog> log;
};

// Resident-set high-water mark of the process, in kB.
long PeakRssKb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kb;
}

// Lines per second until written: each iteration queues 1,000 lines and
// waits until the queue has appended them (the file stays open, as between
// real lines; no sync to the disk).
void BM_LinesToFile(benchmark::State& state) {
  BenchLog bench;
  const std::string message(static_cast<size_t>(state.range(0)), 'm');
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) bench.log->log("RTC", message);
    benchmark::DoNotOptimize(bench.log->openFilePathForTesting());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
}
BENCHMARK(BM_LinesToFile)->Arg(100)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// A burst of 10,000 100-byte lines from one caller: what the caller
// allocates for them (the most the queue holds at once) and how far the
// process's resident high-water mark rose.
void BM_BurstMemory(benchmark::State& state) {
  const std::string message(100, 'm');
  constexpr int kBurst = 10000;
  double bytesPerBurst = 0;
  double rssGrowthKb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<BenchLog>();
    const long rssBefore = PeakRssKb();
    kivo_bench::SetCountingThisThread(true);
    const int64_t bytesBefore = kivo_bench::g_bytes.load();
    state.ResumeTiming();
    for (int i = 0; i < kBurst; ++i) bench->log->log("RTC", message);
    state.PauseTiming();
    bytesPerBurst = static_cast<double>(kivo_bench::g_bytes.load() - bytesBefore);
    kivo_bench::SetCountingThisThread(false);
    bench->log->teardown();
    rssGrowthKb = static_cast<double>(PeakRssKb() - rssBefore);
    bench.reset();
    state.ResumeTiming();
  }
  state.counters["queued_bytes"] = bytesPerBurst;
  state.counters["queued_bytes_per_line"] = bytesPerBurst / kBurst;
  state.counters["peak_rss_growth_kB"] = rssGrowthKb;
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_BurstMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
