// The start parameters of a piece of background music and the receiver of
// its events. AudioBGMParams is a plain value (copy it freely);
// AudioBGMNotifyCallback implementations are called on the music players'
// threads and must be thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace zvmorvik {

struct AudioBGMParams {
  virtual ~AudioBGMParams() = default;

  // A file path, a file:// URL, a network URL or a media URI.
  std::string path;
  // Extra plays after the first; 0 plays once; a negative value keeps looping.
  int32_t loopCount = 0;
  // Mix the music into the published (sent) audio.
  bool publish = false;
  // The whole decoded file is expected to fit in memory.
  bool isShortFile = false;
  // Load and decode without starting output or reporting a start.
  bool preload = false;
};

}  // namespace zvmorvik

namespace zvmorvik::audio {

// Every operation has an empty body: implement what you need.
class AudioBGMNotifyCallback {
 public:
  virtual ~AudioBGMNotifyCallback() = default;
  // Output begins (err_code 0, empty msg) or the start failed.
  virtual void OnPlayStart(int64_t /*id*/, int32_t /*err_code*/, const std::string& /*msg*/) {}
  // Play position and total duration, both in ms.
  virtual void OnPlayProgress(int64_t /*id*/, int64_t /*cur_ms*/, int64_t /*total_ms*/) {}
  // A loop restarted; loop_remain is the loop counter after decrementing.
  virtual void OnPlayLoop(int64_t /*id*/, int64_t /*loop_remain*/) {}
  // The music finished (err_code 0, empty msg) or decoding failed.
  virtual void OnPlayEnd(int64_t /*id*/, int32_t /*err_code*/, const std::string& /*msg*/) {}
};

}  // namespace zvmorvik::audio
