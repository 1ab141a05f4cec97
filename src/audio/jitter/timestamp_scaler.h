// TimestampScaler: converts received packets' timestamps into the jitter
// buffer's internal time base and back, and renumbers sequence numbers so
// that one internal step is 20 ms of timestamp whatever the packet length.
// No locking: the owning jitter buffer calls it under its mutex.
#pragma once

#include <cstdint>
#include <list>

#include "audio/codec/audio_codec_types.h"

namespace zvmorvik {

class Packet;

class TimestampScaler {
 public:
  TimestampScaler() = default;
  virtual ~TimestampScaler() = default;
  TimestampScaler(const TimestampScaler&) = delete;
  TimestampScaler& operator=(const TimestampScaler&) = delete;

  // Clears the first-packet flag only.
  virtual void Reset() { first_packet_received_ = false; }
  // Rewrites the packet's timestamp and fills its internal sequence number.
  // Null is ignored.
  virtual void ToInternal(Packet* packet);
  virtual void ToInternal(std::list<Packet>* packet_list);
  virtual uint32_t ToInternal(uint32_t external_timestamp, _ZVEAudioCodecFormat format);
  virtual uint32_t ToExternal(uint32_t internal_timestamp) const;
  virtual uint16_t SeqToInternal(uint32_t external_timestamp, uint16_t sequence_number);
  // Both are taken / 100 (truncated).
  virtual void SetNumeratorAndDenominator(int numerator, int denominator);
  virtual void SetCodecFormat(_ZVEAudioCodecFormat format) { codec_format_ = format; }

 private:
  bool first_packet_received_ = false;
  int numerator_ = 1;
  int denominator_ = 1;
  _ZVEAudioCodecFormat codec_format_{};
  uint32_t external_ref_ = 0;
  uint32_t internal_ref_ = 0;
  uint16_t external_seq_ref_ = 0;
  uint16_t internal_seq_ref_ = 0;
};

}  // namespace zvmorvik
