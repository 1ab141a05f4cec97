/*
 * Serves playout requests of any size from a delegate that is asked for 10 ms at a time. getData
 * checks the format, getDelegateDataByRingBuffer works out the bytes needed,
 * writeToRingBufferFromDelegate tops up the ring, and the result is converted into the device's
 * frame. getDataLengthBytes_ carries the current request between these steps, so it must be set
 * before the top-up.
 */
#include "audio/processing/audio_play_preprocessor.h"

#include <cstring>

#include "audio/engine/pcm_utils.h"

namespace zvmorvik::audio {

// The delegate is held weakly and locked for each call, so this object does not keep it alive.
AudioPlayPreprocessor::AudioPlayPreprocessor(std::weak_ptr<AudioPlayPreprocessedDelegate> delegate,
                                             int64_t lowLatency)
    : delegate_(std::move(delegate)), isLowLatencyModeEnabled_(lowLatency) {}

void AudioPlayPreprocessor::getData(AudioFrame* frame) {
  if (frame == nullptr || frame->data == nullptr || frame->length < 1) return;
  if (isLowLatencyModeEnabled_ != 0) {
    if (auto delegate = delegate_.lock()) delegate->onGetDataToPlayPreprocess(frame);
    return;
  }
  // The width is fixed at 16 because the delegate's audio is 16-bit; the device's own width
  // matters only for the sample count and the final conversion.
  const DataBasicDescription description(static_cast<int32_t>(frame->sample_rate),
                                         static_cast<int32_t>(frame->channels), 16);
  resetIfDataDescriptionChanged(description);
  const int64_t bytes_per_frame = static_cast<int64_t>(frame->channels) * frame->bits_per_sample / 8;
  // A 4096-byte stereo float buffer has 2 * 32 / 8 = 8 bytes per frame, so 512 samples per
  // channel, which need 2048 bytes of 16-bit audio.
  const int samples = bytes_per_frame >= 1 ? static_cast<int>(frame->length / bytes_per_frame) : 0;
  AudioFrame data = getDelegateDataByRingBuffer(description, samples);
  if (data.data != nullptr && data.length > 0) fillBufferWithBitsFormatedData(data, frame);
}

AudioFrame AudioPlayPreprocessor::getDelegateDataByRingBuffer(const DataBasicDescription& description,
                                                              int samplesPerChannel) {
  if (description.sample_rate <= 0 || description.channels <= 0 || description.bits_per_sample <= 0 ||
      samplesPerChannel < 1) {
    return AudioFrame();
  }
  // Computed in 64 bits so a large request cannot overflow before the capacity check.
  const int64_t bytes =
      static_cast<int64_t>(description.channels) * samplesPerChannel * description.bits_per_sample / 8;
  if (bytes < 1 || bytes > AudioFrameRingBuffer::kDefaultMaxCapacity) return AudioFrame();
  getDataLengthBytes_ = static_cast<int32_t>(bytes);
  writeToRingBufferFromDelegate(description);
  // When the delegate gave too little, nothing is read and the bytes stay in the ring for the next
  // request.
  if (ringBuffer_ && ringBuffer_->GetReadableBytes() >= getDataLengthBytes_) {
    return ringBuffer_->Read(getDataLengthBytes_);
  }
  return AudioFrame();
}

void AudioPlayPreprocessor::writeToRingBufferFromDelegate(const DataBasicDescription& description) {
  if (!ringBuffer_) ringBuffer_ = std::make_unique<AudioFrameRingBuffer>();
  const int held = ringBuffer_->GetReadableBytes();
  if (held >= getDataLengthBytes_) return;
  const int piece = helperBufferLengthBytes(description);
  if (piece <= 0) return;
  const int missing = getDataLengthBytes_ - held;
  // Rounds up to whole pieces. At 48 kHz stereo a piece is 1920 bytes: a 2048-byte request on an
  // empty ring takes two and leaves 1792, so the next such request takes only one.
  const int pieces = missing / piece + (missing % piece != 0 ? 1 : 0);
  for (int i = 0; i < pieces; ++i) {
    auto delegate = delegate_.lock();
    if (!delegate) return;
    // Set up again for each piece, because the delegate gets a writable frame and may have changed
    // its length or format.
    initializeHelpBuffer(description);
    if (getDelegateDataHelpBuffer_.length < 1) return;
    // A delegate that leaves the frame untouched thus adds silence, not the previous piece.
    std::memset(getDelegateDataHelpBuffer_.data, 0, static_cast<size_t>(getDelegateDataHelpBuffer_.length));
    delegate->onGetDataToPlayPreprocess(&getDelegateDataHelpBuffer_);
    if (getDelegateDataHelpBuffer_.data != nullptr && getDelegateDataHelpBuffer_.length > 0) {
      ringBuffer_->Write(getDelegateDataHelpBuffer_);
    }
  }
}

void AudioPlayPreprocessor::initializeHelpBuffer(const DataBasicDescription& description) {
  const int bytes = helperBufferLengthBytes(description);
  AudioFrame& help = getDelegateDataHelpBuffer_;
  help.sample_rate = static_cast<uint32_t>(description.sample_rate);
  help.channels = static_cast<uint32_t>(description.channels);
  help.bits_per_sample = 16;
  help.frame_len_ms = 10;
  if (bytes < 1 || !help.ReSize(bytes)) {
    // A length of 0 tells writeToRingBufferFromDelegate to stop asking.
    help.length = 0;
    return;
  }
  help.length = bytes;
  help.samples_per_channel = static_cast<uint32_t>(description.sample_rate / 100);
}

int AudioPlayPreprocessor::helperBufferLengthBytes(const DataBasicDescription& description) {
  const int64_t bytes = static_cast<int64_t>(description.sample_rate) * description.channels *
                        (description.bits_per_sample / 8) * 10 / 1000;
  // Returning 0 makes the top-up ask for nothing.
  if (bytes < 0 || bytes > AudioFrameRingBuffer::kDefaultMaxCapacity) return 0;
  return static_cast<int>(bytes);
}

void AudioPlayPreprocessor::resetIfDataDescriptionChanged(const DataBasicDescription& description) {
  // The ring test makes the first call create one even if the description equals the default.
  if (description == getDataDescription_ && ringBuffer_) return;
  getDataDescription_ = description;
  ringBuffer_ = std::make_unique<AudioFrameRingBuffer>();
}

void AudioPlayPreprocessor::fillBufferWithBitsFormatedData(const AudioFrame& src, AudioFrame* dst) {
  if (dst == nullptr || dst->data == nullptr || src.data == nullptr || src.bits_per_sample != 16) return;
  if (dst->bits_per_sample == 16) {
    // Limited by capacity, so a source longer than the destination is cut; dst's length is not
    // changed.
    const int n = src.length < dst->capacity ? src.length : dst->capacity;
    std::memcpy(dst->data, src.data, static_cast<size_t>(n));
  } else if (dst->bits_per_sample == 32) {
    // Each 2-byte sample becomes a 4-byte float: 2048 source bytes give 1024 samples and need 4096
    // bytes of room.
    int samples = src.length / 2;
    const int room = dst->capacity / 4;
    if (samples > room) samples = room;
    SInt16ToFixedPoint(reinterpret_cast<const short*>(src.data), reinterpret_cast<float*>(dst->data), samples);
  }
}

}  // namespace zvmorvik::audio
