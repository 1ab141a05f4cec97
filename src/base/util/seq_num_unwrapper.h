// SeqNumUnwrapper: turns a counter that wraps around (32-bit timestamps,
// 16-bit sequence numbers, ...) into an unsigned 64-bit value that keeps
// growing across wraps. A small value type: each owner embeds one, sets the
// range and calls Unwrap from its own thread (no locking).
#pragma once

#include <cstdint>

namespace zvmorvik {

class SeqNumUnwrapper {
 public:
  // Inputs run from `min_value` to `max_value` inclusive; the defaults are
  // the 32-bit timestamp range.
  explicit SeqNumUnwrapper(uint64_t min_value = 0, uint64_t max_value = 0xFFFFFFFFull);

  // The unwrapped value. The first value maps to range + (value - minimum).
  // A value outside [minimum, maximum] is logged and returns 0, changing
  // nothing. A step back below 0 is logged and wraps modulo 2^64.
  uint64_t Unwrap(uint64_t value);

  // Forgets the last value; the next one is taken as the first.
  void Reset() { has_last_ = false; }

  bool has_last() const { return has_last_; }
  uint64_t range() const { return range_; }

 private:
  uint64_t last_unwrapped_ = 0;
  uint64_t last_value_ = 0;
  bool has_last_ = false;
  uint64_t min_value_;
  uint64_t max_value_;
  uint64_t range_;
  uint64_t half_range_;
};

}  // namespace zvmorvik
