/*
 * Exercises a ten-band equaliser along its whole path: an interface record is checked, parsed into
 * section parameters, set on a state, and then run over audio. FlatRecord supplies a valid neutral
 * record that tests alter one field at a time, and Eq owns the state together with its compressor
 * handle. The compressor must exist before the equaliser is initialised, because initialisation
 * resets it. The library reports problems as printed text, so tests capture stdout and stderr and
 * compare the messages. Filter memory persists between Run calls on one Eq.
 */
#include "dsp/reverb/apeq_xband.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dsp/reverb/drc.h"
#include "support/test_signals.h"

namespace {

// Band 0 feeds the low shelf, band 9 the high shelf, and bands 1 to 8 feed peaks 0 to 7, so peak k
// has the nominal frequency kNominal[k + 1].
constexpr float kNominal[10] = {32, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A record that passes the check: custom mode, nominal bands, all flat.
ApeqXbandIfParams FlatRecord(int32_t rate = 48000) {
  // Value initialisation zeroes the fields not assigned below, which leaves the main gain at 0 dB
  // and the compressor and limiter flags off.
  ApeqXbandIfParams p{};
  p.mode = 0;
  p.sampleRate = rate;
  for (int b = 0; b < 10; ++b) {
    // Scaling with the rate keeps the bands below half of it: at 16 kHz the top band becomes 5333
    // Hz, whereas an unscaled 16000 Hz would be refused.
    p.freq[b] = kNominal[b] * static_cast<float>(rate) / 48000.0f;
    p.gainDb[b] = 0.0f;
    p.q[b] = 1.414f;
  }
  return p;
}

// The equaliser with its compressor, as its owner holds it.
class Eq {
 public:
  // The order matters: the compressor handle is created first because MORVIK_ApeqXbandInit resets
  // the compressor through it.
  Eq() : st_(new ApeqXbandState()) {
    EXPECT_EQ(MORVIK_lib_drc_init(&st_->drc), 0);
    MORVIK_ApeqXbandInit(st_.get());
  }
  // The body runs before st_ is destroyed, so the handle can still be read from the state here.
  ~Eq() { MORVIK_lib_drc_free(st_->drc); }
  Eq(const Eq&) = delete;
  Eq& operator=(const Eq&) = delete;

  ApeqXbandState* get() { return st_.get(); }
  // The state keeps the compressor as an untyped handle; the cast lets tests read its fields
  // directly.
  CDrc* drc() { return static_cast<CDrc*>(st_->drc); }

  // Parser then Set; false (and nothing set) when the record is refused.
  bool Load(const ApeqXbandIfParams& rec, ApeqXbandParams* params = nullptr) {
    // Callers that want to inspect the parsed parameters pass their own struct; otherwise a local
    // one serves for the duration of the call.
    ApeqXbandParams local;
    ApeqXbandParams* p = params ? params : &local;
    // Swallows the message printed for a refused record. GoogleTest allows one stdout capture at a
    // time, so a caller must not have one open when it calls Load.
    testing::internal::CaptureStdout();
    const int32_t rc = MORVIK_ApeqXbandIfParser(p, &rec);
    testing::internal::GetCapturedStdout();
    if (rc != 0) return false;
    MORVIK_ApeqXbandSet(st_.get(), p);
    return true;
  }

  // Successive calls continue the same stream, because the state is not reset in between.
  std::vector<float> Run(const std::vector<float>& in) {
    std::vector<float> out(in.size());
    EXPECT_EQ(MORVIK_ApeqXbandFbProc(in.data(), out.data(), static_cast<int32_t>(in.size()), st_.get()), 0);
    return out;
  }

 private:
  std::unique_ptr<ApeqXbandState> st_;
};

std::vector<float> Sine(double rate, double hz, double amp, size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amp * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
  return x;
}

std::vector<float> Speech48k() {
  const kivo::test::Pcm pcm = kivo::test::Resample(kivo::test::LoadSpeech(16000), 16000, 48000);
  std::vector<float> x(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) x[i] = static_cast<float>(pcm[i]) / 32768.0f;
  return x;
}

// Requires n above 0; an empty range would give 0 / 0.
double Rms(const float* x, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  return std::sqrt(s / static_cast<double>(n));
}

// Steady-state gain in dB of the loaded equaliser at hz (whole periods of
// the last half second at 48 kHz for the tones used here).
double GainDb(Eq& eq, double hz) {
  // One second is played and only the second half measured, so the start-up and the ringing left
  // by an earlier tone on the same equaliser have faded. The measured 24000 samples hold 50
  // periods at 100 Hz and 500 at 1000 Hz, so no partial period skews the level.
  const auto in = Sine(48000, hz, 0.1, 48000);
  const auto out = eq.Run(in);
  return 20 * std::log10(Rms(out.data() + 24000, 24000) / Rms(in.data() + 24000, 24000));
}

std::string CaptureCheck(const ApeqXbandIfParams& p, int32_t* code) {
  testing::internal::CaptureStdout();
  *code = MORVIK_ApeqXbandIfCheck(&p);
  return testing::internal::GetCapturedStdout();
}

// ---- Check -------------------------------------------------------------------

TEST(ApeqXbandCheck, ReportsTheFirstFailureInOrderWithItsMessage) {
  // Each row spoils a valid record and names the code and the exact text expected. Rows that break
  // two fields fix the order of the checks: rate before mode, frequency and gain band by band, and
  // Q only after the other band fields. Code -12 covers both the mode and the main gain, so only
  // the message tells them apart. NaN rows matter because NaN compares false with every bound, and
  // a test for "too low or too high" would let it through. The first and last Q are ignored, as
  // shelves have none.
  struct Case {
    const char* name;
    std::function<void(ApeqXbandIfParams&)> spoil;
    int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {"valid", [](ApeqXbandIfParams&) {}, 0, ""},
      {"rate 0", [](ApeqXbandIfParams& p) { p.sampleRate = 0; }, -11,
       "The sample rate should be in the range of (0,inf)"},
      {"rate and mode", [](ApeqXbandIfParams& p) { p.sampleRate = -1; p.mode = 9; }, -11,
       "The sample rate should be in the range of (0,inf)"},
      {"mode -1", [](ApeqXbandIfParams& p) { p.mode = -1; }, -12, "The mode should be in the range of [0,8]\n"},
      {"mode 9", [](ApeqXbandIfParams& p) { p.mode = 9; }, -12, "The mode should be in the range of [0,8]\n"},
      {"freq 0", [](ApeqXbandIfParams& p) { p.freq[0] = 0; }, -13,
       "The eq center frequency should be in the range of (0,sr/2)"},
      {"freq at fs/2", [](ApeqXbandIfParams& p) { p.freq[9] = 24000; }, -13,
       "The eq center frequency should be in the range of (0,sr/2)"},
      {"freq NaN", [](ApeqXbandIfParams& p) { p.freq[4] = kNaN; }, -13,
       "The eq center frequency should be in the range of (0,sr/2)"},
      {"gain 12.5", [](ApeqXbandIfParams& p) { p.gainDb[3] = 12.5f; }, -14,
       "The eq gain should be in the range of [-12.000000,12.000000]\n"},
      {"gain NaN", [](ApeqXbandIfParams& p) { p.gainDb[0] = kNaN; }, -14,
       "The eq gain should be in the range of [-12.000000,12.000000]\n"},
      {"band 2 gain before band 5 freq", [](ApeqXbandIfParams& p) { p.gainDb[2] = -13; p.freq[5] = -1; }, -14,
       "The eq gain should be in the range of [-12.000000,12.000000]\n"},
      {"band 5 freq before band 2 q", [](ApeqXbandIfParams& p) { p.q[2] = 0; p.freq[5] = -1; }, -13,
       "The eq center frequency should be in the range of (0,sr/2)"},
      {"q 0.05", [](ApeqXbandIfParams& p) { p.q[8] = 0.05f; }, -15,
       "The eq Q value should be in the range of [APEQ_XBAND_Q_MIN,APEQ_XBAND_Q_MAX]"},
      {"q NaN", [](ApeqXbandIfParams& p) { p.q[1] = kNaN; }, -15,
       "The eq Q value should be in the range of [APEQ_XBAND_Q_MIN,APEQ_XBAND_Q_MAX]"},
      {"unused q entries", [](ApeqXbandIfParams& p) { p.q[0] = 0; p.q[9] = kNaN; }, 0, ""},
      {"main gain 13", [](ApeqXbandIfParams& p) { p.mainGainDb = 13; }, -12,
       "The main gain should be in the range of [-12.000000,12.000000]\n"},
      {"main gain NaN", [](ApeqXbandIfParams& p) { p.mainGainDb = kNaN; }, -12,
       "The main gain should be in the range of [-12.000000,12.000000]\n"},
      {"drc 2", [](ApeqXbandIfParams& p) { p.iFlagDrc = 2; }, -16, "iFlagDrc should be in the range of [0,1]\n"},
      {"drc -1 before limiter", [](ApeqXbandIfParams& p) { p.iFlagDrc = -1; p.iFlagLimiter = 5; }, -16,
       "iFlagDrc should be in the range of [0,1]\n"},
      {"limiter 2", [](ApeqXbandIfParams& p) { p.iFlagLimiter = 2; }, -17,
       "iFlagLimiter should be in the range of [0,1]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each row keeps one row's damage out of the next.
    ApeqXbandIfParams p = FlatRecord();
    c.spoil(p);
    int32_t code = 1;
    const std::string printed = CaptureCheck(p, &code);
    EXPECT_EQ(code, c.code);
    // Full equality rather than a search, so the valid rows also prove that nothing is printed.
    EXPECT_EQ(printed, c.message);
  }
}

TEST(ApeqXbandParser, RefusedRecordWritesOnlyTheLimiterGate) {
  ApeqXbandParams out;
  // The pattern makes stray writes visible: the whole struct is compared bytewise with a copy in
  // which only limiterGate was changed.
  std::memset(&out, 0x5a, sizeof(out));
  ApeqXbandParams expected;
  std::memcpy(&expected, &out, sizeof(out));
  expected.limiterGate = 0.99f;

  ApeqXbandIfParams rec = FlatRecord();
  rec.mainGainDb = 13;
  testing::internal::CaptureStdout();
  // The parser returns a plain -1; the detailed code, -12 for the main gain, appears only in the
  // printed text.
  EXPECT_EQ(MORVIK_ApeqXbandIfParser(&out, &rec), -1);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Apeq Interface parameter check error, error code: -12\n"), std::string::npos);
  EXPECT_EQ(std::memcmp(&out, &expected, sizeof(out)), 0);
}

// ---- Parser: defaults and curves ---------------------------------------------

TEST(ApeqXbandParser, CustomModeScalesDefaultsAndTakesTheBands) {
  // At 16 kHz the nominal frequencies shrink to a third, so band 0 sits at 32 / 3 Hz and band 9 at
  // 16000 / 3 Hz.
  ApeqXbandIfParams rec = FlatRecord(16000);
  rec.gainDb[0] = 6;
  rec.gainDb[3] = -6;
  rec.q[3] = 2;
  rec.mainGainDb = -3;
  rec.iFlagLimiter = 1;
  ApeqXbandParams p;
  testing::internal::CaptureStdout();
  ASSERT_EQ(MORVIK_ApeqXbandIfParser(&p, &rec), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FLOAT_EQ(p.lowShelf.cornerHz, 32.0f / 3);
  EXPECT_FLOAT_EQ(p.lowShelf.gain, MORVIK_ApeqDb2Lin(6));
  EXPECT_EQ(p.lowShelf.type, 1);
  EXPECT_EQ(p.highShelf.type, -1);
  EXPECT_FLOAT_EQ(p.highShelf.cornerHz, 16000.0f / 3);
  EXPECT_FLOAT_EQ(p.peaks[2].centreHz, 250.0f / 3);
  // Band 3 lands in peak 2, and its bandwidth is centre divided by Q: 83.33 / 2 = 41.67 Hz.
  EXPECT_FLOAT_EQ(p.peaks[2].bandwidthHz, 250.0f / 3 / 2);
  EXPECT_FLOAT_EQ(p.peaks[2].gain, MORVIK_ApeqDb2Lin(-6));
  EXPECT_FLOAT_EQ(p.peaks[0].sampleRate, 16000.0f);
  EXPECT_FLOAT_EQ(p.mainGain, MORVIK_ApeqDb2Lin(-3));
  EXPECT_EQ(p.limiterFlag, 1);
  EXPECT_FLOAT_EQ(p.limiterGate, 0.99f);
}

TEST(ApeqXbandParser, BuiltInCurvesFollowTheRate) {
  ApeqXbandParams p;
  ApeqXbandIfParams rec = FlatRecord(48000);
  rec.mode = 1;
  Eq eq;
  ASSERT_TRUE(eq.Load(rec, &p));
  EXPECT_FLOAT_EQ(p.highShelf.cornerHz, 10000.0f);
  // 10 to the power 0.35 is a gain of 7 dB, since 7 / 20 = 0.35.
  EXPECT_FLOAT_EQ(p.highShelf.gain, std::pow(10.0f, 0.35f));
  EXPECT_FLOAT_EQ(p.lowShelf.cornerHz, 150.0f);
  EXPECT_FLOAT_EQ(p.peaks[0].bandwidthHz, 333.33334f);
  EXPECT_FLOAT_EQ(p.mainGain, 1.0f);

  rec = FlatRecord(16000);
  rec.mode = 1;
  ASSERT_TRUE(eq.Load(rec, &p));
  // The 10000 Hz corner seen at 48 kHz is scaled by 16000 / 48000. The mode 7 peak below is
  // expected at its plain 7000 Hz instead.
  EXPECT_NEAR(p.highShelf.cornerHz, 3333.33, 0.01);

  // Mode 7 at 16 kHz: peak 4 (12200 Hz) is above fs/2 and keeps its
  // default, peak 5 (7000 Hz) applies, the high shelf stays at its default.
  rec.mode = 7;
  ASSERT_TRUE(eq.Load(rec, &p));
  // Peak 4 belongs to band 5, so its default at 16 kHz is 1000 / 3 Hz.
  EXPECT_FLOAT_EQ(p.peaks[4].centreHz, 1000.0f / 3);
  EXPECT_FLOAT_EQ(p.peaks[4].gain, 1.0f);
  EXPECT_FLOAT_EQ(p.peaks[5].centreHz, 7000.0f);
  EXPECT_FLOAT_EQ(p.peaks[5].bandwidthHz, 7000.0f / 3);
  EXPECT_FLOAT_EQ(p.peaks[5].gain, MORVIK_ApeqDb2Lin(3));
  EXPECT_FLOAT_EQ(p.highShelf.cornerHz, 16000.0f / 3);
  EXPECT_FLOAT_EQ(p.highShelf.gain, 1.0f);
  EXPECT_FLOAT_EQ(p.lowShelf.cornerHz, 100.0f);
  EXPECT_FLOAT_EQ(p.peaks[6].gain, 1.0f);  // 0 dB rows keep their defaults

  // Mode 8 at 48 kHz sets only peaks 3 to 5; at 16 kHz peak 5 drops out.
  rec = FlatRecord(48000);
  rec.mode = 8;
  ASSERT_TRUE(eq.Load(rec, &p));
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    const bool set = k >= 3 && k <= 5;
    // A gain other than 1 marks a peak the curve has set; the others must still have unity gain
    // and their nominal centre, such as 63 Hz for peak 0.
    EXPECT_EQ(p.peaks[k].gain != 1.0f, set);
    if (!set) {
      EXPECT_FLOAT_EQ(p.peaks[k].centreHz, kNominal[k + 1]);
    }
  }
  EXPECT_FLOAT_EQ(p.peaks[4].centreHz, 4100.0f);
  EXPECT_FLOAT_EQ(p.peaks[4].bandwidthHz, 4100.0f / 3.0f);
  EXPECT_FLOAT_EQ(p.highShelf.cornerHz, 8000.0f);
  rec = FlatRecord(16000);
  rec.mode = 8;
  ASSERT_TRUE(eq.Load(rec, &p));
  // Half the rate is now 8000 Hz, so peak 5 and the high shelf fall back to unity gain while peak
  // 3 keeps its 12 dB.
  EXPECT_FLOAT_EQ(p.peaks[5].gain, 1.0f);
  EXPECT_FLOAT_EQ(p.peaks[3].gain, MORVIK_ApeqDb2Lin(12));
  EXPECT_FLOAT_EQ(p.highShelf.gain, 1.0f);
}

TEST(ApeqXbandParser, CompressorSetUpFollowsItsFlag) {
  for (int32_t flag : {0, 1}) {
    SCOPED_TRACE(flag);
    // A new equaliser for each flag, so the settings seen are not left over from the previous
    // pass.
    Eq eq;
    ApeqXbandIfParams rec = FlatRecord(44100);
    rec.iFlagDrc = flag;
    ApeqXbandParams p;
    ASSERT_TRUE(eq.Load(rec, &p));
    EXPECT_FLOAT_EQ(eq.drc()->LT, flag ? -3.0f : 10.0f);
    EXPECT_FLOAT_EQ(eq.drc()->CT, flag ? -9.0f : 0.0f);
    EXPECT_FLOAT_EQ(eq.drc()->CR, 2.0f);
    EXPECT_FLOAT_EQ(eq.drc()->attack_time, 0.5f);
    EXPECT_EQ(eq.drc()->sample_rate, 44100);
    EXPECT_EQ(eq.drc()->make_up_mode, 0);
    EXPECT_FLOAT_EQ(eq.drc()->make_up_gain, 0.0f);
    // The flag is held twice, in the compressor and in the equaliser state, and both copies have
    // to agree.
    EXPECT_EQ(MORVIK_lib_drc_get_drc_flag(eq.get()->drc), flag);
    EXPECT_EQ(eq.get()->drcFlag, flag);
  }
}

// ---- Processing ----------------------------------------------------------------

TEST(ApeqXbandProc, FlatCurveIsABitExactIdentity) {
  const auto speech = Speech48k();
  Eq eq;
  ASSERT_TRUE(eq.Load(FlatRecord()));
  auto out = eq.Run(speech);
  // Bit equality requires 0 dB to convert to a gain of exactly 1 and the flat sections to add
  // exactly nothing.
  EXPECT_EQ(std::memcmp(out.data(), speech.data(), speech.size() * sizeof(float)), 0);

  // Initialised but never set: the sections are flat too (the compressor's
  // reset switches it on, so it is switched off to hear the sections alone).
  Eq fresh;
  MORVIK_lib_drc_set_drc_flag(fresh.get()->drc, 0);
  out = fresh.Run(speech);
  EXPECT_EQ(std::memcmp(out.data(), speech.data(), speech.size() * sizeof(float)), 0);
}

TEST(ApeqXbandProc, RunsTheSectionsInOrderAfterTheMainGain) {
  // Mode 5 uses both shelves and four peaks; the frame must equal the main
  // gain followed by the same sections run one by one.
  ApeqXbandIfParams rec = FlatRecord();
  rec.mode = 5;
  ApeqXbandParams p;
  Eq eq;
  ASSERT_TRUE(eq.Load(rec, &p));
  const auto speech = Speech48k();
  const auto out = eq.Run(speech);

  std::vector<float> ref(speech.size());
  // The main gain multiplies in float before the sections run. Rounding depends on the order of
  // operations, so a different section order could have the same frequency response and still fail
  // the byte comparison.
  for (size_t i = 0; i < ref.size(); ++i) ref[i] = p.mainGain * speech[i];
  ApeqShelfState low, high;
  MORVIK_ApeqShelfSet(&low, &p.lowShelf);
  MORVIK_ApeqShelfSet(&high, &p.highShelf);
  const int32_t n = static_cast<int32_t>(ref.size());
  MORVIK_ApeqShelfFbSioProc(ref.data(), n, &low);
  MORVIK_ApeqShelfFbSioProc(ref.data(), n, &high);
  for (int k = 0; k < 8; ++k) {
    ApeqPeakState peak;
    MORVIK_ApeqPeakSet(&peak, &p.peaks[k]);
    // Skipping a peak with unity gain does not change the reference, because such a section
    // returns its input bit for bit.
    if (p.peaks[k].gain != 1.0f) MORVIK_ApeqPeakFbSioProc(ref.data(), n, &peak);
  }
  EXPECT_EQ(std::memcmp(out.data(), ref.data(), ref.size() * sizeof(float)), 0);
}

TEST(ApeqXbandProc, CustomPeakBoostsItsBandOnly) {
  ApeqXbandIfParams rec = FlatRecord();
  rec.freq[5] = 1000;
  rec.gainDb[5] = 12;
  rec.q[5] = 2;
  rec.mainGainDb = -6;
  Eq eq;
  ASSERT_TRUE(eq.Load(rec));
  // At the centre the band's 12 dB and the main gain's -6 dB add to 6 dB. Far from the 500 Hz wide
  // peak (1000 / 2) only the main gain is left.
  EXPECT_NEAR(GainDb(eq, 1000), 12 - 6, 0.1);
  EXPECT_NEAR(GainDb(eq, 100), -6, 0.2);
  EXPECT_NEAR(GainDb(eq, 10000), -6, 0.2);
}

TEST(ApeqXbandProc, CompressorLowersALoudToneAndStaysOffWithoutItsFlag) {
  const auto tone = Sine(48000, 440, 0.9, 48000);
  // Indexed by the flag, so both runs are finished before the levels are judged.
  double level[2];
  for (int32_t flag : {0, 1}) {
    ApeqXbandIfParams rec = FlatRecord();
    rec.iFlagDrc = flag;
    Eq eq;
    ASSERT_TRUE(eq.Load(rec));
    const auto out = eq.Run(tone);
    level[flag] = 20 * std::log10(Rms(out.data() + 24000, 24000) / Rms(tone.data() + 24000, 24000));
  }
  EXPECT_NEAR(level[0], 0.0, 1e-4);
  EXPECT_LT(level[1], -1.0);
}

TEST(ApeqXbandProc, LimiterHoldsTheGateOnBoostedNoise) {
  ApeqXbandIfParams rec = FlatRecord();
  // The main gain and band 6 together lift the region around 2000 Hz by up to 24 dB, enough to
  // drive the noise well beyond the gate.
  rec.mainGainDb = 12;
  rec.gainDb[6] = 12;
  rec.iFlagLimiter = 1;
  Eq eq;
  ASSERT_TRUE(eq.Load(rec));
  const kivo::test::Pcm noise = kivo::test::MakeNoise(48000, 2.0, -6.0, 7);
  std::vector<float> in(noise.size());
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(noise[i]) / 32768.0f;
  float peak = 0;
  // Short frames on one equaliser check that the limiter holds across call boundaries. The noise
  // length has to be a multiple of 480, or the last frame would read past its end.
  for (size_t off = 0; off < in.size(); off += 480) {
    const std::vector<float> frame(in.begin() + static_cast<long>(off), in.begin() + static_cast<long>(off + 480));
    for (float y : eq.Run(frame)) peak = std::max(peak, std::fabs(y));
  }
  EXPECT_LE(peak, 0.99f);
  EXPECT_GT(peak, 0.9f);  // the boost really drove it into the limiter
}

TEST(ApeqXbandProc, CompressorFailureStillLimitsTheFrame) {
  // More than 48000 samples is refused by the compressor; the frame must
  // still come out under the limiter's gate.
  ApeqXbandIfParams rec = FlatRecord();
  rec.iFlagDrc = 1;
  rec.iFlagLimiter = 1;
  Eq eq;
  ASSERT_TRUE(eq.Load(rec));
  // One sample over the compressor's limit, with a peak of 2.0 that lies far above the 0.99 gate.
  const auto in = Sine(48000, 300, 2.0, 48001);
  std::vector<float> out(in.size());
  testing::internal::CaptureStderr();
  // The call still returns 0, so the compressor's error shows only on stderr.
  EXPECT_EQ(MORVIK_ApeqXbandFbProc(in.data(), out.data(), static_cast<int32_t>(in.size()), eq.get()), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ApeqXbandFbProc lib_drc_proc fail, error code: -1003 \r\n"), std::string::npos);
  float peak = 0;
  for (float y : out) peak = std::max(peak, std::fabs(y));
  EXPECT_LE(peak, 0.99f);
  // Guards against passing with a silent or nearly empty frame.
  EXPECT_GT(peak, 0.5f);
}

TEST(ApeqXbandSet, MissingCompressorIsReportedAndTheSectionsStay) {
  ApeqXbandState st;
  // Has to be assigned before Init, which hands the handle to the compressor reset. The state is a
  // plain local rather than an Eq because there is no compressor to create or free.
  st.drc = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(MORVIK_ApeqXbandInit(&st), 0);
  ApeqXbandIfParams rec = FlatRecord();
  rec.mode = 2;
  ApeqXbandParams p;
  testing::internal::CaptureStdout();
  ASSERT_EQ(MORVIK_ApeqXbandIfParser(&p, &rec), 0);
  testing::internal::GetCapturedStdout();
  // A marker value: Set must leave the flag alone when the compressor set-up fails.
  st.drcFlag = 7;
  EXPECT_EQ(MORVIK_ApeqXbandSet(&st, &p), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ApeqXbandInit lib_drc_reset fail, error code: -1002 \r\n"), std::string::npos);
  EXPECT_NE(err.find("ApeqXbandSet lib_drc_reset fail, error code: -1002 \r\n"), std::string::npos);
  EXPECT_EQ(err.find("lib_drc_set_drc_LT"), std::string::npos);  // stopped at the first failure
  EXPECT_EQ(st.drcFlag, 7);
  EXPECT_FLOAT_EQ(st.mainGain, p.mainGain);
  EXPECT_FLOAT_EQ(st.limiter.gate, 0.99f);
  // A nonzero k shows that the mode 2 curve reached the sections although the compressor could not
  // be set up.
  EXPECT_NE(st.peaks[0].k, 0.0f);
}

}  // namespace
