// Helpers of the VoIP engine tests (and of the tests and benchmark that use
// the engine through the default 3A processor): an owning engine handle with
// command shortcuts, block-wise processing of whole signals, the command set
// the default 3A processor sends for AEC 100, ANS 100 and AGC 100, the two
// talkers of the dsp tests and the RMS-envelope correlation used to judge
// whether a talker came through.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/voip/ulma_voip.h"
#include "support/test_signals.h"

namespace kivo::test {

struct VoipEngine {
  MORVIK_ulma_voip* e;
  int rate;
  explicit VoipEngine(int r) : e(MORVIK_ulma_voip_open(r, 1)), rate(r) {}
  ~VoipEngine() { MORVIK_ulma_voip_close(e); }
  VoipEngine(const VoipEngine&) = delete;
  VoipEngine& operator=(const VoipEngine&) = delete;

  int block() const { return rate / 50; }
  int32_t Set(int32_t id, int32_t v) { return MORVIK_ulma_voip_ctrl(e, id, &v); }
  int32_t SetF(int32_t id, float v) { return MORVIK_ulma_voip_ctrl(e, id, &v); }
  int32_t Get(int32_t id) {
    int32_t v = -12345;
    EXPECT_EQ(MORVIK_ulma_voip_ctrl(e, id, &v), 0) << id;
    return v;
  }
  // Every switch off (the engine opens with AEC and NS on).
  void AllOff() {
    Set(15, 0);
    Set(16, 0);
    Set(17, 0);
    Set(18, 0);
  }
  // What the default processor sends for AEC 100, ANS 100, AGC 100.
  void Defaults100() {
    Set(15, 1);
    Set(42, 1);
    Set(16, 1);
    Set(21, 3);
    Set(20, 0);
    SetF(70, -70.0f);
    Set(17, 1);
    SetF(44, 9.0f);
    SetF(43, 4.0f);
  }
  // Runs `capture` (and `far`, when not empty) block by block; returns the
  // processed capture and, when asked, the voice flag of each block.
  Pcm Run(const Pcm& capture, const Pcm& far = {}, std::vector<int>* flags = nullptr) {
    Pcm out = capture;
    const size_t b = static_cast<size_t>(block());
    for (size_t p = 0; p + b <= out.size(); p += b) {
      if (!far.empty()) MORVIK_ulma_voip_process_render(e, far.data() + p, static_cast<int16_t>(b));
      const int32_t flag = MORVIK_ulma_voip_process_capture(e, out.data() + p, static_cast<int16_t>(b));
      if (flags) flags->push_back(flag);
    }
    return out;
  }
};

// Talker 1 or 2 of `data_dir` (the dsp tests' data folder) at `rate`; empty
// when the file cannot be read.
inline Pcm LoadTalker(const std::string& data_dir, int voice, int rate) {
  Pcm pcm;
  int r = 0, ch = 0;
  const std::string path = data_dir + "/speech_voice" + std::to_string(voice) + "_32k.wav";
  if (!ReadWav(path, &pcm, &r, &ch) || r != 32000) return {};
  return rate == 32000 ? pcm : Resample(pcm, 32000, rate);
}

// Pearson correlation of the frame RMS envelopes (frames of `frame`
// samples) of two aligned signals of n samples.
inline double RmsEnvelopeCorrelation(const int16_t* x, const int16_t* y, size_t n, size_t frame) {
  std::vector<double> a, b;
  for (size_t p = 0; p + frame <= n; p += frame) {
    double ex = 0, ey = 0;
    for (size_t i = p; i < p + frame; ++i) {
      ex += static_cast<double>(x[i]) * x[i];
      ey += static_cast<double>(y[i]) * y[i];
    }
    a.push_back(std::sqrt(ex / static_cast<double>(frame)));
    b.push_back(std::sqrt(ey / static_cast<double>(frame)));
  }
  if (a.empty()) return 0.0;
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= static_cast<double>(a.size());
  mb /= static_cast<double>(b.size());
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb + 1e-12);
}

}  // namespace kivo::test
