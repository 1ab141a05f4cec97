/*
 * Builds SNTP requests and converts packets and time stamps between host form and wire form. A
 * request starts in InitNtpPacket, gets its transmit time from NtpTimeval2Timestamp and leaves
 * through NtpPacketToBytes; an answer enters through NtpPacketFromBytes and its stamps become Unix
 * milliseconds. Both byte conversions share SwapWords.
 */
#include "net/sntp/ntp_packet.h"

#include <arpa/inet.h>

#include <cstring>

namespace zvmorvik {
namespace {

// 2^32 / 1000, the number of fraction units in one millisecond.
constexpr double kFractionPerMs = 4294967.296;

// The first four bytes are single-byte fields without a byte order, so swapping starts at offset
// 4.
void SwapWords(ntp_packet_t* packet, uint32_t (*swap)(uint32_t)) {
  uint32_t words[11];
  std::memcpy(words, reinterpret_cast<uint8_t*>(packet) + 4, sizeof(words));
  for (uint32_t& w : words) w = swap(w);
  std::memcpy(reinterpret_cast<uint8_t*>(packet) + 4, words, sizeof(words));
}

uint32_t HostToNet(uint32_t v) { return htonl(v); }
uint32_t NetToHost(uint32_t v) { return ntohl(v); }

}  // namespace

void InitNtpPacket(ntp_packet_t* packet) {
  std::memset(packet, 0, sizeof(*packet));
  // 0x23 is binary 00 100 011: leap indicator 0, version 4, mode 3.
  packet->li_vn_mode = 0x23;
  packet->stratum = 0;
  packet->poll = 4;
  packet->precision = 0xFA;
  packet->root_delay = 0x00010000;
  packet->root_dispersion = 0x00010000;
}

void NtpHtonPacket(ntp_packet_t* packet) { SwapWords(packet, &HostToNet); }

void NtpNtohPacket(ntp_packet_t* packet) { SwapWords(packet, &NetToHost); }

void NtpPacketToBytes(const ntp_packet_t& packet, uint8_t out[kNtpPacketSize]) {
  // Swapping a copy keeps the caller's packet in host order.
  ntp_packet_t copy = packet;
  NtpHtonPacket(&copy);
  std::memcpy(out, &copy, kNtpPacketSize);
}

void NtpPacketFromBytes(const uint8_t in[kNtpPacketSize], ntp_packet_t* packet) {
  std::memcpy(packet, in, kNtpPacketSize);
  NtpNtohPacket(packet);
}

ntp_timestamp_t NtpTimeval2Timestamp(const ntp_timeval_t& tv) {
  ntp_timestamp_t ts;
  ts.seconds = static_cast<uint32_t>(tv.seconds) + kNtpUnixEpochDelta;
  ts.fraction = static_cast<uint32_t>((static_cast<double>(tv.microseconds) / 1000.0) * kFractionPerMs);
  return ts;
}

ntp_timeval_t NtpTimestamp2Timeval(const ntp_timestamp_t& ts) {
  ntp_timeval_t tv;
  tv.seconds = ts.seconds < kNtpUnixEpochDelta ? 0 : static_cast<uint32_t>(ts.seconds - kNtpUnixEpochDelta);
  tv.microseconds = static_cast<int64_t>(static_cast<uint32_t>(ts.fraction / kFractionPerMs * 1000.0));
  return tv;
}

int64_t NtpTimestamp2Ms(const ntp_timestamp_t& ts) {
  ntp_timeval_t tv = NtpTimestamp2Timeval(ts);
  // Truncates: 2 s and 345678 µs give (20000000 + 3456780) / 10000 = 2345 ms.
  return (tv.seconds * 10000000 + tv.microseconds * 10) / 10000;
}

}  // namespace zvmorvik
