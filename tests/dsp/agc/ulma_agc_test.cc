// Gain-control engine: start sequence, controls and getters, the state file,
// noise warning and speaking detection through the C interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "dsp/agc/agc_talkers.h"
#include "dsp/agc/ulma_agc.h"
#include "dsp/neural/log_capture.h"
#include "support/test_support.h"

namespace {

using namespace kivo::agc_test;
constexpr int kRate = 16000;
// 20 ms at 16 kHz. It has to change together with kRate, since the engine is opened at that rate.
constexpr int kFrame = 320;

// Opens the engine on construction and closes it on scope exit. The engine is handed the feed as a
// raw pointer, so declare the feed first; it then outlives the engine. Tests that check what
// closing leaves on disk put this object in an inner scope.
struct Engine {
  explicit Engine(EngineFeed* feed) : agc(OpenEngine(kRate, feed)) {}
  ~Engine() { MORVIK_ulma_agc_close(agc); }
  MORVIK_ulma_agc* agc;
};

float GetFloat(MORVIK_ulma_agc* agc, int id) {
  // Preset to a value that no test expects, so a getter that reports success without writing
  // anything still shows up.
  float v = -1000;
  EXPECT_EQ(MORVIK_ulma_agc_ctrl(agc, id, &v), 0);
  return v;
}
int32_t GetInt(MORVIK_ulma_agc* agc, int id) {
  int32_t v = -1000;
  EXPECT_EQ(MORVIK_ulma_agc_ctrl(agc, id, &v), 0);
  return v;
}

// Feeds frames from x, starting over near its end, and leaves x untouched because the engine
// writes its output into the buffer it is given. x must be longer than one frame, or the modulus
// is not usable. A 0.2 s tone has 3200 samples, so the modulus is 2880 and the tenth frame begins
// at sample 0 again.
void RunFrames(MORVIK_ulma_agc* agc, const Pcm& x, int frames) {
  std::vector<int16_t> buf(kFrame);
  for (int i = 0; i < frames; ++i) {
    const size_t pos = (static_cast<size_t>(i) * kFrame) % (x.size() - kFrame);
    std::copy(x.begin() + pos, x.begin() + pos + kFrame, buf.begin());
    MORVIK_ulma_agc_run(agc, buf.data(), kFrame);
  }
}

// A file that cannot be opened gives an empty vector, so check the size before reading fields with
// At, which does no bounds check.
std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Copies the bytes instead of casting the pointer, so the offset needs no alignment. Values are in
// the byte order of the machine.
template <typename T>
T At(const std::vector<unsigned char>& b, size_t offset) {
  T v;
  std::memcpy(&v, b.data() + offset, sizeof(T));
  return v;
}

// Name T at the call: the width written follows from it, and a bare 8 would be stored as a
// four-byte int over the neighbouring field.
template <typename T>
void Put(std::vector<unsigned char>* b, size_t offset, T v) {
  std::memcpy(b->data() + offset, &v, sizeof(T));
}

// A state block as this engine's start leaves it for an unknown device:
// analogue flags 8 and no boost (-1 for min, max and step).
std::vector<unsigned char> MatchingBlock() {
  // The block is 676 bytes, while a complete file has 680: the recalled volume follows as an int32
  // at offset 676. Tests that need it append it themselves.
  std::vector<unsigned char> b(676, 0);
  Put<uint16_t>(&b, 56, 8);
  Put<float>(&b, 44, -1.0f);
  Put<float>(&b, 48, -1.0f);
  Put<float>(&b, 52, -1.0f);
  return b;
}

void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(UlmaAgcTest, NullInstanceOrCallbackDoesNothing) {
  LogCapture log;
  std::vector<int16_t> x(kFrame, 1234);
  MORVIK_ulma_agc_run(nullptr, x.data(), kFrame);
  EXPECT_TRUE(log.Contains("[AGC] error: agc instance or callback function may be empty"));
  // Opened directly rather than through OpenEngine, so no callback is set and the second half of
  // the guard is reached.
  MORVIK_ulma_agc* agc = MORVIK_ulma_agc_open(kRate, 1);
  ASSERT_NE(agc, nullptr);
  // Without clearing, the message from the null call above would satisfy the next check.
  log.Clear();
  MORVIK_ulma_agc_run(agc, x.data(), kFrame);
  EXPECT_TRUE(log.Contains("[AGC] error: agc instance or callback function may be empty"));
  EXPECT_EQ(x, std::vector<int16_t>(kFrame, 1234));
  // An instance that has not processed a frame reports volume 0, while a null instance below
  // reports -1. Boost is 0 in both cases.
  EXPECT_EQ(MORVIK_ulma_agc_get_volume(agc), 0);
  EXPECT_EQ(MORVIK_ulma_agc_get_boost(agc), 0);
  MORVIK_ulma_agc_close(agc);

  int32_t v = 0;
  EXPECT_EQ(MORVIK_ulma_agc_ctrl(nullptr, 215, &v), -1);
  EXPECT_EQ(MORVIK_ulma_agc_ctrl(nullptr, 44, &v), -1);
  EXPECT_EQ(MORVIK_ulma_agc_get_volume(nullptr), -1);
  EXPECT_EQ(MORVIK_ulma_agc_get_digital_pitch(nullptr), -1);
  EXPECT_EQ(MORVIK_ulma_agc_get_boost(nullptr), 0);
  // Close and reset have no result to check; returning at all on null is the requirement.
  MORVIK_ulma_agc_close(nullptr);
  MORVIK_ulma_agc_reset(nullptr);
}

TEST(UlmaAgcTest, DefaultsAndUnknownIds) {
  MORVIK_ulma_agc* agc = MORVIK_ulma_agc_open(kRate, 1);
  // 6 dB is the engine's own default maximum; the 9 dB seen in other tests comes from OpenEngine.
  EXPECT_EQ(GetFloat(agc, 215), 6.0f);
  EXPECT_EQ(GetFloat(agc, 214), 0.0f);
  EXPECT_EQ(GetFloat(agc, 216), 0.0f);
  EXPECT_EQ(GetFloat(agc, 217), 0.0f);
  EXPECT_EQ(GetInt(agc, 221), 0);
  EXPECT_EQ(GetInt(agc, 222), 0);
  int32_t v = 0;
  for (int id : {3, 12, 46, 205, 219, 225, 322, 324, 399, 402, -1})
    EXPECT_EQ(MORVIK_ulma_agc_ctrl(agc, id, &v), -1) << id;
  MORVIK_ulma_agc_close(agc);
  // The special-signal detector it owns runs at 8, 16 and 32 kHz only.
  EXPECT_EQ(MORVIK_ulma_agc_open(48000, 1), nullptr);
  MORVIK_ulma_agc_close(MORVIK_ulma_agc_open(8000, 1));
}

TEST(UlmaAgcTest, SettingTwoLeavesTheFrameAlone) {
  const Pcm tone = kivo::test::MakeTone(kRate, 150.0, 1.0, -30.0);
  EngineFeed feed;
  feed.agc_setting = 2;
  Engine e(&feed);
  std::vector<int16_t> buf(tone.begin(), tone.begin() + kFrame);
  // The same buffer goes through 20 times, so even a tiny change per frame would add up and break
  // the comparison with the tone.
  for (int i = 0; i < 20; ++i) MORVIK_ulma_agc_run(e.agc, buf.data(), kFrame);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), tone.begin()));
  // The callback is asked on each frame even while the setting leaves the audio alone. That is how
  // a later change in the feed can take effect without reopening the engine.
  EXPECT_EQ(feed.calls, 20);
  EXPECT_EQ(MORVIK_ulma_agc_get_digital_pitch(e.agc), 0);  // the stage never ran
  EXPECT_EQ(GetFloat(e.agc, 218), 0.0f);

  // Setting 1: the 4 dB initial gain reaches the tone, and its pitch is tracked.
  feed.agc_setting = 1;
  Pcm out;
  for (int i = 0; i < 40; ++i) {
    std::copy(tone.begin() + i * kFrame, tone.begin() + (i + 1) * kFrame, buf.begin());
    MORVIK_ulma_agc_run(e.agc, buf.data(), kFrame);
    // The first 20 frames, 400 ms, are left out so the level is compared after the change of
    // setting has settled. The reference below is cut from the same 20 frames of the input.
    if (i >= 20) out.insert(out.end(), buf.begin(), buf.end());
  }
  const Pcm ref(tone.begin() + 20 * kFrame, tone.begin() + 40 * kFrame);
  EXPECT_NEAR(kivo::test::RmsDbfs(out) - kivo::test::RmsDbfs(ref), 4.0, 0.3);
  // And the pitch of a voice is tracked: the talkers sit at 100..200 Hz.
  const Pcm speech = LoadTalkers(kRate);
  std::vector<int32_t> periods;
  for (int i = 0; i < 250; ++i) {
    std::copy(speech.begin() + i * kFrame, speech.begin() + (i + 1) * kFrame, buf.begin());
    MORVIK_ulma_agc_run(e.agc, buf.data(), kFrame);
    const int32_t period = MORVIK_ulma_agc_get_digital_pitch(e.agc);
    // A period of 0 means no pitch was found, and counting it would pull the median down.
    if (period != 0) periods.push_back(period);
  }
  // Also guards the median: with no periods there would be no element to read.
  ASSERT_GT(periods.size(), 20u);
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  const int32_t median = periods[periods.size() / 2];
  // Periods are counted in samples at 8 kHz, not at the engine's 16 kHz: 8000 / 40 = 200 Hz and
  // 8000 / 90 is about 89 Hz. A longer period is a lower voice, so the lower bound here is the
  // highest pitch.
  EXPECT_GE(median, 40);  // 200 Hz
  EXPECT_LE(median, 90);  // 89 Hz
}

// Setting the mode it already has keeps the configured gains, while a real change puts them back
// to 6 and 0 dB and runs the start again. A caller that wants other gains has to set them after
// the change. The directory is declared before the engine, so it still exists when the engine
// closes with the path set.
TEST(UlmaAgcTest, NewModeRepeatsTheStart) {
  LogCapture log;
  kivo::test::TempDir dir;
  const std::string path = dir.file("agc.state");
  EngineFeed feed;
  Engine e(&feed);
  ASSERT_EQ(MORVIK_ulma_agc_ctrl(e.agc, 2, const_cast<char*>(path.c_str())), 0);
  const Pcm tone = kivo::test::MakeTone(kRate, 150.0, 0.2, -30.0);
  RunFrames(e.agc, tone, 2);
  EXPECT_TRUE(log.Contains("[AGC] fopen " + path + " failed!"));
  EXPECT_TRUE(log.Contains("init_gain = 4.000000"));
  int32_t mode = 0;
  ASSERT_EQ(MORVIK_ulma_agc_ctrl(e.agc, 1, &mode), 0);
  EXPECT_TRUE(log.Contains("[AGC] mode is set to 0"));
  EXPECT_EQ(GetFloat(e.agc, 215), 9.0f);
  // Cleared so that the failed open checked at the end can only come from the second start.
  log.Clear();
  mode = 1;
  ASSERT_EQ(MORVIK_ulma_agc_ctrl(e.agc, 1, &mode), 0);
  EXPECT_TRUE(log.Contains("[AGC] mode changes to 1 by set"));
  EXPECT_EQ(GetFloat(e.agc, 215), 6.0f);
  EXPECT_EQ(GetFloat(e.agc, 214), 0.0f);
  EXPECT_EQ(GetInt(e.agc, 222), 1);
  RunFrames(e.agc, tone, 1);
  EXPECT_TRUE(log.Contains("[AGC] fopen " + path + " failed!"));  // the file is looked for again
  EXPECT_TRUE(log.Contains("max_gain = 6.000000,init_gain = 0.000000"));
}

TEST(UlmaAgcTest, TruncatedStateFileFallsBackToTheSameMicrophoneRule) {
  LogCapture log;
  kivo::test::TempDir dir;
  const std::string path = dir.file("agc.state");
  // Everything but the last four bytes is there, so the microphone can still be compared with the
  // stored one even though the read is reported as an error.
  WriteFile(path, MatchingBlock());  // 676 bytes: the recalled volume is missing
  EngineFeed feed;
  Engine e(&feed);
  MORVIK_ulma_agc_ctrl(e.agc, 2, const_cast<char*>(path.c_str()));
  RunFrames(e.agc, kivo::test::MakeTone(kRate, 150.0, 0.2, -30.0), 1);
  EXPECT_TRUE(log.Contains("[AGC] read " + path + " error2 !"));
  EXPECT_TRUE(log.Contains("[AGC] samemiclikely!"));
  // No recalled volume: the configured 4 dB, never a logarithm of -1.
  EXPECT_TRUE(log.Contains("[AGC] [agcstart] gain_type = 0,max_gain = 9.000000,init_gain = 4.000000"));
}

// Seeds a full file with marked values, lets an engine load it and close, then reads what was
// written back. The head keeps its finite values, while the histories from offset 60 on and the
// volume are replaced.
TEST(UlmaAgcTest, StateFileIsRewrittenWithFreshHistoriesAndFiniteValues) {
  kivo::test::TempDir dir;
  const std::string path = dir.file("agc.state");
  std::vector<unsigned char> bytes = MatchingBlock();
  Put<float>(&bytes, 0, 321.5f);
  Put<float>(&bytes, 12, std::numeric_limits<float>::quiet_NaN());
  Put<float>(&bytes, 28, std::numeric_limits<float>::infinity());
  Put<float>(&bytes, 40, 2.0f);
  Put<float>(&bytes, 60, -50.0f);
  bytes.resize(680);
  // Resizing to 680 first makes room for the volume, as Put does not grow the vector.
  Put<int32_t>(&bytes, 676, 30000);
  WriteFile(path, bytes);
  {
    EngineFeed feed;
    Engine e(&feed);
    MORVIK_ulma_agc_ctrl(e.agc, 2, const_cast<char*>(path.c_str()));
    RunFrames(e.agc, kivo::test::MakeTone(kRate, 150.0, 0.2, -30.0), 3);
  }
  // Read after the inner scope has ended, because the file is rewritten when the engine closes.
  const std::vector<unsigned char> out = ReadFile(path);
  ASSERT_EQ(out.size(), 680u);
  EXPECT_EQ(At<float>(out, 0), 321.5f);  // the head is carried as read
  EXPECT_EQ(At<float>(out, 40), 2.0f);
  EXPECT_EQ(At<float>(out, 12), 0.0f);   // non-finite values read as absent
  EXPECT_EQ(At<float>(out, 28), 0.0f);
  EXPECT_EQ(At<uint16_t>(out, 56), 53191);
  // The -50 stored at 60 must be gone. Offsets 60 and 644, then 648 and 672, are the ends of the
  // two history areas, so a fill that starts late or stops early is noticed.
  EXPECT_EQ(At<float>(out, 60), 123.0f);
  EXPECT_EQ(At<float>(out, 644), 123.0f);
  EXPECT_FLOAT_EQ(At<float>(out, 648), 1.1f);
  EXPECT_FLOAT_EQ(At<float>(out, 672), 1.1f);
  // The stored 30000 does not survive the run either.
  EXPECT_EQ(At<int32_t>(out, 676), 0);
}

TEST(UlmaAgcTest, CloseWithoutPathWritesNothing) {
  kivo::test::TempDir dir;
  const auto before = std::filesystem::current_path();
  // The working directory moves into the empty folder, so a file written under a relative name
  // would turn up there. The engine closes in the inner scope, before the directory is restored,
  // so a write on closing is caught as well.
  std::filesystem::current_path(dir.path());
  {
    EngineFeed feed;
    Engine e(&feed);
    RunFrames(e.agc, kivo::test::MakeTone(kRate, 150.0, 0.2, -30.0), 5);
  }
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(UlmaAgcTest, NoiseWarningCountsOnlyWhenEnabled) {
  const Pcm noise = kivo::test::MakeNoise(kRate, 4.0, -18.0, 11);
  // Both passes use the same noise and gate with a fresh engine, so the enable control is the one
  // difference between them.
  for (int32_t enable : {0, 1}) {
    EngineFeed feed;
    Engine e(&feed);
    int32_t gate = 50;  // noise indicator above 0.5 warns
    MORVIK_ulma_agc_ctrl(e.agc, 26, &gate);
    MORVIK_ulma_agc_ctrl(e.agc, 13, &enable);
    int32_t warned = 0;
    std::vector<int16_t> buf(kFrame);
    // 4 s at 16 kHz is 64000 samples or 200 frames, so 199 frames stay inside the signal.
    for (int i = 0; i < 199; ++i) {
      std::copy(noise.begin() + i * kFrame, noise.begin() + (i + 1) * kFrame, buf.begin());
      MORVIK_ulma_agc_run(e.agc, buf.data(), kFrame);
      // Keeps the highest result of all frames, since a warning may have gone again by the last
      // one.
      warned = std::max(warned, GetInt(e.agc, 208));
    }
    EXPECT_EQ(GetInt(e.agc, 206), enable);
    // Loud steady noise: a noisy place (2) or unvoiced bursts (1), only when on.
    if (enable == 1) {
      EXPECT_GE(warned, 1);
    } else {
      EXPECT_EQ(warned, 0);
    }
  }
}

TEST(UlmaAgcTest, SpeakingFlagNeedsSpeakingDetection) {
  const Pcm speech = LoadTalkers(kRate);
  // At -12 dB the talker is loud enough for the detector; the clean copy is not needed, hence the
  // null pointer.
  const Pcm loud = MakeTalker(speech, kRate, -12.0, -70.0, 3, nullptr);
  for (int32_t enable : {0, 1}) {
    EngineFeed feed;
    Engine e(&feed);
    MORVIK_ulma_agc_ctrl(e.agc, 32, &enable);
    int32_t flagged = 0;
    std::vector<int16_t> buf(kFrame);
    for (size_t pos = 0; pos + kFrame <= loud.size(); pos += kFrame) {
      std::copy(loud.begin() + pos, loud.begin() + pos + kFrame, buf.begin());
      MORVIK_ulma_agc_run(e.agc, buf.data(), kFrame);
      // Adds up the flag frame by frame. 20 s make about 1000 frames, so more than 100 means over
      // 2 s of flagged time.
      flagged += GetInt(e.agc, 224);
    }
    EXPECT_EQ(GetInt(e.agc, 207), enable);
    // Twenty seconds of loud talk hold the flag for a good part of the time.
    if (enable == 1) {
      EXPECT_GT(flagged, 100);
    } else {
      EXPECT_EQ(flagged, 0);
    }
  }
}

}  // namespace
