// UlmaPackager: wraps encoded frames and Reed-Solomon repair packets into
// version 3 ULMA packets, keeping the stream's running sample timestamp.
// Used on the local stream's thread only. Output frames borrow the
// packager's buffer until its next call.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/engine/audio_frame.h"

namespace zvmorvik::audio {

// A new packager starts from it; a destroyed one raises it to its own
// timestamp, so the header timestamp never goes back within the process.
extern std::atomic<uint32_t> g_timestamp_samples;

class UlmaPackager {
 public:
  static constexpr int kPacketBufferSize = 2080;

  UlmaPackager();
  virtual ~UlmaPackager();
  UlmaPackager(const UlmaPackager&) = delete;
  UlmaPackager& operator=(const UlmaPackager&) = delete;

  // The codec is always taken; rate, channels and bits when 1 or more. A
  // frame length other than 20 or 40 ms and a rate the header cannot label
  // (anything but 8, 16, 32 and 48 kHz) are refused and logged: the current
  // value stays.
  void SetParam(uint32_t codec_format, int sample_rate, int channels, int bits_per_sample,
                int frame_len_ms);
  // Audio packet: type 0, flags 0xBF, energy TLV, one length-prefixed
  // payload. `out` is untouched when the input has no bytes.
  void PackEncodedFrame(AudioFrame& in, AudioFrame& out);
  // FEC packet: type 2, flags 0x0E, the repair packet as payload.
  void PackFECFrame(AudioFrame& in, AudioFrame& out);

  // Header labels: duration code 1 for 20 ms, 2 for 40 ms, else 0; rate
  // index 6 for 32000, 2 for 16000, 7 for 48000, else 0.
  static uint8_t DurationCode(uint32_t frame_len_ms);
  static uint8_t RateIndex(uint32_t sample_rate);

  uint32_t codec_format() const { return codec_format_; }
  uint32_t sample_rate() const { return sample_rate_; }
  uint32_t channels() const { return channels_; }
  uint32_t frame_len_ms() const { return frame_len_ms_; }
  uint32_t timestamp_samples() const { return timestamp_samples_; }

 private:
  uint32_t codec_format_ = 11;
  uint32_t sample_rate_ = 48000;
  uint32_t channels_ = 1;
  uint32_t bits_per_sample_ = 16;
  uint32_t frame_len_ms_ = 20;
  uint32_t timestamp_samples_;
  uint32_t log_counts_[4] = {};  // per message: the first of every 3000 is logged
  uint8_t packet_buf_[kPacketBufferSize];
};

}  // namespace zvmorvik::audio
