#include "platform/audio/mic_source.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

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

// A WAV file at another rate than the card's, converted as the card reads
// it. Converting a long file whole when it is loaded (a minutes-long speech
// track) cost seconds of CPU before the first cycle and held float copies
// of it; here each read converts only the frames it takes, from the file's
// 16-bit samples. The converter is speexdsp at its desktop quality (80
// taps): the microphone feeds a voice chain, and that is what a sound card's
// own rate converter gives it. Its delay is removed, so converted frame n is
// the file's instant n / rate.
//
// Reads continue the converter's stream. A read elsewhere (the clock jumped
// past dropped cycles, the loop wrapped, a new anchor) runs the stream on
// to it when it is near, or else restarts the converter a little before it
// at a frame where the two rates' grids meet, its history refilled from the
// file: either way the frames are those of one conversion of the whole file.
class ResampledWavMicSource : public MicSource {
 public:
  ResampledWavMicSource(std::vector<int16_t> samples, int channels, int in_rate, int rate, MicEndMode end_mode)
      : samples_(std::move(samples)),
        channels_(static_cast<uint32_t>(channels)),
        in_frames_(static_cast<int64_t>(samples_.size() / static_cast<size_t>(channels))),
        end_mode_(end_mode),
        scratch_(static_cast<size_t>(kChunk) * channels_),
        zeros_(static_cast<size_t>(kZeroFrames) * channels_, 0) {
    out_frames_ = (in_frames_ * rate + in_rate / 2) / in_rate;
    int err = 0;
    st_ = speex_resampler_init(channels_, static_cast<spx_uint32_t>(in_rate), static_cast<spx_uint32_t>(rate),
                               SPEEX_RESAMPLER_QUALITY_DESKTOP, &err);
    if (!st_) return;
    speex_resampler_skip_zeros(st_);
    // The grids meet every in_step input and out_step output frames.
    const int64_t g = std::gcd(static_cast<int64_t>(in_rate), static_cast<int64_t>(rate));
    in_step_ = in_rate / g;
    out_step_ = rate / g;
    // Restarted this many grid steps early, the filter has seen the file's
    // own frames (twice its input delay) by the frame that is read.
    const int64_t history = 2 * static_cast<int64_t>(speex_resampler_get_input_latency(st_)) + 1;
    history_steps_ = (history + in_step_ - 1) / in_step_;
  }
  ~ResampledWavMicSource() override {
    if (st_) speex_resampler_destroy(st_);
  }
  ResampledWavMicSource(const ResampledWavMicSource&) = delete;
  ResampledWavMicSource& operator=(const ResampledWavMicSource&) = delete;

  bool ok() const { return st_ != nullptr && out_frames_ > 0; }

  bool Read(int64_t pos, int16_t* dst, uint32_t frames, uint32_t channels) override {
    if (pos < 0) pos = 0;
    if (end_mode_ == MicEndMode::kStop && pos >= out_frames_) return false;
    uint32_t done = 0;
    while (done < frames) {
      int64_t at = pos + done;
      if (end_mode_ == MicEndMode::kLoop) at %= out_frames_;
      if (at >= out_frames_) {  // past the end: silence
        memset(dst + static_cast<size_t>(done) * channels, 0,
               static_cast<size_t>(frames - done) * channels * sizeof(int16_t));
        break;
      }
      const uint32_t n = static_cast<uint32_t>(std::min<int64_t>({static_cast<int64_t>(frames - done), out_frames_ - at, kChunk}));
      if (at != next_out_) MoveTo(at);
      Convert(n);
      ConvertChannels(scratch_.data(), channels_, dst + static_cast<size_t>(done) * channels, channels, n);
      done += n;
    }
    return true;
  }

 private:
  static constexpr int64_t kChunk = 4096;       // frames converted per step
  static constexpr int64_t kZeroFrames = 256;   // fed past the file's end
  static constexpr int64_t kRunOnFrames = 48000;  // a nearer jump ahead runs the stream on

  void MoveTo(int64_t at) {
    if (at < next_out_ || at - next_out_ > kRunOnFrames) {
      const int64_t step = std::max<int64_t>(0, at / out_step_ - history_steps_);
      speex_resampler_reset_mem(st_);
      speex_resampler_skip_zeros(st_);
      in_pos_ = step * in_step_;
      next_out_ = step * out_step_;
    }
    while (next_out_ < at) Convert(static_cast<uint32_t>(std::min<int64_t>(at - next_out_, kChunk)));
  }

  // The next `n` (at most kChunk) converted frames into scratch_.
  void Convert(uint32_t n) {
    uint32_t made = 0;
    while (made < n) {
      const bool past_end = in_pos_ >= in_frames_;
      const int16_t* src = past_end ? zeros_.data() : &samples_[static_cast<size_t>(in_pos_) * channels_];
      spx_uint32_t in_len = static_cast<spx_uint32_t>(past_end ? kZeroFrames : std::min<int64_t>(in_frames_ - in_pos_, kChunk));
      spx_uint32_t out_len = n - made;
      speex_resampler_process_interleaved_int(st_, src, &in_len, &scratch_[static_cast<size_t>(made) * channels_],
                                              &out_len);
      if (in_len == 0 && out_len == 0) {  // cannot happen with room on both sides; never spin
        memset(&scratch_[static_cast<size_t>(made) * channels_], 0,
               static_cast<size_t>(n - made) * channels_ * sizeof(int16_t));
        break;
      }
      in_pos_ += in_len;
      made += out_len;
    }
    next_out_ += n;
  }

  const std::vector<int16_t> samples_;
  const uint32_t channels_;
  const int64_t in_frames_;
  const MicEndMode end_mode_;
  int64_t out_frames_ = 0;
  SpeexResamplerState* st_ = nullptr;
  int64_t in_step_ = 1, out_step_ = 1, history_steps_ = 1;
  int64_t in_pos_ = 0;    // next input frame the converter takes
  int64_t next_out_ = 0;  // converted frame it gives next
  std::vector<int16_t> scratch_;
  const std::vector<int16_t> zeros_;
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
  WavPcm16 pcm;
  const int read = ReadWavFileS16(path, &pcm);
  if (read != kWavOk) return read;
  const int channels = pcm.channels;
  if (pcm.sample_rate == rate) {
    *out = std::make_unique<WavMicSource>(std::move(pcm.samples), channels, end_mode);
    return kWavOk;
  }
  auto source = std::make_unique<ResampledWavMicSource>(std::move(pcm.samples), channels, pcm.sample_rate, rate,
                                                        end_mode);
  if (!source->ok()) return kWavUnsupportedRate;
  *out = std::move(source);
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
