// The log appender in asynchronous mode: lines per second from 1 and 4
// logging threads, the p99 latency of one zvf_log call (the caller never
// waits for the disk), bytes per line on disk, and the time an open needs to
// recover a full cache block.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/logfile/zvc_appender.h"
#include "base/logfile/zvc_log_buffer.h"
#include "base/logfile/zvc_mmap_file.h"
#include "base/path/zvc_path.h"
#include "support/temp_path.h"

namespace {

std::string MakeTempDir() {
  const std::string made = kivo_bench::MakeTempDir("kivo-bench-");
  return made.empty() ? kivo_bench::TempRoot() : made;
}

void RemoveTree(const ZVCPath& path) {
  if (path.is_directory()) {
    for (const ZVCPath& child : path.childs()) RemoveTree(child);
    rmdir(path.str().c_str());
  } else {
    path.remove_file();
  }
}

// The log folder shared by the threads of one run.
std::string g_dir;
std::atomic<uint64_t> g_lines{0};
std::atomic<int> g_done{0};

void LogOneLine(int i) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__,
          "Signal: send seq=%d user=%s rtt=%u room=%llu", i, "user_123456", 42u,
          static_cast<unsigned long long>(1234567890123ull));
}

void Open() {
  g_dir = MakeTempDir();
  g_lines = 0;
  g_done = 0;
  zvf_appender_open(kAppenderAsync, g_dir.c_str(), "Morvik", true);
}

void CloseAndCount(benchmark::State& state) {
  zvf_appender_close();
  const uint64_t bytes = ZVCPath(g_dir).file_size() - 153600;  // without the cache file
  state.counters["bytes_per_line"] =
      benchmark::Counter(static_cast<double>(bytes) / std::max<uint64_t>(1, g_lines.load()));
  RemoveTree(ZVCPath(g_dir));
}

void BM_AsyncLines(benchmark::State& state) {
  if (state.thread_index() == 0) Open();
  int i = 0;
  for (auto _ : state) LogOneLine(++i);
  g_lines.fetch_add(state.iterations());
  g_done.fetch_add(1);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Wait for the others, then measure what reached the disk.
    while (g_done.load() < state.threads()) {
    }
    CloseAndCount(state);
  }
}
BENCHMARK(BM_AsyncLines)->Threads(1)->Threads(4)->UseRealTime();

void BM_LogLatencyP99(benchmark::State& state) {
  if (state.thread_index() == 0) Open();
  std::vector<int64_t> ns;
  ns.reserve(1 << 20);
  int i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    LogOneLine(++i);
    const auto end = std::chrono::steady_clock::now();
    if (ns.size() < ns.capacity()) {
      ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    }
  }
  std::sort(ns.begin(), ns.end());
  const double p99 = ns.empty() ? 0.0 : static_cast<double>(ns[ns.size() * 99 / 100]);
  state.counters["p99_ns"] = benchmark::Counter(p99, benchmark::Counter::kAvgThreads);
  g_lines.fetch_add(state.iterations());
  g_done.fetch_add(1);
  if (state.thread_index() == 0) {
    while (g_done.load() < state.threads()) {
    }
    CloseAndCount(state);
  }
}
BENCHMARK(BM_LogLatencyP99)->Threads(4)->UseRealTime();

// An open that finds a cache block filled to the four-fifths mark.
void BM_RecoverFullCache(benchmark::State& state) {
  const std::string dir = MakeTempDir();
  const std::string cache = dir + "/Morvik_C.mmap2";
  char line[256];
  for (auto _ : state) {
    state.PauseTiming();
    {
      ZVCMMapFile file;
      if (!zvf_open_mmap_file(cache.c_str(), 153600, file)) {
        state.SkipWithError("cannot map the cache");
        break;
      }
      ZVCLogBuffer block(file.data(), 153600, true);
      int n = 0;
      while (block.GetData().Length() < 153600 * 4 / 5) {
        const int len = snprintf(line, sizeof(line),
                                 "[I][2021-07-13 +8.0 21:12:11.123][41, 77*][][engine.cpp, "
                                 "EnterRoom, 118][line %d of the crashed run %08x\n",
                                 n, static_cast<unsigned>(n * 2654435761u));
        block.Write(line, static_cast<size_t>(len));
        ++n;
      }
      state.counters["cached_lines"] = n;
    }
    state.ResumeTiming();
    zvf_appender_open(kAppenderAsync, dir.c_str(), "Morvik", true);
    state.PauseTiming();
    zvf_appender_close();
    state.ResumeTiming();
  }
  RemoveTree(ZVCPath(dir));
}
BENCHMARK(BM_RecoverFullCache)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
