#include "audio/jitter/live_audio_jitter_buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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
  // One 20 ms read of mono 48 kHz; appends what played to `sink`.
  int Read(kivo::test::Pcm* sink = nullptr, int ms = 20) {
    AudioFrame out;
    out.sample_rate = kRate;
    out.channels = 1;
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
