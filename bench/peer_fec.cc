// The two FEC coders beside ISA-L's erasure coder (Cauchy matrix, its best
// vector kernels, the inverse computed per group as ours is) and beside a
// plain GF(2^8) table loop: a 4 + 4 group of 1,200-byte packets, encoded and
// then rebuilt with all four sources lost. One iteration is one group
// (encode + decode). The table loop multiplies by a 4 × 4 coefficient matrix
// twice through a 64 KB product table, with the matrix inverse left out; it
// shows what a coder without vector kernels pays, not a floor.
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "audio/engine/audio_frame.h"
#include "audio/engine/fec/fec_encoder.h"
#include "audio/engine/fec/rs_code.h"
#include "support/peer.h"
#include "transport/fec/crs_fec.h"

namespace {

using namespace zvmorvik;  // NOLINT
using Bytes = std::vector<uint8_t>;

constexpr int kN = 4;
constexpr int kM = 4;
constexpr int kLength = 1200;

std::vector<Bytes> Sources(int length) {
  std::mt19937 rng(1);
  std::vector<Bytes> out(kN, Bytes(static_cast<size_t>(length)));
  for (auto& p : out) {
    for (auto& b : p) b = static_cast<uint8_t>(rng());
  }
  return out;
}

// GF(2^8) with the polynomial 0x11d: a full product table.
struct Gf256 {
  Gf256() {
    uint8_t exp[512];
    int log[256] = {};
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11d;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
    for (int a = 1; a < 256; ++a) {
      for (int b = 1; b < 256; ++b) mul[a][b] = exp[log[a] + log[b]];
    }
  }
  uint8_t mul[256][256] = {};
};

void Multiply(const Gf256& gf, const uint8_t (&coef)[kM][kN], const uint8_t* const* in, uint8_t* const* out,
              int length) {
  for (int r = 0; r < kM; ++r) {
    uint8_t* o = out[r];
    std::memset(o, 0, static_cast<size_t>(length));
    for (int c = 0; c < kN; ++c) {
      const uint8_t* row = gf.mul[coef[r][c]];
      const uint8_t* s = in[c];
      for (int i = 0; i < length; ++i) o[i] ^= row[s[i]];
    }
  }
}

void Floor(benchmark::State& state, int length) {
  auto gf = std::make_unique<Gf256>();
  const auto sources = Sources(length);
  uint8_t coef[kM][kN];
  for (int r = 0; r < kM; ++r) {
    for (int c = 0; c < kN; ++c) coef[r][c] = static_cast<uint8_t>(1 + ((r * 7 + c * 13) % 255));
  }
  std::vector<Bytes> repairs(kM, Bytes(static_cast<size_t>(length))), rebuilt = repairs;
  const uint8_t* in[kN];
  uint8_t* rep[kM];
  const uint8_t* rep_in[kM];
  uint8_t* out[kN];
  for (int k = 0; k < kN; ++k) in[k] = sources[k].data(), out[k] = rebuilt[k].data();
  for (int k = 0; k < kM; ++k) rep[k] = repairs[k].data(), rep_in[k] = repairs[k].data();
  for (auto _ : state) {
    Multiply(*gf, coef, in, rep, length);
    Multiply(*gf, coef, rep_in, out, length);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kN * length);
}

// ISA-L: the same Cauchy shape, encode, then invert the repair rows and
// rebuild the four sources from the four repairs.
void Isal(benchmark::State& state) {
  const auto sources = Sources(kLength);
  uint8_t matrix[(kN + kM) * kN];
  gf_gen_cauchy1_matrix(matrix, kN + kM, kN);
  uint8_t encode_tables[32 * kN * kM];
  ec_init_tables(kN, kM, matrix + kN * kN, encode_tables);
  std::vector<Bytes> repairs(kM, Bytes(kLength)), rebuilt(kN, Bytes(kLength));
  uint8_t* in[kN];
  uint8_t* rep[kM];
  uint8_t* out[kN];
  for (int k = 0; k < kN; ++k) in[k] = const_cast<uint8_t*>(sources[k].data()), out[k] = rebuilt[k].data();
  for (int k = 0; k < kM; ++k) rep[k] = repairs[k].data();
  bool exact = true;
  for (auto _ : state) {
    ec_encode_data(kLength, kN, kM, encode_tables, in, rep);
    uint8_t rows[kN * kN], inverse[kN * kN], decode_tables[32 * kN * kN];
    std::memcpy(rows, matrix + kN * kN, sizeof(rows));
    if (gf_invert_matrix(rows, inverse, kN) != 0) return state.SkipWithError("singular");
    ec_init_tables(kN, kN, inverse, decode_tables);
    ec_encode_data(kLength, kN, kN, decode_tables, rep, out);
    exact = exact && rebuilt == sources;
    benchmark::ClobberMemory();
  }
  if (!exact) state.SkipWithError("the rebuilt packets differ from the sources");
  state.SetBytesProcessed(state.iterations() * kN * kLength);
}

// The video/packet coder: encode, then recover the four sources from the
// four repairs.
void PacketCoder(benchmark::State& state) {
  const auto sources = Sources(kLength);
  CRSFec coder;
  coder.SetNewMatrixFlag(true);
  coder.SetNM(kN, kM);
  std::vector<Bytes> data = sources, fec(kM, Bytes(kLength));
  std::vector<const uint8_t*> in;
  std::vector<uint8_t*> out, fec_out;
  std::vector<const uint8_t*> fec_in;
  for (auto& d : data) in.push_back(d.data()), out.push_back(d.data());
  for (auto& f : fec) fec_out.push_back(f.data()), fec_in.push_back(f.data());
  std::vector<uint32_t> rows(kM);
  std::iota(rows.begin(), rows.end(), 0u);
  bool exact = true;
  for (auto _ : state) {
    coder.CalculataFEC(kLength, in.data(), fec_out.data());
    for (auto& d : data) std::fill(d.begin(), d.end(), 0);
    benchmark::DoNotOptimize(coder.RecoveryFEC(0, nullptr, kM, rows.data(), kLength, out.data(), fec_in.data()));
    exact = exact && data == sources;
    benchmark::ClobberMemory();
  }
  if (!exact) state.SkipWithError("the rebuilt packets differ from the sources");
  state.SetBytesProcessed(state.iterations() * kN * kLength);
}

// Copies each repair packet as a sender's queue would, into buffers kept
// from group to group (the peer rows allocate nothing per group either).
class Collect : public audio::FECEncoderListener {
 public:
  void OnFECPacket(AudioFrame& p) override {
    if (count == repairs.size()) repairs.emplace_back();
    repairs[count++].assign(p.data, p.data + p.length);
  }
  void Clear() { count = 0; }
  size_t count = 0;
  std::vector<Bytes> repairs;
};

// The audio coder: four frames through the encoder (which emits the four
// repair packets), then the decoder rebuilds all four sources.
void AudioCoder(benchmark::State& state) {
  const auto sources = Sources(kLength);
  audio::FECEncoder encoder;
  auto listener = std::make_shared<Collect>();
  encoder.SetListener(listener);
  encoder.SetRatio(kN, kM);
  std::vector<uint8_t> slots(kN * kRSSlotBytes), rebuilt(kN * kRSSlotBytes);
  CRSDecoder decoder;
  bool exact = true;
  uint16_t seq = 100;
  for (auto _ : state) {
    listener->Clear();
    for (int k = 0; k < kN; ++k) {
      AudioFrame f(const_cast<uint8_t*>(sources[k].data()), kLength);
      f.seq = seq++;
      encoder.EncodeOneFrame(f);
    }
    if (listener->count != kM) return state.SkipWithError("no repair packets");
    FECHeader headers[kN];
    FECHeader group;
    for (int j = 0; j < kM; ++j) {
      const Bytes& b = listener->repairs[static_cast<size_t>(j)];
      FECHeader h;
      h.type = 1;
      h.length = static_cast<uint16_t>((b[3] << 8) | b[4]);
      h.index = b[5];
      h.source_count = b[6];
      h.repair_count = b[7];
      h.seq = static_cast<uint16_t>(((b[8] << 8) | b[9]) + h.source_count - h.index);
      if (j == 0) group = h;
      headers[j] = h;
      std::memcpy(&slots[static_cast<size_t>(j) * kRSSlotBytes], b.data() + 10, h.length);
    }
    const int result = decoder.enRSDecodeProcess(&group, headers, slots.data(), rebuilt.data());
    benchmark::DoNotOptimize(result);
    // Every rebuilt source (N symbols of the group's length, one after the
    // other), not only the first.
    exact = exact && result == 0;
    for (int k = 0; k < kN && exact; ++k) {
      const uint8_t* symbol = rebuilt.data() + static_cast<size_t>(k) * group.length;
      exact = group.length >= sources[static_cast<size_t>(k)].size() &&
              std::equal(sources[static_cast<size_t>(k)].begin(), sources[static_cast<size_t>(k)].end(), symbol);
    }
    benchmark::ClobberMemory();
  }
  if (!exact) state.SkipWithError("the rebuilt packets differ from the sources");
  state.SetBytesProcessed(state.iterations() * kN * kLength);
}

[[maybe_unused]] const bool registered = [] {
  const char* packet = "packet coder 4+4 x 1200 B, encode + rebuild 4";
  const char* audio = "audio coder 4+4 x 1200 B, encode + rebuild 4";
  kivo_bench::Row(packet, kivo_bench::kOwn, PacketCoder)->Unit(benchmark::kMicrosecond);
  kivo_bench::Row(packet, "isa-l", Isal)->Unit(benchmark::kMicrosecond);
  kivo_bench::Row(packet, "gf256 table loop", [](benchmark::State& s) { Floor(s, kLength); })
      ->Unit(benchmark::kMicrosecond);
  kivo_bench::Row(audio, kivo_bench::kOwn, AudioCoder)->Unit(benchmark::kMicrosecond);
  kivo_bench::Row(audio, "isa-l", Isal)->Unit(benchmark::kMicrosecond);
  kivo_bench::Row(audio, "gf256 table loop", [](benchmark::State& s) { Floor(s, kLength); })
      ->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
