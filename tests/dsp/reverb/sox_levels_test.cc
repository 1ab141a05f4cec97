// Cross-checks the levels the tests measure against an independent meter:
// the compressor's and the GVerb reverb's outputs are written as WAV files
// and `sox <file> -n stats` must print the same RMS and peak levels (within
// 0.1 dB) as the test-signal kit computes. Skipped when the sox program is
// not installed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/reverb/drc.h"
#include "dsp/reverb/libireverb.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace {

using kivo::test::Pcm;

constexpr int kRate = 48000;
constexpr int kFrame = kRate / 100;

std::string FindSox() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/sox";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

struct SoxLevels {
  double rms_db = NAN;
  double peak_db = NAN;
};

// Runs `sox <wav> -n stats` and reads the overall "RMS lev dB" and
// "Pk lev dB" (the first number on each line).
bool SoxStats(const std::string& sox, const std::string& wav, SoxLevels* out) {
  const std::string cmd = "'" + sox + "' '" + wav + "' -n stats 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof(buf), p) != nullptr) text += buf;
  const int rc = pclose(p);
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    double v;
    if (std::sscanf(line.c_str(), "RMS lev dB %lf", &v) == 1) out->rms_db = v;
    if (std::sscanf(line.c_str(), "Pk lev dB %lf", &v) == 1) out->peak_db = v;
  }
  EXPECT_EQ(rc, 0) << text;
  return rc == 0 && std::isfinite(out->rms_db) && std::isfinite(out->peak_db);
}

double PeakDb(const Pcm& x) {
  return 20.0 * std::log10(std::max(kivo::test::PeakAbs(x.data(), x.size()), 1) / 32768.0);
}

void ExpectSoxAgrees(const std::string& sox, const std::string& wav, const Pcm& pcm, int channels) {
  ASSERT_TRUE(kivo::test::WriteWav(wav, pcm, kRate, channels));
  SoxLevels s;
  ASSERT_TRUE(SoxStats(sox, wav, &s)) << wav;
  EXPECT_NEAR(s.rms_db, kivo::test::RmsDbfs(pcm), 0.1) << wav;
  EXPECT_NEAR(s.peak_db, PeakDb(pcm), 0.1) << wav;
}

class SoxLevelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sox_ = FindSox();
    if (sox_.empty()) GTEST_SKIP() << "the sox program is not installed (scripts/deps.sh installs it)";
  }
  std::string sox_;
  kivo::test::TempDir dir_;
};

// Speech pushed 12 dB up (left) and 6 dB up (right) through a 2:1
// compressor with the automatic make-up gain: sox measures the same overall
// levels as the kit.
TEST_F(SoxLevelsTest, CompressorOutputLevels) {
  const Pcm speech = kivo::test::LoadSpeech(kRate);
  Pcm in(speech.size() * 2);
  for (size_t i = 0; i < speech.size(); ++i) {
    const int v = std::clamp(speech[i] * 4, -32768, 32767);
    in[2 * i] = static_cast<int16_t>(v);
    in[2 * i + 1] = static_cast<int16_t>(v / 2);
  }
  void* h = nullptr;
  ASSERT_EQ(MORVIK_lib_drc_init(&h), 0);
  std::unique_ptr<void, int32_t (*)(void*)> drc(h, MORVIK_lib_drc_free);
  ASSERT_EQ(MORVIK_lib_drc_set_drc_CR(h, 2.0f), 0);
  ASSERT_EQ(MORVIK_lib_drc_set_drc_LT(h, -3.0f), 0);
  ASSERT_EQ(MORVIK_lib_drc_set_drc_CT(h, -9.0f), 0);
  ASSERT_EQ(MORVIK_lib_Set_DRC_M_gain(h, 1, 0.0f), 0);
  Pcm out(in.size());
  const size_t frames = in.size() / 2;
  for (size_t f = 0; f + kFrame <= frames; f += kFrame) {
    ASSERT_EQ(MORVIK_lib_drc_proc(h, in.data() + 2 * f, out.data() + 2 * f, kFrame, 2), 0);
  }
  // Loud speech in, loud speech out, every sample inside 16 bits.
  EXPECT_GT(kivo::test::RmsDbfs(out), -30.0);
  EXPECT_LE(PeakDb(out), 0.0);
  ExpectSoxAgrees(sox_, dir_.file("drc.wav"), out, 2);
}

// An impulse and a tone burst through the GVerb wrapper with a long tail:
// the wet tail is quiet and dense, and sox measures the same levels.
TEST_F(SoxLevelsTest, GverbOutputLevels) {
  myReverb* r = MORVIK_LibIReverbOpen(kRate, 1, kFrame, 1.0f);
  ASSERT_NE(r, nullptr);
  std::unique_ptr<myReverb, void (*)(myReverb*)> verb(r, MORVIK_LibIReverbClose);
  ASSERT_EQ(MORVIK_LibIReverbSetReverb(r, 1, 0.2f), 0);
  const Pcm tone = kivo::test::MakeTone(kRate, 440.0, 0.3, -12.0);
  std::vector<float> in(3 * kRate, 0.0f);
  in[0] = 16000.0f;
  for (size_t i = 0; i < tone.size(); ++i) in[kRate / 2 + i] = tone[i];
  std::vector<float> out(in.size());
  for (size_t f = 0; f + kFrame <= in.size(); f += kFrame) {
    ASSERT_EQ(MORVIK_LibIReverbProcess(r, in.data() + f, kFrame, out.data() + f, kFrame), 0);
  }
  Pcm pcm(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    pcm[i] = static_cast<int16_t>(std::clamp(std::lround(out[i]), -32768L, 32767L));
  }
  // The reverb left a tail well after the tone ended.
  const size_t tail = kRate / 2 + tone.size() + kRate / 10;
  EXPECT_GT(kivo::test::RmsDbfs(pcm.data() + tail, kRate / 5), -80.0);
  ExpectSoxAgrees(sox_, dir_.file("gverb.wav"), pcm, 1);
}

}  // namespace
