/*
 * Builds a lookup table image from a colour function and computes on the CPU what blending a
 * picture with that function gives. The table holds the function at 64 levels per channel, while
 * the reference applies it to the exact byte colour, so a result drawn from the table can differ
 * by a quantisation step.
 */
#include "lookup_test_util.h"

#include <cmath>

namespace zvmorvik::gputest {

std::shared_ptr<const kivo::platform::BitmapImage> LookupImage(const ColourMap& map) {
  auto image = kivo::platform::BitmapImage::create(512, 512);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      // For x = 130, y = 70 the tile is 1 * 8 + 2 = 10, so the entry maps red 2/63, green 6/63 and
      // blue 10/63.
      const int k = (y / 64) * 8 + x / 64;
      const Rgb out = map(Rgb{(x % 64) / 63.0, (y % 64) / 63.0, k / 63.0});
      uint8_t* px = image->at(x, y);
      px[0] = static_cast<uint8_t>(std::lround(out.b * 255));
      px[1] = static_cast<uint8_t>(std::lround(out.g * 255));
      px[2] = static_cast<uint8_t>(std::lround(out.r * 255));
      px[3] = 255;
    }
  }
  return image;
}

Picture LookupReference(const Picture& in, const ColourMap& map, double mix) {
  // Starting from a copy keeps the input's alpha, as the loop writes only blue, green and red.
  Picture out = in;
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      const uint8_t* s = in.at(x, y);
      const Rgb m = map(Rgb{s[2] / 255.0, s[1] / 255.0, s[0] / 255.0});
      uint8_t* d = out.at(x, y);
      d[0] = static_cast<uint8_t>(std::lround((s[0] / 255.0 * (1 - mix) + m.b * mix) * 255));
      d[1] = static_cast<uint8_t>(std::lround((s[1] / 255.0 * (1 - mix) + m.g * mix) * 255));
      d[2] = static_cast<uint8_t>(std::lround((s[2] / 255.0 * (1 - mix) + m.r * mix) * 255));
    }
  }
  return out;
}

}  // namespace zvmorvik::gputest
