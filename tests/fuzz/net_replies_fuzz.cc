// The small network replies read from datagrams: SNTP answers, the speed
// test's service datagrams and ICMP echo replies. Each reader keeps to the
// bytes it is given; what reads back writes back to the same bytes.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"
#include "net/ping/icmp_echo.h"
#include "net/sntp/ntp_packet.h"
#include "net/speedtest/speed_test_packet.h"

using namespace zvmorvik;

KIVO_FUZZ_TARGET(net_replies) {
  kivo::fuzz::FuzzInput in(data, size);
  const uint8_t which = in.U8() % 3;
  const std::vector<uint8_t> bytes = in.Rest();
  if (which == 0) {
    if (bytes.size() < kNtpPacketSize) return 0;
    ntp_packet_t packet;
    NtpPacketFromBytes(bytes.data(), &packet);
    uint8_t again[kNtpPacketSize];
    NtpPacketToBytes(packet, again);
    FUZZ_CHECK(std::memcmp(again, bytes.data(), kNtpPacketSize) == 0);
    (void)NtpTimestamp2Ms(packet.transmit);
    (void)NtpTimestamp2Timeval(packet.receive);
  } else if (which == 1) {
    speedtest::ServiceDatagram out;
    const auto result = speedtest::ParseServiceDatagram(bytes.data(), bytes.size(), &out);
    if (result == speedtest::kParseOk) {
      FUZZ_CHECK(out.key.size() <= speedtest::kMaxKeyLength);
      FUZZ_CHECK(out.key.size() <= bytes.size());
    }
  } else {
    for (bool ip : {false, true}) {
      icmp::EchoReply reply;
      size_t header_length = 0;
      const auto result = icmp::ParseEchoReply(bytes.data(), bytes.size(), ip, &reply, &header_length);
      if (result == icmp::kParseOk && ip) FUZZ_CHECK(header_length + 18 <= bytes.size());
    }
  }
  return 0;
}
