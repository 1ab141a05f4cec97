// The virtual microphone's sources: a WAV file held in memory (converted to
// the card's rate as it is read), a signal generator, or a queue a test pushes frames into. A source
// is read on an audio I/O thread by the card (never concurrently: the card
// serialises reads); Push() of the queue may run on any one other thread.
// Reading never allocates, blocks or logs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivo::platform {

// What a WAV source does after its last frame.
enum class MicEndMode { kSilence, kLoop, kStop };

// How a source's read position moves: kConsume advances only when a unit
// renders the microphone; kWallClock follows the card's clock whether or
// not anyone captures. kDefault is kConsume with the manual clock and
// kWallClock otherwise.
enum class MicTimeline { kDefault, kConsume, kWallClock };

struct MicGeneratorConfig {
  enum class Kind { kZero, kSine, kChirp, kNoise };
  Kind kind = Kind::kZero;
  double hz = 1000.0;           // sine frequency; chirp start frequency
  double hz_end = 8000.0;       // chirp end frequency
  double sweep_seconds = 1.0;   // chirp length; the chirp repeats
  double level_dbfs = -6.0;     // sine/chirp: peak; noise: RMS
  uint64_t seed = 1;            // noise
  int channels = 1;             // 1 or 2 (the same signal on both)
};

class MicSource {
 public:
  virtual ~MicSource() = default;
  // Writes `frames` frames with `channels` (1 or 2) interleaved samples into
  // `dst`, starting at source frame `pos` (a source with its own order, such
  // as the push queue, ignores it). False once the source stopped
  // delivering (the WAV end mode kStop): `dst` is then left untouched.
  virtual bool Read(int64_t pos, int16_t* dst, uint32_t frames, uint32_t channels) = 0;
  virtual bool UsesPosition() const { return true; }
};

// Loads `path`. A file at `rate` is only copied; one at another rate is
// converted to it as it is read (speexdsp, desktop quality, its delay
// removed so the converted signal is not delayed), so loading costs no
// more for a long file than reading it. Returns a WavResult (riff_wav.h);
// `out` is set only on success.
int LoadMicWav(const std::string& path, int rate, MicEndMode end_mode, std::unique_ptr<MicSource>* out);

std::unique_ptr<MicSource> MakeGeneratorSource(const MicGeneratorConfig& config, int rate);

// A bounded single-producer queue of frames (1 or 2 channels).
class PushMicSource : public MicSource {
 public:
  PushMicSource(int channels, size_t capacity_frames);
  // Producer side. Returns the frames accepted (less when full).
  size_t Push(const int16_t* samples, size_t frames);
  size_t queued_frames() const;
  // Consumer side; an underrun delivers zeros for the missing frames.
  bool Read(int64_t pos, int16_t* dst, uint32_t frames, uint32_t channels) override;
  bool UsesPosition() const override { return false; }
  uint64_t underrun_frames() const { return underrun_frames_.load(std::memory_order_relaxed); }
  int channels() const { return channels_; }

 private:
  const int channels_;
  std::vector<int16_t> ring_;  // capacity_frames × channels
  const size_t capacity_;
  std::atomic<uint64_t> head_{0};  // frames written
  std::atomic<uint64_t> tail_{0};  // frames read
  std::atomic<uint64_t> underrun_frames_{0};
};

// Copies `frames` frames from `src_channels` to `dst_channels`: mono is
// duplicated, stereo to mono is (L+R)/2.
void ConvertChannels(const int16_t* src, uint32_t src_channels, int16_t* dst, uint32_t dst_channels,
                     uint32_t frames);

}  // namespace kivo::platform
