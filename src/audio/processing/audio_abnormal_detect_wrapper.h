// AudioAbnormalDetectWrapper: runs the capture abnormality detector on every
// captured buffer. It takes interleaved 16-bit PCM of any buffer size,
// reframes it to 20 ms through a byte ring, analyses the first channel,
// polls the detector every 100 frames (2 s) and counts what the polls found.
// It switches itself off, until the format changes, when its calls keep
// costing 2 ms or more.
//
// Threading: Process runs on the capture (audio I/O) thread; after the first
// buffer of a format it neither allocates nor locks. `enable` is written and
// the five counters are read from any thread without a lock (atomics).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace zvmorvik::waveaudiodetect {
class WaveAudioAbnormalDetectInterface;
}

namespace zvmorvik::audio {

class RingBuffer;

class AudioAbnormalDetectWrapper {
 public:
  static constexpr int32_t kRingBytes = 16384;
  static constexpr uint32_t kPollFrames = 100;
  static constexpr int32_t kSlowBalanceLimit = 101;

  AudioAbnormalDetectWrapper();
  ~AudioAbnormalDetectWrapper();
  AudioAbnormalDetectWrapper(const AudioAbnormalDetectWrapper&) = delete;
  AudioAbnormalDetectWrapper& operator=(const AudioAbnormalDetectWrapper&) = delete;

  // `length` in bytes of interleaved 16-bit samples.
  void Process(unsigned char* data, unsigned length, unsigned sample_rate, unsigned channels);

  int GetLongSilentStatus() const;
  int GetMagnitudeOverloadStatus() const;
  int GetSamplelostStatus() const;
  // 0, or -1 for a mode other than 0 and 1 (the mode is kept).
  int SetWorkMode(int mode);

  // The device's enableDeviceAbnormalDetection switch.
  std::atomic<bool> enable{true};
  std::atomic<uint32_t> detection_count{0};         // polls
  std::atomic<uint32_t> long_silence_count{0};      // polls that found long silence
  std::atomic<uint32_t> magnitude_overload_count{0};
  std::atomic<uint32_t> sample_lost_count{0};
  // The last poll's bits: 1 long silence, 2 magnitude overload, 4 sample lost.
  std::atomic<uint32_t> detection_state{0};

  // For tests (capture thread only).
  uint64_t frames() const { return frames_; }
  bool ready() const { return ready_; }
  bool disabled_for_cost() const { return disabled_for_cost_; }
  const waveaudiodetect::WaveAudioAbnormalDetectInterface& detector() const { return *detector_; }

 private:
  void ProcessInternal(const unsigned char* frame, unsigned length, unsigned channels);

  std::unique_ptr<waveaudiodetect::WaveAudioAbnormalDetectInterface> detector_;
  bool ready_ = false;
  bool disabled_for_cost_ = false;
  int32_t slow_balance_ = 0;
  uint32_t frame_samples_ = 0;
  uint32_t sample_rate_ = 0;
  uint32_t channels_ = 0;
  uint64_t frames_ = 0;
  std::unique_ptr<RingBuffer> ring_;
  std::vector<unsigned char> frame_;
  std::vector<int16_t> left_, right_;
};

}  // namespace zvmorvik::audio
