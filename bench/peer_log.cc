// Logging beside spdlog writing to a file: a call whose level is filtered
// out, a call that is written (the project's asynchronous appender with its
// memory-mapped cache and compression, spdlog's asynchronous logger with a
// file sink and its default queue), both one line per iteration from one
// thread, and the caller's p99 latency per call while the writer works
// (each of 30 iterations logs 10,000 lines and reports their p99 as its
// time). Beside the caller's cost, the same lines over the whole process:
// the writer thread's formatting, compression and file writes included.
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/logfile/zvc_appender.h"
#include "base/path/zvc_path.h"
#include "support/peer.h"
#include "support/temp_path.h"

namespace {

std::string MakeTempDir() {
  const std::string made = kivo_bench::MakeTempDir("kivo-bench-log-");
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

void OwnLine(int i) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, "Signal: send seq=%d user=%s rtt=%u room=%llu", i,
          "user_123456", 42u, static_cast<unsigned long long>(1234567890123ull));
}

void SpdLine(spdlog::logger& logger, int i) {
  logger.info("Signal: send seq={} user={} rtt={} room={}", i, "user_123456", 42u, 1234567890123ull);
}

// Logs 10,000 lines per iteration and reports their p99 as the iteration's
// time. The rows run a fixed 30 iterations and warm themselves up with one
// untimed batch: the harness's warm-up, which runs until the reported times
// add up to its minimum, would need some 50,000 batches of microsecond p99s.
template <typename Log>
void P99(benchmark::State& state, Log log) {
  std::vector<int64_t> ns(10000);
  int i = 0;
  for (size_t k = 0; k < ns.size(); ++k) log(++i);
  for (auto _ : state) {
    for (auto& t : ns) {
      const auto start = std::chrono::steady_clock::now();
      log(++i);
      t = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    }
    std::nth_element(ns.begin(), ns.begin() + 9900, ns.end());
    state.SetIterationTime(static_cast<double>(ns[9900]) * 1e-9);
  }
}

struct OwnFile {
  explicit OwnFile(bool compress = true) : dir(MakeTempDir()) {
    zvf_log_set_hooker(nullptr);
    zvf_log_set_level(kLevelVerbose);
    zvf_appender_open(kAppenderAsync, dir.c_str(), "Morvik", compress);
  }
  ~OwnFile() {
    zvf_appender_close();
    RemoveTree(ZVCPath(dir));
  }
  std::string dir;
};

struct SpdFile {
  SpdFile() : dir(MakeTempDir()) {
    spdlog::init_thread_pool(8192, 1);
    logger = spdlog::basic_logger_mt<spdlog::async_factory>("bench", dir + "/bench.log");
    logger->set_level(spdlog::level::info);
  }
  ~SpdFile() {
    logger->flush();
    spdlog::drop_all();
    spdlog::shutdown();
    RemoveTree(ZVCPath(dir));
  }
  std::string dir;
  std::shared_ptr<spdlog::logger> logger;
};

void OwnFiltered(benchmark::State& state) {
  zvf_log_set_hooker(nullptr);
  zvf_log_set_level(kLevelInfo);
  int i = 0;
  for (auto _ : state) zvf_log(kLevelDebug, __FILE__, __LINE__, __FUNCTION__, "Qos: bitrate=%d", ++i);
  zvf_log_set_level(kLevelVerbose);
  state.SetItemsProcessed(state.iterations());
}

void SpdFiltered(benchmark::State& state) {
  SpdFile file;
  int i = 0;
  for (auto _ : state) file.logger->debug("Qos: bitrate={}", ++i);
  state.SetItemsProcessed(state.iterations());
}

void OwnWritten(benchmark::State& state) {
  OwnFile file;
  int i = 0;
  for (auto _ : state) OwnLine(++i);
  state.SetItemsProcessed(state.iterations());
}

// The same call with the per-line deflate switched off: the written row's
// ratio to this one is the share the prescribed compression takes.
void OwnWrittenUncompressed(benchmark::State& state) {
  OwnFile file(false);
  int i = 0;
  for (auto _ : state) OwnLine(++i);
  state.SetItemsProcessed(state.iterations());
}

void SpdWritten(benchmark::State& state) {
  SpdFile file;
  int i = 0;
  for (auto _ : state) SpdLine(*file.logger, ++i);
  state.SetItemsProcessed(state.iterations());
}

// Whole-process rows: each iteration logs a batch of lines and waits until
// the writer has taken them, so the process CPU time holds all of their work.
constexpr int kBatch = 1000;

void OwnWrittenProcess(benchmark::State& state) {
  OwnFile file;
  int i = 0;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k) OwnLine(++i);
    zvf_appender_flush_sync();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void SpdWrittenProcess(benchmark::State& state) {
  SpdFile file;
  int i = 0;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k) SpdLine(*file.logger, ++i);
    file.logger->flush();
    while (spdlog::thread_pool()->queue_size() > 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void OwnP99(benchmark::State& state) {
  OwnFile file;
  P99(state, OwnLine);
}

void SpdP99(benchmark::State& state) {
  SpdFile file;
  P99(state, [&](int i) { SpdLine(*file.logger, i); });
}

[[maybe_unused]] const bool registered = [] {
  kivo_bench::Row("call filtered out", kivo_bench::kOwn, OwnFiltered);
  kivo_bench::Row("call filtered out", "spdlog", SpdFiltered);
  kivo_bench::Row("call written to a file", kivo_bench::kOwn, OwnWritten);
  kivo_bench::Row("call written to a file", "spdlog", SpdWritten);
  kivo_bench::Row("call written to a file", "kivo without the per-line deflate", OwnWrittenUncompressed);
  kivo_bench::Row("1,000 calls written to a file, whole process", kivo_bench::kOwn, OwnWrittenProcess)
      ->MeasureProcessCPUTime();
  kivo_bench::Row("1,000 calls written to a file, whole process", "spdlog", SpdWrittenProcess)
      ->MeasureProcessCPUTime();
  kivo_bench::Row("caller p99 per call while writing", kivo_bench::kOwn, OwnP99)->UseManualTime()->Iterations(30);
  kivo_bench::Row("caller p99 per call while writing", "spdlog", SpdP99)->UseManualTime()->Iterations(30);
  return true;
}();

}  // namespace
