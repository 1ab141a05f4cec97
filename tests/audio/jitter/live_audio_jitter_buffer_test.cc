#include "audio/jitter/live_audio_jitter_buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/engine/ulma_packager.h"
#include "audio/jitter/opus_packet_source.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_clock.h"
#include "support/test_signals.h"

namespace zvmorvik::audio {
namespace {

using testing::OpusPacketSource;
constexpr int kRate = 48000;

class Events : public AudioJitterBufferCallback {
 public:
  void OnAudioFirstPlay(const std::string&) override { ++first; }
  void OnAudioBlockBegin(const std::string&) override { ++begins; }
  void OnAudioBlockEnd(const std::string&) override { ++ends; }
  int first = 0, begins = 0, ends = 0;
};

std::vector<std::string>* g_lines = nullptr;
void Hook(ZVELogLevel, const char*, const char* message) {
  if (g_lines) g_lines->push_back(message);
}

class LiveJitterBufferTest : public ::testing::Test {
 protected:
  LiveJitterBufferTest() {
    SetClockSourceForTesting(&clock_);
    jb_.SetId("live");
    jb_.SetCallback(events_);
    g_lines = &lines_;
    zvf_log_set_hooker(&Hook);
  }
  ~LiveJitterBufferTest() override {
    zvf_log_set_hooker(nullptr);
    g_lines = nullptr;
    SetClockSourceForTesting(nullptr);
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  void Write(int frames) {
    for (int i = 0; i < frames; ++i) ASSERT_GT(jb_.WriteData(src_.Bare(next_++)), 0);
  }
  // One 20 ms read of 48 kHz (mono unless said); appends what played to `sink`.
  int Read(kivo::test::Pcm* sink = nullptr, int ms = 20, int channels = 1) {
    AudioFrame out;
    out.sample_rate = kRate;
    out.channels = static_cast<uint32_t>(channels);
    out.bits_per_sample = 16;
    out.frame_len_ms = static_cast<uint32_t>(ms);
    const int bytes = jb_.ReadData(&out, nullptr);
    if (sink && bytes > 0) {
      const auto* s = reinterpret_cast<const int16_t*>(out.data);
      sink->insert(sink->end(), s, s + bytes / 2);
    }
    return bytes;
  }

  FakeClock clock_;
  LiveAudioJitterBuffer jb_{false};
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  OpusPacketSource src_{kivo::test::MakeTone(kRate, 1000, 2.0, -12)};
  size_t next_ = 0;
  std::vector<std::string> lines_;
};

TEST_F(LiveJitterBufferTest, BadInputIsRefused) {
  auto* empty = new AudioFrame(16);
  EXPECT_EQ(jb_.WriteData(empty), 0);
  EXPECT_EQ(jb_.WriteData(nullptr), 0);
  AudioFrame* config = src_.Bare(0);
  config->data_type = 1;
  EXPECT_EQ(jb_.WriteData(config), 0);
  EXPECT_EQ(jb_.GetState().cached_frames, 0u);
  Write(5);
  EXPECT_EQ(Read(nullptr, 0), 0);
  EXPECT_EQ(Read(nullptr, -5), 0);
  EXPECT_EQ(jb_.GetState().cached_frames, 5u);  // nothing consumed
  EXPECT_EQ(events_->first, 0);
}

// The room hands every packet over as a whole ULMA packet: the buffer reads
// the format from its header and plays the codec payload inside it. A
// packet whose header does not parse, or one that carries no audio (a
// repair packet), is refused without touching the cache.
TEST_F(LiveJitterBufferTest, UlmaPacketsFromTheRoomPlay) {
  for (int i = 0; i < 50; ++i) {
    AudioFrame* packet = src_.Ulma(next_++);
    const int length = packet->length;
    ASSERT_GT(jb_.WriteData(packet), 0);
    ASSERT_LT(jb_.GetState().cached_frames, static_cast<size_t>(length));
  }
  EXPECT_EQ(jb_.GetState().cached_frames, 50u);
  EXPECT_EQ(jb_.GetState().cache_duration_ms, 1066);  // 1024-sample default until the first decode
  kivo::test::Pcm out;
  for (int i = 0; i < 40; ++i) {
    EXPECT_GT(Read(&out), 0);
    clock_.AdvanceMs(20);
  }
  EXPECT_EQ(events_->first, 1);
  const LiveAudioJitterBuffer::State played = jb_.GetState();
  EXPECT_LT(played.cached_frames, 10u);  // the stretcher holds a frame or so ahead
  EXPECT_EQ(played.cache_duration_ms, static_cast<int>(played.cached_frames) * 20);  // 960-sample frames
  const size_t skip = kRate / 10;
  ASSERT_GT(out.size(), skip * 3);
  EXPECT_NEAR(kivo::test::DominantFrequency(out.data() + skip, out.size() - skip, kRate), 1000, 5);
  EXPECT_LT(kivo::test::ThdNDb(out.data() + skip, out.size() - skip, kRate, 1000), -30);

  const uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
  auto* bad = new AudioFrame(static_cast<int>(sizeof(garbage)));
  bad->AppendData(garbage, static_cast<int>(sizeof(garbage)));
  bad->has_ulma_header = 1;
  EXPECT_EQ(jb_.WriteData(bad), 0);

  UlmaPackager packager;
  packager.SetParam(11, kRate, 1, 16, 20);
  std::vector<uint8_t> parity(60, 0x5a);
  AudioFrame repair_in(parity.data(), static_cast<int>(parity.size()));
  AudioFrame repair;
  packager.PackFECFrame(repair_in, repair);
  ASSERT_GT(repair.length, 0);
  auto* fec = new AudioFrame(repair.length);
  fec->AppendData(repair.data, repair.length);
  fec->has_ulma_header = 1;
  fec->packet_type = 2;
  EXPECT_EQ(jb_.WriteData(fec), 0);
  EXPECT_EQ(jb_.GetState().cached_frames, played.cached_frames);
}

// The stretcher is set up for the first stream's format; when the sender
// switches from mono to stereo mid-stream it must be set up again (tempo
// kept), or stereo samples fed to a mono stretcher come out as noise at the
// wrong pitch.
TEST_F(LiveJitterBufferTest, StretcherFollowsAChannelChangeAndKeepsItsTempo) {
  jb_.SetCacheParams({false, 1000, 1000, 1000});
  Write(80);  // 1600 ms of mono 1 kHz: tempo 1.1
  Read(nullptr, 20, 2);
  ASSERT_FLOAT_EQ(jb_.GetState().tempo, 1.1f);
  OpusPacketSource stereo(kivo::test::MakeTone(kRate, 600, 3.0, -12, 2), 2);
  for (size_t i = 0; i < 80; ++i) ASSERT_GT(jb_.WriteData(stereo.Bare(i)), 0);
  // Play past the mono frames (about 79 x 20 ms at 1.1 times speed).
  for (int i = 0; i < 80; ++i) {
    Read(nullptr, 20, 2);
    clock_.AdvanceMs(20);
  }
  ASSERT_GT(jb_.GetState().cache_duration_ms, 1000);
  kivo::test::Pcm out;
  for (int i = 0; i < 15; ++i) {
    ASSERT_GT(Read(&out, 20, 2), 0);
    clock_.AdvanceMs(20);
  }
  EXPECT_FLOAT_EQ(jb_.GetState().tempo, 1.1f);
  for (int ch = 0; ch < 2; ++ch) {
    const kivo::test::Pcm one = kivo::test::TakeChannel(out, 2, ch);
    const size_t skip = 960;
    ASSERT_GT(one.size(), skip * 4);
    EXPECT_NEAR(kivo::test::DominantFrequency(one.data() + skip, one.size() - skip, kRate), 600, 10) << ch;
    EXPECT_GT(testing::ToneAmplitude(one.data() + skip, one.size() - skip, kRate, 600), 0.1) << ch;
  }
}

TEST_F(LiveJitterBufferTest, FirstPlayThenBlockAroundAGap) {
  Write(10);
  kivo::test::Pcm out;
  Read(&out);
  EXPECT_EQ(events_->first, 1);
  EXPECT_EQ(Count("[FirstFramePath][Audio] First play audio frame."), 1);
  for (int i = 0; i < 60; ++i) {  // drain and run 1 s dry
    Read(&out);
    clock_.AdvanceMs(20);
  }
  EXPECT_EQ(events_->begins, 1);
  EXPECT_EQ(events_->ends, 0);
  Write(10);
  Read(&out);
  EXPECT_EQ(events_->ends, 1);
  EXPECT_EQ(events_->first, 1);
  EXPECT_NEAR(kivo::test::DominantFrequency(out.data() + 480, 3000, kRate), 1000, 5);
}

TEST_F(LiveJitterBufferTest, ForceLoadingResumesOnlyAtTheTarget) {
  jb_.SetCacheParams({true, 400, 200, 1000});
  Write(5);
  Read();
  for (int i = 0; i < 10; ++i) {
    Read();
    clock_.AdvanceMs(20);
  }
  EXPECT_EQ(events_->begins, 1);
  Write(10);  // 200 ms < target 400
  EXPECT_EQ(Read(), 0);
  EXPECT_EQ(events_->ends, 0);
  Write(12);
  EXPECT_GT(Read(), 0);
  EXPECT_EQ(events_->ends, 1);
}

TEST_F(LiveJitterBufferTest, StalledReaderDropsOneFramePerWrite) {
  Write(3);
  Read();
  const size_t before = jb_.GetState().cached_frames;
  clock_.AdvanceMs(300);
  Write(4);
  EXPECT_EQ(jb_.GetState().cached_frames, before);  // each write dropped one
  EXPECT_EQ(Count("LiveAudioJitterBuffer drop one frame!"), 4);
}

TEST_F(LiveJitterBufferTest, FixedSmallCacheSpeedsUpAtTenPercentAndKeepsPitch) {
  jb_.SetCacheParams({false, 1000, 1000, 1000});
  EXPECT_EQ(jb_.GetPlayMode(), 0);
  Write(80);  // 1600 ms
  kivo::test::Pcm out;
  Read(&out);
  EXPECT_FLOAT_EQ(jb_.GetState().tempo, 1.1f);
  for (int i = 0; i < 100; ++i) {
    if (i % 2 == 0) Write(1);  // arrivals slower than playout: the cache shrinks
    Read(&out);
    clock_.AdvanceMs(20);
  }
  EXPECT_NEAR(kivo::test::DominantFrequency(out.data() + 4800, out.size() - 4800, kRate), 1000, 10);
  while (jb_.GetState().cache_duration_ms > 1000) {
    Read(&out);
    clock_.AdvanceMs(20);
  }
  Read(&out);
  EXPECT_FLOAT_EQ(jb_.GetState().tempo, 1.0f);
}

TEST_F(LiveJitterBufferTest, AdaptiveSpeedThresholdsAndTargetIncrease) {
  jb_.SetCacheParams({false, 3000, 1000, 5000});
  EXPECT_EQ(jb_.GetPlayMode(), 2);
  Write(1);
  Read();  // learns the 20 ms frame length from the decoder
  while (jb_.GetState().cache_duration_ms < 5500) Write(1);
  ASSERT_EQ(jb_.GetState().cache_duration_ms, 5500);
  Read();  // exactly max + margin: no speed-up
  EXPECT_FLOAT_EQ(jb_.GetState().tempo, 1.0f);
  Write(20);  // the first stretched read consumed a few frames
  Read();
  EXPECT_FLOAT_EQ(jb_.GetState().tempo, 1.02f);

  // The first window held the burst's writes; the next ones hold none and
  // each counts as 500 ms of jitter: target + 1000 up to the maximum.
  clock_.AdvanceMs(501);
  Read();
  EXPECT_EQ(jb_.GetState().target_cache_ms, 3000);
  clock_.AdvanceMs(501);
  Read();
  EXPECT_EQ(jb_.GetState().target_cache_ms, 4000);
  clock_.AdvanceMs(501);
  Read();
  EXPECT_EQ(jb_.GetState().target_cache_ms, 5000);
  clock_.AdvanceMs(501);
  Read();
  EXPECT_EQ(jb_.GetState().target_cache_ms, 5000);
  EXPECT_EQ(Count("increase target cache to"), 2);
}

}  // namespace
}  // namespace zvmorvik::audio
