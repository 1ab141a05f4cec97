#include "transport/udp_channel_crypto.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/buffer/zvc_buffer.h"
#include "base/pb/zv_pb.h"
#include "signaling/crypto/aes_crypto.h"
#include "signaling/records/jq_heads.h"
#include "transport/packet_info.h"

namespace zvmorvik {

namespace {

constexpr uint32_t kCipherKeyLength = 16;
constexpr uint32_t kMaxTagLength = 16;
// Shorter tags would let a forger hit a valid one by trying.
constexpr uint32_t kMinTagLength = 8;

uint32_t HeadLength(const uint8_t* data) { return ZVCBuffer::bytes_to_uint32(data + 1); }

void WriteU16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

void WriteU32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

// The length field after the body changed to `body_length` bytes.
void RewriteLength(uint8_t* data, int kind, uint32_t new_size, uint32_t body_length) {
  if (kind == kPacketSignaling) {
    WriteU32(data + 5, body_length);
  } else {
    WriteU16(data + 1, new_size);
  }
}

// The clear head a media datagram's tag covers: bytes 3 up to the body
// (sender sequence, packet type, tiny id, room number, location, packet
// sequence, extension, control head with the stream type). The size field
// is left out, as sealing changes it; the length of the body, which the
// tag covers, and the extension length fix it. Signaling heads bind
// nothing: their nonce is what the service expects.
uint32_t AuthenticatedHeadLength(int kind, uint32_t body_offset) {
  return kind == kPacketSignaling || body_offset < 3 ? 0 : body_offset - 3;
}

}  // namespace

void DatagramNonce(const uint8_t* data, int kind, uint32_t head_length, uint8_t nonce[12]) {
  if (kind == kPacketSignaling) {
    std::memset(nonce, 0, 12);
    std::memcpy(nonce, data + 1, 4);
    std::memcpy(nonce + 4, data + 9, std::min<uint32_t>(8, head_length));
  } else {
    std::memcpy(nonce, data + 3, 12);
  }
}

DatagramCryptoResult SealDatagram(ZVCopyOnWriteBuffer& packet, const ZVCopyOnWriteBuffer& key,
                                  uint32_t tag_length, DatagramInfo* info, ZVCAes* cipher) {
  DatagramInfo local;
  DatagramInfo& in = info != nullptr ? *info : local;
  in = DatagramInfo();
  in.kind = ParsePacketInfo(packet, &in.body_length, &in.body_offset, &in.tinyid, &in.stream_type);
  if (in.kind == kPacketUnknown) return DatagramCryptoResult::kUnknownKind;
  if (in.body_length == 0) return DatagramCryptoResult::kEmptyBody;
  if (tag_length < kMinTagLength || tag_length > kMaxTagLength) return DatagramCryptoResult::kCipherFailed;
  const size_t size = packet.size();
  const uint32_t offset = in.body_offset;
  const uint32_t body = in.body_length;
  const size_t new_size = size + tag_length;
  if (in.kind != kPacketSignaling && new_size > 0xFFFF) return DatagramCryptoResult::kCipherFailed;

  uint8_t nonce[12];
  DatagramNonce(packet.cdata(), in.kind, in.kind == kPacketSignaling ? HeadLength(packet.cdata()) : 0,
                nonce);
  const uint8_t end = packet.cdata()[size - 1];
  // In place: the body becomes cipher text, then the tag and the end byte
  // follow it. A refused packet is dropped by the caller.
  packet.EnsureCapacity(new_size);
  uint8_t* data = packet.data();
  uint8_t tag[kMaxTagLength];
  std::optional<ZVCAes> own;
  ZVCAes& aes = cipher != nullptr ? *cipher : own.emplace(key, kAESModeGCM, kCipherKeyLength, tag_length);
  const uint32_t aad_length = AuthenticatedHeadLength(in.kind, offset);
  if (aes.EncryptByAES(data + offset, body, nonce, sizeof(nonce), data + offset, tag,
                       aad_length != 0 ? data + 3 : nullptr, aad_length) != kAESOk) {
    return DatagramCryptoResult::kCipherFailed;
  }
  packet.SetSize(new_size);
  data = packet.data();
  std::memcpy(data + offset + body, tag, tag_length);
  data[offset + body + tag_length] = end;
  RewriteLength(data, in.kind, static_cast<uint32_t>(new_size), body + tag_length);
  return DatagramCryptoResult::kOk;
}

DatagramCryptoResult OpenDatagram(ZVCopyOnWriteBuffer& packet, const DatagramInfo& info,
                                  const ZVCopyOnWriteBuffer& key, uint32_t tag_length,
                                  ZVCAes* cipher) {
  const uint32_t body = info.body_length;
  if (body == 0) {
    return info.kind == kPacketSignaling ? DatagramCryptoResult::kUnsealedEmpty
                                         : DatagramCryptoResult::kBodyTooShort;
  }
  if (tag_length < kMinTagLength || tag_length > kMaxTagLength) return DatagramCryptoResult::kCipherFailed;
  const size_t size = packet.size();
  const uint32_t offset = info.body_offset;
  if (body <= tag_length || size <= offset || size < static_cast<size_t>(offset) + body + 1) {
    return DatagramCryptoResult::kBodyTooShort;
  }
  const uint32_t plain_length = body - tag_length;
  uint8_t nonce[12];
  DatagramNonce(packet.cdata(), info.kind,
                info.kind == kPacketSignaling ? HeadLength(packet.cdata()) : 0, nonce);
  uint8_t tag[kMaxTagLength];
  std::memcpy(tag, packet.cdata() + size - 1 - tag_length, tag_length);
  const uint8_t end = packet.cdata()[size - 1];
  uint8_t* data = packet.data();
  std::optional<ZVCAes> own;
  ZVCAes& aes = cipher != nullptr ? *cipher : own.emplace(key, kAESModeGCM, kCipherKeyLength, tag_length);
  // In place; a datagram that fails to open is dropped by the caller.
  const uint32_t aad_length = AuthenticatedHeadLength(info.kind, offset);
  if (aes.DecryptByAES(data + offset, plain_length, nonce, sizeof(nonce), tag, tag_length, data + offset,
                       aad_length != 0 ? data + 3 : nullptr, aad_length) != kAESOk) {
    return DatagramCryptoResult::kCipherFailed;
  }
  data[offset + plain_length] = end;
  const size_t new_size = static_cast<size_t>(offset) + plain_length + 1;
  packet.SetSize(new_size);
  RewriteLength(packet.data(), info.kind, static_cast<uint32_t>(new_size), plain_length);
  return DatagramCryptoResult::kOk;
}

bool IsUnsealedErrorAnswer(const ZVCopyOnWriteBuffer& packet, const DatagramInfo& info) {
  if (info.kind != kPacketSignaling || info.body_length != 0 || packet.size() < 10) return false;
  const uint32_t head_length = HeadLength(packet.cdata());
  if (head_length == 0 || head_length + 10 > packet.size()) return false;
  // The head is only read here; the decoders take a mutable view.
  uint8_t* head = const_cast<uint8_t*>(packet.cdata()) + 9;
  {
    JQ_GroupVideoHead access;
    zv_pb_buffer_t buf{head, head_length, 0};
    if (access.DecodeStruct(&buf) && access.head_type == 2 &&
        access.msg_access_head_res.uint32_errcode != 0) {
      return true;
    }
  }
  {
    JQ_GroupVideoQueryHead query;
    zv_pb_buffer_t buf{head, head_length, 0};
    if (query.DecodeStruct(&buf) && (query.uint32_sub_cmd == 0x3002 || query.uint32_sub_cmd == 0x3004) &&
        query.int32_errcode != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace zvmorvik
