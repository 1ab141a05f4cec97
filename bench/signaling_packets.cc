// Building and framing a heartbeat request through the packet layer (head,
// body wrapper, frame into the reused packet buffer), with the heap
// allocations made per request.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "signaling/protocol/kivo_protocol_process.h"

// The replaced global allocator below counts heap allocations; g++ cannot see
// that its new and delete match once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace zvmorvik;

// Receives the framed packet and keeps nothing, as the engine's once-send does.
class DropSink : public KIvoSingalProxySink {
 public:
  using KIvoSingalProxySink::onRequestACCIP;
  using KIvoSingalProxySink::onRequestQueryConfig;
  using KIvoSingalProxySink::onRequestToken;
  void onRequestToken(int32_t, const std::string&, std::shared_ptr<JQ_NetworkResult>) override {}
  void onRequestACCIP(int32_t, const std::string&, const JQ_GroupVideoQueryAccessBodyRes*,
                      const JQ_Server&) override {}
  void onRequestQueryConfig(int32_t, const std::string&, const JQ_GroupVideoQueryConfigBodyRes*,
                            const JQ_Server&) override {}
  void onSendToACCServer(const ZVCopyOnWriteBuffer& packet) override {
    benchmark::DoNotOptimize(packet.cdata());
    bytes = packet.size();
  }
  void onSendToInfoServer(std::shared_ptr<SendTask>) override {}
  void onSendToACCServer(std::shared_ptr<SendTask>) override {}
  size_t bytes = 0;
};

void BM_HeartBeatRequest(benchmark::State& state) {
  auto sink = std::make_shared<DropSink>();
  KIVOProtocolProcess process(sink, nullptr, nullptr, nullptr);
  process.init(UserAccount{1400000000, "user", "sig"}, JQ_SdkCommInfo());
  process.setTinyId(144115188075855872ull);
  std::vector<JQ_VideoStatReport> video(3);
  for (uint32_t i = 0; i < 3; ++i) video[i].uint32_stream_type = i == 2 ? 7 : i + 2;
  JQ_AudioStatReport audio;
  JQ_NetStatReport net;
  net.uint32_net_1 = 5;
  JQ_BandwidthEst bandwidth;
  bandwidth.uint32_bandwidth_est = 1200;
  JQ_SystemLoadReport load;
  load.uint32_system_load = 40;

  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(process.requestHeartBeat(video, audio, net, bandwidth, load));
  }
  state.counters["allocs_per_request"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
  state.counters["packet_bytes"] = static_cast<double>(sink->bytes);
}
BENCHMARK(BM_HeartBeatRequest);

}  // namespace
