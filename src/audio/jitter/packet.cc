/*
 * Holds one received packet and defines the orderings the jitter buffer sorts by. Sequence numbers
 * and timestamps are compared through their unsigned difference, so the order survives the wrap to
 * zero. Payload and frame belong together: SetPaylaod fills the payload and then points the frame
 * at it, moves carry both, and Reference() passes on the frame's pointer without the payload.
 */
#include "audio/jitter/packet.h"

#include <utility>

#include "audio/jitter/operations.h"

namespace zvmorvik {

bool IsNewerUint16(uint16_t a, uint16_t b) {
  // With a = 2 and b = 65535 the difference wraps to 3, so 2 is newer.
  const uint16_t diff = static_cast<uint16_t>(a - b);
  if (diff == 0x8000) return a > b;
  return a != b && diff < 0x8000;
}

bool IsNewerUint32(uint32_t a, uint32_t b) {
  const uint32_t diff = a - b;
  if (diff == 0x80000000u) return a > b;
  return a != b && diff < 0x80000000u;
}

bool InOrderPacket(uint16_t last_seq, uint16_t seq) {
  if (last_seq == 0) return true;
  if (IsNewerUint16(seq, last_seq)) return true;
  return static_cast<uint16_t>(last_seq - seq) >= 50;
}

uint32_t timestamp_sample_to_ms(uint32_t ts, uint32_t ref_ts, uint32_t ref_ms,
                                uint32_t sample_rate) {
  if (ref_ms == 0 && ref_ts == 0) return 0;
  if (sample_rate == 0) return ref_ts;
  // At 48000 Hz a timestamp 960 above the reference gives ref_ms + 20. An equal one takes the last
  // line and gives ref_ms.
  if (IsNewerUint32(ts, ref_ts)) return ref_ms + (ts - ref_ts) * 1000u / sample_rate;
  return ref_ms - (ref_ts - ts) * 1000u / sample_rate;
}

std::string operation_to_string(int op) {
  switch (op) {
    case kExpand: return "kExpand";
    case kMerge: return "kMerge";
    case kFastAccelerate: return "kFastAccelerate";
    case kPreemptiveExpand: return "kPreemptiveExpand";
    case kAccelerate: return "kAccelerate";
    case kNormal: return "kNormal";
    default: return std::to_string(op);
  }
}

Packet::Packet() = default;

Packet::Packet(const AudioFrame& f) {
  frame.CopyInfo(&f);
  SetPaylaod(f.data, f.length);
}

// The frame has to move together with the payload whose bytes it borrows.
Packet::Packet(Packet&& other) noexcept
    : decode_type(other.decode_type),
      inband_fec(other.inband_fec),
      kind(other.kind),
      secondary_priority(other.secondary_priority),
      frame(std::move(other.frame)),
      internal_seq(other.internal_seq),
      payload(std::move(other.payload)),
      payload_size(other.payload_size) {}

Packet& Packet::operator=(Packet&& other) noexcept {
  if (this == &other) return *this;
  decode_type = other.decode_type;
  inband_fec = other.inband_fec;
  kind = other.kind;
  secondary_priority = other.secondary_priority;
  frame = std::move(other.frame);
  internal_seq = other.internal_seq;
  payload = std::move(other.payload);
  payload_size = other.payload_size;
  return *this;
}

void Packet::SetPaylaod(const uint8_t* data, int length) {
  if (data == nullptr || length <= 0) return;
  // The copy comes first because the frame must point at the payload's bytes, not at the caller's
  // buffer.
  payload.SetData(data, static_cast<size_t>(length));
  frame.SetBuffer(payload.data(), length, false);
}

Packet Packet::Reference() const {
  Packet ref;
  ref.decode_type = decode_type;
  ref.inband_fec = inband_fec;
  ref.kind = kind;
  ref.secondary_priority = secondary_priority;
  ref.frame.CopyInfo(&frame);
  ref.frame.SetBuffer(frame.data, frame.length, false);
  ref.frame.request_bytes = frame.request_bytes;
  ref.internal_seq = internal_seq;
  // The reference's own payload stays empty, so with a payload_size of 0 it reports IsEmpty() even
  // when its frame has bytes.
  ref.payload_size = payload_size;
  return ref;
}

bool operator<(const Packet& a, const Packet& b) {
  const uint32_t ta = a.Timestamp();
  const uint32_t tb = b.Timestamp();
  // For ta = 4294967000 and tb = 200 the difference is 496, so a plays first across the wrap.
  if (ta != tb) return static_cast<uint32_t>(tb - ta) < 0x7FFFFFFFu;
  const uint16_t sa = a.SequenceNumber();
  const uint16_t sb = b.SequenceNumber();
  if (sa != sb) return static_cast<uint16_t>(sb - sa) < 32767;
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.secondary_priority < b.secondary_priority;
}

}  // namespace zvmorvik
