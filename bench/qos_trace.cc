// Trace replay of the two deciding QoS strategies (smooth, scene 1; live,
// scene 3) over the QoS tests' simulated bottleneck, heartbeat by
// heartbeat through the facade. Each trace runs 20 s on one link and then
// switches to another; per trace and strategy the counters give:
// - "settle_rounds": estimation rounds after the switch until the network
//   limit stays within 10 % of its later mean;
// - "oscillation": (max - min) / mean of the limit from then on;
// - "final_kbps": the limit at the end, and "rounds" replayed after the switch.
// The time per iteration is the cost of the whole replay (items = rounds).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "transport/qos/qos_link_sim.h"

namespace {

using zvmorvik::qos_sim::LinkState;
using zvmorvik::qos_sim::Oscillation;
using zvmorvik::qos_sim::Scenario;
using zvmorvik::qos_sim::SettleIndex;

struct Trace {
  LinkState before;
  LinkState after;
  int64_t after_ms;
};

constexpr uint32_t kTarget = 1000000;

void BM_QosTrace(benchmark::State& state, int scene, Trace trace) {
  size_t settle = 0;
  double oscillation = 0;
  std::vector<uint32_t> limits;
  for (auto _ : state) {
    Scenario sc(scene, kTarget, "bench-qos-trace");
    sc.run(trace.before, 20000);
    limits = sc.run(trace.after, trace.after_ms);
    settle = SettleIndex(limits, 0.10);
    oscillation = Oscillation(limits, settle);
    benchmark::DoNotOptimize(limits.data());
  }
  state.counters["settle_rounds"] = static_cast<double>(settle);
  state.counters["oscillation"] = oscillation;
  state.counters["final_kbps"] = limits.empty() ? 0.0 : limits.back() / 1024.0;
  state.counters["rounds"] = static_cast<double>(limits.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * limits.size()));
}

// Every link adds up to 30 ms of RTT jitter, as real paths do.
const Trace kStepDown{{4000000, 40, 0, 1, 30}, {700000, 40, 0, 1, 30}, 60000};
const Trace kStepUp{{600000, 40, 0, 1, 30}, {5000000, 40, 0, 1, 30}, 60000};
const Trace kLossyLink{{4000000, 40, 0, 1, 30}, {4000000, 40, 0.15, 1, 30}, 60000};
const Trace kLongRtt{{4000000, 40, 0, 0, 30}, {4000000, 450, 0, 0, 30}, 60000};

BENCHMARK_CAPTURE(BM_QosTrace, smooth_step_down, 1, kStepDown)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QosTrace, live_step_down, 3, kStepDown)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QosTrace, smooth_step_up, 1, kStepUp)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QosTrace, live_step_up, 3, kStepUp)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QosTrace, smooth_lossy_link, 1, kLossyLink)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QosTrace, live_lossy_link, 3, kLossyLink)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QosTrace, smooth_long_rtt, 1, kLongRtt)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QosTrace, live_long_rtt, 3, kLongRtt)->Unit(benchmark::kMillisecond);

}  // namespace
