// CPU references of the effect stages: lookup tables built in code with
// what the colour filter draws with them, and the Gaussian blur with the
// blur stage's own weights.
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

// The blur stage's picture for `radius`: sigma = the rounded radius, every
// tap of its sample radius, edges clamped, a vertical then a horizontal
// pass, each rounded to 8 bits as the GPU stores it; `rounds` times.
Picture CpuGaussian(const Picture& in, double radius, int rounds = 1);

}  // namespace zvmorvik::gputest
