/*
 * Runs far-end alignment and the linear echo canceller together on synthetic echoes whose delay is
 * known. The test loops queue a far-end frame first, then pass the matching capture frame to the
 * align call, which settles the delay, drives the canceller reached through the context and hands
 * back the output and, where asked, the far-end samples it used. The tests then read the applied
 * delay, block counter and error code out of that shared state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/aec/aecm_core.h"
#include "support/test_signals.h"

namespace {

using kivo::test::Pcm;

// Owns the wrapper and the canceller and frees both; ctx.aec only borrows the canceller. Blocks
// are 64 samples, 4 ms at 16 kHz. A fixedDelay of -1 leaves the delay to the estimator, so a test
// that wants a set delay must overwrite it before its first align call.
struct Core {
  MORVIK_AecmWrapper* w = nullptr;
  MORVIK_ULMA_Aec* aec = nullptr;
  MORVIK_AecmAlignContext ctx{};
  Core(int useFingerprint, int rate = 16000) {
    EXPECT_EQ(MORVIK_iAecm_Create(&w, 0, useFingerprint), 0);
    EXPECT_EQ(MORVIK_iAecm_Init(w, rate), 0);
    EXPECT_EQ(MORVIK_ULMA_Aec_Creat(&aec), 0);
    EXPECT_EQ(MORVIK_ULMA_Aec_Init(aec, 64, 16, rate), 0);
    ctx.aec = aec;
    ctx.fixedDelay = -1;
  }
  ~Core() {
    MORVIK_iAecm_Free(w);
    MORVIK_ULMA_Aec_Free(aec);
  }
};

// Far end = speech; capture = the far end 120 ms late through a short decaying
// tail, plus -60 dBFS noise.
void MakeEcho(Pcm* far, Pcm* near) {
  const Pcm s = kivo::test::LoadSpeech(16000);
  far->resize(s.size() * 2);
  for (size_t i = 0; i < far->size(); ++i) (*far)[i] = s[i % s.size()];
  // The extra second of noise keeps noise[i] in range for every far-end sample.
  const Pcm noise = kivo::test::MakeNoise(16000, far->size() / 16000.0 + 1, -60.0, 11);
  near->assign(far->size(), 0);
  const int bulk = 1920;
  for (size_t i = 0; i < far->size(); ++i) {
    double e = 0;
    // The tail is 64 taps long, one block. With the 0.4 applied below, tap 0 is 0.5 * 0.4 = 0.2
    // and tap 1 about -0.09. The index test skips taps that would reach before the start of the
    // far end.
    for (int k = 0; k < 64; ++k)
      if (i >= size_t(bulk + k)) e += 0.5 * std::exp(-k / 12.0) * (k % 3 == 0 ? 1 : -0.5) * (*far)[i - bulk - k];
    (*near)[i] = static_cast<int16_t>(std::lround(std::clamp(e * 0.4 + noise[i], -32768.0, 32767.0)));
  }
}

TEST(AecmCore, AlignsAndCancelsAnEcho) {
  Pcm far, near;
  MakeEcho(&far, &near);
  for (int fp : {0, 1}) {
    Core c(fp);
    Pcm out(near.size()), echo(160);
    for (size_t i = 0; i + 160 <= far.size(); i += 160) {
      ASSERT_EQ(MORVIK_iAecm_BufferFarend(c.w, far.data() + i, 0, 160), 0);
      ASSERT_EQ(MORVIK_iAecm_FindAligned(c.w, &c.ctx, near.data() + i, out.data() + i, 160, 0, echo.data(), nullptr, nullptr), 0);
    }
    // 120 ms = 30 blocks; the lead and hysteresis leave it 2 to 6 blocks early.
    EXPECT_GE(c.ctx.appliedDelay, 24) << fp;
    EXPECT_LE(c.ctx.appliedDelay, 28) << fp;
    // The far end is the same speech played twice, so measuring from the middle covers the second
    // playing and leaves the adaptation time out.
    const size_t from = near.size() / 2;
    double d = 0, e = 0;
    for (size_t i = from; i < near.size(); ++i) d += double(near[i]) * near[i], e += double(out[i]) * out[i];
    // The linear canceller alone; the suppressor behind it removes the rest.
    EXPECT_GT(10 * std::log10(d / e), 10.0) << fp;
  }
}

TEST(AecmCore, FarEndUnderrunReusesTheLastFrameAndRestarts) {
  Core c(0);
  Pcm far, near;
  MakeEcho(&far, &near);
  Pcm out(80), echo(80), consumed(80);
  for (size_t i = 0; i + 80 <= 16000 * 4; i += 80) {
    MORVIK_iAecm_BufferFarend(c.w, far.data() + i, 0, 80);
    MORVIK_iAecm_FindAligned(c.w, &c.ctx, near.data() + i, out.data(), 80, 0, echo.data(), nullptr, consumed.data());
  }
  // A delay must have been found by now, otherwise the -2 expected after the underrun would not
  // show a restart.
  ASSERT_GE(c.w->core->estimator->binary->lastDelay, 0);
  const Pcm last = consumed;
  // 79 samples left: not a frame.
  MORVIK_iAecm_SpeedBufferFarend(c.w, 0, 80);
  EXPECT_EQ(MORVIK_iAecm_FindAligned(c.w, &c.ctx, near.data(), out.data(), 80, 0, echo.data(), nullptr, consumed.data()), 0);
  EXPECT_EQ(consumed, last);
  EXPECT_EQ(c.w->core->estimator->binary->lastDelay, -2);
  // The counter started again: 80 samples hold one whole block of 64, and the other 16 wait for
  // the next call.
  EXPECT_EQ(c.w->core->blockCounter, 1);
}

TEST(AecmCore, ParameterChecks) {
  Core c(0);
  Pcm x(160, 100), out(160), echo(160);
  // delay_ms out of range: warning 12100, result -1, the call still runs.
  MORVIK_iAecm_BufferFarend(c.w, x.data(), 0, 160);
  EXPECT_EQ(MORVIK_iAecm_FindAligned(c.w, &c.ctx, x.data(), out.data(), 160, 600, echo.data(), nullptr, nullptr), -1);
  EXPECT_EQ(MORVIK_iAecm_get_error_code(c.w), 12100);
  // Two blocks from 160 samples, with 32 left over, show that the frame was processed despite the
  // -1.
  EXPECT_EQ(c.w->core->blockCounter, 2);
  EXPECT_EQ(MORVIK_iAecm_FindAligned(c.w, &c.ctx, x.data(), out.data(), 120, 0, echo.data(), nullptr, nullptr), -1);
  EXPECT_EQ(MORVIK_iAecm_get_error_code(c.w), 12004);
  EXPECT_EQ(MORVIK_iAecm_FindAligned(c.w, &c.ctx, nullptr, out.data(), 160, 0, echo.data(), nullptr, nullptr), -1);
  EXPECT_EQ(MORVIK_iAecm_get_error_code(c.w), 12003);
  EXPECT_EQ(MORVIK_iAecm_BufferFarend(c.w, x.data(), 0, 100), -1);
  EXPECT_EQ(MORVIK_iAecm_Init(c.w, 44100), -1);
  EXPECT_EQ(MORVIK_iAecm_get_error_code(c.w), 12004);
  EXPECT_EQ(MORVIK_iAecm_get_error_code(nullptr), -1);
  EXPECT_EQ(MORVIK_iAecm_Free(nullptr), -1);
}

TEST(AecmCore, FixedDelayReadsThatManyBlocksBack) {
  Core c(0);
  c.ctx.fixedDelay = 25;
  // Far blocks carry their index; the aligned far end shows which was read.
  Pcm far(64 * 60), near(64 * 60, 0), out(80), echo(80), aligned(80);
  for (size_t i = 0; i < far.size(); ++i) far[i] = static_cast<int16_t>(i / 64);
  // No block carries -1, so a value left here would mean that nothing was read.
  int16_t seen = -1;
  for (size_t i = 0; i + 80 <= far.size(); i += 80) {
    MORVIK_iAecm_BufferFarend(c.w, far.data() + i, 0, 80);
    MORVIK_iAecm_FindAligned(c.w, &c.ctx, near.data() + i, out.data(), 80, 0, echo.data(), aligned.data(), nullptr);
    seen = aligned[79];
  }
  // The last block written is 58 (of 60 complete blocks, 2 still queued in
  // the frame ring); the aligned one is 25 earlier.
  EXPECT_EQ(c.ctx.appliedDelay, 25);
  EXPECT_EQ(c.ctx.delayReady, 1);
  // Blocks count from 0, so the newest is blockCounter - 1. A counter of 40, for instance, would
  // call for block 14.
  EXPECT_EQ(seen, c.w->core->blockCounter - 1 - 25);
}

}  // namespace
