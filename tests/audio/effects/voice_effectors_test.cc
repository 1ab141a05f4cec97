// The voice-changer and speed effectors of the effect chain: the type table,
// pass-through cases, pitch and length as heard on harmonic bursts, and the
// speed effector compared sample for sample with a bare SoundTouch processor
// given the same settings, chunking and 16-bit conversion.
#include <gtest/gtest.h>

#include <SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/effects/audio_change_effector.h"
#include "audio/effects/audio_effector_processor.h"
#include "audio/effects/audio_speed_effector.h"
#include "dsp/voice_changer/soundtouch_pcm.h"
#include "dsp/voice_changer/voice_changer_engine.h"
#include "support/test_signals.h"
#include "support/voiced_signal.h"

namespace zvmorvik::audio {
namespace {

using kivo::test::MakeHarmonicBursts;
using kivo::test::MedianVoicedF0;
using kivo::test::Pcm;

// Builds a 16-bit frame from n samples counted over all channels, so its byte length is 2n. The
// duration divides by the channel count first: 1764 stereo samples at 44100 Hz are 882 per
// channel, or 20 ms. Neither the channel count nor the rate may be zero.
AudioFrame Frame(const int16_t* pcm, size_t n, int rate, int channels) {
  AudioFrame f(static_cast<int>(n * 2));
  std::copy(pcm, pcm + n, reinterpret_cast<int16_t*>(f.data));
  f.length = static_cast<int32_t>(n * 2);
  f.sample_rate = rate;
  f.channels = channels;
  f.bits_per_sample = 16;
  f.frame_len_ms = static_cast<uint32_t>(n / channels * 1000 / rate);
  return f;
}

// Keeps the per-frame sizes beside the joined samples, because an effector may hand back a frame
// of another size than it was given.
struct Output {
  Pcm pcm;
  std::vector<int32_t> lengths;  // samples per frame
};

// Runs `in` through the effector in frames of `frame` samples (all channels).
Output RunFrames(AudioEffectorBase* fx, const Pcm& in, size_t frame, int rate, int channels) {
  Output o;
  // Stops at the last whole frame, so a shorter tail of the input is left out. Nothing is flushed
  // afterwards either: samples the effector still holds do not reach the output.
  for (size_t pos = 0; pos + frame <= in.size(); pos += frame) {
    AudioFrame f = Frame(in.data() + pos, frame, rate, channels);
    fx->Process(&f);
    // Data and length are read after Process, since the speed effector changes the length.
    const auto* s = reinterpret_cast<const int16_t*>(f.data);
    o.pcm.insert(o.pcm.end(), s, s + f.length / 2);
    o.lengths.push_back(f.length / 2);
  }
  return o;
}

// Both tables are indexed by type number, with -1 for no value. Some types differ in one lookup
// only: 7 and 8 share kind 13 but have environments 1 and -1, and 9 and 10 share kind 10 with
// environments 4 and 20.
TEST(AudioChangeEffector, TypesMapToKindAndEnvironment) {
  const int kinds[] = {-1, 6, 4, 5, -1, 536936433, -1, 13, 13, 10, 10, -1, -1, -1};
  const int envs[] = {-1, -1, -1, -1, 9, 50, 5, 1, -1, 4, 20, 2, -1, -1};
  for (int t = 0; t <= 13; ++t) {
    EXPECT_EQ(AudioChangeEffector::GetVoiceKindOf(static_cast<AudioChangerType>(t)), kinds[t]) << t;
    EXPECT_EQ(AudioChangeEffector::GetEnvironmentOf(static_cast<AudioChangerType>(t)), envs[t]) << t;
  }
  // A type below the table's range gives -1 from both lookups.
  EXPECT_EQ(AudioChangeEffector::GetVoiceKindOf(static_cast<AudioChangerType>(-3)), -1);
  EXPECT_EQ(AudioChangeEffector::GetEnvironmentOf(static_cast<AudioChangerType>(-3)), -1);
}

// Types 0 and 12 have the same table entries, -1 and -1, yet behave differently: type 0 makes no
// engine and Process returns false, while type 12 runs frames through an engine that leaves them
// bit for bit as they were.
TEST(AudioChangeEffector, TypeZeroHasNoEngineAndTypeTwelvePassesFramesUnchanged) {
  const Pcm speech = kivo::test::LoadSpeech(48000);
  AudioChangeEffector none(static_cast<AudioChangerType>(0), 48000, 1);
  EXPECT_FALSE(none.HasEngineForTesting());
  AudioFrame f = Frame(speech.data(), 960, 48000, 1);
  EXPECT_FALSE(none.Process(&f));
  EXPECT_TRUE(std::equal(speech.begin(), speech.begin() + 960, reinterpret_cast<int16_t*>(f.data)));

  AudioChangeEffector twelve(static_cast<AudioChangerType>(12), 48000, 1);
  ASSERT_TRUE(twelve.HasEngineForTesting());
  const auto* vc = static_cast<const vc_channel_memory*>(twelve.EngineForTesting());
  EXPECT_EQ(vc->kind, -1);
  EXPECT_EQ(vc->environment, -1);
  const Output o = RunFrames(&twelve, speech, 960, 48000, 1);
  // Rounded down to whole frames because RunFrames drops the tail.
  ASSERT_EQ(o.pcm.size(), speech.size() / 960 * 960);
  EXPECT_TRUE(std::equal(o.pcm.begin(), o.pcm.end(), speech.begin()));
}

TEST(AudioChangeEffector, PitchTypesShiftTheVoiceAndKeepEveryFrame) {
  struct Case {
    int type;
    int rate;
    int channels;
    // Expected output F0 over input F0. 0.917 is 2^(-1.5/12), 1.5 semitones down, and 1.335 is
    // about 5 semitones up. For type 8 the formula gives 83 × 0.125 - 15 = -4.625 semitones, a
    // ratio of about 0.766.
    double ratio;
    double tolerance;
  };
  for (const Case c : {Case{5, 48000, 1, 0.917, 0.01}, Case{5, 44100, 2, 0.917, 0.01}, Case{1, 48000, 1, 1.335, 0.02},
                       Case{8, 16000, 1, std::pow(2.0, ((58 + 25) * 0.125 - 15.0) / 12.0), 0.03}}) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " at " << c.rate << " x" << c.channels);
    AudioChangeEffector fx(static_cast<AudioChangerType>(c.type), c.rate, c.channels);
    const Pcm mono = MakeHarmonicBursts(c.rate, 137.9, 6.0);
    Pcm in = mono;
    if (c.channels == 2) {
      in.assign(mono.size() * 2, 0);
      // Both channels carry the same voice, so channel 0 alone is enough for the pitch
      // measurement.
      for (size_t i = 0; i < mono.size(); ++i) in[2 * i] = in[2 * i + 1] = mono[i];
    }
    // 20 ms over all channels: 960 samples at 48 kHz mono, 1764 at 44.1 kHz stereo.
    const size_t frame = static_cast<size_t>(c.rate / 50 * c.channels);
    const Output o = RunFrames(&fx, in, frame, c.rate, c.channels);
    for (int32_t n : o.lengths) ASSERT_EQ(n, static_cast<int32_t>(frame));
    const Pcm out = c.channels == 2 ? kivo::test::TakeChannel(o.pcm, 2, 0) : o.pcm;
    // Divides by the F0 measured on the input, not by the nominal 137.9 Hz, so an error the
    // estimator makes on both signals cancels out.
    const double ratio = MedianVoicedF0(out, c.rate, c.rate * 3) / MedianVoicedF0(mono, c.rate);
    EXPECT_NEAR(ratio, c.ratio, c.ratio * c.tolerance);
  }
}

TEST(AudioChangeEffector, EchoTypeAddsTheDelayedVoice) {
  const int rate = 16000;
  AudioChangeEffector fx(static_cast<AudioChangerType>(11), rate, 1);
  Pcm in(rate * 2, 0);
  const Pcm burst = MakeHarmonicBursts(rate, 200.0, 0.1, 100, 0);
  std::copy(burst.begin(), burst.end(), in.begin() + rate / 2);
  const Output o = RunFrames(&fx, in, 320, rate, 1);
  ASSERT_EQ(o.pcm.size(), in.size());
  // Echo 230 ms later at about 0.6 of the voice.
  const size_t echo_at = rate / 2 + rate * 230 / 1000;
  // The voice starts at sample 8000 and its echo at 8000 + 3680 = 11680. Each level covers 800
  // samples from 400 after its start, so the same part of the burst is compared and its edges stay
  // out.
  const double voice = kivo::test::RmsDbfs(o.pcm.data() + rate / 2 + 400, 800);
  const double echo = kivo::test::RmsDbfs(o.pcm.data() + echo_at + 400, 800);
  // A factor of 0.6 is about -4.4 dB.
  EXPECT_NEAR(echo - voice, 20 * std::log10(0.6), 3.0);
  // Samples 10000 to 11200 lie between the end of the 0.1 s burst at 9600 and the echo at 11680.
  EXPECT_LT(kivo::test::RmsDbfs(o.pcm.data() + rate / 2 + 2000, 1200), voice - 20.0) << "quiet between the two";
}

// ---- speed effector ----------------------------------------------------------

TEST(AudioSpeedEffector, NeutralSettingsMakeNoProcessor) {
  // Rate 1 with pitch 0 makes no processor, and the setters below do not create one later, so the
  // frame still passes unchanged. The constructor without settings does make one, which is what
  // lets its setters work afterwards.
  AudioSpeedEffector fx(1.0f, 0.0f, 48000, 1);
  EXPECT_FALSE(fx.HasProcessorForTesting());
  fx.SetSpeedRate(2.0f);
  fx.SetTempo(2.0f);
  fx.SetPitch(1.0f);
  const Pcm tone = kivo::test::MakeTone(48000, 440.0, 0.02);
  AudioFrame f = Frame(tone.data(), tone.size(), 48000, 1);
  EXPECT_FALSE(fx.Process(&f));
  EXPECT_TRUE(std::equal(tone.begin(), tone.end(), reinterpret_cast<int16_t*>(f.data)));
  EXPECT_TRUE(AudioSpeedEffector(48000, 1).HasProcessorForTesting());
}

// The wrapper adds nothing of its own: the same settings on a bare processor,
// fed the same 10 ms chunks and drained the same way, give the same samples.
TEST(AudioSpeedEffector, MatchesABareSoundTouchSampleForSample) {
  struct Case {
    float rate;
    float pitch;
    int channels;
  };
  for (const Case c : {Case{1.5f, 0.5f, 1}, Case{2.0f, 0.0f, 1}, Case{0.5f, -0.5f, 2}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " " << c.pitch << " x" << c.channels);
    const int sr = 48000;
    const Pcm mono = kivo::test::LoadSpeech(sr);
    Pcm in = mono;
    if (c.channels == 2) {
      in.assign(mono.size() * 2, 0);
      for (size_t i = 0; i < mono.size(); ++i) {
        in[2 * i] = mono[i];
        // The right channel is half the left, so swapped or mixed channels would show in the
        // comparison.
        in[2 * i + 1] = static_cast<int16_t>(mono[i] / 2);
      }
    }
    AudioSpeedEffector fx(c.rate, c.pitch, sr, c.channels);
    const size_t chunk = static_cast<size_t>(sr / 100 * c.channels);
    const Output got = RunFrames(&fx, in, chunk, sr, c.channels);

    soundtouch::SoundTouch st;
    st.setSampleRate(sr);
    st.setChannels(c.channels);
    st.setRateChange(0.0);
    st.setPitchOctaves(0.0);
    st.setTempoChange(0.0);
    // These window lengths decide where the time stretcher cuts and overlaps, so they have to
    // equal the effector's own for the samples to match.
    st.setSetting(SETTING_SEQUENCE_MS, 40);
    st.setSetting(SETTING_SEEKWINDOW_MS, 16);
    st.setSetting(SETTING_OVERLAP_MS, 8);
    st.setSetting(SETTING_USE_QUICKSEEK, 1);
    // SoundTouch takes the rate as a change in percent: 1.5 becomes 50 and 0.5 becomes -50.
    st.setRateChange((c.rate - 1.0f) * 100.0f);
    st.setPitchOctaves(c.pitch);
    Pcm expected;
    std::vector<float> fin(chunk), fout(chunk);
    for (size_t pos = 0; pos + chunk <= in.size(); pos += chunk) {
      for (size_t i = 0; i < chunk; ++i) fin[i] = static_cast<float>(in[pos + i]) / 32768.0f;
      // SoundTouch counts samples per channel, so a stereo chunk of 960 values is passed as 480.
      // The same limit on receiving keeps the result within fout.
      st.putSamples(fin.data(), static_cast<unsigned>(chunk / c.channels));
      unsigned n = 0;
      // Drained until empty after each chunk, because one put may yield no output or more than one
      // buffer of it.
      while ((n = st.receiveSamples(fout.data(), static_cast<unsigned>(chunk / c.channels))) != 0) {
        for (size_t i = 0; i < n * c.channels; ++i) {
          const double v = static_cast<double>(fout[i]) * 32768.0;
          // Clamps before the cast, which truncates toward zero: a float of 1.0 scales to 32768
          // and is stored as 32767.
          expected.push_back(static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0)));
        }
      }
    }
    ASSERT_EQ(got.pcm.size(), expected.size());
    EXPECT_TRUE(std::equal(got.pcm.begin(), got.pcm.end(), expected.begin()));
  }
}

TEST(AudioSpeedEffector, DoubleRateHalvesTheOutputOnceStarted) {
  const int sr = 48000;
  AudioSpeedEffector fx(2.0f, 0.0f, sr, 1);
  const Pcm tone = kivo::test::MakeTone(sr, 300.0, 3.0, -10.0);
  const Output o = RunFrames(&fx, tone, 480, sr, 1);
  // Average over the last two seconds.
  double sum = 0;
  // Single frames vary in size as the processor releases its output in batches, so 200 frames of
  // 10 ms are averaged. Double rate turns 480 samples into 240, and leaving out the first second
  // hides the start-up delay.
  for (size_t i = o.lengths.size() - 200; i < o.lengths.size(); ++i) sum += o.lengths[i];
  EXPECT_NEAR(sum / 200.0, 240.0, 240.0 * 0.03);
  // The speed rate resamples, so the 300 Hz tone moves to 600 Hz as it gets shorter.
  EXPECT_NEAR(kivo::test::DominantFrequency(o.pcm.data() + o.pcm.size() / 2, o.pcm.size() / 2, sr), 600.0, 6.0);
}

TEST(AudioSpeedEffector, OctaveUpKeepsTheLengthAndDoublesF0) {
  const int sr = 48000;
  AudioSpeedEffector fx(1.0f, 1.0f, sr, 1);
  const Pcm in = MakeHarmonicBursts(sr, 137.9, 4.0);
  const Output o = RunFrames(&fx, in, 960, sr, 1);
  // Pitch is given in octaves and leaves the duration alone. The 2 % margin leaves room for
  // samples still held in the processor at the end.
  EXPECT_NEAR(static_cast<double>(o.pcm.size()) / in.size(), 1.0, 0.02);
  EXPECT_NEAR(MedianVoicedF0(o.pcm, sr, sr / 2) / 137.9, 2.0, 0.04);
}

TEST(AudioSpeedEffector, SettersChangeRateAndPitchInPlace) {
  const int sr = 16000;
  AudioSpeedEffector fx(sr, 1);
  const Pcm in = MakeHarmonicBursts(sr, 137.9, 3.0);
  // The speed rate couples length and pitch: at 0.5 the output is twice as long and an octave
  // lower.
  fx.SetSpeedRate(0.5f);
  const Output slow = RunFrames(&fx, in, 320, sr, 1);
  EXPECT_NEAR(static_cast<double>(slow.pcm.size()) / in.size(), 2.0, 0.06);
  EXPECT_NEAR(MedianVoicedF0(slow.pcm, sr, sr / 2), 137.9 / 2, 137.9 / 2 * 0.03);
  // A second effector starts without the first one's rate or buffered samples. Tempo changes the
  // length alone, so F0 stays at 137.9 Hz.
  AudioSpeedEffector fx2(sr, 1);
  fx2.SetTempo(2.0f);
  const Output fast = RunFrames(&fx2, in, 320, sr, 1);
  EXPECT_NEAR(static_cast<double>(fast.pcm.size()) / in.size(), 0.5, 0.03);
  EXPECT_NEAR(MedianVoicedF0(fast.pcm, sr, sr / 4), 137.9, 137.9 * 0.03);
}

// In the chain, the changed lengths come back as frames of the usual size.
TEST(AudioEffectChain, RealChangerAndSpeedEffectorsInTheirSlots) {
  const int sr = 48000;
  AudioEffectorProcessor chain;
  chain.SetChangerType(static_cast<AudioChangerType>(5), sr, 1);
  chain.SetSpeedRate(0.8f, sr, 1);
  ASSERT_TRUE(chain.HasSpeedEffect());
  const Pcm in = MakeHarmonicBursts(sr, 137.9, 4.0);
  Pcm out;
  for (size_t pos = 0; pos + 960 <= in.size(); pos += 960) {
    AudioFrame f = Frame(in.data() + pos, 960, sr, 1);
    chain.Process(&f);
    // Speed 0.8 makes about 1200 samples from 960. The chain hands on 960 at a time or nothing,
    // and the surplus is fetched through GetAudioFrame, otherwise it would pile up.
    ASSERT_TRUE(f.length == 0 || f.length == 1920);
    const auto* s = reinterpret_cast<const int16_t*>(f.data);
    out.insert(out.end(), s, s + f.length / 2);
    while (chain.GetAudioFrame(&f) > 0) out.insert(out.end(), s, s + f.length / 2);
  }
  EXPECT_NEAR(static_cast<double>(out.size()) / in.size(), 1.25, 0.05);
  // Speed 0.8 lowers the pitch by 0.8, the changer by -1.5 semitones. The
  // changer also moves the formants, which makes the 9th and 10th harmonics
  // stand out enough to mislead the cepstrum: the pitch is read from the
  // harmonics below 1 kHz.
  EXPECT_NEAR(MedianVoicedF0(out, sr, sr, 1000.0) / 137.9, 0.8 * 0.917, 0.8 * 0.917 * 0.02);
}

}  // namespace
}  // namespace zvmorvik::audio
