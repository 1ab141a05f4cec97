// The remote stream as a device hears it: a device pulls 20 ms frames of
// 48 kHz stereo for 20 s of fake time while two users send. "a" is a
// real-time talker fed by the real publisher (its packets stall once for
// 400 ms, then arrive together); "b" is a non-real-time
// broadcast that arrives in 1 s bursts, stops for 3 s and then delivers
// 5 s at once. What is checked is what a listener gets: a's speech intact,
// one start per user, one stall for b around its gap, and b catching up
// by speeding up only while it is too far behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine/audio_data_callbacks.h"
#include "audio/engine/remote_audio_stream.h"
#include "audio/jitter/fast_rtc_audio_jitter_buffer.h"
#include "audio/jitter/live_audio_jitter_buffer.h"
#include "audio/jitter/opus_packet_source.h"
#include "audio/jitter/rtc_audio_jitter_buffer.h"
#include "base/time/zvc_clock.h"
#include "support/publisher_packets.h"
#include "support/test_signals.h"

namespace zvmorvik::audio {
namespace {

using testing::OpusPacketSource;
constexpr int kRate = 48000;
constexpr int kFrame = 960;  // 20 ms mono
constexpr int kPulls = 1000;  // 20 s of device periods

using kivo::test::SentPacket;

ZVSAudioFrame ToStreamFrame(const uint8_t* data, int length, const AudioFrame& meta) {
  ZVSAudioFrame z;
  z.payload = ZVCopyOnWriteBuffer(data, static_cast<size_t>(length));
  z.timestamp_ms = meta.timestamp_ms;
  z.seq = meta.seq;
  z.packet_type = meta.packet_type;
  z.source_kind = meta.source_kind;
  z.has_ulma_header = 1;
  return z;
}

class Events : public AudioJitterBufferCallback {
 public:
  void OnAudioFirstPlay(const std::string& uid) override { Add(uid + ":first"); }
  void OnAudioBlockBegin(const std::string& uid) override { Add(uid + ":begin"); }
  void OnAudioBlockEnd(const std::string& uid) override { Add(uid + ":end"); }
  int Count(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(log_.begin(), log_.end(), [&](const auto& e) { return e.first == key; }));
  }
  int PullOf(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : log_)
      if (e.first == key) return e.second;
    return -1;
  }
  int pull = 0;  // the device period being played

 private:
  void Add(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.emplace_back(key, pull);
  }
  std::mutex mutex_;
  std::vector<std::pair<std::string, int>> log_;
};

// The first channel of what one user's buffer gave the mix.
class UserTap : public RemoteAudioStreamDataCallback {
 public:
  void OnRemoteStreamPlayoutData(AudioFrame* frame, const std::string&) override {
    const auto* s = reinterpret_cast<const int16_t*>(frame->data);
    const int ch = std::max<int>(static_cast<int>(frame->channels), 1);
    for (int i = 0; i < frame->length / 2; i += ch) pcm.push_back(s[i]);
  }
  kivo::test::Pcm pcm;
};

struct PlayResult {
  kivo::test::Pcm mix;  // first channel of every device frame
  kivo::test::Pcm a;    // what a's buffer gave the mix
  std::shared_ptr<AudioJitterBufferInterface> a_buffer;
  int events_first_a = 0, events_first_b = 0, begins_b = 0, ends_b = 0;
  int begin_pull = -1, end_pull = -1;
  uint32_t a_max_buffered_ms = 0;
  int fast_pulls = 0, fast_wrong = 0, slow_wrong = 0;  // b's tempo decisions
  int max_b_cache_ms = 0;
};

// b's schedule in device periods: a second of packets at the start of each
// of the first 12 s, nothing for 3 s once that audio has run out, then 5 s
// of packets at once; afterwards it drains.
constexpr int kBurstSeconds = 12;
constexpr int kLateBurstPull = 15 * 50;
// a's packets are held for 400 ms from 6 s on, then delivered at once.
constexpr int kHiccupPull = 300;
constexpr int kHiccupPulls = 20;

PlayResult Play(const std::vector<SentPacket>& a_sent, OpusPacketSource* b_src, bool low_latency) {
  FakeClock clock;
  SetClockSourceForTesting(&clock);
  PlayResult r;
  {
    auto stream = std::make_shared<RemoteAudioStream>();
    auto events = std::make_shared<Events>();
    auto a_tap = std::make_shared<UserTap>();
    stream->Start();
    if (low_latency) stream->EnableLowLatencyMode(true);
    stream->SetRemoteAudioEventCallback("a", events);
    stream->SetRemoteStreamDataCallback("a", a_tap);
    stream->StartRemoteAudio("a", true);
    if (b_src) {
      // Given before b starts, so the stream must replay them on creation.
      stream->SetRemoteAudioEventCallback("b", events);
      AudioCacheParams cache;
      cache.force_loading = false;
      cache.min_cache_duration = 1000;
      cache.max_cache_duration = 2000;
      cache.target_cache_duration = 1500;
      stream->SetRemoteAudioCacheParams("b", cache);
      stream->StartRemoteAudio("b", false);
    }
    r.a_buffer = stream->GetJitterBuffer("a");
    auto live = std::dynamic_pointer_cast<LiveAudioJitterBuffer>(stream->GetJitterBuffer("b"));
    size_t a_next = 0, b_next = 0;
    auto send_b = [&](size_t count) {
      for (size_t n = 0; n < count; ++n, ++b_next) {
        std::unique_ptr<AudioFrame> p(b_src->Ulma(b_next));
        stream->AppendRemoteAudioData("b", ToStreamFrame(p->data, p->length, *p));
      }
    };
    for (int pull = 0; pull < kPulls; ++pull) {
      events->pull = pull;
      // a: each packet leaves once its frame is encoded, one per period.
      // A network hiccup holds a's packets for a while, then they all come.
      const bool held = pull >= kHiccupPull && pull < kHiccupPull + kHiccupPulls;
      for (; !held && a_next < a_sent.size() && a_sent[a_next].audio_index <= static_cast<size_t>(pull) + 1;
           ++a_next) {
        const SentPacket& p = a_sent[a_next];
        AudioFrame meta;
        meta.timestamp_ms = p.timestamp_ms;
        meta.seq = p.seq;
        meta.packet_type = p.packet_type;
        meta.source_kind = 6;
        stream->AppendRemoteAudioData("a", ToStreamFrame(p.bytes.data(), static_cast<int>(p.bytes.size()), meta));
      }
      {
        // What a holds once this period's packets are in, before the pull.
        AudioSyncInfo info;
        stream->GetRemoteAudioStatus("a", info);
        r.a_max_buffered_ms = std::max(r.a_max_buffered_ms, info.buffered_duration_ms.load());
      }
      if (b_src) {
        if (pull % 50 == 0 && pull / 50 < kBurstSeconds) send_b(50);
        if (pull == kLateBurstPull) send_b(250);
      }
      clock.AdvanceMs(20);
      LiveAudioJitterBuffer::State before{};
      if (live) before = live->GetState();
      AudioFrame out(kRate * 2 * 2 / 50);
      out.sample_rate = kRate;
      out.channels = 2;
      out.bits_per_sample = 16;
      out.frame_len_ms = 20;
      stream->OnGetDatatoPlay(&out);
      const auto* s = reinterpret_cast<const int16_t*>(out.data);
      for (int i = 0; i < out.length / 2; i += 2) r.mix.push_back(s[i]);
      AudioSyncInfo info;
      stream->GetRemoteAudioStatus("a", info);
      r.a_max_buffered_ms = std::max(r.a_max_buffered_ms, info.buffered_duration_ms.load());
      if (live) {
        // The decision of this pull was taken on the cache it found.
        const LiveAudioJitterBuffer::State after = live->GetState();
        const int margin = std::min(500 * before.level + 500, 3000);
        r.max_b_cache_ms = std::max(r.max_b_cache_ms, before.cache_duration_ms);
        if (before.cache_duration_ms > before.max_cache_ms + margin) {
          ++r.fast_pulls;
          r.fast_wrong += after.tempo != 1.02f;
        } else if (before.cache_duration_ms <= before.target_cache_ms) {
          r.slow_wrong += after.tempo != 1.0f;
        }
      }
    }
    r.a = a_tap->pcm;
    r.events_first_a = events->Count("a:first");
    r.events_first_b = events->Count("b:first");
    r.begins_b = events->Count("b:begin");
    r.ends_b = events->Count("b:end");
    r.begin_pull = events->PullOf("b:begin");
    r.end_pull = events->PullOf("b:end");
    stream->Stop();
  }
  SetClockSourceForTesting(nullptr);
  return r;
}

class RemoteAudioStreamScenarioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    speech_ = new kivo::test::Pcm(kivo::test::LoadSpeech(kRate));
    sent_ = new std::vector<SentPacket>(kivo::test::PublishPcm(*speech_));
    // b talks with other words: the same recording played backwards keeps
    // speech's level and rhythm without matching a's envelope.
    other_ = new kivo::test::Pcm(speech_->rbegin(), speech_->rend());
  }
  static void TearDownTestSuite() {
    delete speech_;
    delete sent_;
    delete other_;
  }
  static kivo::test::Pcm* speech_;
  static kivo::test::Pcm* other_;
  static std::vector<SentPacket>* sent_;

  void CheckScenario(bool low_latency) {
    ASSERT_FALSE(speech_->empty());
    OpusPacketSource b_src(*other_);
    const PlayResult alone = Play(*sent_, nullptr, low_latency);
    const PlayResult both = Play(*sent_, &b_src, low_latency);
    ASSERT_EQ(both.mix.size(), static_cast<size_t>(kPulls) * kFrame);

    // a as the mix took it, against a decoded alone through the same path.
    const size_t n = std::min(speech_->size(), std::min(alone.mix.size(), both.a.size()));
    ASSERT_GT(both.a.size(), speech_->size() / 2);
    const int delay = kivo::test::FindDelay(alone.mix.data(), n, both.a.data(), both.a.size(), kRate / 2);
    ASSERT_GE(delay, 0);
    const size_t m = std::min(n, both.a.size() - static_cast<size_t>(delay));
    const double corr = kivo::test::EnvelopeCorrelation(alone.mix.data(), m, both.a.data() + delay, m, 480);
    EXPECT_GE(corr, 0.9);

    EXPECT_EQ(both.events_first_a, 1);
    CheckBroadcast(both);
    CheckTalkerBuffer(low_latency, both, corr, delay);
  }

  static void CheckBroadcast(const PlayResult& both) {
    EXPECT_EQ(both.events_first_b, 1);
    EXPECT_EQ(both.begins_b, 1);
    EXPECT_EQ(both.ends_b, 1);
    // The stall falls in the gap and ends with the late burst.
    EXPECT_GT(both.begin_pull, kBurstSeconds * 50);
    EXPECT_LT(both.begin_pull, kLateBurstPull);
    EXPECT_EQ(both.end_pull, kLateBurstPull);

    EXPECT_GT(both.fast_pulls, 0);
    EXPECT_EQ(both.fast_wrong, 0);
    EXPECT_EQ(both.slow_wrong, 0);
  }

  static void CheckTalkerBuffer(bool low_latency, const PlayResult& both, double corr, int delay) {
    if (low_latency) {
      EXPECT_TRUE(std::dynamic_pointer_cast<FastRTCAudioJitterBuffer>(both.a_buffer));
      // The hiccup's backlog really filled the short buffer, and its own
      // bound held it.
      EXPECT_GT(both.a_max_buffered_ms, 100u);
      EXPECT_LE(both.a_max_buffered_ms, 200u);
    } else {
      EXPECT_FALSE(std::dynamic_pointer_cast<FastRTCAudioJitterBuffer>(both.a_buffer));
      EXPECT_TRUE(std::dynamic_pointer_cast<RTCAudioJitterBuffer>(both.a_buffer));
    }
    std::printf(
        "low latency %d: a envelope correlation %.3f (delay %d samples), b stall pulls %d..%d, "
        "b peak cache %d ms, %d pulls sped up, a max buffered %u ms\n",
        low_latency ? 1 : 0, corr, delay, both.begin_pull, both.end_pull, both.max_b_cache_ms, both.fast_pulls,
        both.a_max_buffered_ms);
  }
};
kivo::test::Pcm* RemoteAudioStreamScenarioTest::speech_ = nullptr;
kivo::test::Pcm* RemoteAudioStreamScenarioTest::other_ = nullptr;
std::vector<SentPacket>* RemoteAudioStreamScenarioTest::sent_ = nullptr;

TEST_F(RemoteAudioStreamScenarioTest, RealtimeTalkerAndBurstyBroadcastPlayTogether) { CheckScenario(false); }

TEST_F(RemoteAudioStreamScenarioTest, LowLatencyModeGivesTheTalkerTheShortBuffer) { CheckScenario(true); }

}  // namespace
}  // namespace zvmorvik::audio
