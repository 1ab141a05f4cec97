// Packet FEC and UDT packet building: encode and recover throughput of the
// Reed-Solomon coder for video group shapes (n, m) with 1242-byte symbols
// (bytes = the group's raw data per iteration), and the bytes per second of
// building audio packets.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "audio/engine/audio_frame.h"
#include "transport/fec/crs_fec.h"
#include "transport/udt_pack_helper.h"

namespace {

using namespace zvmorvik;
using Bytes = std::vector<uint8_t>;

constexpr int kSymbol = 1242;

// The pointer tables alias the buffers owned here: in and out both point into data, fec_in and
// fec_out into fec. Both outer vectors get their final size before any pointer is taken, and
// resizing one or its symbols later would leave the tables dangling.
struct Fixture {
  Fixture(int n, int m) {
    coder.SetNewMatrixFlag(true);
    coder.SetNM(n, m);
    // The fixed seed gives each run the same symbol bytes.
    std::mt19937 rng(1);
    data.assign(static_cast<size_t>(n), Bytes(kSymbol));
    fec.assign(static_cast<size_t>(m), Bytes(kSymbol));
    for (auto& d : data) {
      for (auto& b : d) b = static_cast<uint8_t>(rng());
    }
    for (auto& d : data) {
      in.push_back(d.data());
      out.push_back(d.data());
    }
    for (auto& f : fec) {
      fec_out.push_back(f.data());
      fec_in.push_back(f.data());
    }
    // Fills the parity rows once, so BM_Recover has valid FEC input before its loop starts.
    coder.CalculataFEC(kSymbol, in.data(), fec_out.data());
  }
  CRSFec coder;
  std::vector<Bytes> data;
  std::vector<Bytes> fec;
  std::vector<const uint8_t*> in;
  std::vector<uint8_t*> out;
  std::vector<uint8_t*> fec_out;
  std::vector<const uint8_t*> fec_in;
};

void BM_Encode(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  Fixture f(n, m);
  for (auto _ : state) {
    f.coder.CalculataFEC(kSymbol, f.in.data(), f.fec_out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n * kSymbol);
}

// The worst case: the first m raw symbols lost, rebuilt from all m FEC rows.
void BM_Recover(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  Fixture f(n, m);
  // With (10, 5), lose is 5: received becomes 5..9 and rows 0..4, so as many FEC rows are used as
  // raw symbols are missing.
  const int lose = std::min(n, m);
  std::vector<uint32_t> received(static_cast<size_t>(n - lose));
  std::iota(received.begin(), received.end(), static_cast<uint32_t>(lose));
  std::vector<uint32_t> rows(static_cast<size_t>(lose));
  std::iota(rows.begin(), rows.end(), 0u);
  for (auto _ : state) {
    // Raw symbols are passed only through out, which points at the fixture's own data, so rebuilt
    // symbols land in the same buffers on every iteration.
    const int rc = f.coder.RecoveryFEC(static_cast<int>(received.size()), received.data(), lose,
                                       rows.data(), kSymbol, f.out.data(), f.fec_in.data());
    benchmark::DoNotOptimize(rc);
    benchmark::ClobberMemory();
  }
  // Counts the whole group, not just the rebuilt part: (10, 5) gives 12420 bytes per iteration, of
  // which 6210 are recovered.
  state.SetBytesProcessed(state.iterations() * n * kSymbol);
}

void Shapes(benchmark::internal::Benchmark* b) {
  b->Args({10, 5});
  b->Args({50, 25});
  b->Args({200, 56});
}
BENCHMARK(BM_Encode)->Apply(Shapes);
BENCHMARK(BM_Recover)->Apply(Shapes);

// 1000 audio packets (120-byte Opus payloads) per iteration.
void BM_AudioPackets(benchmark::State& state) {
  UdtPackHelper helper;
  helper.SetCommonInfo(123456789, 1001, 7);
  ZVSAudioFrame frame;
  frame.packet_type = 1;
  const Bytes payload(120, 0x5A);
  frame.payload = ZVCopyOnWriteBuffer(payload.data(), payload.size());
  size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      // The sequence restarts at 0 with each iteration, while the timestamp keeps advancing by 20
      // per packet.
      frame.seq = static_cast<uint16_t>(i);
      frame.timestamp_ms += 20;
      ZVCopyOnWriteBuffer out;
      bytes += PackUdtAudioPkg(helper, frame, &out);
      benchmark::DoNotOptimize(out.cdata());
    }
  }
  // The sum already spans every iteration, so it is not multiplied by the iteration count as the
  // item figure is.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_AudioPackets);

}  // namespace
