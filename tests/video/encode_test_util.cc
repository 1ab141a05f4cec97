/*
 * Generates a deterministic moving clip, stores it as a raw Y4M file and reads single pictures
 * back, so a test can compare decoded output with the exact source. Pictures then become NV12
 * pixel buffers wrapped in timed samples that an encoder accepts. On the output side,
 * length-prefixed samples are rewritten with start codes and scanned for unit types. The recording
 * delegate gathers encoder callbacks under one mutex, and its getters return copies taken under
 * the same lock.
 */
#include "video/encode_test_util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kivo::test {

using namespace kivo::platform;

namespace {

// The unsigned casts make negative coordinates and overflowing products wrap modulo 2^32, which is
// well defined, so a lattice point gives the same value on every run.
uint32_t Hash(int32_t x, int32_t y) {
  uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return h ^ (h >> 16);
}

// Bilinear value noise of one octave (cell size `cell`), 0..255.
int Noise(int x, int y, int cell) {
  // Rounds down for negative coordinates too, which the panning produces. With cell 64, x = -1
  // gives cx = -1 and fx = 63; plain division would give cell 0 and a negative weight.
  const int cx = x >= 0 ? x / cell : (x - cell + 1) / cell, cy = y >= 0 ? y / cell : (y - cell + 1) / cell;
  const int fx = x - cx * cell, fy = y - cy * cell;
  const int a = Hash(cx, cy) & 0xFF, b = Hash(cx + 1, cy) & 0xFF;
  const int c = Hash(cx, cy + 1) & 0xFF, d = Hash(cx + 1, cy + 1) & 0xFF;
  const int top = a * (cell - fx) + b * fx, bottom = c * (cell - fx) + d * fx;
  // The weights along each axis sum to cell, so dividing by cell * cell brings the blend back to
  // 0..255.
  return (top * (cell - fy) + bottom * fy) / (cell * cell);
}

}  // namespace

Picture ClipPicture(int width, int height, int i) {
  Picture p;
  p.width = width;
  p.height = height;
  p.y.resize(static_cast<size_t>(width) * height);
  const int cw = width / 2, ch = height / 2;
  p.u.resize(static_cast<size_t>(cw) * ch);
  p.v.resize(p.u.size());
  const int ox = 2 * i, oy = i;
  // The box wraps to the start before it would cross the far edge: at width 1280 the modulus is
  // 1184, so picture 132 has bx = 1188 % 1184 = 4. The max keeps the modulus positive for pictures
  // of 96 pixels or less.
  const int bx = (i * 9) % std::max(1, width - 96), by = (i * 4) % std::max(1, height - 96);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int sx = x - ox, sy = y - oy;
      // The octave weights 5 + 2 + 1 add up to the divisor 8, so v stays within 0..255. Inside the
      // box an eighth of the texture is kept, giving 200..231.
      int v = (Noise(sx, sy, 64) * 5 + Noise(sx, sy, 16) * 2 + Noise(sx, sy, 4)) / 8;
      if (x >= bx && x < bx + 96 && y >= by && y < by + 96) v = 200 + (v >> 3);
      p.y[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
  }
  for (int y = 0; y < ch; ++y) {
    for (int x = 0; x < cw; ++x) {
      // Chroma has half the resolution, so it pans by half the luma offset; the integer division
      // moves it down one row every second picture.
      const int sx = x - ox / 2, sy = y - oy / 2;
      // At most 96 + 63 + 31 = 190, so no clamp is needed. The drift term starts over every 32
      // pictures.
      p.u[static_cast<size_t>(y) * cw + x] = static_cast<uint8_t>(96 + Noise(sx, sy, 32) / 4 + (i % 32));
      p.v[static_cast<size_t>(y) * cw + x] = static_cast<uint8_t>(160 - Noise(sy, sx, 32) / 4);
    }
  }
  return p;
}

// Width and height must be even, because the reader takes each chroma plane as a quarter of the
// luma size. If the file can't be opened nothing is written, and nothing is reported.
void WriteClipY4m(const std::string& path, int width, int height, int fps, int frames) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fprintf(f, "YUV4MPEG2 W%d H%d F%d:1 Ip A1:1 C420jpeg\n", width, height, fps);
  for (int i = 0; i < frames; ++i) {
    const Picture p = ClipPicture(width, height, i);
    std::fputs("FRAME\n", f);
    std::fwrite(p.y.data(), 1, p.y.size(), f);
    std::fwrite(p.u.data(), 1, p.u.size(), f);
    std::fwrite(p.v.data(), 1, p.v.size(), f);
  }
  std::fclose(f);
}

Picture ReadY4mPicture(const std::string& path, int i) {
  Picture p;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return p;
  char header[128] = {};
  if (!std::fgets(header, sizeof(header), f) || std::sscanf(header, "YUV4MPEG2 W%d H%d", &p.width, &p.height) != 2) {
    std::fclose(f);
    return Picture{};
  }
  const size_t ySize = static_cast<size_t>(p.width) * p.height, cSize = ySize / 4;
  // Each picture has a fixed size, 6 bytes for the bare "FRAME\n" line plus the planes, so any
  // picture is reachable by one seek. At 1280x720 that is 6 + 921600 + 2 * 230400 = 1382406 bytes.
  const long frameBytes = static_cast<long>(6 + ySize + 2 * cSize);
  // The header string still holds its newline, so its length is the offset of the first frame
  // line; the final 6 skips the chosen picture's own line.
  std::fseek(f, static_cast<long>(std::strlen(header)) + frameBytes * i + 6, SEEK_SET);
  p.y.resize(ySize);
  p.u.resize(cSize);
  p.v.resize(cSize);
  // Seeking past the end can succeed, so it is the short read here that turns an index beyond the
  // clip into an empty picture.
  const bool ok = std::fread(p.y.data(), 1, ySize, f) == ySize && std::fread(p.u.data(), 1, cSize, f) == cSize &&
                  std::fread(p.v.data(), 1, cSize, f) == cSize;
  std::fclose(f);
  return ok ? p : Picture{};
}

CVPixelBufferRef Nv12From(const Picture& p) {
  CVPixelBufferAttributes a;
  a.width = p.width;
  a.height = p.height;
  a.pixelFormat = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
  CVPixelBufferRef b;
  if (CVPixelBufferCreate(a, &b) != kCVReturnSuccess) return nullptr;
  // Copied row by row because the buffer's bytesPerRow may be larger than the picture width.
  for (int r = 0; r < p.height; ++r) {
    std::memcpy(b->planeAddress(0) + static_cast<size_t>(r) * b->plane(0).bytesPerRow,
                p.y.data() + static_cast<size_t>(r) * p.width, static_cast<size_t>(p.width));
  }
  const int cw = p.width / 2, ch = p.height / 2;
  for (int r = 0; r < ch; ++r) {
    uint8_t* row = b->planeAddress(1) + static_cast<size_t>(r) * b->plane(1).bytesPerRow;
    for (int c = 0; c < cw; ++c) {
      // NV12 keeps both chroma planes in one, interleaved with U first.
      row[2 * c] = p.u[static_cast<size_t>(r) * cw + c];
      row[2 * c + 1] = p.v[static_cast<size_t>(r) * cw + c];
    }
  }
  return b;
}

CMSampleBufferRef PatternSample(int width, int height, int i, int64_t ptsMs) {
  return PictureSample(PatternPicture(width, height, i), ptsMs);
}

zvmorvik::ZVSVideoEncoderParam RealtimeEncoderParam(uint32_t width, uint32_t height, uint32_t fps, uint32_t gop) {
  zvmorvik::ZVSVideoEncoderParam p;
  p.width = width;
  p.height = height;
  p.fps = fps;
  p.gop = gop;
  p.profile = 3;
  p.rcMethod = 1;
  p.realtimeMode = true;
  p.streamType = 2;
  p.firstGopIndex = 1;
  return p;
}

CMSampleBufferRef PictureSample(const Picture& picture, int64_t ptsMs) {
  CVPixelBufferRef pixels = Nv12From(picture);
  CMVideoFormatDescriptionRef format;
  CMVideoFormatDescriptionCreateForImageBuffer(pixels, &format);
  // A timescale of 1000 makes the timestamp count milliseconds. Duration and decode time are left
  // unspecified.
  CMSampleTimingInfo timing{kCMTimeInvalid, CMTimeMake(ptsMs, 1000), kCMTimeInvalid};
  CMSampleBufferRef sample;
  CMSampleBufferCreateForImageBuffer(pixels, true, format, &timing, &sample);
  return sample;
}

std::vector<uint8_t> LengthPrefixedToAnnexB(const std::vector<uint8_t>& d) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i + 4 <= d.size()) {
    const size_t n = (size_t{d[i]} << 24) | (size_t{d[i + 1]} << 16) | (size_t{d[i + 2]} << 8) | d[i + 3];
    i += 4;
    // Comparing with the bytes left, rather than adding n to i, can't overflow on a huge length. A
    // valid unit 00 00 00 02 65 88 comes out as 00 00 00 01 65 88.
    if (n > d.size() - i) return {};
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(i), d.begin() + static_cast<std::ptrdiff_t>(i + n));
    i += n;
  }
  // One to three leftover bytes end the loop with i short of the size, and the whole result is
  // dropped. Empty input also gives an empty result.
  return i == d.size() ? out : std::vector<uint8_t>{};
}

std::vector<uint8_t> SampleToAnnexB(const CMSampleBufferRef& s) {
  std::vector<uint8_t> out;
  if (!s || !s->dataBuffer) return out;
  // Parameter sets live in the format description, not in the data, so a key sample needs them put
  // in front to be decodable on its own.
  if (!s->notSync && s->formatDescription) {
    for (const auto& set : s->formatDescription->parameterSets) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), set.begin(), set.end());
    }
  }
  const std::vector<uint8_t> data(s->dataBuffer->data, s->dataBuffer->data + s->dataBuffer->length);
  const std::vector<uint8_t> units = LengthPrefixedToAnnexB(data);
  out.insert(out.end(), units.begin(), units.end());
  return out;
}

std::vector<int> NalTypes(const std::vector<uint8_t>& a, bool hevc) {
  std::vector<int> types;
  // Matches four-byte start codes only; a unit behind a three-byte code is not listed. The bound
  // guarantees a header byte after the code.
  for (size_t i = 0; i + 4 < a.size(); ++i) {
    if (a[i] == 0 && a[i + 1] == 0 && a[i + 2] == 0 && a[i + 3] == 1) {
      // For H.264, 0x67 & 0x1F gives 7; for HEVC, 0x40 >> 1 gives 32.
      types.push_back(hevc ? (a[i + 4] >> 1) & 0x3F : a[i + 4] & 0x1F);
      i += 3;
    }
  }
  return types;
}

void RecordingEncoderDelegate::onEncodeNAL(const zvmorvik::ZVSNALPacketPtr& packet, int32_t errorCode) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An error is recorded without its packet, so PacketCount grows only on success.
  if (errorCode != 0) {
    errors_.push_back(errorCode);
    return;
  }
  if (packet) packets_.push_back(*packet);
}

void RecordingEncoderDelegate::onEncodeFinished(uint32_t streamType, uint64_t gopIndex, uint64_t rpsFrameIndex) {
  std::lock_guard<std::mutex> lock(mutex_);
  finished_.push_back({streamType, gopIndex, rpsFrameIndex});
}

void RecordingEncoderDelegate::encodeFinished(zvmorvik::ZVIVideoEncoder* /*encoder*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stores how many packets had arrived by this call, so a test can tell whether any came after
  // the finish.
  packetsAtFinish_.push_back(packets_.size());
}

// Returns a snapshot, so the caller can walk it without the lock while callbacks keep adding
// packets.
std::vector<zvmorvik::ZVSNALPacket> RecordingEncoderDelegate::Packets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_;
}
std::vector<int32_t> RecordingEncoderDelegate::Errors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}
std::vector<RecordingEncoderDelegate::Finished> RecordingEncoderDelegate::FinishedCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}
size_t RecordingEncoderDelegate::PacketCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_.size();
}
int RecordingEncoderDelegate::JobsFinished() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(packetsAtFinish_.size());
}
std::vector<size_t> RecordingEncoderDelegate::PacketsAtFinish() {
  std::lock_guard<std::mutex> lock(mutex_);
  return packetsAtFinish_;
}

}  // namespace kivo::test
