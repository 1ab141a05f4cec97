/*
 * Wraps encoded audio and repair data into packets. Both pack methods describe the header, run the
 * encoder's begin, payload and end steps into one member buffer, and point the output frame at it,
 * so the next packet overwrites the last. Audio packets advance a running sample timestamp that is
 * passed between packagers through a process-wide counter; repair packets carry the input's
 * millisecond time and leave the counter alone. When packing fails, the output frame is left as it
 * was.
 */
#include "audio/engine/ulma_packager.h"

#include <cstring>

#include "audio/format/ulma_format.h"
#include "base/log/zvc_log.h"

namespace zvmorvik::audio {

std::atomic<uint32_t> g_timestamp_samples{0};

namespace {

constexpr uint32_t kCodecOpus = 11;
constexpr uint8_t kAudioFlags = 0xBF;
constexpr uint8_t kFecFlags = 0x0E;
constexpr uint32_t kLogEvery = 3000;

// RateIndex returns 0 both for 8000 and for a rate it does not know, so its result cannot tell
// whether a rate is accepted; this list does.
bool Labelled(int sample_rate) {
  return sample_rate == 8000 || sample_rate == 16000 || sample_rate == 32000 ||
         sample_rate == 48000;
}

}  // namespace

UlmaPackager::UlmaPackager() : timestamp_samples_(g_timestamp_samples.load()) {
  std::memset(packet_buf_, 0, sizeof(packet_buf_));
}

UlmaPackager::~UlmaPackager() {
  if (timestamp_samples_ > g_timestamp_samples.load()) g_timestamp_samples = timestamp_samples_;
}

uint8_t UlmaPackager::DurationCode(uint32_t frame_len_ms) {
  if (frame_len_ms == 20) return 1;
  if (frame_len_ms == 40) return 2;
  return 0;
}

uint8_t UlmaPackager::RateIndex(uint32_t sample_rate) {
  switch (sample_rate) {
    case 32000: return 6;
    case 16000: return 2;
    case 48000: return 7;
    default: return 0;
  }
}

void UlmaPackager::SetParam(uint32_t codec_format, int sample_rate, int channels,
                            int bits_per_sample, int frame_len_ms) {
  codec_format_ = codec_format;
  // A code of 0 doubles as the test for a length the header cannot express. A negative length
  // turns into a huge unsigned one and is refused the same way. A refusal here does not stop the
  // other parameters from being taken.
  if (DurationCode(static_cast<uint32_t>(frame_len_ms)) != 0) {
    frame_len_ms_ = static_cast<uint32_t>(frame_len_ms);
  } else {
    zvf_log(kLevelWarn, __FILE__, __LINE__, __func__,
            "AudioUlmaPackager::SetParam: frame length %d ms cannot be labelled, keeping %u ms",
            frame_len_ms, frame_len_ms_);
  }
  if (sample_rate >= 1) {
    if (Labelled(sample_rate)) {
      sample_rate_ = static_cast<uint32_t>(sample_rate);
    } else {
      zvf_log(kLevelWarn, __FILE__, __LINE__, __func__,
              "AudioUlmaPackager::SetParam: sample rate %d cannot be labelled, keeping %u",
              sample_rate, sample_rate_);
    }
  }
  if (channels >= 1) channels_ = static_cast<uint32_t>(channels);
  if (bits_per_sample >= 1) bits_per_sample_ = static_cast<uint32_t>(bits_per_sample);
}

void UlmaPackager::PackEncodedFrame(AudioFrame& in, AudioFrame& out) {
  if (in.data == nullptr || in.length <= 0) {
    if (log_counts_[0]++ % kLogEvery == 0) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__,
              "AudioUlmaPackager::PackEncodedFrame: input buf invalid. [buf:%p][len:%d]",
              static_cast<void*>(in.data), in.length);
    }
    return;
  }
  // The stamp includes the present frame: starting from 0, a first 20 ms frame at 48 kHz (960
  // samples) is stamped 960. It advances even if the packet then does not fit, so later stamps
  // keep step with the audio.
  timestamp_samples_ += in.samples_per_channel;

  fmt_enc_info_s info{};
  info.size = kFmtEncInfoSize;
  info.flags = kAudioFlags;
  info.packet_type = FMT_PT_AUDIO;
  info.opt_u32 = 0;
  info.timestamp = timestamp_samples_;
  // The label knows one or two channels; a higher count is sent as 2.
  info.channels = static_cast<int8_t>(channels_ >= 2 ? 2 : 1);
  info.rate_index = RateIndex(sample_rate_);
  info.codec = codec_format_ == kCodecOpus ? FMT_CODEC_OPUS : 0;
  info.duration_code = DurationCode(frame_len_ms_);
  info.seq = in.seq;
  info.has_energy = 1;
  info.energy = in.energy;

  fmt_enc_s enc{};
  int packet_len = 0;
  fmt_enc_begin_v3(&info, packet_buf_, kPacketBufferSize, &enc);
  fmt_enc_payload_v3(&enc, in.data, in.length);
  if (fmt_enc_end_v3(&enc, &packet_len) != 0 || packet_len <= 0) {
    if (log_counts_[1]++ % kLogEvery == 0) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__,
              "AudioUlmaPackager::PackEncodedFrame: packet does not fit. [len:%d]", in.length);
    }
    return;
  }
  // The copied description goes first, so that the buffer and the types set below replace what
  // came from the input.
  out.CopyInfo(&in);
  out.SetBuffer(packet_buf_, packet_len, false);
  if (codec_format_ == kCodecOpus) out.data_type = 5;
  out.packet_type = 1;
}

void UlmaPackager::PackFECFrame(AudioFrame& in, AudioFrame& out) {
  if (in.data == nullptr || in.length <= 0) {
    if (log_counts_[2]++ % kLogEvery == 0) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__,
              "AudioUlmaPackager::PackFECFrame: input buf invalid. [buf:%p][len:%d]",
              static_cast<void*>(in.data), in.length);
    }
    return;
  }
  // Rate, codec, channels and duration stay zero from the initialisation, as a repair packet
  // describes no audio of its own.
  fmt_enc_info_s info{};
  info.size = kFmtEncInfoSize;
  info.flags = kFecFlags;
  info.packet_type = FMT_PT_FEC;
  info.seq = in.seq;
  info.timestamp = in.timestamp_ms;

  fmt_enc_s enc{};
  int packet_len = 0;
  fmt_enc_begin_v3(&info, packet_buf_, kPacketBufferSize, &enc);
  fmt_enc_payload_v3(&enc, in.data, in.length);
  if (fmt_enc_end_v3(&enc, &packet_len) != 0 || packet_len <= 0) {
    if (log_counts_[3]++ % kLogEvery == 0) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__,
              "AudioUlmaPackager::PackFECFrame: packet does not fit. [len:%d]", in.length);
    }
    return;
  }
  out.CopyInfo(&in);
  out.SetBuffer(packet_buf_, packet_len, false);
  out.packet_type = 2;
}

}  // namespace zvmorvik::audio
