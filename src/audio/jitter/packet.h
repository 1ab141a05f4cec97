// Packet: one received audio packet as the real-time jitter buffers store it,
// with the wrap-around comparisons and the playout order they share.
// A Packet owns its payload bytes and its frame borrows them; a Reference()
// borrows another packet's bytes and is valid only while that one lives.
// Packets are moved, never copied. No locking: the owner serialises access.
#pragma once

#include <cstdint>
#include <string>

#include "audio/engine/audio_frame.h"
#include "base/buffer/zv_copy_on_write_buffer.h"

namespace zvmorvik {

// a is newer than b in the 16/32-bit wrap-around order. A difference of
// exactly half the range counts as newer when a > b.
bool IsNewerUint16(uint16_t a, uint16_t b);
bool IsNewerUint32(uint32_t a, uint32_t b);

// True when last_seq is 0, seq is newer than last_seq, or seq is 50 or more
// behind it (a restart of the sender); false for a repeat or up to 49 behind.
bool InOrderPacket(uint16_t last_seq, uint16_t seq);

// Time in ms of the sample timestamp `ts` given a reference pair: 0 when
// both reference values are 0, ref_ts when the rate is 0, else ref_ms moved
// by the sample difference (unsigned 32-bit arithmetic).
uint32_t timestamp_sample_to_ms(uint32_t ts, uint32_t ref_ts, uint32_t ref_ms,
                                uint32_t sample_rate);

// Name of a playout operation ("kExpand" ... "kNormal"); other values print
// as their decimal number.
std::string operation_to_string(int op);

// Packet kinds: which packets can be decoded and which win a tie.
enum PacketKind : int32_t {
  kPacketFecSource = 0,    // already served as FEC source (or never classified)
  kPacketFecSecond = 1,    // placeholder whose FEC comes from the packet after next
  kPacketFirst = 2,        // first transmission
  kPacketOther = 3,        // retransmission, rebuilt by packet FEC, ...
  kPacketPlaceholder = 4,  // stands for a lost packet of an in-band FEC stream
};

class Packet {
 public:
  // Every number 0, empty frame and payload.
  Packet();
  // The frame's description; its bytes are copied into the payload.
  explicit Packet(const AudioFrame& f);
  Packet(Packet&& other) noexcept;
  Packet& operator=(Packet&& other) noexcept;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  // With non-null data and a non-zero length the payload becomes a copy of
  // the bytes and the frame borrows the copy.
  void SetPaylaod(const uint8_t* data, int length);
  // A packet with the same numbers and description whose frame borrows this
  // packet's bytes; its own payload is empty.
  Packet Reference() const;

  bool IsDecodable() const { return IsDecodableKind(kind); }
  static bool IsDecodableKind(int32_t k) { return k == 0 || k == 2 || k == 3; }
  // Neither payload nor stand-in size.
  bool IsEmpty() const { return payload.empty() && payload_size == 0; }
  uint32_t Timestamp() const { return frame.header_timestamp; }
  uint16_t SequenceNumber() const { return frame.seq; }
  uint32_t PayloadType() const { return frame.codec_format; }

  int32_t decode_type = 0;
  bool inband_fec = false;
  int32_t kind = 0;
  int32_t secondary_priority = 0;
  AudioFrame frame;
  uint16_t internal_seq = 0;
  ZVCopyOnWriteBuffer payload;
  uint32_t payload_size = 0;
};

// a plays before b (earlier timestamp, then earlier sequence number), or
// wins the tie (lower kind, then lower secondary priority).
bool operator<(const Packet& a, const Packet& b);

}  // namespace zvmorvik
