// The dump writer: file kinds by extension, WAV header and length, the
// capture-lead rule, tracker mixing, AAC frames with honest ADTS headers and
// a tone that survives every file kind.
#include "audio/engine/audio_file_write_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/codec/codec_test_util.h"
#include "audio/codec/ffmpeg_aac_decoder.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_track.h"
#include "audio/engine/pcm_frame_util.h"
#include "platform/audio/riff_wav.h"
#include "support/music_files.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace zvmorvik::audio {
namespace {

using kivo::test::Pcm;
using kivo::test::TempDir;
using Bytes = std::vector<uint8_t>;

constexpr int kWaitMs = 10000;

class FailCounter : public LocalAudioFileWriteCallback {
 public:
  void OnLocalAudioWriteFail() override { ++fails; }
  std::atomic<int> fails{0};
};

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

uint32_t Le32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t Le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

Pcm AsPcm(const Bytes& b, size_t from) {
  Pcm pcm((b.size() - from) / 2);
  if (!pcm.empty()) std::memcpy(pcm.data(), b.data() + from, pcm.size() * 2);
  return pcm;
}

// Feeds `pcm` (interleaved) as 20 ms frames through `feed`.
template <typename Feed>
void FeedFrames(const Pcm& pcm, int rate, int channels, Feed feed) {
  const size_t per_frame = static_cast<size_t>(rate / 50 * channels);
  for (size_t at = 0; at + per_frame <= pcm.size(); at += per_frame) {
    AudioFrame frame = kivo::test::PcmFrame(Pcm(pcm.begin() + at, pcm.begin() + at + per_frame),
                                            static_cast<uint32_t>(rate), static_cast<uint32_t>(channels));
    feed(&frame);
  }
}

struct Recorder {
  std::shared_ptr<AudioFileWriteStream> stream = std::make_shared<AudioFileWriteStream>();
  std::shared_ptr<FailCounter> listener = std::make_shared<FailCounter>();
  Recorder() { stream->SetCallback(listener); }

  int Configure(const std::string& path, int rate = 48000, int channels = 1) {
    AudioFileWriteConfig config;
    config.sample_rate = static_cast<float>(rate);
    config.channels = channels;
    config.file_path = path;
    return stream->Config(config);
  }
  void Capture(const Pcm& pcm, int rate = 48000, int channels = 1) {
    FeedFrames(pcm, rate, channels, [&](AudioFrame* f) { stream->OnCaptureData(f); });
  }
  void Playout(const Pcm& pcm, int rate = 48000, int channels = 1) {
    FeedFrames(pcm, rate, channels, [&](AudioFrame* f) { stream->OnPlayoutData(f); });
  }
  void StopAndWait() {
    stream->Stop();
    ASSERT_TRUE(stream->WaitIdleForTesting(kWaitMs));
  }
};

TEST(AudioFileWriteStreamTest, ExtensionSelectsTheFileKind) {
  struct Case {
    const char* name;
    int result;
  };
  const Case cases[] = {
      {"a.WAV", 0}, {"a.wav", 0}, {"a.Wav", 0}, {"a.pcm", 0}, {"a.AaC", 0},
      {"a.wave", -3}, {"a.mp3", -3}, {"wav", -3}, {"a.wa", -3},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    const std::string path = dir.file(c.name);
    EXPECT_EQ(c.result, rec.Configure(path));
    EXPECT_EQ(c.result == 0, Exists(path));
  }
  Recorder rec;
  EXPECT_EQ(-2, rec.Configure(""));
}

TEST(AudioFileWriteStreamTest, PathRules) {
  TempDir dir;
  Recorder rec;
  // One missing directory level is created, owner-only.
  const std::string sub = dir.file("dumps");
  ASSERT_EQ(0, rec.Configure(sub + "/a.wav"));
  struct stat st {};
  ASSERT_EQ(0, stat(sub.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777u);
  // Two missing levels are not.
  Recorder deep;
  EXPECT_EQ(-2, deep.Configure(dir.file("x/y/a.wav")));
  // An old file at the path is replaced.
  {
    std::ofstream(dir.file("old.pcm")) << "stale bytes";
  }
  Recorder old;
  ASSERT_EQ(0, old.Configure(dir.file("old.pcm")));
  old.Capture(kivo::test::MakeTone(48000, 440, 0.2));
  old.stream->Flush();
  old.StopAndWait();
  EXPECT_EQ(19200u, ReadFile(dir.file("old.pcm")).size());
  // A bare name writes into the current directory.
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  Recorder bare;
  EXPECT_EQ(0, bare.Configure("bare.wav"));
  EXPECT_TRUE(Exists(dir.file("bare.wav")));
  ASSERT_EQ(0, chdir(cwd));
}

TEST(AudioFileWriteStreamTest, WavFileHoldsTheToneAndAConsistentHeader) {
  TempDir dir;
  Recorder rec;
  const std::string path = dir.file("tone.wav");
  ASSERT_EQ(0, rec.Configure(path));
  const Pcm tone = kivo::test::MakeTone(48000, 1000, 1.0);
  rec.Capture(tone);
  rec.stream->Flush();
  const uint32_t n = static_cast<uint32_t>(tone.size() * 2);
  EXPECT_EQ(n, rec.stream->bytes_written());
  rec.StopAndWait();

  const Bytes file = ReadFile(path);
  ASSERT_EQ(n + 44, file.size());
  EXPECT_EQ(0, std::memcmp(file.data(), "RIFF", 4));
  EXPECT_EQ(n + 36, Le32(file, 4));
  EXPECT_EQ(0, std::memcmp(file.data() + 8, "WAVEfmt ", 8));
  EXPECT_EQ(16u, Le32(file, 16));
  EXPECT_EQ(1, Le16(file, 20));
  EXPECT_EQ(1, Le16(file, 22));
  EXPECT_EQ(48000u, Le32(file, 24));
  EXPECT_EQ(96000u, Le32(file, 28));
  EXPECT_EQ(2, Le16(file, 32));
  EXPECT_EQ(16, Le16(file, 34));
  EXPECT_EQ(0, std::memcmp(file.data() + 36, "data", 4));
  EXPECT_EQ(n, Le32(file, 40));
  EXPECT_EQ(0, rec.listener->fails.load());

  Pcm read;
  int rate = 0;
  int channels = 0;
  ASSERT_TRUE(kivo::test::ReadWav(path, &read, &rate, &channels));
  EXPECT_EQ(48000, rate);
  EXPECT_EQ(1, channels);
  EXPECT_NEAR(1000.0, kivo::test::DominantFrequency(read.data(), read.size(), rate), 5.0);
  EXPECT_LT(kivo::test::ThdNDb(read, rate, 1000), -60.0);
  EXPECT_GT(kivo::test::SnrAfterAlignmentDb(tone, read, 10), 60.0);
}

TEST(AudioFileWriteStreamTest, TimerWritesStereoPcmInBatchesWhileFramesArriveFromTwoThreads) {
  TempDir dir;
  Recorder rec;
  const std::string path = dir.file("live.pcm");
  ASSERT_EQ(0, rec.Configure(path, 48000, 2));
  ASSERT_EQ(0, rec.stream->Start());
  EXPECT_EQ(-1, rec.stream->Start());
  EXPECT_TRUE(rec.stream->IsStarted());
  // 400 ms of each, stereo, written from a capture and a playout thread
  // while the timer runs: the capture leads by at most one frame and never
  // trails. A pass that finds playout queued and no capture at all writes
  // the playout alone (as when the microphone is off), and the capture that
  // comes next would be mixed a frame late; threads that let the playout
  // run first made that depend on where the timer caught them.
  const Pcm voice = kivo::test::MakeTone(48000, 440, 0.4, -12.0, 2);
  const Pcm music = kivo::test::MakeTone(48000, 1500, 0.4, -12.0, 2);
  std::atomic<int> fed[2] = {0, 0};
  auto feeder = [&](int me, const Pcm& pcm) {
    const size_t per_frame = 960 * 2;
    for (int i = 0; static_cast<size_t>(i + 1) * per_frame <= pcm.size(); ++i) {
      // Capture frame i once playout frame i - 1 is in; playout frame i once
      // capture frame i is.
      const int needed = me == 0 ? i : i + 1;
      while (fed[1 - me].load() < needed) std::this_thread::yield();
      AudioFrame frame = kivo::test::PcmFrame(Pcm(pcm.begin() + i * per_frame, pcm.begin() + (i + 1) * per_frame),
                                              48000, 2);
      if (me == 0) {
        rec.stream->OnCaptureData(&frame);
      } else {
        rec.stream->OnPlayoutData(&frame);
      }
      fed[me].store(i + 1);
    }
  };
  std::thread capture(feeder, 0, std::cref(voice));
  std::thread playout(feeder, 1, std::cref(music));
  capture.join();
  playout.join();
  const uint32_t total = static_cast<uint32_t>(voice.size() * 2);
  EXPECT_TRUE(kivo::test::WaitUntil([&] { return rec.stream->bytes_written() == total; }));
  rec.StopAndWait();
  EXPECT_FALSE(rec.stream->IsStarted());
  const Bytes file = ReadFile(path);
  ASSERT_EQ(total, file.size());
  // Both sources are heard in the left channel.
  const Pcm left = kivo::test::TakeChannel(AsPcm(file, 0), 2, 0);
  Pcm expected(left.size());
  const Pcm v = kivo::test::TakeChannel(voice, 2, 0);
  const Pcm m = kivo::test::TakeChannel(music, 2, 0);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int16_t>(v[i] + m[i]);
  EXPECT_GT(kivo::test::SnrAfterAlignmentDb(expected, left, 10), 50.0);
}

TEST(AudioFileWriteStreamTest, StopBeforeTheFirstTickLeavesNoFile) {
  kivo::test::CodecLogCapture log;
  TempDir dir;
  Recorder rec;
  const std::string path = dir.file("empty.wav");
  ASSERT_EQ(0, rec.Configure(path));
  ASSERT_EQ(0, rec.stream->Start());
  rec.StopAndWait();
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(1, rec.listener->fails.load());
  rec.stream->Stop();
  EXPECT_FALSE(log.Find("is already stop!").empty());
  EXPECT_EQ(1, rec.listener->fails.load());
}

TEST(AudioFileWriteStreamTest, CaptureAloneWaitsForTwoHundredMilliseconds) {
  TempDir dir;
  Recorder rec;
  ASSERT_EQ(0, rec.Configure(dir.file("c.pcm")));
  const Pcm tone = kivo::test::MakeTone(48000, 440, 0.3);
  rec.Capture(Pcm(tone.begin(), tone.begin() + 4800));  // 100 ms
  rec.stream->Flush();
  EXPECT_EQ(0u, rec.stream->bytes_written());
  rec.Capture(Pcm(tone.begin() + 4800, tone.end()));  // 200 ms more
  rec.stream->Flush();
  EXPECT_EQ(28800u, rec.stream->bytes_written());  // all 300 ms in one pass
}

// Capture is a 440 Hz tone, playout a 1500 Hz tone; the file is checked
// sample by sample against what the rule says should be heard.
TEST(AudioFileWriteStreamTest, CaptureLeadRule) {
  struct Case {
    int capture_ms;
    int playout_ms;
    int written_ms;  // the pass length
  };
  const Case cases[] = {
      {300, 200, 200},  // shorter of the two
      {200, 300, 200},  // capture not above playout
      {400, 100, 400},  // capture leads by >= 200: all capture, playout runs short
      {0, 120, 120},    // playout only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capture_ms << "/" << c.playout_ms);
    TempDir dir;
    Recorder rec;
    const std::string path = dir.file("mix.pcm");
    ASSERT_EQ(0, rec.Configure(path));
    const Pcm voice = kivo::test::MakeTone(48000, 440, c.capture_ms / 1000.0, -12.0);
    const Pcm music = kivo::test::MakeTone(48000, 1500, c.playout_ms / 1000.0, -12.0);
    rec.Capture(voice);
    rec.Playout(music);
    rec.stream->Flush();
    rec.StopAndWait();
    const Pcm out = AsPcm(ReadFile(path), 0);
    ASSERT_EQ(static_cast<size_t>(c.written_ms * 48), out.size());
    int max_error = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      const int expected = (i < voice.size() ? voice[i] : 0) + (i < music.size() ? music[i] : 0);
      max_error = std::max(max_error, std::abs(expected - out[i]));
    }
    EXPECT_LE(max_error, 1);
  }
}

TEST(AudioFileWriteStreamTest, TrackersAreMixedAndASilentOneKeepsTheVoice) {
  TempDir dir;
  Recorder rec;
  const std::string path = dir.file("t.pcm");
  ASSERT_EQ(0, rec.Configure(path));
  auto silent = std::make_shared<AudioTrackBase>(102400);
  auto music = std::make_shared<AudioTrackBase>(102400);
  rec.stream->AddAudioTracker(silent);
  rec.stream->AddAudioTracker(std::weak_ptr<AudioTrackInterface>());  // ignored
  const Pcm voice = kivo::test::MakeTone(48000, 440, 0.4, -12.0);
  const Pcm tune = kivo::test::MakeTone(48000, 1500, 0.2, -12.0);
  rec.Capture(voice);
  FeedFrames(tune, 48000, 1, [&](AudioFrame* f) { music->WriteData(f); });
  rec.stream->Flush();  // 400 ms: the silent tracker must not take the voice away
  rec.stream->AddAudioTracker(music);
  rec.Capture(voice);
  rec.stream->Flush();  // 400 ms more: 200 ms with music, then voice alone
  rec.stream->EnableMixAudioTrackers(false);
  FeedFrames(tune, 48000, 1, [&](AudioFrame* f) { music->WriteData(f); });
  rec.Capture(voice);
  rec.stream->Flush();  // trackers off: voice only
  rec.StopAndWait();

  const Pcm out = AsPcm(ReadFile(path), 0);
  ASSERT_EQ(voice.size() * 3, out.size());
  int max_error = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const size_t in_pass = i % voice.size();
    const bool with_music = i / voice.size() == 1 && in_pass < tune.size();
    const int expected = voice[in_pass] + (with_music ? tune[in_pass] : 0);
    max_error = std::max(max_error, std::abs(expected - out[i]));
  }
  EXPECT_LE(max_error, 1);
}

TEST(AudioFileWriteStreamTest, ConfigAfterStopKeepsBothFilesWhole) {
  TempDir dir;
  Recorder rec;
  ASSERT_EQ(0, rec.Configure(dir.file("one.wav")));
  rec.Capture(kivo::test::MakeTone(48000, 440, 0.2));
  rec.stream->Flush();
  rec.stream->Stop();
  // The next recording is configured at once, whether or not the finishing
  // task of the first has run.
  ASSERT_EQ(0, rec.Configure(dir.file("two.wav")));
  ASSERT_EQ(0, rec.stream->Start());
  rec.Capture(kivo::test::MakeTone(48000, 440, 0.4));
  EXPECT_TRUE(kivo::test::WaitUntil([&] { return rec.stream->bytes_written() == 38400; }));
  rec.StopAndWait();
  const Bytes one = ReadFile(dir.file("one.wav"));
  const Bytes two = ReadFile(dir.file("two.wav"));
  ASSERT_EQ(19200u + 44, one.size());
  EXPECT_EQ(19200u, Le32(one, 40));
  ASSERT_EQ(38400u + 44, two.size());
  EXPECT_EQ(38400u, Le32(two, 40));
  EXPECT_EQ(0, rec.listener->fails.load());
}

// A recording whose process stops without Stop leaves the file as it is
// after the last pass: every byte the passes wrote is on disk and a WAV's
// header states them, so players hear the whole recording up to there (the
// header used to stay 44 zero bytes until Stop, which no player opens, and
// the stream's buffer held the last few kilobytes of every kind).
TEST(AudioFileWriteStreamTest, FileIsWholeAfterEveryPassWhileTheRecordingRuns) {
  TempDir dir;
  for (const char* name : {"run.wav", "run.pcm", "run.aac"}) {
    SCOPED_TRACE(name);
    Recorder rec;
    const std::string path = dir.file(name);
    ASSERT_EQ(0, rec.Configure(path));
    // Two passes: 1 s at 500 Hz, then 0.5 s at 1500 Hz.
    rec.Capture(kivo::test::MakeTone(48000, 500, 1.0, -6.0));
    rec.stream->Flush();
    rec.Capture(kivo::test::MakeTone(48000, 1500, 0.5, -6.0));
    rec.stream->Flush();
    const uint32_t written = rec.stream->bytes_written();
    const Bytes file = ReadFile(path);  // the recording is still open
    const bool wav = std::string(name) == "run.wav";
    ASSERT_EQ(written + (wav ? 44u : 0u), file.size());

    Pcm heard;  // 48 kHz mono
    if (wav) {
      kivo::platform::WavPcm16 read;
      ASSERT_EQ(kivo::platform::kWavOk, kivo::platform::ReadWavFileS16(path, &read));
      EXPECT_EQ(written, Le32(file, 40));
      EXPECT_EQ(written + 36, Le32(file, 4));
      heard = read.samples;
      // A bare libavformat open, as other players read it, states 1.5 s.
      EXPECT_NEAR(1500, kivo::test::StatedDurationMs(path), 1);
    } else if (std::string(name) == "run.pcm") {
      heard = AsPcm(file, 0);
    } else {
      const std::vector<int16_t> stereo = kivo::test::BareDecode(path);
      heard = kivo::test::TakeChannel(stereo, 2, 0);
    }
    ASSERT_GT(heard.size(), 48000u * 14 / 10);
    const Pcm first(heard.begin() + 9600, heard.begin() + 38400);
    const Pcm second(heard.end() - 14400, heard.end() - 2400);
    EXPECT_NEAR(500.0, kivo::test::DominantFrequency(first.data(), first.size(), 48000), 10.0);
    EXPECT_NEAR(1500.0, kivo::test::DominantFrequency(second.data(), second.size(), 48000), 10.0);
    // The second tone whole, as loud as the first.
    EXPECT_NEAR(kivo::test::RmsDbfs(first), kivo::test::RmsDbfs(second), 1.0);
    rec.StopAndWait();
    EXPECT_EQ(written + (wav ? 44u : 0u), ReadFile(path).size());
  }
}

// A WAV stops where its header can state no more (4 GB; lowered here): the
// writes past it fail, each told to the listener, and the file keeps a
// header stating what it holds, rather than sizes that wrapped round.
TEST(AudioFileWriteStreamTest, WavStopsGrowingAtTheSizeItsHeaderCanState) {
  TempDir dir;
  Recorder rec;
  const std::string path = dir.file("full.wav");
  ASSERT_EQ(0, rec.Configure(path));
  rec.stream->SetWavDataLimitForTesting(48000);  // 0.5 s of 48 kHz mono
  rec.Capture(kivo::test::MakeTone(48000, 700, 1.0));
  rec.stream->Flush();
  EXPECT_EQ(48000u, rec.stream->bytes_written());
  EXPECT_EQ(25, rec.listener->fails.load());  // the last 0.5 s, 20 ms at a time
  rec.StopAndWait();
  const Bytes file = ReadFile(path);
  ASSERT_EQ(48000u + 44, file.size());
  EXPECT_EQ(48000u, Le32(file, 40));
  EXPECT_EQ(48036u, Le32(file, 4));
  kivo::platform::WavPcm16 read;
  ASSERT_EQ(kivo::platform::kWavOk, kivo::platform::ReadWavFileS16(path, &read));
  ASSERT_EQ(24000u, read.samples.size());
  EXPECT_NEAR(700.0, kivo::test::DominantFrequency(read.samples.data(), read.samples.size(), 48000), 5.0);
}

TEST(AudioFileWriteStreamTest, WavHeaderFixture) {
  uint8_t header[44];
  AudioFileWriteStream::GetWAVHeader(44100, 2, 16, 1000, header);
  const Bytes expected = {'R', 'I', 'F', 'F', 0x0C, 0x04, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                          16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 0x02, 0,
                          4, 0, 16, 0, 'd', 'a', 't', 'a', 0xE8, 0x03, 0, 0};
  EXPECT_EQ(expected, Bytes(header, header + 44));
  EXPECT_EQ(44, AudioFileWriteStream::GetWAVHeaderLength());
}

// ---- AAC ----

struct AdtsFrame {
  int rate_index;
  int channels;
  Bytes payload;
};

// Splits an ADTS file; false when a header is malformed or a length does
// not fit the file.
bool SplitAdts(const Bytes& file, std::vector<AdtsFrame>* frames) {
  size_t at = 0;
  while (at < file.size()) {
    if (file.size() - at < 7 || file[at] != 0xFF || file[at + 1] != 0xF9) return false;
    const size_t length = ((file[at + 3] & 3u) << 11) | (file[at + 4] << 3) | (file[at + 5] >> 5);
    if (length <= 7 || at + length > file.size()) return false;
    AdtsFrame frame;
    frame.rate_index = (file[at + 2] >> 2) & 0xF;
    frame.channels = ((file[at + 2] & 1) << 2) | (file[at + 3] >> 6);
    frame.payload.assign(file.begin() + static_cast<long>(at + 7), file.begin() + static_cast<long>(at + length));
    frames->push_back(std::move(frame));
    at += length;
  }
  return true;
}

TEST(AudioFileWriteStreamTest, AacDumpCarriesTheToneBehindTruthfulHeaders) {
  struct Case {
    int rate;
    int channels;
    int rate_index;
  };
  const Case cases[] = {{48000, 1, 3}, {44100, 2, 4}, {16000, 1, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << "/" << c.channels);
    TempDir dir;
    Recorder rec;
    const std::string path = dir.file("tone.aac");
    ASSERT_EQ(0, rec.Configure(path, c.rate, c.channels));
    // 48 kHz capture: the track converts it to the encoder's format.
    const Pcm tone = kivo::test::MakeTone(48000, 1000, 1.0, -12.0);
    rec.Capture(tone);
    rec.stream->Flush();
    rec.StopAndWait();

    const Bytes file = ReadFile(path);
    ASSERT_EQ(rec.stream->bytes_written(), file.size());
    std::vector<AdtsFrame> frames;
    ASSERT_TRUE(SplitAdts(file, &frames));
    // 1 s holds rate / 1024 whole frames minus the encoder's own delay.
    ASSERT_GE(frames.size(), static_cast<size_t>(c.rate / 1024 - 3));
    FFmpegAACDecoder decoder;
    Pcm decoded;
    for (auto& frame : frames) {
      EXPECT_EQ(c.rate_index, frame.rate_index);
      EXPECT_EQ(c.channels, frame.channels);
      AudioFrame in(frame.payload.data(), static_cast<int>(frame.payload.size()));
      in.codec_format = 10;
      in.has_ulma_header = 1;
      in.sample_rate = static_cast<uint32_t>(c.rate);
      in.channels = static_cast<uint32_t>(c.channels);
      if (decoded.empty()) {
        ASSERT_TRUE(decoder.Init(in));
      }
      AudioFrame out;
      ASSERT_TRUE(decoder.DoDecode(in, out, kDecodePlain));
      const Pcm samples = kivo::test::PcmSamples(out);
      decoded.insert(decoded.end(), samples.begin(), samples.end());
    }
    const Pcm mono = kivo::test::TakeChannel(decoded, c.channels, 0);
    // Skip the codec's start-up and judge the steady part.
    ASSERT_GT(mono.size(), static_cast<size_t>(c.rate / 2));
    const Pcm steady(mono.begin() + c.rate / 4, mono.end() - c.rate / 8);
    EXPECT_NEAR(1000.0, kivo::test::DominantFrequency(steady.data(), steady.size(), c.rate), 10.0);
    EXPECT_LT(kivo::test::ThdNDb(steady, c.rate, 1000), -30.0);
    EXPECT_NEAR(-15.0, kivo::test::RmsDbfs(steady), 2.0);  // -12 dBFS peak sine
  }
}

}  // namespace
}  // namespace zvmorvik::audio
