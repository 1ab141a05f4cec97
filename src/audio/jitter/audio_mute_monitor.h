// ZVCAudioMuteMonitor: watches one jitter buffer's decoded PCM and tells
// whether it has been silent for 2 s and whether its last 300 ms window was
// quiet. Reads zvf_gettickcount(). No locking: the owning buffer uses it
// under its mutex.
#pragma once

#include <cstdint>

namespace zvmorvik {

class ZVCAudioMuteMonitor {
 public:
  static constexpr int kSilentPeak = 10;
  static constexpr int kLowEnergyPeak = 351;
  static constexpr uint64_t kMuteAfterMs = 2000;
  static constexpr uint64_t kWindowMs = 300;

  // A null pointer or count 0 counts as a silent block.
  void Detect(const int16_t* samples, uint32_t count);
  bool IsMute() const { return player_mute_ || mute_; }
  bool IsLowEnergy() const { return last_window_peak_ < kLowEnergyPeak; }
  void SetSignalPlayerMuteState(bool mute) { player_mute_ = mute; }

 private:
  bool mute_ = false;
  bool player_mute_ = false;
  uint64_t last_non_silent_ms_ = 0;
  uint64_t window_start_ms_ = 0;
  uint16_t running_peak_ = 0;
  uint16_t last_window_peak_ = 0;
};

}  // namespace zvmorvik
