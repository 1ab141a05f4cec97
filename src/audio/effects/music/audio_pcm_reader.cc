/*
 * Serves an already decoded clip from memory through the reader interface. The constructor copies
 * the clip into a ring of exactly its size, and a template frame carries the format and the number
 * of bytes to request. Decode reads by that template, and SeekTo moves the read position and
 * adjusts the request.
 */
#include "audio/effects/music/audio_pcm_reader.h"

namespace zvmorvik::audio {

AudioPcmReader::AudioPcmReader(const std::shared_ptr<AudioFrame>& clip)
    : ring_(clip != nullptr ? clip->length : 0) {
  if (clip == nullptr) return;
  ring_.WriteData(clip.get());
  template_.CopyInfo(clip.get());
  clip_bytes_ = clip->length;
}

bool AudioPcmReader::Open(const std::string& /*path*/) { return true; }

// No samples are converted; this changes the template's format, which also drives the time and
// byte calculations.
void AudioPcmReader::SetOutputAudioParameters(_ZVESampleRate rate, _ZVEChannelsPerSample channels, int32_t bits) {
  template_.sample_rate = static_cast<uint32_t>(rate);
  template_.channels = static_cast<uint32_t>(channels);
  template_.bits_per_sample = static_cast<uint32_t>(bits);
}

int64_t AudioPcmReader::BytesPerSecond() const {
  return static_cast<int64_t>(template_.sample_rate) * template_.channels * template_.bits_per_sample / 8;
}

void AudioPcmReader::Decode() {
  if (callback_ == nullptr) return;
  bool delivered = false;
  // The lambda runs inside ReadData, so `delivered` is settled when it returns. A read that hands
  // over nothing means the end.
  ring_.ReadData(&template_, [&](AudioFrame* frame) {
    delivered = true;
    callback_->OnDecodeData(frame);
  });
  if (!delivered) callback_->OnDecodeEndOfFile();
}

bool AudioPcmReader::SeekTo(int64_t ms) {
  const int64_t bytes_per_second = BytesPerSecond();
  const int64_t frame_bytes = static_cast<int64_t>(template_.channels) * template_.bits_per_sample / 8;
  // At 48000 Hz, stereo, 16-bit, a second is 192000 bytes, so 1500 ms gives byte 288000. Rounding
  // down to the 4-byte frame keeps the channels aligned.
  int64_t target = bytes_per_second * ms / 1000;
  // Whole sample frames, inside the clip.
  if (frame_bytes > 0) target -= target % frame_bytes;
  if (target < 0) target = 0;
  if (target > clip_bytes_) target = clip_bytes_;
  // MoveReadPos takes a distance, so the bytes already read are subtracted; a seek backwards gives
  // a negative one.
  ring_.MoveReadPos(static_cast<int>(target - ring_.GetTotalReadedDataPos()));
  // The next Decode hands over the rest of the clip from here.
  const int rest = ring_.AvailableReadSize();
  if (rest > 0) template_.request_bytes = static_cast<uint32_t>(rest);
  return true;
}

int64_t AudioPcmReader::GetDuration(const char* /*path*/) {
  const int64_t bytes_per_second = BytesPerSecond();
  if (bytes_per_second == 0) return 0;
  // Readable plus free bytes make up the ring's size, so the duration does not shrink as the clip
  // is read.
  return static_cast<int64_t>(ring_.AvailableReadSize() + ring_.AvailableWriteSize()) * 1000 / bytes_per_second;
}

}  // namespace zvmorvik::audio
