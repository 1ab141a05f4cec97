/*
 * Turns 32-bit pixels into PNG bytes and back, with zlib doing the compression and checksums.
 * Encoding lays the picture out as filter-prefixed rows, deflates them in one go and wraps the
 * result in three chunks. Decoding walks the chunks, gathers the compressed data, inflates it to
 * exactly the size the header implies and then undoes the row filters from top to bottom. The file
 * functions only add reading and writing around these two, and no state is kept between calls.
 */
#include "video/capture/zvc_png.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "video/capture/gpu/zvc_framebuffer.h"

namespace zvmorvik {

namespace {

// At the limit the filtered rows take (16384 x 4 + 1) x 16384 = 1,073,758,208 bytes, which still
// fits the 32-bit lengths used by zlib calls and chunk headers.
constexpr int kMaxSide = 16384;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Length, type, data and the CRC-32 of type and data.
void PutChunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t length) {
  PutU32(out, static_cast<uint32_t>(length));
  // Marks where the type begins, so that the checksum leaves out the length field just written.
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (length > 0) out.insert(out.end(), data, data + length);
  const uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  PutU32(out, static_cast<uint32_t>(crc));
}

uint32_t GetU32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Picks whichever neighbour lies closest to a + b - c. With a = 10, b = 20, c = 12 the estimate is
// 18, the distances are 8, 2 and 6, and b wins. Ties go to a, then b; another order would decode
// wrong pixels.
int Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Divides with rounding: c = 64 at a = 128 gives (16320 + 64) / 128 = 128. A colour above its
// alpha would exceed 255 and is capped; zero alpha returns early, avoiding a division by zero.
uint8_t Unpremultiply(uint8_t c, uint8_t a) {
  if (a == 0) return 0;
  if (a == 255) return c;
  return static_cast<uint8_t>(std::min(255, (c * 255 + a / 2) / a));
}

}  // namespace

std::vector<uint8_t> ZVCEncodePNG(const ZVCPngPixels& p) {
  // A negative width is raised to 0 before the unsigned conversion, which would otherwise wrap to
  // a huge row size.
  const size_t rowBytes = static_cast<size_t>(std::max(p.width, 0)) * 4;
  if (p.data == nullptr || p.width <= 0 || p.height <= 0 || p.width > kMaxSide || p.height > kMaxSide ||
      p.bytesPerRow < rowBytes) {
    return {};
  }
  // Each row: filter byte 0 (none), then straight-alpha RGBA.
  std::vector<uint8_t> raw((rowBytes + 1) * static_cast<size_t>(p.height));
  const bool bgra = p.order == ZVCPngPixels::Order::kBGRA;
  for (int r = 0; r < p.height; ++r) {
    const uint8_t* in = p.data + static_cast<size_t>(r) * p.bytesPerRow;
    uint8_t* out = raw.data() + static_cast<size_t>(r) * (rowBytes + 1);
    *out++ = 0;
    for (int x = 0; x < p.width; ++x, in += 4, out += 4) {
      const uint8_t a = in[3];
      uint8_t red = bgra ? in[2] : in[0];
      uint8_t green = in[1];
      uint8_t blue = bgra ? in[0] : in[2];
      if (p.premultiplied) {
        red = Unpremultiply(red, a);
        green = Unpremultiply(green, a);
        blue = Unpremultiply(blue, a);
      }
      out[0] = red;
      out[1] = green;
      out[2] = blue;
      out[3] = a;
    }
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  // `packedSize` goes in as the buffer's capacity and comes back as the bytes used, so the IDAT
  // chunk must take it and not `packed.size()`.
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) return {};

  std::vector<uint8_t> file(kPngSignature, kPngSignature + sizeof(kPngSignature));
  std::vector<uint8_t> header;
  PutU32(header, static_cast<uint32_t>(p.width));
  PutU32(header, static_cast<uint32_t>(p.height));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, deflate, adaptive filters, no interlace
  PutChunk(file, "IHDR", header.data(), header.size());
  PutChunk(file, "IDAT", packed.data(), packedSize);
  PutChunk(file, "IEND", nullptr, 0);
  return file;
}

bool ZVCWritePNGFile(const ZVCPngPixels& pixels, const std::string& path) {
  const std::vector<uint8_t> file = ZVCEncodePNG(pixels);
  return !file.empty() && ZVCWriteFileAtomically(path, file.data(), file.size());
}

std::shared_ptr<ZVCImage> ZVCDecodePNG(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kPngSignature, 8) != 0) return nullptr;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> packed;
  // A chunk without data takes 12 bytes: length, type and checksum. Requiring that many here keeps
  // the subtraction in the length check from wrapping.
  for (size_t pos = 8; pos + 12 <= bytes.size();) {
    const uint32_t length = GetU32(&bytes[pos]);
    if (length > bytes.size() - pos - 12) return nullptr;
    const uint8_t* type = &bytes[pos + 4];
    const uint8_t* data = &bytes[pos + 8];
    const uLong crc = crc32(0, type, static_cast<uInt>(length + 4));
    if (GetU32(data + length) != static_cast<uint32_t>(crc)) return nullptr;
    if (std::memcmp(type, "IHDR", 4) == 0) {
      if (length != 13 || data[8] != 8 || data[9] != 6 || data[12] != 0) return nullptr;
      width = GetU32(data);
      height = GetU32(data + 4);
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      // The compressed stream may be split over several IDAT chunks, so the pieces are joined
      // before inflating. Chunk types not named here are skipped once their checksum matches.
      packed.insert(packed.end(), data, data + length);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    pos += 12 + length;
  }
  // Zero sides also cover a file that had no IHDR. The limits must hold before the buffers below
  // are sized from these values.
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return nullptr;
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  std::vector<uint8_t> raw((rowBytes + 1) * height);
  uLongf rawSize = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &rawSize, packed.data(), static_cast<uLong>(packed.size())) != Z_OK ||
      rawSize != raw.size()) {
    return nullptr;
  }
  auto image = std::make_shared<ZVCImage>();
  image->width = static_cast<int>(width);
  image->height = static_cast<int>(height);
  image->rgba.resize(rowBytes * height);
  for (uint32_t r = 0; r < height; ++r) {
    const uint8_t filter = raw[r * (rowBytes + 1)];
    const uint8_t* in = &raw[r * (rowBytes + 1) + 1];
    uint8_t* out = &image->rgba[r * rowBytes];
    // Prediction uses the row above as already decoded, not its filtered bytes in `raw`, which is
    // why rows are handled in order.
    const uint8_t* up = r > 0 ? out - rowBytes : nullptr;
    for (size_t i = 0; i < rowBytes; ++i) {
      // Four bytes back is the same channel of the pixel to the left; neighbours outside the
      // picture count as 0.
      const int a = i >= 4 ? out[i - 4] : 0;
      const int b = up ? up[i] : 0;
      const int c = (up && i >= 4) ? up[i - 4] : 0;
      int pred = 0;
      switch (filter) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        case 4: pred = Paeth(a, b, c); break;
        default: return nullptr;
      }
      // The cast keeps the sum modulo 256, as the filters require: 250 + 10 gives 4.
      out[i] = static_cast<uint8_t>(in[i] + pred);
    }
  }
  return image;
}

std::shared_ptr<ZVCImage> ZVCReadPNGFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return nullptr;
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(f);
  return ZVCDecodePNG(bytes);
}

}  // namespace zvmorvik
