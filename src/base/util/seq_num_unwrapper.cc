/*
 * Extends a wrapping counter by taking the shorter way round from the previous input to the new
 * one, forward or back, and applying that step to the previous 64-bit result.
 */
#include "base/util/seq_num_unwrapper.h"

#include "base/log/zvc_log.h"

namespace zvmorvik {

SeqNumUnwrapper::SeqNumUnwrapper(uint64_t min_value, uint64_t max_value)
    : min_value_(min_value),
      max_value_(max_value),
      range_(max_value - min_value + 1),
      half_range_((max_value - min_value + 1) / 2) {}

uint64_t SeqNumUnwrapper::Unwrap(uint64_t value) {
  if (value > max_value_ || value < min_value_) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "value is out of range. value=%llu, min_wrap=%llu, max_wrap=%llu",
            static_cast<unsigned long long>(value), static_cast<unsigned long long>(min_value_),
            static_cast<unsigned long long>(max_value_));
    return 0;
  }
  const uint64_t v = value - min_value_;
  if (!has_last_) {
    has_last_ = true;
    last_value_ = v;
    // Starting one range up leaves room for late values from before the first one.
    last_unwrapped_ = range_ + v;
    return last_unwrapped_;
  }
  const uint64_t l = last_value_;
  const uint64_t u = last_unwrapped_;
  uint64_t result;
  bool below_zero = false;
  if (v >= l) {
    const uint64_t d = v - l;
    if (d < half_range_) {
      result = u + d;
    } else {
      // Backward across the wrap: with range 65536, last 10 and value 65530, d is 65520 and the
      // result drops by 16.
      below_zero = u < range_ - d;
      result = u - (range_ - d);
    }
  } else {
    const uint64_t d = l - v;
    if (d < half_range_) {
      below_zero = u < d;
      result = u - d;
    } else {
      // Forward across the wrap: last 65530 and value 5 give d 65525, so the result grows by 11.
      result = u - d + range_;
    }
  }
  if (below_zero) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "unwrap error! last_value=%u, last_unwrapped=%llu, value=%u", static_cast<unsigned>(l),
            static_cast<unsigned long long>(u), static_cast<unsigned>(v));
  }
  // Stored after backward steps too: the next step is measured from the latest input, not the
  // highest.
  last_unwrapped_ = result;
  last_value_ = v;
  return result;
}

}  // namespace zvmorvik
