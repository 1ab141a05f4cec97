// The Opus glue beside libopus called directly with the same settings: the
// project's encoder class (48 kHz mono, 51200 bit/s, the class's defaults)
// against opus_encoder_create/opus_encode configured the same way, and the
// jitter buffer's decoder class against opus_decoder_create/opus_decode, on
// one second of a speech-like signal in 20 ms frames. One iteration is one
// frame; the ratio is the glue's overhead (target: at most 5 %). Quality:
// the SNR of the decoded signal against the encoder input after aligning
// the codec delay, in dB (the same for both when the glue changes nothing).
#include <opus/opus.h>

#include <cmath>
#include <vector>

#include "audio/codec/opus_decoder.h"
#include "audio/codec/opus_encoder_sw.h"
#include "audio/engine/audio_frame.h"
#include "support/peer.h"

namespace {

using namespace zvmorvik;         // NOLINT
using namespace zvmorvik::audio;  // NOLINT

constexpr int kRate = 48000;
constexpr int kFrame = 960;
constexpr int kBitrate = 51200;

std::vector<int16_t> Speechlike() {
  std::vector<int16_t> pcm(kRate);
  uint32_t seed = 1;
  for (int i = 0; i < kRate; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / kRate;
    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
    pcm[i] = static_cast<int16_t>(env * (6000 * std::sin(2 * M_PI * 180 * t) + 2500 * std::sin(2 * M_PI * 720 * t)) +
                                  static_cast<int>(seed >> 22) - 512);
  }
  return pcm;
}

// The libopus encoder set up as the project's class sets its own.
::OpusEncoder* RawEncoder() {
  int error = 0;
  ::OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &error);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(kBitrate));
  opus_encoder_ctl(enc, OPUS_SET_VBR(0));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(1));
  opus_encoder_ctl(enc, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_SUPERWIDEBAND));
  return enc;
}

bool OpenOwn(OpusEncoderSW& encoder) {
  AudioEncoderParams p;
  p.sample_rate = kRate;
  p.channels = 1;
  p.bitrate = kBitrate;
  p.frame_len_ms = 20;
  return encoder.Open(p) == 0;
}

// All 50 packets of the second, encoded once by libopus.
std::vector<std::vector<uint8_t>> Packets(const std::vector<int16_t>& pcm) {
  ::OpusEncoder* enc = RawEncoder();
  std::vector<std::vector<uint8_t>> packets;
  uint8_t buf[1500];
  for (int i = 0; i + kFrame <= kRate; i += kFrame) {
    const int n = opus_encode(enc, pcm.data() + i, kFrame, buf, sizeof buf);
    packets.emplace_back(buf, buf + (n > 0 ? n : 0));
  }
  opus_encoder_destroy(enc);
  return packets;
}

// SNR of `decoded` against `ref` at the best lag up to 20 ms.
double AlignedSnrDb(const std::vector<int16_t>& ref, const std::vector<int16_t>& decoded) {
  double best = -100.0;
  for (int lag = 0; lag <= kFrame; lag += 1) {
    double signal = 0.0, error = 0.0;
    for (size_t i = kRate / 5; i + lag < decoded.size() && i < ref.size(); ++i) {
      const double d = static_cast<double>(decoded[i + lag]) - ref[i];
      signal += static_cast<double>(ref[i]) * ref[i];
      error += d * d;
    }
    if (error > 0.0) best = std::max(best, 10.0 * std::log10(signal / error));
  }
  return best;
}

void OwnEncode(benchmark::State& state) {
  const auto pcm = Speechlike();
  OpusEncoderSW encoder;
  if (!OpenOwn(encoder)) return state.SkipWithError("open failed");
  AudioFrame out;
  int i = 0;
  for (auto _ : state) {
    AudioFrame in(reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data()) + i * kFrame), kFrame * 2);
    if (encoder.EncodeOneFrame(in, out) != 0) return state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data);
    if (++i == kRate / kFrame) i = 0;
  }
}

void RawEncode(benchmark::State& state) {
  const auto pcm = Speechlike();
  ::OpusEncoder* enc = RawEncoder();
  uint8_t buf[1500];
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(opus_encode(enc, pcm.data() + i * kFrame, kFrame, buf, sizeof buf));
    if (++i == kRate / kFrame) i = 0;
  }
  opus_encoder_destroy(enc);
}

void OwnDecode(benchmark::State& state) {
  const auto pcm = Speechlike();
  auto packets = Packets(pcm);
  zvmorvik::audio::OpusDecoder decoder;
  std::vector<int16_t> decoded;
  auto decode = [&](size_t k, bool keep) {
    AudioFrame in(packets[k].data(), static_cast<int>(packets[k].size()));
    in.sample_rate = kRate;
    in.channels = 1;
    AudioFrame out;
    if (!decoder.DoDecode(in, out, kDecodePlain)) return false;
    if (keep) {
      const auto* s = reinterpret_cast<const int16_t*>(out.data);
      decoded.insert(decoded.end(), s, s + out.length / 2);
    }
    benchmark::DoNotOptimize(out.data);
    return true;
  };
  for (size_t k = 0; k < packets.size(); ++k) decode(k, true);
  size_t k = 0;
  for (auto _ : state) {
    if (!decode(k, false)) return state.SkipWithError("decode failed");
    if (++k == packets.size()) k = 0;
  }
  kivo_bench::Quality(state, "snr", AlignedSnrDb(pcm, decoded));
}

void RawDecode(benchmark::State& state) {
  const auto pcm = Speechlike();
  auto packets = Packets(pcm);
  int error = 0;
  ::OpusDecoder* dec = opus_decoder_create(kRate, 1, &error);
  std::vector<int16_t> out(5760), decoded;
  for (const auto& p : packets) {
    const int n = opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), out.data(), 5760, 0);
    if (n > 0) decoded.insert(decoded.end(), out.begin(), out.begin() + n);
  }
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        opus_decode(dec, packets[k].data(), static_cast<opus_int32>(packets[k].size()), out.data(), 5760, 0));
    if (++k == packets.size()) k = 0;
  }
  kivo_bench::Quality(state, "snr", AlignedSnrDb(pcm, decoded));
  opus_decoder_destroy(dec);
}

[[maybe_unused]] const bool registered = [] {
  kivo_bench::Row("opus encode 20 ms 48 kHz mono", kivo_bench::kOwn, OwnEncode)->Unit(benchmark::kMicrosecond);
  kivo_bench::Row("opus encode 20 ms 48 kHz mono", "libopus", RawEncode)->Unit(benchmark::kMicrosecond);
  kivo_bench::Row("opus decode 20 ms 48 kHz mono", kivo_bench::kOwn, OwnDecode)->Unit(benchmark::kMicrosecond);
  kivo_bench::Row("opus decode 20 ms 48 kHz mono", "libopus", RawDecode)->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
