// Music files for the reader tests and benchmarks, written with
// libavformat/libavcodec, and a reference decoder (a bare libavformat +
// libavcodec + libswresample loop) with a marker detector.
// The signal is a run of "marker" tones: segment k (250 ms each) is a sine
// at 400 + 100 * (k mod 16) Hz, amplitude 0.5 (right channel 0.4), as 16-bit
// samples. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::test {

enum class MusicFormat { kWav16, kWavFloat, kFlac, kAdts, kM4a, kMp3, kOggVorbis };

struct MusicSpec {
  MusicFormat format = MusicFormat::kWav16;
  int sample_rate = 48000;
  int channels = 2;
  double seconds = 2.0;
  // Band-limited noise (below about 3 kHz, the same in every channel) in
  // place of the marker tones: a signal that lines up with itself at one lag
  // only, for checks of where a seek lands.
  bool noise = false;
};

constexpr int kMarkerSegmentMs = 250;
int MarkerFrequency(int segment);
// The file's own samples (16-bit interleaved) before encoding: the marker
// tones, or the noise.
std::vector<int16_t> MarkerSignal(const MusicSpec& music);
// Writes the file; false (with the reason on stderr) when it cannot.
bool WriteMusicFile(const std::string& path, const MusicSpec& music);
const char* MusicExtension(MusicFormat format);

// Decodes the whole file to 48 kHz stereo 16-bit, after a backward seek to
// `seek_ms` (as the FFmpeg reader seeks) when it is >= 0. Empty on failure.
std::vector<int16_t> BareDecode(const std::string& path, int64_t seek_ms = -1);

// The marker segment (mod 16) that dominates each 20 ms frame of 48 kHz
// stereo 16-bit PCM (left channel), -1 where no marker dominates.
std::vector<int> DetectMarkers(const std::vector<int16_t>& stereo48k);

}  // namespace kivo::test
