/*
 * Writes UDT v3 media packets through a moving cursor: the Pack functions put their bytes at p and
 * return the next free position, so the order of calls is the layout on the wire. PackUdtAudioPkg
 * runs a whole audio packet this way, working out the size first because nothing later checks the
 * cursor against the buffer. The writer carries the sender sequence from packet to packet. It also
 * keeps the address of the zero-fill count, so PackFrameHead has to run before the PackPayloadData
 * calls of its frame.
 */
#include "transport/udt_pack_helper.h"

#include <cstring>

#include "audio/engine/audio_frame.h"
#include "base/event/kivo_stream_type.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"

#define UDT_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

std::atomic<bool> KIVOCustomUdtTlvHead::enableCustomEncryption{false};

namespace {

// Pacing of the refused-packet line (one stamp for the process).
constexpr uint64_t kRefusedLogIntervalMs = 1000;
std::atomic<uint64_t> g_last_refused_log_ms{0};

// Keeps only the low 16 bits, high byte first: 0x12345 is written as 23 45.
uint8_t* Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}

uint8_t* Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
  return p + 4;
}

uint8_t* Put64(uint8_t* p, uint64_t v) {
  p = Put32(p, static_cast<uint32_t>(v >> 32));
  return Put32(p, static_cast<uint32_t>(v));
}

}  // namespace

void UdtPackHelper::SetCommonInfo(uint64_t tinyid, uint32_t roomNum, uint32_t location) {
  tinyid_ = tinyid;
  room_num_ = roomNum;
  location_ = location;
}

uint8_t* UdtPackHelper::PackSTX(uint8_t* p) {
  *p = 0x07;
  return p + 1;
}

uint8_t* UdtPackHelper::PackETX(uint8_t* p) {
  *p = 0x08;
  return p + 1;
}

uint8_t* UdtPackHelper::PackUdtPkgHeadV3(uint8_t* p, uint16_t size, uint16_t type, uint32_t pkgSeq,
                                         uint16_t extLen) {
  // Counting the start byte as offset 0, the size lands at 1, the sender sequence at 3, the type
  // at 7, the packet sequence at 25 and the TLV length at 29, which are the offsets ParseUdtPacket
  // reads.
  p = Put16(p, size);
  // The counter has 64 bits and goes on past the point where the 32-bit field wraps to 0.
  p = Put32(p, static_cast<uint32_t>(sender_seq_));
  ++sender_seq_;
  p = Put16(p, type);
  p = Put64(p, tinyid_);
  p = Put32(p, static_cast<uint32_t>(room_num_));
  p = Put32(p, static_cast<uint32_t>(location_));
  p = Put32(p, pkgSeq);
  return Put16(p, extLen);
}

uint8_t* UdtPackHelper::PackUdtV3TlvHead(uint8_t* p, uint16_t type, uint16_t length,
                                         const uint8_t* value) {
  if (type == kUDTV3TlvClock) {
    const uint64_t clock = zvf_convertToNtpTs(zvf_generatePTS_ms());
    p = Put16(p, type);
    p = Put16(p, 2);
    return Put16(p, static_cast<uint32_t>(clock & 0xFFFF));
  }
  return PackUdtV3GenaralTlvHead(p, type, length, value);
}

uint8_t* UdtPackHelper::PackUdtV3GenaralTlvHead(uint8_t* p, uint16_t type, uint16_t length,
                                                const uint8_t* value) {
  // The cursor does not move here, so a caller that has already counted the item in its TLV area
  // length must supply the value.
  if (length != 0 && value == nullptr) return p;
  p = Put16(p, type);
  p = Put16(p, length);
  if (length != 0) std::memcpy(p, value, length);
  return p + length;
}

uint8_t* UdtPackHelper::PackContrlPkgHead(uint8_t* p, uint32_t timestamp, uint8_t streamType,
                                          uint8_t frameType) {
  p = Put32(p, timestamp);
  p[0] = streamType;
  p[1] = frameType;
  return p + 2;
}

uint8_t* UdtPackHelper::PackRtpPackHead(uint8_t* p, uint8_t index, uint8_t rawCount,
                                        uint8_t fecCount, uint8_t headFlag, uint8_t gopFrameIndex,
                                        uint8_t gopIndex) {
  p[0] = index;
  p[1] = rawCount;
  p[2] = fecCount;
  p[3] = headFlag;
  p[4] = gopFrameIndex;
  p[5] = gopIndex;
  return p + kUdtRtpHeadSize;
}

uint8_t* UdtPackHelper::PackPkgExtHead(uint8_t* p, uint8_t sliceIndex, uint8_t sliceCount) {
  // Writes 8 bytes with the slice item and 4 without; PkgExtHeadSize applies the same limit of 2
  // and must change together with it.
  if (sliceCount >= 2) {
    p[0] = 0x04;
    p[1] = 0x01;
    p[2] = sliceCount;
    p[3] = sliceIndex;
    p += 4;
  }
  // The receiver decodes FEC packets of 2 or more with the Cauchy matrix.
  p[0] = 0x04;
  p[1] = 0x04;
  p[2] = 0x01;
  p[3] = 0x00;
  return p + 4;
}

uint8_t* UdtPackHelper::PackFrameHead(uint8_t* p, uint8_t refFrameIndex, uint8_t rotation,
                                      uint8_t profileType, uint32_t frameSeq) {
  p[0] = refFrameIndex;
  p[1] = rotation;
  p[2] = profileType;
  // Two items of 2 head bytes and 4 value bytes each, the zero-fill count and the frame sequence.
  p[3] = 12;  // length of the item list
  p[4] = 3;   // zero-fill count
  p[5] = 4;
  // The shortfall is known only once the payload is copied, so the address is kept for patching.
  // It points into the caller's buffer, which must stay in place until the frame's last
  // PackPayloadData.
  zero_fill_ = p + 6;
  Put32(p + 6, 0);
  p[10] = 16;  // frame sequence
  p[11] = 4;
  Put32(p + 12, frameSeq);
  return p + kUdtFrameHeadSize;
}

uint8_t* UdtPackHelper::PackPayloadData(uint8_t* p, const uint8_t* source, uint32_t sourceLength,
                                        uint32_t offset, uint32_t chunk) {
  // Added in 64 bits so that offset + chunk cannot wrap.
  const uint64_t end = static_cast<uint64_t>(offset) + chunk;
  if (offset < sourceLength && source != nullptr) {
    const uint32_t left = sourceLength - offset;
    std::memcpy(p, source + offset, left < chunk ? left : chunk);
  }
  // The count is overwritten, not added to, and so holds the total so far. With a source of 2500
  // bytes and chunks of 1000, the chunk at 2000 stores 500, and a further one at 3000 copies
  // nothing and stores 1500.
  if (end > sourceLength && zero_fill_ != nullptr) {
    Put32(zero_fill_, static_cast<uint32_t>(end - sourceLength));
  }
  return p + chunk;
}

uint8_t* UdtPackHelper::PackPkgSize(uint8_t* p, uint16_t size) {
  std::memcpy(p, &size, sizeof(size));
  return p + sizeof(size);
}

// 100 bytes of extra data with the encryption item give 10 + 100 + 4 = 114.
size_t UdtPackHelper::TlvAreaLength(size_t extraDataLength, bool customEncryption) {
  size_t length = customEncryption ? 10 : 6;
  if (extraDataLength > 0) length += extraDataLength + 4;
  return length;
}

size_t PackUdtAudioPkg(UdtPackHelper& helper, const ZVSAudioFrame& frame, ZVCopyOnWriteBuffer* out) {
  if (out == nullptr) return 0;
  // Read once: the length computed below and the item written later must agree even if another
  // thread flips the flag in between.
  const bool custom = KIVOCustomUdtTlvHead::enableCustomEncryption.load(std::memory_order_relaxed);
  const size_t extra = frame.extra_data.size();
  const size_t payload = frame.payload.size();
  const size_t ext_length = UdtPackHelper::TlvAreaLength(extra, custom);
  // 38 is the fixed head of 31, the control head of 6 and the end byte. A payload of 200 with the
  // clock item alone gives 200 + 6 + 38 = 244.
  const size_t size = payload + ext_length + 38;
  // Longer values would wrap the item length, the TLV length or the packet
  // size and the receiver would misread the packet: build nothing.
  if (extra > kUdtMaxExtraDataSize || size > kUdtMaxPacketSize) {
    // The refusal comes before PackUdtPkgHeadV3, so it uses up no sender sequence and leaves no
    // gap for the receiver to count as loss.
    ++helper.refused_packets_;
    const uint64_t now = zvf_gettickcount();
    uint64_t last = g_last_refused_log_ms.load();
    // When writers on several threads refuse at once, only the one whose exchange succeeds logs;
    // the others still count their refusal.
    if (now - last >= kRefusedLogIntervalMs &&
        g_last_refused_log_ms.compare_exchange_strong(last, now)) {
      UDT_LOG(kLevelError, "UdtPackHelper: audio packet refused |seq:%u|payload:%zu|extra:%zu|refused:%llu|",
              static_cast<unsigned>(frame.seq), payload, extra,
              static_cast<unsigned long long>(helper.refused_packets_));
    }
    return 0;
  }
  ZVCopyOnWriteBuffer packet(size);
  uint8_t* const start = packet.data();
  std::memset(start, 0, size);
  uint8_t* p = helper.PackSTX(start);
  const uint16_t type = frame.packet_type == 1 ? kUdtPkgTypeRaw : kUdtPkgTypeFec;
  p = helper.PackUdtPkgHeadV3(p, static_cast<uint16_t>(size), type, frame.seq,
                              static_cast<uint16_t>(ext_length));
  // The items from here to the control head must fill exactly ext_length bytes, because a reader
  // finds the control head by that length.
  p = helper.PackUdtV3TlvHead(p, kUDTV3TlvClock, 2, nullptr);
  if (extra > 0) {
    p = helper.PackUdtV3TlvHead(p, kUDTV3TlvAudioExtraData, static_cast<uint16_t>(extra),
                                frame.extra_data.cdata());
  }
  if (custom) p = helper.PackUdtV3TlvHead(p, kUDTV3TlvCustomEncryption, 0, nullptr);
  p = helper.PackContrlPkgHead(p, frame.timestamp_ms, static_cast<uint8_t>(KivoStreamTypeAudio), 1);
  if (payload > 0) {
    std::memcpy(p, frame.payload.cdata(), payload);
    p += payload;
  }
  // The cursor now stands on the last byte: in the 244-byte example, 31 + 6 + 6 + 200 = 243.
  helper.PackETX(p);
  *out = std::move(packet);
  return size;
}

}  // namespace zvmorvik
