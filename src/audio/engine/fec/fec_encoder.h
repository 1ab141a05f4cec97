// FECEncoder: collects N consecutive ULMA audio packets and hands M repair
// packets of the systematic Reed-Solomon code to its listener. Used on the
// local stream's thread only; repair sequence numbers continue across
// encoders through g_fec_seq, guarded by g_mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/engine/audio_frame.h"
#include "audio/engine/fec/rs_code.h"

namespace zvmorvik::audio {

// Next repair sequence number for a new encoder; raised by destroyed ones.
extern uint16_t g_fec_seq;
extern std::mutex g_mutex;

class FECEncoderListener {
 public:
  virtual ~FECEncoderListener() = default;
  // A repair packet, valid during the call only.
  virtual void OnFECPacket(AudioFrame& packet) = 0;
};

class FECEncoder {
 public:
  FECEncoder();
  virtual ~FECEncoder();
  FECEncoder(const FECEncoder&) = delete;
  FECEncoder& operator=(const FECEncoder&) = delete;

  void SetListener(std::weak_ptr<FECEncoderListener> listener);
  // 0 (N capped at 10, M at 20), or -1 when repairs > 2 x sources. Applies
  // from the next group on.
  int SetRatio(uint8_t sources, uint8_t repairs);
  // One whole ULMA audio packet. 0 when collected, when its group finished
  // and the repair packets were delivered, or when FEC is off; -1 on error.
  int EncodeOneFrame(AudioFrame& packet);
  static int CheckRSParameters(FECHeader* header);

 private:
  std::weak_ptr<FECEncoderListener> listener_;
  CRSEncoder rs_;
  CRSDataGroupSend frame_writer_;
  uint8_t source_slots_[kRSMaxSources][kRSSlotBytes];
  // Repair packets of the group being sent; at most N differ (repairs past N
  // repeat them).
  uint8_t repair_packets_[kRSMaxSources][kRSSlotBytes];
  uint8_t group_sources_ = 0;
  uint8_t group_repairs_ = 0;
  uint8_t group_count_ = 0;
  int32_t group_max_len_ = 0;
  uint8_t ratio_sources_ = 0;
  uint8_t ratio_repairs_ = 0;
  uint16_t slot_seqs_[kRSMaxSources] = {};
  // Bytes of each source slot that may be non-zero; past them the slot is
  // all zeros, so a shorter packet clears only what the last one left.
  int slot_used_[kRSMaxSources] = {};
  uint16_t fec_seq_ = 0;
};

}  // namespace zvmorvik::audio
