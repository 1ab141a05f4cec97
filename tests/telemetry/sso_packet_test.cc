// The report packet: TEA-16 blocks against vectors computed outside the
// project, the chained mode's lengths, refusals and round trips (checked
// with the collector's own decipher), and the packet layout byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/collectors/key_point_https_collector.h"
#include "telemetry/sso_packet.h"

namespace zvmorvik {
namespace {

// Checks run from the inside out: single eight-byte blocks, then the chained cipher built for any
// length, then whole packets whose inner part is that cipher's output. Length arguments of the
// chained calls are in-out: they carry the buffer's capacity in and the written length out, so a
// test sets them again before reusing them. Packets are built by packetSSOPacket and opened with
// CollectorDecipher, while replies are built by hand in Reply and opened with unPacketSSOPacket,
// so neither direction is tested only against itself. The packet key is static state, and the
// tests that use kKey need it at its initial value.
std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Must stay exactly 16 bytes: KeyBytes passes a bare pointer with no length, so a shorter text
// would be read past its end.
const std::string kKey = "KivoKeyPointRpt!";
const uint8_t* KeyBytes() { return reinterpret_cast<const uint8_t*>(kKey.data()); }

// Fixed vectors are needed beside the way back, because a mistake made alike in encryption and
// decryption would still return the plain text.
TEST(TeaBlockTest, MatchesVectorsComputedFromTheRoundDescription) {
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
  const uint8_t plain[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  uint8_t out[8];
  TeaEncryptECB(plain, key, out);
  EXPECT_EQ(Hex(out, 8), "9b38757c61d7741b");
  uint8_t back[8];
  TeaDecryptECB(out, key, back);
  EXPECT_EQ(Hex(back, 8), Hex(plain, 8));

  const uint8_t zeros[8] = {};
  uint8_t in_place[8] = {};
  TeaEncryptECB(in_place, KeyBytes(), in_place);  // in and out may be one block
  EXPECT_EQ(Hex(in_place, 8), "f2be6bcaeaf42bb9");
  TeaDecryptECB(in_place, KeyBytes(), in_place);
  EXPECT_EQ(Hex(in_place, 8), Hex(zeros, 8));
}

// The expected length is n + 10 rounded up to a multiple of 8: 6 gives 16 exactly, 7 gives 17 and
// so 24, 176 gives 186 and so 192.
TEST(TeaChainTest, CipherLengthsFollowThePadRule) {
  struct Case {
    uint32_t n;
    uint32_t expected;
  };
  for (const Case c : {Case{0, 16}, Case{6, 16}, Case{7, 24}, Case{14, 24}, Case{15, 32}, Case{176, 192}}) {
    std::vector<uint8_t> in(c.n, 0x5A);
    // The worst case of the rounding is n + 17, reached at n = 7 (24) and n = 15 (32), so this
    // capacity is enough for any n.
    std::vector<uint8_t> out(c.n + 17);
    uint32_t len = static_cast<uint32_t>(out.size());
    oi_symmetry_encrypt2(in.data(), c.n, KeyBytes(), out.data(), &len);
    EXPECT_EQ(len, c.expected) << "n=" << c.n;
  }
}

// Seven bytes need 24, so 23 is the largest capacity that must be refused. The encrypt call's
// result is not looked at here; the refusal shows in the unchanged length and the intact 0xEE
// filling.
TEST(TeaChainTest, TooSmallOutputIsLeftUntouched) {
  const uint8_t in[7] = {1, 2, 3, 4, 5, 6, 7};
  std::vector<uint8_t> out(23, 0xEE);
  uint32_t len = 23;  // below 7 + 17
  oi_symmetry_encrypt2(in, 7, KeyBytes(), out.data(), &len);
  EXPECT_EQ(len, 23u);
  for (uint8_t b : out) EXPECT_EQ(b, 0xEE);
}

TEST(TeaChainTest, BadLengthsFailAtOnce) {
  std::vector<uint8_t> in(24, 0), out(64);
  // 0 and 8 are below the smallest cipher text of 16 bytes; 15 and 20 are not whole blocks.
  for (uint32_t n : {0u, 8u, 15u, 20u}) {
    uint32_t len = 64;
    EXPECT_FALSE(oi_symmetry_decrypt2(in.data(), n, KeyBytes(), out.data(), &len)) << n;
  }
}

TEST(TeaChainTest, RoundTripsAndIndependentDecipherAgree) {
  std::mt19937 rng(7);
  // Lengths 0 to 79 meet each remainder modulo 8 ten times, so every amount of padding occurs.
  for (uint32_t n = 0; n < 80; ++n) {
    std::vector<uint8_t> in(n);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> cipher(n + 17);
    uint32_t len = static_cast<uint32_t>(cipher.size());
    oi_symmetry_encrypt2(in.data(), n, KeyBytes(), cipher.data(), &len);
    std::vector<uint8_t> plain(n);
    // The capacity is exactly the plain length, which must be enough: decryption may not ask for
    // room for the padding.
    uint32_t plain_len = n;
    ASSERT_TRUE(oi_symmetry_decrypt2(cipher.data(), len, KeyBytes(), plain.data(), &plain_len)) << n;
    EXPECT_EQ(plain_len, n);
    EXPECT_EQ(plain, in);
    std::vector<uint8_t> theirs;
    ASSERT_TRUE(kivo::test::CollectorDecipher(cipher.data(), len, kKey, &theirs)) << n;
    EXPECT_EQ(theirs, in);
  }
}

TEST(TeaChainTest, RefusesTamperingWrongKeyAndSmallCapacity) {
  std::vector<uint8_t> in(40, 0x11);
  // 40 + 17 bytes of room, of which 56 are used (50 rounded up to 8). That is why the tampering
  // below indexes by len and not by the vector's size, whose last byte is no cipher text.
  std::vector<uint8_t> cipher(57);
  uint32_t len = 57;
  oi_symmetry_encrypt2(in.data(), 40, KeyBytes(), cipher.data(), &len);
  std::vector<uint8_t> plain(64);
  uint32_t plain_len = 64;
  auto tampered = cipher;
  tampered[len - 1] ^= 0x01;  // the last block carries the zero check
  EXPECT_FALSE(oi_symmetry_decrypt2(tampered.data(), len, KeyBytes(), plain.data(), &plain_len));
  const std::string other = "another key 16b!";
  plain_len = 64;
  EXPECT_FALSE(oi_symmetry_decrypt2(cipher.data(), len,
                                    reinterpret_cast<const uint8_t*>(other.data()), plain.data(),
                                    &plain_len));
  plain_len = 39;  // one byte short of the plain text
  EXPECT_FALSE(oi_symmetry_decrypt2(cipher.data(), len, KeyBytes(), plain.data(), &plain_len));
}

TEST(SSOPacketTest, HundredByteEnvelopeGivesTheDocumentedLayout) {
  std::vector<uint8_t> envelope(100);
  // Multiplying by 3 modulo 256 gives 100 different values, so a shifted or swapped byte in the
  // body shows up.
  for (size_t i = 0; i < envelope.size(); ++i) envelope[i] = static_cast<uint8_t>(i * 3);
  SSOPacket packet;
  packet.uint32_seq = 0x01020304;
  packet.uint32_app_id = 0x53724B01;
  packet.id_block[0] = 0x53;
  packet.id_block[1] = 0x72;
  packet.id_block[2] = 0x4B;
  packet.id_block[3] = 0x01;
  packet.str2 = kSSOReportCommand;
  packet.body = envelope.data();
  packet.body_len = 100;
  ZVCBuffer out;
  ASSERT_EQ(CSZVCSSOPacket().packetSSOPacket(packet, out), 0);
  // 18 bytes of clear header plus 192 of cipher text, the latter from 176 inner bytes: 76 before
  // the body and the 100 of the envelope.
  ASSERT_EQ(out.size(), 210u);
  const uint8_t* p = out.getBuffer();
  // The first word is the total, 0xd2 = 210, itself included. A length word of 4 counts only its
  // own bytes, so both fields here are empty.
  EXPECT_EQ(Hex(p, 18), "000000d2" "000007d0" "02" "00000004" "1e" "00000004");

  std::vector<uint8_t> inner;
  ASSERT_TRUE(kivo::test::CollectorDecipher(p + 18, 192, kKey, &inner));
  ASSERT_EQ(inner.size(), 176u);
  // The first word, 0x48 = 72, is the offset at which the body's length word starts. The command's
  // length 0x1a is 22 characters plus 4.
  EXPECT_EQ(Hex(inner.data(), 36),
            "00000048" "01020304" "53724b01" "53724b01000000000000000000000000" "00000004" "0000001a");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(inner.data() + 36), 22), "AVQualityReportSvc.C2S");
  // These 18 bytes fill offsets 58 to 75; the last word, 0x68 = 104, is the envelope's 100 bytes
  // plus its own 4.
  EXPECT_EQ(Hex(inner.data() + 58, 18), "00000004" "00000004" "00000004" "0002" "00000068");
  EXPECT_EQ(std::vector<uint8_t>(inner.begin() + 76, inner.end()), envelope);

}

// A server reply: clear header with one field, then the enciphered inner
// part (three words, three strings, a word, the body), lengths counting
// their own bytes.
std::string Reply(const std::string& body) {
  ZVCBuffer inner(256);
  inner.writeUint32(1);
  inner.writeUint32(2);
  inner.writeUint32(3);
  for (const std::string s : {"", "cmd", "x"}) {
    inner.writeUint32(static_cast<uint32_t>(s.size() + 4));
    inner.writeBytes(s.data(), static_cast<uint32_t>(s.size()));
  }
  inner.writeUint32(9);
  inner.writeUint32(static_cast<uint32_t>(body.size() + 4));
  inner.writeBytes(body.data(), static_cast<uint32_t>(body.size()));
  std::vector<uint8_t> cipher(inner.size() + 17);
  uint32_t len = static_cast<uint32_t>(cipher.size());
  oi_symmetry_encrypt2(inner.getBuffer(), inner.size(), KeyBytes(), cipher.data(), &len);
  ZVCBuffer out(512);
  // 14 is the fixed part (4 + 4 + 1 + 1 + 4) and 2 the field "ab". For the body "answer-bytes" the
  // inner part has 48 bytes, enciphered to 64, so the total is 80.
  out.writeUint32(14 + 2 + len);
  out.writeUint32(2000);
  out.writeUint8(2);
  out.writeUint8(30);
  out.writeUint32(6);
  out.writeBytes("ab", 2);
  out.writeBytes(cipher.data(), len);
  return std::string(reinterpret_cast<const char*>(out.getBuffer()), out.size());
}

TEST(SSOPacketTest, ReaderTakesARepliesBodyAndRefusesBadOnes) {
  // Each call gets fresh buffers and a fresh reader, so nothing left from one reply can make the
  // next pass.
  auto unpack = [](std::string bytes, std::string* body_out = nullptr) {
    ZVCBuffer in(bytes.data(), static_cast<uint32_t>(bytes.size()));
    SSOUnPacket u;
    ZVCBuffer b;
    const int32_t r = CSZVCSSOPacket().unPacketSSOPacket(in, u, b);
    if (body_out != nullptr) body_out->assign(reinterpret_cast<const char*>(b.getBuffer()), b.size());
    return r;
  };
  const std::string good = Reply("answer-bytes");
  std::string body;
  ASSERT_EQ(unpack(good, &body), 0);
  EXPECT_EQ(body, "answer-bytes");
  EXPECT_EQ(unpack(good.substr(0, 13)), -1);  // under 14 bytes
  EXPECT_EQ(unpack(good + "x"), -1);          // total is not the size
  std::string long_field = good;
  // The field length sits at bytes 10 to 13, so this turns 6 into 0x7F06 = 32518 while the total
  // still matches the size; the refusal has to come from the field's own check.
  long_field[12] = 0x7F;  // field length past the end
  EXPECT_EQ(unpack(long_field), -1);
  std::string damaged = good;
  // Header and sizes stay valid, so this reply is refused only once its last cipher block is
  // deciphered.
  damaged[damaged.size() - 1] ^= 0x40;
  EXPECT_EQ(unpack(damaged), -1);
}

TEST(SSOPacketTest, CipherKeyIsASettingOfSixteenBytes) {
  const std::string before = CSZVCSSOPacket::cipherKey();
  EXPECT_EQ(before, kKey);
  // A refused key must leave the one in force unchanged, which the next line checks.
  EXPECT_FALSE(CSZVCSSOPacket::setCipherKey("short"));
  EXPECT_EQ(CSZVCSSOPacket::cipherKey(), kKey);
  ASSERT_TRUE(CSZVCSSOPacket::setCipherKey("0123456789abcdef"));
  const uint8_t body[3] = {9, 8, 7};
  SSOPacket packet;
  packet.body = body;
  packet.body_len = 3;
  ZVCBuffer out;
  ASSERT_EQ(CSZVCSSOPacket().packetSSOPacket(packet, out), 0);
  std::vector<uint8_t> inner;
  // Both directions matter: the former key must fail and the new one succeed, or the setting would
  // have had no effect on the packet.
  EXPECT_FALSE(kivo::test::CollectorDecipher(out.getBuffer() + 18, out.size() - 18, kKey, &inner));
  EXPECT_TRUE(kivo::test::CollectorDecipher(out.getBuffer() + 18, out.size() - 18, "0123456789abcdef",
                                            &inner));
  // The setting outlives this test, so the former key is put back for tests that run later in the
  // same process.
  ASSERT_TRUE(CSZVCSSOPacket::setCipherKey(before));
}

}  // namespace
}  // namespace zvmorvik
