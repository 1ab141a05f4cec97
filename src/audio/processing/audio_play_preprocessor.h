// AudioPlayPreprocessor: answers each playout request of the audio device.
// The device asks for whatever its I/O buffer holds; the preprocessor pulls
// 16-bit audio from its delegate in 10 ms pieces, keeps the surplus in a
// ring, hands over exactly the requested amount and converts it to the
// device's sample width (16-bit copy or 32-bit float). The delegate thus
// sees the same 10 ms steps it also passes to capture 3A as the echo
// reference. In low-latency mode the device's frame goes straight to the
// delegate. A change of rate or channels drops the buffered audio.
// Threads: audio I/O thread only, no locks. It allocates only when the ring
// is (re)made or grows and when the 10 ms request frame first grows.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_frame_ring_buffer.h"
#include "audio/engine/data_basic_description.h"
#include "audio/processing/audio_3a_delegates.h"

namespace zvmorvik::audio {

class AudioPlayPreprocessor {
 public:
  // init:lowLatency:
  AudioPlayPreprocessor(std::weak_ptr<AudioPlayPreprocessedDelegate> delegate, int64_t lowLatency);
  AudioPlayPreprocessor(const AudioPlayPreprocessor&) = delete;
  AudioPlayPreprocessor& operator=(const AudioPlayPreprocessor&) = delete;

  // Fills the device's frame (rate, channels, bits, data and length set).
  // The frame is left as it was when not enough audio can be had.
  void getData(AudioFrame* frame);

  // Exactly channels × samples × bits / 8 bytes from the ring, topped up
  // from the delegate; an empty frame when that much cannot be had. The
  // frame borrows the ring's bytes until the next ring call.
  AudioFrame getDelegateDataByRingBuffer(const DataBasicDescription& description, int samplesPerChannel);
  void writeToRingBufferFromDelegate(const DataBasicDescription& description);
  void initializeHelpBuffer(const DataBasicDescription& description);
  // Bytes of 10 ms in the description's format.
  static int helperBufferLengthBytes(const DataBasicDescription& description);
  void resetIfDataDescriptionChanged(const DataBasicDescription& description);
  // Copies 16-bit audio into `dst` in its width: 16-bit bytes, or floats for
  // 32 bits (as many as fit in dst); other widths get nothing.
  static void fillBufferWithBitsFormatedData(const AudioFrame& src, AudioFrame* dst);

  bool isLowLatencyModeEnabled() const { return isLowLatencyModeEnabled_ != 0; }
  const DataBasicDescription& getDataDescription() const { return getDataDescription_; }
  int readableBytes() const { return ringBuffer_ ? ringBuffer_->GetReadableBytes() : 0; }

 private:
  std::unique_ptr<AudioFrameRingBuffer> ringBuffer_;
  AudioFrame getDelegateDataHelpBuffer_;
  int32_t getDataLengthBytes_ = 0;
  std::weak_ptr<AudioPlayPreprocessedDelegate> delegate_;
  int64_t isLowLatencyModeEnabled_ = 0;
  DataBasicDescription getDataDescription_;
};

}  // namespace zvmorvik::audio
