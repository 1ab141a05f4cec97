// The receive path of remote audio:
// - packets per second through OnRecvUDT (sender and replay checks) → the
//   down stream's ReceiveUdtPkg → parse → hand-off to the audio engine on
//   one user's receive loop (the bench waits until the engine has every
//   packet of the batch); each packet a new frame of the user's stream;
// - µs per packet of the dispatch alone (sender and replay checks and the
//   map lookup under the down-stream mutex), with the engine hand-off in
//   low-latency mode on the calling thread;
// - the same dispatch with 16 users sending in turn;
// - the statistics path of one video stream at 1000 packets per second (a
//   test clock moves 1 ms per packet): the packet count, the NetStatistics
//   insert with 1 % lost, asked for and answered, its 2 s analysis, and the
//   count's refresh once a second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_frame.h"
#include "base/time/zvc_clock.h"
#include "room/kivo_network_impl.h"
#include "transport/kivo_down_stream.h"
#include "transport/net_statistics.h"
#include "transport/udt_pkg_count_info.h"
#include "transport/udt_pack_helper.h"

namespace zvmorvik {
namespace {

// One sender's audio stream as it arrives: every packet a new 20 ms frame,
// its sender sequence, packet sequence and timestamp one step on from the
// last (the receive path drops a repeated sender sequence as a replay, so a
// benchmark that resent one packet would time only that drop).
class AudioPackets {
 public:
  explicit AudioPackets(uint64_t tinyId) : body_(120, 0x5A) {  // a 20 ms Opus frame at about 48 kbps
    helper_.SetCommonInfo(tinyId, 4321, 9);
    helper_.SetSenderSequence(1);
  }

  ZVCopyOnWriteBuffer Next() {
    ZVSAudioFrame frame;
    frame.seq = static_cast<uint16_t>(seq_);
    frame.timestamp_ms = 20 * seq_;
    frame.packet_type = 1;
    frame.payload = ZVCopyOnWriteBuffer(body_.data(), body_.size());
    ++seq_;
    ZVCopyOnWriteBuffer out;
    PackUdtAudioPkg(helper_, frame, &out);
    out.data()[7] = 1010 >> 8;  // as received
    out.data()[8] = 1010 & 0xFF;
    return out;
  }

 private:
  UdtPackHelper helper_;
  std::vector<uint8_t> body_;
  uint32_t seq_ = 1;
};

sockaddr_storage From() {
  sockaddr_storage storage{};
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(4000);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return storage;
}

std::shared_ptr<KIVONetworkImpl> MakeCore(bool lowLatency) {
  auto core = std::make_shared<KIVONetworkImpl>(KivoTerminalType(2), 1u);
  core->setStateForTesting(KIVONetworkImpl::Statu_InRoom);
  core->setRoomForTesting(4321, 9);
  core->setLocalTinyIdForTesting(1);
  _KIVOCommonPlayConfigParam config;
  config.low_latency = lowLatency ? 1 : 0;
  core->setPlayConfigForTesting(config);
  return core;
}

void BM_AudioPacketsToEngine(benchmark::State& state) {
  std::atomic<uint64_t> got{0};
  auto* engine = audio::AudioEngine::GetInstance();
  engine->ResetForTesting();
  engine->SetRemotePacketReceiver([&](const std::string&, const ZVSAudioFrame&) { ++got; });
  auto core = MakeCore(false);
  const auto from = From();
  AudioPackets source(1000);
  constexpr int kBatch = 1000;
  std::vector<ZVCopyOnWriteBuffer> batch(kBatch);
  uint64_t sent = 0;
  for (auto _ : state) {
    // The sender's side is no part of the receive path.
    state.PauseTiming();
    for (auto& packet : batch) packet = source.Next();
    state.ResumeTiming();
    for (auto& packet : batch) core->OnRecvUDT(std::move(packet), from, 1000, KivoStreamTypeAudio, 1);
    sent += kBatch;
    // A batch the engine never completes is an error of the row, not a hang
    // of the whole program.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.load() < sent && std::chrono::steady_clock::now() < deadline) {
    }
    if (got.load() < sent) {
      state.SkipWithError("the engine did not receive every packet of a batch within 10 s");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  core.reset();
  engine->ResetForTesting();
}
BENCHMARK(BM_AudioPacketsToEngine)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Dispatch(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  auto* engine = audio::AudioEngine::GetInstance();
  engine->ResetForTesting();
  std::atomic<uint64_t> got{0};
  engine->SetRemotePacketReceiver([&](const std::string&, const ZVSAudioFrame&) { got.fetch_add(1, std::memory_order_relaxed); });
  auto core = MakeCore(true);
  const auto from = From();
  std::deque<AudioPackets> sources;  // each keeps its place: the packer is not movable
  for (int u = 0; u < users; ++u) sources.emplace_back(2000 + u);
  // Make every user's stream first, so only the lookup path is measured.
  for (int u = 0; u < users; ++u) core->OnRecvUDT(sources[u].Next(), from, 2000 + u, KivoStreamTypeAudio, 1);
  // Packets are built ahead in chunks, the users taking turns, outside the
  // timed part.
  constexpr size_t kChunk = 1024;
  std::vector<ZVCopyOnWriteBuffer> chunk(kChunk);
  size_t next = kChunk;
  int u = 0;
  for (auto _ : state) {
    if (next == kChunk) {
      state.PauseTiming();
      for (size_t i = 0; i < kChunk; ++i) chunk[i] = sources[(u + i) % users].Next();
      next = 0;
      state.ResumeTiming();
    }
    core->OnRecvUDT(std::move(chunk[next++]), from, 2000 + u, KivoStreamTypeAudio, 1);
    if (++u == users) u = 0;
  }
  // Every packet went the whole way (none dropped as a repeat, say).
  if (got.load() != state.iterations() + static_cast<uint64_t>(users)) {
    state.SkipWithError("the engine did not receive every packet");
  }
  state.SetItemsProcessed(state.iterations());
  core.reset();
  engine->ResetForTesting();
}
BENCHMARK(BM_Dispatch)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);

void BM_VideoStatisticsPerPacket(benchmark::State& state) {
  FakeClock clock;
  SetClockSourceForTesting(&clock);
  {
    UdtPkgCountInfo count;
    NetStatistics stats;
    uint32_t seq = 0;
    for (auto _ : state) {
      ++seq;
      clock.AdvanceMs(1);
      if (seq % 100 == 0) {
        // Lost on the way, asked for again, answered a few packets later.
        stats.AddARQRequestPacket(seq);
      } else {
        count.UpdateUdtPkgIndex(seq);
        stats.AddRAWReceivePacket(seq);
      }
      if (seq % 100 == 5) stats.AddARQReceivePacket(seq - 5);
      if (seq % 1000 == 0) count.FreshUdtPkgInfo();
    }
    int expected = 0, lost = 0;
    stats.GetNetStatisticInfo(&expected, &lost, nullptr, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(expected);
    benchmark::DoNotOptimize(lost);
  }
  SetClockSourceForTesting(nullptr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VideoStatisticsPerPacket)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace zvmorvik
