/*
 * Maps packet timestamps and sequence numbers onto an internal scale by measuring each packet
 * against the one before it. The packet overload of ToInternal takes the first packet unchanged as
 * the reference, sends later ones through the timestamp overload and SeqToInternal, and then moves
 * the external references. The ratio from SetNumeratorAndDenominator scales the distance to the
 * reference, not the absolute timestamp.
 */
#include "audio/jitter/timestamp_scaler.h"

#include "audio/jitter/packet.h"

namespace zvmorvik {

namespace {

// a is at or after b in the 32-bit wrap-around order.
bool AtOrAfter32(uint32_t a, uint32_t b) {
  const uint32_t d = a - b;
  // Exactly half the range apart, both directions look negative, so the larger number wins and
  // only one order holds. Otherwise 5 is after 0xFFFFFFFB, as d is 10.
  if (d == 0x80000000u) return a > b;
  return static_cast<int32_t>(d) >= 0;
}

// A denominator below 100 is stored as 0; the distance then counts as 0 instead of dividing by
// zero.
uint32_t Div(uint32_t a, uint32_t b) { return b == 0 ? 0 : a / b; }

}  // namespace

void TimestampScaler::ToInternal(Packet* packet) {
  if (!packet) return;
  const uint32_t ts = packet->frame.header_timestamp;
  const uint16_t seq = packet->frame.seq;
  packet->internal_seq = seq;
  if (!first_packet_received_) {
    external_ref_ = internal_ref_ = ts;
    external_seq_ref_ = internal_seq_ref_ = seq;
    first_packet_received_ = true;
    return;
  }
  // Both values must differ from the last packet's; a packet repeating either one gets the last
  // internal pair.
  if (ts != external_ref_ && seq != external_seq_ref_) {
    const uint32_t internal_ts = ToInternal(ts, codec_format_);
    // Compares against the old external references, so those may move only after both conversions.
    packet->internal_seq = SeqToInternal(ts, seq);
    packet->frame.header_timestamp = internal_ts;
    external_ref_ = ts;
    external_seq_ref_ = seq;
  } else {
    packet->frame.header_timestamp = internal_ref_;
    packet->internal_seq = internal_seq_ref_;
  }
}

void TimestampScaler::ToInternal(std::list<Packet>* packet_list) {
  if (!packet_list) return;
  for (Packet& p : *packet_list) ToInternal(&p);
}

uint32_t TimestampScaler::ToInternal(uint32_t external_timestamp, _ZVEAudioCodecFormat /*format*/) {
  uint32_t result = external_timestamp;
  if (first_packet_received_ && numerator_ != denominator_ && external_timestamp != external_ref_) {
    const uint32_t num = static_cast<uint32_t>(numerator_);
    const uint32_t den = static_cast<uint32_t>(denominator_);
    const uint32_t round = (den != 0 && num % den != 0) ? 1 : 0;
    if (AtOrAfter32(external_timestamp, external_ref_)) {
      // With num 480 and den 160, a distance of 320 becomes 960.
      result = Div((external_timestamp - external_ref_) * num, den) + internal_ref_ + round;
    } else {
      result = internal_ref_ - Div((external_ref_ - external_timestamp) * num, den) - round;
    }
  }
  // Direct calls to this overload move the internal reference too.
  internal_ref_ = result;
  return result;
}

uint32_t TimestampScaler::ToExternal(uint32_t internal_timestamp) const {
  if (!first_packet_received_) return internal_timestamp;
  const uint32_t num = static_cast<uint32_t>(numerator_);
  const uint32_t den = static_cast<uint32_t>(denominator_);
  if (internal_timestamp != external_ref_ && AtOrAfter32(internal_timestamp, external_ref_)) {
    return external_ref_ + Div((internal_timestamp - internal_ref_) * num, den);
  }
  return external_ref_ - Div((internal_ref_ - internal_timestamp) * num, den);
}

uint16_t TimestampScaler::SeqToInternal(uint32_t external_timestamp, uint16_t sequence_number) {
  // With denominator_ 480 a step is 960, so a timestamp jump of 1920 advances the number by 2.
  const uint32_t step = static_cast<uint32_t>(denominator_) * 2000 / 1000;
  if (external_timestamp == external_ref_) return sequence_number;
  if (AtOrAfter32(external_timestamp, external_ref_) && IsNewerUint16(sequence_number, external_seq_ref_)) {
    internal_seq_ref_ = static_cast<uint16_t>(internal_seq_ref_ + Div(external_timestamp - external_ref_, step));
    return internal_seq_ref_;
  }
  if (!AtOrAfter32(external_timestamp, external_ref_) && IsNewerUint16(external_seq_ref_, sequence_number)) {
    internal_seq_ref_ = static_cast<uint16_t>(internal_seq_ref_ - Div(external_ref_ - external_timestamp, step));
    return internal_seq_ref_;
  }
  // Timestamp and sequence number disagree on the direction, so the number passes through and the
  // internal reference stays.
  return sequence_number;
}

void TimestampScaler::SetNumeratorAndDenominator(int numerator, int denominator) {
  // Smaller factors delay overflow of the 32-bit product: with 480 it wraps after about 8.9
  // million units of distance, with 48000 after about 89 thousand.
  numerator_ = numerator / 100;
  denominator_ = denominator / 100;
}

}  // namespace zvmorvik
