// AudioFFmpeg: the music reader that demuxes and decodes with FFmpeg; a thin
// facade over ZVCAudioffmpegImpl (see audio_ffmpeg_player.h).
// Used by one thread at a time (its player's).
#pragma once

#include <memory>

#include "audio/effects/music/audio_ffmpeg_player.h"
#include "audio/effects/music/audio_file_reader.h"

namespace zvmorvik::audio {

class AudioFFmpeg : public AudioFileReader {
 public:
  AudioFFmpeg();
  ~AudioFFmpeg() override = default;
  AudioFFmpeg(const AudioFFmpeg&) = delete;
  AudioFFmpeg& operator=(const AudioFFmpeg&) = delete;

  bool Open(const std::string& path) override;
  bool OpenMemory(bool memory_mode);
  void Close() override;
  bool SeekTo(int64_t ms) override;
  void SetOutputAudioParameters(_ZVESampleRate rate, _ZVEChannelsPerSample channels, int32_t bits) override;
  void SetDecodeDataCallback(AudioDecodeCallback* callback) override;
  void SetFfmpegDataCb(FFmpegMemoryInterface* memory_interface);
  void Decode() override;
  int64_t GetDuration(const char* path) override;

  ZVCAudioffmpegImpl* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<ZVCAudioffmpegImpl> impl_;
};

}  // namespace zvmorvik::audio
