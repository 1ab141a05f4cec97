// AudioAbnormalDetectWrapper: analyses captured buffers for abnormalities
// (long silence, overload, lost samples). This least form detects nothing:
// Process is a no-op and the counters stay 0. Process runs on the audio I/O
// thread; the counters are read atomically from any thread; the enable
// switch is written from the device's control loop.
#pragma once

#include <atomic>
#include <cstdint>

namespace zvmorvik::audio {

class AudioAbnormalDetectWrapper {
 public:
  AudioAbnormalDetectWrapper() = default;
  ~AudioAbnormalDetectWrapper() = default;
  AudioAbnormalDetectWrapper(const AudioAbnormalDetectWrapper&) = delete;
  AudioAbnormalDetectWrapper& operator=(const AudioAbnormalDetectWrapper&) = delete;

  void Process(unsigned char* /*data*/, unsigned /*length*/, unsigned /*sample_rate*/, unsigned /*channels*/) {}

  std::atomic<bool> enable{false};
  std::atomic<uint32_t> detection_count{0};
  std::atomic<uint32_t> long_silence_count{0};
  std::atomic<uint32_t> magnitude_overload_count{0};
  std::atomic<uint32_t> sample_lost_count{0};
  std::atomic<uint32_t> detection_state{0};
};

}  // namespace zvmorvik::audio
