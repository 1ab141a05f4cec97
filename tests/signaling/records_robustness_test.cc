// Every record decoder over truncations and byte mutations of valid
// encodings, up to a 6,144-byte window. Run under the address sanitizer build
// to show no read past a window; the same body is the libFuzzer target.
#include <gtest/gtest.h>

#include "signaling/records_decode_all.h"
#include "signaling/records_test_util.h"

namespace zvmorvik {
namespace {

using kivo::test::Bytes;
using kivo::test::Concat;
using kivo::test::DecodeAllRecords;
using kivo::test::EncodeWith;
using kivo::test::Hex;

std::vector<Bytes> SmallSeeds() {
  std::vector<Bytes> seeds = {
      // enter answer in its wrapper, heartbeat answer, config answer
      Hex("08 2A 12 2A 08 01 10 0B 20 16 32 00 3A 0A 08 05 12 02 61 61 18 00 20 01 3A 04 08 06 20 04 50 01 5A 08 "
          "08 E8 07 10 05 18 90 4E 78 09"),
      Hex("0A 01 68 12 06 08 01 10 02 18 03 18 64 20 60 2A 0A 08 01 10 02 18 03 20 04 28 05 32 04 08 0A 10 0C "
          "32 02 38 07 3A 03 08 E8 07 42 02 08 09"),
      Hex("0A 02 20 05 12 02 18 03 1A 02 08 01 22 12 38 E8 07 58 80 80 80 80 10 7A 02 10 05 BA 01 02 08 30"),
      // access answer with retry policy and ping policy
      Hex("0A 03 73 69 67 12 07 08 01 10 90 3F 18 02 12 16 08 00 10 50 22 10 20 01 0D B8 00 00 00 00 00 00 00 00 "
          "00 00 00 01 18 2A 20 01 28 00 32 04 61 31 62 32 38 10 42 02 74 6B 48 90 1C 52 10 08 F4 03 12 0B 08 81 "
          "60 10 00 18 C8 01 18 90 03 58 7F 60 01 6A 0A 08 07 12 02 67 77 12 00 48 05"),
      // heads
      Hex("08 02 22 02 08 09 1A 0B 08 04 10 82 40 20 0A 2A 02 65 72"),
      Hex("08 05 32 0C 08 07 10 01 A0 06 7F AA 06 02 4F 4B"),
      Hex("08 07 10 82 60 20 2A 28 D3 F2 F9 FF FF FF FF FF FF 01 32 02 6F 6C 40 3C"),
      // pushes: user list, state, whole sync, retransmission, QoS, RPS, kick-out, sub-packet
      Hex("08 01 52 0B 0A 09 08 05 12 01 61 18 00 20 01"),
      Hex("08 01 A2 01 0D 0A 0B 08 05 10 02 1A 01 61 20 15 28 01 10 03"),
      Hex("08 0A 10 00 1A 04 08 01 28 02 1A 04 08 02 28 03"),
      Hex("08 01 7A 0C 0A 0A 08 05 10 01 18 0A 18 0B 18 0C"),
      Hex("08 01 4A 12 0A 07 10 80 7D 18 0A 20 05 12 05 A0 01 01 08 02 12 02 10 64"),
      Hex("08 01 5A 0C 08 02 1A 08 08 05 10 02 32 02 00 07"),
      Hex("08 01 D2 01 05 08 04 12 01 6B"),
      Hex("08 01 6A 0B 08 01 10 02 18 01 22 03 61 62 63"),
  };
  return seeds;
}

// A cached token with enough servers to fill a 6,144-byte window.
Bytes LargeSeed() {
  JQ_NetworkResult token;
  token.str_identifier = "user";
  token.str_token = std::string(1000, 't');
  for (uint32_t i = 0; token.rpt_servers.size() < 600; ++i) {
    JQ_Server s;
    s.ip = i * 2654435761u;
    s.port = 8000 + i;
    s.type = i % 3;
    token.rpt_servers.push_back(s);
  }
  auto bytes = EncodeWith([&](zv_pb_buffer_t* b) { return token.EncodeStruct(b); }, 16384);
  Bytes out = bytes.value();
  out.resize(6144);
  return out;
}

void Mutate(const Bytes& seed, size_t position_step) {
  static const uint8_t kValues[] = {0x00, 0xFF, 0x80, 0x7F, 0x0B, 0x0F};
  for (size_t pos = 0; pos < seed.size(); pos += position_step) {
    for (uint8_t v : kValues) {
      Bytes m = seed;
      m[pos] = v;
      DecodeAllRecords(m.data(), m.size());
    }
    Bytes flipped = seed;
    flipped[pos] ^= 0x01;
    DecodeAllRecords(flipped.data(), flipped.size());
  }
}

TEST(RecordRobustness, SmallSeedsEveryTruncationAndMutation) {
  for (const Bytes& seed : SmallSeeds()) {
    for (size_t n = 0; n <= seed.size(); ++n) DecodeAllRecords(seed.data(), n);
    Mutate(seed, 1);
  }
}

TEST(RecordRobustness, LargeWindowTruncationsAndMutations) {
  const Bytes seed = LargeSeed();
  ASSERT_EQ(seed.size(), 6144u);
  for (size_t n = 0; n <= seed.size(); n += 61) DecodeAllRecords(seed.data(), n);
  for (size_t n = seed.size() - 16; n <= seed.size(); ++n) DecodeAllRecords(seed.data(), n);
  Mutate(seed, 127);
}

TEST(RecordRobustness, RepeatedElementsStayBoundedByTheInput) {
  // 6,144 bytes of two-byte empty members: at most one element per two bytes.
  Bytes bytes;
  while (bytes.size() + 2 <= 6144) {
    bytes.push_back(0x3A);
    bytes.push_back(0x00);
  }
  JQ_CreateRoomAndInRes res;
  Bytes copy = bytes;
  zv_pb_buffer_t buf{copy.data(), static_cast<uint32_t>(copy.size()), 0};
  ASSERT_TRUE(res.DecodeStruct(&buf));
  EXPECT_EQ(res.rpt_account_info.size(), 3072u);
}

}  // namespace
}  // namespace zvmorvik
