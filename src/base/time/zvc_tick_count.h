// ZVCTickCount: a monotonic tick in ms, shifted so that the library's load
// time reads 2,000,000,000 (0 means "not set"); ZVCTickCountDiff: a signed
// difference in ms. Plain values, safe to copy between threads.
#ifndef KIVO_BASE_TIME_ZVC_TICK_COUNT_H_
#define KIVO_BASE_TIME_ZVC_TICK_COUNT_H_

#include <cstdint>

class ZVCTickCountDiff {
 public:
  ZVCTickCountDiff(int64_t ms = 0) : ms_(ms) {}  // NOLINT: implicit by design
  operator int64_t() const { return ms_; }        // NOLINT
  ZVCTickCountDiff& operator+=(int64_t ms) { ms_ += ms; return *this; }
  ZVCTickCountDiff& operator-=(int64_t ms) { ms_ -= ms; return *this; }
  ZVCTickCountDiff& operator*=(int64_t factor) { ms_ *= factor; return *this; }

 private:
  int64_t ms_;
};

class ZVCTickCount {
 public:
  explicit ZVCTickCount(bool now = false);

  // Sets the value to the current tick and returns it.
  uint64_t getTickCount();
  uint64_t get() const { return value_; }
  // Current tick minus this value.
  int64_t getTickSpan() const;
  bool isValid() const { return value_ != 0; }

  ZVCTickCountDiff operator-(const ZVCTickCount& other) const {
    return ZVCTickCountDiff(static_cast<int64_t>(value_ - other.value_));
  }
  ZVCTickCount operator+(ZVCTickCountDiff diff) const { return FromValue(value_ + static_cast<int64_t>(diff)); }
  ZVCTickCount operator-(ZVCTickCountDiff diff) const { return FromValue(value_ - static_cast<int64_t>(diff)); }
  ZVCTickCount& operator+=(ZVCTickCountDiff diff) { value_ += static_cast<int64_t>(diff); return *this; }
  ZVCTickCount& operator-=(ZVCTickCountDiff diff) { value_ -= static_cast<int64_t>(diff); return *this; }

  bool operator<(const ZVCTickCount& o) const { return value_ < o.value_; }
  bool operator<=(const ZVCTickCount& o) const { return value_ <= o.value_; }
  bool operator==(const ZVCTickCount& o) const { return value_ == o.value_; }
  bool operator!=(const ZVCTickCount& o) const { return value_ != o.value_; }
  bool operator>(const ZVCTickCount& o) const { return value_ > o.value_; }
  bool operator>=(const ZVCTickCount& o) const { return value_ >= o.value_; }

  // The shifted value of the current tick.
  static uint64_t Now();

 private:
  static ZVCTickCount FromValue(uint64_t value) {
    ZVCTickCount t;
    t.value_ = value;
    return t;
  }

  uint64_t value_ = 0;
};

#endif  // KIVO_BASE_TIME_ZVC_TICK_COUNT_H_
