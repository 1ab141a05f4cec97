// AudioFileReader: the music player's decoder interface, and
// AudioDecodeCallback, the receiver of what a reader decodes.
// A reader is used by one thread at a time (its player's); it calls the
// callback on that thread, inside Decode, before Decode returns.
#pragma once

#include <cstdint>
#include <string>

#include "audio/effects/audio_effector_types.h"
#include "audio/engine/audio_frame.h"

namespace zvmorvik::audio {

class AudioDecodeCallback {
 public:
  virtual ~AudioDecodeCallback() = default;
  // One block of PCM in the output format; the frame stays the reader's and
  // is valid only during the call.
  virtual void OnDecodeData(AudioFrame* frame) = 0;
  virtual void OnDecodeError(int32_t code, const std::string& msg) = 0;
  virtual void OnDecodeEndOfFile() = 0;
};

class AudioFileReader {
 public:
  virtual ~AudioFileReader() = default;
  // Prepares to decode the location; true on success.
  virtual bool Open(const std::string& path) = 0;
  // Stops reading.
  virtual void Close() = 0;
  // Continues decoding from this time (ms).
  virtual bool SeekTo(int64_t ms) = 0;
  // Format of the PCM handed to the callback.
  virtual void SetOutputAudioParameters(_ZVESampleRate rate, _ZVEChannelsPerSample channels, int32_t bits) = 0;
  // Receiver of the decoded data; not owned, must outlive the reader's use.
  virtual void SetDecodeDataCallback(AudioDecodeCallback* callback) = 0;
  // Decodes one step and reports it through the callback before returning:
  // data, an error or the end of the file.
  virtual void Decode() = 0;
  // Duration in ms of what was opened (the argument is not used).
  virtual int64_t GetDuration(const char* path) = 0;
};

}  // namespace zvmorvik::audio
