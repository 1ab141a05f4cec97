// Framing checks, nonce rules and in-place sealing of the room service,
// against byte layouts written from the field lists.
#include "room-service/room_frame.h"

#include <gtest/gtest.h>

#include <cstring>

namespace testroom {
namespace {

// Builds signal frames and UDT v3 datagrams in memory, then parses, seals and opens them and
// compares the results with offsets and lengths worked out by hand. Sealing and opening change the
// packet buffer in place, so the tests keep a plain copy to compare with or to damage. Sealed
// packets are also opened directly with AesGcmOpen, using a nonce put together from the packet's
// own bytes; a seal and open that merely agreed with each other would not pass that. The tests
// share nothing but this key.
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

Bytes Signal(const Bytes& head, const Bytes& body) { return BuildSignalFrame(head, body); }

// A UDT v3 packet: L = 6 (one clock TLV), the control head, `body` bytes.
Bytes Udt(uint32_t sender_seq, uint16_t type, uint64_t tiny, uint8_t stream, size_t body) {
  // The 38 fixed bytes are 31 up to the end of L, 6 of control head and 1 end marker, so a
  // one-byte body gives 45.
  const size_t size = body + 6 + 38;
  // The zero fill supplies the bytes not written below: the high byte of the TLV length at 33 and
  // the timestamp at 37 to 40.
  Bytes p(size, 0);
  p[0] = 0x07;
  WriteU16(&p[1], static_cast<uint16_t>(size));
  WriteU32(&p[3], sender_seq);
  WriteU16(&p[7], type);
  WriteU32(&p[9], static_cast<uint32_t>(tiny >> 32));
  WriteU32(&p[13], static_cast<uint32_t>(tiny));
  WriteU32(&p[17], 100);  // room number
  WriteU32(&p[21], 1);    // location
  WriteU32(&p[25], 7);    // packet sequence
  WriteU16(&p[29], 6);    // L
  p[31] = 0x27;           // TLV 10003, length 2, clock
  p[32] = 0x13;
  p[34] = 0x02;
  p[35] = 0xAB;
  p[36] = 0xCD;
  p[37 + 0] = 0;  // control head: timestamp (4), stream type, frame type
  p[41] = stream;
  p[42] = 1;
  // The values vary with position, so a body shifted by a byte would not compare equal.
  for (size_t i = 0; i < body; ++i) p[43 + i] = static_cast<uint8_t>(i * 7 + 1);
  p.back() = 0x08;
  return p;
}

TEST(RoomFrameTest, SignalFrameCheck) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
  };
  const Bytes empty = {0x7B, 0, 0, 0, 0, 0, 0, 0, 0, 0x7D};
  // H = 2 and B = 3 give 2 + 3 + 10 = 15 bytes, which puts the end marker at index 14.
  const Bytes good = {0x7B, 0, 0, 0, 2, 0, 0, 0, 3, 0x08, 0x01, 0x08, 0x05, 0x10, 0x7D};
  const Bytes longer = {0x7B, 0, 0, 0, 2, 0, 0, 0, 3, 0x08, 0x01, 0x08, 0x05, 0x10, 0x00, 0x7D};
  Bytes wrong_end = good;
  wrong_end[14] = 0x7C;
  Bytes wrong_start = good;
  wrong_start[0] = 0x7A;
  Bytes huge_head = good;
  WriteU32(&huge_head[1], 0xFFFFFFF0u);  // must not wrap the size check
  const Case cases[] = {
      {"empty head and body", empty, true},
      {"head and body", good, true},
      {"one byte more than H + B + 10", longer, false},
      {"end marker", wrong_end, false},
      {"start marker", wrong_start, false},
      {"head length near 2^32", huge_head, false},
      {"four bytes", Bytes{0x7B, 0, 0, 0x7D}, false},
  };
  for (const Case& c : cases) {
    SignalFrame f;
    EXPECT_EQ(ParseSignalFrame(c.bytes.data(), c.bytes.size(), &f), c.ok) << c.name;
  }
  SignalFrame f;
  ASSERT_TRUE(ParseSignalFrame(good.data(), good.size(), &f));
  EXPECT_EQ(f.head_length, 2u);
  EXPECT_EQ(f.body_length, 3u);
  // The body starts after the 9 fixed bytes and the 2 head bytes, and the pointer refers into the
  // caller's buffer, not to a copy.
  EXPECT_EQ(f.body - good.data(), 11);
}

TEST(RoomFrameTest, SealedSignalKeepsHeadAndGrowsBodyLengthByTag) {
  const Bytes head = {0x08, 0x01, 0x12, 0x06, 0x08, 0x99, 0x01, 0x10, 0x83, 0x40};
  const Bytes body = {0x08, 0xF8, 0x0A, 0x1A, 0x00};
  // With the 5-byte body, B becomes 13 for the short tag and 21 for the long one.
  for (uint32_t tag : {8u, 16u}) {
    Bytes packet = Signal(head, body);
    const Bytes plain = packet;
    ASSERT_TRUE(SealSignal(&packet, kKey, tag));
    ASSERT_EQ(packet.size(), plain.size() + tag);
    EXPECT_EQ(ReadU32(&packet[1]), head.size());
    EXPECT_EQ(ReadU32(&packet[5]), body.size() + tag);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), packet.begin() + 9));
    EXPECT_EQ(packet.back(), 0x7D);

    // Nonce from the field list: bytes 1..4, then the first 8 head bytes.
    uint8_t nonce[12];
    // Sealing leaves H and the head as they were, so the nonce can be rebuilt from the sealed
    // packet.
    std::memcpy(nonce, &packet[1], 4);
    std::memcpy(nonce + 4, head.data(), 8);
    Bytes opened;
    ASSERT_TRUE(AesGcmOpen(kKey, nonce, &packet[9 + head.size()], body.size() + tag, tag, &opened));
    EXPECT_EQ(opened, body);

    ASSERT_TRUE(OpenSignal(&packet, kKey, tag));
    EXPECT_EQ(packet, plain);
  }
}

TEST(RoomFrameTest, ShortHeadNonceIsZeroFilled) {
  Bytes packet = Signal({0x08, 0x02, 0x10}, {0x08, 0x01});
  uint8_t nonce[12];
  // The body bytes 0x08, 0x01 directly follow the 3-byte head, so the five zeros expected at the
  // end also show that the nonce does not run on into the body.
  SignalNonce(packet.data(), 3, nonce);
  const uint8_t expected[12] = {0, 0, 0, 3, 0x08, 0x02, 0x10, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(nonce, expected, 12));
}

TEST(RoomFrameTest, SignalSealRefusesEmptyBodyAndOpenRefusesShortOrTamperedBody) {
  Bytes empty = Signal({0x08, 0x01}, {});
  EXPECT_FALSE(SealSignal(&empty, kKey, 16));
  Bytes packet = Signal({0x08, 0x01}, {0x08, 0x01});
  ASSERT_TRUE(SealSignal(&packet, kKey, 8));
  Bytes wrong_tag_length = packet;
  EXPECT_FALSE(OpenSignal(&wrong_tag_length, kKey, 16));  // B = 10 <= 16
  Bytes tampered = packet;
  // The last byte before the end marker belongs to the tag, so the frame still parses and it is
  // authentication that fails.
  tampered[tampered.size() - 2] ^= 0x40;
  EXPECT_FALSE(OpenSignal(&tampered, kKey, 8));
  EXPECT_EQ(tampered.size(), packet.size());  // unchanged on failure
}

TEST(RoomFrameTest, UdtCheck) {
  // With L = 6 the total is 45 bytes: the single body byte sits at 43 and the end marker at 44.
  Bytes good = Udt(5, 1009, 0x0001000000010000ull, 1, 1);  // L + 39 bytes
  UdtPacket p;
  ASSERT_TRUE(ParseUdtV3(good.data(), good.size(), &p));
  EXPECT_EQ(p.sender_seq, 5u);
  EXPECT_EQ(p.packet_type, 1009);
  EXPECT_EQ(p.tiny_id, 0x0001000000010000ull);
  EXPECT_EQ(p.ext_length, 6);
  EXPECT_EQ(p.stream_type, 1);
  EXPECT_EQ(p.body_offset, 43u);
  EXPECT_EQ(p.body_length, 1u);

  // One byte less than the smallest accepted datagram: the framing is complete, but a body of at
  // least one byte is required.
  Bytes no_body = Udt(5, 1009, 1, 1, 0);  // exactly L + 38
  EXPECT_FALSE(ParseUdtV3(no_body.data(), no_body.size(), &p));
  Bytes size_field = good;
  WriteU16(&size_field[1], static_cast<uint16_t>(good.size() + 1));
  EXPECT_FALSE(ParseUdtV3(size_field.data(), size_field.size(), &p));
  Bytes v2 = good;
  v2[0] = 0x02;
  v2.back() = 0x03;
  EXPECT_FALSE(ParseUdtV3(v2.data(), v2.size(), &p));
  Bytes long_ext = good;
  // The size field still matches here; only L reaches far beyond the 45 bytes.
  WriteU16(&long_ext[29], 0xFFFF);
  EXPECT_FALSE(ParseUdtV3(long_ext.data(), long_ext.size(), &p));
}

TEST(RoomFrameTest, SealedUdtRewritesSizeAndKeepsHeads) {
  const Bytes plain = Udt(0x01020304, 1010, 0x0000ABCD00010000ull, 1, 100);
  Bytes packet = plain;
  ASSERT_TRUE(SealUdt(&packet, kKey, 16));
  ASSERT_EQ(packet.size(), plain.size() + 16);
  EXPECT_EQ(ReadU16(&packet[1]), packet.size());
  // The comparison starts at byte 3 because the size in bytes 1 and 2 grows from 144 to 160.
  EXPECT_TRUE(std::equal(plain.begin() + 3, plain.begin() + 43, packet.begin() + 3));
  EXPECT_EQ(packet.back(), 0x08);

  // Nonce from the field list: datagram bytes 3..14; the clear head from
  // byte 3 to the body is additional data.
  Bytes opened;
  // The 116 bytes are 100 of body plus the 16-byte tag, and the 40 bytes of additional data are 3
  // to 42.
  ASSERT_TRUE(AesGcmOpen(kKey, &plain[3], &packet[43], 116, 16, &opened, &plain[3], 40));
  EXPECT_TRUE(std::equal(opened.begin(), opened.end(), plain.begin() + 43));
  EXPECT_FALSE(AesGcmOpen(kKey, &plain[3], &packet[43], 116, 16, &opened)) << "opened without the head";

  // A relayed datagram whose stream type, member or numbers were changed on
  // the way does not open.
  for (size_t at : {size_t{6}, size_t{8}, size_t{16}, size_t{20}, size_t{24}, size_t{28}, size_t{36}, size_t{41}}) {
    Bytes bad = packet;
    bad[at] ^= 0x02;
    EXPECT_FALSE(OpenUdt(&bad, kKey, 16)) << "byte " << at;
  }

  ASSERT_TRUE(OpenUdt(&packet, kKey, 16));
  EXPECT_EQ(packet, plain);

  // This packet is exactly 65535 bytes, the most the 16-bit size field can hold, so adding a
  // 16-byte tag must be refused.
  Bytes too_big = Udt(1, 1009, 1, 2, 0xFFFF - 44);
  EXPECT_FALSE(SealUdt(&too_big, kKey, 16));
}

}  // namespace
}  // namespace testroom
