// The 10 ms output record of one jitter-buffer pass. A plain value owned by
// whoever reads the buffer; not shared between threads.
#ifndef KIVO_AUDIO_JITTER_NETEQ_AUDIO_FRAME_H_
#define KIVO_AUDIO_JITTER_NETEQ_AUDIO_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zvmorvik {

struct NetEQAudioFrame {
  static constexpr size_t kMaxDataSizeSamples = 3840;

  // Back to the initial values; samples and the muted flag are left alone.
  void Reset() {
    timestamp_ = 0;
    elapsed_time_ms_ = -1;
    ntp_time_ms_ = -1;
    samples_per_channel_ = 0;
    sample_rate_hz_ = 0;
    num_channels_ = 0;
    speech_type_ = 4;
    vad_activity_ = 2;
    profile_timestamp_ms_ = 0;
  }

  uint32_t timestamp_ = 0;
  int64_t elapsed_time_ms_ = -1;
  int64_t ntp_time_ms_ = -1;
  uint64_t samples_per_channel_ = 0;
  int sample_rate_hz_ = 0;
  uint64_t num_channels_ = 0;
  int speech_type_ = 4;   // 4 = undefined
  int vad_activity_ = 2;  // 2 = not determined
  int64_t profile_timestamp_ms_ = 0;
  int16_t data_[kMaxDataSizeSamples] = {};
  bool muted_ = true;
};

}  // namespace zvmorvik

#endif  // KIVO_AUDIO_JITTER_NETEQ_AUDIO_FRAME_H_
