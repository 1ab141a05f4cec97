// Points, sizes and rectangles of the view layer (UIKit's CGPoint, CGSize,
// CGRect), in points with the origin at the top-left, y growing downward.
// Plain values; any thread.
#pragma once

namespace kivo::platform {

struct CGPoint {
  double x = 0;
  double y = 0;
  bool operator==(const CGPoint&) const = default;
};

struct CGSize {
  double width = 0;
  double height = 0;
  bool operator==(const CGSize&) const = default;
};

struct CGRect {
  CGPoint origin;
  CGSize size;
  bool operator==(const CGRect&) const = default;
};

inline CGRect CGRectMake(double x, double y, double w, double h) { return CGRect{{x, y}, {w, h}}; }
// A rectangle with no area (a width or height of 0 or less).
inline bool CGRectIsEmpty(const CGRect& r) { return r.size.width <= 0 || r.size.height <= 0; }

// The largest rectangle of the aspect `aspect` centred inside `bounds`; an
// empty aspect gives a zero rectangle at the centre of `bounds`.
inline CGRect AVMakeRectWithAspectRatioInsideRect(CGSize aspect, CGRect bounds) {
  if (aspect.width <= 0 || aspect.height <= 0) {
    return CGRectMake(bounds.origin.x + bounds.size.width / 2, bounds.origin.y + bounds.size.height / 2, 0, 0);
  }
  double w = bounds.size.width;
  double h = w * aspect.height / aspect.width;
  if (h > bounds.size.height) {
    h = bounds.size.height;
    w = h * aspect.width / aspect.height;
  }
  return CGRectMake(bounds.origin.x + (bounds.size.width - w) / 2, bounds.origin.y + (bounds.size.height - h) / 2, w,
                    h);
}

}  // namespace kivo::platform
