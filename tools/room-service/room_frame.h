// Datagram framings the room service speaks: the signaling frame
// (0x7B, head length, body length, head, body, 0x7D) and the UDT v3 media
// packet (0x07 ... 0x08), with the check, the nonce rule and in-place
// sealing of each. Pure functions over byte vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "room-service/room_crypto.h"

namespace testroom {

// A checked signaling frame: first byte 0x7B, last 0x7D, at least 10 bytes,
// size == H + B + 10 (H, B big-endian u32 at 1 and 5).
struct SignalFrame {
  uint32_t head_length = 0;
  uint32_t body_length = 0;
  const uint8_t* head = nullptr;
  const uint8_t* body = nullptr;
};
bool ParseSignalFrame(const uint8_t* data, size_t size, SignalFrame* frame);
Bytes BuildSignalFrame(const Bytes& head, const Bytes& body);
// 12 bytes: packet bytes 1..4, the first min(8, H) head bytes, zeros.
void SignalNonce(const uint8_t* packet, uint32_t head_length, uint8_t nonce[12]);
// Seals the body in place (cipher text + tag, body length B + T). False for
// an empty body or a cipher failure; the packet is then unchanged.
bool SealSignal(Bytes* packet, const uint8_t key[16], uint32_t tag_length);
// Opens a sealed body in place (body length B - T). False when B <= T or
// the tag does not match; the packet is then unchanged.
bool OpenSignal(Bytes* packet, const uint8_t key[16], uint32_t tag_length);

// A checked UDT v3 packet: 0x07 ... 0x08, at least 38 bytes, u16 size at 1
// equal to the datagram size, L = u16 at 29, size > L + 38.
struct UdtPacket {
  uint32_t sender_seq = 0;   // offset 3
  uint16_t packet_type = 0;  // offset 7
  uint64_t tiny_id = 0;      // offset 9
  uint16_t ext_length = 0;   // L, offset 29
  uint8_t stream_type = 0;   // offset 35 + L
  size_t body_offset = 0;    // 37 + L
  size_t body_length = 0;    // size - 38 - L
};
bool ParseUdtV3(const uint8_t* data, size_t size, UdtPacket* packet);
// A UDT v3 packet as a client sends it, laid out from the field list
// (L = 6: the clock TLV), unsealed; for self-checks and benchmarks.
Bytes BuildUdt(uint16_t type, uint64_t tiny_id, uint8_t stream_type, uint32_t sender_seq,
               uint32_t roomnum, const Bytes& payload);
// 12 bytes: datagram bytes 3..14.
void UdtNonce(const uint8_t* packet, uint8_t nonce[12]);
// In place, the size field rewritten; false (unchanged) on failure or when
// the sealed packet would not fit the 16-bit size. The tag covers the body
// and, as additional data, the clear head from byte 3 to the body.
bool SealUdt(Bytes* packet, const uint8_t key[16], uint32_t tag_length);
bool OpenUdt(Bytes* packet, const uint8_t key[16], uint32_t tag_length);

uint16_t ReadU16(const uint8_t* p);
uint32_t ReadU32(const uint8_t* p);
uint64_t ReadU64(const uint8_t* p);
void WriteU16(uint8_t* p, uint16_t v);
void WriteU32(uint8_t* p, uint32_t v);

}  // namespace testroom
