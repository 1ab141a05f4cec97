// The FFmpeg music reader: output format, reference equality against a bare
// libavformat/libavcodec/libswresample loop, durations, seeking, errors and
// bad input.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "audio/codec/codec_test_util.h"
#include "audio/effects/music/audio_ffmpeg.h"
#include "audio/effects/music/music_test_util.h"
#include "platform/media_asset.h"
#include "support/music_files.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"

namespace zvmorvik::audio {
namespace {

using kivo::test::MusicFormat;
using kivo::test::MusicParams;
using kivo::test::RecordingCallback;

struct Decoded {
  bool opened = false;
  int64_t duration = -1;
  RecordingCallback cb;
};

std::unique_ptr<Decoded> DecodeFile(const std::string& path, int64_t seek_ms = -1) {
  auto out = std::make_unique<Decoded>();
  AudioFFmpeg reader;
  reader.SetDecodeDataCallback(&out->cb);
  out->opened = reader.Open(path);
  out->duration = reader.GetDuration(nullptr);
  if (!out->opened) return out;
  if (seek_ms >= 0) {
    EXPECT_TRUE(reader.SeekTo(seek_ms));
  }
  kivo::test::DecodeAll(reader, out->cb);
  return out;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AudioFFmpegTest, RefusedOutputParametersKeep48kStereo) {
  ZVCAudioffmpegImpl impl;
  kivo::test::CodecLogCapture log;
  impl.SetOutputAudioParameters(44100, 3, 16);
  EXPECT_EQ(impl.output_rate(), 48000);
  EXPECT_EQ(impl.output_channels(), 2);
  EXPECT_EQ(log.Find("SetOutPutAudioParameters Failed! Audio channel must be 1 or 2, current is 3").size(), 1u);
  impl.SetOutputAudioParameters(45000, 2, 16);
  EXPECT_EQ(impl.output_rate(), 48000);
  impl.SetOutputAudioParameters(7350, 1, 16);
  EXPECT_EQ(impl.output_rate(), 7350);
  EXPECT_EQ(impl.output_channels(), 1);
}

// Every format decodes to the same PCM as the bare reference loop, sample
// for sample, from the start and after a seek, and ends after its last frame.
TEST(AudioFFmpegTest, EveryFormatEqualsTheBareDecodeLoop) {
  kivo::test::TempDir dir;
  const MusicParams musics[] = {
      {MusicFormat::kWav16, 48000, 2, 2.0},  {MusicFormat::kWavFloat, 44100, 2, 2.0},
      {MusicFormat::kFlac, 48000, 2, 2.0},   {MusicFormat::kAdts, 44100, 2, 2.0},
      {MusicFormat::kM4a, 48000, 2, 2.0},    {MusicFormat::kMp3, 44100, 2, 2.0},
      {MusicFormat::kWav16, 22050, 1, 2.0},
  };
  int n = 0;
  for (const auto& music : musics) {
    const std::string path = dir.file("m" + std::to_string(n++) + kivo::test::MusicExtension(music.format));
    ASSERT_TRUE(kivo::test::WriteMusicFile(path, music)) << path;
    const auto reference = kivo::test::BareDecode(path);
    ASSERT_FALSE(reference.empty()) << path;
    for (int64_t seek : {int64_t{-1}, int64_t{1125}}) {
      auto got = DecodeFile(path, seek);
      ASSERT_TRUE(got->opened) << path;
      EXPECT_TRUE(got->cb.ended) << path;
      EXPECT_FALSE(got->cb.data_after_end);
      EXPECT_EQ(got->cb.errors, 0) << path;
      EXPECT_EQ(got->cb.last_rate, 48000u);
      EXPECT_EQ(got->cb.last_channels, 2u);
      if (seek < 0) {
        ASSERT_EQ(got->cb.pcm.size(), reference.size()) << path;
        EXPECT_TRUE(got->cb.pcm == reference) << path;
      } else {
        // The rest of the file from the target on (within a resampler
        // filter's length of the end).
        const size_t rest = reference.size() - static_cast<size_t>(seek) * 96;
        EXPECT_NEAR(static_cast<double>(got->cb.pcm.size()), static_cast<double>(rest), 96.0 * 2) << path;
      }
      // A listener hears the markers in order, and the seek lands in
      // segment 4 (1000..1250 ms), leaving 125 ms of it (± one frame).
      const auto markers = kivo::test::DetectMarkers(got->cb.pcm);
      int last = -1;
      for (int m : markers) {
        if (m < 0) continue;
        EXPECT_GE(m, last) << path;
        last = m;
      }
      EXPECT_EQ(last, static_cast<int>(music.seconds * 4) - 1) << path;
      if (seek >= 0) {
        // The output starts at the target: 125 ms of segment 4 are left, so
        // the first whole 20 ms frame of segment 5 is the seventh (the
        // eighth for ADTS, whose 23 ms of encoder priming the format does
        // not mark; the seek itself is checked against the file's own decode
        // below).
        const auto first5 = std::find(markers.begin(), markers.end(), 5) - markers.begin();
        EXPECT_GE(first5 * 20, 120) << path;
        EXPECT_LE(first5 * 20, music.format == MusicFormat::kAdts ? 160 : 140) << path;
      }
    }
  }
}

// Where a seek lands, per format: the audio after SeekTo lines up with the
// file's own decode at the target to within 1 ms (noise files, which line up
// with themselves at one lag only). Before, the demuxer's landing point was
// played as it came: Ogg pages up to about a second early, MP3, FLAC and
// M4A packets some milliseconds.
TEST(AudioFFmpegTest, SeekLandsOnTheTargetInEveryFormat) {
  kivo::test::TempDir dir;
  const MusicParams musics[] = {
      {MusicFormat::kWav16, 48000, 2, 4.0, true},     {MusicFormat::kWavFloat, 44100, 2, 4.0, true},
      {MusicFormat::kFlac, 48000, 2, 4.0, true},      {MusicFormat::kFlac, 44100, 1, 4.0, true},
      {MusicFormat::kAdts, 44100, 2, 4.0, true},      {MusicFormat::kM4a, 48000, 2, 4.0, true},
      {MusicFormat::kMp3, 44100, 2, 4.0, true},       {MusicFormat::kMp3, 48000, 1, 4.0, true},
      {MusicFormat::kOggVorbis, 44100, 2, 4.0, true}, {MusicFormat::kOggVorbis, 48000, 2, 4.0, true},
  };
  int n = 0;
  for (const auto& music : musics) {
    const std::string path = dir.file("s" + std::to_string(n++) + kivo::test::MusicExtension(music.format));
    ASSERT_TRUE(kivo::test::WriteMusicFile(path, music)) << path;
    const auto whole = DecodeFile(path);
    ASSERT_TRUE(whole->opened) << path;
    const std::vector<int16_t>& file = whole->cb.pcm;
    for (const int64_t target : {int64_t{1125}, int64_t{2371}, int64_t{3003}}) {
      SCOPED_TRACE(path + " seek " + std::to_string(target));
      const auto got = DecodeFile(path, target);
      ASSERT_TRUE(got->opened);
      EXPECT_EQ(got->cb.errors, 0);
      // 200 ms of the left channel after the seek against the file around
      // the target, lags up to ±20 ms.
      constexpr int kWindow = 9600;
      constexpr int kMaxLag = 960;
      ASSERT_GE(got->cb.pcm.size(), size_t{kWindow} * 2);
      const int64_t at = target * 48;
      ASSERT_LE(static_cast<size_t>(at + kMaxLag + kWindow) * 2, file.size());
      int best_lag = 0;
      double best = -2;
      for (int lag = -kMaxLag; lag <= kMaxLag; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (int i = 0; i < kWindow; ++i) {
          const double x = got->cb.pcm[static_cast<size_t>(i) * 2];
          const double y = file[static_cast<size_t>(at + lag + i) * 2];
          xy += x * y;
          xx += x * x;
          yy += y * y;
        }
        const double c = xy / std::sqrt(xx * yy + 1e-9);
        if (c > best) {
          best = c;
          best_lag = lag;
        }
      }
      std::printf("%s seek %lld: lands %+.2f ms from the target, correlation %.4f\n", path.c_str(),
                  static_cast<long long>(target), best_lag / 48.0, best);
      EXPECT_LE(std::abs(best_lag), 48) << "lands " << best_lag / 48.0 << " ms off";
      EXPECT_GT(best, 0.9);
    }
  }
}

// The first Decode after a seek hands out the target's audio in every
// format: the player decodes one step per 10 ms tick, so each step that
// gives nothing holds the music back by a tick. Before, an Ogg seek landed
// a page (about a second, some 40 packets) early and took a step per
// packet: 0.45-0.6 s before the first audio.
TEST(AudioFFmpegTest, FirstDecodeAfterASeekGivesTheTargetsAudio) {
  kivo::test::TempDir dir;
  const MusicParams musics[] = {
      {MusicFormat::kWav16, 48000, 2, 60.0},     {MusicFormat::kFlac, 44100, 2, 60.0},
      {MusicFormat::kAdts, 44100, 2, 60.0},      {MusicFormat::kM4a, 48000, 2, 60.0},
      {MusicFormat::kMp3, 44100, 2, 60.0},       {MusicFormat::kOggVorbis, 44100, 2, 60.0},
      {MusicFormat::kOggVorbis, 48000, 1, 60.0},
  };
  int n = 0;
  for (const auto& music : musics) {
    const std::string path = dir.file("f" + std::to_string(n++) + kivo::test::MusicExtension(music.format));
    ASSERT_TRUE(kivo::test::WriteMusicFile(path, music)) << path;
    AudioFFmpeg reader;
    RecordingCallback cb;
    reader.SetDecodeDataCallback(&cb);
    ASSERT_TRUE(reader.Open(path));
    // 1.6 s is 100 ms into marker 6, 47.3 s 50 ms into segment 189 (13),
    // 12.125 s half-way through segment 48 (0).
    for (const int64_t target : {int64_t{1600}, int64_t{47300}, int64_t{12125}}) {
      SCOPED_TRACE(path + " seek " + std::to_string(target));
      cb.pcm.clear();
      ASSERT_TRUE(reader.SeekTo(target));
      reader.Decode();
      ASSERT_FALSE(cb.pcm.empty()) << "the first step after the seek gave no audio";
      while (cb.pcm.size() < 960u * 2 && !cb.ended && cb.errors == 0) reader.Decode();
      const auto markers = kivo::test::DetectMarkers(cb.pcm);
      ASSERT_FALSE(markers.empty());
      EXPECT_EQ(markers[0], static_cast<int>(target / kivo::test::kMarkerSegmentMs) % 16);
    }
  }
}

// A seek anywhere in a ten-minute MP3 plays at once: within 30 decode steps
// (the player's 10 ms decode ticks, 300 ms) the output starts with the
// target's marker and runs on in order. Before, every MP3 seek decoded from
// the file's start, one packet per step: 11,000 steps to reach 300 s.
TEST(AudioFFmpegTest, Mp3SeekFarIntoALongFilePlaysTheTargetWithinAFewSteps) {
  kivo::test::TempDir dir;
  const std::string path = dir.file("long.mp3");
  ASSERT_TRUE(kivo::test::WriteMusicFile(path, {MusicFormat::kMp3, 22050, 1, 600.0}));
  AudioFFmpeg reader;
  RecordingCallback cb;
  reader.SetDecodeDataCallback(&cb);
  ASSERT_TRUE(reader.Open(path));
  EXPECT_NEAR(static_cast<double>(reader.GetDuration(nullptr)), 600000, 100);
  // 300 s is segment 1200 (marker 0); 421.5 s is half-way through segment
  // 1686 (marker 6); 599 s is segment 2396 (marker 12), one second before
  // the end.
  for (const int64_t target : {int64_t{300000}, int64_t{421625}, int64_t{599000}}) {
    SCOPED_TRACE("seek " + std::to_string(target));
    cb.pcm.clear();
    ASSERT_TRUE(reader.SeekTo(target));
    for (int step = 0; step < 30 && cb.pcm.size() < 9600u * 2 && !cb.ended && cb.errors == 0; ++step) {
      reader.Decode();
    }
    ASSERT_GE(cb.pcm.size(), 9600u * 2) << "less than 200 ms of audio within 30 steps";
    const int segment = static_cast<int>(target / kivo::test::kMarkerSegmentMs);
    const int left_ms = static_cast<int>((segment + 1) * kivo::test::kMarkerSegmentMs - target);
    while (cb.pcm.size() < static_cast<size_t>(left_ms + 200) * 96 && !cb.ended) reader.Decode();
    const auto markers = kivo::test::DetectMarkers(cb.pcm);
    // The first frame is the target's segment, the frames after what is
    // left of it the next segment.
    ASSERT_GT(markers.size(), static_cast<size_t>(left_ms / 20 + 3));
    EXPECT_EQ(markers[0], segment % 16);
    EXPECT_EQ(markers[static_cast<size_t>(left_ms / 20 + 2)], (segment + 1) % 16);
  }
}

// A damaged stretch in the middle of a file is skipped: the music after it
// plays on in order to the last marker, and the file ends once, without an
// error. What cannot be decoded is lost (where the timestamps show the lost
// time, as in M4A, it comes out as silence, so the rest keeps its place).
// Before, the first packet the decoder rejected ended the file there.
TEST(AudioFFmpegTest, CorruptStretchInTheMiddleIsSkippedAndTheRestPlays) {
  kivo::test::TempDir dir;
  const MusicParams musics[] = {
      {MusicFormat::kFlac, 48000, 2, 8.0},
      {MusicFormat::kMp3, 44100, 2, 8.0},
      {MusicFormat::kM4a, 48000, 2, 8.0},
  };
  int n = 0;
  for (const auto& music : musics) {
    const std::string whole = dir.file("w" + std::to_string(n) + kivo::test::MusicExtension(music.format));
    ASSERT_TRUE(kivo::test::WriteMusicFile(whole, music));
    std::string bytes = ReadBytes(whole);
    // 3 KB of noise at the middle of the file.
    std::mt19937 rng(11);
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 3000; ++i) bytes[i] = static_cast<char>(rng());
    const std::string path = dir.file("c" + std::to_string(n++) + kivo::test::MusicExtension(music.format));
    WriteBytes(path, bytes);
    SCOPED_TRACE(path);
    auto got = DecodeFile(path);
    ASSERT_TRUE(got->opened);
    EXPECT_TRUE(got->cb.ended);
    EXPECT_EQ(got->cb.errors, 0);
    EXPECT_FALSE(got->cb.data_after_end);
    // Nearly all 8 s come out: at most the damaged stretch is lost.
    const double ms = static_cast<double>(got->cb.pcm.size()) / 96.0;
    EXPECT_GT(ms, 7000.0);
    EXPECT_LT(ms, 8040.0);
    if (music.format == MusicFormat::kM4a) {
      EXPECT_NEAR(ms, 8000.0, 25.0);
    }
    // The second round of markers, from where the stretch lay (about 4 s)
    // on: consecutive segments up to the last one, 12 or more of them.
    const auto markers = kivo::test::DetectMarkers(got->cb.pcm);
    std::vector<int> runs;
    for (size_t i = 4300 / 20; i + 1 < markers.size(); ++i) {
      if (markers[i] >= 0 && markers[i] == markers[i + 1] && (runs.empty() || runs.back() != markers[i])) {
        runs.push_back(markers[i]);
      }
    }
    ASSERT_GE(runs.size(), 12u);
    for (size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i], runs[i - 1] + 1) << i;
    EXPECT_EQ(runs.back(), 15);
  }
}

TEST(AudioFFmpegTest, LosslessAt48kComeBackSampleForSample) {
  kivo::test::TempDir dir;
  for (MusicFormat format : {MusicFormat::kWav16, MusicFormat::kFlac}) {
    const MusicParams music{format, 48000, 2, 1.0};
    const std::string path = dir.file(std::string("exact") + kivo::test::MusicExtension(format));
    ASSERT_TRUE(kivo::test::WriteMusicFile(path, music));
    auto got = DecodeFile(path);
    ASSERT_TRUE(got->opened);
    EXPECT_TRUE(got->cb.pcm == kivo::test::MarkerSignal(music)) << path;
    EXPECT_EQ(got->duration, 1000);
  }
}

TEST(AudioFFmpegTest, AacFrameAt44kGetsRoomFor1178SamplesPerChannel) {
  kivo::test::TempDir dir;
  const std::string path = dir.file("a.aac");
  ASSERT_TRUE(kivo::test::WriteMusicFile(path, {MusicFormat::kAdts, 44100, 2, 0.5}));
  AudioFFmpeg reader;
  RecordingCallback cb;
  reader.SetDecodeDataCallback(&cb);
  ASSERT_TRUE(reader.Open(path));
  while (cb.frames == 0 && !cb.ended) reader.Decode();
  EXPECT_EQ(reader.impl()->output_capacity(), 4712);
}

TEST(AudioFFmpegTest, VbrAdtsDurationIsCountedFromItsFrames) {
  kivo::test::TempDir dir;
  const std::string path = dir.file("vbr.aac");
  ASSERT_TRUE(kivo::test::WriteMusicFile(path, {MusicFormat::kAdts, 44100, 2, 3.0}));
  // Count the ADTS frames independently.
  const std::string bytes = ReadBytes(path);
  int64_t frames = 0;
  for (size_t pos = 0; pos + 7 <= bytes.size();) {
    ASSERT_EQ(static_cast<uint8_t>(bytes[pos]), 0xFF);
    const size_t length = ((static_cast<uint8_t>(bytes[pos + 3]) & 3) << 11) |
                          (static_cast<uint8_t>(bytes[pos + 4]) << 3) | (static_cast<uint8_t>(bytes[pos + 5]) >> 5);
    ASSERT_GE(length, 7u);
    pos += length;
    ++frames;
  }
  auto got = DecodeFile(path);
  ASSERT_TRUE(got->opened);
  // frames × 1024 / rate, rescaled with rounding.
  EXPECT_NEAR(static_cast<double>(got->duration), frames * 1024 * 1000.0 / 44100, 1.0);
  // Raw MP3 has no stream duration: the container's, never negative.
  const std::string mp3 = dir.file("raw.mp3");
  ASSERT_TRUE(kivo::test::WriteMusicFile(mp3, {MusicFormat::kMp3, 44100, 2, 2.0}));
  auto m = DecodeFile(mp3);
  EXPECT_NEAR(static_cast<double>(m->duration), 2000, 60);
}

// A damaged stretch inside an ADTS file (the format of the recorder's
// .aac files) does not end the frame walk: the duration counts the whole
// frames after it too. Before, the walk stopped at the first bad header,
// 2.4-6.4 s into 8.
TEST(AudioFFmpegTest, DamagedAdtsDurationCountsTheFramesPastTheDamage) {
  kivo::test::TempDir dir;
  const std::string whole = dir.file("whole.aac");
  ASSERT_TRUE(kivo::test::WriteMusicFile(whole, {MusicFormat::kAdts, 48000, 1, 8.0}));
  const std::string bytes = ReadBytes(whole);
  const int64_t undamaged = DecodeFile(whole)->duration;
  ASSERT_NEAR(static_cast<double>(undamaged), 8000, 60);
  for (const double at : {0.3, 0.5, 0.8}) {
    for (const size_t count : {size_t{7}, size_t{1500}}) {
      SCOPED_TRACE("noise at " + std::to_string(at) + " of the file, " + std::to_string(count) + " bytes");
      const std::string path = dir.file("damaged.aac");
      WriteBytes(path, kivo::test::WithNoise(bytes, static_cast<size_t>(static_cast<double>(bytes.size()) * at), count));
      auto got = DecodeFile(path);
      ASSERT_TRUE(got->opened);
      EXPECT_TRUE(got->cb.ended);
      // 1,500 bytes hold some 10 frames (0.2 s); the decoder itself may
      // lose more where a false header swallows good frames.
      EXPECT_GE(got->duration, undamaged - 300);
      EXPECT_LE(got->duration, undamaged);
      EXPECT_GT(static_cast<double>(got->cb.pcm.size()) / 96.0, 6500.0);
    }
  }
}

TEST(AudioFFmpegTest, ReopenSeekWhenClosedAndCodecsOnly) {
  kivo::test::TempDir dir;
  const std::string a = dir.file("a.wav");
  const std::string b = dir.file("b.wav");
  ASSERT_TRUE(kivo::test::WriteMusicFile(a, {MusicFormat::kWav16, 48000, 2, 1.0}));
  ASSERT_TRUE(kivo::test::WriteMusicFile(b, {MusicFormat::kWav16, 48000, 2, 0.5}));
  kivo::test::CodecLogCapture log;
  AudioFFmpeg reader;
  RecordingCallback cb;
  reader.SetDecodeDataCallback(&cb);
  EXPECT_FALSE(reader.SeekTo(100));
  EXPECT_EQ(log.Find("SeekTo Failed! File Not Open!").size(), 1u);
  ASSERT_TRUE(reader.Open(a));
  reader.Decode();
  ASSERT_TRUE(reader.Open(b));  // releases the first opening
  EXPECT_EQ(log.Find("Release end").size(), 1u);
  EXPECT_EQ(reader.GetDuration(nullptr), 500);
  cb.pcm.clear();
  kivo::test::DecodeAll(reader, cb);
  EXPECT_EQ(cb.pcm.size(), 48000u);
  reader.Close();
  EXPECT_EQ(reader.GetDuration(nullptr), 0);
  EXPECT_FALSE(reader.SeekTo(0));

  ZVCAudioffmpegImpl::SetCodecsOnly(true);
  EXPECT_FALSE(reader.Open(a));
  ZVCAudioffmpegImpl::SetCodecsOnly(false);
  EXPECT_FALSE(log.Find("Open failed, avformat_open_input file").empty());
}

// A source that hands out a WAV file's first bytes, then fails.
class FailingSource : public FFmpegMemoryInterface {
 public:
  FailingSource(std::string bytes, size_t fail_at) : bytes_(std::move(bytes)), fail_at_(fail_at) {}
  int ReadMemory(uint8_t* buffer, int size) override { return Read(buffer, size); }
  int Read(uint8_t* buffer, int size) override {
    if (pos_ >= fail_at_) return AVERROR_IO_LIKE;
    const size_t n = std::min({static_cast<size_t>(size), bytes_.size() - pos_, fail_at_ - pos_});
    std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }
  int64_t Seek(int64_t, int) override { return -1; }
  static constexpr int AVERROR_IO_LIKE = -5;  // AVERROR(EIO)

 private:
  std::string bytes_;
  size_t fail_at_;
  size_t pos_ = 0;
};

TEST(AudioFFmpegTest, ReadErrorArrivesAsDecodeError) {
  kivo::test::TempDir dir;
  const std::string path = dir.file("src.wav");
  ASSERT_TRUE(kivo::test::WriteMusicFile(path, {MusicFormat::kWav16, 48000, 2, 1.0}));
  FailingSource source(ReadBytes(path), 100000);
  AudioFFmpeg reader;
  RecordingCallback cb;
  reader.SetDecodeDataCallback(&cb);
  reader.SetFfmpegDataCb(&source);
  ASSERT_TRUE(reader.OpenMemory(true));
  kivo::test::DecodeAll(reader, cb);
  EXPECT_GT(cb.frames, 0);
  EXPECT_EQ(cb.errors, 1);
  EXPECT_EQ(cb.code, -1);
  EXPECT_EQ(cb.msg, "Decode Error");
  EXPECT_FALSE(cb.ended);
}

TEST(AudioFFmpegTest, LongFrameAtLowRateIsConvertedInFull) {
  kivo::test::TempDir dir;
  const std::string path = dir.file("low.wav");
  // 8 kHz mono WAV: each packet needs more than AUDIO_BUFFER_LIMIT samples
  // at 48 kHz stereo.
  ASSERT_TRUE(kivo::test::WriteMusicFile(path, {MusicFormat::kWav16, 8000, 1, 2.0}));
  auto got = DecodeFile(path);
  ASSERT_TRUE(got->opened);
  EXPECT_GT(got->cb.max_frame_bytes, AUDIO_BUFFER_LIMIT * 2);
  EXPECT_TRUE(got->cb.pcm == kivo::test::BareDecode(path));
  EXPECT_NEAR(static_cast<double>(got->cb.pcm.size()) / 2, 96000, 200);
}

TEST(AudioFFmpegTest, BadInputFailsCleanly) {
  kivo::test::TempDir dir;
  std::mt19937 rng(7);
  std::string noise(20000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  WriteBytes(dir.file("noise.mp3"), noise);
  WriteBytes(dir.file("empty.mp3"), "");
  ASSERT_TRUE(kivo::test::WriteMusicFile(dir.file("full.mp3"), {MusicFormat::kMp3, 44100, 2, 2.0}));
  const std::string full = ReadBytes(dir.file("full.mp3"));
  WriteBytes(dir.file("cut.mp3"), full.substr(0, full.size() / 2 + 77));
  ASSERT_TRUE(kivo::test::WriteMusicFile(dir.file("full.m4a"), {MusicFormat::kM4a, 48000, 2, 2.0}));
  const std::string m4a = ReadBytes(dir.file("full.m4a"));
  WriteBytes(dir.file("cut.m4a"), m4a.substr(0, m4a.size() / 2));
  for (const char* name : {"noise.mp3", "empty.mp3", "cut.mp3", "cut.m4a", "missing.mp3"}) {
    auto got = DecodeFile(dir.file(name));
    if (got->opened) {
      EXPECT_TRUE(got->cb.ended || got->cb.errors > 0) << name;
    }
    EXPECT_GE(got->duration, 0) << name;
  }
}

TEST(AudioFFmpegTest, NetworkLocationsAreBoundedAndConfined) {
  kivo::platform::SetMediaNetworkTimeout(std::chrono::seconds(1));
  kivo::test::TempDir dir;
  const std::string local = dir.file("secret.wav");
  ASSERT_TRUE(kivo::test::WriteMusicFile(local, {MusicFormat::kWav16, 48000, 2, 0.5}));
  const std::string wav = ReadBytes(local);
  kivo::test::TlsTestServer server([&](const kivo::test::TlsTestServer::Request& request) {
    kivo::test::TlsTestServer::Response response;
    if (request.target == "/song.wav") {
      response.body = wav;
      response.headers.push_back({"Content-Type", "audio/wav"});
    } else if (request.target == "/list.m3u8") {
      response.headers.push_back({"Content-Type", "application/vnd.apple.mpegurl"});
      response.body = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.5,\nfile://" + local + "\n#EXT-X-ENDLIST\n";
    } else {
      response.status = 404;
    }
    return response;
  });
  auto song = DecodeFile(server.Url("/song.wav"));
  ASSERT_TRUE(song->opened);
  EXPECT_EQ(song->cb.pcm.size(), 48000u);
  EXPECT_TRUE(song->cb.ended);

  // A playlist naming a local file: the nested open is refused.
  auto list = DecodeFile(server.Url("/list.m3u8"));
  EXPECT_TRUE(!list->opened || list->cb.pcm.empty());

  // A dead loopback port: refused well within the time-out.
  int dead_port = 0;
  {
    kivo::test::TlsTestServer gone([](const kivo::test::TlsTestServer::Request&) {
      return kivo::test::TlsTestServer::Response{};
    });
    dead_port = gone.port();
  }
  const auto start = std::chrono::steady_clock::now();
  auto dead = DecodeFile("http://127.0.0.1:" + std::to_string(dead_port) + "/x.mp3");
  EXPECT_FALSE(dead->opened);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  kivo::platform::SetMediaNetworkTimeout(std::chrono::seconds(10));
}

}  // namespace
}  // namespace zvmorvik::audio
