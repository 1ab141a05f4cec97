// Helpers for the decode-path tests: plain libavcodec decoding of a test
// stream (the reference), packed I420 pictures taken from pixel buffers,
// PSNR, and recording decoder delegates.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/media/core_video.h"
#include "video/codec/zvi_video_decoder.h"
#include "video/codec/zvs_frame.h"
#include "video/h264_fixtures.h"

namespace kivo::test {

// Packed I420 picture.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v;
  bool operator==(const Picture&) const = default;
};

// Every picture of the stream by the encoder's pts, decoded by libavcodec
// (H.264, or HEVC) with its defaults.
std::map<int64_t, Picture> ReferenceDecode(const std::vector<EncodedFrame>& frames, bool hevc = false);
// The source picture `i` of the test pattern.
Picture PatternPicture(int width, int height, int i);
// NV12 or I420 buffer -> packed I420.
Picture FromPixelBuffer(const platform::CVPixelBufferRef& buffer);
// PSNR of all three planes (dB); 99 for identical pictures.
double Psnr(const Picture& a, const Picture& b);

// The decoder's frame for an encoded frame: pts = encoder pts x 40 ms + base,
// dts = decode index x 40 ms + base.
zvmorvik::ZVSFramePtr ToZVSFrame(const EncodedFrame& f, size_t decodeIndex, uint64_t base = 1000);

class RecordingDecoderDelegate : public zvmorvik::ZVIVideoDecoderDelegate {
 public:
  struct Entry {
    int64_t frameType;
    int64_t codec;
    uint64_t frameIndex;
    uint64_t pts;
    uint64_t error;
    Picture picture;
    platform::OSType format = 0;
    uint64_t dts = 0;
    uint8_t rotation = 0;
  };
  void onDecodeFrame(const platform::CMSampleBufferRef& sample, int64_t frameType, int64_t codec, uint64_t frameIndex,
                     uint64_t pts, uint64_t dts, uint8_t rotation, uint64_t error) override;
  std::vector<Entry> Entries();
  size_t Pictures();
  size_t Errors();

  bool keepPictures = true;

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

class RecordingNotify : public zvmorvik::ZVINotifyDelegate {
 public:
  struct Event {
    int32_t code;
    std::string message;
  };
  void onNotifyEvent(int32_t code, const json::Object& params) override;
  std::vector<Event> Events();
  int Count(int32_t code);

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace kivo::test
