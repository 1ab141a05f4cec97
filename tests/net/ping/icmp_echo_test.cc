// Echo request layout and reply reading.
#include "net/ping/icmp_echo.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace zvmorvik::icmp;

// The sum can be followed by hand: the 16-bit words, with the checksum field taken as zero, add up
// to 0x12920. Folding the carry gives 0x2921, and its complement is 0xD6DE.
TEST(IcmpEcho, RequestMatchesTheFieldTable) {
  // Payload 16: 24 bytes. Checksum worked out by hand over the message.
  const std::vector<uint8_t> expected = {
      0x08, 0x00, 0xD6, 0xDE,                          // type, code, checksum
      0x04, 0x01, 0x00, 0x02,                          // identifier 1025, sequence 2
      0x04, 0x01,                                      // identifier again
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // request time
      0x58, 0x58, 0x58, 0x58, 0x58, 0x58};             // fill
  // The 0xEE background makes a write past byte 23 visible.
  std::vector<uint8_t> buf(64, 0xEE);
  ASSERT_EQ(BuildEchoRequest(buf.data(), buf.size(), 1025, 2, 0x0102030405060708ull, 16), 24u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 24), expected);
  EXPECT_EQ(buf[24], 0xEE) << "nothing written past the message";
  EXPECT_EQ(InternetChecksum(buf.data(), 24), 0) << "a correct checksum sums to zero";
}

TEST(IcmpEcho, OddLengthChecksumPadsWithZero) {
  // The last byte has no partner and counts as 0x5800. The words sum to 0x18D71, which folds to
  // 0x8D72, and the complement is 0x728D.
  const uint8_t m[25] = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0,
                         0x58, 0x58, 0x58, 0x58, 0x58, 0x58, 0x58};
  EXPECT_EQ(InternetChecksum(m, sizeof(m)), 0x728D);
}

TEST(IcmpEcho, PayloadIsClampedAndCapacityChecked) {
  // At 70000 bytes the buffer holds even the largest message, so the first three results come from
  // the clamp alone: 8 rises to 16 and 70000 falls to 65536, each plus 8 header bytes. The last
  // call offers 1407 bytes for a 1408-byte message and gets 0.
  std::vector<uint8_t> buf(70000);
  EXPECT_EQ(BuildEchoRequest(buf.data(), buf.size(), 1, 1, 0, 8), 24u);
  EXPECT_EQ(BuildEchoRequest(buf.data(), buf.size(), 1, 1, 0, 1400), 1408u);
  EXPECT_EQ(BuildEchoRequest(buf.data(), buf.size(), 1, 1, 0, 70000), 65544u);
  EXPECT_EQ(BuildEchoRequest(buf.data(), 1407, 1, 1, 0, 1400), 0u);
}

std::vector<uint8_t> Reply(uint8_t type, size_t ip_header, uint8_t version = 4) {
  std::vector<uint8_t> d(ip_header, 0);
  // A 20-byte header gives 0x45. With no header the vector is empty, so d[0] must not be touched.
  if (ip_header > 0) d[0] = static_cast<uint8_t>((version << 4) | (ip_header / 4));
  // The identifier (0x0402) and its copy (0x0403) differ on purpose, so a parser that mixes up the
  // two fields fails.
  const uint8_t icmp[18] = {type, 0, 0, 0, 0x04, 0x02, 0x00, 0x07, 0x04, 0x03,
                            0, 0, 0, 0, 0, 0, 0x01, 0x00};
  d.insert(d.end(), icmp, icmp + sizeof(icmp));
  d.resize(d.size() + 10, 0x58);
  return d;
}

struct ParseCase {
  const char* what;
  std::vector<uint8_t> bytes;
  bool has_ip_header;
  ParseResult expected;
  size_t header;
};

TEST(IcmpEcho, ParseReplyCases) {
  std::vector<uint8_t> ihl_too_big = Reply(0, 20);
  ihl_too_big[0] = 0x4F;  // 60-byte header in a 48-byte datagram
  ihl_too_big.resize(48);
  std::vector<uint8_t> ihl_too_small = Reply(0, 20);
  // A length field of 4 means 16 bytes, below the IPv4 minimum of 20.
  ihl_too_small[0] = 0x44;
  // The cut-down cases stop one byte short of the 18 fixed ICMP bytes: 20 + 17 = 37 with a header,
  // 17 without.
  const std::vector<uint8_t> raw = Reply(0, 20);
  const std::vector<uint8_t> bare = Reply(0, 0);
  const ParseCase cases[] = {
      {"raw, plain header", Reply(0, 20), true, kParseOk, 20},
      {"raw, header with options", Reply(0, 24), true, kParseOk, 24},
      {"datagram socket, no header", Reply(0, 0), false, kParseOk, 0},
      {"echo request seen on a raw socket", Reply(8, 20), true, kParseNotEchoReply, 20},
      {"not IPv4", Reply(0, 20, 6), true, kParseBadIpHeader, 0},
      {"IHL past the datagram", ihl_too_big, true, kParseBadIpHeader, 0},
      {"IHL below 5", ihl_too_small, true, kParseBadIpHeader, 0},
      {"37 bytes with a header", std::vector<uint8_t>(raw.begin(), raw.begin() + 37), true,
       kParseTooShort, 0},
      {"17 bytes without a header", std::vector<uint8_t>(bare.begin(), bare.begin() + 17), false,
       kParseTooShort, 0},
  };
  for (const ParseCase& c : cases) {
    EchoReply reply;
    // No case expects 99, so a parser that leaves the header length unset is noticed.
    size_t header = 99;
    EXPECT_EQ(ParseEchoReply(c.bytes.data(), c.bytes.size(), c.has_ip_header, &reply, &header),
              c.expected)
        << c.what;
    if (c.expected == kParseOk) {
      EXPECT_EQ(header, c.header) << c.what;
      EXPECT_EQ(reply.id, 0x0402) << c.what;
      EXPECT_EQ(reply.seq, 7) << c.what;
      EXPECT_EQ(reply.id_copy, 0x0403) << c.what;
      EXPECT_EQ(reply.time_ms, 0x100u) << c.what;
    }
  }
}

}  // namespace
