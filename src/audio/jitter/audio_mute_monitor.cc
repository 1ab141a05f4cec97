/*
 * Measures the absolute peak of each block, which drives a silence timer behind mute_ and a
 * running peak that is latched for the low-energy query when a window ends.
 */
#include "audio/jitter/audio_mute_monitor.h"

#include <cstdlib>

#include "base/time/zvc_time.h"

namespace zvmorvik {

void ZVCAudioMuteMonitor::Detect(const int16_t* samples, uint32_t count) {
  const uint64_t now = zvf_gettickcount();
  bool silent = true;
  if (samples && count > 0) {
    int peak = 0;
    for (uint32_t i = 0; i < count; ++i) {
      // Widening first matters: -32768 becomes 32768, which int16_t cannot hold.
      const int v = std::abs(static_cast<int>(samples[i]));
      if (v > peak) peak = v;
    }
    silent = peak < kSilentPeak;
    if (peak > running_peak_) running_peak_ = static_cast<uint16_t>(peak > 0xFFFF ? 0xFFFF : peak);
    if (now - window_start_ms_ > kWindowMs) {
      last_window_peak_ = running_peak_;
      running_peak_ = 0;
      window_start_ms_ = now;
    }
  }
  // Zero means not started, so the first call starts the timer instead of muting at once.
  if (last_non_silent_ms_ == 0) last_non_silent_ms_ = now;
  if (!silent) {
    mute_ = false;
    last_non_silent_ms_ = now;
  } else if (now - last_non_silent_ms_ >= kMuteAfterMs) {
    mute_ = true;
  }
}

}  // namespace zvmorvik
