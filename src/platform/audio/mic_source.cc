#include "platform/audio/mic_source.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/audio/riff_wav.h"

namespace kivo::platform {

namespace {

constexpr double kPi = 3.14159265358979323846;

class WavMicSource : public MicSource {
 public:
  WavMicSource(std::vector<int16_t> samples, int channels, MicEndMode end_mode)
      : samples_(std::move(samples)),
        channels_(static_cast<uint32_t>(channels)),
        frames_(static_cast<int64_t>(samples_.size() / static_cast<size_t>(channels))),
        end_mode_(end_mode) {}

  bool Read(int64_t pos, int16_t* dst, uint32_t frames, uint32_t channels) override {
    if (pos < 0) pos = 0;
    if (end_mode_ == MicEndMode::kStop && pos >= frames_) return false;
    uint32_t done = 0;
    while (done < frames) {
      int64_t at = pos + done;
      if (end_mode_ == MicEndMode::kLoop) at %= frames_;
      if (at >= frames_) {  // past the end: silence
        memset(dst + static_cast<size_t>(done) * channels, 0,
               static_cast<size_t>(frames - done) * channels * sizeof(int16_t));
        break;
      }
      const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(frames - done, frames_ - at));
      ConvertChannels(&samples_[static_cast<size_t>(at) * channels_], channels_,
                      dst + static_cast<size_t>(done) * channels, channels, n);
      done += n;
    }
    return true;
  }

 private:
  const std::vector<int16_t> samples_;
  const uint32_t channels_;
  const int64_t frames_;
  const MicEndMode end_mode_;
};

uint64_t SplitMix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

class GeneratorMicSource : public MicSource {
 public:
  GeneratorMicSource(const MicGeneratorConfig& c, int rate) : c_(c), rate_(rate) {
    const double full = 32767.0 * std::pow(10.0, c.level_dbfs / 20.0);
    // Uniform noise of RMS r spans ±r·√3.
    amp_ = c.kind == MicGeneratorConfig::Kind::kNoise ? full * std::sqrt(3.0) : full;
    sweep_frames_ = std::max<int64_t>(1, std::llround(c.sweep_seconds * rate));
  }

  bool Read(int64_t pos, int16_t* dst, uint32_t frames, uint32_t channels) override {
    for (uint32_t i = 0; i < frames; ++i) {
      const int16_t v = Sample(pos + i);
      for (uint32_t ch = 0; ch < channels; ++ch) dst[static_cast<size_t>(i) * channels + ch] = v;
    }
    return true;
  }

 private:
  int16_t Sample(int64_t n) const {
    double v = 0.0;
    switch (c_.kind) {
      case MicGeneratorConfig::Kind::kZero:
        return 0;
      case MicGeneratorConfig::Kind::kSine: {
        // Phase reduced modulo one cycle in exact integer steps where possible.
        const double t = static_cast<double>(n) / rate_;
        const double cycles = c_.hz * t;
        v = amp_ * std::sin(2.0 * kPi * (cycles - std::floor(cycles)));
        break;
      }
      case MicGeneratorConfig::Kind::kChirp: {
        const double t = static_cast<double>(n % sweep_frames_) / rate_;
        const double len = static_cast<double>(sweep_frames_) / rate_;
        const double cycles = c_.hz * t + (c_.hz_end - c_.hz) * t * t / (2.0 * len);
        v = amp_ * std::sin(2.0 * kPi * (cycles - std::floor(cycles)));
        break;
      }
      case MicGeneratorConfig::Kind::kNoise: {
        const uint64_t r = SplitMix64(c_.seed * 0x100000001B3ull + static_cast<uint64_t>(n));
        const double u = static_cast<double>(r >> 11) * (1.0 / 9007199254740992.0);  // [0, 1)
        v = amp_ * (2.0 * u - 1.0);
        break;
      }
    }
    return static_cast<int16_t>(std::clamp(std::lrint(v), -32768l, 32767l));
  }

  const MicGeneratorConfig c_;
  const int rate_;
  double amp_ = 0.0;
  int64_t sweep_frames_ = 1;
};

}  // namespace

bool ConvertToRate(const WavAudio& in, int rate, std::vector<int16_t>* out) {
  const uint32_t ch = static_cast<uint32_t>(in.channels);
  if (in.sample_rate == rate) {
    out->resize(in.samples.size());
    for (size_t i = 0; i < in.samples.size(); ++i) (*out)[i] = FloatToS16(in.samples[i]);
    return true;
  }
  int err = 0;
  SpeexResamplerState* st = speex_resampler_init(ch, static_cast<spx_uint32_t>(in.sample_rate),
                                                 static_cast<spx_uint32_t>(rate), SPEEX_RESAMPLER_QUALITY_MAX, &err);
  if (!st) return false;
  speex_resampler_skip_zeros(st);  // drop the filter's delay at the start
  const spx_uint32_t latency = static_cast<spx_uint32_t>(speex_resampler_get_input_latency(st));
  const uint64_t in_frames = in.frames();
  const uint64_t want = (in_frames * static_cast<uint64_t>(rate) + in.sample_rate / 2) / in.sample_rate;
  std::vector<float> result;
  result.reserve(static_cast<size_t>((want + 64) * ch));
  std::vector<float> chunk(8192 * ch);
  std::vector<float> zeros(static_cast<size_t>(latency + 16) * ch, 0.0f);
  auto run = [&](const float* src, uint64_t frames) {
    while (frames > 0) {
      spx_uint32_t in_len = static_cast<spx_uint32_t>(std::min<uint64_t>(frames, 4096));
      spx_uint32_t out_len = 8192;
      speex_resampler_process_interleaved_float(st, src, &in_len, chunk.data(), &out_len);
      result.insert(result.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(out_len) * ch);
      src += static_cast<size_t>(in_len) * ch;
      frames -= in_len;
      if (in_len == 0 && out_len == 0) break;
    }
  };
  run(in.samples.data(), in_frames);
  run(zeros.data(), latency + 16);  // flush the tail out of the filter
  speex_resampler_destroy(st);
  result.resize(std::min<size_t>(result.size(), static_cast<size_t>(want) * ch), 0.0f);
  out->resize(result.size());
  for (size_t i = 0; i < result.size(); ++i) (*out)[i] = FloatToS16(result[i]);
  return !out->empty();
}


void ConvertChannels(const int16_t* src, uint32_t src_channels, int16_t* dst, uint32_t dst_channels,
                     uint32_t frames) {
  if (src_channels == dst_channels) {
    memcpy(dst, src, static_cast<size_t>(frames) * src_channels * sizeof(int16_t));
  } else if (src_channels == 1) {
    for (uint32_t i = 0; i < frames; ++i) dst[2 * i] = dst[2 * i + 1] = src[i];
  } else {
    for (uint32_t i = 0; i < frames; ++i)
      dst[i] = static_cast<int16_t>((static_cast<int32_t>(src[2 * i]) + src[2 * i + 1]) / 2);
  }
}

int LoadMicWav(const std::string& path, int rate, MicEndMode end_mode, std::unique_ptr<MicSource>* out) {
  // A file at the card's rate (what a host that converts beforehand gives)
  // is only read; one at another rate is read as float for the converter.
  WavPcm16 pcm;
  const int read = ReadWavFileS16(path, &pcm);
  if (read != kWavOk) return read;
  if (pcm.sample_rate == rate) {
    const int channels = pcm.channels;
    *out = std::make_unique<WavMicSource>(std::move(pcm.samples), channels, end_mode);
    return kWavOk;
  }
  WavAudio audio;
  const int r = ReadWavFile(path, &audio);
  if (r != kWavOk) return r;
  std::vector<int16_t> samples;
  if (!ConvertToRate(audio, rate, &samples)) return kWavUnsupportedRate;
  *out = std::make_unique<WavMicSource>(std::move(samples), audio.channels, end_mode);
  return kWavOk;
}

std::unique_ptr<MicSource> MakeGeneratorSource(const MicGeneratorConfig& config, int rate) {
  return std::make_unique<GeneratorMicSource>(config, rate);
}

PushMicSource::PushMicSource(int channels, size_t capacity_frames)
    : channels_(channels == 2 ? 2 : 1),
      ring_(std::max<size_t>(capacity_frames, 1) * static_cast<size_t>(channels == 2 ? 2 : 1)),
      capacity_(std::max<size_t>(capacity_frames, 1)) {}

size_t PushMicSource::Push(const int16_t* samples, size_t frames) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  const uint64_t tail = tail_.load(std::memory_order_acquire);
  const size_t n = std::min<size_t>(frames, capacity_ - static_cast<size_t>(head - tail));
  for (size_t i = 0; i < n; ++i) {
    const size_t slot = static_cast<size_t>((head + i) % capacity_) * static_cast<size_t>(channels_);
    for (int c = 0; c < channels_; ++c) ring_[slot + static_cast<size_t>(c)] = samples[i * static_cast<size_t>(channels_) + static_cast<size_t>(c)];
  }
  head_.store(head + n, std::memory_order_release);
  return n;
}

size_t PushMicSource::queued_frames() const {
  return static_cast<size_t>(head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire));
}

bool PushMicSource::Read(int64_t, int16_t* dst, uint32_t frames, uint32_t channels) {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  const uint64_t head = head_.load(std::memory_order_acquire);
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(frames, head - tail));
  const uint32_t ch = static_cast<uint32_t>(channels_);
  for (uint32_t i = 0; i < n; ++i) {
    const size_t slot = static_cast<size_t>((tail + i) % capacity_) * ch;
    ConvertChannels(&ring_[slot], ch, dst + static_cast<size_t>(i) * channels, channels, 1);
  }
  if (n < frames) {
    memset(dst + static_cast<size_t>(n) * channels, 0, static_cast<size_t>(frames - n) * channels * sizeof(int16_t));
    underrun_frames_.fetch_add(frames - n, std::memory_order_relaxed);
  }
  tail_.store(tail + n, std::memory_order_release);
  return true;
}

}  // namespace kivo::platform
