// Helpers of the VoIP engine tests: an owning engine handle with command
// shortcuts, block-wise processing of whole signals, and the command set the
// default 3A processor sends for AEC 100, ANS 100 and AGC 100.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace kivo::test
