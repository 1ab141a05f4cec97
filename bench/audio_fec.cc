// Packet FEC costs, in µs per group (one iteration = one group):
// Reed-Solomon encoding of a 4 + 4 group of ~200-byte audio packets,
// decoding it with 1 to 4 erasures (with and without filing the packets
// into a receiving group), and the memory a
// receiving parser holds in open groups on a lossy 20 ms stream.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "audio/engine/fec/fec_encoder.h"
#include "audio/engine/fec/rs_code.h"
#include "audio/engine/fec/zvc_fec_group.h"
#include "audio/engine/ulma_packager.h"
#include "audio/engine/ulma_parser.h"
#include "audio/jitter/packet_buffer.h"

namespace {

using namespace zvmorvik;
using Bytes = std::vector<uint8_t>;

// Group shape shared by these benchmarks: slots 0 to kN - 1 hold sources. BM_ParserMemoryUnderLoss
// keeps kN but takes its repair count from its second argument instead of kM.
constexpr int kN = 4;
constexpr int kM = 4;

// Copies the repair bytes out of the callback, so they stay usable after it returns. The list
// grows until the caller clears it.
class Collect : public audio::FECEncoderListener {
 public:
  void OnFECPacket(AudioFrame& p) override { repairs.emplace_back(p.data, p.data + p.length); }
  std::vector<Bytes> repairs;
};

// Lengths are drawn from 190 to 210 inclusive, so a group normally mixes sizes. The caller seeds
// the generator, which makes runs repeatable.
std::vector<Bytes> Sources(std::mt19937& rng) {
  std::vector<Bytes> out;
  std::uniform_int_distribution<int> len(190, 210);
  for (int k = 0; k < kN; ++k) {
    Bytes b(static_cast<size_t>(len(rng)));
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    out.push_back(std::move(b));
  }
  return out;
}

void BM_RsEncodeGroup(benchmark::State& state) {
  std::mt19937 rng(1);
  std::vector<Bytes> sources = Sources(rng);
  audio::FECEncoder encoder;
  auto listener = std::make_shared<Collect>();
  encoder.SetListener(listener);
  encoder.SetRatio(kN, kM);
  // The timed work includes the copies made by Collect and the clear below. Without that clear the
  // list would grow by a group's repairs per iteration.
  for (auto _ : state) {
    for (int k = 0; k < kN; ++k) {
      AudioFrame f(sources[k].data(), static_cast<int>(sources[k].size()));
      f.seq = static_cast<uint16_t>(k);
      benchmark::DoNotOptimize(encoder.EncodeOneFrame(f));
    }
    listener->repairs.clear();
  }
}
BENCHMARK(BM_RsEncodeGroup)->Unit(benchmark::kMicrosecond);

struct PreparedGroup {
  std::vector<Bytes> sources;
  std::vector<Bytes> repairs;
  // Rebuilds the header fields from a repair packet: big-endian length in bytes 3 and 4, then
  // index, source count and repair count, then a 16-bit number in bytes 8 and 9. The packet must
  // have at least 10 bytes, and j must be a valid repair position; neither is checked.
  FECHeader repair_header(int j) const {
    const Bytes& b = repairs[static_cast<size_t>(j)];
    FECHeader h;
    h.type = 1;
    h.length = static_cast<uint16_t>((b[3] << 8) | b[4]);
    h.index = b[5];
    h.source_count = b[6];
    h.repair_count = b[7];
    // Takes the packet's place in the group out of its own number, so repairs numbered in step
    // with their index agree on one group value. With 4 sources, index 5 and number 104 give 104 +
    // 4 - 5 = 103. The cast keeps the result modulo 65536.
    h.seq = static_cast<uint16_t>(((b[8] << 8) | b[9]) + h.source_count - h.index);
    return h;
  }
};

// Encodes one full group numbered 100 to 103. The repairs are read straight after the last
// EncodeOneFrame, so this relies on the listener having been called by then.
PreparedGroup Prepare() {
  std::mt19937 rng(2);
  PreparedGroup g;
  g.sources = Sources(rng);
  audio::FECEncoder encoder;
  auto listener = std::make_shared<Collect>();
  encoder.SetListener(listener);
  encoder.SetRatio(kN, kM);
  for (int k = 0; k < kN; ++k) {
    AudioFrame f(g.sources[k].data(), static_cast<int>(g.sources[k].size()));
    f.seq = static_cast<uint16_t>(100 + k);
    encoder.EncodeOneFrame(f);
  }
  g.repairs = listener->repairs;
  return g;
}

// Files the surviving packets (sources erased from the front) into a new
// group and decodes it: what the parser does per recovered group.
void BM_RsDecodeGroup(benchmark::State& state) {
  const int erasures = static_cast<int>(state.range(0));
  const PreparedGroup g = Prepare();
  for (auto _ : state) {
    // Built inside the loop because decoding starts from an unfilled group; its construction and
    // destruction are therefore part of the measured time.
    auto group = std::make_unique<ZVCFecGroup>();
    FECHeader last = g.repair_header(0);
    group->set_header(last);
    // Source slots borrow the first repair's header with the index replaced. Together the two
    // loops file exactly kN packets: with 3 erasures, source 3 and repairs 0 to 2. With 4 erasures
    // this loop does not run.
    for (int k = erasures; k < kN; ++k) {
      FECHeader h = last;
      h.index = static_cast<uint8_t>(k);
      group->SetSlot(k, h, g.sources[k].data(), static_cast<int>(g.sources[k].size()));
    }
    for (int j = 0; j < erasures; ++j) {
      FECHeader h = g.repair_header(j);
      // The repair body starts after 10 header bytes, and h.length counts the body alone.
      group->SetSlot(h.index, h, g.repairs[j].data() + 10, h.length);
    }
    benchmark::DoNotOptimize(group->DoFecDec());
  }
}
BENCHMARK(BM_RsDecodeGroup)->DenseRange(1, 4)->Unit(benchmark::kMicrosecond);

// The arithmetic alone: matrix inversion and the rebuild of the erased
// sources, on prepared slots.
void BM_RsDecodeCore(benchmark::State& state) {
  const int erasures = static_cast<int>(state.range(0));
  const PreparedGroup g = Prepare();
  const FECHeader group = g.repair_header(0);
  FECHeader headers[kN];
  // One row of kRSSlotBytes per packet. The zero fill matters because sources differ in length:
  // the tail of a shorter one must read as padding. A source has to fit in a row, as the copies
  // below do not check.
  std::vector<uint8_t> data(kN * kRSSlotBytes, 0), out(kN * kRSSlotBytes);
  int p = 0;
  // Rows are packed without gaps, and the header in the same position tells which packet a row
  // holds. With 2 erasures, rows 0 and 1 hold sources 2 and 3, and rows 2 and 3 hold repairs 0 and
  // 1.
  for (int k = erasures; k < kN; ++k, ++p) {
    headers[p] = group;
    headers[p].index = static_cast<uint8_t>(k);
    std::memcpy(&data[p * kRSSlotBytes], g.sources[k].data(), g.sources[k].size());
  }
  for (int j = 0; j < erasures; ++j, ++p) {
    headers[p] = g.repair_header(j);
    std::memcpy(&data[p * kRSSlotBytes], g.repairs[j].data() + 10, group.length);
  }
  CRSDecoder decoder;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decoder.enRSDecodeProcess(&group, headers, data.data(), out.data()));
  }
}
BENCHMARK(BM_RsDecodeCore)->DenseRange(1, 4)->Unit(benchmark::kMicrosecond);

// A 20 ms stream with 4 + range(1) FEC and range(0) % random loss through a
// receiving parser whose jitter buffer keeps range(2) packets. Reports the
// peak number of open groups and the peak heap in use above the start.
void BM_ParserMemoryUnderLoss(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  const uint8_t repairs = static_cast<uint8_t>(state.range(1));
  const size_t kept = static_cast<size_t>(state.range(2));
  size_t peak_groups = 0;
  size_t peak_heap = 0;
  for (auto _ : state) {
    // Seeded afresh per iteration, so the loss pattern is the same for the same arguments.
    std::mt19937 rng(5);
    std::bernoulli_distribution lost(loss);
    audio::UlmaPackager packager;
    audio::FECEncoder encoder;
    auto listener = std::make_shared<Collect>();
    encoder.SetListener(listener);
    encoder.SetRatio(kN, repairs);
    PacketBuffer buffer(100000, nullptr);
    auto parser = std::make_unique<ZVCUlmaParser>(&buffer);
    // Taken once the encoder, buffer and parser exist, so their initial memory is excluded. Later
    // growth counts in full, including buffered packets and this loop's own temporary frames, not
    // just the groups.
    const size_t base = mallinfo2().uordblks;
    Bytes payload(180, 0x11);
    std::vector<Bytes> fec_out;
    // Receiving side for one packet that got through. A packet the parser refuses ends here,
    // without a recovery attempt or a peak update.
    auto receive = [&](const Bytes& bytes) {
      AudioFrame f(static_cast<int>(bytes.size()));
      f.AppendData(bytes.data(), static_cast<int>(bytes.size()));
      f.packet_type = 1;
      if (parser->ReceivePacket(&f) != 0) return;
      // Packets of type 2 are not queued for playout, but they still go on to the recovery step.
      if (f.packet_type != 2) {
        Packet p(f);
        p.kind = kPacketFirst;
        buffer.InsertPacket(std::move(p));
      }
      parser->TryRecoverPackets(&f);
      for (auto& r : parser->GetRecoveredPackets()) {
        Packet p(*r);
        p.kind = kPacketOther;
        buffer.InsertPacket(std::move(p));
      }
      // Must come after the loop above, which copies the recovered packets into the buffer.
      parser->FreeRecoveredPackets();
      while (buffer.NumPackets() > kept) buffer.DiscardNextPacket();
      peak_groups = std::max(peak_groups, parser->NumOpenGroups());
      const size_t heap = mallinfo2().uordblks;
      // Both values are unsigned, so the comparison keeps a heap smaller than base from wrapping
      // to a huge peak.
      peak_heap = std::max(peak_heap, heap > base ? heap - base : 0);
    };
    // 3000 packets of 20 ms make one minute of audio.
    for (uint16_t seq = 0; seq < 3000; ++seq) {
      payload[0] = static_cast<uint8_t>(seq);
      AudioFrame in(payload.data(), static_cast<int>(payload.size()));
      in.seq = seq;
      in.samples_per_channel = 960;
      AudioFrame out;
      packager.PackEncodedFrame(in, out);
      Bytes packet(out.data, out.data + out.length);
      AudioFrame source(packet.data(), static_cast<int>(packet.size()));
      source.seq = seq;
      // The encoder sees the packed packet before the loss draw, so the repairs also cover packets
      // that are then dropped.
      encoder.EncodeOneFrame(source);
      if (!lost(rng)) receive(packet);
      // Repairs face the same loss rate as sources, with a separate draw per packet.
      for (Bytes& repair : listener->repairs) {
        AudioFrame r(repair.data(), static_cast<int>(repair.size()));
        AudioFrame fec;
        packager.PackFECFrame(r, fec);
        Bytes fec_packet(fec.data, fec.data + fec.length);
        if (!lost(rng)) receive(fec_packet);
      }
      listener->repairs.clear();
    }
  }
  state.counters["peak_open_groups"] = static_cast<double>(peak_groups);
  // The bare object size; multiplied by peak_open_groups it estimates the part of the heap peak
  // due to groups.
  state.counters["group_bytes"] = static_cast<double>(sizeof(ZVCFecGroup));
  state.counters["peak_heap_bytes"] = static_cast<double>(peak_heap);
}
// Arguments are loss in percent, repairs per group and packets kept: {30, 1, 10} drops 30 %, sends
// 4 + 1 and keeps 10. One iteration is enough because the seed is fixed.
BENCHMARK(BM_ParserMemoryUnderLoss)
    ->Args({10, 1, 3})
    ->Args({30, 1, 3})
    ->Args({30, 4, 3})
    ->Args({50, 4, 3})
    ->Args({30, 1, 10})
    ->Args({80, 4, 3})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
