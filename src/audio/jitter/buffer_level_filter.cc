/*
 * Keeps an exponential average of the buffer depth in 1/256 packet units. Each update blends in
 * the current packet count with the weight last chosen from the target level, so a deeper target
 * gives a slower filter.
 */
#include "audio/jitter/buffer_level_filter.h"

#include <algorithm>
#include <cstdint>

namespace zvmorvik {

void BufferLevelFilter::Reset() {
  level_factor_ = 253;
  filtered_current_level_ = 0;
}

void BufferLevelFilter::Update(size_t buffer_size_packets, int time_stretched_samples,
                               size_t packet_len_samples) {
  // Computed in 64 bits: a very long buffer must not overflow the Q8 sum.
  int64_t level = ((static_cast<int64_t>(level_factor_) * filtered_current_level_) >> 8) +
                  static_cast<int64_t>(256 - level_factor_) * static_cast<int64_t>(buffer_size_packets);
  if (time_stretched_samples != 0 && packet_len_samples > 0) {
    level -= (static_cast<int64_t>(time_stretched_samples) * 256) / static_cast<int64_t>(packet_len_samples);
    level = std::max<int64_t>(0, level);
  }
  filtered_current_level_ = static_cast<int>(std::min<int64_t>(level, INT32_MAX));
}

void BufferLevelFilter::SetFilteredBufferLevel(size_t buffer_size_packets) {
  // Clamped before the shift so the Q8 value still fits an int.
  filtered_current_level_ = static_cast<int>(std::min<size_t>(buffer_size_packets, INT32_MAX >> 8) << 8);
}

void BufferLevelFilter::SetTargetBufferLevel(int target_buffer_level_packets) {
  if (target_buffer_level_packets <= 1) {
    level_factor_ = 251;
  } else if (target_buffer_level_packets <= 3) {
    level_factor_ = 252;
  } else if (target_buffer_level_packets <= 7) {
    level_factor_ = 253;
  } else {
    level_factor_ = 254;
  }
}

}  // namespace zvmorvik
