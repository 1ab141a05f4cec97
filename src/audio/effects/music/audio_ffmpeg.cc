/*
 * Forwards each reader call to one decoder object made at construction; without that object, calls
 * return false or -1, or do nothing.
 */
#include "audio/effects/music/audio_ffmpeg.h"

namespace zvmorvik::audio {

AudioFFmpeg::AudioFFmpeg() : impl_(std::make_shared<ZVCAudioffmpegImpl>()) {}

bool AudioFFmpeg::Open(const std::string& path) { return impl_ != nullptr && impl_->Open(path); }

// True reads through ReadMemory without seeking, false through Read and Seek; SetFfmpegDataCb must
// come first, or the open meets the end of input.
bool AudioFFmpeg::OpenMemory(bool memory_mode) { return impl_ != nullptr && impl_->OpenMemory(memory_mode); }

void AudioFFmpeg::Close() {
  // Clears only the duration and opened flag, so SeekTo then fails; the FFmpeg contexts last until
  // the next open or destruction.
  if (impl_ != nullptr) impl_->Close();
}

bool AudioFFmpeg::SeekTo(int64_t ms) { return impl_ != nullptr && impl_->SeekTo(ms); }

// Set before the first Decode: the resampler built then keeps its format until a seek or reopen.
void AudioFFmpeg::SetOutputAudioParameters(_ZVESampleRate rate, _ZVEChannelsPerSample channels, int32_t bits) {
  if (impl_ != nullptr) impl_->SetOutputAudioParameters(rate, channels, bits);
}

void AudioFFmpeg::SetDecodeDataCallback(AudioDecodeCallback* callback) {
  if (impl_ != nullptr) impl_->SetDecodeDataCallback(callback);
}

void AudioFFmpeg::SetFfmpegDataCb(FFmpegMemoryInterface* memory_interface) {
  if (impl_ != nullptr) impl_->SetFfmpegDataCb(memory_interface);
}

void AudioFFmpeg::Decode() {
  if (impl_ != nullptr) impl_->Decode();
}

int64_t AudioFFmpeg::GetDuration(const char* path) { return impl_ != nullptr ? impl_->GetDuration(path) : -1; }

}  // namespace zvmorvik::audio
