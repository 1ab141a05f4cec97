// The capture abnormality detector and its wrapper on real signals: digital
// silence becomes long silence after 5 s, a clipping tone is overload while
// speech-like varying peaks are not, isolated dropout clicks between quiet
// hops count as sample loss at 32 and 48 kHz but never at 16 kHz; plus the
// wrapper's reframing, polls, format changes and cost switch.
#include "audio/processing/audio_abnormal_detect_wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "audio/processing/wave_audio_abnormal_detect.h"
#include "base/time/zvc_clock.h"
#include "recording_3a.h"
#include "support/test_signals.h"

namespace zvmorvik::audio::test {
namespace {

using kivo::test::Pcm;
using waveaudiodetect::WaveAudioAbnormalDetectImpl;

int Hop(int rate) { return rate == 44100 ? 441 : rate / 100; }

// Feeds `x` to the detector in 20 ms frames; returns, per frame, the
// detector's (long silent, overload, sample lost) after it.
struct Status {
  int silent, overload, lost;
};
std::vector<Status> Analyse(WaveAudioAbnormalDetectImpl& d, const Pcm& x, int rate) {
  const int hop = Hop(rate);
  std::vector<Status> out;
  for (size_t off = 0; off + 2 * hop <= x.size(); off += 2 * hop) {
    EXPECT_EQ(d.Process(x.data() + off, 4 * hop), 0);
    out.push_back({d.GetLongSilentStatus(), d.GetMagnitudeOverloadStatus(), d.GetSamplelostStatus()});
  }
  return out;
}

// Low-level noise (about 20 LSB rms) in which, every 200 ms, one 10 ms hop
// ends with a lone click and the next hop is silent: what a capture path
// that drops and zero-fills samples sounds like in a quiet room.
Pcm DropoutClicks(int rate, double seconds) {
  const int hop = Hop(rate);
  Pcm x = kivo::test::MakeNoise(rate, seconds, 20 * std::log10(20.0 / 32768), 3);
  for (size_t h = 10; (h + 2) * hop < x.size(); h += 20) {
    for (int i = 0; i < 2 * hop; ++i) x[h * hop + i] = 0;
    x[h * hop + hop - 1] = 30000;
  }
  return x;
}

// A tone whose 10 ms frames are loud (peaks `peak`, clipped square-ish) in
// `loud_per_second` frames of every 100 and quiet otherwise.
Pcm LoudBursts(int rate, double seconds, int loud_per_second, double peak) {
  const int hop = Hop(rate);
  Pcm x = kivo::test::MakeTone(rate, 440.0, seconds, -30.0);
  for (size_t f = 0; (f + 1) * hop <= x.size(); ++f) {
    if (static_cast<int>(f % 100) >= loud_per_second) continue;
    for (int i = 0; i < hop; ++i) {
      const double v = 3 * peak * std::sin(2 * M_PI * 440.0 * (f * hop + i) / rate);
      x[f * hop + i] = static_cast<int16_t>(std::clamp(v, -peak, peak));
    }
  }
  return x;
}

TEST(WaveAudioAbnormalDetect, InitProcessAndModeResults) {
  WaveAudioAbnormalDetectImpl d;
  const Pcm frame(960, 0);
  EXPECT_EQ(d.Process(frame.data(), 1920), -1) << "not initialised";
  for (int rate : {11025, 22050, 24000, 96000, 0}) EXPECT_EQ(d.Init(rate), -1) << rate;
  struct {
    int rate, n, b15, b14, b13, b12;
  } rates[] = {{8000, 160, 0, 0, 0, 0},         {16000, 320, 0, 0, 0, 0},
               {32000, 640, 151, 141, 131, 121}, {44100, 960, 164, 153, 142, 131},
               {48000, 960, 151, 141, 131, 121}};
  for (const auto& r : rates) {
    ASSERT_EQ(d.Init(r.rate), 0) << r.rate;
    EXPECT_EQ(d.fft_size(), r.n) << r.rate;
    EXPECT_EQ(d.band(15), r.b15) << r.rate;
    EXPECT_EQ(d.band(14), r.b14) << r.rate;
    EXPECT_EQ(d.band(13), r.b13) << r.rate;
    EXPECT_EQ(d.band(12), r.b12) << r.rate;
    EXPECT_EQ(d.Process(frame.data(), 4 * Hop(r.rate)), 0) << r.rate;
    EXPECT_EQ(d.Process(frame.data(), 4 * Hop(r.rate) - 2), -2) << r.rate;
  }
  EXPECT_EQ(d.SetWorkMode(2), -1);
  EXPECT_EQ(d.work_mode(), 0);
  EXPECT_EQ(d.SetWorkMode(1), 0);
  EXPECT_EQ(d.SetWorkMode(-1), -1);
  EXPECT_EQ(d.work_mode(), 1);
  EXPECT_EQ(d.UnInit(), 0);
  EXPECT_EQ(d.Process(frame.data(), 1920), -1);
}

TEST(WaveAudioAbnormalDetect, LongSilenceFromThe501stQuietBlockUntilSoundReturns) {
  for (int rate : {16000, 48000}) {
    WaveAudioAbnormalDetectImpl d;
    ASSERT_EQ(d.Init(rate), 0);
    // 5.01 s of silence: the 501st 10 ms block is the first half of 20 ms
    // frame 251.
    Pcm x(static_cast<size_t>(Hop(rate)) * 502, 0);
    const Pcm speech = kivo::test::LoadSpeech(rate);
    ASSERT_FALSE(speech.empty());
    x.insert(x.end(), speech.begin(), speech.begin() + rate);
    const std::vector<Status> s = Analyse(d, x, rate);
    for (size_t f = 0; f < 250; ++f) ASSERT_EQ(s[f].silent, 0) << rate << " frame " << f;
    EXPECT_EQ(s[250].silent, 1) << rate;
    int silent_after = 0;
    for (size_t f = 260; f < s.size(); ++f) silent_after += s[f].silent;
    EXPECT_EQ(silent_after, 0) << rate << ": speech ends the silence";
    // Hiss just above the quiet floor is not silence either.
    WaveAudioAbnormalDetectImpl hiss;
    ASSERT_EQ(hiss.Init(rate), 0);
    int silent = 0;
    for (const Status& st : Analyse(hiss, kivo::test::MakeNoise(rate, 7, -80.0, 9), rate)) silent += st.silent;
    EXPECT_EQ(silent, 0) << rate;
  }
}

TEST(WaveAudioAbnormalDetect, ClippingIsOverloadVaryingPeaksAreNot) {
  const int rate = 48000;
  struct Case {
    const char* what;
    Pcm signal;
    int mode;
    bool overload;
  } cases[] = {
      {"clipped tone at full scale", LoudBursts(rate, 3, 100, 32767), 0, true},
      {"clipped at 28000, mode 0", LoudBursts(rate, 3, 100, 28000), 0, false},
      {"clipped at 28000, mode 1", LoudBursts(rate, 3, 100, 28000), 1, true},
      {"quiet tone", kivo::test::MakeTone(rate, 440.0, 3, -20.0), 0, false},
  };
  for (Case& c : cases) {
    WaveAudioAbnormalDetectImpl d;
    ASSERT_EQ(d.SetWorkMode(c.mode), 0);
    ASSERT_EQ(d.Init(rate), 0);
    const std::vector<Status> s = Analyse(d, c.signal, rate);
    int overload = 0;
    for (const Status& st : s) overload += st.overload;
    EXPECT_EQ(overload > 0, c.overload) << c.what;
  }
  // Loud frames whose peaks vary like speech: about half reach the
  // threshold, so the ratio rule keeps them from counting as overload.
  Pcm varying = LoudBursts(rate, 3, 100, 32767);
  const int hop = Hop(rate);
  uint32_t seed = 5;
  for (size_t f = 0; (f + 1) * hop <= varying.size(); ++f) {
    seed = seed * 1664525u + 1013904223u;
    const double scale = (31100.0 + (seed >> 8) % 1600) / 32767.0;
    for (int i = 0; i < hop; ++i) varying[f * hop + i] = static_cast<int16_t>(varying[f * hop + i] * scale);
  }
  WaveAudioAbnormalDetectImpl d;
  ASSERT_EQ(d.Init(rate), 0);
  int overload = 0;
  for (const Status& st : Analyse(d, varying, rate)) overload += st.overload;
  EXPECT_EQ(overload, 0);
}

TEST(WaveAudioAbnormalDetect, FewLoudPeaksAccumulateAcrossChecksAndHistoryIsBounded) {
  const int rate = 48000, hop = Hop(rate);
  WaveAudioAbnormalDetectImpl d;
  ASSERT_EQ(d.Init(rate), 0);
  // 30 loud blocks per second (frames 0-29, 100-129, ...): the check of
  // frame 100 keeps its 31 events, the check of frame 200 has 61 and finds
  // overload.
  const Pcm x = LoudBursts(rate, 2.5, 30, 32767);
  int overload_at = -1;
  for (size_t off = 0; off + 2 * hop <= x.size(); off += 2 * hop) {
    d.Process(x.data() + off, 4 * hop);
    if (d.frame_index() == 102) {
      EXPECT_EQ(d.listed_events(), 32);
      EXPECT_EQ(d.GetMagnitudeOverloadStatus(), 0);
      EXPECT_EQ(d.peak_history_size(), 0);
    }
    if (overload_at < 0 && d.GetMagnitudeOverloadStatus() == 1) overload_at = d.frame_index();
  }
  EXPECT_EQ(overload_at, 202) << "set by the check of frame 200";
  EXPECT_EQ(d.peak_history_size(), 61);
  // A minute of clipping: the history keeps only the last 3000 peaks.
  const Pcm minute = LoudBursts(rate, 65, 100, 32767);
  Analyse(d, minute, rate);
  EXPECT_EQ(d.peak_history_size(), WaveAudioAbnormalDetectImpl::kPeakHistory);
  EXPECT_EQ(d.GetMagnitudeOverloadStatus(), 1);
}

TEST(WaveAudioAbnormalDetect, DropoutClicksAreSampleLossAtHighRatesOnly) {
  for (int rate : {32000, 48000, 16000, 8000}) {
    WaveAudioAbnormalDetectImpl d;
    ASSERT_EQ(d.Init(rate), 0);
    const std::vector<Status> s = Analyse(d, DropoutClicks(rate, 5), rate);
    int first = -1, lost = 0;
    for (size_t f = 0; f < s.size(); ++f) {
      lost += s[f].lost;
      if (first < 0 && s[f].lost) first = static_cast<int>(f);
    }
    if (rate >= 32000) {
      // The third click (at 0.5 s) starts an 8 s hold.
      EXPECT_EQ(first, 26) << rate;
      EXPECT_EQ(lost, static_cast<int>(s.size()) - 26) << rate;
    } else {
      EXPECT_EQ(lost, 0) << rate;
    }
  }
  // The same noise without the clicks is clean.
  WaveAudioAbnormalDetectImpl clean;
  ASSERT_EQ(clean.Init(48000), 0);
  int lost = 0;
  for (const Status& st : Analyse(clean, kivo::test::MakeNoise(48000, 5, -64.0, 3), 48000)) lost += st.lost;
  EXPECT_EQ(lost, 0);
}

// --- The wrapper.

class AudioAbnormalDetectWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClockSourceForTesting(&clock_); }
  void TearDown() override { SetClockSourceForTesting(nullptr); }
  void Feed(Pcm& buffer, int rate, int channels) {
    w_.Process(reinterpret_cast<unsigned char*>(buffer.data()), static_cast<unsigned>(buffer.size() * 2), rate,
               channels);
  }
  kivo::test::SteppingClock clock_;
  AudioAbnormalDetectWrapper w_;
};

TEST_F(AudioAbnormalDetectWrapperTest, SilenceIsCountedByThePollAtFrame300) {
  Pcm buffer(960, 0);
  for (int call = 1; call <= 300; ++call) {
    Feed(buffer, 48000, 1);
    ASSERT_EQ(w_.GetLongSilentStatus(), call >= 251 ? 1 : 0) << call;
    if (call == 100 || call == 200) {
      EXPECT_EQ(w_.detection_count.load(), static_cast<uint32_t>(call / 100));
      EXPECT_EQ(w_.long_silence_count.load(), 0u);
      EXPECT_EQ(w_.detection_state.load(), 0u);
    }
  }
  EXPECT_EQ(w_.frames(), 300u);
  EXPECT_EQ(w_.detection_count.load(), 3u);
  EXPECT_EQ(w_.long_silence_count.load(), 1u);
  EXPECT_EQ(w_.magnitude_overload_count.load(), 0u);
  EXPECT_EQ(w_.sample_lost_count.load(), 0u);
  EXPECT_EQ(w_.detection_state.load(), 1u);
}

TEST_F(AudioAbnormalDetectWrapperTest, ReframesAnyBufferSizeAndPollsOverload) {
  // 10 ms buffers: a frame completes every second call.
  Pcm ten(480, 0);
  for (int call = 1; call <= 6; ++call) {
    Feed(ten, 48000, 1);
    EXPECT_EQ(w_.frames(), static_cast<uint64_t>(call / 2)) << call;
  }
  // Odd sizes carry their remainder to the next call: 2 s of a clipping
  // tone in 7 ms pieces gives 100 frames and the poll reports overload.
  AudioAbnormalDetectWrapper w;
  Pcm clipped = LoudBursts(48000, 2.0, 100, 32767);
  for (size_t off = 0; off + 336 <= clipped.size(); off += 336) {
    w.Process(reinterpret_cast<unsigned char*>(clipped.data() + off), 672, 48000, 1);
  }
  EXPECT_EQ(w.frames(), 99u);
  w.Process(reinterpret_cast<unsigned char*>(clipped.data()), 1920, 48000, 1);
  EXPECT_EQ(w.frames(), 100u);
  EXPECT_EQ(w.detection_count.load(), 1u);
  EXPECT_EQ(w.magnitude_overload_count.load(), 1u);
  EXPECT_EQ(w.detection_state.load(), 2u);
}

TEST_F(AudioAbnormalDetectWrapperTest, StereoAnalysesTheLeftChannel) {
  // Left: the dropout clicks; right: silence. Sample loss is found and
  // counted by the poll at frame 100; left silent, right clicking is not.
  const Pcm clicks = DropoutClicks(48000, 2);
  Pcm stereo(clicks.size() * 2), swapped(clicks.size() * 2);
  for (size_t i = 0; i < clicks.size(); ++i) {
    stereo[2 * i] = clicks[i];
    swapped[2 * i + 1] = clicks[i];
  }
  AudioAbnormalDetectWrapper right;
  for (size_t off = 0; off + 1920 <= stereo.size(); off += 1920) {
    w_.Process(reinterpret_cast<unsigned char*>(stereo.data() + off), 3840, 48000, 2);
    right.Process(reinterpret_cast<unsigned char*>(swapped.data() + off), 3840, 48000, 2);
  }
  EXPECT_EQ(w_.frames(), 100u);
  EXPECT_EQ(w_.sample_lost_count.load(), 1u);
  EXPECT_EQ(w_.detection_state.load(), 4u);
  EXPECT_EQ(right.sample_lost_count.load(), 0u);
}

TEST_F(AudioAbnormalDetectWrapperTest, CostSwitchFormatChangesAndOddFormats) {
  Pcm mono(960, 0), stereo(1920, 0), three(2880, 0);
  // Calls of 2 ms: after 101 of them the wrapper stops working.
  clock_.step_ms = 2;
  for (int call = 0; call < 101; ++call) Feed(mono, 48000, 1);
  EXPECT_TRUE(w_.disabled_for_cost());
  Feed(mono, 48000, 1);
  EXPECT_EQ(w_.frames(), 101u) << "no work once switched off";
  // A change to stereo re-initialises and clears the switch.
  clock_.step_ms = 0;
  Feed(stereo, 48000, 2);
  EXPECT_FALSE(w_.disabled_for_cost());
  EXPECT_EQ(w_.frames(), 102u);
  // Fast calls pay back slow ones: 100 slow, 1 fast, 1 slow stays on.
  clock_.step_ms = 2;
  for (int call = 0; call < 100; ++call) Feed(stereo, 48000, 2);
  clock_.step_ms = 1;
  Feed(stereo, 48000, 2);
  clock_.step_ms = 2;
  Feed(stereo, 48000, 2);
  EXPECT_FALSE(w_.disabled_for_cost());
  Feed(stereo, 48000, 2);
  EXPECT_TRUE(w_.disabled_for_cost());
  // Three channels: frames and polls advance, nothing is analysed.
  clock_.step_ms = 0;
  const int before = w_.detector().impl().frame_index();
  const uint32_t polls = w_.detection_count.load();
  for (int call = 0; call < 100; ++call) Feed(three, 48000, 3);
  EXPECT_EQ(w_.detection_count.load(), polls + 1);
  EXPECT_EQ(w_.detector().impl().frame_index(), before);
  // An unsupported rate: nothing happens.
  const uint64_t frames = w_.frames();
  Pcm odd(441, 0);
  Feed(odd, 22050, 1);
  EXPECT_FALSE(w_.ready());
  EXPECT_EQ(w_.frames(), frames);
  // Switched off by the device: nothing happens either.
  w_.enable = false;
  Feed(mono, 48000, 1);
  EXPECT_EQ(w_.frames(), frames);
  EXPECT_EQ(w_.SetWorkMode(2), -1);
  EXPECT_EQ(w_.detector().impl().work_mode(), 0);
}

}  // namespace
}  // namespace zvmorvik::audio::test
