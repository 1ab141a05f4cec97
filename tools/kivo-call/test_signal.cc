/*
 * Builds the melody note by note and appends each to the WAV until the asked length is reached.
 * One generator, started from the seed, draws every length and pitch, so equal arguments give
 * equal samples.
 */
#include "kivo-call/test_signal.h"

#include <cmath>
#include <vector>

#include "platform/audio/riff_wav.h"
#include "platform/audio/virtual_audio_hardware.h"

namespace kivocall {

bool WriteTestSignalWav(const std::string& path, uint32_t seconds, uint32_t seed) {
  // At the sound card's own rate: nothing to convert when the card starts.
  constexpr int kRate = kivo::platform::VirtualAudioHardware::kSampleRate;
  constexpr double kPi = 3.14159265358979323846;
  kivo::platform::WavFileWriter wav;
  if (!wav.Open(path, kRate, 1)) return false;
  uint32_t state = seed * 2654435761u + 12345u;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / 16777216.0;  // 0..1
  };
  const size_t total = static_cast<size_t>(seconds) * kRate;
  std::vector<int16_t> note;
  size_t written = 0;
  double phase = 0;
  while (written < total) {
    // Notes of 80..300 ms between 220 and 1760 Hz, with a short gap.
    const size_t len = static_cast<size_t>((0.08 + 0.22 * next()) * kRate);
    const double hz = 220.0 * std::pow(2.0, 3.0 * next());
    const size_t gap = static_cast<size_t>(0.03 * kRate);
    // Zeroes both parts; the loop fills only the first `len` samples, which leaves the gap silent.
    note.assign(len + gap, 0);
    for (size_t i = 0; i < len; ++i) {
      // Half a sine wave, so a note swells from 0 and fades back without a click; the peak is 0.3
      // * 32767, about 9830.
      const double env = std::sin(kPi * static_cast<double>(i) / static_cast<double>(len));
      phase += 2 * kPi * hz / kRate;
      note[i] = static_cast<int16_t>(std::lround(0.3 * 32767.0 * env * std::sin(phase)));
    }
    // Cuts the last note so that exactly `total` samples are written.
    const size_t n = std::min(note.size(), total - written);
    if (!wav.Append(note.data(), n)) return false;
    written += n;
  }
  wav.Close();
  return true;
}

}  // namespace kivocall
