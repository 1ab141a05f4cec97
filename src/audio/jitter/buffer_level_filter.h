// BufferLevelFilter: smooths a jitter buffer's level (Q8 packets) for the
// playout decision. No locking: the owning buffer calls it under its mutex.
#pragma once

#include <cstddef>

namespace zvmorvik {

class BufferLevelFilter {
 public:
  BufferLevelFilter() { Reset(); }
  virtual ~BufferLevelFilter() = default;
  BufferLevelFilter(const BufferLevelFilter&) = delete;
  BufferLevelFilter& operator=(const BufferLevelFilter&) = delete;

  // Factor 253 (Q8), level 0.
  virtual void Reset();
  // level = factor * level + (1 - factor) * packets (Q8), then the samples
  // removed or added by time stretching are taken off.
  virtual void Update(size_t buffer_size_packets, int time_stretched_samples, size_t packet_len_samples);
  // The smoothing factor follows the target: 251 for <= 1 packet, 252 for
  // <= 3, 253 for <= 7, 254 above.
  virtual void SetTargetBufferLevel(int target_buffer_level_packets);
  // Sets the level to `buffer_size_packets` at once (after packets were
  // dropped outside the filter's view).
  void SetFilteredBufferLevel(size_t buffer_size_packets);
  virtual int filtered_current_level() const { return filtered_current_level_; }

 private:
  int level_factor_ = 253;
  int filtered_current_level_ = 0;
};

}  // namespace zvmorvik
