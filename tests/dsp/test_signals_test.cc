// Checks the test-signal kit itself: the figures every audio test relies on
// must read right on signals whose answer is known.
#include "support/test_signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace kivo::test {
namespace {

TEST(TestSignals, ToneHasItsFrequencyLevelAndPurity) {
  const Pcm tone = MakeTone(48000, 1000.0, 1.0, -6.0);
  ASSERT_EQ(tone.size(), 48000u);
  EXPECT_NEAR(DominantFrequency(tone.data(), tone.size(), 48000), 1000.0, 1.0);
  EXPECT_NEAR(RmsDbfs(tone), -6.0 - 3.01, 0.05);  // sine RMS is peak - 3 dB
  // 16-bit rounding alone: about -98 dB below a -6 dBFS tone.
  EXPECT_LT(ThdNDb(tone, 48000, 1000.0), -85.0);

  const Pcm stereo = MakeTone(16000, 440.0, 0.5, -12.0, 2);
  ASSERT_EQ(stereo.size(), 16000u);
  EXPECT_EQ(TakeChannel(stereo, 2, 0), TakeChannel(stereo, 2, 1));
}

TEST(TestSignals, ThdNSeesDistortionAndNoise) {
  Pcm tone = MakeTone(48000, 1000.0, 0.5, -6.0);
  Pcm clipped = tone;
  for (auto& s : clipped) s = static_cast<int16_t>(std::clamp<int>(s, -8000, 8000));
  EXPECT_GT(ThdNDb(clipped, 48000, 1000.0), -20.0);
  const Pcm noise = MakeNoise(48000, 0.5, -46.0, 7);
  Pcm noisy = tone;
  for (size_t i = 0; i < noisy.size(); ++i) noisy[i] = static_cast<int16_t>(noisy[i] + noise[i]);
  // Tone at -9 dBFS RMS over noise at -46 dBFS RMS: about -37 dB.
  EXPECT_NEAR(ThdNDb(noisy, 48000, 1000.0), -37.0, 1.0);
}

TEST(TestSignals, DelayAndSnrAfterAlignment) {
  const Pcm speech = LoadSpeech(16000);
  ASSERT_GT(speech.size(), 16000u * 7);
  EXPECT_GT(PeakAbs(speech.data(), speech.size()), 20000);

  const int delay = 237;
  Pcm delayed(delay, 0);
  for (int16_t s : speech) delayed.push_back(static_cast<int16_t>(s / 2));  // -6 dB, delayed
  EXPECT_EQ(FindDelay(speech, delayed, 800), delay);
  EXPECT_GT(SnrAfterAlignmentDb(speech, delayed, 800), 40.0);  // only the halving's rounding
  EXPECT_GT(CorrelationAtBestLag(speech.data(), speech.size(), delayed.data(), delayed.size(), 800), 0.999);

  Pcm noisy = delayed;
  const Pcm noise = MakeNoise(16000, double(noisy.size()) / 16000 + 1, -40.0, 3);
  for (size_t i = 0; i < noisy.size(); ++i) noisy[i] = static_cast<int16_t>(noisy[i] + noise[i]);
  const double snr = SnrAfterAlignmentDb(speech, noisy, 800);
  EXPECT_GT(snr, 5.0);
  EXPECT_LT(snr, 30.0);
  EXPECT_EQ(FindDelay(speech, noisy, 800), delay);
}

TEST(TestSignals, EnvelopeCorrelationFollowsLoudness) {
  const Pcm speech = LoadSpeech(16000);
  EXPECT_GT(EnvelopeCorrelation(speech.data(), speech.size(), speech.data(), speech.size(), 160), 0.999);
  const Pcm noise = MakeNoise(16000, double(speech.size()) / 16000, -20.0, 5);
  EXPECT_LT(EnvelopeCorrelation(speech.data(), speech.size(), noise.data(), noise.size(), 160), 0.2);
}

TEST(TestSignals, ResampleKeepsToneAndTiming) {
  struct Case { int from, to; };
  for (const Case c : {Case{44100, 48000}, Case{48000, 16000}, Case{16000, 48000}}) {
    SCOPED_TRACE(::testing::Message() << c.from << "->" << c.to);
    const Pcm in = MakeTone(c.from, 1000.0, 1.0, -6.0);
    const Pcm out = Resample(in, c.from, c.to);
    ASSERT_EQ(out.size(), static_cast<size_t>(c.to));
    const size_t skip = c.to / 10;
    EXPECT_LT(ThdNDb(out.data() + skip, out.size() - 2 * skip, c.to, 1000.0), -70.0);
    // Delay compensated: the resampled tone lines up with a tone made at the new rate.
    const Pcm ref = MakeTone(c.to, 1000.0, 1.0, -6.0);
    EXPECT_GT(SnrAfterAlignmentDb(ref.data() + skip, ref.size() - 2 * skip, out.data() + skip, out.size() - skip, 2), 50.0);
  }
}

TEST(TestSignals, WavRoundTripAndBadFiles) {
  const std::string dir = ::testing::TempDir();
  const Pcm sweep = MakeSweep(22050, 50.0, 8000.0, 0.3);
  ASSERT_TRUE(WriteWav(dir + "/sweep.wav", sweep, 22050, 1));
  Pcm back;
  int rate = 0, channels = 0;
  ASSERT_TRUE(ReadWav(dir + "/sweep.wav", &back, &rate, &channels));
  EXPECT_EQ(rate, 22050);
  EXPECT_EQ(channels, 1);
  EXPECT_EQ(back, sweep);
  EXPECT_FALSE(ReadWav(dir + "/missing.wav", &back, &rate, &channels));
  FILE* f = std::fopen((dir + "/bad.wav").c_str(), "wb");
  std::fputs("RIFF\xff\xff\xff\x7fWAVEdata\xff\xff\xff\x7f", f);
  std::fclose(f);
  EXPECT_FALSE(ReadWav(dir + "/bad.wav", &back, &rate, &channels));
}

// The heard files of a call (the sound card's, patched once a second) are
// read as far as they hold audio, whatever the data chunk states: a writer
// stopped before its first patch (0), a streaming one (0xFFFFFFFF), one
// killed a second after its last patch (short), a file cut short (long).
// Each reads back sample for sample; the call analysis reads them so.
TEST(TestSignals, WavReadsTheAudioTheFileHoldsWhateverItsDataSizeStates) {
  const std::string dir = ::testing::TempDir();
  const Pcm sweep = MakeSweep(16000, 100.0, 6000.0, 2.0);
  ASSERT_TRUE(WriteWav(dir + "/whole.wav", sweep, 16000, 1));
  std::string bytes;
  {
    FILE* f = std::fopen((dir + "/whole.wav").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
  }
  ASSERT_EQ(bytes.size(), 44 + sweep.size() * 2);
  struct Case {
    const char* name;
    uint32_t stated;   // data size in the header
    size_t keep;       // bytes of the file kept
  };
  const uint32_t real = static_cast<uint32_t>(sweep.size() * 2);
  const Case cases[] = {{"never patched", 0, bytes.size()},
                        {"streaming", 0xFFFFFFFFu, bytes.size()},
                        {"a second short", real - 32000, bytes.size()},
                        {"cut a second short", real, bytes.size() - 32000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = bytes.substr(0, c.keep);
    for (int i = 0; i < 4; ++i) file[40 + i] = static_cast<char>(c.stated >> (8 * i));
    const std::string path = dir + "/stated.wav";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    Pcm back;
    int rate = 0, channels = 0;
    ASSERT_TRUE(ReadWav(path, &back, &rate, &channels));
    EXPECT_EQ(rate, 16000);
    const size_t frames = (c.keep - 44) / 2;
    ASSERT_EQ(back.size(), frames);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), sweep.begin()));
  }
}

}  // namespace
}  // namespace kivo::test
