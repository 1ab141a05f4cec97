// Test-signal kit: real signals to feed audio code and the figures a
// listener would judge its output by. Shared by every audio test.
//
// All PCM here is interleaved signed 16-bit. Measures work on mono
// signals (pass one channel, e.g. through TakeChannel). Levels are in dB
// relative to full scale (32768).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo::test {

using Pcm = std::vector<int16_t>;

// ---- Signals ---------------------------------------------------------------

// A sine of `hz` at `amp_dbfs` (peak), every channel equal.
Pcm MakeTone(int rate, double hz, double seconds, double amp_dbfs = -6.0, int channels = 1);

// An exponential sine sweep from f0 to f1 Hz at `amp_dbfs` (peak), mono.
Pcm MakeSweep(int rate, double f0, double f1, double seconds, double amp_dbfs = -6.0);

// Seeded white noise with the given RMS level, mono.
Pcm MakeNoise(int rate, double seconds, double rms_dbfs, uint32_t seed = 1);

// About 7.8 s of English speech (made once with a speech synthesiser,
// checked in as tests/support/data/speech_16k.wav, peak -3 dBFS),
// converted to `rate`, mono.
Pcm LoadSpeech(int rate = 16000);

// Path of a file under tests/support/data/.
std::string TestDataPath(const std::string& name);

// Converts mono or interleaved PCM between rates (high-quality sinc; the
// result has round(n * to / from) frames, delay compensated).
Pcm Resample(const Pcm& in, int from_rate, int to_rate, int channels = 1);

// One channel of interleaved PCM.
Pcm TakeChannel(const Pcm& in, int channels, int channel);

// ---- WAV files (RIFF PCM 16-bit, or 32-bit float converted) -----------------

bool ReadWav(const std::string& path, Pcm* pcm, int* rate, int* channels);
bool WriteWav(const std::string& path, const Pcm& pcm, int rate, int channels);

// ---- Measures ---------------------------------------------------------------

// RMS level in dBFS (-inf clamped to -200 for silence).
double RmsDbfs(const int16_t* x, size_t n);
inline double RmsDbfs(const Pcm& x) { return RmsDbfs(x.data(), x.size()); }

// Peak absolute sample.
int PeakAbs(const int16_t* x, size_t n);

// THD+N of a tone at `hz`: the residual after removing DC and the
// least-squares sine/cosine at `hz`, relative to that sinusoid, in dB
// (more negative is cleaner). Skip any start-up transient before calling.
double ThdNDb(const int16_t* x, size_t n, int rate, double hz);
inline double ThdNDb(const Pcm& x, int rate, double hz) { return ThdNDb(x.data(), x.size(), rate, hz); }

// The frequency (Hz) of the strongest component, refined between FFT bins.
double DominantFrequency(const int16_t* x, size_t n, int rate);

// Amplitude (linear, full scale 1.0 = 32768) of the `hz` component of `x`,
// by a Goertzel filter over the whole block.
double ToneAmplitude(const int16_t* x, size_t n, int rate, double hz);

// A tone as heard through a call, in 100 ms windows (a stretched or
// concealed packet spoils only the window it falls in): the windows above
// -40 dBFS, and how many of them hold `hz` within `tolerance_hz` with THD+N
// under `thd_limit_db`.
struct ToneWindows {
  int audible = 0;
  int clean = 0;
};
ToneWindows CountToneWindows(const int16_t* x, size_t n, int rate, double hz, double tolerance_hz = 30.0,
                             double thd_limit_db = -20.0);
inline ToneWindows CountToneWindows(const Pcm& x, int rate, double hz) {
  return CountToneWindows(x.data(), x.size(), rate, hz);
}

// The lag (in samples, 0..max_lag) at which `sig` best matches `ref`
// (sig[i + lag] ~ ref[i]), by normalised cross-correlation.
int FindDelay(const int16_t* ref, size_t nref, const int16_t* sig, size_t nsig, int max_lag);
inline int FindDelay(const Pcm& ref, const Pcm& sig, int max_lag) {
  return FindDelay(ref.data(), ref.size(), sig.data(), sig.size(), max_lag);
}

// Peak normalised cross-correlation (-1..1) at the lag FindDelay picks.
double CorrelationAtBestLag(const int16_t* ref, size_t nref, const int16_t* sig, size_t nsig, int max_lag);

// SNR of `sig` against `ref` after finding the delay (0..max_lag) and the
// least-squares gain: 10 log10(energy of ref / energy of error) over the
// overlap, in dB.
double SnrAfterAlignmentDb(const int16_t* ref, size_t nref, const int16_t* sig, size_t nsig, int max_lag);
inline double SnrAfterAlignmentDb(const Pcm& ref, const Pcm& sig, int max_lag) {
  return SnrAfterAlignmentDb(ref.data(), ref.size(), sig.data(), sig.size(), max_lag);
}

// Pearson correlation of the frame energies (frames of `frame_len`) of two
// already aligned signals, over their common length. 1 means the loudness
// contour is the same (what survives concealment and loss).
double EnvelopeCorrelation(const int16_t* ref, size_t nref, const int16_t* sig, size_t nsig, size_t frame_len);

// Largest jump between neighbouring samples (a click detector for
// otherwise smooth signals such as low tones).
int MaxStep(const int16_t* x, size_t n);

// A click at the same place of every block (a buzz at the block rate): the
// mean |second difference| at each phase of `period` frames, from frame
// `from` on (all channels of interleaved PCM), the largest over the median.
// About 1 for speech or music without one; far above 1 with one.
double PeriodicStepRatio(const Pcm& y, size_t from, size_t period, size_t channels = 1);

}  // namespace kivo::test
