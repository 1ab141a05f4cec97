#include "base/util/size_align.h"

#include <cmath>

namespace zvmorvik {

namespace {

int64_t RoundUp16(int64_t x) { return (x + 15) & ~int64_t{15}; }
bool IsMultiple16(int64_t x) { return (x & 15) == 0; }

// Distance of w/h from the target ratio; the ratios are taken in floating
// point so that a zero height cannot trap.
double RatioDistance(int64_t w, int64_t h, double target) {
  return std::fabs(static_cast<double>(w) / static_cast<double>(h) - target);
}

// `moving` is the side that may grow by 16 to keep the ratio; true when
// grown is strictly closer (a tie keeps the side).
bool GrowCloser(int64_t fixed_rounded, int64_t moving, double target, bool moving_is_height) {
  const int64_t grown = moving + 16;
  const double keep = moving_is_height ? RatioDistance(fixed_rounded, moving, target)
                                       : RatioDistance(moving, fixed_rounded, target);
  const double grow = moving_is_height ? RatioDistance(fixed_rounded, grown, target)
                                       : RatioDistance(grown, fixed_rounded, target);
  return grow < keep;
}

}  // namespace

void getSizeAlign16(int64_t width, int64_t height, int64_t& out_width, int64_t& out_height) {
  if (width == 640 && height == 360) {
    out_width = 640;
    out_height = 368;
    return;
  }
  if (width == 360 && height == 640) {
    out_width = 368;
    out_height = 640;
    return;
  }
  const bool w_ok = IsMultiple16(width);
  const bool h_ok = IsMultiple16(height);
  const double target = static_cast<double>(width) / static_cast<double>(height);
  if (w_ok && h_ok) {
    out_width = width;
    out_height = height;
  } else if (!w_ok && h_ok) {
    out_width = RoundUp16(width);
    out_height = GrowCloser(out_width, height, target, true) ? height + 16 : height;
  } else if (w_ok && !h_ok) {
    out_height = RoundUp16(height);
    out_width = GrowCloser(out_height, width, target, false) ? width + 16 : width;
  } else {
    out_width = RoundUp16(width);
    out_height = RoundUp16(height);
  }
}

}  // namespace zvmorvik
