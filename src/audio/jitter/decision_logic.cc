/*
 * Turns buffer state into one playout operation per call. GetDecision first feeds the level filter
 * with the audio still to be played, then picks a branch by comparing the next packet's timestamp
 * with the end of the sync buffer. The branches read that fresh level against the delay manager's
 * limits, so filtering has to come first. The expand count they also use changes only through
 * ExpandDecision, which the owner calls with the chosen operation.
 */
#include "audio/jitter/decision_logic.h"

#include "audio/jitter/buffer_level_filter.h"
#include "audio/jitter/delay_manager.h"
#include "audio/jitter/expand.h"
#include "audio/jitter/packet_buffer.h"
#include "audio/jitter/sync_buffer.h"

namespace zvmorvik {

namespace {
constexpr int kMaxConsecutiveExpandsBeforeReset = 100;
// Countdown lengths are in ticks of the tick timer. While one runs, normal acceleration and
// preemptive expansion are held back.
constexpr uint64_t kCountdownAfterReset = 6;
constexpr uint64_t kCountdownAfterTimeScale = 5;
}  // namespace

DecisionLogic* DecisionLogic::Create(int sample_rate, size_t output_size, NetEqPlayoutMode playout_mode,
                                     const PacketBuffer& packet_buffer, DelayManager* delay_manager,
                                     BufferLevelFilter* buffer_level_filter, const TickTimer* tick_timer) {
  return new DecisionLogicNormal(sample_rate, output_size, playout_mode, packet_buffer, delay_manager,
                                 buffer_level_filter, tick_timer);
}

DecisionLogic::DecisionLogic(int sample_rate, size_t output_size, NetEqPlayoutMode playout_mode,
                             const PacketBuffer& packet_buffer, DelayManager* delay_manager,
                             BufferLevelFilter* buffer_level_filter, const TickTimer* tick_timer)
    : packet_buffer_(packet_buffer),
      delay_manager_(delay_manager),
      buffer_level_filter_(buffer_level_filter),
      tick_timer_(tick_timer),
      timescale_countdown_(tick_timer->GetNewCountdown(kCountdownAfterReset)),
      playout_mode_(playout_mode) {
  SetSampleRate(sample_rate, output_size);
}

DecisionLogic::~DecisionLogic() = default;

// Dropping the countdown leaves time scaling allowed at once, unlike SoftReset, which starts a new
// hold and keeps the expand count.
void DecisionLogic::Reset() {
  sample_memory_ = 0;
  packet_length_samples_ = 0;
  prev_time_scale_ = false;
  timescale_countdown_.reset();
  num_consecutive_expands_ = 0;
}

void DecisionLogic::SoftReset() {
  packet_length_samples_ = 0;
  sample_memory_ = 0;
  prev_time_scale_ = false;
  timescale_countdown_ = tick_timer_->GetNewCountdown(kCountdownAfterReset);
}

void DecisionLogic::SetSampleRate(int sample_rate, size_t output_size) {
  fs_mult_ = sample_rate / 8000;
  output_size_samples_ = output_size;
}

Operations DecisionLogic::GetDecision(const SyncBuffer& sync_buffer, const Expand& expand,
                                      const Packet* next_packet, Modes prev_mode, bool* reset_decoder) {
  const size_t future = sync_buffer.FutureLength();
  const size_t overlap = expand.overlap_length();
  // The overlap tail is not counted as playable audio. The comparison keeps the unsigned
  // subtraction from wrapping when less than the overlap is left.
  const size_t samples_left = future > overlap ? future - overlap : 0;
  const size_t buffer_size_samples = samples_left + packet_buffer_.NumSamples();
  // The owner's stretch flag counts only if the last pass really was a time-stretch mode.
  // Otherwise a stale sample_memory_ would be taken off the level.
  if (prev_mode != kModeAccelerateSuccess && prev_mode != kModeAccelerateLowEnergy &&
      prev_mode != kModePreemptiveExpandSuccess && prev_mode != kModePreemptiveExpandLowEnergy) {
    prev_time_scale_ = false;
  }
  FilterBufferLevel(buffer_size_samples, prev_mode);
  return GetDecisionSpecialized(sync_buffer, expand, 0, next_packet, prev_mode, false, reset_decoder);
}

void DecisionLogic::ExpandDecision(Operations operation) {
  if (operation == kExpand) {
    ++num_consecutive_expands_;
  } else {
    num_consecutive_expands_ = 0;
  }
}

void DecisionLogic::FilterBufferLevel(size_t buffer_size_samples, Modes /*prev_mode*/) {
  buffer_level_filter_->SetTargetBufferLevel(delay_manager_->base_target_level());
  // Whole packets only: 2400 samples with 960-sample packets count as 2. An unknown packet length
  // counts as an empty buffer and avoids dividing by zero.
  const size_t packets = packet_length_samples_ > 0 ? buffer_size_samples / packet_length_samples_ : 0;
  int time_stretched_samples = 0;
  if (prev_time_scale_) {
    time_stretched_samples = sample_memory_;
    // Each completed stretch starts the hold again, so normal-speed stretches are spaced out and
    // the filter can follow their effect.
    if (timescale_countdown_) {
      timescale_countdown_->Restart(kCountdownAfterTimeScale);
    } else {
      timescale_countdown_ = tick_timer_->GetNewCountdown(kCountdownAfterTimeScale);
    }
  }
  buffer_level_filter_->Update(packets, time_stretched_samples, packet_length_samples_);
  // Cleared so that one stretch is subtracted from the level only once.
  prev_time_scale_ = false;
}

Operations DecisionLogicNormal::GetDecisionSpecialized(const SyncBuffer& sync_buffer, const Expand& /*expand*/,
                                                       size_t /*decoder_frame_length*/,
                                                       const Packet* next_packet, Modes prev_mode,
                                                       bool /*play_dtmf*/, bool* reset_decoder) {
  if (prev_mode == kModeError) {
    return next_packet ? kUndefined : kExpand;
  }
  if (!next_packet) return NoPacket();
  // Checked before the timestamps: after more than 100 expands the old timeline is given up, and
  // the waiting packet is played with a decoder reset whatever its timestamp.
  if (num_consecutive_expands_ > kMaxConsecutiveExpandsBeforeReset) {
    if (reset_decoder) *reset_decoder = true;
    return kNormal;
  }
  const uint32_t target_timestamp = sync_buffer.end_timestamp();
  const uint32_t available_timestamp = next_packet->Timestamp();
  if (available_timestamp == target_timestamp) return ExpectedPacketAvailable(prev_mode);
  if (PacketBuffer::IsObsoleteTimestamp(available_timestamp, target_timestamp,
                                        static_cast<uint32_t>(40000 * fs_mult_))) {
    // Older than the stream by less than 5 s: the sender restarted.
    return kUndefined;
  }
  return FuturePacketAvailable(target_timestamp, available_timestamp, prev_mode);
}

Operations DecisionLogicNormal::ExpectedPacketAvailable(Modes prev_mode) {
  // Audio that resumes exactly where it was due needs no merge, and stretching is not considered
  // right after concealment.
  if (prev_mode == kModeExpand) return kNormal;
  int low_limit = 0;
  int high_limit = 0;
  delay_manager_->BufferLimits(&low_limit, &high_limit);
  const int level = buffer_level_filter_->filtered_current_level();
  // Tested ahead of the countdown so a badly overfull buffer drains without waiting. The product
  // is 64-bit because four times the limit may not fit an int.
  if (static_cast<int64_t>(level) >= 4 * static_cast<int64_t>(high_limit)) return kFastAccelerate;
  if (timescale_countdown_ && !timescale_countdown_->Finished()) return kNormal;
  if (level >= high_limit) return kAccelerate;
  if (level >= low_limit) return kNormal;
  return kPreemptiveExpand;
}

Operations DecisionLogicNormal::FuturePacketAvailable(uint32_t target_timestamp, uint32_t available_timestamp,
                                                      Modes prev_mode) {
  // Unsigned subtraction gives the right gap across a timestamp wrap.
  const uint32_t leap = available_timestamp - target_timestamp;
  // A gap always starts with an expand, so a merge has concealed audio to join onto.
  if (prev_mode != kModeExpand) return kExpand;
  if (leap >= 100 * output_size_samples_) return kMerge;
  if (num_consecutive_expands_ > 9) return kMerge;
  // Concealment has covered the gap: with 480-sample output and a leap of 960, two expands are
  // enough. Until then, a level at or below the target keeps expanding, which lets the buffer
  // refill.
  if (static_cast<uint64_t>(num_consecutive_expands_) * output_size_samples_ >= leap) return kMerge;
  if (buffer_level_filter_->filtered_current_level() <= delay_manager_->TargetLevel()) return kExpand;
  return kMerge;
}

Operations DecisionLogicNormal::NoPacket() { return kExpand; }

}  // namespace zvmorvik
