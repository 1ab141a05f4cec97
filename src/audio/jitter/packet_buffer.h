// PacketBuffer: the received packets of one real-time jitter buffer in
// playout order, with duplicate resolution, the full-buffer drop rule and
// the in-band FEC hand-out. Not thread-safe: the owning jitter buffer calls
// every method under its own mutex (the ULMA parser's CheckNotLost too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

#include "audio/jitter/packet.h"

namespace zvmorvik {

class TickTimer;

class PacketBuffer {
 public:
  // Results of the packet-returning queries.
  enum : int { kOK = 0, kNotFound = 2, kBufferEmpty = 3, kInvalidPointer = 5 };

  // `tick_timer` is not owned and may be null.
  PacketBuffer(size_t max_duration_ms, const TickTimer* tick_timer);
  virtual ~PacketBuffer();
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  virtual void Flush();
  virtual bool Empty() const;
  virtual bool HasDecodablePacket() const;
  // Stores the packet in playout order; for one timestamp the packet of
  // lower kind stays. Returns how many packets the full-buffer rule dropped
  // (0 when the packet was refused).
  virtual int InsertPacket(Packet&& packet);
  virtual int NextTimestamp(uint32_t* next_timestamp) const;
  // First packet in list order whose timestamp is >= limit (plain compare).
  virtual int NextHigherTimestamp(uint32_t timestamp, uint32_t* next_timestamp) const;
  virtual const Packet* PeekNextPacket() const;
  virtual const Packet* PeekSecondPacket() const;
  virtual const Packet* PeekNextDecodablePacket() const;
  virtual const Packet* PeekBackDecodablePacket() const;
  // Removes the front packet and sets its decode type; a placeholder of an
  // in-band FEC stream takes its payload from the next (type 2) or the
  // following (type 3) decodable packet. Empty packet when the buffer is.
  virtual Packet GetNextPacket();
  virtual int DiscardNextPacket();
  // Removes every packet whose timestamp is not `timestamp_limit` and is
  // obsolete against it (IsObsoleteTimestamp).
  virtual int DiscardOldPackets(uint32_t timestamp_limit, uint32_t horizon_samples);
  virtual int DiscardAllOldPackets(uint32_t timestamp_limit);
  virtual void DiscardPacketsWithPayloadType(uint32_t payload_type);
  virtual size_t NumPackets() const;
  // Buffered samples at the output rate (Opus: by frame length, AAC: one
  // frame each when non-empty).
  virtual size_t NumSamples() const;
  virtual size_t DurationMs() const;
  virtual void SetSampleRate(int packet_sample_rate, int output_sample_rate,
                             int frame_len_samples);
  virtual void SetMaxDurationMsInBuffer(size_t max_duration_ms);
  // Drops to 4/5 of the packets when the buffered duration reaches the
  // maximum; returns the number dropped.
  virtual int DropPacketsIfFull();
  // Drops every packet below min_energy, then the quietest of each window
  // while more than max_packets remain; returns the number dropped.
  virtual int DropPacketsWithEnergy(size_t max_packets, uint16_t min_energy);
  virtual void EnableDropLowEnergyPacket(bool enable);
  // Collects drop counts and sends one online log per 2000 ms window.
  virtual void CombineDropLog(int dropped);

  // References (valid while the originals stay buffered) of the decodable
  // packets with sequence numbers first_seq .. first_seq + count - 1 that
  // lie within the buffered range, in list order.
  std::list<Packet> CheckNotLost(uint16_t first_seq, uint16_t count) const;

  // ts is older than limit and, unless horizon is 0, newer than
  // limit - horizon.
  static bool IsObsoleteTimestamp(uint32_t timestamp, uint32_t timestamp_limit,
                                  uint32_t horizon_samples);

  size_t max_duration_ms() const { return max_duration_ms_; }

 private:
  size_t max_duration_ms_;
  std::list<Packet> buffer_;
  const TickTimer* tick_timer_;
  int packet_sample_rate_ = 48000;
  int frame_len_samples_ = 1024;
  int output_sample_rate_ = 48000;
  uint64_t drop_log_start_ms_ = 0;
  uint64_t drop_log_count_ = 0;
  bool drop_low_energy_ = false;
};

}  // namespace zvmorvik
