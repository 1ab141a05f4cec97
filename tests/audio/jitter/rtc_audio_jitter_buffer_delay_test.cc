// What delay the adaptive buffer costs a call, read on the fake clock: a
// sender's 20 ms Opus packets reach the buffer at their arrival times and
// the buffer is read every 10 ms. The delay of a pass is the time since the
// packet it plays was sent (each packet's timestamp_ms is its send time
// plus 1000 ms), so a backlog, a replay or a repair floor shows as
// milliseconds a listener waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "audio/engine/audio_data_callbacks.h"
#include "audio/jitter/fast_rtc_audio_jitter_buffer.h"
#include "audio/jitter/neteq_modes.h"
#include "audio/jitter/opus_packet_source.h"
#include "audio/jitter/rtc_audio_jitter_buffer.h"
#include "audio/jitter/stream_selector.h"
#include "base/time/zvc_clock.h"
#include "support/test_signals.h"

namespace zvmorvik::audio {
namespace {

using testing::OpusPacketSource;

class CallReceiver : public AudioJitterBufferCallback {
 public:
  // `fast`: the low-latency buffer instead of the adaptive one.
  explicit CallReceiver(bool fast = false)
      : jb_(fast ? std::make_unique<FastRTCAudioJitterBuffer>(false, &selector_)
                 : std::make_unique<RTCAudioJitterBuffer>(false, &selector_)),
        source_(kivo::test::Resample(kivo::test::LoadSpeech(16000), 16000, 48000)) {
    SetClockSourceForTesting(&clock_);
    jb_->SetId("talker");
    // The call's cache bounds as the room service configures them.
    AudioCacheParams cache;
    cache.min_cache_duration = 60;
    cache.max_cache_duration = 1600;
    cache.target_cache_duration = 1600;
    jb_->SetCacheParams(cache);
  }
  ~CallReceiver() override { SetClockSourceForTesting(nullptr); }

  void OnAudioFirstPlay(const std::string&) override {}
  void OnRequestNack(const std::string&, const std::vector<uint32_t>& seqs) override {
    if (on_nack) on_nack(seqs);
  }

  // Packet `index` is sent at index × 20 ms; it arrives `at` ms.
  void Deliver(size_t index, int at_ms) { arrivals_.emplace(at_ms, index); }

  // Runs the clock up to `until_ms`: arrivals, then one 10 ms read. Each
  // read's delay (ms) and whether it concealed are kept.
  void RunUntil(int until_ms) {
    for (; now_ms_ < until_ms; now_ms_ += 10) {
      while (!arrivals_.empty() && arrivals_.begin()->first <= now_ms_) {
        jb_->WriteData(source_.Ulma(arrivals_.begin()->second));
        arrivals_.erase(arrivals_.begin());
      }
      clock_.AdvanceMs(10);
      AudioFrame out;
      out.sample_rate = 48000;
      out.channels = 1;
      out.bits_per_sample = 16;
      out.frame_len_ms = 10;
      const int bytes = jb_->ReadData(&out, nullptr);
      const bool concealed = bytes <= 0 || jb_->GetState().last_mode == kModeExpand;
      Pass pass;
      pass.t_ms = now_ms_;
      pass.concealed = concealed;
      pass.delay_ms = out.timestamp_ms >= 1000 ? now_ms_ - static_cast<int>(out.timestamp_ms - 1000) : -1;
      passes.push_back(pass);
    }
  }

  // Mean delay of the passes in [from, to) that played a packet.
  double MeanDelay(int from_ms, int to_ms) const {
    double sum = 0;
    int n = 0;
    for (const Pass& p : passes) {
      if (p.t_ms < from_ms || p.t_ms >= to_ms || p.concealed || p.delay_ms < 0) continue;
      sum += p.delay_ms;
      ++n;
    }
    return n == 0 ? -1 : sum / n;
  }
  double ConcealedShare(int from_ms, int to_ms) const {
    int concealed = 0, n = 0;
    for (const Pass& p : passes) {
      if (p.t_ms < from_ms || p.t_ms >= to_ms) continue;
      concealed += p.concealed;
      ++n;
    }
    return n == 0 ? 1.0 : static_cast<double>(concealed) / n;
  }

  struct Pass {
    int t_ms = 0;
    int delay_ms = -1;
    bool concealed = true;
  };
  std::vector<Pass> passes;
  std::function<void(const std::vector<uint32_t>&)> on_nack;
  FakeClock clock_;
  StreamSelector selector_;
  std::unique_ptr<RTCAudioJitterBuffer> jb_;
  OpusPacketSource source_;
  std::multimap<int, size_t> arrivals_;
  int now_ms_ = 0;
};

// Every packet from `first` to `last` sent on time and arriving `lag_ms`
// later.
void SendSteadily(CallReceiver& rx, size_t first, size_t last, int lag_ms = 1) {
  for (size_t i = first; i <= last; ++i) rx.Deliver(i, static_cast<int>(i * 20) + lag_ms);
}

// A stall of the network (or the relay) holds 3 s of packets and then
// delivers them in one burst: the receiver drops the stale part and is back
// at its normal delay within 2 s, instead of playing seconds late.
TEST(RTCJitterBufferDelayTest, LateBacklogAfterAStallIsCaughtUp) {
  CallReceiver rx;
  SendSteadily(rx, 0, 199);                                       // 0 .. 4 s
  for (size_t i = 200; i < 350; ++i) rx.Deliver(i, 7000);        // held 3 s
  SendSteadily(rx, 350, 749);                                     // 7 .. 15 s
  rx.RunUntil(15000);
  const double before = rx.MeanDelay(2000, 4000);
  const double after = rx.MeanDelay(9000, 15000);
  ASSERT_GT(before, 0);
  EXPECT_LT(before, 140);
  EXPECT_LT(after, before + 60) << "before the stall " << before << " ms";
  EXPECT_LT(rx.ConcealedShare(9000, 15000), 0.01);
  EXPECT_LE(rx.jb_->GetCacheDuration(), 200);
}

// 150 packets captured ten seconds earlier and sent again at once are
// dropped by both real-time buffers: the delay and what plays do not move.
class ReplayTest : public ::testing::TestWithParam<bool> {};

TEST_P(ReplayTest, ReplayedOldPacketsAreDropped) {
  CallReceiver rx(GetParam());
  SendSteadily(rx, 0, 799);  // 0 .. 16 s
  for (size_t i = 0; i < 150; ++i) rx.Deliver(i, 12000);
  rx.RunUntil(16000);
  const double before = rx.MeanDelay(8000, 12000);
  const double after = rx.MeanDelay(12000, 16000);
  ASSERT_GT(before, 0);
  EXPECT_NEAR(after, before, 20);
  EXPECT_LT(rx.ConcealedShare(12000, 16000), 0.01);
  for (const auto& p : rx.passes) {
    if (p.t_ms >= 12000 && !p.concealed) {
      ASSERT_LT(p.delay_ms, 1000) << "at " << p.t_ms << " ms";
    }
  }
}
INSTANTIATE_TEST_SUITE_P(AdaptiveAndLowLatency, ReplayTest, ::testing::Bool());

// A sender that restarts its numbering lower (nothing else arrives) is not
// taken for a replay for long: its audio plays again within 1.5 s.
TEST(RTCJitterBufferDelayTest, SenderRestartingLowerPlaysAgain) {
  CallReceiver rx;
  SendSteadily(rx, 0, 599);  // 0 .. 12 s
  // From 12 s on the sender numbers from 0 again.
  for (size_t i = 0; i < 200; ++i) rx.Deliver(i, 12000 + static_cast<int>(i * 20) + 1);
  rx.RunUntil(16000);
  EXPECT_LT(rx.ConcealedShare(13500, 16000), 0.02);
}

// 10 % loss on a ~1 ms round trip: retransmissions repair the loss, so the
// floor the buffer adds for it stays small (about the time a repair takes,
// not a flat 100 ms) and almost nothing is concealed.
TEST(RTCJitterBufferDelayTest, LossOnAShortLinkIsRepairedAtLittleDelay) {
  CallReceiver rx;
  std::mt19937 rng(121);
  std::uniform_real_distribution<double> u(0, 1);
  std::map<size_t, int> lost;  // index -> times lost so far
  for (size_t i = 0; i < 1000; ++i) {
    if (u(rng) < 0.10) {
      lost[i] = 1;
      continue;
    }
    rx.Deliver(i, static_cast<int>(i * 20) + 1);
  }
  // A retransmission crosses the same lossy link after 1 ms.
  rx.on_nack = [&](const std::vector<uint32_t>& seqs) {
    for (uint32_t seq : seqs) {
      for (auto& [index, times] : lost) {
        if (static_cast<uint16_t>(index) != seq) continue;
        if (u(rng) < 0.10) {
          ++times;
        } else {
          rx.Deliver(index, rx.now_ms_ + 1);
        }
      }
    }
  };
  for (int t = 0; t < 20000; t += 2000) {
    rx.RunUntil(t + 2000);
    rx.jb_->SetRTTAndUpdateNetEQ(1);
  }
  const double delay = rx.MeanDelay(5000, 20000);
  EXPECT_LT(rx.ConcealedShare(5000, 20000), 0.02);
  EXPECT_GT(delay, 0);
  EXPECT_LT(delay, 140);
  std::printf("10 %% loss, 1 ms RTT: delay %.0f ms, concealed %.2f %%, floor addition %d ms\n", delay,
              100 * rx.ConcealedShare(5000, 20000), rx.jb_->GetState().delay_floor_addition_ms);
}

// The delay floor added for loss follows the round trip: the time a
// retransmission needs (RTT + 40 ms) on short links, the RTT itself (at
// least 100 ms) on long ones.
class SteeredBuffer : public RTCAudioJitterBuffer {
 public:
  using RTCAudioJitterBuffer::RTCAudioJitterBuffer;
  unsigned loss = 0, final_loss = 0, expired = 0;

 protected:
  bool FetchNetworkStats(unsigned& l, unsigned& f, unsigned& e) override {
    l = loss, f = final_loss, e = expired;
    return true;
  }
};

TEST(RTCJitterBufferDelayTest, LossFloorFollowsTheRoundTrip) {
  struct Case {
    int rtt_ms;
    int floor_ms;
  };
  for (const Case c : {Case{1, 41}, Case{20, 60}, Case{60, 100}, Case{80, 100}, Case{250, 250}}) {
    FakeClock clock;
    SetClockSourceForTesting(&clock);
    StreamSelector selector;
    SteeredBuffer jb(false, &selector);
    jb.SetNetEQParams({100, 1.0f, 2.0f, 0.95f});
    jb.loss = 20;  // smoothed 10 %
    jb.final_loss = 1;
    jb.SetRTTAndUpdateNetEQ(2 * c.rtt_ms);  // smoothed to rtt_ms
    EXPECT_EQ(jb.GetState().delay_floor_addition_ms, c.floor_ms) << "RTT " << c.rtt_ms;
    // Loss gone: after 20 s of quiet the floor falls back to nothing.
    jb.loss = jb.final_loss = 0;
    clock.AdvanceMs(20001);
    for (int i = 0; i < 20; ++i) jb.SetRTTAndUpdateNetEQ(2 * c.rtt_ms);
    EXPECT_EQ(jb.GetState().delay_floor_addition_ms, 0) << "RTT " << c.rtt_ms;
    SetClockSourceForTesting(nullptr);
  }
}

class CountingPcm : public RemoteAudioStreamDataCallback {
 public:
  void OnRemoteStreamPlayoutData(AudioFrame*, std::string const&) override { ++frames; }
  int frames = 0;
};

// A host's per-user PCM callback survives a remote mute: nothing is
// delivered while muted, and delivery resumes after the unmute.
TEST(RTCJitterBufferDelayTest, PerUserPcmResumesAfterMuteAndUnmute) {
  CallReceiver rx;
  auto pcm = std::make_shared<CountingPcm>();
  rx.jb_->SetDataCallback(pcm);
  SendSteadily(rx, 0, 299);
  rx.RunUntil(2000);
  const int before = pcm->frames;
  EXPECT_GT(before, 100);
  rx.jb_->MuteAudio(true);
  rx.RunUntil(3000);
  EXPECT_EQ(pcm->frames, before);
  rx.jb_->MuteAudio(false);
  rx.RunUntil(4000);
  EXPECT_GT(pcm->frames, before + 90);
}

}  // namespace
}  // namespace zvmorvik::audio
