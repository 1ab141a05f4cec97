// Received-side UDT v3 packets for tests and benchmarks, written by the
// project's packet writer and then given the received packet type, a full
// 32-bit packet sequence and the wanted stream type byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "audio/engine/audio_frame.h"
#include "transport/udt_pack_helper.h"

namespace kivo::test {

inline zvmorvik::ZVCopyOnWriteBuffer MakeUdtPacket(uint64_t tinyId, uint8_t streamType, uint16_t packetType,
                                                   uint32_t packetSeq, const std::vector<uint8_t>& body,
                                                   const std::vector<uint8_t>& extra, uint32_t timestamp = 960) {
  zvmorvik::UdtPackHelper helper;
  helper.SetCommonInfo(tinyId, 4321, 9);
  zvmorvik::ZVSAudioFrame frame;
  frame.timestamp_ms = timestamp;
  frame.seq = static_cast<uint16_t>(packetSeq);
  frame.packet_type = 1;
  frame.payload = zvmorvik::ZVCopyOnWriteBuffer(body.data(), body.size());
  if (!extra.empty()) frame.extra_data = zvmorvik::ZVCopyOnWriteBuffer(extra.data(), extra.size());
  zvmorvik::ZVCopyOnWriteBuffer out;
  zvmorvik::PackUdtAudioPkg(helper, frame, &out);
  uint8_t* p = out.data();
  p[7] = static_cast<uint8_t>(packetType >> 8);
  p[8] = static_cast<uint8_t>(packetType);
  for (int i = 0; i < 4; ++i) p[25 + i] = static_cast<uint8_t>(packetSeq >> (24 - 8 * i));
  const size_t tlv = (size_t{p[29]} << 8) | p[30];
  p[tlv + 31 + 4] = streamType;
  return out;
}

inline zvmorvik::ZVCopyOnWriteBuffer MakeAudioPacket(uint64_t tinyId, uint16_t packetType = 1010,
                                                     uint32_t packetSeq = 1) {
  return MakeUdtPacket(tinyId, 1, packetType, packetSeq, std::vector<uint8_t>(40, 0x5A), {});
}

// A received packet with a given sender sequence (head bytes 3-6).
inline zvmorvik::ZVCopyOnWriteBuffer WithSenderSeq(zvmorvik::ZVCopyOnWriteBuffer packet, uint32_t senderSeq) {
  uint8_t* p = packet.data();
  for (int i = 0; i < 4; ++i) p[3 + i] = static_cast<uint8_t>(senderSeq >> (24 - 8 * i));
  return packet;
}

// The packet with a sender sequence no packet made here had before, so the
// room's receive path never takes it for a replay.
inline zvmorvik::ZVCopyOnWriteBuffer Fresh(zvmorvik::ZVCopyOnWriteBuffer packet) {
  static std::atomic<uint32_t> next{1};
  return WithSenderSeq(std::move(packet), next.fetch_add(1));
}

}  // namespace kivo::test
