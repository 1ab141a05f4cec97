// Voiced test signals of known pitch and the measures that judge a pitch or
// tempo change: harmonic bursts (a harmonic series with gaps, which noise
// suppressors keep as speech) and an f0 estimate over the voiced parts.
// Mono 16-bit PCM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo::test {

// Harmonic bursts at `f0` Hz: `on_ms` of sound (10 harmonics with 1/k
// amplitudes, 10 ms raised-cosine edges, peak near `peak_dbfs`) then `off_ms`
// of silence, repeated for `seconds`.
std::vector<int16_t> MakeHarmonicBursts(int rate, double f0, double seconds, int on_ms = 300, int off_ms = 100,
                                        double peak_dbfs = -8.0);

// f0 (Hz, 60..600) of a window by its real cepstrum: the strongest quefrency
// peak (the harmonic spacing), insensitive to the spectral envelope
// (formant shifts, resonances), refined by the waveform's autocorrelation
// near that period; 0 for a silent window.
double EstimateF0Cepstrum(const int16_t* x, size_t n, int rate);

// Median f0 (EstimateF0Cepstrum) of the 100 ms windows (hop 50 ms) of `x`
// from sample `skip` on whose level lies within 10 dB of the loudest window;
// 0 when there are none. With `lowpass_hz` > 0 the signal is low-passed there
// first (4th order), so the low resolved harmonics that carry the pitch
// decide, not a strong resonance above them.
double MedianVoicedF0(const std::vector<int16_t>& x, int rate, size_t skip = 0, double lowpass_hz = 0.0);

}  // namespace kivo::test
