// Bad input for the ULMA reader: truncated and garbage packets of every
// length from 0 to 64 bytes and seeded random mutations of valid packets.
// Each packet sits in an exactly sized heap block, so a read past its end is
// caught by AddressSanitizer; without it the test still checks that every
// pointer the reader hands out stays inside the packet.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "audio/format/ulma_format.h"

namespace zvmorvik {
namespace {

using Bytes = std::vector<uint8_t>;

// Decodes and drains one packet, checking every region against the packet.
void Exercise(const Bytes& input) {
  const size_t n = input.size();
  std::unique_ptr<uint8_t[]> heap(n > 0 ? new uint8_t[n] : nullptr);
  if (n > 0) memcpy(heap.get(), input.data(), n);
  const uint8_t* begin = heap.get();
  const uint8_t* end = begin + n;

  frame_s f;
  const int rc = fmt_decode(begin, static_cast<int>(n), &f);
  ASSERT_LE(rc, 0);
  ASSERT_EQ(f.error, rc);
  auto inside = [&](const uint8_t* p, int len) {
    if (p == nullptr) return len == 0;
    return len >= 0 && p >= begin && p + len <= end;
  };
  ASSERT_TRUE(inside(f.payload, f.payload_len));
  (void)fmt_payload_cnt(&f);
  (void)fmt_is_audio(&f);
  (void)fmt_is_eos(&f);
  // A bounded walk: payloads, terminators, and what follows them.
  for (int step = 0; step < 80; ++step) {
    const uint8_t* p = nullptr;
    int len = 0;
    const int r = fmt_payload(&f, &p, &len);
    ASSERT_TRUE(inside(p, len));
    ASSERT_TRUE(inside(f.payload, f.payload_len));
    if (r == 1) {
      if (fmt_dec_end(&f, nullptr, nullptr) != 0 || f.payload_len <= 0) break;
      ASSERT_TRUE(inside(f.payload, f.payload_len));
      // A merged packet's tail is itself a packet.
      frame_s inner;
      fmt_decode(f.payload, f.payload_len, &inner);
      ASSERT_TRUE(inside(inner.payload, inner.payload_len));
      break;
    }
    if (r < 0) break;
  }
}

std::vector<Bytes> ValidPackets() {
  std::vector<Bytes> out;
  fmt_enc_info_s info;
  memset(&info, 0, sizeof(info));
  info.size = kFmtEncInfoSize;
  info.flags = 0xBF;
  info.duration_code = 1;
  info.channels = 2;
  info.rate_index = 7;
  info.codec = 14;
  info.seq = 9;
  info.timestamp = 960;
  info.has_energy = 1;
  info.energy = 300;
  info.item_count = 2;
  for (int i = 0; i < 16; ++i) info.items8[i] = static_cast<uint8_t>(i);
  info.items16[0] = 1;
  info.items16[1] = 2;
  for (uint8_t flags : {0xBF, 0xF7, 0xB7, 0x3F, 0x80, 0x08, 0x40, 0x00}) {
    for (uint8_t type : {0, 1, 2, 5}) {
      info.flags = flags;
      info.packet_type = type;
      Bytes buf(256);
      fmt_enc_s enc;
      fmt_enc_begin_v3(&info, buf.data(), 256, &enc);
      const uint8_t a[5] = {0, 0, 0, 2, 7}, b[3] = {4, 5, 6};
      fmt_enc_payload_v3(&enc, a, 5);
      fmt_enc_payload_v3(&enc, b, 3);
      int len = 0;
      fmt_enc_end_v3(&enc, &len);
      buf.resize(static_cast<size_t>(len));
      out.push_back(buf);
    }
  }
  Bytes eos(64);
  int len = 0;
  info.flags = 0xBF;
  fmt_enc_eos_v3(&info, eos.data(), 64, &len);
  eos.resize(static_cast<size_t>(len));
  out.push_back(eos);
  // Versions 2, 1, 0 and a merged packet.
  out.push_back({0x0A, 0x52, 0xDE, 1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x7E, 0x02, 0x02, 0xAA, 0xBB, 0x01, 0xCC, 0x00});
  out.push_back({0x10, 0x02, 0x70, 0xBE, 0xEF, 0x00, 0x04, 0, 0, 0, 2, 0x00, 0x00});
  out.push_back({0x10, 0x01, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 10, 0, 0, 0, 2, 0, 0, 0, 2, 0xAA, 0xBB});
  out.push_back({0x00, 0x01, 1, 2, 3, 4, 0, 0, 1, 0, 0xAB});
  out.push_back({0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1});
  out.push_back({0x50, 0x03, 0x08, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x00, 0x20, 0x03, 0x08, 0x00, 0x01, 0xF0, 0x00, 0x00});
  return out;
}

TEST(UlmaBadInput, GarbageOfEveryLength) {
  std::mt19937 rng(20240611);
  for (size_t len = 0; len <= 64; ++len) {
    SCOPED_TRACE(len);
    for (uint8_t fill : {0x00, 0xFF, 0x80, 0x7F}) Exercise(Bytes(len, fill));
    for (int round = 0; round < 50; ++round) {
      Bytes b(len);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      // Steer a share of them to known versions and types.
      if (len >= 2 && round % 2 == 0) {
        b[1] = static_cast<uint8_t>((b[1] & 0xF0) | (round / 2) % 4);
        b[0] = static_cast<uint8_t>((b[0] & 0x0F) | (((round / 8) % 6) << 4));
      }
      Exercise(b);
    }
  }
}

TEST(UlmaBadInput, TruncatedValidPackets) {
  for (const Bytes& packet : ValidPackets()) {
    for (size_t len = 0; len <= packet.size() && len <= 64; ++len) {
      SCOPED_TRACE(len);
      Exercise(Bytes(packet.begin(), packet.begin() + static_cast<long>(len)));
    }
  }
}

TEST(UlmaBadInput, RandomMutationsOfValidPackets) {
  std::mt19937 rng(77);
  const std::vector<Bytes> packets = ValidPackets();
  for (int round = 0; round < 20000; ++round) {
    Bytes b = packets[rng() % packets.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0:
          b[at] = static_cast<uint8_t>(rng());
          break;
        case 1:
          b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        case 2:
          b.resize(at);
          break;
        default:
          b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
          break;
      }
    }
    Exercise(b);
  }
}

}  // namespace
}  // namespace zvmorvik
