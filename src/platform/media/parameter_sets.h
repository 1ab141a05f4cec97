// Picture sizes from H.264 and H.265 sequence parameter sets. The bytes come
// from a remote sender: every read is bounded by the buffer (a read past the
// end fails the parse) and loop counts are checked against the standard's
// limits. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kivo::platform {

struct PictureSize {
  int32_t width = 0;
  int32_t height = 0;
};

// Removes emulation-prevention bytes (00 00 03 -> 00 00).
std::vector<uint8_t> UnescapeRbsp(const uint8_t* data, size_t size);

// `nal` starts at the NAL header (no start code). Nothing for a set that is
// not an SPS, is cut short, or gives an empty picture after cropping.
std::optional<PictureSize> ParseH264SpsSize(const uint8_t* nal, size_t size);
std::optional<PictureSize> ParseHevcSpsSize(const uint8_t* nal, size_t size);

}  // namespace kivo::platform
