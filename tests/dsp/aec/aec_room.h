// A seeded room for echo canceller tests and benchmarks: the far end played
// with a bulk delay (which may jump once) through a decaying tail (T60 about
// 150 ms, cut at 60 ms), plus -60 dBFS noise and an optional near talker.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/test_signals.h"

namespace kivo::test {

// Capture at `rate`: echo of `far` (bulkMs late, bulkMs + jumpMs from sample
// jumpAt on) + noise + talk (may be shorter or empty).
inline Pcm RoomCapture(const Pcm& far, const Pcm& talk, int rate, int bulkMs, int jumpMs, size_t jumpAt) {
  const int taps = rate * 60 / 1000;
  std::vector<double> h(taps);
  uint32_t seed = 2024;
  for (int k = 0; k < taps; ++k) {
    seed = seed * 1664525u + 1013904223u;
    h[k] = 0.3 * std::exp(-6.9 * k / (0.15 * rate)) * ((seed >> 8) / 8388608.0 - 1.0);
  }
  h[0] += 0.6;
  const Pcm noise = MakeNoise(rate, static_cast<double>(far.size()) / rate + 1, -60.0, 77);
  Pcm capture(far.size());
  for (size_t i = 0; i < far.size(); ++i) {
    const size_t bulk = static_cast<size_t>((bulkMs + (i >= jumpAt ? jumpMs : 0)) * rate / 1000);
    double e = noise[i] + (i < talk.size() ? talk[i] : 0);
    for (int k = 0; k < taps; ++k)
      if (i >= bulk + k) e += h[k] * far[i - bulk - k];
    capture[i] = static_cast<int16_t>(std::lround(std::clamp(e, -32768.0, 32767.0)));
  }
  return capture;
}

// Visits each 20 ms frame of the clean talker in [t0, t1) seconds where the
// talker speaks, with the output's delay found by cross-correlation with the
// talker: f(talker energy, the least-squares gain of the talker in the output
// frame, the output frame's energy). Echo, uncorrelated with the talker,
// does not move the gain. False when the span holds nothing to measure.
template <typename F>
bool ForTalkerFrames(const Pcm& out, const Pcm& talk, double t0, double t1, int rate, F&& f) {
  const size_t from = static_cast<size_t>(t0 * rate);
  const size_t to = std::min(static_cast<size_t>(t1 * rate), talk.size());
  if (from >= to || from >= out.size()) return false;
  const size_t lag =
      static_cast<size_t>(FindDelay(talk.data() + from, to - from, out.data() + from, out.size() - from, rate / 20));
  const size_t w = static_cast<size_t>(rate / 50);
  for (size_t p = from; p + w <= to && p + lag + w <= out.size(); p += w) {
    if (RmsDbfs(talk.data() + p, w) < -45.0) continue;
    double x = 0, e = 0, o = 0;
    for (size_t i = p; i < p + w; ++i) {
      x += static_cast<double>(out[i + lag]) * talk[i];
      e += static_cast<double>(talk[i]) * talk[i];
      o += static_cast<double>(out[i + lag]) * out[i + lag];
    }
    f(e, std::max(0.0, x / (e + 1)), o);
  }
  return true;
}

// How much of a near talker an echo canceller's output keeps, echo left in it
// aside, over [t0, t1) seconds of the clean talker: per talker frame the
// talker's share of the output, summed as energy against the talker's (dB).
// A plain level over the talker's frames counts echo let through as talker.
inline double TalkerKeptDb(const Pcm& out, const Pcm& talk, double t0, double t1, int rate) {
  double kept = 0, all = 0;
  const bool any = ForTalkerFrames(out, talk, t0, t1, rate, [&](double e, double g, double) {
    kept += g * g * e;
    all += e;
  });
  if (!any) return -100.0;
  return 10 * std::log10((kept + 1) / (all + 1));
}

// What a listener hears of the talker against whatever else the output holds
// while the talker speaks (echo left, noise, the talker's own distortion):
// per talker frame the talker's share of the output over the rest, clamped
// to [-10, 35] dB and averaged. Unlike a segmental SNR against the clean
// talker, a level change (the gain control's lift) does not count.
inline double TalkerOverRestDb(const Pcm& out, const Pcm& talk, double t0, double t1, int rate) {
  double sum = 0;
  int frames = 0;
  ForTalkerFrames(out, talk, t0, t1, rate, [&](double e, double g, double o) {
    const double kept = g * g * e;
    sum += std::clamp(10 * std::log10((kept + 1) / (std::max(0.0, o - kept) + 1)), -10.0, 35.0);
    ++frames;
  });
  return frames ? sum / frames : -10.0;
}

}  // namespace kivo::test
