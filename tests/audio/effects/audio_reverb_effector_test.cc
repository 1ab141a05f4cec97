// The reverb effector and its plate network: delay lengths and taps from
// their seconds × rate formulas, the dry path and the order in which an
// impulse comes back, the presets' gains, pass-through cases, stereo through
// one network, karaoke set-up failures, and the chain building it on the
// first frame.
#include "audio/effects/audio_reverb_effector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/effects/audio_effector_pre_setter.h"
#include "audio/effects/audio_effector_processor.h"
#include "audio/engine/pcm_utils.h"
#include "base/log/log_capture.h"
#include "dsp/reverb/libkaraoke.h"
#include "support/test_signals.h"

namespace zvmorvik::audio {
namespace {

using kivo::test::Pcm;

// The 16 kHz recording is resampled to the wanted rate and divided by 32768, which puts the 16-bit
// samples into the range from −1 up to just below 1.
std::vector<float> Speech(int rate) {
  const Pcm pcm = kivo::test::Resample(kivo::test::LoadSpeech(16000), 16000, rate);
  std::vector<float> x(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) x[i] = static_cast<float>(pcm[i]) / 32768.0f;
  return x;
}

// Gives the bare network of a preset, so the tests can read its delay lines and compare float
// output before any conversion to 16 bits.
std::unique_ptr<ZVReverb<float>> Make(int type, int rate) {
  return AudioReverbEffector::CreateZVReverb(static_cast<ReverbType>(type), static_cast<_ZVESampleRate>(rate));
}

double Energy(const float* x, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  return s;
}

// Truncates instead of rounding and stops at 96000 samples. For example 0.15 s at 44100 Hz with a
// scale of 1.19 is 7871.85, so the length is 7871. The scale stays at 1 for lines outside the
// tank.
int32_t Len(double seconds, double rate, double size = 1.0) {
  return static_cast<int32_t>(std::min(std::trunc(seconds * rate * size), 96000.0));
}

TEST(ZVReverb, NamedLengthsOfThePresets) {
  auto t6 = Make(6, 48000);
  // 0.15 s × 48000 × 0.0975 = 702, where 0.0975 is 0.95 × 0.05 + 0.05.
  EXPECT_EQ(t6->tank_delay[0].length, 702);
  EXPECT_EQ(t6->predelay.length, 0);
  auto t3 = Make(3, 44100);
  // 100 ms at 44100 Hz. The predelay does not grow with the tank scale, which is 1.19 for this
  // preset.
  EXPECT_EQ(t3->predelay.length, 4410);
  EXPECT_EQ(t3->tank_delay[0].length, 7871);
}

// Every length and read tap of every preset at two rates, from the table of
// seconds (× the tank scale 0.95 v + 0.05, as a float).
TEST(ZVReverb, LengthsAndTapsFollowSecondsTimesRate) {
  const float size_value[6] = {0.75f, 0.5f, 1.2f, 0.25f, 0.05f, 0.05f};
  const double predelay_ms[6] = {100, 0, 100, 0, 0, 0};
  for (int rate : {44100, 48000}) {
    for (int type = 1; type <= 6; ++type) {
      SCOPED_TRACE(testing::Message() << "type " << type << " at " << rate);
      auto r = Make(type, rate);
      // Rounded to float first and then widened, as the network keeps its scale in a float. Some
      // products land right on a whole number, such as 0.15 × 48000 × 0.0975 = 702, and there the
      // last bit decides between two lengths after truncation.
      const double sz = static_cast<double>(static_cast<float>(0.95 * size_value[type - 1] + 0.05));
      const double sr = rate;
      EXPECT_EQ(r->size, static_cast<float>(sz));
      EXPECT_EQ(r->predelay.length, Len(predelay_ms[type - 1] / 1000, sr));
      const double diff[4] = {0.0048, 0.0036, 0.0127, 0.0093};
      // The input diffusers, like the predelay and the early delay, are checked without sz: only
      // the tank follows the room size.
      for (int i = 0; i < 4; ++i) EXPECT_EQ(r->input_diffuser[i].length, Len(diff[i], sr)) << i;
      const double ap[4] = {0.02, 0.06, 0.03, 0.089};
      const double dl[4] = {0.15, 0.12, 0.14, 0.11};
      const double dl_tap[4] = {0.067, 0.036, 0.0089, 0.067};
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r->tank_allpass[i].length, Len(ap[i], sr, sz)) << i;
        EXPECT_EQ(r->tank_delay[i].length, Len(dl[i], sr, sz)) << i;
        EXPECT_EQ(r->tank_delay[i].taps[0], Len(dl_tap[i], sr, sz)) << i;
      }
      EXPECT_EQ(r->tank_allpass[1].taps[0], Len(0.006, sr, sz));
      EXPECT_EQ(r->tank_allpass[3].taps[0], Len(0.031, sr, sz));
      EXPECT_EQ(r->tank_delay[2].taps[1], Len(0.099, sr, sz));
      EXPECT_EQ(r->early.length, Len(0.089, sr));
      const double early_taps[7] = {0.0199, 0.0219, 0.0354, 0.0389, 0.0414, 0.0692, 0};
      // The last of the seven taps has a delay of 0.
      for (int t = 0; t < 7; ++t) EXPECT_EQ(r->early.taps[t], Len(early_taps[t], sr)) << t;
    }
  }
}

TEST(ZVReverb, ResetKeepsThePresetsPredelay) {
  auto r = Make(3, 48000);
  EXPECT_EQ(r->predelay.length, 4800);
  r->reset();
  EXPECT_EQ(r->predelay.length, 4800);
  // A fresh network takes its setting (4410) as a sample count.
  ZVReverb<float> fresh;
  fresh.setSampleRate(48000);
  fresh.reset();
  // It stays 4410 at 48 kHz, where 0.1 s would be 4800, so the default does not follow the rate.
  // The preset above gives 4800.
  EXPECT_EQ(fresh.predelay.length, 4410);
}

TEST(ZVReverb, TypeFiveIsTypeSixAtOneAndAHalfTimesTheLevel) {
  const auto speech = Speech(48000);
  auto t5 = Make(5, 48000);
  auto t6 = Make(6, 48000);
  std::vector<float> o5(speech.size()), o6(speech.size());
  t5->doProcess(speech.data(), o5.data(), static_cast<int>(speech.size()));
  t6->doProcess(speech.data(), o6.data(), static_cast<int>(speech.size()));
  // Exact equality holds because both presets share the same room and differ by one factor at the
  // output. A tolerance would hide any other difference between them.
  for (size_t i = 0; i < speech.size(); ++i) ASSERT_EQ(o5[i], 1.5f * o6[i]) << i;
}

TEST(ZVReverb, WetZeroIsTheGainTimesTheInput) {
  const auto speech = Speech(48000);
  auto r = Make(1, 48000);
  // Parameter 7 is the wet share and 6 the gain. At wet 0 the reverb term drops out of x + wet ×
  // (mix − x), and the gain times the input is left, bit for bit.
  r->setParameter(7, 0.0f);
  r->setParameter(6, 0.8f);
  std::vector<float> out(speech.size());
  r->doProcess(speech.data(), out.data(), static_cast<int>(speech.size()));
  for (size_t i = 0; i < speech.size(); ++i) ASSERT_EQ(out[i], 0.8f * speech[i]) << i;
}

TEST(ZVReverb, ImpulseComesBackDryThenEarlyThenFromTheTank) {
  const int rate = 48000;
  auto r = Make(2, rate);
  std::vector<float> x(rate, 0.0f), y(rate);
  x[0] = 0.5f;
  r->doProcess(x.data(), y.data(), rate);

  // Sample 0 exactly: the dry path (gain × (1 − wet) × x) plus the early
  // mix's direct share of the filtered input (the tank is still empty).
  ZVStatusParam<float, 4> filter;
  filter.SetRate(static_cast<float>(rate));
  filter.SetCutoff(18500);
  // A filter of the test's own, set like the one at the network's input, supplies the filtered
  // first sample.
  const float f = filter.Process(x[0]);
  const float early = static_cast<float>(0.3 * f);
  // The mix is early + 0.75 × (tank − early), with the tank at 0. With gain 1 and wet 0.35 the
  // result is 0.65 × 0.5 + 0.35 × 0.25 × 0.3 × f, or 0.325 + 0.02625 × f. The operations keep this
  // order so that the float result can match exactly.
  const float want = 1.0f * (x[0] + 0.35f * (early + 0.75f * (0.0f - early) - x[0]));
  EXPECT_EQ(y[0], want);
  EXPECT_NEAR(y[0], 0.65f * 0.5f, 0.01f);

  // Then the input filter's short ring, silence until the first reflection
  // (tap 6 of the early delay: 4272 − 3321 − 1 = 950 samples), the
  // reflections up to the early delay's end, and the tank ringing after.
  int first = -1;
  // Starting at sample 30 skips the ring of the input filter, which would otherwise be taken for
  // the first reflection.
  for (int i = 30; i < rate && first < 0; ++i) {
    if (std::fabs(y[static_cast<size_t>(i)]) > 1e-4f) first = i;
  }
  // The lengths come from the seconds: 0.089 × 48000 = 4272 and 0.0692 × 48000 = 3321.6, truncated
  // to 3321.
  EXPECT_EQ(first, 950);
  // The first window runs just past the end of the early delay at 4272, and the second starts well
  // after it, so the later energy is the tank's own.
  const double reflections = Energy(y.data() + 950, 4400 - 950);
  const double tank = Energy(y.data() + 5500, 24000);
  EXPECT_GT(reflections, 1e-3);
  EXPECT_GT(tank, reflections);
}

// ---- the effector ------------------------------------------------------------

AudioFrame Frame(const Pcm& pcm, int rate, int channels) {
  AudioFrame f(static_cast<int>(pcm.size() * 2));
  std::memcpy(f.data, pcm.data(), pcm.size() * 2);
  // memcpy goes past AppendData, so the byte length has to be set by hand. The samples are
  // interleaved, and the count covers all channels.
  f.length = static_cast<int32_t>(pcm.size() * 2);
  f.sample_rate = static_cast<uint32_t>(rate);
  f.channels = static_cast<uint32_t>(channels);
  f.bits_per_sample = 16;
  f.frame_len_ms = 20;
  return f;
}

Pcm Samples(const AudioFrame& f) {
  Pcm out(static_cast<size_t>(f.length / 2));
  std::memcpy(out.data(), f.data, out.size() * 2);
  return out;
}

TEST(AudioReverbEffector, FramesItDoesNotActOnPassUnchanged) {
  struct Case {
    int type;
    int rate;
  };
  // One preset of each engine at 16 kHz, then types outside 1 to 10 at a rate that would otherwise
  // work.
  const Case cases[] = {{2, 16000}, {8, 16000}, {0, 48000}, {11, 48000}, {-3, 48000}};
  const Pcm tone = kivo::test::MakeTone(48000, 440, 0.02, -10);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " at " << c.rate);
    AudioReverbEffector fx(static_cast<ReverbType>(c.type), static_cast<_ZVESampleRate>(c.rate), 1);
    // rate / 50 samples are 20 ms: 320 at 16 kHz and 960 at 48 kHz.
    AudioFrame frame = Frame(Pcm(tone.begin(), tone.begin() + c.rate / 50), c.rate, 1);
    const Pcm before = Samples(frame);
    EXPECT_FALSE(fx.Process(&frame));
    EXPECT_EQ(Samples(frame), before);
  }
}

TEST(AudioReverbEffector, StereoRunsThroughOneNetworkAlternately) {
  const int rate = 48000;
  const auto speech = kivo::test::Resample(kivo::test::LoadSpeech(16000), 16000, rate);
  // Cut to whole blocks of 960 sample pairs, so that each 20 ms frame below is full.
  Pcm stereo(speech.size() / 960 * 960 * 2);
  for (size_t i = 0; i < stereo.size() / 2; ++i) {
    stereo[2 * i] = speech[i];
    // The right channel is inverted and halved. With equal channels a mix-up of left and right
    // would go unnoticed.
    stereo[2 * i + 1] = static_cast<int16_t>(-speech[i] / 2);
  }
  AudioReverbEffector fx(static_cast<ReverbType>(2), rate, 2);
  Pcm got;
  for (size_t i = 0; i < stereo.size(); i += 1920) {
    AudioFrame frame = Frame(Pcm(stereo.begin() + static_cast<long>(i), stereo.begin() + static_cast<long>(i) + 1920),
                             rate, 2);
    ASSERT_TRUE(fx.Process(&frame));
    ASSERT_EQ(frame.length, 1920 * 2);
    const Pcm s = Samples(frame);
    got.insert(got.end(), s.begin(), s.end());
  }
  // The same interleaved stream through a network of the same type.
  auto r = Make(2, rate);
  std::vector<float> in(stereo.size()), out(stereo.size());
  SInt16ToFixedPoint(stereo.data(), in.data(), static_cast<int>(in.size()));
  // The reference runs in one call while the effector got 20 ms frames. Equal output therefore
  // also shows that the network's state carries over from frame to frame.
  r->doProcess(in.data(), out.data(), static_cast<int>(in.size()));
  Pcm want(stereo.size());
  fixedPointToSInt16(out.data(), want.data(), static_cast<int>(out.size()));
  EXPECT_EQ(got, want);
}

// A burst of speech then silence: the effector's tail, as a listener hears
// it, for every preset of both engines.
TEST(AudioReverbEffector, EveryTypeLeavesAnAudibleTail) {
  const int rate = 48000;
  Pcm in = kivo::test::Resample(kivo::test::LoadSpeech(16000), 16000, rate);
  in.resize(in.size() / 480 * 480);
  const size_t voice = in.size();
  // One second of silence after the voice; whatever sounds there comes from the reverb.
  in.resize(voice + rate, 0);
  for (int type = 1; type <= 10; ++type) {
    SCOPED_TRACE(type);
    // Output printed while the effector is set up is caught and dropped, to keep it out of the
    // test's own.
    testing::internal::CaptureStdout();
    AudioReverbEffector fx(static_cast<ReverbType>(type), rate, 1);
    testing::internal::GetCapturedStdout();
    Pcm out;
    for (size_t i = 0; i < in.size(); i += 960) {
      AudioFrame frame = Frame(Pcm(in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i) + 960), rate, 1);
      ASSERT_TRUE(fx.Process(&frame));
      ASSERT_EQ(frame.length, 960 * 2);
      const Pcm s = Samples(frame);
      out.insert(out.end(), s.begin(), s.end());
    }
    // The two smallest rooms (types 5 and 6) die out within a few ms: they
    // colour the voice itself, by at least −20 dB of difference.
    if (type == 5 || type == 6) {
      double diff = 0, ref = 0;
      for (size_t i = 0; i < voice; ++i) {
        const double d = static_cast<double>(out[i]) - in[i];
        diff += d * d;
        ref += static_cast<double>(in[i]) * in[i];
      }
      // −20 dB means that the energy of the difference is at least a hundredth of the energy of
      // the voice.
      EXPECT_GT(10 * std::log10(diff / ref), -20.0);
      continue;
    }
    // The first half second of the silence, 24000 samples, is measured; later on the tail may have
    // faded.
    const Pcm tail(out.begin() + static_cast<long>(voice), out.begin() + static_cast<long>(voice) + rate / 2);
    EXPECT_GT(kivo::test::RmsDbfs(tail), -65.0);
  }
}

class ReverbLogTest : public kivo::test::LogCapture {
 protected:
  void TearDown() override {
    // The test puts a table of its own in place, and that table is a local variable of the test.
    // Clearing it here also covers a test that stops early, so later tests do not run with failing
    // functions.
    AudioReverbEffector::SetKaraokeApiForTesting(nullptr);
    kivo::test::LogCapture::TearDown();
  }
};

// A global, because a plain function pointer cannot carry a counter; each case sets it back to 0.
int g_frees = 0;
int32_t FailCreate(void** h) {
  *h = nullptr;
  return -7;
}
int32_t CountFree(void* h) {
  ++g_frees;
  // Counts and then really frees, so the handles created in the later cases do not leak.
  return MORVIK_libKaraokeFree(h);
}
int32_t FailReset(void*, int32_t, int32_t, int32_t, float) { return -5; }
int32_t FailParser(void*, int32_t, int32_t, float*, float*) { return -9; }

TEST_F(ReverbLogTest, KaraokeSetUpErrorsLeaveTheEffectorPassingThrough) {
  struct Case {
    AudioReverbEffector::KaraokeApi api;
    const char* line;
    int frees;
  };
  // When creation fails there is no handle and nothing to free. When the reset or the parser
  // fails, the handle exists and has to be freed once. The reset failure is logged under
  // libKaraokeCreate as well, so the code −5 is what tells the two apart.
  const Case cases[] = {
      {{FailCreate, CountFree, MORVIK_libKaraokeReset, MORVIK_libKaraokeParserUserDefinedIF, MORVIK_libKaraokeProc},
       "AudioEngine: libKaraokeCreate error, errCode = -7", 0},
      {{MORVIK_libKaraokeCreate, CountFree, FailReset, MORVIK_libKaraokeParserUserDefinedIF, MORVIK_libKaraokeProc},
       "AudioEngine: libKaraokeCreate error, errCode = -5", 1},
      {{MORVIK_libKaraokeCreate, CountFree, MORVIK_libKaraokeReset, FailParser, MORVIK_libKaraokeProc},
       "AudioEngine: libKaraokeParserUserDefinedIF error, errCode = -9", 1},
  };
  const Pcm tone = kivo::test::MakeTone(48000, 440, 0.02, -10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    InstallHook();
    g_frees = 0;
    AudioReverbEffector::SetKaraokeApiForTesting(&c.api);
    testing::internal::CaptureStdout();
    {
      // The inner block destroys the effector before the frees are counted, so a second free from
      // the destructor would show as 2.
      AudioReverbEffector fx(static_cast<ReverbType>(8), 48000, 1);
      EXPECT_FALSE(fx.has_karaoke());
      AudioFrame frame = Frame(tone, 48000, 1);
      EXPECT_FALSE(fx.Process(&frame));
      EXPECT_EQ(Samples(frame), tone);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_frees, c.frees);
    bool found = false;
    // Looks for the text anywhere in a message, so further text around it does not matter.
    for (const auto& h : hooks()) found |= h.message.find(c.line) != std::string::npos;
    EXPECT_TRUE(found);
  }
}

// The chain: a reverb asked for before any frame is made on the first
// 48 kHz frame; a change to 16 kHz rebuilds it as a pass-through.
TEST(AudioReverbChain, PreSetterBuildsTheReverbOnTheFirstFrame) {
  auto chain = std::make_shared<AudioEffectorProcessor>();
  AudioEffectorPreSetter setter(chain);
  setter.SetReverbType(static_cast<ReverbType>(3));
  // Only the setting has arrived. Without a rate and a channel count the reverb cannot be made
  // yet, and its slot stays empty.
  EXPECT_FALSE(chain->ShouldProcess());
  const Pcm voice = kivo::test::Resample(kivo::test::LoadSpeech(16000), 16000, 48000);
  double change_energy = 0;
  for (size_t i = 0; i + 960 <= 48000; i += 960) {
    // Announced before every frame, as the format could change at any of them. The first call
    // builds the reverb and the others change nothing.
    setter.SetAudioParams(48000, 1);
    AudioFrame frame = Frame(Pcm(voice.begin() + static_cast<long>(i), voice.begin() + static_cast<long>(i) + 960),
                             48000, 1);
    chain->Process(&frame);
    ASSERT_EQ(frame.length, 960 * 2);
    const Pcm out = Samples(frame);
    for (size_t k = 0; k < out.size(); ++k) {
      // Compares output and input at the same position, so any change to the voice adds up here.
      const double d = out[k] - voice[i + k];
      change_energy += d * d;
    }
  }
  EXPECT_TRUE(chain->ShouldProcess());
  EXPECT_GT(change_energy, 0.0);  // the reverb is heard

  setter.SetAudioParams(16000, 1);
  const Pcm tone = kivo::test::MakeTone(16000, 440, 0.02, -10);
  AudioFrame frame = Frame(tone, 16000, 1);
  chain->Process(&frame);
  // The slot is still filled, but the reverb rebuilt for 16 kHz declines the frame. A network left
  // over from 48 kHz would have changed the tone.
  EXPECT_EQ(Samples(frame), tone);
}

}  // namespace
}  // namespace zvmorvik::audio
