// Helpers of the encoding, pause-frame and recording tests: pictures made
// from RGB patterns, H.264 decoded with libavcodec, and MP4 files probed
// and decoded with libavformat.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/core_media.h"

namespace zvmorvik::testing {

// One decoded picture, planes packed (chroma at half size).
struct Yuv420 {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v;
  uint8_t Y(int x, int row) const { return y[static_cast<size_t>(row) * width + x]; }
  uint8_t U(int x, int row) const { return u[static_cast<size_t>(row / 2) * (width / 2) + x / 2]; }
  uint8_t V(int x, int row) const { return v[static_cast<size_t>(row / 2) * (width / 2) + x / 2]; }
  // Full-range BT.601 back to RGB at one pixel.
  std::array<int, 3> Rgb(int x, int row) const;
};

using RgbAt = std::function<std::array<uint8_t, 3>(int x, int y)>;

// A BGRA buffer of the pattern.
kivo::platform::CVPixelBufferRef MakeBgra(int width, int height, const RgbAt& rgb);
// A full-range NV12 buffer of the pattern (converted by the utilities).
kivo::platform::CVPixelBufferRef MakeNv12(int width, int height, const RgbAt& rgb);
// Wrapped with presentation time `ptsMs` / 1000 s.
kivo::platform::CMSampleBufferRef Wrap(const kivo::platform::CVPixelBufferRef& image, int64_t ptsMs);

// Eight vertical colour bars across the width.
std::array<uint8_t, 3> ColourBar(int x, int width);

// 4-byte length prefixes turned into start codes.
std::vector<uint8_t> LengthPrefixedToAnnexB(const std::vector<uint8_t>& in);
// Decodes one Annex B access unit (all its NAL units); none when nothing
// decodes.
std::optional<Yuv420> DecodeH264(const std::vector<uint8_t>& annexB);
// Decodes a stream of Annex B access units in order with one decoder: the
// picture each unit gave (none where it gave none, or did not decode).
std::vector<std::optional<Yuv420>> DecodeH264Sequence(const std::vector<std::vector<uint8_t>>& units);

struct Mp4Info {
  bool opened = false;
  int videoStreams = 0;
  int audioStreams = 0;
  std::string videoCodec, audioCodec;
  int width = 0, height = 0;
  int sampleRate = 0;
  double duration = 0;          // s, of the file
  double videoStart = 0;        // s, first video packet
  double audioStart = 0;        // s, first audio packet
  int videoFrames = 0;
  int videoKeyFrames = 0;
  std::optional<Yuv420> middleFrame;  // the decoded picture nearest the middle
  std::vector<int16_t> audioPcm;      // decoded audio, first channel
};
Mp4Info ProbeMp4(const std::string& path);

}  // namespace zvmorvik::testing
