// Cost of one zvf_log call with no appender installed: one vsnprintf into
// the stack buffer and one hook call.
#include <benchmark/benchmark.h>

#include <atomic>

#include "base/log/zvc_log.h"

namespace {

std::atomic<size_t> g_hooked{0};

void CountingHook(ZVELogLevel, const char*, const char* message) {
  g_hooked.fetch_add(message[0] != '\0', std::memory_order_relaxed);
}

void BM_LogCallHookOnly(benchmark::State& state) {
  zvf_logger_set_appender(nullptr);
  zvf_log_set_hooker(&CountingHook);
  int i = 0;
  for (auto _ : state) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, "Signal: send seq=%d user=%s rtt=%u",
            ++i, "user_123456", 42u);
  }
  zvf_log_set_hooker(nullptr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogCallHookOnly);

void BM_LogCallNoHook(benchmark::State& state) {
  zvf_logger_set_appender(nullptr);
  zvf_log_set_hooker(nullptr);
  int i = 0;
  for (auto _ : state) {
    zvf_log(kLevelDebug, __FILE__, __LINE__, __FUNCTION__, "Qos: bitrate=%d", ++i);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogCallNoHook);

}  // namespace
