// UdtPackHelper: the writer of UDT v3 media packets. It lays out the fixed
// head (start byte, size, sender sequence, type, tiny id, room number,
// location, packet sequence, TLV length), the TLV items, the control head,
// the RTP head, the extension head and the frame head of video packets, and
// the end byte; every field is big-endian except PackPkgSize. Each Pack*
// writes at the given position and returns the position after what it
// wrote; the caller sizes the buffer.
// One writer per audio stream and one per video splitter, each used on its
// stream's send loop only. KIVOCustomUdtTlvHead::enableCustomEncryption is
// set from any thread and read by the writers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/buffer/zv_copy_on_write_buffer.h"

namespace zvmorvik {

class ZVSAudioFrame;

// TLV item types of the UDT v3 head, written in this order.
enum emUDTV3ExtHeadTLVType : uint16_t {
  kUDTV3TlvClock = 10003,             // 2 bytes: low 16 bits of the server-aligned clock
  kUDTV3TlvAudioExtraData = 1000,     // the audio frame's extra data
  kUDTV3TlvCustomEncryption = 10002,  // empty: the payload went through the host's codec-data hook
};

// Packet types of sent UDT packets.
enum : uint16_t {
  kUdtPkgTypeRaw = 1009,
  kUdtPkgTypeFec = 1011,
  kUdtPkgTypeCopy = 1013,  // duplicates and retransmissions
};

constexpr size_t kUdtFixedHeadSize = 31;       // start byte to TLV length
constexpr size_t kUdtControlHeadSize = 6;
constexpr size_t kUdtRtpHeadSize = 6;
constexpr size_t kUdtFrameHeadSize = 16;
constexpr size_t kUdtMaxPacketSize = 65535;
constexpr size_t kUdtMaxExtraDataSize = 32767;  // audio extra data is shorter than 32768

struct KIVOCustomUdtTlvHead {
  // While set, every media packet carries the empty 10002 item.
  static std::atomic<bool> enableCustomEncryption;
};

class UdtPackHelper {
 public:
  UdtPackHelper() = default;
  UdtPackHelper(const UdtPackHelper&) = delete;
  UdtPackHelper& operator=(const UdtPackHelper&) = delete;

  void SetCommonInfo(uint64_t tinyid, uint32_t roomNum, uint32_t location);
  // The next packet carries the low 32 bits of `seq`.
  void SetSenderSequence(uint64_t seq) { sender_seq_ = seq; }
  uint64_t GetSenderSequence() const { return sender_seq_; }

  uint8_t* PackSTX(uint8_t* p);
  uint8_t* PackETX(uint8_t* p);
  // The 30 bytes after the start byte; takes the sender sequence and then
  // counts it on by one.
  uint8_t* PackUdtPkgHeadV3(uint8_t* p, uint16_t size, uint16_t type, uint32_t pkgSeq,
                            uint16_t extLen);
  // One TLV item. Type 10003 is always 2 bytes of the clock (`value` is
  // ignored); for other types a non-zero length without a value writes
  // nothing.
  uint8_t* PackUdtV3TlvHead(uint8_t* p, uint16_t type, uint16_t length, const uint8_t* value);
  // One TLV item as given (same rule for a missing value).
  uint8_t* PackUdtV3GenaralTlvHead(uint8_t* p, uint16_t type, uint16_t length, const uint8_t* value);
  uint8_t* PackContrlPkgHead(uint8_t* p, uint32_t timestamp, uint8_t streamType, uint8_t frameType);
  // Index in the group, raw count, FEC count, 10 + extension items, GOP
  // frame index, GOP index; one byte each.
  uint8_t* PackRtpPackHead(uint8_t* p, uint8_t index, uint8_t rawCount, uint8_t fecCount,
                           uint8_t headFlag, uint8_t gopFrameIndex, uint8_t gopIndex);
  // The slice item (04 01 count index) when there are 2 or more slices,
  // then the FEC-matrix item 04 04 01 00.
  uint8_t* PackPkgExtHead(uint8_t* p, uint8_t sliceIndex, uint8_t sliceCount);
  // The frame head with a zero-fill count of 0; remembers where that count
  // is for PackPayloadData.
  uint8_t* PackFrameHead(uint8_t* p, uint8_t refFrameIndex, uint8_t rotation, uint8_t profileType,
                         uint32_t frameSeq);
  // Copies what is left of `source` from `offset`, at most `chunk` bytes;
  // when the source ends inside the chunk, the shortfall goes into the
  // remembered zero-fill count. Always advances by `chunk`, leaving the
  // uncopied rest of the chunk as it was.
  uint8_t* PackPayloadData(uint8_t* p, const uint8_t* source, uint32_t sourceLength, uint32_t offset,
                           uint32_t chunk);
  // A 2-byte size in host byte order (the splitter's own packet list, never
  // on the wire).
  uint8_t* PackPkgSize(uint8_t* p, uint16_t size);

  // Items and bytes of the extension head for `sliceCount` slices.
  static uint8_t PkgExtHeadItems(uint8_t sliceCount) { return sliceCount >= 2 ? 2 : 1; }
  static size_t PkgExtHeadSize(uint8_t sliceCount) { return 4u * PkgExtHeadItems(sliceCount); }
  // The TLV area length L: 6 (clock), + 4 with the custom-encryption item,
  // + n + 4 for n > 0 bytes of audio extra data.
  static size_t TlvAreaLength(size_t extraDataLength, bool customEncryption);

  // Audio packets refused because they would not fit their length fields.
  uint64_t GetRefusedPacketCount() const { return refused_packets_; }

 private:
  friend size_t PackUdtAudioPkg(UdtPackHelper&, const ZVSAudioFrame&, ZVCopyOnWriteBuffer*);

  uint64_t tinyid_ = 0;
  uint64_t room_num_ = 0;
  uint64_t location_ = 0;
  uint64_t sender_seq_ = 0;
  uint8_t* zero_fill_ = nullptr;  // in the frame head last written
  uint64_t refused_packets_ = 0;
};

// Builds the UDT packet of one encoded audio frame into `out` (replaced by
// a new zeroed buffer of the packet's size): type 1009 for packet type 1
// (raw) else 1011, packet sequence = the frame's sequence number, TLVs
// 10003, 1000 (extra data, when any) and 10002 (while the process-wide flag
// is set), control head (timestamp, audio, 1), payload, end byte. Returns
// the packet size, or 0 (nothing built, `out` untouched, the writer's
// sequence unchanged, a paced log line and the refusal counted) when the
// extra data is 32768 bytes or more or the packet would exceed 65535 bytes.
size_t PackUdtAudioPkg(UdtPackHelper& helper, const ZVSAudioFrame& frame, ZVCopyOnWriteBuffer* out);

}  // namespace zvmorvik
