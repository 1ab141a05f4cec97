// The echo canceller front on real speech: a far end played into a room
// (bulk delay plus a decaying tail) and a near-end talker in marked segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "dsp/aec/aec_room.h"
#include "dsp/aec/aecm_aec.h"
#include "dsp/base/adsp_log.h"
#include "support/test_signals.h"
#if KIVO_COUNT_ALLOCATIONS
#include "support/alloc_counter.h"
#endif

namespace {

using kivo::test::Pcm;

Pcm LoadVoice(int voice, int rate) {
  Pcm pcm;
  int r = 0, ch = 0;
  const std::string path =
      std::string(KIVO_TESTS_SOURCE_DIR) + "/dsp/data/speech_voice" + std::to_string(voice) + "_32k.wav";
  if (!kivo::test::ReadWav(path, &pcm, &r, &ch) || r != 32000) return {};
  return rate == 32000 ? pcm : kivo::test::Resample(pcm, 32000, rate);
}

// Timeline in seconds: far talk everywhere but [12, 16); near talk in
// [12, 20) (near only, then double talk); the bulk delay grows by 100 ms at
// the jump.
struct Scenario {
  int rate;
  double seconds = 30.0;
  double nearFrom = 12.0, farBack = 16.0, nearTo = 20.0;
  double jumpAt = 22.0;
  int bulkMs = 120;
  Pcm far, nearClean, capture;

  explicit Scenario(int r, double total = 30.0, double jumpSeconds = 22.0)
      : rate(r), seconds(total), jumpAt(jumpSeconds) {
    const Pcm v1 = LoadVoice(1, rate), v2 = LoadVoice(2, rate);
    const size_t n = static_cast<size_t>(seconds * rate);
    far.assign(n, 0);
    nearClean.assign(n, 0);
    capture.assign(n, 0);
    if (v1.empty() || v2.empty()) return;
    for (size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / rate;
      if (t < nearFrom || t >= farBack) far[i] = v1[i % v1.size()];
      if (t >= nearFrom && t < nearTo) nearClean[i] = v2[(i - static_cast<size_t>(nearFrom * rate)) % v2.size()];
    }
    capture = kivo::test::RoomCapture(far, nearClean, rate, bulkMs, 100, At(jumpAt));
  }
  size_t At(double t) const { return static_cast<size_t>(t * rate); }
};

// The 30 s scenario of each rate, built once (the room convolution is slow).
const Scenario& Standard(int rate) {
  static const Scenario s16(16000), s48(48000);
  return rate == 16000 ? s16 : s48;
}

struct FrontRun {
  Pcm out;
  std::vector<int32_t> appliedDelay;  // per 20 ms call
  int64_t allocations = -1;
  int logLines = 0;
  std::vector<std::string> lines;
};

// Log lines land in fixed storage, so collecting them allocates nothing.
struct LineStore {
  char text[32][160];
  int count = 0;
};
LineStore* g_store = nullptr;
int32_t Collect(int32_t, const char*, const char* message) {
  if (g_store != nullptr) {
    if (g_store->count < 32) std::snprintf(g_store->text[g_store->count], 160, "%s", message);
    g_store->count += 1;
  }
  return 0;
}

// 10 ms far calls, 20 ms near calls (the suppressor's frame), like the engine.
FrontRun Process(const Scenario& s, int wide, bool linearOnly = false) {
  FrontRun run;
  MORVIK_AecmAecInst* a = MORVIK_ulma_aec_open(s.rate, s.rate, s.rate, wide, 1, 0);
  EXPECT_NE(a, nullptr);
  if (a == nullptr) return run;
  int32_t quiet = 0;
  MORVIK_ulma_aec_ctrl(a, 67, &quiet);  // no periodic statistics lines
  // Linear only: no residual-echo stage and no suppression.
  if (linearOnly) MORVIK_ulma_aec_ctrl(a, 66, &quiet);
  static LineStore store;
  store.count = 0;
  g_store = &store;
  MORVIK_ulma_set_log_callback(Collect);
  const int f10 = s.rate / 100, f20 = 2 * f10;
  run.out.assign(s.capture.size(), 0);
  run.appliedDelay.reserve(s.capture.size() / f20 + 1);
#if KIVO_COUNT_ALLOCATIONS
  kivo_bench::SetCountingThisThread(true);
  const int64_t before = kivo_bench::g_allocations.load();
#endif
  for (size_t p = 0; p + f20 <= s.capture.size(); p += f20) {
    EXPECT_EQ(MORVIK_ulma_aec_far_run(a, s.far.data() + p, f10), 0);
    EXPECT_EQ(MORVIK_ulma_aec_far_run(a, s.far.data() + p + f10, f10), 0);
    int32_t n = 0, flag = 0;
    EXPECT_EQ(MORVIK_ulma_aec_near_run(a, s.capture.data() + p, f20, run.out.data() + p, &n, 0, &flag, 1, linearOnly ? 0 : 1, 1), 0);
    int32_t d = 0;
    MORVIK_ulma_aec_ctrl(a, 152, &d);
    run.appliedDelay.push_back(d);
  }
#if KIVO_COUNT_ALLOCATIONS
  run.allocations = kivo_bench::g_allocations.load() - before;
  kivo_bench::SetCountingThisThread(false);
#endif
  MORVIK_ulma_set_log_callback(nullptr);
  g_store = nullptr;
  run.logLines = store.count;
  for (int i = 0; i < std::min(store.count, 32); ++i) run.lines.emplace_back(store.text[i]);
  MORVIK_ulma_aec_close(a);
  return run;
}

double Energy(const Pcm& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

double ErleDb(const Scenario& s, const FrontRun& r, double t0, double t1) {
  return 10 * std::log10(Energy(s.capture, s.At(t0), s.At(t1)) / (Energy(r.out, s.At(t0), s.At(t1)) + 1.0));
}

// Far-only 1 s windows in [t0, t1) whose capture carries echo (not a pause).
std::vector<double> ErleWindows(const Scenario& s, const FrontRun& r, double t0, double t1) {
  std::vector<double> out;
  for (double t = t0; t + 1.0 <= t1 + 1e-9; t += 1.0) {
    const size_t a = s.At(t), b = s.At(t + 1.0);
    if (kivo::test::RmsDbfs(s.capture.data() + a, b - a) < -40.0) continue;
    out.push_back(ErleDb(s, r, t, t + 1.0));
  }
  return out;
}

// 20 ms RMS envelopes of clean near talk and output over [t0, t1), the
// output taken `lag` samples later.
void Envelopes(const Scenario& s, const FrontRun& r, double t0, double t1, int lag, std::vector<double>* ref,
               std::vector<double>* got) {
  const size_t w = s.rate / 50;
  for (size_t p = s.At(t0); p + w + lag <= s.At(t1); p += w) {
    ref->push_back(std::sqrt(Energy(s.nearClean, p, p + w) / w));
    got->push_back(std::sqrt(Energy(r.out, p + lag, p + lag + w) / w));
  }
}

double Correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= a.size();
  mb /= b.size();
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb + 1e-12);
}

// Active level: RMS over the 20 ms frames where the clean talker is active.
double ActiveLevelDb(const Pcm& x, const Pcm& clean, size_t from, size_t to, int lag, int rate) {
  const size_t w = rate / 50;
  double e = 0;
  size_t n = 0;
  for (size_t p = from; p + w + lag <= to; p += w) {
    if (kivo::test::RmsDbfs(clean.data() + p, w) < -45.0) continue;
    e += Energy(x, p + lag, p + lag + w);
    n += w;
  }
  return 10 * std::log10(e / (n + 1e-9) + 1e-9) - 20 * std::log10(32768.0);
}

// Segmental SNR of the output against the clean talker over active frames,
// each frame clamped to [-10, 35] dB.
double SegmentalSnrDb(const Scenario& s, const FrontRun& r, double t0, double t1, int lag) {
  const size_t w = s.rate / 50;
  double sum = 0;
  int frames = 0;
  for (size_t p = s.At(t0); p + w + lag <= s.At(t1); p += w) {
    if (kivo::test::RmsDbfs(s.nearClean.data() + p, w) < -45.0) continue;
    double es = 0, ee = 0;
    for (size_t i = p; i < p + w; ++i) {
      const double c = s.nearClean[i], y = r.out[i + lag];
      es += c * c;
      ee += (c - y) * (c - y);
    }
    sum += std::clamp(10 * std::log10(es / (ee + 1.0)), -10.0, 35.0);
    ++frames;
  }
  return frames ? sum / frames : -100;
}

int DelayBlocksAt(const FrontRun& r, double t) {
  return r.appliedDelay[std::min(r.appliedDelay.size() - 1, static_cast<size_t>(t * 50))];
}

void CheckQuality(int rate, int wide) {
  const Scenario& s = Standard(rate);
  ASSERT_GT(kivo::test::PeakAbs(s.far.data(), s.far.size()), 1000) << "speech files missing";
  const FrontRun r = Process(s, wide);
  ASSERT_FALSE(r.appliedDelay.empty());
  // Output delay of the suppressor (and band split) against the capture.
  const size_t a = s.At(s.nearFrom), b = s.At(s.farBack);
  const int lag = kivo::test::FindDelay(s.nearClean.data() + a, b - a, r.out.data() + a, b - a, rate / 20);

  const std::vector<double> early = ErleWindows(s, r, 5.0, s.nearFrom);
  const std::vector<double> late = ErleWindows(s, r, s.jumpAt + 3.0, s.seconds);
  ASSERT_GE(early.size(), 4u);
  ASSERT_GE(late.size(), 3u);
  for (double e : early) EXPECT_GE(e, 25.0) << "before the jump";
  for (double e : late) EXPECT_GE(e, 25.0) << "after the jump";
  // Delay in 64-sample blocks at the AEC rate (16 kHz): 4 ms each.
  const int bulk = s.bulkMs / 4, moved = (s.bulkMs + 100) / 4;
  for (double t : {6.0, 9.0, 11.5}) {
    EXPECT_GE(DelayBlocksAt(r, t), bulk - 6) << t;
    EXPECT_LE(DelayBlocksAt(r, t), bulk - 2) << t;
  }
  EXPECT_GE(DelayBlocksAt(r, s.seconds - 0.1), moved - 6);
  EXPECT_LE(DelayBlocksAt(r, s.seconds - 0.1), moved - 2);
  const double recovered = ErleDb(s, r, s.jumpAt + 2.0, s.jumpAt + 3.0);
  EXPECT_GE(recovered, 15.0);

  // Near talk alone: kept at its level and shape.
  const double inLevel = ActiveLevelDb(s.nearClean, s.nearClean, a, b, 0, rate);
  const double outLevel = ActiveLevelDb(r.out, s.nearClean, a, b, lag, rate);
  EXPECT_NEAR(outLevel, inLevel, 3.0);
  std::vector<double> ref, got;
  Envelopes(s, r, s.nearFrom, s.farBack, lag, &ref, &got);
  const double corr = Correlation(ref, got);
  EXPECT_GE(corr, 0.9);
  // Double talk: the talker stays above the residue.
  const double segSnr = SegmentalSnrDb(s, r, s.farBack, s.nearTo, lag);
  EXPECT_GE(segSnr, 0.0);

  double minEarly = 99, minLate = 99;
  for (double e : early) minEarly = std::min(minEarly, e);
  for (double e : late) minLate = std::min(minLate, e);
  std::printf("rate %d wide %d: ERLE min %.1f / %.1f dB, after jump %.1f dB, delay %d→%d blocks, near level %.1f→%.1f dB, "
              "envelope r %.3f, double-talk segSNR %.1f dB, lag %d\n",
              rate, wide, minEarly, minLate, recovered, DelayBlocksAt(r, 11.5), DelayBlocksAt(r, s.seconds - 0.1),
              inLevel, outLevel, corr, segSnr, lag);
}

TEST(AecFrontQualityTest, SpeechAt16kHz) { CheckQuality(16000, 0); }

TEST(AecFrontQualityTest, SpeechAt48kHzWideBand) { CheckQuality(48000, 1); }

// The adaptive filter alone (no residual-echo stage, no suppression) already
// removes most of the echo; at 48 kHz the 8 .. 16 kHz band is left to the
// suppressor, which bounds the full-band figure.
TEST(AecFrontQualityTest, LinearStageAlone) {
  struct Case {
    int rate, wide;
    double steady, afterJump;
  } cases[] = {{16000, 0, 18.0, 12.0}, {48000, 1, 10.0, 8.0}};
  for (const Case& c : cases) {
    const Scenario& s = Standard(c.rate);
    const FrontRun r = Process(s, c.wide, true);
    const std::vector<double> early = ErleWindows(s, r, 5.0, s.nearFrom);
    ASSERT_GE(early.size(), 4u);
    for (double e : early) EXPECT_GE(e, c.steady) << c.rate;
    EXPECT_GE(ErleDb(s, r, s.jumpAt + 2.0, s.jumpAt + 3.0), c.afterJump) << c.rate;
  }
}

TEST(AecFrontQualityTest, SixtySecondsWithoutAllocationOrChatter) {
  const Scenario s(16000, 60.0, 40.0);
  const FrontRun r = Process(s, 0);
#if KIVO_COUNT_ALLOCATIONS
  EXPECT_EQ(r.allocations, 0);
#endif
  for (const std::string& line : r.lines) {
    const bool allowed = line.find("EC:mute data") != std::string::npos || line.find("ZuboDelay") != std::string::npos ||
                         line.find("AEC_filter_reset1") != std::string::npos;
    EXPECT_TRUE(allowed) << line;
  }
  EXPECT_LE(r.logLines, 12);
  std::printf("60 s: %d log lines, %lld allocations\n", r.logLines, static_cast<long long>(r.allocations));
  for (const std::string& line : r.lines) std::printf("  %s", line.c_str());
}


// ---- Echo from the first syllable --------------------------------------
// Far-end speech from the first sample into a room whose bulk delay the
// front has to find (40, 60 or 80 ms, beyond the filter's 64 ms span at
// delay 0), the residual-echo stage on and noise suppression off (the call's
// settings). Echo only: ERLE over the first 0.5 s and over 10 s. Double talk
// from the first moment: the echo left in the near talker's pauses before
// 3.8 s and the talker's level. A far-end onset over a near talker: the
// far-only ERLE after the talker stops and the talker's level before and
// after the onset.
namespace start {

constexpr double kCall = 10.0;

FrontRun RunCall(int rate, const Pcm& far, const Pcm& capture) {
  FrontRun run;
  MORVIK_AecmAecInst* a = MORVIK_ulma_aec_open(rate, rate, rate, 1, 1, 0);
  EXPECT_NE(a, nullptr);
  if (a == nullptr) return run;
  int32_t quiet = 0;
  MORVIK_ulma_aec_ctrl(a, 67, &quiet);
  const int f10 = rate / 100, f20 = 2 * f10;
  run.out.assign(capture.size(), 0);
  for (size_t p = 0; p + f20 <= capture.size(); p += f20) {
    MORVIK_ulma_aec_far_run(a, far.data() + p, f10);
    MORVIK_ulma_aec_far_run(a, far.data() + p + f10, f10);
    int32_t n = 0, flag = 0;
    MORVIK_ulma_aec_near_run(a, capture.data() + p, f20, run.out.data() + p, &n, 0, &flag, 1, 0, 1);
    int32_t d = 0;
    MORVIK_ulma_aec_ctrl(a, 152, &d);
    run.appliedDelay.push_back(d);
  }
  MORVIK_ulma_aec_close(a);
  return run;
}

size_t At(int rate, double t) { return static_cast<size_t>(t * rate); }

double Erle(const Pcm& capture, const Pcm& out, int rate, double t0, double t1) {
  const size_t a = At(rate, t0), b = At(rate, t1);
  return 10 * std::log10((Energy(capture, a, b) + 1) / (Energy(out, a, b) + static_cast<double>(b - a)));
}

// Echo removal over the 20 ms frames where the near talker is silent.
double PauseErle(const Pcm& capture, const Pcm& out, const Pcm& near, int rate, double t0, double t1) {
  const size_t w = rate / 50;
  double in = 0, got = 0;
  for (size_t p = At(rate, t0); p + w <= At(rate, t1); p += w) {
    if (kivo::test::RmsDbfs(near.data() + p, w) >= -50.0) continue;
    in += Energy(capture, p, p + w);
    got += Energy(out, p, p + w) + static_cast<double>(w);
  }
  return 10 * std::log10((in + 1) / (got + 1));
}

// The output's level against the clean talker's over the talker's frames.
double TalkerLevel(const Pcm& out, const Pcm& near, int rate, double t0, double t1) {
  const size_t w = rate / 50;
  double e = 0, c = 0;
  for (size_t p = At(rate, t0); p + w <= At(rate, t1); p += w) {
    if (kivo::test::RmsDbfs(near.data() + p, w) < -45.0) continue;
    e += Energy(out, p, p + w);
    c += Energy(near, p, p + w);
  }
  return 10 * std::log10((e + 1) / (c + 1));
}

Pcm Looped(const Pcm& v, int rate, double from, double to) {
  Pcm x(At(rate, kCall), 0);
  for (size_t i = At(rate, from); i < At(rate, to) && i < x.size(); ++i) x[i] = v[(i - At(rate, from)) % v.size()];
  return x;
}

// Until the delay was found the filter sat at delay 0: 60 ms left 13.3 /
// 12.0 dB over the first 0.5 s and 26.9 / 25.1 dB over the call (16 / 48
// kHz), 80 ms 8.0 / 7.0 and 21.5 / 20.0 dB. A coarse delay from the first
// syllables, the filter moved rather than reset when the delay is refined,
// and the residual-echo stage from that first delay: 22.6 / 22.2 and 36.2 /
// 35.7 dB at 60 ms, 16.4 / 19.5 and 30.2 / 33.1 dB at 80 ms. A strong first
// peak taken sooner and a normalised step floor for the filter's first half
// second once placed: 32.2 / 26.2 and 45.9 / 39.6 dB at 60 ms, 29.4 / 27.6
// and 43.2 / 41.2 dB at 80 ms (40 ms: 28.6 / 26.6, 42.3 / 40.1 dB).
TEST(AecFrontStartTest, EchoFromTheFirstSyllableWhateverTheBulkDelay) {
  const struct {
    int rate, bulkMs;
    double first, whole;
  } cases[] = {{16000, 40, 25, 38}, {16000, 60, 28, 42}, {16000, 80, 25, 39},
               {48000, 40, 24, 37}, {48000, 60, 24, 37}, {48000, 80, 24, 37}};
  for (const auto& c : cases) {
    const Pcm v1 = LoadVoice(1, c.rate);
    ASSERT_FALSE(v1.empty()) << "speech files missing";
    const Pcm far = Looped(v1, c.rate, 0, kCall), none;
    const Pcm capture = kivo::test::RoomCapture(far, none, c.rate, c.bulkMs, 0, far.size());
    const FrontRun r = RunCall(c.rate, far, capture);
    const double first = Erle(capture, r.out, c.rate, 0, 0.5), whole = Erle(capture, r.out, c.rate, 0, kCall);
    std::printf("%d Hz, %d ms: ERLE first 0.5 s %.1f dB, call %.1f dB\n", c.rate, c.bulkMs, first, whole);
    EXPECT_GE(first, c.first) << c.rate << " " << c.bulkMs;
    EXPECT_GE(whole, c.whole) << c.rate << " " << c.bulkMs;
  }
}

// The coarse delay must not cost the near talker: 16 / 48 kHz, double talk
// from the first moment keeps 21.9 / 23.8 dB of echo removal in the talker's
// pauses before 3.8 s (21.5 / 23.3 before it) at -0.9 / -0.1 dB talker level
// over the first 2 s (-0.3 / -0.1); after a far-end onset over the talker the
// far-only ERLE is 67 / 69 dB (67 / 76). With the quicker start: 22.9 / 23.5
// dB in the pauses, -1.1 / -0.0 dB talker level, far-only 67 / 71 dB. The
// talker level counts echo let through as talker; of the talker itself the
// output keeps -2.5 / -2.6 dB over the first 2 s (-1.9 / -2.6 before the
// coarse delay, which let more echo through in the first second) and -2.5 /
// -3.5 dB over the call. Half a second of the suppressor's widest echo
// estimate after the filter's first placement rather than a second: 22.9 /
// 22.8 dB in the pauses, the talker kept as before on these two talkers.
// The far end starting over the talker is now placed by the coarse
// detector's likeness over the blocks the far end talked at each lag, 0.1-0.4
// s after the onset rather than by the other estimators after 0.7-1 s:
// far-only 67 / 65 dB (67 / 71), the talker kept -2.5 / -2.6 dB under the
// onset (-2.5 / -3.0).
TEST(AecFrontStartTest, DoubleTalkFromTheFirstMomentAndAFarOnsetOverTheTalker) {
  for (int rate : {16000, 48000}) {
    const Pcm v1 = LoadVoice(1, rate), v2 = LoadVoice(2, rate);
    ASSERT_FALSE(v1.empty() || v2.empty()) << "speech files missing";
    {
      const Pcm far = Looped(v1, rate, 0, kCall), near = Looped(v2, rate, 0, kCall);
      const Pcm capture = kivo::test::RoomCapture(far, near, rate, 60, 0, far.size());
      const FrontRun r = RunCall(rate, far, capture);
      const double pauses = PauseErle(capture, r.out, near, rate, 0, 3.8);
      const double first = TalkerLevel(r.out, near, rate, 0, 2), whole = TalkerLevel(r.out, near, rate, 0, kCall);
      // From 0.5 s on the filter stays placed at the echo (15 blocks of 4 ms,
      // the filter 5 blocks ahead): the talker never moves it elsewhere.
      int32_t farthest = 0;
      for (size_t k = 25; k < r.appliedDelay.size(); ++k)
        farthest = std::max(farthest, std::abs(r.appliedDelay[k] + 5 - 15));
      const double kept = kivo::test::TalkerKeptDb(r.out, near, 0, 2, rate);
      const double keptWhole = kivo::test::TalkerKeptDb(r.out, near, 0, kCall, rate);
      std::printf("%d Hz double talk: echo removal in pauses %.1f dB, talker %.1f dB (2 s) %.1f dB (call), kept %.2f / "
                  "%.2f dB, filter at most %d blocks from the echo\n",
                  rate, pauses, first, whole, kept, keptWhole, farthest);
      EXPECT_LE(farthest, 5) << rate;
      EXPECT_GE(pauses, 19.0) << rate;
      EXPECT_GE(first, -2.5) << rate;
      EXPECT_GE(whole, -3.5) << rate;
      EXPECT_GE(kept, rate == 16000 ? -2.8 : -3.0) << rate;
      EXPECT_GE(keptWhole, rate == 16000 ? -2.8 : -3.8) << rate;
    }
    {
      const Pcm far = Looped(v1, rate, 3, kCall), near = Looped(v2, rate, 0, 6);
      const Pcm capture = kivo::test::RoomCapture(far, near, rate, 60, 0, far.size());
      const FrontRun r = RunCall(rate, far, capture);
      const double farOnly = Erle(capture, r.out, rate, 8, kCall);
      const double before = TalkerLevel(r.out, near, rate, 0, 3), under = TalkerLevel(r.out, near, rate, 3, 6);
      std::printf("%d Hz far onset over the talker: far-only ERLE %.1f dB, talker %.1f / %.1f dB, kept %.2f / %.2f dB\n",
                  rate, farOnly, before, under, kivo::test::TalkerKeptDb(r.out, near, 0, 3, rate),
                  kivo::test::TalkerKeptDb(r.out, near, 3, 6, rate));
      EXPECT_GE(farOnly, 50.0) << rate;
      EXPECT_GE(before, -1.0) << rate;
      EXPECT_GE(under, -2.0) << rate;
    }
  }
}

// The echo path's bulk delay steps from 80 to 200 ms at 4 s, beyond the
// filter's span: the filter placed at the old delay subtracts an echo that no
// longer comes there and, until the estimators see the new delay, the
// suppressor had no estimate for the echo that comes. The half second after
// the step kept 16.3 / 15.9 dB of echo removal (16 / 48 kHz; the first 100 ms
// 0.2 / 0.3 dB), the call 27.7 / 28.4 dB. The output is now taken down while
// the filter adds to the echo: 21.8 / 22.8 dB (15.6 / 34.3 dB), the call
// 32.9 / 34.5 dB.
TEST(AecFrontStartTest, EchoDelayStepFromTheFirstBlocksAfterIt) {
  for (int rate : {16000, 48000}) {
    const Pcm v1 = LoadVoice(1, rate);
    ASSERT_FALSE(v1.empty()) << "speech files missing";
    const Pcm far = Looped(v1, rate, 0, kCall), none;
    const Pcm capture = kivo::test::RoomCapture(far, none, rate, 80, 120, At(rate, 4.0));
    const FrontRun r = RunCall(rate, far, capture);
    const double first = Erle(capture, r.out, rate, 4.0, 4.1), after = Erle(capture, r.out, rate, 4.0, 4.5);
    const double whole = Erle(capture, r.out, rate, 0, kCall);
    std::printf("%d Hz delay step: ERLE first 100 ms %.1f dB, first 0.5 s %.1f dB, call %.1f dB\n", rate, first,
                after, whole);
    EXPECT_GE(first, 8.0) << rate;
    EXPECT_GE(after, 19.0) << rate;
    EXPECT_GE(whole, 30.0) << rate;
  }
}

// The same step under a near talker who speaks from 3 to 6 s. The output is
// taken down while the filter adds to the echo, and a talker over it stays
// down only as long as that lasts: holding the fade for the core's whole
// lost-path mark left the talker 8.6 / 13.9 dB down over the second after the
// step (16 / 48 kHz), ending it with the first call whose linear output is no
// louder than its capture 7.8 / 8.1 dB. The echo removal in the talker's
// pauses over that second stays 8.6 / 15.6 dB. In the second before the
// step, in double talk, the talker came out 2.0 / 4.5 dB down: at 48 kHz the
// delay estimators refined the delay by three blocks 0.1 s before the talker
// began, and the suppressor's one-second hold of its widest echo estimate
// took the talker's first 60 ms to the floor. A refinement of a filter that
// removes echo no longer holds it: 2.0 / 2.4 dB. Of the talker itself (echo
// let through aside) the output keeps -2.2 / -2.7 dB before the step (-5.2 dB
// at 48 kHz with the hold) and -14.7 / -11.8 dB in the second after it: the
// filter starts over in double talk, and the suppressor takes nearly all of
// that second as echo. The refinements after the filter's new placement now
// hold the widest estimate for half a second, not a second: -10.2 / -11.8 dB
// after the step, the talker level -6.1 / -8.1 dB, the pauses unchanged.
TEST(AecFrontStartTest, EchoDelayStepUnderANearTalker) {
  const struct {
    int rate;
    double before, after, pauses, keptBefore, keptAfter;
  } cases[] = {{16000, -2.5, -7.0, 8.2, -2.6, -11.5}, {48000, -3.0, -8.6, 15.2, -3.1, -13.0}};
  for (const auto& c : cases) {
    const Pcm v1 = LoadVoice(1, c.rate), v2 = LoadVoice(2, c.rate);
    ASSERT_FALSE(v1.empty() || v2.empty()) << "speech files missing";
    const Pcm far = Looped(v1, c.rate, 0, kCall), near = Looped(v2, c.rate, 3.0, 6.0);
    const Pcm capture = kivo::test::RoomCapture(far, near, c.rate, 80, 120, At(c.rate, 4.0));
    const FrontRun r = RunCall(c.rate, far, capture);
    const double before = TalkerLevel(r.out, near, c.rate, 3.0, 4.0), after = TalkerLevel(r.out, near, c.rate, 4.0, 5.0);
    const double pauses = PauseErle(capture, r.out, near, c.rate, 4.0, 5.0);
    const double keptBefore = kivo::test::TalkerKeptDb(r.out, near, 3.0, 4.0, c.rate);
    const double keptAfter = kivo::test::TalkerKeptDb(r.out, near, 4.0, 5.0, c.rate);
    std::printf("%d Hz delay step under a talker: talker %.2f dB before, %.2f dB after (kept %.2f / %.2f dB); echo "
                "removal in its pauses %.1f dB\n",
                c.rate, before, after, keptBefore, keptAfter, pauses);
    EXPECT_GE(before, c.before) << c.rate;
    EXPECT_GE(after, c.after) << c.rate;
    EXPECT_GE(pauses, c.pauses) << c.rate;
    EXPECT_GE(keptBefore, c.keptBefore) << c.rate;
    EXPECT_GE(keptAfter, c.keptAfter) << c.rate;
  }
}

}  // namespace start

}  // namespace
