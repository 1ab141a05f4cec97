// The clip cache, the PCM reader over a cached clip, the path clean-up and
// the reader choice of the player.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "audio/effects/music/audio_bgm_player.h"
#include "audio/effects/music/audio_ffmpeg.h"
#include "audio/effects/music/audio_file_reader_apple.h"
#include "audio/effects/music/audio_pcm_reader.h"
#include "audio/effects/music/lru_cache.h"
#include "audio/codec/codec_test_util.h"
#include "audio/effects/music/music_test_util.h"
#include "support/music_files.h"
#include "support/test_support.h"

namespace zvmorvik::audio {
namespace {

using kivo::test::CodecLogCapture;
using kivo::test::RecordingCallback;

// A clip of `seconds` at 48 kHz stereo 16-bit holding a ramp, as the player
// caches it (request_bytes = its length).
std::shared_ptr<AudioFrame> MakeClip(double seconds) {
  // One second is 48000 samples x 2 channels x 2 bytes = 192000 bytes, so a clip of 0.01 s takes
  // 1920 bytes.
  const int bytes = static_cast<int>(seconds * 192000);
  auto clip = std::make_shared<AudioFrame>(bytes);
  auto* s = reinterpret_cast<int16_t*>(clip->data);
  // The ramp counts interleaved samples, not stereo pairs, and wraps at 30000 to stay within
  // int16_t. It repeats every 60000 bytes, so data read from a wrong offset matches only if it is
  // off by a multiple of that.
  for (int i = 0; i < bytes / 2; ++i) s[i] = static_cast<int16_t>(i % 30000);
  // Writing through the data pointer leaves length untouched, so it is set by hand.
  clip->length = bytes;
  clip->sample_rate = 48000;
  clip->channels = 2;
  clip->bits_per_sample = 16;
  clip->use_request_bytes = 1;
  clip->request_bytes = static_cast<uint32_t>(bytes);
  return clip;
}

// Matching ignores case and drops just the seven characters of the scheme: a third slash stays as
// the root of an absolute path, while "file:/" is too short to match and comes back whole.
TEST(TrimFileSchemeTest, RemovesOnlyTheFileSchemeInAnyCase) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"FILE:///x.mp3", "/x.mp3"}, {"file:///a/b.mp3", "/a/b.mp3"}, {"FiLe://rel", "rel"},
      {"http://h/x", "http://h/x"}, {"/plain/path.mp3", "/plain/path.mp3"}, {"file:/", "file:/"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AudioBGMPlayer::TrimFileScheme(c.in), c.out) << c.in;
}

TEST(LruCacheTest, EleventhClipEvictsTheLeastRecentlyUsedAndPutKeepsTheOldValue) {
  LruCache<std::string, std::shared_ptr<int>> cache(10);
  for (int i = 0; i < 10; ++i) cache.put("k" + std::to_string(i), std::make_shared<int>(i));
  // k0 is found (becomes newest): k1 is now the oldest.
  ASSERT_NE(cache.find("k0"), nullptr);
  cache.put("k10", std::make_shared<int>(10));
  EXPECT_EQ(cache.size(), 10u);
  EXPECT_EQ(cache.find("k1"), nullptr);
  EXPECT_NE(cache.find("k0"), nullptr);
  EXPECT_NE(cache.find("k10"), nullptr);

  // Only k1 has been evicted so far, so k5 is still cached and the dereference below is valid. The
  // second put must leave 5 in place, not 555.
  cache.put("k5", std::make_shared<int>(555));
  EXPECT_EQ(*cache.find("k5"), 5);
  EXPECT_EQ(cache.find("missing"), nullptr);
}

TEST(LruCacheTest, FoundValueSurvivesEvictionByAnotherThread) {
  LruCache<std::string, std::shared_ptr<AudioFrame>> cache(1);
  cache.put("a", MakeClip(0.01));
  // The returned shared_ptr is a second owner, so the frame outlives its cache entry when the put
  // of "b" pushes "a" out of the single slot.
  std::shared_ptr<AudioFrame> held = cache.find("a");
  cache.put("b", MakeClip(0.01));  // evicts "a"
  EXPECT_EQ(cache.find("a"), nullptr);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->length, 1920);
}

TEST(AudioPcmReaderTest, DeliversTheWholeClipInOneDecodeThenTheEnd) {
  auto clip = MakeClip(2.0);
  AudioPcmReader reader(clip);
  RecordingCallback cb;
  reader.SetDecodeDataCallback(&cb);
  reader.SetOutputAudioParameters(48000, 2, 16);
  // The reader got its clip in the constructor, so the path given here does not matter.
  EXPECT_TRUE(reader.Open("anything"));
  EXPECT_EQ(reader.GetDuration(nullptr), 2000);
  EXPECT_EQ(reader.BytesPerSecond(), 192000);

  reader.Decode();
  ASSERT_EQ(cb.frames, 1);
  EXPECT_FALSE(cb.ended);
  // pcm holds 16-bit samples, hence the factor of two. This must be an ASSERT: the memcmp below
  // would read past a shorter buffer.
  ASSERT_EQ(cb.pcm.size() * 2, 384000u);
  EXPECT_EQ(std::memcmp(cb.pcm.data(), clip->data, 384000), 0);
  // The end is reported by a separate Decode after the data, and that call delivers no further
  // frame.
  reader.Decode();
  EXPECT_TRUE(cb.ended);
  EXPECT_EQ(cb.frames, 1);
  EXPECT_EQ(reader.GetDuration(nullptr), 2000);
}

TEST(AudioPcmReaderTest, SeekDeliversTheRestOfTheClipFromThere) {
  auto clip = MakeClip(2.0);
  // Seeking must work both on a fresh reader and on one that has already delivered the whole clip.
  for (bool decode_first : {false, true}) {
    AudioPcmReader reader(clip);
    RecordingCallback cb;
    reader.SetDecodeDataCallback(&cb);
    if (decode_first) reader.Decode();
    cb.pcm.clear();
    EXPECT_TRUE(reader.SeekTo(1500));
    reader.Decode();
    // At 192 bytes per millisecond, 1500 ms is byte 288000, which leaves 96000 bytes, or 500 ms.
    // The ramp stands at 24000 there, so a read from the start of the clip would not match.
    const size_t offset = 1500 * 192;
    ASSERT_EQ(cb.pcm.size() * 2, 384000 - offset) << decode_first;
    EXPECT_EQ(std::memcmp(cb.pcm.data(), clip->data + offset, 384000 - offset), 0);
    reader.Decode();
    EXPECT_TRUE(cb.ended);
  }
}

TEST(CreateFileReaderTest, ChoosesCachedClipThenFfmpegThenTheAssetReader) {
  kivo::test::TempDir dir;
  const std::string wav = dir.file("tone.wav");
  ASSERT_TRUE(kivo::test::WriteMusicFile(wav, {}));
  {
    CodecLogCapture log;
    const std::string key = "cached://clip-for-choice";
    // The cache is static and the clip is not removed afterwards, so the key must be one no other
    // test relies on being absent.
    AudioBGMPlayer::bgm_cache_.put(key, MakeClip(0.5));
    auto reader = AudioBGMPlayer::CreateFileReader(key);
    EXPECT_NE(dynamic_cast<AudioPcmReader*>(reader.get()), nullptr);
    EXPECT_EQ(log.Find("used cached bgm, url: cached://clip-for-choice").size(), 1u);
  }
  auto ffmpeg = AudioBGMPlayer::CreateFileReader("file://" + wav);
  EXPECT_NE(dynamic_cast<AudioFFmpeg*>(ffmpeg.get()), nullptr);
  EXPECT_EQ(ffmpeg->GetDuration(nullptr), 2000);  // already open

  auto none = AudioBGMPlayer::CreateFileReader(dir.file("missing.mp3"));
  ASSERT_NE(dynamic_cast<AudioFileReaderApple*>(none.get()), nullptr);
  EXPECT_FALSE(none->Open(dir.file("missing.mp3")));

  // As FFmpeg built with decoders only: the asset reader serves everything.
  ZVCAudioffmpegImpl::SetCodecsOnly(true);
  auto apple = AudioBGMPlayer::CreateFileReader(wav);
  // The switch is static, so it is reset before the first ASSERT, which could leave the test early
  // and keep it on for later ones.
  ZVCAudioffmpegImpl::SetCodecsOnly(false);
  ASSERT_NE(dynamic_cast<AudioFileReaderApple*>(apple.get()), nullptr);
  RecordingCallback cb;
  apple->SetDecodeDataCallback(&cb);
  apple->SetOutputAudioParameters(48000, 2, 16);
  ASSERT_TRUE(apple->Open(wav));
  kivo::test::DecodeAll(*apple, cb);
  EXPECT_TRUE(cb.ended);
  // Two seconds at 48 kHz are 96000 samples per channel; the tolerance of 960 is 20 ms.
  EXPECT_NEAR(static_cast<double>(cb.pcm.size()) / 2, 96000, 960);
}

TEST(GetDurationByPathTest, MissingFileCopyrightLocationAndReadableFile) {
  kivo::test::TempDir dir;
  EXPECT_EQ(AudioBGMPlayer::GetDurationByPath(dir.file("missing.mp3")), -1);
  // Not opened: the unopened asset reader reports 0 rather than failing.
  EXPECT_EQ(AudioBGMPlayer::GetDurationByPath("CopyRightMusic://song/42"), 0);
  const std::string wav = dir.file("tone.wav");
  ASSERT_TRUE(kivo::test::WriteMusicFile(wav, {kivo::test::MusicFormat::kWav16, 44100, 1, 1.5}));
  EXPECT_EQ(AudioBGMPlayer::GetDurationByPath("FILE://" + wav), 1500);
}

}  // namespace
}  // namespace zvmorvik::audio
