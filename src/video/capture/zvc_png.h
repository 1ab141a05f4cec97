// PNG files of 32-bit bitmaps (8-bit RGBA, no interlace), for the debug
// dumps of the preprocessing pipeline and the views' snapshots: encoding,
// and reading back what the encoder writes. Deflate, inflate and CRC-32 come
// from zlib; no image library is involved.
//
// Threading: plain functions; any thread. The pixels must stay valid for
// the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "video/codec/zvc_video_utils.h"

namespace zvmorvik {

struct ZVCPngPixels {
  // Byte order of one pixel in memory.
  enum class Order { kRGBA, kBGRA };

  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  size_t bytesPerRow = 0;  // at least width x 4
  Order order = Order::kRGBA;
  // Colour channels are multiplied by alpha: they are divided back, since
  // PNG stores straight alpha.
  bool premultiplied = false;
};

// The PNG file bytes; empty for a picture with no pixels, rows shorter than
// width x 4, sides above 16384 or a deflate failure.
std::vector<uint8_t> ZVCEncodePNG(const ZVCPngPixels& pixels);
// Encodes and writes the file atomically (temporary file and rename);
// false on an encode or write error.
bool ZVCWritePNGFile(const ZVCPngPixels& pixels, const std::string& path);

// Reads an 8-bit RGBA, non-interlaced PNG (any of the five row filters)
// into packed RGBA rows; null for anything else, a chunk running past the
// end, a chunk whose CRC-32 does not match, sides above 16384 or pixel data
// of the wrong length.
std::shared_ptr<ZVCImage> ZVCDecodePNG(const std::vector<uint8_t>& file);
// The same from a file; null when it cannot be read.
std::shared_ptr<ZVCImage> ZVCReadPNGFile(const std::string& path);

}  // namespace zvmorvik
