// Helpers of the music reader tests: a recording decode callback and a
// loop that decodes a reader to its end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/effects/music/audio_file_reader.h"

namespace kivo::test {

class RecordingCallback : public zvmorvik::audio::AudioDecodeCallback {
 public:
  void OnDecodeData(zvmorvik::AudioFrame* frame) override {
    ++frames;
    last_rate = frame->sample_rate;
    last_channels = frame->channels;
    max_frame_bytes = std::max(max_frame_bytes, frame->length);
    const auto* s = reinterpret_cast<const int16_t*>(frame->data);
    pcm.insert(pcm.end(), s, s + frame->length / 2);
    if (ended) data_after_end = true;
  }
  void OnDecodeError(int32_t c, const std::string& m) override {
    ++errors;
    code = c;
    msg = m;
  }
  void OnDecodeEndOfFile() override { ended = true; }

  std::vector<int16_t> pcm;
  int frames = 0;
  int errors = 0;
  int32_t code = 0;
  std::string msg;
  bool ended = false;
  bool data_after_end = false;
  uint32_t last_rate = 0;
  uint32_t last_channels = 0;
  int32_t max_frame_bytes = 0;
};

// Decodes until the end, an error or `max_steps` steps.
inline void DecodeAll(zvmorvik::audio::AudioFileReader& reader, RecordingCallback& cb, int max_steps = 200000) {
  for (int i = 0; i < max_steps && !cb.ended && cb.errors == 0; ++i) reader.Decode();
}

}  // namespace kivo::test
