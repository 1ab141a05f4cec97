// The asset-reader stand-in: extension repair, stream-location checks,
// float conversion, seeking, durations, and what a listener hears.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "audio/codec/codec_test_util.h"
#include "audio/effects/music/audio_file_reader_apple.h"
#include "audio/effects/music/music_test_util.h"
#include "platform/app_directories.h"
#include "support/music_files.h"
#include "support/test_support.h"

namespace zvmorvik::audio {
namespace {

using kivo::test::MusicFormat;
using kivo::test::MusicParams;
using kivo::test::RecordingCallback;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(AudioFileReaderAppleTest, ExtensionlessFileIsReadThroughAPrivateHardLink) {
  kivo::test::TempDir dir;
  const std::string song = dir.file("song");
  ASSERT_TRUE(kivo::test::WriteMusicFile(song, {MusicFormat::kMp3, 44100, 2, 1.0}));
  ASSERT_EQ(::symlink(song.c_str(), dir.file("alias").c_str()), 0);
  for (const std::string& opened : {song, dir.file("alias")}) {
    std::string link;
    {
      AudioFileReaderApple reader;
      RecordingCallback cb;
      reader.SetDecodeDataCallback(&cb);
      ASSERT_TRUE(reader.Open(opened)) << opened;
      link = reader.impl()->fileRepairer()->hardLinkFilePath();
      // The link is named after the destination, inside this process's
      // private temporary folder.
      EXPECT_EQ(std::filesystem::path(link).filename(), "song_jq_link.mp3");
      EXPECT_EQ(link.rfind(kivo::platform::TemporaryDirectory() + "/", 0), 0u);
      struct stat st;
      ASSERT_EQ(::stat(kivo::platform::TemporaryDirectory().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_TRUE(Exists(link));
      EXPECT_EQ(reader.impl()->assetLocation(), link);
      kivo::test::DecodeAll(reader, cb);
      EXPECT_TRUE(cb.ended);
      EXPECT_GT(cb.pcm.size(), 80000u);
    }
    EXPECT_FALSE(Exists(link)) << link;
  }
  // Two readers of one file keep separate links.
  AudioFileReaderApple a;
  AudioFileReaderApple b;
  ASSERT_TRUE(a.Open(song));
  ASSERT_TRUE(b.Open(song));
  EXPECT_NE(a.impl()->fileRepairer()->hardLinkFilePath(), b.impl()->fileRepairer()->hardLinkFilePath());
}

TEST(AudioFileReaderAppleTest, UnparseableStreamLocationFailsTheOpen) {
  kivo::test::CodecLogCapture log;
  AudioFileReaderApple reader;
  for (const char* bad : {"http://", "http://bad host/x.mp3", "https://h/%zz", "rtmp://[::1/x"}) {
    EXPECT_FALSE(reader.Open(bad)) << bad;
  }
  EXPECT_EQ(log.Find("BGM stream url is invalid: ").size(), 4u);
  // A media-library location has no meaning here.
  EXPECT_FALSE(reader.Open("ipod-library://item/item.mp3?id=1"));
}

// Every format is heard with its markers in order, at its duration.
TEST(AudioFileReaderAppleTest, EveryFormatIsHeardInOrderAtItsDuration) {
  kivo::test::TempDir dir;
  const MusicParams musics[] = {
      {MusicFormat::kWav16, 48000, 2, 2.0}, {MusicFormat::kWavFloat, 48000, 2, 2.0},
      {MusicFormat::kFlac, 44100, 2, 2.0},  {MusicFormat::kAdts, 44100, 2, 2.0},
      {MusicFormat::kM4a, 48000, 1, 2.0},   {MusicFormat::kMp3, 44100, 2, 2.0},
  };
  int n = 0;
  for (const auto& music : musics) {
    const std::string path = dir.file("m" + std::to_string(n++) + kivo::test::MusicExtension(music.format));
    ASSERT_TRUE(kivo::test::WriteMusicFile(path, music));
    AudioFileReaderApple reader;
    RecordingCallback cb;
    reader.SetDecodeDataCallback(&cb);
    reader.SetOutputAudioParameters(48000, 2, 16);
    ASSERT_TRUE(reader.Open(path)) << path;
    // Lossy streams also carry the encoder's priming and last-frame padding
    // (raw ADTS and MP3 do not signal them): up to two codec frames more.
    const bool lossy = music.format == MusicFormat::kAdts || music.format == MusicFormat::kMp3;
    const double duration = static_cast<double>(reader.GetDuration(nullptr));
    EXPECT_GE(duration, 1980) << path;
    EXPECT_LE(duration, lossy ? 2060 : 2020) << path;
    kivo::test::DecodeAll(reader, cb);
    EXPECT_TRUE(cb.ended) << path;
    EXPECT_EQ(cb.last_rate, 48000u);
    EXPECT_EQ(cb.last_channels, 2u);
    const auto markers = kivo::test::DetectMarkers(cb.pcm);
    std::vector<int> order;
    for (int m : markers) {
      if (m >= 0 && (order.empty() || order.back() != m)) order.push_back(m);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7})) << path;
  }
}

TEST(AudioFileReaderAppleTest, FloatBuffersBecomeSixteenBitBeforeResampling) {
  kivo::test::TempDir dir;
  const MusicParams music{MusicFormat::kWavFloat, 48000, 2, 1.0};
  const std::string path = dir.file("f.wav");
  ASSERT_TRUE(kivo::test::WriteMusicFile(path, music));
  AudioFileReaderApple reader;
  RecordingCallback cb;
  reader.SetDecodeDataCallback(&cb);
  ASSERT_TRUE(reader.Open(path));
  kivo::test::DecodeAll(reader, cb);
  // 48 kHz stereo in and out: the samples come through unchanged, at half
  // the float byte count.
  EXPECT_TRUE(cb.pcm == kivo::test::MarkerSignal(music));
}

TEST(AudioFileReaderAppleTest, SeekOnAThreeMinuteFileRestartsAtThirtySeconds) {
  kivo::test::TempDir dir;
  const std::string path = dir.file("long.wav");
  ASSERT_TRUE(kivo::test::WriteMusicFile(path, {MusicFormat::kWav16, 16000, 1, 180.0}));
  AudioFileReaderApple reader;
  RecordingCallback cb;
  reader.SetDecodeDataCallback(&cb);
  ASSERT_TRUE(reader.Open(path));
  EXPECT_EQ(reader.GetDuration(nullptr), 180000);
  reader.Decode();
  EXPECT_TRUE(reader.SeekTo(30000));
  cb.pcm.clear();
  for (int i = 0; i < 100; ++i) reader.Decode();
  const auto markers = kivo::test::DetectMarkers(cb.pcm);
  ASSERT_GT(markers.size(), 20u);
  // 30 s is segment 120 (120 mod 16 = 8); the next marker starts 250 ms
  // later (± one frame, plus the resampler's one-batch delay).
  EXPECT_EQ(markers[1], 8);
  const auto next = std::find(markers.begin(), markers.end(), 9) - markers.begin();
  EXPECT_NEAR(static_cast<double>(next) * 20, 250, 30);
}

}  // namespace
}  // namespace zvmorvik::audio
