// DecisionLogic: once per 10 ms output pass, decides whether a jitter
// buffer conceals (expand), merges, plays normally, speeds up (accelerate)
// or slows down (preemptive expand), from the next packet, the length of the
// current concealment and the filtered buffer level against the delay
// manager's limits. DecisionLogicNormal is the one concrete logic.
// No locking: the owning buffer calls it under its mutex. The packet
// buffer, delay manager, level filter and tick timer are not owned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/jitter/neteq_modes.h"
#include "audio/jitter/operations.h"
#include "audio/jitter/tick_timer.h"

namespace zvmorvik {

class BufferLevelFilter;
class DelayManager;
class Expand;
class Packet;
class PacketBuffer;
class SyncBuffer;

enum NetEqPlayoutMode { kPlayoutOn = 0, kPlayoutOff = 1, kPlayoutFax = 2, kPlayoutStreaming = 3 };

class DecisionLogic {
 public:
  // A new DecisionLogicNormal; the caller owns it. `sample_rate` is 8000,
  // 16000, 32000 or 48000.
  static DecisionLogic* Create(int sample_rate, size_t output_size, NetEqPlayoutMode playout_mode,
                               const PacketBuffer& packet_buffer, DelayManager* delay_manager,
                               BufferLevelFilter* buffer_level_filter, const TickTimer* tick_timer);

  DecisionLogic(int sample_rate, size_t output_size, NetEqPlayoutMode playout_mode,
                const PacketBuffer& packet_buffer, DelayManager* delay_manager,
                BufferLevelFilter* buffer_level_filter, const TickTimer* tick_timer);
  virtual ~DecisionLogic();
  DecisionLogic(const DecisionLogic&) = delete;
  DecisionLogic& operator=(const DecisionLogic&) = delete;

  void Reset();
  void SoftReset();
  void SetSampleRate(int sample_rate, size_t output_size);

  // The operation for the next pass. `next_packet` may be null.
  Operations GetDecision(const SyncBuffer& sync_buffer, const Expand& expand, const Packet* next_packet,
                         Modes prev_mode, bool* reset_decoder);

  // Counts consecutive expands.
  virtual void ExpandDecision(Operations operation);

  // The owner writes these directly.
  size_t packet_length_samples_ = 0;
  int sample_memory_ = 0;
  bool prev_time_scale_ = false;

  int consecutive_expands() const { return num_consecutive_expands_; }
  int fs_mult() const { return fs_mult_; }
  size_t output_size() const { return output_size_samples_; }

 protected:
  virtual Operations GetDecisionSpecialized(const SyncBuffer& sync_buffer, const Expand& expand,
                                            size_t decoder_frame_length, const Packet* next_packet,
                                            Modes prev_mode, bool play_dtmf, bool* reset_decoder) = 0;
  void FilterBufferLevel(size_t buffer_size_samples, Modes prev_mode);

  const PacketBuffer& packet_buffer_;
  DelayManager* delay_manager_;
  BufferLevelFilter* buffer_level_filter_;
  const TickTimer* tick_timer_;
  int fs_mult_ = 1;
  size_t output_size_samples_ = 0;
  std::unique_ptr<TickTimer::Countdown> timescale_countdown_;
  int num_consecutive_expands_ = 0;
  NetEqPlayoutMode playout_mode_;
};

class DecisionLogicNormal : public DecisionLogic {
 public:
  using DecisionLogic::DecisionLogic;

 protected:
  Operations GetDecisionSpecialized(const SyncBuffer& sync_buffer, const Expand& expand,
                                    size_t decoder_frame_length, const Packet* next_packet, Modes prev_mode,
                                    bool play_dtmf, bool* reset_decoder) override;
  virtual Operations FuturePacketAvailable(uint32_t target_timestamp, uint32_t available_timestamp,
                                           Modes prev_mode);
  virtual Operations ExpectedPacketAvailable(Modes prev_mode);
  virtual Operations NoPacket();
};

}  // namespace zvmorvik
