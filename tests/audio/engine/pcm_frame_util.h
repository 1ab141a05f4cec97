// Frame builders shared by the track, mixer, converter and resampler tests.
#pragma once

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/engine/audio_frame.h"

namespace kivo::test {

// An owned 16-bit frame holding a copy of `samples` (interleaved).
inline zvmorvik::AudioFrame PcmFrame(const std::vector<int16_t>& samples, uint32_t rate, uint32_t channels,
                                     uint32_t timestamp_ms = 0) {
  zvmorvik::AudioFrame frame(static_cast<int>(samples.size() * 2));
  if (!samples.empty()) std::memcpy(frame.data, samples.data(), samples.size() * 2);
  frame.length = static_cast<int>(samples.size() * 2);
  frame.sample_rate = rate;
  frame.channels = channels;
  frame.bits_per_sample = 16;
  frame.timestamp_ms = timestamp_ms;
  return frame;
}

inline std::vector<int16_t> PcmSamples(const zvmorvik::AudioFrame& frame) {
  if (frame.data == nullptr || frame.length < 2) return {};
  const auto* p = reinterpret_cast<const int16_t*>(frame.data);
  return std::vector<int16_t>(p, p + frame.length / 2);
}

// `count` samples of a sine continuing from sample `start`.
inline std::vector<int16_t> SineSamples(int count, double amplitude, double freq, int rate, int start = 0) {
  std::vector<int16_t> out(count);
  for (int i = 0; i < count; ++i) {
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * freq * (start + i) / rate)));
  }
  return out;
}

// Interleaves two channels.
inline std::vector<int16_t> Interleave(const std::vector<int16_t>& left, const std::vector<int16_t>& right) {
  std::vector<int16_t> out(left.size() * 2);
  for (size_t i = 0; i < left.size(); ++i) {
    out[2 * i] = left[i];
    out[2 * i + 1] = right[i];
  }
  return out;
}

// A requesting frame (format only, no data).
inline zvmorvik::AudioFrame FormatFrame(uint32_t rate, uint32_t channels, uint32_t frame_len_ms) {
  zvmorvik::AudioFrame frame;
  frame.sample_rate = rate;
  frame.channels = channels;
  frame.bits_per_sample = 16;
  frame.frame_len_ms = frame_len_ms;
  return frame;
}

}  // namespace kivo::test
