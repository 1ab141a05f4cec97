// The SNTP packet (48 bytes, big-endian on the wire) and its time stamp
// conversions. Plain functions on caller-owned values; any thread.
#ifndef KIVO_NET_SNTP_NTP_PACKET_H_
#define KIVO_NET_SNTP_NTP_PACKET_H_

#include <cstddef>
#include <cstdint>

namespace zvmorvik {

// Seconds from 1900-01-01 to 1970-01-01.
constexpr uint32_t kNtpUnixEpochDelta = 0x83AA7E80u;
constexpr size_t kNtpPacketSize = 48;

struct ntp_timestamp_t {
  uint32_t seconds;   // since 1900
  uint32_t fraction;  // units of 2^-32 s
};

struct ntp_timeval_t {
  int64_t seconds;  // since 1970
  int64_t microseconds;
};

struct ntp_packet_t {
  uint8_t li_vn_mode;
  uint8_t stratum;
  uint8_t poll;
  uint8_t precision;
  uint32_t root_delay;       // 16.16 seconds
  uint32_t root_dispersion;  // 16.16 seconds
  uint32_t reference_id;
  ntp_timestamp_t reference;
  ntp_timestamp_t originate;
  ntp_timestamp_t receive;
  ntp_timestamp_t transmit;
};
static_assert(sizeof(ntp_packet_t) == kNtpPacketSize, "the packet is 48 bytes");

// A client request (version 4, mode 3) with every time stamp 0.
void InitNtpPacket(ntp_packet_t* packet);
// Swap the eleven 32-bit words from offset 4 to 44 between host and network
// order.
void NtpHtonPacket(ntp_packet_t* packet);
void NtpNtohPacket(ntp_packet_t* packet);
// The 48 wire bytes of a packet in host order, and back.
void NtpPacketToBytes(const ntp_packet_t& packet, uint8_t out[kNtpPacketSize]);
void NtpPacketFromBytes(const uint8_t in[kNtpPacketSize], ntp_packet_t* packet);

ntp_timestamp_t NtpTimeval2Timestamp(const ntp_timeval_t& tv);
// 0 seconds for a time stamp before 1970.
ntp_timeval_t NtpTimestamp2Timeval(const ntp_timestamp_t& ts);
// Milliseconds since 1970.
int64_t NtpTimestamp2Ms(const ntp_timestamp_t& ts);

}  // namespace zvmorvik

#endif  // KIVO_NET_SNTP_NTP_PACKET_H_
