// The karaoke library: presets and the user-defined parser checked against
// the voice reverb and equaliser run by hand with the expected settings, and
// the 16-bit wrapper against the float library (store, channels, tails,
// threads, bad input).
#include "dsp/reverb/libkaraoke.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "dsp/reverb/libapeq_xband.h"
#include "dsp/reverb/voice_reverb.h"
#include "support/test_signals.h"

namespace {

using kivo::test::Pcm;

// Dividing by 32768, a power of two, is exact in float, so no 16-bit value is rounded: -32768
// becomes -1.0 and 16384 becomes 0.5. ExpectedLoud needs this same scale to compare with the
// wrapper sample for sample.
std::vector<float> ToFloat(const Pcm& pcm) {
  std::vector<float> x(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) x[i] = static_cast<float>(pcm[i]) / 32768.0f;
  return x;
}

Pcm Speech(int rate) { return kivo::test::Resample(kivo::test::LoadSpeech(16000), 16000, rate); }

// A plain sum of squares, not divided by n, so two results compare fairly only over equal lengths.
double Energy(const float* x, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  return s;
}

// One karaoke instance, created and reset for `rate` mono in 20 ms frames.
class Karaoke {
 public:
  explicit Karaoke(int rate) : rate_(rate) {
    // EXPECT rather than ASSERT, because gtest's fatal macros return from the function and cannot
    // be used in a constructor or destructor.
    EXPECT_EQ(MORVIK_libKaraokeCreate(&h_), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(MORVIK_libKaraokeReset(h_, rate, 1, rate / 50, 1.0f), 0);
    testing::internal::GetCapturedStdout();
  }
  ~Karaoke() { EXPECT_EQ(MORVIK_libKaraokeFree(h_), 0); }
  // The object owns its handle; a copy would free the same handle twice.
  Karaoke(const Karaoke&) = delete;
  Karaoke& operator=(const Karaoke&) = delete;
  void* get() const { return h_; }

  // Runs x in 20 ms frames.
  std::vector<float> Run(const std::vector<float>& x) {
    std::vector<float> y(x.size());
    // 20 ms is rate / 50 samples: 960 at 48000 Hz, 882 at 44100 Hz.
    const size_t frame = static_cast<size_t>(rate_ / 50);
    for (size_t i = 0; i < x.size(); i += frame) {
      // The last call takes whatever remains, so no sample is dropped: 2000 samples at 48000 Hz
      // run as 960, 960 and 80.
      const auto n = static_cast<int32_t>(std::min(frame, x.size() - i));
      EXPECT_EQ(MORVIK_libKaraokeProc(h_, x.data() + i, y.data() + i, n), 0);
    }
    return y;
  }

 private:
  int rate_;
  void* h_ = nullptr;
};

TEST(LibKaraoke, NullHandlesAreRefused) {
  EXPECT_EQ(MORVIK_libKaraokeCreate(nullptr), -1);
  EXPECT_EQ(MORVIK_libKaraokeFree(nullptr), -1);
  EXPECT_EQ(MORVIK_libKaraokeReset(nullptr, 48000, 1, 960, 1.0f), -1);
  EXPECT_EQ(MORVIK_libKaraokeParser(nullptr, 48000, 1), -1);
  float buf[8] = {};
  float gains[11] = {};
  float rev[7] = {};
  EXPECT_EQ(MORVIK_libKaraokeParserUserDefinedIF(nullptr, 48000, 9, gains, rev), -1);
  EXPECT_EQ(MORVIK_libKaraokeProc(nullptr, buf, buf, 8), -1);
  // A live handle, so that the two refusals below can only come from the null gains and the null
  // input.
  Karaoke k(48000);
  EXPECT_EQ(MORVIK_libKaraokeParserUserDefinedIF(k.get(), 48000, 9, nullptr, rev), -1);
  EXPECT_EQ(MORVIK_libKaraokeProc(k.get(), nullptr, buf, 8), -1);
}

TEST(LibKaraoke, PresetZeroCopiesTheVoice) {
  const auto speech = ToFloat(Speech(48000));
  Karaoke k(48000);
  testing::internal::CaptureStdout();
  EXPECT_EQ(MORVIK_libKaraokeParser(k.get(), 48000, 0), 0);
  testing::internal::GetCapturedStdout();
  const auto out = k.Run(speech);
  // Compared bit for bit: a gain slightly off 1, a delay of one sample or a rounding step would
  // all fail.
  EXPECT_EQ(std::memcmp(out.data(), speech.data(), speech.size() * sizeof(float)), 0);
}

// The library must equal the voice reverb followed by the equaliser, run by
// hand with the settings the preset stands for.
std::vector<float> ByHand(int rate, uint32_t reverb_mode, const float* rev, float* freqs, float* gains, int eq_mode,
                          const std::vector<float>& x) {
  // Both stages are reset before they are parsed. The frequency and gain lists are not const
  // because the equaliser's parser may rewrite them, so a caller should pass fresh arrays for each
  // run.
  VoiceReverbState* reverb = nullptr;
  void* eq = nullptr;
  EXPECT_EQ(MORVIK_libVoiceReverbCreate(&reverb), 0);
  EXPECT_EQ(MORVIK_libApeqXbandCreate(&eq), 0);
  testing::internal::CaptureStdout();
  MORVIK_libVoiceReverbReset(reverb, rate, 1, rate / 50, 1.0f);
  MORVIK_libApeqXbandReset(eq);
  MORVIK_libVoiceReverbParser(reverb, rate, reverb_mode, rev[0], rev[1], rev[2], rev[3], rev[4], rev[5], rev[6]);
  float qs[10];
  for (float& q : qs) q = 1.4142f;
  // The final 1 is the equaliser's switch: compressor on, limiter off.
  MORVIK_libApeqXbandParser(eq, freqs, qs, gains, rate, eq_mode, 1);
  testing::internal::GetCapturedStdout();
  std::vector<float> y(x.size());
  // The same 20 ms split as Karaoke::Run, so both sides see identical block boundaries.
  const size_t frame = static_cast<size_t>(rate / 50);
  for (size_t i = 0; i < x.size(); i += frame) {
    const auto n = static_cast<int32_t>(std::min(frame, x.size() - i));
    MORVIK_libVoiceReverbProc(reverb, x.data() + i, y.data() + i, n);
    // The equaliser works in place on the block the reverb has just written, which fixes the order
    // as reverb first, equaliser second.
    MORVIK_libApeqXbandProc(eq, y.data() + i, y.data() + i, n);
  }
  MORVIK_libVoiceReverbFree(reverb);
  MORVIK_libApeqXbandFree(eq);
  return y;
}

TEST(LibKaraoke, BuiltInPresetsSelectTheReverbAndEqualiserModes) {
  // Each row pairs a rate and a preset with the reverb and equaliser modes that ByHand must be
  // given to reproduce it.
  struct Case {
    int rate;
    int preset;
    uint32_t reverb_mode;
    int eq_mode;
  };
  // 12 and −1 lie outside the table: both stages on, reverb 1, equaliser 2.
  const Case cases[] = {{48000, 2, 3, 3}, {48000, 5, 4, 4}, {48000, 9, 1, 2}, {32000, 8, 7, 8},
                        {48000, 12, 1, 2}, {44100, -1, 1, 2}};
  const float rev[7] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz preset " << c.preset);
    const auto speech = ToFloat(Speech(c.rate));
    Karaoke k(c.rate);
    testing::internal::CaptureStdout();
    EXPECT_EQ(MORVIK_libKaraokeParser(k.get(), c.rate, c.preset), 0);
    testing::internal::GetCapturedStdout();
    const auto out = k.Run(speech);
    float freqs[10] = {32, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
    // The centres scale with the rate, which keeps the top band below half of it: at 32000 Hz,
    // 16000 becomes 10666.67, under the limit of 16000.
    for (float& f : freqs) f = f * static_cast<float>(c.rate) / 48000.0f;
    float gains[11] = {};
    const auto ref = ByHand(c.rate, c.reverb_mode, rev, freqs, gains, c.eq_mode, speech);
    EXPECT_EQ(std::memcmp(out.data(), ref.data(), ref.size() * sizeof(float)), 0);
    // And the voice comes through at a normal level.
    EXPECT_GT(Energy(out.data(), out.size()), 0.1 * Energy(speech.data(), speech.size()));
  }
}

// Half the rate is 8000 Hz here, so the 8000 and 16000 Hz bands cannot stay where they are. Each
// is scaled by rate / 48000, to 2666.67 and 5333.33 Hz, and loses its gain.
TEST(LibKaraoke, UserDefinedParserMovesBandsAtHalfTheRate) {
  const int rate = 16000;
  const auto speech = ToFloat(Speech(rate));
  float gains[11] = {3, 3, 3, 3, 3, 3, 3, 4, 5, 6, -2};
  float rev[7] = {0.1f, 0.2f, 0.3f, 0.1f, 0.5f, 0.17f, 0.1f};
  Karaoke k(rate);
  testing::internal::CaptureStdout();
  EXPECT_EQ(MORVIK_libKaraokeParserUserDefinedIF(k.get(), rate, 9, gains, rev), 0);
  testing::internal::GetCapturedStdout();
  // The parser writes into the caller's array: the 4000 Hz band and the overall gain survive,
  // while the two moved bands read back as 0.
  EXPECT_EQ(gains[7], 4.0f);
  EXPECT_EQ(gains[8], 0.0f);
  EXPECT_EQ(gains[9], 0.0f);
  EXPECT_EQ(gains[10], -2.0f);
  const auto out = k.Run(speech);

  // The bands are already moved and their gains already zeroed, so the reference states the
  // expected result outright. Both modes are 0, with the explicit reverb values and gains
  // supplying the settings.
  float freqs[10] = {32, 63, 125, 250, 500, 1000, 2000, 4000, 2666.6667f, 5333.3335f};
  float ref_gains[11] = {3, 3, 3, 3, 3, 3, 3, 4, 0, 0, -2};
  const auto ref = ByHand(rate, 0, rev, freqs, ref_gains, 0, speech);
  EXPECT_EQ(std::memcmp(out.data(), ref.data(), ref.size() * sizeof(float)), 0);
}

// ---- the 16-bit wrapper ----------------------------------------------------------

struct Wrap {
  Wrap() { EXPECT_EQ(MORVIK_libWrapKaraokeCreate(&h), 0); }
  ~Wrap() { EXPECT_EQ(MORVIK_libWrapKaraokeFree(h), 0); }
  Wrap(const Wrap&) = delete;
  Wrap& operator=(const Wrap&) = delete;
  int32_t Parse(int rate, int channels, int preset) {
    testing::internal::CaptureStdout();
    // The last argument counts samples over all channels: 960 for mono and 1920 for stereo at
    // 48000 Hz.
    const int32_t rc = MORVIK_libWrapKaraokeParser(h, rate, channels, preset, rate / 50 * channels);
    testing::internal::GetCapturedStdout();
    return rc;
  }
  // The user-defined parser with the loudest of the effector's settings:
  // every band +3 dB and +12 dB overall.
  int32_t ParseLoud(int rate, int channels) {
    // ExpectedLoud repeats these gains and reverb values; change both together or the exact
    // comparison fails.
    float gains[11] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 12};
    float rev[7] = {0.1f, 0.1f, 0.0f, 0.1f, 0.8f, 0.07f, 0.03f};
    testing::internal::CaptureStdout();
    const int32_t rc =
        MORVIK_libWrapKaraokeParserUserDefinedIF(h, rate, channels, 9, rate / 50 * channels, gains, rev);
    testing::internal::GetCapturedStdout();
    return rc;
  }
  Pcm Run(const Pcm& x, int rate, int channels) {
    Pcm y(x.size());
    const size_t frame = static_cast<size_t>(rate / 50 * channels);
    // Only whole frames are processed, and a remainder stays zero in y. Callers therefore trim
    // their input to a multiple of the frame first.
    for (size_t i = 0; i + frame <= x.size(); i += frame) {
      EXPECT_EQ(MORVIK_libWrapKaraokeProc(h, x.data() + i, y.data() + i, static_cast<int32_t>(frame)), 0);
    }
    return y;
  }
  void* h = nullptr;
};

TEST(LibWrapKaraoke, BadInputIsRefused) {
  int16_t in[16] = {1, 2, 3};
  int16_t out[16];
  EXPECT_EQ(MORVIK_libWrapKaraokeCreate(nullptr), -1);
  EXPECT_EQ(MORVIK_libWrapKaraokeFree(nullptr), -1);
  EXPECT_EQ(MORVIK_libWrapKaraokeParser(nullptr, 48000, 1, 1, 960), -1);
  float g[11] = {};
  float r[7] = {};
  EXPECT_EQ(MORVIK_libWrapKaraokeParserUserDefinedIF(nullptr, 48000, 1, 9, 960, g, r), -1);
  EXPECT_EQ(MORVIK_libWrapKaraokeProc(nullptr, in, out, 16), -1);
  Wrap w;
  // Nothing configured: 0 and nothing written.
  std::memset(out, 0x55, sizeof(out));
  // The 0x55 fill makes each sample 0x5555, so any write to the output, even of zeros, would show.
  EXPECT_EQ(MORVIK_libWrapKaraokeProc(w.h, in, out, 16), 0);
  for (int16_t s : out) EXPECT_EQ(s, 0x5555);
  EXPECT_EQ(w.Parse(96000, 1, 1), -1);
  EXPECT_EQ(w.Parse(48000, 3, 1), -1);
  EXPECT_EQ(w.Parse(48000, 0, 1), -1);
  ASSERT_EQ(w.Parse(48000, 1, 1), 0);
  // The buffer really holds 48001 samples, so the refusal concerns the count and not a short
  // buffer.
  std::vector<int16_t> big(48001);
  EXPECT_EQ(MORVIK_libWrapKaraokeProc(w.h, big.data(), big.data(), 48001), -1);
  EXPECT_EQ(MORVIK_libWrapKaraokeProc(w.h, in, nullptr, 16), -1);
}

// Expected wrapper output for one channel: the float library on x / 32768,
// stored as y × 32768 truncated and saturated.
Pcm ExpectedLoud(const Pcm& channel, int rate) {
  Karaoke k(rate);
  float gains[11] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 12};
  float rev[7] = {0.1f, 0.1f, 0.0f, 0.1f, 0.8f, 0.07f, 0.03f};
  testing::internal::CaptureStdout();
  MORVIK_libKaraokeParserUserDefinedIF(k.get(), rate, 9, gains, rev);
  testing::internal::GetCapturedStdout();
  const auto y = k.Run(ToFloat(channel));
  Pcm out(y.size());
  for (size_t i = 0; i < y.size(); ++i) {
    // Truncation goes towards zero, so 1.6 stores as 1 and -1.6 as -1, where rounding down would
    // give -2. The clamp must come before the cast, since converting an out-of-range double to
    // int16_t is undefined: 1.2 scales to 39321 and is stored as 32767.
    const double s = std::trunc(static_cast<double>(y[i]) * 32768.0);
    out[i] = static_cast<int16_t>(std::clamp(s, -32768.0, 32767.0));
  }
  return out;
}

TEST(LibWrapKaraoke, ChannelsRunTheirOwnInstanceAndStoreTruncatedAndSaturated) {
  const int rate = 48000;
  // Right: a quiet tone.
  // Left: a full-scale tone after silence, lifted 15 dB by the equaliser
  // and held by its compressor.
  Pcm left(24000, 0);
  const Pcm burst = kivo::test::MakeTone(rate, 1000, 1.0, 0.0);
  left.insert(left.end(), burst.begin(), burst.end());
  Pcm right = kivo::test::MakeTone(rate, 440, static_cast<double>(left.size()) / rate, -30);
  right.resize(left.size());
  // Cut to whole 960-sample frames, because Wrap::Run would leave a partial one at zero while
  // Karaoke::Run would process it.
  const size_t frames = left.size() / 960 * 960;
  left.resize(frames);
  right.resize(frames);

  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    Pcm in(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; ++i) {
      in[i * channels] = left[i];
      if (channels == 2) in[i * 2 + 1] = right[i];
    }
    Wrap w;
    ASSERT_EQ(w.ParseLoud(rate, channels), 0);
    const Pcm out = w.Run(in, rate, channels);
    // The reference is a mono instance fed this channel alone, so any leakage or shared state
    // between left and right breaks the match. The channels carry different tones, so a swap would
    // show too.
    const Pcm want_left = ExpectedLoud(left, rate);
    for (size_t i = 0; i < frames; ++i) ASSERT_EQ(out[i * channels], want_left[i]) << i;
    EXPECT_GT(kivo::test::RmsDbfs(out), -20.0);
    if (channels == 2) {
      const Pcm want_right = ExpectedLoud(right, rate);
      for (size_t i = 0; i < frames; ++i) ASSERT_EQ(out[i * 2 + 1], want_right[i]) << i;
    }
  }
}

TEST(LibWrapKaraoke, SameSettingsKeepTheInstancesAndTheirTail) {
  const int rate = 48000;
  Pcm burst = Speech(rate);
  burst.resize(burst.size() / 960 * 960);
  const Pcm silence(48000, 0);
  Wrap a, b;
  ASSERT_EQ(a.Parse(rate, 1, 2), 0);
  ASSERT_EQ(b.Parse(rate, 1, 2), 0);
  a.Run(burst, rate, 1);
  b.Run(burst, rate, 1);
  // Only a is parsed again. Had that rebuilt its instance, its tail would be lost and differ from
  // b's.
  ASSERT_EQ(a.Parse(rate, 1, 2), 0);  // same settings: nothing changes
  const Pcm tail_a = a.Run(silence, rate, 1);
  const Pcm tail_b = b.Run(silence, rate, 1);
  EXPECT_EQ(tail_a, tail_b);
  // Shows that the equal tails are not just two silences.
  EXPECT_GT(kivo::test::RmsDbfs(Pcm(tail_a.begin(), tail_a.begin() + 24000)), -70.0);

  // A new preset rebuilds the instances: the tail is gone.
  Wrap c;
  ASSERT_EQ(c.Parse(rate, 1, 2), 0);
  c.Run(burst, rate, 1);
  ASSERT_EQ(c.Parse(rate, 1, 3), 0);
  const Pcm fresh = c.Run(silence, rate, 1);
  // -90 dBFS is about one 16-bit step, so what is left is practically silence.
  EXPECT_LT(kivo::test::RmsDbfs(fresh), -90.0);
}

TEST(LibWrapKaraoke, TwoWrappersOnTwoThreadsMatchEachAlone) {
  const int rate = 48000;
  Pcm voice = Speech(rate);
  // 1920 is a whole number of frames both for mono (960) and for stereo (1920), so neither run
  // leaves a remainder.
  voice.resize(voice.size() / 1920 * 1920);
  Pcm tone = kivo::test::MakeTone(rate, 300, static_cast<double>(voice.size()) / rate, -12, 2);
  tone.resize(voice.size());
  Pcm alone_voice, alone_tone;
  {
    Wrap w;
    w.Parse(rate, 1, 4);
    alone_voice = w.Run(voice, rate, 1);
  }
  {
    Wrap w;
    w.Parse(rate, 2, 6);
    alone_tone = w.Run(tone, rate, 2);
  }
  Pcm together_voice, together_tone;
  Wrap w1, w2;
  // Parsing stays on the main thread because Parse captures standard output, and gtest allows one
  // such capture at a time. Only the processing overlaps.
  w1.Parse(rate, 1, 4);
  w2.Parse(rate, 2, 6);
  // Each thread touches just its own wrapper and result vector, and the results are read after
  // both joins, so no lock is needed.
  std::thread t1([&] { together_voice = w1.Run(voice, rate, 1); });
  std::thread t2([&] { together_tone = w2.Run(tone, rate, 2); });
  t1.join();
  t2.join();
  EXPECT_EQ(together_voice, alone_voice);
  EXPECT_EQ(together_tone, alone_tone);
}

}  // namespace
