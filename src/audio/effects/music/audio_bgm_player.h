// AudioBGMPlayer: the background-music player. This file declares the parts
// of it that need no player object: the process-wide clip cache, the reader
// choice, the path clean-up and the duration query by path.
// The statics may be called from any thread: the cache locks itself and
// every reader made here belongs to its caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/effects/music/audio_file_reader.h"
#include "audio/effects/music/lru_cache.h"
#include "audio/engine/audio_frame.h"

namespace zvmorvik::audio {

class AudioBGMPlayer {
 public:
  // Clips a play left fully decoded, keyed by the location exactly as the
  // player received it; 10 entries; never destroyed.
  static LruCache<std::string, std::shared_ptr<AudioFrame>>& bgm_cache_;

  // A cached clip → an AudioPcmReader (not opened); else an AudioFFmpeg that
  // opened the location (already open); else an AudioFileReaderApple (not
  // opened). Never null.
  static std::unique_ptr<AudioFileReader> CreateFileReader(const std::string& path);
  // The path without a leading "file://" in any letter case.
  static std::string TrimFileScheme(const std::string& path);
  // Duration in ms on the caller's thread; -1 when the location cannot be
  // opened. A "CopyRightMusic://" location is not opened.
  static int64_t GetDurationByPath(const std::string& path);
};

}  // namespace zvmorvik::audio
