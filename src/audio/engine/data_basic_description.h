// DataBasicDescription: the sample format of a PCM stream (rate, channels,
// bits per sample). A plain value, copied freely between threads.
#pragma once

#include <cstdint>

namespace zvmorvik::audio {

class DataBasicDescription {
 public:
  DataBasicDescription() = default;
  DataBasicDescription(int32_t rate, int32_t ch, int32_t bits)
      : sample_rate(rate), channels(ch), bits_per_sample(bits) {}
  virtual ~DataBasicDescription() = default;
  DataBasicDescription(const DataBasicDescription&) = default;
  DataBasicDescription& operator=(const DataBasicDescription&) = default;

  bool operator==(const DataBasicDescription& other) const {
    return sample_rate == other.sample_rate && channels == other.channels &&
           bits_per_sample == other.bits_per_sample;
  }

  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t bits_per_sample = 0;
};

}  // namespace zvmorvik::audio
