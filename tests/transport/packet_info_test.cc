// Datagram classification and the hexadecimal decoder against hand-built bytes.
#include "transport/packet_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zvmorvik {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a start byte, two four-byte lengths with the high byte first, the head, the body and an
// end byte, which is head + body + 10 bytes in total. Only the lowest byte of each length is
// written, so both must stay below 256. `extra` adds bytes that the lengths do not account for.
Bytes Signaling(uint32_t head, uint32_t body, size_t extra = 0) {
  Bytes d = {0x7B, 0, 0, 0, static_cast<uint8_t>(head), 0, 0, 0, static_cast<uint8_t>(body)};
  d.resize(9 + head + body + extra, 0xAA);
  d.push_back(0x7D);
  return d;
}

// A UDT datagram of `size` bytes with extension length `ext` at `ext_at`.
Bytes UDT(uint8_t first, uint8_t last, size_t size, size_t ext_at, uint16_t ext) {
  Bytes d(size, 0);
  d[0] = first;
  // The total size, both markers included, goes into bytes 1 and 2, high byte first.
  d[1] = static_cast<uint8_t>(size >> 8);
  d[2] = static_cast<uint8_t>(size);
  for (int i = 0; i < 8; ++i) d[9 + i] = static_cast<uint8_t>(i + 1);  // tiny id 0x0102..08
  d[ext_at] = static_cast<uint8_t>(ext >> 8);
  d[ext_at + 1] = static_cast<uint8_t>(ext);
  d[size - 1] = last;
  return d;
}

TEST(ParsePacketInfo, SignalingFrameNeedsExactSizeAndMarkers) {
  uint32_t length = 99, offset = 99;
  Bytes good = Signaling(3, 4);
  EXPECT_EQ(ParsePacketInfo(good.data(), good.size(), &length, &offset), kPacketSignaling);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(offset, 12u);  // head length + 9

  Bytes empty_body = Signaling(5, 0);
  EXPECT_EQ(ParsePacketInfo(empty_body.data(), empty_body.size(), &length, &offset), kPacketSignaling);
  EXPECT_EQ(length, 0u);

  const struct {
    const char* name;
    Bytes bytes;
  } bad[] = {
      {"4 bytes", {0x7B, 0, 0, 0}},
      {"longer than the lengths", Signaling(3, 4, 1)},
      {"no end marker", [] { Bytes b = Signaling(3, 4); b.back() = 0x7C; return b; }()},
      {"head length overflows", [] {
         // 0xFFFFFFFF + 1 + 10 wraps to 10, exactly the size of this buffer, so a 32-bit sum alone
         // would accept it.
         Bytes b = Signaling(0, 0);
         b[1] = 0xFF; b[2] = 0xFF; b[3] = 0xFF; b[4] = 0xFF;
         b[8] = 1;  // H + B + 10 wraps to the size in 32 bits
         return b;
       }()},
      {"unknown first byte", {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x7D}},
  };
  for (const auto& c : bad) {
    // A rejected packet must leave the output untouched, so a value no case would produce is set
    // first.
    length = 77;
    EXPECT_EQ(ParsePacketInfo(c.bytes.data(), c.bytes.size(), &length, &offset), kPacketUnknown) << c.name;
    EXPECT_EQ(length, 77u) << c.name;
  }
}

TEST(ParsePacketInfo, UDTv3BodyStartsAfterTheExtension) {
  uint32_t length = 0, offset = 0;
  uint64_t tiny = 0;
  KivoStreamType type = KivoStreamTypeNone;
  // 43 bytes: the body starts at 4 + 37 = 41 and the end marker sits at 42, which leaves one byte
  // between them.
  Bytes d = UDT(0x07, 0x08, 38 + 4 + 1, 29, 4);  // L = 4, one body byte
  // The stream type is found 35 bytes past the extension length, here at byte 39.
  d[4 + 35] = 2;
  EXPECT_EQ(ParsePacketInfo(d.data(), d.size(), &length, &offset, &tiny, &type), kPacketUDTv3);
  EXPECT_EQ(offset, 4u + 37);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(tiny, 0x0102030405060708ull);
  EXPECT_EQ(type, KivoStreamTypeBigVideo);

  Bytes no_body = UDT(0x07, 0x08, 38 + 4, 29, 4);
  EXPECT_EQ(ParsePacketInfo(no_body.data(), no_body.size(), &length, &offset), kPacketUnknown);
  Bytes wrong_size = d;
  // Changes the stored size from 43 to 42 while the buffer stays at 43 bytes.
  wrong_size[2] ^= 1;
  EXPECT_EQ(ParsePacketInfo(wrong_size.data(), wrong_size.size(), &length, &offset), kPacketUnknown);
}

TEST(ParsePacketInfo, UDTv2NeedsMoreThanItsHeader) {
  uint32_t length = 0, offset = 0;
  // Version 2 keeps the extension length at byte 40. Of the 54 bytes, 50 come before the body and
  // one is the end marker, which leaves 3.
  Bytes d = UDT(0x02, 0x03, 49 + 2 + 3, 40, 2);
  EXPECT_EQ(ParsePacketInfo(d.data(), d.size(), &length, &offset), kPacketUDTv2);
  EXPECT_EQ(offset, 2u + 48);
  EXPECT_EQ(length, 3u);
  Bytes exact = UDT(0x02, 0x03, 49 + 2, 40, 2);
  EXPECT_EQ(ParsePacketInfo(exact.data(), exact.size(), &length, &offset), kPacketUnknown);
}

TEST(Base16Decode, DecodesPairsInPlaceAndCountsOthersAsZero) {
  std::string text = "0aFf";
  Base16Decode(reinterpret_cast<uint8_t*>(text.data()), text.size());
  EXPECT_EQ(static_cast<uint8_t>(text[0]), 0x0A);
  EXPECT_EQ(static_cast<uint8_t>(text[1]), 0xFF);

  // The pair "zz" becomes one zero byte, and the characters after the decoded part keep their old
  // values.
  std::string odd = "zz1";  // the last digit has no pair
  Base16Decode(reinterpret_cast<uint8_t*>(odd.data()), odd.size());
  EXPECT_EQ(static_cast<uint8_t>(odd[0]), 0x00);
  EXPECT_EQ(odd[1], 'z');
  EXPECT_EQ(odd[2], '1');
}

TEST(Base16Decode, HandlesTextsLongerThanSixteenBitIndexes) {
  // 140000 digits give 70000 bytes, more than a 16-bit index can reach. Byte 69999 is the last one
  // written, and 70000 still holds its original character.
  std::string text(140000, 'f');
  Base16Decode(reinterpret_cast<uint8_t*>(text.data()), text.size());
  EXPECT_EQ(static_cast<uint8_t>(text[69999]), 0xFF);
  EXPECT_EQ(text[70000], 'f');
}

}  // namespace
}  // namespace zvmorvik
