// Seeded rooms for echo canceller tests and benchmarks: the far end played
// with a bulk delay (which may jump once) through a room's response, plus
// -60 dBFS noise and an optional near talker.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/test_signals.h"

namespace kivo::test {

enum class Room {
  // A direct path of 0.6 at the bulk delay over a decaying tail (T60 about
  // 150 ms, cut at 60 ms): the filter finds one tap that carries most of it.
  kDominantTap,
  // No direct path: a diffuse tail from the bulk delay on, decaying
  // exponentially (RT60 200 ms, cut at 200 ms), carrying about the same
  // energy. Much of it lies beyond the filter's span.
  kDiffuse,
};

inline std::vector<double> RoomResponse(int rate, Room room) {
  const bool diffuse = room == Room::kDiffuse;
  const int taps = rate * (diffuse ? 200 : 60) / 1000;
  const double t60 = diffuse ? 0.2 : 0.15;
  std::vector<double> h(taps);
  uint32_t seed = 2024;
  double energy = 0;
  for (int k = 0; k < taps; ++k) {
    seed = seed * 1664525u + 1013904223u;
    h[k] = 0.3 * std::exp(-6.9 * k / (t60 * rate)) * ((seed >> 8) / 8388608.0 - 1.0);
    energy += h[k] * h[k];
  }
  if (!diffuse) {
    h[0] += 0.6;
    return h;
  }
  // The dominant-tap room's energy: 0.36 and its tail's.
  const double target = 0.36 + 0.09 / 3 * (0.15 * rate / (2 * 6.9));
  for (double& v : h) v *= std::sqrt(target / energy);
  return h;
}

// Capture at `rate`: echo of `far` (bulkMs late, bulkMs + jumpMs from sample
// jumpAt on) + noise + talk (may be shorter or empty).
inline Pcm RoomCapture(const Pcm& far, const Pcm& talk, int rate, int bulkMs, int jumpMs, size_t jumpAt,
                       Room room = Room::kDominantTap) {
  const std::vector<double> h = RoomResponse(rate, room);
  const int taps = static_cast<int>(h.size());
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

// The start of the 20 ms frame where `v` is loudest in its first 3 s: a far
// voice started there is at full level from its first sample.
inline size_t LoudestFrame(const Pcm& v, int rate) {
  const size_t w = static_cast<size_t>(rate / 50);
  size_t best = 0;
  double level = -200;
  for (size_t p = 0; p + w <= std::min(v.size(), static_cast<size_t>(3 * rate)); p += w) {
    const double l = RmsDbfs(v.data() + p, w);
    if (l > level) {
      level = l;
      best = p;
    }
  }
  return best;
}

// The room's echo of `far` without its bulk delay, for tests that place one
// far end at several delays: CaptureFromEcho then adds the delay, the noise
// and the talker as RoomCapture does.
inline std::vector<double> RoomEcho(const Pcm& far, int rate, Room room) {
  const std::vector<double> h = RoomResponse(rate, room);
  std::vector<double> y(far.size(), 0.0);
  for (size_t i = 0; i < far.size(); ++i) {
    double e = 0;
    const size_t n = std::min(h.size(), i + 1);
    for (size_t k = 0; k < n; ++k) e += h[k] * far[i - k];
    y[i] = e;
  }
  return y;
}

inline Pcm CaptureFromEcho(const std::vector<double>& echo, const Pcm& talk, int rate, int bulkMs) {
  const Pcm noise = MakeNoise(rate, static_cast<double>(echo.size()) / rate + 1, -60.0, 77);
  const size_t bulk = static_cast<size_t>(bulkMs * rate / 1000);
  Pcm capture(echo.size());
  for (size_t i = 0; i < echo.size(); ++i) {
    const double e = noise[i] + (i < talk.size() ? talk[i] : 0) + (i >= bulk ? echo[i - bulk] : 0.0);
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
