/*
 * Checks the Reed-Solomon coder from the bottom up: field arithmetic, matrix rows, encoding,
 * parameter limits, packet framing and recovery of lost packets. Expected values come from a slow
 * reference written here or from fixed digests, so the coder is not compared with itself. For
 * recovery, EncodeGroup makes real repair packets with FECEncoder, and two helpers then drop some
 * packets and decode the rest, one through ZVCFecGroup and one straight on CRSDecoder. Buffers are
 * laid out in slots of kRSSlotBytes, while decoded output is packed at the group's length.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <memory>
#include <numeric>
#include <algorithm>
#include <random>
#include <vector>

#include "audio/engine/fec/fec_encoder.h"
#include "audio/engine/fec/rs_code.h"
#include "audio/engine/fec/zvc_fec_group.h"
#include "audio/engine/fec_test_util.h"
#include "support/byte_digest.h"

namespace zvmorvik {
namespace {

// Carry-less multiplication modulo 0x11D, independent of the log tables.
uint8_t GfMulRef(uint8_t a, uint8_t b) {
  int r = 0, x = a;
  for (int bit = 0; bit < 8; ++bit) {
    if (b & (1 << bit)) r ^= x;
    x <<= 1;
    // Keeps x within eight bits after doubling: 0x80 becomes 0x100, which reduces to 0x1D.
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<uint8_t>(r);
}
// Tries every nonzero value until the product is 1. Zero has no inverse and gives 0.
uint8_t GfInvRef(uint8_t a) {
  for (int x = 1; x < 256; ++x) {
    if (GfMulRef(a, static_cast<uint8_t>(x)) == 1) return static_cast<uint8_t>(x);
  }
  return 0;
}

// Derives from the engine to reach its tables and matrix rows, which the tests cannot call
// directly.
class EngineProbe : public CRSEngine {
 public:
  uint8_t Exp(int k) const { return exp_[k]; }
  uint8_t Log(int v) const { return log_[v]; }
  uint8_t Cauchy(int j, int i) const { return CauchyRow(j)[i]; }
  uint8_t Unit(int r, int i) const { return UnitRow(r)[i]; }
};

TEST(FecFieldTest, TablesAndArithmeticMatchTheReference) {
  EngineProbe e;
  EXPECT_EQ(e.Exp(0), 1);
  EXPECT_EQ(e.Exp(1), 2);
  EXPECT_EQ(e.Exp(8), 0x1D);
  // Stops at 254 because the powers of 2 repeat after 255 steps, so 2^255 is 1 again and its
  // logarithm would be 0.
  for (int k = 0; k < 255; ++k) EXPECT_EQ(e.Log(e.Exp(k)), k);
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const uint8_t p = e.lMult(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
      ASSERT_EQ(p, GfMulRef(static_cast<uint8_t>(a), static_cast<uint8_t>(b))) << a << "*" << b;
      // Dividing the product by b must give back a. Zero operands are left out here, since a
      // product of 0 no longer tells what a was.
      if (a != 0 && b != 0) {
        ASSERT_EQ(e.lDiv(p, static_cast<uint8_t>(b)), a);
      }
    }
  }
  EXPECT_EQ(e.lDiv(0, 5), 0);
  // Division by zero gives 0 by convention instead of failing.
  EXPECT_EQ(e.lDiv(5, 0), 0);
}

// The entry for repair j and source i is the inverse of (M + i) ^ j. Since M + i is at least M and
// j is below M, the two differ and the value to invert is not zero.
TEST(FecFieldTest, CauchyRowsBelowUnitRows) {
  EngineProbe e;
  e.vInitialMatrix(4, 3);
  for (int r = 0; r < 4; ++r) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(e.Unit(r, i), r == i ? 1 : 0);
  }
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(e.Cauchy(j, i), GfInvRef(static_cast<uint8_t>((3 + i) ^ j)));
  }
  EXPECT_EQ(GfInvRef(2), 0x8E);
  // With M = 1 the row becomes 1, 1/2, 1/3, 1/4, the coefficients the 4 + 1 packet in the encoder
  // test relies on. It also shows that a second setup replaces the first.
  e.vInitialMatrix(4, 1);
  EXPECT_EQ(e.Cauchy(0, 0), 1);
  EXPECT_EQ(e.Cauchy(0, 1), 0x8E);
  EXPECT_EQ(e.Cauchy(0, 2), 0xF4);
  EXPECT_EQ(e.Cauchy(0, 3), 0x47);
}

TEST(FecCodeTest, EncoderMatchesTheReferenceAndRefusesBadArguments) {
  std::mt19937 rng(7);
  std::vector<uint8_t> src(kRSMaxSources * kRSSlotBytes), rep(kRSMaxRepairs * kRSSlotBytes);
  for (auto& b : src) b = static_cast<uint8_t>(rng());
  CRSEncoder enc;
  const int n = 6, m = 5, len = 300;
  ASSERT_EQ(enc.enRSEncodeProcess(src.data(), rep.data(), n, m, len), kRSOk);
  for (int j = 0; j < m; ++j) {
    for (int b = 0; b < len; ++b) {
      uint8_t want = 0;
      for (int i = 0; i < n; ++i) {
        // Addition in this field is XOR, so a repair byte is the XOR of the source bytes at the
        // same offset, each multiplied by its matrix entry.
        want ^= GfMulRef(GfInvRef(static_cast<uint8_t>((m + i) ^ j)), src[i * kRSSlotBytes + b]);
      }
      ASSERT_EQ(rep[j * kRSSlotBytes + b], want) << j << " " << b;
    }
  }
  EXPECT_EQ(enc.enRSEncodeProcess(nullptr, rep.data(), 4, 1, 10), kRSErrEncoder);
  EXPECT_EQ(enc.enRSEncodeProcess(src.data(), nullptr, 4, 1, 10), kRSErrEncoder);
  // This call and the next two go one past a limit: 10 sources, 20 repairs and 2048 bytes.
  EXPECT_EQ(enc.enRSEncodeProcess(src.data(), rep.data(), 11, 1, 10), kRSErrEncoder);
  EXPECT_EQ(enc.enRSEncodeProcess(src.data(), rep.data(), 4, 21, 10), kRSErrEncoder);
  EXPECT_EQ(enc.enRSEncodeProcess(src.data(), rep.data(), 4, 1, 2049), kRSErrEncoder);
}

using Digest = test::ByteDigest;

// Repair symbols and rebuilt sources are what peers exchange, so they must
// not change with the kernel underneath: 500 seeded groups of random shape
// (N 1..10, M 0..20, lengths 0..2048) are encoded, and 500 random sets of
// N packets (sources and repairs mixed, repair bytes that are no code word,
// so every coefficient of the inverse shows) are decoded. The digests were
// taken from the coder as it stood before it was moved onto another kernel.
TEST(FecCodeTest, EncodedAndDecodedBytesMatchTheFixedDigests) {
  // The seed fixes the whole run. Every draw advances the generator, so adding, removing or
  // reordering one changes the data behind the digests.
  std::mt19937 rng(20261215);
  std::vector<uint8_t> src(kRSMaxSources * kRSSlotBytes), rep(kRSMaxRepairs * kRSSlotBytes);
  std::vector<uint8_t> data(kRSMaxSources * kRSSlotBytes), out(kRSMaxSources * kRSSlotBytes);
  CRSEncoder enc;
  CRSDecoder dec;
  Digest encoded;
  Digest decoded;
  for (int trial = 0; trial < 500; ++trial) {
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    const int n = 1 + static_cast<int>(rng() % 10u);
    const int m = static_cast<int>(rng() % 21u);
    // One trial in four may use the full length; the others stay below 300 bytes, which keeps the
    // run short.
    const int len = trial % 4 == 0 ? static_cast<int>(rng() % 2049u) : static_cast<int>(rng() % 300u);
    // A fixed fill keeps the previous trial's repairs from standing in for bytes the encoder
    // failed to write.
    std::fill(rep.begin(), rep.end(), 0xCC);
    ASSERT_EQ(enc.enRSEncodeProcess(src.data(), rep.data(), n, m, len), kRSOk);
    for (int j = 0; j < m; ++j) encoded.Add(rep.data() + j * kRSSlotBytes, static_cast<size_t>(len));

    // A decodable group: M' <= N and N + M' - 1 < 29, length 1..2035.
    FECHeader group;
    group.type = 1;
    group.length = static_cast<uint16_t>(1 + rng() % (trial % 4 == 0 ? 2035u : 300u));
    group.source_count = static_cast<uint8_t>(n);
    group.repair_count = static_cast<uint8_t>(1 + rng() % static_cast<unsigned>(n));
    // Shuffling all N + M' indices and taking the first N gives a random choice without
    // duplicates, which the decoder would refuse.
    std::vector<int> indices(static_cast<size_t>(n + group.repair_count));
    std::iota(indices.begin(), indices.end(), 0);
    std::shuffle(indices.begin(), indices.end(), rng);
    FECHeader headers[kRSMaxSources];
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (int p = 0; p < n; ++p) {
      headers[p] = group;
      headers[p].index = static_cast<uint8_t>(indices[static_cast<size_t>(p)]);
    }
    group.index = headers[0].index;
    std::fill(out.begin(), out.end(), 0xEE);
    const int rc = dec.enRSDecodeProcess(&group, headers, data.data(), out.data());
    const uint8_t rcb[2] = {static_cast<uint8_t>(rc), static_cast<uint8_t>(rc >> 8)};
    // The return code goes into the digest as well, low byte first, so a decode that starts to
    // fail is noticed even if the output bytes happen to stay the same.
    decoded.Add(rcb, 2);
    // Rebuilt sources lie back to back at the group's length, not at slot distance.
    decoded.Add(out.data(), static_cast<size_t>(n) * group.length);
  }
  EXPECT_EQ(encoded.h, 0xeb4f7794b64a8616ull);
  EXPECT_EQ(decoded.h, 0xa0dee3756073f661ull);
}

// Each case spoils a header that passes, so a refusal can be traced to that change. With N = 4,
// for example, M = 21 gives N + M - 1 = 24, which is within the sum limit, so the limit on M
// itself is what refuses it.
TEST(FecCodeTest, ParameterCheck) {
  FECHeader good;
  good.type = 1;
  good.length = 100;
  good.index = 4;
  good.source_count = 4;
  good.repair_count = 4;
  EXPECT_EQ(CheckRSParameters(&good), kRSOk);
  EXPECT_EQ(CheckRSParameters(nullptr), kRSErrParameter);
  struct Case {
    const char* what;
    void (*change)(FECHeader&);
  } cases[] = {
      {"type", [](FECHeader& h) { h.type = 2; }},
      {"length 0", [](FECHeader& h) { h.length = 0; }},
      {"length 2036", [](FECHeader& h) { h.length = 2036; }},
      {"index 30", [](FECHeader& h) { h.index = 30; }},
      {"N 0", [](FECHeader& h) { h.source_count = 0; }},
      {"N 11", [](FECHeader& h) { h.source_count = 11; }},
      {"M 21", [](FECHeader& h) { h.repair_count = 21; }},
      {"N+M-1 29", [](FECHeader& h) { h.source_count = 10; h.repair_count = 20; }},
  };
  for (const Case& c : cases) {
    FECHeader h = good;
    c.change(h);
    EXPECT_EQ(CheckRSParameters(&h), kRSErrParameter) << c.what;
  }
  // The largest accepted values together: 10 + 19 - 1 = 28 is just under the 29 refused above.
  good.length = 2035;
  good.index = 29;
  good.source_count = 10;
  good.repair_count = 19;
  EXPECT_EQ(CheckRSParameters(&good), kRSOk);
}

// Ten header bytes, three symbol bytes and two closing bytes make 15. Two-byte fields go out high
// byte first, so 0x1234 becomes 0x12, 0x34.
TEST(FecCodeTest, RepairPacketFrameBytes) {
  FECHeader h;
  h.length = 3;
  h.index = 5;
  h.source_count = 4;
  h.repair_count = 2;
  h.seq = 0x1234;
  const uint8_t symbol[3] = {0xAA, 0xBB, 0xCC};
  uint8_t out[16] = {};
  CRSDataGroupSend().vFmtEncodeHeader(h, 3, out, symbol);
  const uint8_t want[15] = {0x01, 'R', 'S', 0x00, 0x03, 0x05, 0x04, 0x02,
                            0x12, 0x34, 0xAA, 0xBB, 0xCC, 'C', 'D'};
  EXPECT_EQ(0, std::memcmp(out, want, sizeof(want)));
  // The sixteenth byte shows that nothing is written past the packet.
  EXPECT_EQ(out[15], 0);
}

// Source packets and their repair packets, encoded by FECEncoder.
struct EncodedGroup {
  std::vector<std::vector<uint8_t>> sources;
  std::vector<test::CapturedRepair> repairs;
  // Length of the longest source, which is also the length of each repair symbol.
  int length = 0;
};

// Sources get consecutive sequences from first_seq, wrapping at 65536, and the repairs carry
// first_seq as their key. Callers keep m at or below n, because the encoder would otherwise repeat
// repair packets.
EncodedGroup EncodeGroup(std::mt19937& rng, int n, int m, uint16_t first_seq, int max_len = 240) {
  EncodedGroup g;
  audio::FECEncoder encoder;
  auto listener = std::make_shared<test::CapturingFecListener>();
  encoder.SetListener(listener);
  EXPECT_EQ(encoder.SetRatio(static_cast<uint8_t>(n), static_cast<uint8_t>(m)), 0);
  std::uniform_int_distribution<int> len_dist(1, max_len);
  for (int k = 0; k < n; ++k) {
    std::vector<uint8_t> bytes(static_cast<size_t>(len_dist(rng)));
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    AudioFrame frame(bytes.data(), static_cast<int>(bytes.size()));
    frame.seq = static_cast<uint16_t>(first_seq + k);
    EXPECT_EQ(encoder.EncodeOneFrame(frame), 0);
    g.length = std::max<int>(g.length, static_cast<int>(bytes.size()));
    g.sources.push_back(std::move(bytes));
  }
  g.repairs = listener->repairs;
  return g;
}

// Files the packets whose bit is clear in `erased` (sources 0..n-1, then
// repairs) into a fresh group and checks the rebuilt sources.
void CheckRecovery(const EncodedGroup& g, int n, int m, uint16_t key, uint32_t erased) {
  auto group = std::make_unique<ZVCFecGroup>();
  // The first repair's header supplies the length, N, M' and key for the whole group, so g must
  // hold at least one repair.
  FECHeader last = test::ReadRepairHeader(g.repairs[0].bytes);
  last.type = 1;
  group->set_header(last);
  for (int k = 0; k < n; ++k) {
    if (erased & (1u << k)) continue;
    // Source packets have no FEC header of their own: they borrow the group's, and the index alone
    // tells them apart.
    FECHeader h = last;
    h.index = static_cast<uint8_t>(k);
    ASSERT_TRUE(group->SetSlot(k, h, g.sources[k].data(), static_cast<int>(g.sources[k].size())));
  }
  for (int j = 0; j < m; ++j) {
    if (erased & (1u << (n + j))) continue;
    FECHeader h = test::ReadRepairHeader(g.repairs[j].bytes);
    ASSERT_EQ(h.seq, key);
    // The symbol starts after the 10 header bytes, and h.length leaves out the two closing bytes.
    ASSERT_TRUE(group->SetSlot(h.index, h, g.repairs[j].bytes.data() + 10, h.length));
  }
  ASSERT_TRUE(group->CheckFecDec());
  ASSERT_TRUE(group->DoFecDec()) << "erased " << erased;
  for (int k = 0; k < n; ++k) {
    const uint8_t* rebuilt = group->Rebuilt(k);
    const auto& want = g.sources[k];
    ASSERT_EQ(0, std::memcmp(rebuilt, want.data(), want.size())) << "source " << k << " erased " << erased;
    // Sources shorter than the symbol were coded as if padded with zeros, so the rebuilt copy must
    // be zero up to the group's length.
    for (int b = static_cast<int>(want.size()); b < g.length; ++b) ASSERT_EQ(rebuilt[b], 0);
  }
}

// The same check straight on the decoder with the first N survivors, for
// patterns too many to file into a fresh group each.
void CheckRecoveryWithDecoder(const EncodedGroup& g, int n, uint32_t first_n,
                              CRSDecoder& decoder, std::vector<uint8_t>& data,
                              std::vector<uint8_t>& out) {
  FECHeader group = test::ReadRepairHeader(g.repairs[0].bytes);
  FECHeader headers[kRSMaxSources];
  int p = 0;
  // first_n must have exactly n bits set. With fewer, p would not reach n and the loop would run
  // past the last packet.
  for (int i = 0; p < n; ++i) {
    if (!(first_n & (1u << i))) continue;
    uint8_t* slot = data.data() + p * kRSSlotBytes;
    // The buffer is reused between calls, and a short source needs the same zero padding it was
    // encoded with.
    std::memset(slot, 0, static_cast<size_t>(g.length));
    headers[p] = group;
    if (i < n) {
      headers[p].index = static_cast<uint8_t>(i);
      std::memcpy(slot, g.sources[i].data(), g.sources[i].size());
    } else {
      // A repair brings its own index in its header. Slots are filled in order of survival, so the
      // decoder needs that index to pick the matrix row.
      headers[p] = test::ReadRepairHeader(g.repairs[i - n].bytes);
      std::memcpy(slot, g.repairs[i - n].bytes.data() + 10, static_cast<size_t>(g.length));
    }
    ++p;
  }
  ASSERT_EQ(decoder.enRSDecodeProcess(&group, headers, data.data(), out.data()), kRSOk);
  for (int k = 0; k < n; ++k) {
    const uint8_t* rebuilt = out.data() + k * g.length;
    const auto& want = g.sources[k];
    ASSERT_EQ(0, std::memcmp(rebuilt, want.data(), want.size())) << "source " << k << " set " << first_n;
    for (int b = static_cast<int>(want.size()); b < g.length; ++b) ASSERT_EQ(rebuilt[b], 0);
  }
}

// Every erasure pattern of at most M' of the N + M' packets rebuilds every
// source byte for byte. A group decodes from its first N present slots, so
// patterns that share those are decoded once; groups of up to 2000 such sets
// go through ZVCFecGroup, larger ones straight through the decoder.
TEST(FecRecoveryPropertyTest, EveryErasurePatternRebuildsTheSources) {
  std::mt19937 rng(20240611);
  // The fixed shapes cover the smallest group, a single repair and the largest case with M' = N;
  // ten random shapes with M' up to N are added below.
  std::vector<std::pair<int, int>> configs = {{1, 1}, {4, 1}, {4, 4}, {10, 10}, {10, 1}};
  std::uniform_int_distribution<int> n_dist(1, 10);
  for (int c = 0; c < 10; ++c) {
    const int n = n_dist(rng);
    configs.emplace_back(n, std::uniform_int_distribution<int>(1, n)(rng));
  }
  CRSDecoder decoder;
  std::vector<uint8_t> data(kRSMaxSources * kRSSlotBytes), out(kRSGroupSlots * kRSSlotBytes);
  for (auto [n, m] : configs) {
    SCOPED_TRACE(testing::Message() << "N=" << n << " M'=" << m);
    const uint16_t key = static_cast<uint16_t>(rng());
    // Every byte position is coded alike: short packets keep the many
    // decodes of the large groups quick.
    EncodedGroup g = EncodeGroup(rng, n, m, key, n + m > 14 ? 24 : 240);
    ASSERT_EQ(static_cast<int>(g.repairs.size()), m);
    const int total = n + m;
    std::set<uint32_t> survivor_sets;  // first N survivors of each pattern
    // There are at most 20 packets, so a pattern fits easily in 32 bits and the loop visits at
    // most 1048576 of them.
    for (uint32_t erased = 0; erased < (1u << total); ++erased) {
      // With more than M' packets lost, fewer than N remain, and the sources cannot be rebuilt.
      if (__builtin_popcount(erased) > m) continue;
      uint32_t first_n = 0;
      // For N = 4 and M' = 1, losing packet 1 leaves packets 0, 2, 3 and 4, or 0b11101. Losing
      // nothing and losing only the repair both give 0b01111, so one decode serves both.
      for (int i = 0, taken = 0; i < total && taken < n; ++i) {
        if (!(erased & (1u << i))) {
          first_n |= 1u << i;
          ++taken;
        }
      }
      survivor_sets.insert(first_n);
    }
    // There are as many sets as ways to choose N of N + M' packets: 5 for 4 + 1, but 184756 for 10
    // + 10.
    const bool through_group = survivor_sets.size() <= 2000;
    for (uint32_t first_n : survivor_sets) {
      if (through_group) {
        // Treats every packet outside the set as lost, so exactly N packets are filed.
        CheckRecovery(g, n, m, key, ((1u << total) - 1) & ~first_n);
      } else {
        CheckRecoveryWithDecoder(g, n, first_n, decoder, data, out);
      }
      // A failed ASSERT inside a helper ends only that helper, so the loop has to stop itself.
      if (HasFatalFailure()) return;
    }
  }
}

TEST(FecGroupTest, SlotsMembershipAndRefusals) {
  auto group = std::make_unique<ZVCFecGroup>();
  FECHeader h;
  h.type = 1;
  h.length = 10;
  h.source_count = 4;
  h.repair_count = 1;
  // With N = 4 the group covers 65534, 65535, 0 and 1, so membership has to work across the 16-bit
  // wrap.
  h.seq = 65534;
  group->set_header(h);
  EXPECT_TRUE(group->IsGroupMember(65534));
  EXPECT_TRUE(group->IsGroupMember(1));
  EXPECT_FALSE(group->IsGroupMember(2));
  EXPECT_FALSE(group->IsGroupMember(65533));

  std::vector<uint8_t> big(kRSSlotBytes + 1, 1);
  EXPECT_FALSE(group->SetSlot(0, h, big.data(), kRSSlotBytes + 1));
  EXPECT_FALSE(group->SetSlot(31, h, big.data(), 4));
  EXPECT_FALSE(group->SetSlot(-1, h, big.data(), 4));
  // Slot 30 is the last one, and a packet of exactly the slot size still fits.
  EXPECT_TRUE(group->SetSlot(30, h, big.data(), kRSSlotBytes));
  // The three refused calls left nothing behind, so one packet is present, where decoding needs
  // four.
  EXPECT_EQ(group->PresentCount(), 1);
  EXPECT_FALSE(group->CheckFecDec());
  EXPECT_FALSE(group->DoFecDec());
  // The sources of this group are 0 to 3; a repair index has no rebuilt packet.
  EXPECT_EQ(group->Rebuilt(4), nullptr);

  FECHeader empty;
  empty.seq = 3;
  group->set_header(empty);
  EXPECT_FALSE(group->IsGroupMember(3));  // N = 0
}

TEST(FecGroupTest, DecoderRefusesDuplicateIndicesAndInconsistentRows) {
  std::mt19937 rng(3);
  EncodedGroup g = EncodeGroup(rng, 4, 2, 500);
  FECHeader last = test::ReadRepairHeader(g.repairs[1].bytes);

  CRSDecoder decoder;
  std::vector<uint8_t> data(kRSGroupSlots * kRSSlotBytes, 0), out(kRSGroupSlots * kRSSlotBytes);
  FECHeader headers[kRSGroupSlots];
  for (int p = 0; p < 4; ++p) {
    headers[p] = last;
    // Gives the indices 0, 1, 2, 2. Two equal rows could not be inverted, so the decoder has to
    // refuse them.
    headers[p].index = static_cast<uint8_t>(p == 3 ? 2 : p);
  }
  EXPECT_EQ(decoder.enRSDecodeProcess(&last, headers, data.data(), out.data()), kRSErrSameIndex);
  // A header of type 0 counts as an empty slot, which leaves three packets where four are needed.
  headers[3].type = 0;
  EXPECT_EQ(decoder.enRSDecodeProcess(&last, headers, data.data(), out.data()), kRSErrTooFewPackets);
  headers[3] = last;
  // The group was coded with rows 4 and 5 only, so index 6 is out of range for it.
  headers[3].index = 4 + 2;  // a repair row the group was not coded with
  EXPECT_EQ(decoder.enRSDecodeProcess(&last, headers, data.data(), out.data()), kRSErrParameter);
  FECHeader none = last;
  none.source_count = 0;
  EXPECT_EQ(decoder.enRSDecodeProcess(&none, headers, data.data(), out.data()), kRSErrNoSources);
  EXPECT_EQ(decoder.enRSDecodeProcess(&last, headers, nullptr, out.data()), kRSErrParameter);
}

}  // namespace
}  // namespace zvmorvik
