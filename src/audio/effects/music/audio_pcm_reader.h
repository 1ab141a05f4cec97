// AudioPcmReader: replays one fully decoded clip from the clip cache. One
// Decode hands over the whole clip in one frame, the next reports the end
// of the file. After SeekTo the next Decode hands over the rest of the clip
// from the new position.
// Used by one thread at a time (its player's).
#pragma once

#include <memory>

#include "audio/effects/music/audio_file_reader.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_track.h"

namespace zvmorvik::audio {

class AudioPcmReader : public AudioFileReader {
 public:
  // `clip` holds the whole clip, its request_bytes set to its byte length.
  explicit AudioPcmReader(const std::shared_ptr<AudioFrame>& clip);
  ~AudioPcmReader() override = default;
  AudioPcmReader(const AudioPcmReader&) = delete;
  AudioPcmReader& operator=(const AudioPcmReader&) = delete;

  bool Open(const std::string& path) override;
  void Close() override {}
  bool SeekTo(int64_t ms) override;
  void SetOutputAudioParameters(_ZVESampleRate rate, _ZVEChannelsPerSample channels, int32_t bits) override;
  void SetDecodeDataCallback(AudioDecodeCallback* callback) override { callback_ = callback; }
  void Decode() override;
  int64_t GetDuration(const char* path) override;
  int64_t BytesPerSecond() const;

 private:
  AudioTrackBase ring_;
  AudioFrame template_;
  int32_t clip_bytes_ = 0;
  AudioDecodeCallback* callback_ = nullptr;
};

}  // namespace zvmorvik::audio
