#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/aec/block_aec.h"
#include "dsp/aec/residual_echo.h"
#include "dsp/ns/ns_inst.h"
#include "dsp/ns/ns_interface.h"
#include "support/test_signals.h"

namespace {

using kivo::test::Pcm;

struct Aec {
  MORVIK_ULMA_Aec* a = nullptr;
  Aec() {
    EXPECT_EQ(MORVIK_ULMA_Aec_Creat(&a), 0);
    EXPECT_EQ(MORVIK_ULMA_Aec_Init(a, 64, 16, 16000), 0);
  }
  ~Aec() { MORVIK_ULMA_Aec_Free(a); }
};

float FilterEnergy(const MORVIK_ULMA_Aec* a) {
  double e = 0;
  for (float w : a->W) e += static_cast<double>(w) * w;
  return static_cast<float>(e);
}

TEST(AecRdftTest, MatchesTheDftAndRoundTrips) {
  std::vector<float> x(128), a(128), out(128);
  uint32_t seed = 5;
  for (float& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>((seed >> 8) / 8388608.0 - 1.0);
  }
  a = x;
  MORVIK_ulma_aec_rdft_init();
  MORVIK_ulma_aec_rdft_forward_128(a.data());
  for (int k : {0, 1, 17, 63, 64}) {
    double re = 0, im = 0;
    for (int j = 0; j < 128; ++j) {
      re += x[j] * std::cos(2 * M_PI * j * k / 128);
      im -= x[j] * std::sin(2 * M_PI * j * k / 128);
    }
    const float got_re = k == 0 ? a[0] : (k == 64 ? a[1] : a[2 * k]);
    EXPECT_NEAR(got_re, re, 1e-3) << k;
    if (k != 0 && k != 64) {
      EXPECT_NEAR(a[2 * k + 1], -im, 1e-3) << k;
    }
  }
  MORVIK_ulma_aec_rdft_inverse_128(a.data());
  for (int i = 0; i < 128; ++i) EXPECT_NEAR(a[i], 64 * x[i], 1e-3);
  ASSERT_EQ(MORVIK_aec_fft(x.data(), out.data(), 128), 0);
  std::vector<float> back(128);
  ASSERT_EQ(MORVIK_aec_ifft(out.data(), back.data(), 128), 0);
  for (int i = 0; i < 128; ++i) EXPECT_NEAR(back[i], x[i], 1e-5);
  std::vector<float> untouched(128, 3.0f);
  EXPECT_EQ(MORVIK_aec_fft(x.data(), untouched.data(), 256), -1);
  EXPECT_EQ(untouched, std::vector<float>(128, 3.0f));
  EXPECT_EQ(MORVIK_aec_ifft(x.data(), untouched.data(), 64), -1);
  EXPECT_EQ(MORVIK_aec_fft_init(256), -1);
}

TEST(BlockAecTest, InitLimitsAndStartState) {
  MORVIK_ULMA_Aec* a = nullptr;
  ASSERT_EQ(MORVIK_ULMA_Aec_Creat(&a), 0);
  EXPECT_EQ(MORVIK_ULMA_Aec_Init(a, 65, 16, 16000), -1);
  EXPECT_EQ(MORVIK_ULMA_Aec_Init(a, 64, 17, 16000), -1);
  ASSERT_EQ(MORVIK_ULMA_Aec_Init(a, 64, 16, 16000), 0);
  EXPECT_EQ(a->startup, 1);
  EXPECT_EQ(a->start_mute, 1);
  EXPECT_EQ(a->level, -9999);
  EXPECT_FLOAT_EQ(a->G, 1.2f);
  EXPECT_FLOAT_EQ(a->t_n, 0.004f);
  EXPECT_EQ(MORVIK_ULMA_Aec_Free(a), 0);
  EXPECT_EQ(MORVIK_ULMA_Aec_Free(nullptr), -1);
  MORVIK_Aec_set_reset_flag(nullptr);
}

TEST(BlockAecTest, SilenceAndZeroFarEnd) {
  Aec aec;
  std::vector<int16_t> zero(64, 0), out(64, 1);
  for (int b = 0; b < 50; ++b) {
    MORVIK_ULMA_Aec_ProcessBlock(aec.a, zero.data(), zero.data(), out.data());
    for (int16_t v : out) ASSERT_EQ(v, 0);
  }
  EXPECT_EQ(FilterEnergy(aec.a), 0.0f);
  Pcm speech = kivo::test::LoadSpeech(16000);
  for (size_t p = 0; p + 64 <= 64 * 200 && p + 64 <= speech.size(); p += 64) {
    MORVIK_ULMA_Aec_ProcessBlock(aec.a, speech.data() + p, zero.data(), out.data());
    for (int i = 0; i < 64; ++i) ASSERT_NEAR(out[i], speech[p + i], 1) << p + i;
  }
  EXPECT_EQ(FilterEnergy(aec.a), 0.0f);
}

TEST(BlockAecTest, ConstrainedPartitionCyclesAndLevelFour) {
  // Every partition holds an impulse at tap 64 (outside the N kept taps):
  // a constrained partition loses it. With silent inputs nothing else moves.
  Aec cyc;
  const int stride = 2 * ULMA_AEC_K;
  for (int p = 0; p < 16; ++p) {
    for (int k = 0; k < ULMA_AEC_K; ++k) cyc.a->W[p * stride + k] = (k % 2) ? -1.0f : 1.0f;
  }
  std::vector<int16_t> zero(64, 0), sink(64);
  auto energy = [&](int p) {
    double e = 0;
    for (int i = 0; i < stride; ++i) e += cyc.a->W[p * stride + i] * cyc.a->W[p * stride + i];
    return e;
  };
  for (int b = 1; b <= 15; ++b) {
    MORVIK_ULMA_Aec_ProcessBlock(cyc.a, zero.data(), zero.data(), sink.data());
    EXPECT_LT(energy(0), 1e-6);
    const int j = 1 + b % 15;
    EXPECT_LT(energy(j), 1e-6) << b;
    for (int p = 1; p < 16; ++p) {
      const bool done = b == 15 || (p >= 2 && p <= j);
      if (!done) {
        EXPECT_GT(energy(p), 1.0) << b << " " << p;
      }
    }
  }
  Aec aec;
  std::vector<int16_t> far(64), near(64), out(64);
  aec.a->level = 4;
  uint32_t seed = 9;
  for (int b = 0; b < 3; ++b) {
    for (int i = 0; i < 64; ++i) {
      seed = seed * 1664525u + 1013904223u;
      far[i] = static_cast<int16_t>((seed >> 20) - 2048);
      near[i] = static_cast<int16_t>(far[i] / 2);
    }
    MORVIK_ULMA_Aec_ProcessBlock(aec.a, near.data(), far.data(), out.data());
    EXPECT_FLOAT_EQ(aec.a->G, 0.5f);
  }
}

TEST(BlockAecTest, DivergenceResetsAndMutes) {
  // Fifty blocks with an a-priori error far above the capture reset the
  // filter; a huge error block is muted and resets at once.
  Aec aec;
  std::vector<int16_t> near(64, 0), far(64), out(64);
  for (int i = 0; i < 64; ++i) far[i] = static_cast<int16_t>(i % 2 ? 8000 : -8000);
  for (float& w : aec.a->W) w = 0.5f;
  for (int b = 0; b < 2; ++b) MORVIK_ULMA_Aec_ProcessBlock(aec.a, near.data(), far.data(), out.data());
  EXPECT_GT(aec.a->divergence, 0);
  int blocks = 2;
  while (FilterEnergy(aec.a) != 0.0f && blocks < 60) {
    MORVIK_ULMA_Aec_ProcessBlock(aec.a, near.data(), far.data(), out.data());
    ++blocks;
  }
  EXPECT_LE(blocks, 50);
  EXPECT_EQ(aec.a->divergence, 0);

  Aec big;
  for (float& w : big.a->W) w = 400.0f;
  std::vector<int16_t> loud(64, 32000);
  MORVIK_ULMA_Aec_ProcessBlock(big.a, near.data(), loud.data(), out.data());
  for (int16_t v : out) EXPECT_EQ(v, 0);
  EXPECT_EQ(FilterEnergy(big.a), 0.0f);
}

TEST(ResidualEchoTest, ComfortNoiseFollowsTheWindowMinimum) {
  void* h = nullptr;
  ASSERT_EQ(MORVIK_ULMA_Ns_Create(&h), 0);
  ASSERT_EQ(MORVIK_ULMA_Ns_Init(h, 16000, 20), 0);
  auto* ns = static_cast<ULMA_NsInst*>(h);
  std::vector<float> S(ns->B);
  uint32_t seed = 3;
  for (int f = 1; f <= 1500; ++f) {
    ns->frame_counter = f;
    for (float& v : S) {
      seed = seed * 1664525u + 1013904223u;
      v = 1000.0f * (1.0f + 0.5f * static_cast<float>((seed >> 8) / 16777216.0));  // 1000 .. 1500
    }
    MORVIK_ULMA_CNG_NoiseEst(S.data(), ns->CN, ns->CNmin, &ns->cng_counter, ns->B, ns);
  }
  for (int k = 0; k < ns->B; k += 37) {
    EXPECT_GT(ns->CN[k], 700.0f) << k;  // pulled a little below the minimum
    EXPECT_LT(ns->CN[k], 1100.0f) << k;
  }
  // The residual echo estimate never exceeds the input power by more than the
  // cap, and follows the echo where the input is all echo.
  std::vector<float> P(ns->B, 1e6f), Y(ns->B, 1e6f);
  const float cap = MORVIK_ULMA_ResidualEchoEst(P.data(), Y.data(), ns->B, ns);
  EXPECT_GE(cap, 1.0f);
  for (int k = 0; k < ns->B; ++k) EXPECT_NEAR(ns->R[k], 1e6f, 1.0f);
  MORVIK_ULMA_Ns_Free(h);
}

// Far end through a seeded decaying tail (T60 ≈ 150 ms, cut to 48 ms), plus
// near-end noise at −60 dBFS.
struct EchoPath {
  std::vector<float> h;
  explicit EchoPath(uint32_t seed, int rate = 16000) {
    const int n = rate * 48 / 1000;
    h.resize(n);
    for (int i = 0; i < n; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const double g = std::exp(-6.9 * i / (0.15 * rate));
      h[i] = static_cast<float>(0.4 * g * ((seed >> 8) / 8388608.0 - 1.0));
    }
    h[20] += 0.5f;
  }
  Pcm Apply(const Pcm& x, uint32_t seed, int flip_at = -1) const {
    Pcm y(x.size());
    for (size_t t = 0; t < x.size(); ++t) {
      double acc = 0;
      for (size_t i = 0; i < h.size() && i <= t; ++i) acc += h[i] * x[t - i];
      if (flip_at >= 0 && static_cast<int>(t) >= flip_at) acc = -acc;
      seed = seed * 1664525u + 1013904223u;
      acc += 32.8 * 1.732 * ((seed >> 8) / 8388608.0 - 1.0);  // −60 dBFS
      y[t] = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, acc))));
    }
    return y;
  }
};

Pcm White(int n, double dbfs, uint32_t seed) {
  Pcm out(n);
  const double amp = 32768.0 * std::pow(10.0, dbfs / 20.0) * std::sqrt(3.0);
  for (int i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out[i] = static_cast<int16_t>(std::lround(amp * ((seed >> 8) / 8388608.0 - 1.0)));
  }
  return out;
}

Pcm Cancel(const Pcm& near, const Pcm& far, Pcm* echo_estimate = nullptr) {
  Aec aec;
  Pcm out(near.size());
  for (size_t p = 0; p + 64 <= near.size(); p += 64) {
    MORVIK_ULMA_Aec_ProcessBlock(aec.a, near.data() + p, far.data() + p, out.data() + p);
  }
  if (echo_estimate != nullptr) {
    echo_estimate->resize(near.size());
    for (size_t i = 0; i < near.size(); ++i) (*echo_estimate)[i] = static_cast<int16_t>(near[i] - out[i]);
  }
  return out;
}

double ErleDb(const Pcm& d, const Pcm& e, size_t from, size_t to) {
  double sd = 0, se = 0;
  for (size_t i = from; i < to && i < d.size(); ++i) {
    sd += static_cast<double>(d[i]) * d[i];
    se += static_cast<double>(e[i]) * e[i];
  }
  return 10 * std::log10(sd / (se + 1e-9));
}

Pcm LoadVoice(int voice) {
  Pcm pcm;
  int r = 0, ch = 0;
  kivo::test::ReadWav(std::string(KIVO_TESTS_SOURCE_DIR) + "/dsp/data/speech_voice" + std::to_string(voice) +
                          "_16k.wav",
                      &pcm, &r, &ch);
  return pcm;
}

TEST(BlockAecQualityTest, ErleOnWhiteNoiseAndSpeech) {
  EchoPath path(42);
  Pcm far = White(16000 * 8, -20, 3);
  Pcm near = path.Apply(far, 11);
  Pcm out = Cancel(near, far);
  for (int s = 3; s < 8; ++s) EXPECT_GE(ErleDb(near, out, s * 16000, (s + 1) * 16000), 20.0) << s;
  Pcm speech = LoadVoice(2);
  ASSERT_FALSE(speech.empty());
  Pcm sn = path.Apply(speech, 12);
  Pcm so = Cancel(sn, speech);
  EXPECT_GE(ErleDb(sn, so, 3 * 16000, speech.size()), 12.0);
}

TEST(BlockAecQualityTest, RecoversAfterThePathFlips) {
  EchoPath path(43);
  Pcm far = White(16000 * 10, -20, 4);
  Pcm near = path.Apply(far, 13, 16000 * 5);
  Pcm out = Cancel(near, far);
  EXPECT_GE(ErleDb(near, out, 4 * 16000, 5 * 16000), 20.0);
  // Within 2 s of the flip: the half second ending 2 s after it.
  EXPECT_GE(ErleDb(near, out, 13 * 8000, 14 * 8000), 10.0);
  EXPECT_GE(ErleDb(near, out, 8 * 16000, 10 * 16000), 20.0);
}

TEST(BlockAecQualityTest, SuppressorEchoPathAddsOnTopOfTheLinearStage) {
  EchoPath path(44);
  Pcm far = LoadVoice(1);
  ASSERT_FALSE(far.empty());
  Pcm near = path.Apply(far, 14);
  Pcm estimate;
  Pcm lin = Cancel(near, far, &estimate);
  void* ns = nullptr;
  ASSERT_EQ(MORVIK_ULMA_Ns_Create(&ns), 0);
  ASSERT_EQ(MORVIK_ULMA_Ns_Init(ns, 16000, 20), 0);
  Pcm res(near.size(), 0);
  const int delay = 512 - 320;
  std::vector<int16_t> frame(320);
  int32_t flag = 0;
  for (size_t p = 0; p + 320 <= near.size(); p += 320) {
    MORVIK_ULMA_Ns_Set_EchoFlag(ns, 1, 0, 0, 0, 1);
    MORVIK_ULMA_Ns_ProcessEcho(ns, lin.data() + p, estimate.data() + p, frame.data(), 320, &flag);
    for (int i = 0; i < 320; ++i) {
      const long t = static_cast<long>(p) + i - delay;
      if (t >= 0) res[t] = frame[i];
    }
  }
  MORVIK_ULMA_Ns_Free(ns);
  const size_t from = 3 * 16000, to = near.size() - 16000;
  const double linear = ErleDb(near, lin, from, to);
  const double total = ErleDb(near, res, from, to);
  EXPECT_GE(total, linear + 3.0) << linear << " " << total;
}

}  // namespace

namespace {

// The far end it is handed moves 4 blocks later while the echo path stays:
// realigned, the filter keeps the lags both spans cover and cancels on at
// once; reset, it starts over. White noise through a path with a 10-block
// bulk delay and a short tail; the far end handed over from 3 s on comes 4
// blocks later (the filter's lags shrink by 4).
TEST(BlockAecQualityTest, RealignKeepsWhatTheFilterLearnt) {
  const int kBulk = 10 * 64, kMove = 4 * 64;
  const Pcm far = White(16000 * 5, -20, 5);
  Pcm near(far.size(), 0);
  for (size_t t = kBulk + 8; t < far.size(); ++t)
    near[t] = static_cast<int16_t>(0.5 * far[t - kBulk] + 0.2 * far[t - kBulk - 5] - 0.1 * far[t - kBulk - 8]);
  const size_t switchAt = 3 * 16000;  // a whole number of blocks
  struct Case {
    bool realign;
    double floor, ceiling;
  } cases[] = {{true, 15.0, 200.0}, {false, -100.0, 5.0}};
  for (const Case& c : cases) {
    Aec aec;
    Pcm out(far.size());
    for (size_t p = 0; p + 64 <= far.size(); p += 64) {
      if (p == switchAt) {
        if (c.realign)
          MORVIK_ULMA_Aec_Realign(aec.a, 4);
        else
          MORVIK_Aec_set_reset_flag(aec.a);
      }
      const int16_t* f = far.data() + p - (p >= switchAt ? kMove : 0);
      MORVIK_ULMA_Aec_ProcessBlock(aec.a, near.data() + p, f, out.data() + p);
    }
    ASSERT_GE(ErleDb(near, out, 2 * 16000, switchAt), 20.0);
    // The 100 ms after the move.
    const double after = ErleDb(near, out, switchAt, switchAt + 1600);
    EXPECT_GE(after, c.floor) << c.realign;
    EXPECT_LE(after, c.ceiling) << c.realign;
  }
}

// The echo path's bulk delay steps by 30 blocks (beyond the filter's span)
// while the room stays: white noise through a 10-block bulk delay and a
// short tail, the filter handed the far end 6 blocks late (the echo at its
// partition 4), from 3 s on 30 blocks later still. Repointed with the taps
// it had, the filter removes the echo from the first block; the copy of the
// taps kept before the step fits where the taps the filter misadapted for
// 30 blocks at the old alignment fit less, and neither fits where the
// filter sat.
struct StepCall {
  static constexpr int kBlock = 64, kStep = 30, kOld = 6, kNew = kOld + kStep;
  static constexpr size_t kAt = 3 * 16000;  // a whole number of blocks
  Pcm far = White(16000 * 4, -20, 7);
  Pcm near;
  StepCall() : near(far.size(), 0) {
    for (size_t t = 0; t < far.size(); ++t) {
      const size_t bulk = (10 + (t >= kAt ? kStep : 0)) * kBlock;
      if (t >= bulk + 8)
        near[t] = static_cast<int16_t>(0.5 * far[t - bulk] + 0.2 * far[t - bulk - 5] - 0.1 * far[t - bulk - 8]);
    }
  }
  // The far block handed in with the capture block at `p` at `alignment`.
  const int16_t* Far(size_t p, int alignment) const { return far.data() + p - alignment * kBlock; }
  // What the filter's taps leave of the `count` capture blocks before `q`
  // with the far end at `alignment`.
  float Trial(MORVIK_ULMA_Aec* a, size_t q, int alignment, int count, int taps) const {
    std::vector<const int16_t*> f, n;
    for (int i = 0; i <= ULMA_AEC_P + count; ++i) f.push_back(Far(q - (ULMA_AEC_P + count + 1 - i) * kBlock, alignment));
    for (int m = 0; m <= count; ++m) n.push_back(near.data() + q - (count + 1 - m) * kBlock);
    return MORVIK_ULMA_Aec_Trial(a, f.data(), n.data(), count, taps);
  }
};

TEST(BlockAecQualityTest, RepointKeepsTheTapsAcrossABulkDelayStep) {
  const StepCall call;
  for (bool repoint : {true, false}) {
    Aec aec;
    Pcm out(call.far.size());
    for (size_t p = 0; p + 64 <= call.far.size(); p += 64) {
      if (p == StepCall::kAt) {
        if (repoint) {
          std::vector<const int16_t*> blocks;
          for (int i = 0; i < ULMA_AEC_P + 2; ++i) blocks.push_back(call.Far(p - (ULMA_AEC_P + 2 - i) * 64, StepCall::kNew));
          MORVIK_ULMA_Aec_Repoint(aec.a, blocks.data(), static_cast<int32_t>(blocks.size()), 0);
        } else {
          MORVIK_ULMA_Aec_Realign(aec.a, StepCall::kStep);  // beyond the span: starts over
        }
      }
      const int alignment = p >= StepCall::kAt ? StepCall::kNew : StepCall::kOld;
      MORVIK_ULMA_Aec_ProcessBlock(aec.a, call.near.data() + p, call.Far(p, alignment), out.data() + p);
    }
    ASSERT_GE(ErleDb(call.near, out, 2 * 16000, StepCall::kAt), 20.0);
    // The 100 ms after the step (its first block carries the step's own
    // click: the capture's pre-emphasis spans the old path and the new).
    const double after = ErleDb(call.near, out, StepCall::kAt, StepCall::kAt + 1600);
    std::printf("%s: %.1f dB over the second before the step, %.1f dB over the 100 ms after it\n",
                repoint ? "repointed" : "started over", ErleDb(call.near, out, 2 * 16000, StepCall::kAt), after);
    if (repoint) {
      EXPECT_GE(after, 20.0);
    } else {
      EXPECT_LE(after, 3.0);
    }
  }
}

TEST(BlockAecQualityTest, KeptTapsFitWhereThePathMovedAndNowhereElse) {
  const StepCall call;
  Aec aec;
  Pcm out(call.far.size());
  const size_t misadapted = StepCall::kAt + 30 * 64;
  for (size_t p = 0; p < misadapted; p += 64) {
    if (p == StepCall::kAt - 64 * 4) MORVIK_ULMA_Aec_KeepTaps(aec.a);
    MORVIK_ULMA_Aec_ProcessBlock(aec.a, call.near.data() + p, call.Far(p, StepCall::kOld), out.data() + p);
  }
  ASSERT_EQ(aec.a->kept, 1);
  const float kept = call.Trial(aec.a, misadapted, StepCall::kNew, 16, 1);
  const float current = call.Trial(aec.a, misadapted, StepCall::kNew, 16, 0);
  const float sitting = call.Trial(aec.a, misadapted, StepCall::kOld, 16, 1);
  const float offByTwo = call.Trial(aec.a, misadapted, StepCall::kNew + 2, 16, 1);
  std::printf("kept taps leave %.4f at the new alignment (%.4f as they stand, %.4f where they sat, %.4f two blocks "
              "off)\n", kept, current, sitting, offByTwo);
  EXPECT_LT(kept, 0.01f);
  EXPECT_LT(kept, current);
  EXPECT_GT(sitting, 0.8f);
  EXPECT_GT(offByTwo, 0.8f);
  // A capture of a talker alone fits nowhere.
  StepCall talker;
  talker.near = White(16000 * 4, -25, 9);
  for (int alignment : {StepCall::kOld, StepCall::kNew, 20}) {
    EXPECT_GT(talker.Trial(aec.a, misadapted, alignment, 16, 1), 0.8f) << alignment;
  }
  // Arguments out of range.
  EXPECT_EQ(call.Trial(aec.a, misadapted, StepCall::kNew, 16, 2), -1.0f);
  EXPECT_EQ(call.Trial(aec.a, misadapted, StepCall::kNew, ULMA_AEC_TRIAL_BLOCKS + 1, 0), -1.0f);
  EXPECT_EQ(MORVIK_ULMA_Aec_Trial(nullptr, nullptr, nullptr, 16, 0), -1.0f);
  MORVIK_ULMA_aec_reset(aec.a);
  EXPECT_EQ(aec.a->kept, 0);
}

// A move of the whole span or more cannot keep anything: the filter starts over.
TEST(BlockAecTest, RealignBeyondTheSpanResets) {
  Aec aec;
  const Pcm far = White(16000, -20, 6);
  Pcm out(far.size());
  for (size_t p = 0; p + 64 <= far.size(); p += 64)
    MORVIK_ULMA_Aec_ProcessBlock(aec.a, far.data() + p, far.data() + p, out.data() + p);
  ASSERT_GT(FilterEnergy(aec.a), 0.0f);
  MORVIK_ULMA_Aec_Realign(aec.a, 16);
  EXPECT_EQ(aec.a->reset_request, 1);
  MORVIK_ULMA_Aec_ProcessBlock(aec.a, far.data(), far.data(), out.data());
  MORVIK_ULMA_Aec_Realign(aec.a, 0);
  EXPECT_EQ(aec.a->reset_request, 0);
}

}  // namespace
