/*
 * Turns two datagram layouts into checked views and back, and encrypts or decrypts the body that
 * lies between a clear head and a closing byte. The seal and open functions take one path: parse,
 * derive the nonce from clear bytes, run AES-GCM into a separate buffer, then rebuild head, new
 * body and end byte and correct the length field. The caller's packet is replaced only as the last
 * step, so an early return leaves it as it was. Both ends derive the same nonce because sealing
 * changes none of the bytes it is taken from.
 */
#include "room-service/room_frame.h"

#include <algorithm>
#include <cstring>

namespace testroom {

uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t ReadU32(const uint8_t* p) {
  // Each byte is widened before its shift: a byte of 0x80 or more would otherwise be promoted to
  // int and shifted into the sign bit.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint64_t ReadU64(const uint8_t* p) {
  return (static_cast<uint64_t>(ReadU32(p)) << 32) | ReadU32(p + 4);
}
void WriteU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void WriteU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

bool ParseSignalFrame(const uint8_t* data, size_t size, SignalFrame* frame) {
  if (data == nullptr || size < 10 || data[0] != 0x7B || data[size - 1] != 0x7D) return false;
  // The lengths are held in 64 bits so that their sum cannot wrap. In 32 bits, a head of
  // 0xFFFFFFFF and a body of 1 would add up with the 10 to just 10 and match a ten-byte datagram.
  const uint64_t head = ReadU32(data + 1);
  const uint64_t body = ReadU32(data + 5);
  if (head + body + 10 != size) return false;
  frame->head_length = static_cast<uint32_t>(head);
  frame->body_length = static_cast<uint32_t>(body);
  // Both pointers lead into the caller's buffer, so they hold only as long as that buffer is
  // neither freed nor changed.
  frame->head = data + 9;
  frame->body = data + 9 + head;
  return true;
}

Bytes BuildSignalFrame(const Bytes& head, const Bytes& body) {
  // The 10 extra bytes are the start byte, two four-byte lengths and the end byte, which puts the
  // head at offset 9.
  Bytes packet(head.size() + body.size() + 10);
  packet[0] = 0x7B;
  WriteU32(&packet[1], static_cast<uint32_t>(head.size()));
  WriteU32(&packet[5], static_cast<uint32_t>(body.size()));
  std::copy(head.begin(), head.end(), packet.begin() + 9);
  std::copy(body.begin(), body.end(), packet.begin() + 9 + static_cast<long>(head.size()));
  packet.back() = 0x7D;
  return packet;
}

void SignalNonce(const uint8_t* packet, uint32_t head_length, uint8_t nonce[12]) {
  std::memset(nonce, 0, 12);
  std::memcpy(nonce, packet + 1, 4);
  // A short head leaves the zeros from the memset in place: with 5 head bytes, nonce bytes 4 to 8
  // are filled and 9 to 11 stay 0.
  std::memcpy(nonce + 4, packet + 9, std::min<uint32_t>(8, head_length));
}

bool SealSignal(Bytes* packet, const uint8_t key[16], uint32_t tag_length) {
  SignalFrame f;
  if (!ParseSignalFrame(packet->data(), packet->size(), &f) || f.body_length == 0) return false;
  uint8_t nonce[12];
  SignalNonce(packet->data(), f.head_length, nonce);
  Bytes sealed;
  if (!AesGcmSeal(key, nonce, f.body, f.body_length, tag_length, &sealed)) return false;
  const size_t offset = 9 + f.head_length;
  Bytes out(packet->begin(), packet->begin() + static_cast<long>(offset));
  out.insert(out.end(), sealed.begin(), sealed.end());
  out.push_back(0x7D);
  // The nonce skips this length at bytes 5 to 8, so it can be rewritten here and the receiver
  // still derives the same nonce. A 30-byte body with an 8-byte tag goes from 30 to 38.
  WriteU32(&out[5], static_cast<uint32_t>(sealed.size()));
  *packet = std::move(out);
  return true;
}

bool OpenSignal(Bytes* packet, const uint8_t key[16], uint32_t tag_length) {
  SignalFrame f;
  // A body of exactly the tag length would hold no plain text, which SealSignal does not produce,
  // so it is refused along with shorter ones.
  if (!ParseSignalFrame(packet->data(), packet->size(), &f) || f.body_length <= tag_length) {
    return false;
  }
  uint8_t nonce[12];
  SignalNonce(packet->data(), f.head_length, nonce);
  Bytes plain;
  if (!AesGcmOpen(key, nonce, f.body, f.body_length, tag_length, &plain)) return false;
  const size_t offset = 9 + f.head_length;
  Bytes out(packet->begin(), packet->begin() + static_cast<long>(offset));
  out.insert(out.end(), plain.begin(), plain.end());
  out.push_back(0x7D);
  WriteU32(&out[5], static_cast<uint32_t>(plain.size()));
  *packet = std::move(out);
  return true;
}

bool ParseUdtV3(const uint8_t* data, size_t size, UdtPacket* packet) {
  if (data == nullptr || size < 38 || data[0] != 0x07 || data[size - 1] != 0x08) return false;
  if (ReadU16(data + 1) != size) return false;
  const size_t ext = ReadU16(data + 29);
  // The strict comparison leaves room for at least one body byte and keeps the stream type read
  // below in bounds. With an extension of 6 the smallest packet is 45 bytes: body at 43, end byte
  // at 44.
  if (size <= ext + 38) return false;
  packet->sender_seq = ReadU32(data + 3);
  packet->packet_type = ReadU16(data + 7);
  packet->tiny_id = ReadU64(data + 9);
  packet->ext_length = static_cast<uint16_t>(ext);
  packet->stream_type = data[35 + ext];
  packet->body_offset = 37 + ext;
  packet->body_length = size - 38 - ext;
  return true;
}

// These bytes are the sender sequence, the packet type and the upper six bytes of the tiny id. The
// stream type is not among them, so streams under one key need differing sequences or packet
// types.
void UdtNonce(const uint8_t* packet, uint8_t nonce[12]) { std::memcpy(nonce, packet + 3, 12); }

namespace {
// The clear head the tag covers: bytes 3 up to the body (the size field,
// which sealing changes, is left out).
const uint8_t* UdtAad(const Bytes& packet, const UdtPacket& p, size_t* size) {
  *size = p.body_offset - 3;
  return packet.data() + 3;
}
}  // namespace

bool SealUdt(Bytes* packet, const uint8_t key[16], uint32_t tag_length) {
  UdtPacket p;
  if (!ParseUdtV3(packet->data(), packet->size(), &p)) return false;
  // Checked before any cipher work, since the 16-bit size field would drop the upper bits: 65530
  // bytes plus a tag of 8 make 65538 and are refused.
  if (packet->size() + tag_length > 0xFFFF) return false;
  uint8_t nonce[12];
  UdtNonce(packet->data(), nonce);
  Bytes sealed;
  size_t aad_size = 0;
  const uint8_t* aad = UdtAad(*packet, p, &aad_size);
  if (!AesGcmSeal(key, nonce, packet->data() + p.body_offset, p.body_length, tag_length,
                  &sealed, aad, aad_size)) {
    return false;
  }
  Bytes out(packet->begin(), packet->begin() + static_cast<long>(p.body_offset));
  out.insert(out.end(), sealed.begin(), sealed.end());
  out.push_back(0x08);
  // Unlike the signaling frame's body length, this field counts the whole datagram, end byte
  // included, so it is written once the packet is complete.
  WriteU16(&out[1], static_cast<uint16_t>(out.size()));
  *packet = std::move(out);
  return true;
}

bool OpenUdt(Bytes* packet, const uint8_t key[16], uint32_t tag_length) {
  UdtPacket p;
  if (!ParseUdtV3(packet->data(), packet->size(), &p) || p.body_length <= tag_length) {
    return false;
  }
  uint8_t nonce[12];
  UdtNonce(packet->data(), nonce);
  Bytes plain;
  size_t aad_size = 0;
  const uint8_t* aad = UdtAad(*packet, p, &aad_size);
  if (!AesGcmOpen(key, nonce, packet->data() + p.body_offset, p.body_length, tag_length,
                  &plain, aad, aad_size)) {
    return false;
  }
  Bytes out(packet->begin(), packet->begin() + static_cast<long>(p.body_offset));
  out.insert(out.end(), plain.begin(), plain.end());
  out.push_back(0x08);
  WriteU16(&out[1], static_cast<uint16_t>(out.size()));
  *packet = std::move(out);
  return true;
}

Bytes BuildUdt(uint16_t type, uint64_t tiny_id, uint8_t stream_type, uint32_t sender_seq,
               uint32_t roomnum, const Bytes& payload) {
  // 38 fixed bytes and a 6-byte extension: a payload of 10 gives 54 bytes, which ParseUdtV3 splits
  // into body offset 43 and body length 10.
  const size_t size = payload.size() + 6 + 38;
  Bytes p(size, 0);
  p[0] = 0x07;
  WriteU16(&p[1], static_cast<uint16_t>(size));
  WriteU32(&p[3], sender_seq);
  WriteU16(&p[7], type);
  WriteU32(&p[9], static_cast<uint32_t>(tiny_id >> 32));
  WriteU32(&p[13], static_cast<uint32_t>(tiny_id));
  WriteU32(&p[17], roomnum);
  WriteU32(&p[21], 1);           // location
  WriteU32(&p[25], sender_seq);  // packet sequence
  WriteU16(&p[29], 6);
  const uint8_t tlv[6] = {0x27, 0x13, 0x00, 0x02, 0x12, 0x34};
  std::memcpy(&p[31], tlv, 6);
  WriteU32(&p[37], 960);  // timestamp
  // The extension shifts what follows it: the stream type moves from 35 to 41 and the payload from
  // 37 to 43.
  p[41] = stream_type;
  p[42] = 1;
  std::memcpy(&p[43], payload.data(), payload.size());
  p[size - 1] = 0x08;
  return p;
}

}  // namespace testroom
