// What the video decode fuzz targets share: a delegate that counts the
// decoder's answers, and the cut of the input after its first byte into
// frames at 0xFF 0xFE 0xFD markers, each handed over as a ZVSFrame (the
// first one a key frame, 40 ms apart).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "video/codec/zvi_video_decoder.h"
#include "video/codec/zvs_frame.h"

namespace kivo::fuzz {

class CountingDelegate : public zvmorvik::ZVIVideoDecoderDelegate {
 public:
  void onDecodeFrame(const kivo::platform::CMSampleBufferRef&, int64_t, int64_t, uint64_t, uint64_t, uint64_t, uint8_t,
                     uint64_t) override {
    ++answers;
  }
  size_t answers = 0;
};

// Calls push(frame) for every frame of data[1..size), in order.
template <typename Push>
void ForEachFrame(const uint8_t* data, size_t size, Push push) {
  size_t begin = 1;
  size_t index = 0;
  for (size_t i = 1; i <= size; ++i) {
    const bool cut = i + 3 <= size && data[i] == 0xFF && data[i + 1] == 0xFE && data[i + 2] == 0xFD;
    if (!cut && i != size) continue;
    auto frame = std::make_shared<zvmorvik::ZVSFrame>();
    frame->frameType = index == 0 ? 0 : 1;
    frame->pts = 40 * index;
    frame->dts = 40 * index;
    frame->frameData = zvmorvik::ZVCopyOnWriteBuffer(data + begin, i - begin);
    push(frame);
    ++index;
    begin = i + 3;
    i += 2;
  }
}

}  // namespace kivo::fuzz
