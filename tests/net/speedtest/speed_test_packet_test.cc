// Probe layout and the reading of the service's datagrams, against bytes
// written out from the field tables.
#include "net/speedtest/speed_test_packet.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace zvmorvik::speedtest;

TEST(SpeedTestPacket, ProbeMatchesTheFieldTable) {
  // PacketLen 64, key "ab": P = 64 - 2 - 57 = 5.
  std::vector<uint8_t> expected = {
      0x02,                                            // 0
      0x00, 0x40,                                      // 1: PacketLen
      0x00, 0x00, 0x00, 0x03,                          // 3: probe 3
      0x02, 0xD5,                                      // 7: 725
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // 9: tiny id
      0x00, 0x00, 0x00, 0x00,                          // 17
  };
  expected.resize(40, 0x00);                              // 21..39
  const std::vector<uint8_t> tail = {
      0x00, 0x00,              // 40: extension length
      0x00, 0x02, 'a', 'b',    // 42: L, 44: key
      0x00, 0x00, 0x00, 0x02,  // 46: access point 2
      0x00, 0x05,              // 50: PacketNum
      0x00, 0x00,              // 52
      0x00, 0x00, 0x00, 0x05,  // 54: P
      0x00, 0x00, 0x00, 0x00, 0x00,
      0x03};
  expected.insert(expected.end(), tail.begin(), tail.end());
  ASSERT_EQ(expected.size(), 64u);
  std::vector<uint8_t> probe;
  ASSERT_TRUE(BuildProbe(64, 3, 0x0102030405060708ull, "ab", 2, 5, &probe));
  EXPECT_EQ(probe, expected);
}

TEST(SpeedTestPacket, ProbeThatCannotHoldItsKeyIsNotBuilt) {
  std::vector<uint8_t> probe = {9};
  EXPECT_FALSE(BuildProbe(58, 1, 0, "ab", 1, 1, &probe));  // needs 59
  EXPECT_EQ(probe, std::vector<uint8_t>{9});
  EXPECT_TRUE(BuildProbe(59, 1, 0, "ab", 1, 1, &probe));
  EXPECT_EQ(probe.size(), 59u);
  EXPECT_EQ(probe.back(), 0x03);
  EXPECT_FALSE(BuildProbe(65508, 1, 0, "", 1, 1, &probe));
  EXPECT_FALSE(BuildProbe(0, 1, 0, "", 1, 1, &probe));
}

// A datagram of the service with `ext` extension bytes, written field by
// field from the table.
std::vector<uint8_t> Service(uint16_t cmd, const std::string& key, size_t ext) {
  std::vector<uint8_t> d(40, 0);
  d[0] = 0x02;
  d[3] = 0x00; d[4] = 0x00; d[5] = 0x01; d[6] = 0x02;  // probe 258
  d[7] = static_cast<uint8_t>(cmd >> 8);
  d[8] = static_cast<uint8_t>(cmd);
  d.push_back(static_cast<uint8_t>(ext >> 8));
  d.push_back(static_cast<uint8_t>(ext));
  d.insert(d.end(), ext, 0xEE);
  d.push_back(static_cast<uint8_t>(key.size() >> 8));
  d.push_back(static_cast<uint8_t>(key.size()));
  d.insert(d.end(), key.begin(), key.end());
  const uint8_t rest[] = {0x00, 0x00, 0x00, 0x07,   // access point 7
                          0x00, 0x09,               // value 9
                          0x00, 0x00, 0x0B, 0xB8};  // extra wait 3000
  d.insert(d.end(), rest, rest + sizeof(rest));
  d.push_back(0x03);
  const size_t size = d.size();
  d[1] = static_cast<uint8_t>(size >> 8);
  d[2] = static_cast<uint8_t>(size);
  return d;
}

TEST(SpeedTestPacket, ReadsEveryCommandPastItsExtension) {
  for (uint16_t cmd : {kCmdEcho, kCmdDown, kCmdUpCount}) {
    const std::vector<uint8_t> d = Service(cmd, "key", 3);
    ServiceDatagram out;
    ASSERT_EQ(ParseServiceDatagram(d.data(), d.size(), &out), kParseOk) << cmd;
    EXPECT_EQ(out.probe, 258u);
    EXPECT_EQ(out.command, cmd);
    EXPECT_EQ(out.key, "key");
    EXPECT_EQ(out.ap, 7u);
    EXPECT_EQ(out.value, 9u);
    EXPECT_EQ(out.extra_wait_ms, cmd == kCmdDown ? 3000u : 0u);
  }
}

TEST(SpeedTestPacket, EveryFieldIsBoundsChecked) {
  // Cut before each field the reader needs: extension length (42), key
  // length (44 + E), key, access point, value and, for 728, the extra wait.
  const std::vector<uint8_t> down = Service(kCmdDown, "key", 3);
  const size_t e = 3, l = 3;
  const size_t cuts[] = {41, 44 + e - 1, 44 + e + l - 1, 44 + e + l + 3, 44 + e + l + 5,
                         44 + e + l + 9};
  for (size_t cut : cuts) {
    EXPECT_EQ(ParseServiceDatagram(down.data(), cut, nullptr), kParseTooShort) << cut;
  }
  EXPECT_EQ(ParseServiceDatagram(down.data(), 44 + e + l + 10, nullptr), kParseOk);
  // A 730 needs no extra-wait field.
  const std::vector<uint8_t> count = Service(kCmdUpCount, "key", 3);
  EXPECT_EQ(ParseServiceDatagram(count.data(), 44 + e + l + 6, nullptr), kParseOk);

  // A key over 1,024 bytes is refused even when the datagram holds it.
  const std::vector<uint8_t> long_key = Service(kCmdEcho, std::string(1025, 'k'), 0);
  EXPECT_EQ(ParseServiceDatagram(long_key.data(), long_key.size(), nullptr), kParseKeyTooLong);
  const std::vector<uint8_t> max_key = Service(kCmdEcho, std::string(1024, 'k'), 0);
  EXPECT_EQ(ParseServiceDatagram(max_key.data(), max_key.size(), nullptr), kParseOk);
  // An extension length pointing far past the end.
  std::vector<uint8_t> far = Service(kCmdEcho, "k", 0);
  far[40] = 0xFF;
  far[41] = 0xFF;
  EXPECT_EQ(ParseServiceDatagram(far.data(), far.size(), nullptr), kParseTooShort);
}

}  // namespace
