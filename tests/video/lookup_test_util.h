// Lookup tables built in code for the colour-filter tests, and the CPU
// reference of what the filter draws with them.
#pragma once

#include <functional>
#include <memory>

#include "gpu_test_util.h"
#include "platform/bitmap_image.h"

namespace zvmorvik::gputest {

struct Rgb {
  double r, g, b;  // 0..1
};
using ColourMap = std::function<Rgb(Rgb)>;

// A 512 x 512 table image: tile k (row k / 8, column k % 8) holds blue level
// k, red across and green down in 64 steps; each entry is `map` of its
// colour.
std::shared_ptr<const kivo::platform::BitmapImage> LookupImage(const ColourMap& map);

inline Rgb IdentityColour(Rgb c) { return c; }

// What the filter must give: the mapped colour mixed with the original.
Picture LookupReference(const Picture& in, const ColourMap& map, double mix);

}  // namespace zvmorvik::gputest
