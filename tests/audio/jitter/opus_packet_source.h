// Test helper: encodes 48 kHz PCM (mono or stereo) into 20 ms Opus frames,
// as received ULMA packets (the real-time buffers) or as bare encoded
// frames carrying their format (the live buffer).
#pragma once

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "audio/engine/audio_frame.h"
#include "audio/engine/ulma_packager.h"
#include "support/test_signals.h"

namespace zvmorvik::audio::testing {

class OpusPacketSource {
 public:
  static constexpr int kRate = 48000;
  static constexpr int kFrame = 960;  // 20 ms per channel

  explicit OpusPacketSource(kivo::test::Pcm pcm, int channels = 1) : pcm_(std::move(pcm)), channels_(channels) {
    int err = 0;
    enc_ = opus_encoder_create(kRate, channels, OPUS_APPLICATION_AUDIO, &err);
    opus_encoder_ctl(enc_, OPUS_SET_BITRATE(64000 * channels));
    packager_.SetParam(11, kRate, channels, 16, 20);
  }
  ~OpusPacketSource() { opus_encoder_destroy(enc_); }
  OpusPacketSource(const OpusPacketSource&) = delete;
  OpusPacketSource& operator=(const OpusPacketSource&) = delete;

  size_t frames() const { return pcm_.size() / (kFrame * channels_); }

  std::vector<uint8_t> Encode(size_t index) {
    std::vector<uint8_t> out(4000);
    const int n = opus_encode(enc_, pcm_.data() + (index % frames()) * kFrame * channels_, kFrame, out.data(), 4000);
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
  }

  // A received ULMA packet (type 1, raw) of frame `index`.
  AudioFrame* Ulma(size_t index) {
    std::vector<uint8_t> payload = Encode(index);
    AudioFrame in(payload.data(), static_cast<int>(payload.size()));
    in.seq = static_cast<uint16_t>(index);
    in.samples_per_channel = kFrame;
    in.energy = 3000;
    AudioFrame packed;
    packager_.PackEncodedFrame(in, packed);
    auto* f = new AudioFrame(packed.length);
    f->AppendData(packed.data, packed.length);
    f->timestamp_ms = static_cast<uint32_t>(1000 + index * 20);
    f->seq = static_cast<uint16_t>(index);
    f->packet_type = 1;
    f->source_kind = 6;
    f->has_ulma_header = 1;
    return f;
  }

  // A bare encoded frame with its format filled in (live streams).
  AudioFrame* Bare(size_t index) {
    std::vector<uint8_t> payload = Encode(index);
    auto* f = new AudioFrame(static_cast<int>(payload.size()));
    f->AppendData(payload.data(), static_cast<int>(payload.size()));
    f->timestamp_ms = static_cast<uint32_t>(1000 + index * 20);
    f->seq = static_cast<uint16_t>(index);
    f->sample_rate = kRate;
    f->channels = static_cast<uint32_t>(channels_);
    f->bits_per_sample = 16;
    f->codec_format = 11;
    f->samples_per_channel = kFrame;
    return f;
  }

 private:
  kivo::test::Pcm pcm_;
  int channels_;
  OpusEncoder* enc_ = nullptr;
  UlmaPackager packager_;
};

// Amplitude (peak, linear full scale 32768) of the `hz` component of mono
// PCM, by a Goertzel filter over the whole block.
using kivo::test::ToneAmplitude;

}  // namespace zvmorvik::audio::testing
