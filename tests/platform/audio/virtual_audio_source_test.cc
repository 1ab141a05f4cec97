// Microphone files (RIFF reading, refusal of bad files, rate conversion),
// the echo path, and the real-time loopback's alignment.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/audio/mic_source.h"
#include "platform/audio/riff_wav.h"
#include "platform/audio/virtual_audio_test_util.h"
#include "platform/audio/wav_bytes.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace kivo::test {
namespace {

using platform::AudioClockMode;

// Renders `ticks` cycles of a mono full-duplex loopback on the manual clock
// and returns what was captured.
std::vector<int16_t> CaptureTicks(int ticks) {
  TestUnit t;
  if (t.Create(true, true, 1) != noErr) return {};
  std::vector<int16_t> got;
  got.reserve(static_cast<size_t>(ticks) * 960);
  t.fn = [&got](AudioUnit u, const AudioTimeStamp* ts, UInt32 n, AudioBufferList* list) {
    AudioUnitRenderActionFlags flags = 0;
    OSStatus s = AudioUnitRender(u, &flags, ts, 1, n, list);
    const int16_t* p = static_cast<const int16_t*>(list->mBuffers[0].mData);
    got.insert(got.end(), p, p + n);
    return s;
  };
  AudioOutputUnitStart(t.unit);
  platform::VirtualAudioHardware::Instance().Tick(ticks);
  AudioOutputUnitStop(t.unit);
  return got;
}

// Power of `x` at `hz` against everything else, in dB (single-bin DFT on a
// Hann window).
double ToneToRestDb(const std::vector<int16_t>& x, double hz, size_t from) {
  const size_t n = x.size() - from;
  double re = 0, im = 0, total = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / (n - 1));
    const double v = x[from + i] * w;
    re += v * std::cos(2 * M_PI * hz * i / 48000);
    im += v * std::sin(2 * M_PI * hz * i / 48000);
    total += v * v;
  }
  const double tone = 2 * (re * re + im * im) / (n * 0.375);
  return 10 * std::log10(tone / std::max(total - tone, 1e-9));
}

TEST_F(VirtualAudioTest, BadMicrophoneFilesAreRefusedAndThePreviousSourceStays) {
  TempDir dir;
  ASSERT_TRUE(card().SetClockMode(AudioClockMode::kManual));
  std::vector<int16_t> ramp(4800);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i * 3);
  WriteBytes(dir.file("good.wav"), WavBytes({}, S16Bytes(ramp)));
  ASSERT_EQ(card().SetMicrophoneWav(dir.file("good.wav")), platform::kWavOk);

  const std::vector<uint8_t> good = WavBytes({}, S16Bytes(ramp));
  std::vector<uint8_t> fmt_past_end = good;
  fmt_past_end[16] = 0xF0, fmt_past_end[17] = 0xFF, fmt_past_end[18] = 0xFF;  // fmt size
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int expect;
  } cases[] = {
      {"empty", {}, platform::kWavNotRiff},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 12), platform::kWavTruncated},
      {"cut inside fmt", std::vector<uint8_t>(good.begin(), good.begin() + 30), platform::kWavChunkPastEnd},
      {"fmt past end", fmt_past_end, platform::kWavChunkPastEnd},
      {"8-bit", WavBytes({1, 1, 48000, 8}, std::vector<uint8_t>(100, 128)), platform::kWavUnsupportedFormat},
      {"compressed", WavBytes({2, 1, 48000, 4, 256}, std::vector<uint8_t>(512, 0)), platform::kWavUnsupportedFormat},
      {"3 channels", WavBytes({1, 3, 48000, 16}, std::vector<uint8_t>(600, 0)), platform::kWavUnsupportedFormat},
      {"odd block align", WavBytes({1, 1, 48000, 16, 4}, std::vector<uint8_t>(600, 0)), platform::kWavUnsupportedFormat},
      {"rate 4000", WavBytes({1, 1, 4000, 16}, std::vector<uint8_t>(600, 0)), platform::kWavUnsupportedRate},
      {"rate 384000", WavBytes({1, 1, 384000, 16}, std::vector<uint8_t>(600, 0)), platform::kWavUnsupportedRate},
      {"no frames", WavBytes({}, {}), platform::kWavNoData},
      {"not wave", std::vector<uint8_t>{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}, platform::kWavNotRiff},
  };
  for (const Case& c : cases) {
    WriteBytes(dir.file("bad.wav"), c.bytes);
    EXPECT_EQ(card().SetMicrophoneWav(dir.file("bad.wav")), c.expect) << c.name;
  }
  EXPECT_EQ(card().SetMicrophoneWav(dir.file("missing.wav")), platform::kWavOpenFailed);
  // The good file is still the microphone.
  const std::vector<int16_t> got = CaptureTicks(5);
  ASSERT_EQ(got.size(), 4800u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), ramp.begin()));
}

TEST_F(VirtualAudioTest, FloatStereoMicrophoneIsMixedToMonoAndEndModesApply) {
  TempDir dir;
  ASSERT_TRUE(card().SetClockMode(AudioClockMode::kManual));
  std::vector<float> stereo;
  for (int i = 0; i < 960; ++i) stereo.push_back(0.25f), stereo.push_back(-0.125f);
  WriteBytes(dir.file("f.wav"), WavBytes({3, 2, 48000, 32}, F32Bytes(stereo)));
  struct Case {
    platform::MicEndMode mode;
    int16_t second_cycle;
    bool second_renders;
  } cases[] = {{platform::MicEndMode::kSilence, 0, true},
               {platform::MicEndMode::kLoop, 2048, true},
               {platform::MicEndMode::kStop, 0, false}};
  for (const Case& c : cases) {
    ASSERT_EQ(card().SetMicrophoneWav(dir.file("f.wav"), c.mode), platform::kWavOk);
    TestUnit t;
    ASSERT_EQ(t.Create(true, true, 1), noErr);
    std::vector<OSStatus> status;
    std::vector<int16_t> got;
    t.fn = [&](AudioUnit u, const AudioTimeStamp* ts, UInt32 n, AudioBufferList* list) {
      AudioUnitRenderActionFlags flags = 0;
      status.push_back(AudioUnitRender(u, &flags, ts, 1, n, list));
      got.push_back(static_cast<const int16_t*>(list->mBuffers[0].mData)[5]);
      return noErr;
    };
    AudioOutputUnitStart(t.unit);
    card().Tick(2);
    AudioOutputUnitStop(t.unit);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], 2048);  // (8192 − 4096) / 2
    EXPECT_EQ(status[1] == noErr, c.second_renders);
    if (c.second_renders) {
      EXPECT_EQ(got[1], c.second_cycle);
    }
  }
}

TEST_F(VirtualAudioTest, A44kToneIsConvertedTo48kAndKeepsItsFrequencyAndPurity) {
  TempDir dir;
  ASSERT_TRUE(card().SetClockMode(AudioClockMode::kManual));
  const Pcm tone = MakeTone(44100, 997, 1.0, -6);
  ASSERT_TRUE(WriteWav(dir.file("t44.wav"), tone, 44100, 1));
  ASSERT_EQ(card().SetMicrophoneWav(dir.file("t44.wav")), platform::kWavOk);
  const std::vector<int16_t> got = CaptureTicks(50);  // the whole second
  ASSERT_EQ(got.size(), 48000u);
  EXPECT_NEAR(DominantFrequency(got.data() + 2400, got.size() - 4800, 48000), 997, 2);
  EXPECT_LT(ThdNDb(got.data() + 2400, got.size() - 4800, 48000, 997), -60);
  EXPECT_NEAR(RmsDbfs(got.data() + 2400, got.size() - 4800), RmsDbfs(tone), 0.2);
  EXPECT_GT(ToneToRestDb(got, 997, 0), 60);
}

// A file at another rate is converted as it is read. Wherever the card
// reads (on from the last read, a jump ahead of a few periods or of many
// seconds, back to the start, across the loop's end), it gets the frames of
// one conversion of the whole file, and the converted speech is the file's
// speech at the card's rate: checked for speech at 22.05 kHz (mono) and
// 44.1 kHz (stereo, read as mono and as stereo).
TEST_F(VirtualAudioTest, AFileAtAnotherRateReadAnywhereGivesOneConversionOfTheWholeFile) {
  TempDir dir;
  struct Case {
    int rate;
    int file_channels;
    uint32_t read_channels;
  } cases[] = {{22050, 1, 1}, {44100, 2, 1}, {44100, 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.file_channels << " -> " << c.read_channels);
    // Four seconds of speech; a stereo file has it on the left and a tone
    // on the right.
    Pcm speech = LoadSpeech(c.rate);
    speech.resize(static_cast<size_t>(4 * c.rate));
    Pcm file = speech;
    if (c.file_channels == 2) {
      const Pcm tone = MakeTone(c.rate, 440, 4.0, -12);
      file.assign(speech.size() * 2, 0);
      for (size_t i = 0; i < speech.size(); ++i) file[2 * i] = speech[i], file[2 * i + 1] = tone[i];
    }
    ASSERT_TRUE(WriteWav(dir.file("speech.wav"), file, c.rate, c.file_channels));
    const uint32_t ch = c.read_channels;
    std::unique_ptr<platform::MicSource> whole, jumping;
    ASSERT_EQ(platform::LoadMicWav(dir.file("speech.wav"), 48000, platform::MicEndMode::kLoop, &whole),
              platform::kWavOk);
    ASSERT_EQ(platform::LoadMicWav(dir.file("speech.wav"), 48000, platform::MicEndMode::kLoop, &jumping),
              platform::kWavOk);
    const int64_t frames = 4 * 48000;
    Pcm reference(static_cast<size_t>(frames) * ch);
    for (int64_t pos = 0; pos < frames; pos += 480) ASSERT_TRUE(whole->Read(pos, &reference[pos * ch], 480, ch));

    // The converted first channel is the file's (its left, or its two
    // channels' mean read as mono) at 48 kHz, undelayed.
    Pcm left(static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i) left[i] = reference[i * ch];
    Pcm first = speech;
    if (c.file_channels == 2 && ch == 1) {
      for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<int16_t>((file[2 * i] + file[2 * i + 1]) / 2);
    }
    const Pcm expected = Resample(first, c.rate, 48000);
    const size_t n = std::min(expected.size(), left.size());
    EXPECT_EQ(FindDelay(expected.data(), n, left.data(), n, 480), 0);
    EXPECT_GT(SnrAfterAlignmentDb(expected.data(), n, left.data(), n, 480), 30);

    struct Read {
      int64_t pos;
      uint32_t frames;
    } reads[] = {{0, 480},          {480, 480},    {2880, 960},  // on, then a jump of two periods
                 {150000, 480},                                 // more than a second ahead
                 {9600, 4000},                                  // back
                 {frames - 300, 900}};                          // across the loop's end
    for (const Read& r : reads) {
      SCOPED_TRACE(r.pos);
      Pcm got(static_cast<size_t>(r.frames) * ch);
      ASSERT_TRUE(jumping->Read(r.pos, got.data(), r.frames, ch));
      Pcm want(got.size());
      for (uint32_t i = 0; i < r.frames; ++i) {
        const int64_t at = (r.pos + i) % frames;
        for (uint32_t k = 0; k < ch; ++k) want[i * ch + k] = reference[at * ch + k];
      }
      int worst = 0;
      for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
      EXPECT_LE(worst, 1);
    }
  }
}

TEST_F(VirtualAudioTest, SpeechLoopbackSpeakerWavEqualsTheMicrophone) {
  TempDir dir;
  ASSERT_TRUE(card().SetClockMode(AudioClockMode::kManual));
  const Pcm speech = LoadSpeech(48000);
  ASSERT_GT(speech.size(), 48000u);
  ASSERT_TRUE(WriteWav(dir.file("speech.wav"), speech, 48000, 1));
  ASSERT_EQ(card().SetMicrophoneWav(dir.file("speech.wav")), platform::kWavOk);
  ASSERT_TRUE(card().SetSpeakerWav(dir.file("out.wav")));
  const int ticks = static_cast<int>(speech.size() / 960);
  TestUnit t;
  ASSERT_EQ(t.Create(true, true, 1), noErr);
  t.UseLoopback();
  ASSERT_EQ(AudioOutputUnitStart(t.unit), noErr);
  card().Tick(ticks);
  ASSERT_EQ(AudioOutputUnitStop(t.unit), noErr);
  card().Close();
  Pcm out;
  int rate = 0, channels = 0;
  ASSERT_TRUE(ReadWav(dir.file("out.wav"), &out, &rate, &channels));
  EXPECT_EQ(rate, 48000);
  ASSERT_EQ(channels, 2);
  ASSERT_EQ(out.size(), static_cast<size_t>(ticks) * 960 * 2);
  const Pcm left = TakeChannel(out, 2, 0), right = TakeChannel(out, 2, 1);
  EXPECT_TRUE(std::equal(left.begin(), left.end(), speech.begin()));
  EXPECT_EQ(left, right);
  // The file has it all; memory keeps nothing unless a reader asked for it.
  std::vector<int16_t> kept;
  EXPECT_EQ(card().TakeSpeakerFrames(&kept), 0u);
}

TEST_F(VirtualAudioTest, EchoPathDelaysTheSpeakerByOnePeriodPlusTheBulkDelay) {
  ASSERT_TRUE(card().SetClockMode(AudioClockMode::kManual));
  ASSERT_TRUE(card().SetEchoDelay(30, -6));
  const std::vector<int16_t> voice = VoiceLike(48000);
  TestUnit t;
  ASSERT_EQ(t.Create(true, true, 1), noErr);
  std::vector<int16_t> mic;
  size_t at = 0;
  t.fn = [&](AudioUnit u, const AudioTimeStamp* ts, UInt32 n, AudioBufferList* list) {
    AudioUnitRenderActionFlags flags = 0;
    OSStatus s = AudioUnitRender(u, &flags, ts, 1, n, list);  // microphone is silence + echo
    int16_t* p = static_cast<int16_t*>(list->mBuffers[0].mData);
    mic.insert(mic.end(), p, p + n);
    for (UInt32 i = 0; i < n; ++i) p[i] = voice[at + i];  // play the voice
    at += n;
    return s;
  };
  AudioOutputUnitStart(t.unit);
  card().Tick(50);
  AudioOutputUnitStop(t.unit);
  std::vector<float> ref(voice.begin(), voice.begin() + 24000), sig(mic.begin(), mic.begin() + 24000);
  EXPECT_EQ(BestLag(ref, sig, 4000), 960 + 1440);
  // −6 dB of the voice, delayed.
  std::vector<int16_t> echo(mic.begin() + 2400, mic.end()), src(voice.begin(), voice.end() - 2400);
  EXPECT_NEAR(RmsDb(echo) - RmsDb(src), -6.02, 0.1);
  EXPECT_FALSE(card().SetEchoPath(std::vector<float>(20000, 0.1f)));
  EXPECT_FALSE(card().SetEchoDelay(-5, 0));
}

TEST_F(VirtualAudioTest, RealTimeLoopbackKeepsMicAndSpeakerWavsAligned) {
  TempDir dir;
  const std::vector<int16_t> voice = VoiceLike(3 * 48000);
  WriteBytes(dir.file("mic.wav"), WavBytes({}, S16Bytes(voice)));
  ASSERT_EQ(card().SetMicrophoneWav(dir.file("mic.wav")), platform::kWavOk);
  ASSERT_TRUE(card().SetSpeakerWav(dir.file("spk.wav")));
  TestUnit t;
  ASSERT_EQ(t.Create(true, true, 1), noErr);
  t.UseLoopback();
  ASSERT_EQ(AudioOutputUnitStart(t.unit), noErr);
  ASSERT_TRUE(WaitUntil([&] { return t.calls.load() >= 100; }));  // 2 s of cycles
  ASSERT_EQ(AudioOutputUnitStop(t.unit), noErr);
  card().Close();
  const std::vector<uint8_t> spk = ReadBytes(dir.file("spk.wav"));
  ASSERT_GT(spk.size(), 44u + 48000 * 4);
  std::vector<float> left;
  for (size_t i = 44; i + 3 < spk.size() && left.size() < 48000; i += 4)
    left.push_back(static_cast<int16_t>(spk[i] | (spk[i + 1] << 8)));
  std::vector<float> ref(voice.begin(), voice.begin() + static_cast<long>(left.size()));
  EXPECT_LE(std::abs(BestLag(ref, left, 2000)), 960);
}

// The 16-bit reader (the microphone's path at the card's rate) gives what
// the float reader gives, rounded and saturated, and refuses what it
// refuses with the same code.
TEST(WavReaderTest, SixteenBitReadAgreesWithTheFloatReadSampleForSample) {
  TempDir dir;
  const Pcm speech = LoadSpeech(48000);
  const Pcm stereo = MakeTone(48000, 440.0, 0.2, -3.0, 2);
  std::vector<float> wild = {0.5f, -1.5f, 1.5f, std::nanf(""), 0.999f, -1.0f, 1e-6f, -0.25f};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int result;
  } cases[] = {
      {"speech, 16-bit mono", WavBytes({}, S16Bytes(Pcm(speech.begin(), speech.begin() + 48000))), platform::kWavOk},
      {"tone, 16-bit stereo 44.1 kHz", WavBytes({1, 2, 44100, 16}, S16Bytes(stereo)), platform::kWavOk},
      {"float out of range and NaN", WavBytes({3, 1, 48000, 32}, F32Bytes(wild)), platform::kWavOk},
      {"8-bit", WavBytes({1, 1, 48000, 8}, std::vector<uint8_t>(100, 128)), platform::kWavUnsupportedFormat},
      {"no frames", WavBytes({}, {}), platform::kWavNoData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("case.wav");
    WriteBytes(path, c.bytes);
    platform::WavAudio as_float;
    platform::WavPcm16 as_s16;
    ASSERT_EQ(platform::ReadWavFile(path, &as_float), c.result);
    ASSERT_EQ(platform::ReadWavFileS16(path, &as_s16), c.result);
    if (c.result != platform::kWavOk) continue;
    EXPECT_EQ(as_s16.sample_rate, as_float.sample_rate);
    EXPECT_EQ(as_s16.channels, as_float.channels);
    ASSERT_EQ(as_s16.samples.size(), as_float.samples.size());
    size_t differ = 0;
    for (size_t i = 0; i < as_s16.samples.size(); ++i)
      differ += as_s16.samples[i] != platform::FloatToS16(as_float.samples[i]) ? 1 : 0;
    EXPECT_EQ(differ, 0u);
  }
}

// Six seconds whose every second is its own tone (300, 400, ... 800 Hz), so
// the last seconds of a file are recognisable in what is heard.
Pcm SecondsMarkedTone(int rate) {
  Pcm out;
  for (int k = 0; k < 6; ++k) {
    const Pcm second = MakeTone(rate, 300.0 + 100.0 * k, 1.0, -6.0);
    out.insert(out.end(), second.begin(), second.end());
  }
  return out;
}

// The data chunk's audio is what the file holds, whatever its header states:
// a streaming writer's 0 or 0xFFFFFFFF, a size 3 s past a cut file's end, a
// size 3 s short of the audio a killed writer left, a RIFF size that
// disagrees. A size that ends where a further chunk begins is the real one
// (the chunk after is not heard). Before, the first two were refused (no
// data / chunk past the end), the cut file too, and the killed writer's file
// lost its last 3 s.
TEST(WavReaderTest, TheDataChunkHoldsWhatTheFileHoldsWhateverItsHeaderStates) {
  TempDir dir;
  const Pcm audio = SecondsMarkedTone(48000);
  const std::vector<uint8_t> pcm = S16Bytes(audio);
  const uint32_t real = static_cast<uint32_t>(pcm.size());
  const uint32_t three_s = 3 * 48000 * 2;
  auto with_size = [&](uint32_t data_size, uint32_t riff_size, std::vector<uint8_t> tail = {}) {
    std::vector<uint8_t> b = WavBytes({}, pcm);
    for (int i = 0; i < 4; ++i) b[40 + i] = static_cast<uint8_t>(data_size >> (8 * i));
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(riff_size >> (8 * i));
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // A LIST chunk of 22 bytes that would sound as a click if played.
  std::vector<uint8_t> list = {'L', 'I', 'S', 'T', 22, 0, 0, 0};
  for (int i = 0; i < 22; ++i) list.push_back(static_cast<uint8_t>(0x7F ^ i));
  // The stated size ends 3 s early, where the LIST chunk is put: the
  // header is believed there and the 3 s in between are another chunk's.
  std::vector<uint8_t> early_chunk = WavBytes({}, std::vector<uint8_t>(pcm.begin(), pcm.end() - three_s));
  early_chunk.insert(early_chunk.end(), list.begin(), list.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t frames;  // what is heard
  } cases[] = {
      {"data size 0 (streaming writer)", with_size(0, 0), audio.size()},
      {"data and RIFF sizes 0xFFFFFFFF (streaming writer)", with_size(0xFFFFFFFF, 0xFFFFFFFF), audio.size()},
      {"data size 3 s past the end (cut file)", with_size(real + three_s, real + three_s + 36), audio.size()},
      {"data size 3 s short (killed writer)", with_size(real - three_s, real - three_s + 36), audio.size()},
      {"right size, a LIST chunk after the data", with_size(real, real + 36 + 30, list), audio.size()},
      {"size 3 s short, a chunk where it ends", early_chunk, audio.size() - three_s / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("case.wav");
    WriteBytes(path, c.bytes);
    platform::WavPcm16 heard;
    ASSERT_EQ(platform::ReadWavFileS16(path, &heard), platform::kWavOk);
    ASSERT_EQ(heard.samples.size(), c.frames);
    EXPECT_TRUE(std::equal(heard.samples.begin(), heard.samples.end(), audio.begin()));
    platform::WavAudio as_float;
    ASSERT_EQ(platform::ReadWavFile(path, &as_float), platform::kWavOk);
    EXPECT_EQ(as_float.frames(), c.frames);
    // The last second heard is the tone of the file's last second there.
    const size_t last = c.frames / 48000 - 1;
    EXPECT_NEAR(DominantFrequency(heard.samples.data() + last * 48000, 48000, 48000), 300.0 + 100.0 * last, 2.0);
  }
}

// The microphone plays a streaming writer's file (sizes 0xFFFFFFFF) to its
// real end: the last second's tone is captured, then silence.
TEST_F(VirtualAudioTest, AMicrophoneFileFromAStreamingWriterPlaysToItsLastSecond) {
  TempDir dir;
  ASSERT_TRUE(card().SetClockMode(AudioClockMode::kManual));
  std::vector<uint8_t> b = WavBytes({}, S16Bytes(SecondsMarkedTone(48000)));
  for (const size_t at : {size_t{4}, size_t{40}}) std::fill(b.begin() + at, b.begin() + at + 4, 0xFF);
  WriteBytes(dir.file("stream.wav"), b);
  ASSERT_EQ(card().SetMicrophoneWav(dir.file("stream.wav"), platform::MicEndMode::kSilence), platform::kWavOk);
  const std::vector<int16_t> got = CaptureTicks(7 * 50);  // 7 s of 20 ms cycles
  ASSERT_EQ(got.size(), 7u * 48000);
  EXPECT_NEAR(DominantFrequency(got.data() + 5 * 48000, 48000, 48000), 800.0, 2.0);
  EXPECT_LT(RmsDbfs(got.data() + 6 * 48000, 48000), -80.0);
}

// A writer that is never closed (the host was SIGKILLed) leaves a file that
// other readers see through their own file handles: whatever the kernel
// holds, though its header states only what the last patch counted.
// Reading it while the writer is still open sees at least that.
TEST(WavFileWriterTest, AnUnclosedWavReadsAsEverythingUpToItsLastSecond) {
  TempDir dir;
  const std::string path = dir.file("killed.wav");
  const Pcm tone = MakeTone(48000, 440.0, 2.5, -6.0, 2);
  platform::WavFileWriter writer;
  ASSERT_TRUE(writer.Open(path, 48000, 2));
  for (size_t at = 0; at < tone.size(); at += 2 * 960) {
    const size_t frames = std::min<size_t>(960, (tone.size() - at) / 2);
    ASSERT_TRUE(writer.Append(tone.data() + at, frames));
  }
  platform::WavAudio heard;
  ASSERT_EQ(platform::ReadWavFile(path, &heard), platform::kWavOk);
  EXPECT_EQ(heard.sample_rate, 48000);
  EXPECT_EQ(heard.channels, 2);
  // At most one second of the 2.5 s is missing, and what is there is the tone.
  EXPECT_GE(heard.frames(), 48000u * 3 / 2);
  EXPECT_LE(heard.frames(), 48000u * 5 / 2);
  size_t differ = 0;
  for (size_t i = 0; i < heard.samples.size(); ++i)
    differ += platform::FloatToS16(heard.samples[i]) != tone[i] ? 1 : 0;
  EXPECT_EQ(differ, 0u);
  writer.Close();
  ASSERT_EQ(platform::ReadWavFile(path, &heard), platform::kWavOk);
  EXPECT_EQ(heard.frames(), 48000u * 5 / 2);
}

}  // namespace
}  // namespace kivo::test
