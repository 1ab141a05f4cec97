// What delay the adaptive buffer costs a call, read on the fake clock: a
// sender's 20 ms Opus packets reach the buffer at their arrival times and
// the buffer is read every 10 ms. The delay of a pass is the time since the
// packet it plays was sent (each packet's timestamp_ms is its send time
// plus 1000 ms), so a backlog, a replay or a repair floor shows as
// milliseconds a listener waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "audio/engine/audio_data_callbacks.h"
#include "audio/engine/audio_statistics.h"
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
    // And its network equaliser: expiry 1500 ms, peak height factor 3.0,
    // peak period factor 1.0, 95 % of the arrival gaps.
    jb_->SetNetEQParams({1500, 3.0f, 1.0f, 0.95f});
    jb_->SetCallback(self_);
    jb_->SetStatistics(stats_);
    if (fast) fast_ = static_cast<FastRTCAudioJitterBuffer*>(jb_.get());
  }
  // The cache bounds the engine gives every low-latency user.
  void UseLowLatencyCache() { jb_->SetCustomCacheParams(20, 60); }
  ~CallReceiver() override { SetClockSourceForTesting(nullptr); }

  void OnAudioFirstPlay(const std::string&) override {}
  void OnRequestNack(const std::string&, const std::vector<uint32_t>& seqs) override {
    if (on_nack) on_nack(seqs);
  }

  // Packet `index` is sent at index × 20 ms; it arrives `at` ms. Packets
  // are packed as they are scheduled (in the order sent): the packager
  // numbers its timestamps in call order.
  void Deliver(size_t index, int at_ms) {
    Pack(index);
    arrivals_.emplace(at_ms, Arrival{index, Arrival::kFirst});
  }
  // The very bytes of packet `index` (sent earlier) arrive again `at` ms.
  void Replay(size_t index, int at_ms) { arrivals_.emplace(at_ms, Arrival{index, Arrival::kReplay}); }
  // Packet `index` arrives `at` ms, resent by the sender on request.
  void Resend(size_t index, int at_ms) { arrivals_.emplace(at_ms, Arrival{index, Arrival::kResent}); }
  // Packet `index` is sent (at `at` ms) but lost on the way.
  void Lose(size_t index, int at_ms) {
    Pack(index);
    arrivals_.emplace(at_ms, Arrival{index, Arrival::kLost});
  }
  // Packs every packet up to `index` not packed yet, in order: the packager
  // numbers its timestamps by call, and the sender's timeline runs on
  // through packets that were never sent.
  void Pack(size_t index) {
    for (; packed_ <= index; ++packed_) PackOne(packed_);
  }
  void PackOne(size_t index) {
    std::unique_ptr<AudioFrame> f(source_.Ulma(index));
    auto copy = std::make_unique<AudioFrame>(f->length);
    copy->AppendData(f->data, f->length);
    copy->timestamp_ms = f->timestamp_ms;
    copy->seq = f->seq;
    copy->packet_type = f->packet_type;
    copy->source_kind = f->source_kind;
    copy->has_ulma_header = f->has_ulma_header;
    sent_[index] = std::move(copy);
  }
  // The transport's round trip, handed to the buffer every second as the
  // heartbeat does, the first time `first_heartbeat_ms` into the call; 0
  // sends none.
  int heartbeat_rtt_ms = 0;
  int first_heartbeat_ms = 0;
  // The report thread's tick, which closes a due 2 s interval; 0: only the
  // heartbeat closes them.
  int report_period_ms = 0;
  // The reads begin this late (a device that starts or restarts late):
  // packets arrive and wait until then.
  int first_read_ms = 0;
  // No reads in [from, until) (the device stopped or interrupted) while
  // packets are written as they arrive.
  int reads_paused_from_ms = -1;
  int reads_paused_until_ms = -1;

  // Runs the clock up to `until_ms`: arrivals, then one 10 ms read. Each
  // read's delay (ms) and whether it concealed are kept.
  void RunUntil(int until_ms) {
    for (; now_ms_ < until_ms; now_ms_ += 10) {
      // The report thread closes a due statistics interval on its own tick.
      if (report_period_ms > 0 && now_ms_ % report_period_ms == 0) stats_->GetStatus(2);
      if (heartbeat_rtt_ms > 0 && now_ms_ >= first_heartbeat_ms && (now_ms_ - first_heartbeat_ms) % 1000 == 0) {
        // The report thread closes a 2 s statistics interval when it is due;
        // the heartbeat hands the buffer the last closed one's loss figures.
        stats_->GetStatus(2);
        jb_->SetRTTAndUpdateNetEQ(heartbeat_rtt_ms);
      }
      while (!arrivals_.empty() && arrivals_.begin()->first <= now_ms_) {
        const Arrival a = arrivals_.begin()->second;
        arrivals_.erase(arrivals_.begin());
        if (a.kind == Arrival::kLost) continue;
        const AudioFrame& old = *sent_.at(a.index);
        AudioFrame* f = new AudioFrame(old.length);
        f->AppendData(old.data, old.length);
        f->timestamp_ms = old.timestamp_ms;
        f->seq = old.seq;
        f->packet_type = a.kind == Arrival::kResent ? 3 : old.packet_type;
        f->source_kind = old.source_kind;
        f->has_ulma_header = old.has_ulma_header;
        jb_->WriteData(f);
      }
      clock_.AdvanceMs(10);
      if (now_ms_ < first_read_ms) continue;
      if (now_ms_ >= reads_paused_from_ms && now_ms_ < reads_paused_until_ms) continue;
      AudioFrame out;
      out.sample_rate = 48000;
      out.channels = 1;
      out.bits_per_sample = 16;
      out.frame_len_ms = 10;
      const int bytes = jb_->ReadData(&out, nullptr);
      // The low-latency buffer lets its decoder conceal a whole 20 ms pass
      // (the adaptive one expands).
      const bool concealed = bytes <= 0 || (fast_ ? fast_->GetLastPass().operation == kExpand
                                                  : jb_->GetState().last_mode == kModeExpand);
      Pass pass;
      pass.t_ms = now_ms_;
      pass.concealed = concealed;
      pass.delay_ms = out.timestamp_ms >= 1000 ? now_ms_ - SentMs(out.timestamp_ms) : -1;
      pass.stamp_ms = out.timestamp_ms;
      AudioSyncInfo sync;
      jb_->GetSyncInfo(sync);
      pass.target_ms = static_cast<int>(sync.target_delay_ms.load());
      passes.push_back(pass);
    }
  }

  // The reading side stops for `ms` (a frozen process): the clock runs on
  // without reads. What arrives meanwhile is handed over at the next read.
  void Freeze(int ms) {
    clock_.AdvanceMs(ms);
    now_ms_ += ms;
  }

  // When the packet stamped `timestamp_ms` left the sender: 20 ms a packet,
  // and `sender_pause_ms` later from packet `sender_pause_index` on (a
  // sender that stopped encoding meanwhile and numbers on without a gap).
  int SentMs(uint32_t timestamp_ms) const {
    const auto index = static_cast<size_t>((timestamp_ms - 1000) / 20);
    return static_cast<int>(timestamp_ms - 1000) + (index >= sender_pause_index ? sender_pause_ms : 0);
  }
  size_t sender_pause_index = SIZE_MAX;
  int sender_pause_ms = 0;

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
  int MaxTarget(int from_ms, int to_ms) const {
    int most = 0;
    for (const Pass& p : passes) {
      if (p.t_ms >= from_ms && p.t_ms < to_ms) most = std::max(most, p.target_ms);
    }
    return most;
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
    int target_ms = 0;  // the buffer's target after the pass
    uint32_t stamp_ms = 0;  // the stamp of the packet the pass played
  };
  std::vector<Pass> passes;
  std::function<void(const std::vector<uint32_t>&)> on_nack;
  // The buffer's events come here; it holds them weakly.
  std::shared_ptr<AudioJitterBufferCallback> self_{this, [](AudioJitterBufferCallback*) {}};
  FakeClock clock_;
  std::shared_ptr<RemoteAudioStatistics> stats_ = std::make_shared<RemoteAudioStatistics>("talker");
  StreamSelector selector_;
  std::unique_ptr<RTCAudioJitterBuffer> jb_;
  FastRTCAudioJitterBuffer* fast_ = nullptr;  // jb_, when it is the low-latency buffer
  OpusPacketSource source_;
  struct Arrival {
    size_t index;
    enum Kind { kFirst, kReplay, kResent, kLost } kind;
  };
  std::multimap<int, Arrival> arrivals_;
  std::map<size_t, std::unique_ptr<AudioFrame>> sent_;  // each packet as first sent
  size_t packed_ = 0;  // packets packed so far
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

// A relay stopped for 3 s (its sockets unread) and then let go: the held
// packets arrive in one burst, most of them too old to play. The gap before
// them measured the relay's stop, not the link, so it is no delay peak: the
// delay is back at its pre-stall value within 2 s of the stall's end and the
// target never climbs towards seconds. Stalls recur as they do on a shared
// machine, one every 6 s. The parameters: how much of the held backlog the
// relay still forwards (the local room service drops media that waited in
// its socket for more than 500 ms), and over how many ms the burst arrives
// (a relay that reseals packet by packet lets the receiver read between
// them).
struct Backlog {
  int forwarded_ms;
  int spread_ms;
};
class RelayStallTest : public ::testing::TestWithParam<Backlog> {};

TEST_P(RelayStallTest, RecurringStallsAreNoDelayPeaks) {
  const int forwarded_ms = GetParam().forwarded_ms, spread_ms = GetParam().spread_ms;
  CallReceiver rx;
  // The loopback relay's round trip, reported every second with the loss
  // figures of the last statistics interval, as a call's heartbeat does.
  rx.heartbeat_rtt_ms = 1;
  rx.first_heartbeat_ms = 500;
  SendSteadily(rx, 0, 199);  // 0 .. 4 s
  size_t next = 200;
  for (int stall = 0; stall < 3; ++stall) {
    const int stop_ms = static_cast<int>(next * 20), resume_ms = stop_ms + 3000;
    const size_t first = next;
    for (; next * 20 < static_cast<size_t>(resume_ms); ++next) {
      const int sent_ms = static_cast<int>(next * 20);
      if (sent_ms < resume_ms - forwarded_ms) continue;
      rx.Deliver(next, resume_ms + spread_ms * static_cast<int>(next - first) / 150);
    }
    const size_t until = next + 150;  // 3 s of steady packets
    SendSteadily(rx, next, until - 1);
    next = until;
  }
  SendSteadily(rx, next, next + 199);
  rx.RunUntil(static_cast<int>((next + 200) * 20));
  const double before = rx.MeanDelay(2000, 4000);
  ASSERT_GT(before, 0);
  for (int stall = 0; stall < 3; ++stall) {
    const int resume_ms = 4000 + stall * 6000 + 3000;
    const double after = rx.MeanDelay(resume_ms + 2000, resume_ms + 3000);
    EXPECT_LT(std::abs(after - before), 20) << "stall " << stall << ": " << after << " ms after, " << before
                                            << " ms before";
  }
  EXPECT_LE(rx.MaxTarget(0, static_cast<int>(next * 20)), 300);
}

INSTANTIATE_TEST_SUITE_P(Backlogs, RelayStallTest,
                         ::testing::Values(Backlog{3000, 0}, Backlog{500, 0}, Backlog{500, 30}, Backlog{3000, 30}));

// A receiver frozen for 3 s (its process stopped): its socket queue keeps
// the first 1.3 s of what was sent meanwhile and drops the rest, and the
// whole queue is read at once when it runs again, with the live packets
// right behind. Played in order the queue would keep the call over a second
// late while accelerate wins it back over many seconds; the reads' own gap
// marks it as a stall's backlog, and the delay is back within 2 s.
TEST(RTCJitterBufferDelayTest, AFrozenReceiversQueuedBacklogIsCaughtUp) {
  CallReceiver rx;
  rx.heartbeat_rtt_ms = 1;
  rx.first_heartbeat_ms = 450;
  SendSteadily(rx, 0, 399);                                     // 0 .. 8 s
  for (size_t i = 400; i < 465; ++i) rx.Deliver(i, 11000);      // queued
  SendSteadily(rx, 550, 999);                                   // 11 .. 20 s
  rx.RunUntil(8000);
  rx.Freeze(3000);
  rx.RunUntil(20000);
  const double before = rx.MeanDelay(5000, 8000);
  ASSERT_GT(before, 0);
  SCOPED_TRACE(::testing::Message() << "before " << before << " ms; 11-13 s " << rx.MeanDelay(11000, 13000)
                                    << " ms; target after " << rx.MaxTarget(11000, 20000) << " ms");
  EXPECT_LT(std::abs(rx.MeanDelay(13000, 20000) - before), 40);
  EXPECT_LE(rx.MaxTarget(11000, 20000), 200);
  EXPECT_LT(rx.ConcealedShare(13000, 20000), 0.01);
}

// A buffer whose first read comes long after its first packet (the device
// started late, or was restarted as the last remote party left and the
// party entered again): the packets that waited are a backlog like a
// frozen reader's. Played in order they would keep the call that late while
// accelerate wins it back over seconds; caught up, the call plays as one
// whose reads began at once. A first read right after the packets came
// plays them all (a buffer filled ahead of time).
TEST(RTCJitterBufferDelayTest, PacketsWaitingForALateFirstReadAreCaughtUp) {
  // One receiver at a time: each runs the process's clock.
  auto run = [](int first_read_ms) {
    auto rx = std::make_unique<CallReceiver>();
    rx->heartbeat_rtt_ms = 1;
    rx->first_heartbeat_ms = 450;
    rx->first_read_ms = first_read_ms;
    SendSteadily(*rx, 0, 299);  // 0 .. 6 s
    rx->RunUntil(6000);
    return rx;
  };
  const double reference = run(0)->MeanDelay(3000, 6000);
  ASSERT_GT(reference, 0);
  for (int late_ms : {150, 600, 1000}) {
    SCOPED_TRACE(::testing::Message() << "first read " << late_ms << " ms after the first packet; " << reference
                                      << " ms reading at once");
    auto rx = run(late_ms);
    const double first = rx->MeanDelay(late_ms + 100, late_ms + 500);
    const double settled = rx->MeanDelay(late_ms + 2000, 6000);
    if (late_ms < 300) {
      // Buffered ahead of time: the first packets play, and accelerate
      // takes the surplus back.
      EXPECT_GT(first, reference + late_ms / 2);
    } else {
      EXPECT_LT(first, reference + 60) << "the waiting packets played " << first << " ms late";
    }
    EXPECT_LT(std::abs(settled - reference), 20);
    EXPECT_LT(rx->ConcealedShare(late_ms + 200, 6000), 0.01);
  }
}

// A call on a clean link plays at its small minimum cache. When 10 % of the
// packets go missing the buffer asks for each of them, makes room for the
// retransmission (which comes back one round trip after the request) and
// plays the repaired stream; once the link is clean again it comes back
// down. The parameter is the link's round trip in ms (1: the loopback
// relay, whose repairs were measured back in 1-11 ms).
class RepairAtSmallCacheTest : public ::testing::TestWithParam<int> {};

TEST_P(RepairAtSmallCacheTest, LostPacketsAreAskedForRepairedAndTheDelayComesBack) {
  const int rtt_ms = GetParam();
  CallReceiver rx;
  rx.heartbeat_rtt_ms = rtt_ms;
  std::set<size_t> lost;
  std::mt19937 random(121);
  for (size_t i = 0; i < 2750; ++i) {  // 0 .. 55 s; 10 % lost from 3 to 23 s
    const int at = static_cast<int>(i * 20) + 1;
    if (at >= 3000 && at < 23000 && random() % 10 == 0) {
      rx.Lose(i, at);
      lost.insert(i);
    } else {
      rx.Deliver(i, at);
    }
  }
  std::set<size_t> asked;
  rx.on_nack = [&](const std::vector<uint32_t>& seqs) {
    for (uint32_t seq : seqs) {
      asked.insert(seq);
      if (lost.count(seq) != 0) rx.Resend(seq, rx.now_ms_ + rtt_ms);
    }
  };
  rx.RunUntil(55000);

  const double clean = rx.MeanDelay(1000, 3000);
  ASSERT_GT(clean, 0);
  EXPECT_LT(clean, 80) << "a clean link settles at the small minimum";
  // Every loss after the first second of it is asked for and repaired.
  size_t missed = 0;
  for (size_t i : lost) missed += i * 20 >= 4000 && asked.count(i) == 0;
  EXPECT_EQ(missed, 0u) << "of " << lost.size() << " lost packets";
  EXPECT_LT(rx.ConcealedShare(4000, 23000), 0.005);
  EXPECT_LT(rx.MeanDelay(4000, 23000), clean + rtt_ms + 100) << "clean " << clean << " ms";
  // Clean again: back at the small minimum, without a dropout on the way.
  EXPECT_LT(rx.MeanDelay(50000, 55000), clean + 20);
  EXPECT_LT(rx.ConcealedShare(23000, 55000), 0.005);
}
INSTANTIATE_TEST_SUITE_P(RoundTrips, RepairAtSmallCacheTest, ::testing::Values(1, 50));

// Loss from the very first packet, as a call that starts on a lossy link:
// every packet is lost with the link's probability, and so is each resend
// (which comes back 5 ms after it was asked for, as through the loopback
// relay). The first packet plays at once, with nothing behind it, so the
// first losses play before they count as missing; they must still be seen
// as loss and, while the buffer grows to the repair floor, asked for at
// once. Before that, the first two seconds concealed 29-34 % at 30 % loss
// (now 4-8 %) and 3.5-6.5 % at 10 % (now 1.5 %); the settled share and
// delay are those of the repair floor either way.
// In a call the first heartbeat answer, and with it the round trip, comes
// 350-500 ms after the first packet: the cases with `first_heartbeat_ms`
// lost the first half second's repairs without it (of the first two
// seconds 5.5 % concealed at 10 % loss and 17.5 % at 30 %; now 2.5 % and
// 4 %, near what a round trip known from the start gives).
struct StartLoss {
  int loss_pct;
  uint32_t seed;
  int first_heartbeat_ms = 0;
};
class LossFromTheStartTest : public ::testing::TestWithParam<StartLoss> {};

TEST_P(LossFromTheStartTest, TheFirstSecondsAreRepairedLikeTheSettledCall) {
  const StartLoss p = GetParam();
  CallReceiver rx;
  rx.heartbeat_rtt_ms = 1;
  rx.first_heartbeat_ms = p.first_heartbeat_ms;
  std::mt19937 random(p.seed);
  auto lost_on_the_way = [&] { return static_cast<int>(random() % 100) < p.loss_pct; };
  std::set<size_t> missing;
  for (size_t i = 0; i < 1000; ++i) {  // 20 s
    const int at = static_cast<int>(i * 20) + 1;
    if (lost_on_the_way()) {
      rx.Lose(i, at);
      missing.insert(i);
    } else {
      rx.Deliver(i, at);
    }
  }
  rx.on_nack = [&](const std::vector<uint32_t>& seqs) {
    for (uint32_t seq : seqs) {
      if (missing.count(seq) == 0 || lost_on_the_way()) continue;
      missing.erase(seq);
      rx.Resend(seq, rx.now_ms_ + 5);
    }
  };
  rx.RunUntil(20000);
  const auto first = std::find_if(rx.passes.begin(), rx.passes.end(),
                                  [](const CallReceiver::Pass& pass) { return pass.delay_ms >= 0 && !pass.concealed; });
  ASSERT_NE(first, rx.passes.end());
  const int start = first->t_ms;
  const double settled = rx.ConcealedShare(5000, 20000);
  const double early = rx.ConcealedShare(start, start + 2000);
  SCOPED_TRACE(::testing::Message() << "first played at " << start << " ms; concealed in the first 2 s " << early
                                    << ", settled " << settled << "; delay settled " << rx.MeanDelay(5000, 20000)
                                    << " ms");
  EXPECT_LT(settled, 0.015);
  EXPECT_LT(early, settled + p.loss_pct * 0.003);
  EXPECT_LT(rx.MeanDelay(5000, 20000), 190);
}
INSTANTIATE_TEST_SUITE_P(LossRates, LossFromTheStartTest,
                         ::testing::Values(StartLoss{10, 1}, StartLoss{10, 2}, StartLoss{30, 1}, StartLoss{30, 2},
                                           StartLoss{30, 3}, StartLoss{10, 1, 450}, StartLoss{10, 2, 450},
                                           StartLoss{10, 9, 450}, StartLoss{30, 1, 450}, StartLoss{30, 2, 450}));

// A link that delays each packet by 40 ± 20 ms (drawn per packet, so
// packets overtake one another) and loses none. Late or reordered packets
// are no loss: the target follows the jitter the link has and stays at
// most 80 ms (before, one late packet in a statistics interval or one
// reordered packet taken for a gap raised the loss floor by 100 ms for
// 10-14 s: 4 of these 40 seeds held a 160 ms target and 133-137 ms of
// delay, where the others play at 60 ms and 95-98 ms).
class JitterIsNotLossTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(JitterIsNotLossTest, TargetFollowsTheJitterWithoutLossFloor) {
  CallReceiver rx;
  rx.heartbeat_rtt_ms = 1;
  rx.first_heartbeat_ms = 450;
  std::mt19937 random(GetParam());
  std::uniform_int_distribution<int> one_way(20, 60);
  constexpr size_t kPackets = 2000;  // 40 s
  for (size_t i = 0; i < kPackets; ++i) rx.Deliver(i, static_cast<int>(i * 20) + one_way(random));
  rx.RunUntil(static_cast<int>(kPackets * 20));
  SCOPED_TRACE(::testing::Message() << "delay " << rx.MeanDelay(2000, 40000) << " ms, concealed "
                                    << rx.ConcealedShare(2000, 40000));
  EXPECT_LE(rx.MaxTarget(0, 40000), 80);
  EXPECT_LT(rx.MeanDelay(2000, 40000), 130);
  EXPECT_LT(rx.ConcealedShare(2000, 40000), 0.02);
}
INSTANTIATE_TEST_SUITE_P(Seeds, JitterIsNotLossTest, ::testing::Range(1u, 41u));

// Real loss on the same jittery link still raises the floor: 5 % of the
// packets never come (no resend), and the target makes room for repairs.
TEST(RTCJitterBufferDelayTest, RealLossOnAJitteryLinkRaisesTheFloor) {
  CallReceiver rx;
  rx.heartbeat_rtt_ms = 1;
  rx.first_heartbeat_ms = 450;
  std::mt19937 random(11);
  std::uniform_int_distribution<int> one_way(20, 60);
  for (size_t i = 0; i < 1000; ++i) {
    const int at = static_cast<int>(i * 20) + one_way(random);
    if (i >= 250 && random() % 20 == 0) {
      rx.Lose(i, at);
    } else {
      rx.Deliver(i, at);
    }
  }
  rx.RunUntil(20000);
  EXPECT_LE(rx.MaxTarget(0, 4900), 80);
  EXPECT_GE(rx.MaxTarget(5000, 20000), 60 + 100);
}

// 150 packets captured ten seconds earlier and sent again at once are
// dropped by both real-time buffers: the delay and what plays do not move.
class ReplayTest : public ::testing::TestWithParam<bool> {};

TEST_P(ReplayTest, ReplayedOldPacketsAreDropped) {
  CallReceiver rx(GetParam());
  SendSteadily(rx, 0, 799);  // 0 .. 16 s
  for (size_t i = 0; i < 150; ++i) rx.Replay(i, 12000);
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

// Only the gap a receiver's mute leaves is taken for the mute's: a packet
// the link loses after it (here 700 ms after the unmute, once the relay's
// gap has closed) is a loss like any other and raises the delay floor.
TEST(RTCJitterBufferDelayTest, ALossAfterTheMutesGapIsStillLoss) {
  CallReceiver rx;
  rx.heartbeat_rtt_ms = 1;
  rx.first_heartbeat_ms = 550;
  std::set<uint32_t> asked;
  rx.on_nack = [&](const std::vector<uint32_t>& seqs) { asked.insert(seqs.begin(), seqs.end()); };
  // Muted from 4 s to 4.5 s; the relay forwards nothing from 4.3 s to 4.6 s,
  // and its first packet after that lands just before a request pass.
  SendSteadily(rx, 0, 214);
  rx.Pack(229);
  SendSteadily(rx, 230, 259, 11);
  rx.Lose(260, 5211);
  SendSteadily(rx, 261, 400, 11);
  rx.RunUntil(4000);
  rx.jb_->MuteAudio(true);
  rx.RunUntil(4500);
  rx.jb_->MuteAudio(false);
  rx.RunUntil(5200);
  // The packets number from 0, one per index.
  for (uint32_t i = 215; i < 230; ++i) EXPECT_EQ(asked.count(i), 0u) << "packet " << i << " of the mute's gap";
  EXPECT_EQ(rx.jb_->GetState().delay_floor_addition_ms, 0) << "the mute's gap read as loss";
  rx.RunUntil(6000);
  EXPECT_GE(rx.jb_->GetState().delay_floor_addition_ms, 100) << "the lost packet was not taken for loss";
}

// Every way the packets of a talking sender pause and come back while the
// receiving side keeps its buffer, through both real-time buffers (the
// adaptive one and the low-latency one with the engine's 20-60 ms cache):
// after the pause the delay is back at its level before it within 1.5 s,
// nothing from before the pause (or sent while the receiver had muted the
// sender, or held by a stopped relay) plays after it, none of the packets
// the pause never delivered is asked for, and the pause raises no loss
// floor.
enum class PauseRoute {
  // The receiver mutes the sender, as the room does it: the sender's audio
  // down stream is cancelled and the relay told so 300 ms later (not at all
  // when the unmute comes first); the unmute asks for it again, which the
  // relay follows 100 ms later. The sender goes on meanwhile, and resends
  // what it sent when asked (its history serves any request), a signalling
  // round trip later.
  kReceiverMute,
  // The sender stops encoding (its capture stopped or paused, a custom
  // capture that stops calling) and numbers on without a gap afterwards.
  kSenderStopsEncoding,
  // The sender encodes but sends nothing (its own mute with the stream
  // taken down): numbers and stamps skip the pause.
  kSenderSkipsPackets,
  // The receiver's playout stops (device stopped or interrupted) while
  // packets come on and are written as they arrive.
  kPlayoutStops,
  // The link goes away and comes back: the sender sends on into the void,
  // and resends what it still holds (2 s of history) when the receiver
  // asks for the gap afterwards.
  kLinkDown,
  // The relay stops forwarding (its sockets unread) and is let go: what
  // waited in its socket comes in one burst at the resume, the newest
  // 500 ms of it (the local room service drops media that waited longer).
  kRelayStops,
  // The receiving process is frozen (no reads, no writes): everything that
  // came meanwhile is written at once just before the first read after it.
  kReceiverFrozen,
};

struct PauseCase {
  PauseRoute route;
  int pause_ms;
  const char* name;
};

constexpr PauseCase kPauseCases[] = {
    {PauseRoute::kReceiverMute, 100, "ReceiverMuteTenthOfASecond"},
    {PauseRoute::kReceiverMute, 300, "ReceiverMuteThreeTenths"},
    {PauseRoute::kReceiverMute, 500, "ReceiverMuteHalfSecond"},
    {PauseRoute::kReceiverMute, 1000, "ReceiverMuteOneSecond"},
    {PauseRoute::kReceiverMute, 3000, "ReceiverMuteThreeSeconds"},
    {PauseRoute::kSenderStopsEncoding, 500, "SenderStopsEncodingHalfSecond"},
    {PauseRoute::kSenderStopsEncoding, 3000, "SenderStopsEncodingThreeSeconds"},
    {PauseRoute::kSenderSkipsPackets, 500, "SenderSkipsHalfSecond"},
    {PauseRoute::kSenderSkipsPackets, 3000, "SenderSkipsThreeSeconds"},
    {PauseRoute::kPlayoutStops, 500, "PlayoutStopsHalfSecond"},
    {PauseRoute::kPlayoutStops, 3000, "PlayoutStopsThreeSeconds"},
    {PauseRoute::kLinkDown, 500, "LinkDownHalfSecond"},
    {PauseRoute::kLinkDown, 3000, "LinkDownThreeSeconds"},
    {PauseRoute::kRelayStops, 500, "RelayStopsHalfSecond"},
    {PauseRoute::kRelayStops, 3000, "RelayStopsThreeSeconds"},
    {PauseRoute::kReceiverFrozen, 500, "ReceiverFrozenHalfSecond"},
    {PauseRoute::kReceiverFrozen, 3000, "ReceiverFrozenThreeSeconds"},
};

// (case, low-latency buffer)
class PacketPauseTest : public ::testing::TestWithParam<std::tuple<PauseCase, bool>> {
 protected:
  // The room's timing of a receiver's mute (see kReceiverMute).
  static constexpr int kRelayToldAfterMs = 300;
  static constexpr int kRelayFollowsUnmuteMs = 100;
  static constexpr int kResendRoundTripMs = 15;
  // The relay's first packet after the unmute lands just before one of the
  // buffer's 20 ms request passes, so the gap is seen before the pass merges
  // past it (the other phase sees it only once it has played over).
  static constexpr int kRelayedAgainLagMs = 11;
  // What a stopped relay still forwards of what waited for it.
  static constexpr int kRelayForwardsMs = 500;
};

TEST_P(PacketPauseTest, DelayIsBackAndNothingStalePlaysAfterThePause) {
  const PauseCase c = std::get<0>(GetParam());
  const bool fast = std::get<1>(GetParam());
  constexpr int kPauseAt = 8000;
  const int resume_at = kPauseAt + c.pause_ms;
  const int end = resume_at + 5000;
  const size_t pause_index = kPauseAt / 20, resume_index = static_cast<size_t>(resume_at / 20);
  CallReceiver rx(fast);
  if (fast) rx.UseLowLatencyCache();
  rx.heartbeat_rtt_ms = 1;
  rx.first_heartbeat_ms = 550;
  // Statistics intervals close on the report thread's tick, so one closes
  // and a heartbeat reads it during the pause.
  rx.report_period_ms = 100;
  SendSteadily(rx, 0, pause_index - 1);
  // The packets the pause never delivers (none of them is to be asked for).
  size_t gap_first = 0, gap_end = 0;
  switch (c.route) {
    case PauseRoute::kReceiverMute:
      if (c.pause_ms < kRelayToldAfterMs) {
        SendSteadily(rx, pause_index, static_cast<size_t>(end / 20));
      } else {
        const size_t stop_index = (kPauseAt + kRelayToldAfterMs) / 20;
        const size_t relayed_again_index = static_cast<size_t>((resume_at + kRelayFollowsUnmuteMs) / 20);
        SendSteadily(rx, pause_index, stop_index - 1);
        rx.Pack(relayed_again_index - 1);
        SendSteadily(rx, relayed_again_index, static_cast<size_t>(end / 20), kRelayedAgainLagMs);
        gap_first = stop_index, gap_end = relayed_again_index;
      }
      break;
    case PauseRoute::kSenderSkipsPackets:
      rx.Pack(resume_index - 1);
      SendSteadily(rx, resume_index, static_cast<size_t>(end / 20));
      gap_first = pause_index, gap_end = resume_index;
      break;
    case PauseRoute::kSenderStopsEncoding:
      rx.sender_pause_index = pause_index;
      rx.sender_pause_ms = c.pause_ms;
      for (size_t i = pause_index; i <= static_cast<size_t>((end - c.pause_ms) / 20); ++i) {
        rx.Deliver(i, static_cast<int>(i * 20) + c.pause_ms + 1);
      }
      break;
    case PauseRoute::kPlayoutStops:
      SendSteadily(rx, pause_index, static_cast<size_t>(end / 20));
      break;
    case PauseRoute::kLinkDown:
      for (size_t i = pause_index; i < resume_index; ++i) rx.Lose(i, static_cast<int>(i * 20) + 1);
      SendSteadily(rx, resume_index, static_cast<size_t>(end / 20));
      break;
    case PauseRoute::kRelayStops: {
      const size_t forwarded_index = static_cast<size_t>(std::max(resume_at - kRelayForwardsMs, kPauseAt) / 20);
      for (size_t i = pause_index; i < resume_index; ++i) {
        if (i < forwarded_index) {
          rx.Lose(i, static_cast<int>(i * 20) + 1);
        } else {
          rx.Deliver(i, resume_at);
        }
      }
      SendSteadily(rx, resume_index, static_cast<size_t>(end / 20));
      gap_first = pause_index, gap_end = forwarded_index;
      break;
    }
    case PauseRoute::kReceiverFrozen:
      SendSteadily(rx, pause_index, static_cast<size_t>(end / 20));
      break;
  }
  // The sender's history answers every request for what it sent.
  std::set<uint32_t> asked_after_resume;
  if (c.route == PauseRoute::kReceiverMute) {
    rx.on_nack = [&](const std::vector<uint32_t>& seqs) {
      for (uint32_t seq : seqs) {
        if (rx.now_ms_ >= resume_at) asked_after_resume.insert(seq);
        if (seq * 20 <= static_cast<uint32_t>(rx.now_ms_)) rx.Resend(seq, rx.now_ms_ + kResendRoundTripMs);
      }
    };
  }
  // Once the link is back: whatever the sender's 2 s history still holds.
  int resent = 0;
  if (c.route != PauseRoute::kReceiverMute) {
    rx.on_nack = [&](const std::vector<uint32_t>& seqs) {
      for (uint32_t seq : seqs) {
        if (rx.now_ms_ >= resume_at) asked_after_resume.insert(seq);
        const int sent = static_cast<int>(seq * 20);
        if (c.route == PauseRoute::kSenderSkipsPackets && seq >= gap_first && seq < gap_end) continue;
        if (rx.now_ms_ >= resume_at && sent <= rx.now_ms_ && rx.now_ms_ - sent <= 2000) {
          rx.Resend(seq, rx.now_ms_ + 1);
          ++resent;
        }
      }
    };
  }
  rx.RunUntil(kPauseAt);
  const int floor_before = rx.jb_->GetState().delay_floor_addition_ms;
  if (c.route == PauseRoute::kReceiverMute) rx.jb_->MuteAudio(true);
  if (c.route == PauseRoute::kPlayoutStops) {
    rx.reads_paused_from_ms = kPauseAt;
    rx.reads_paused_until_ms = resume_at;
  }
  if (c.route == PauseRoute::kReceiverFrozen) rx.Freeze(c.pause_ms);
  rx.RunUntil(resume_at);
  if (c.route == PauseRoute::kReceiverMute) rx.jb_->MuteAudio(false);
  rx.RunUntil(end);

  const double before = rx.MeanDelay(5000, kPauseAt);
  ASSERT_GT(before, 0);
  std::ostringstream track;
  for (int t = resume_at; t < end; t += 250) track << " " << static_cast<int>(rx.MeanDelay(t, t + 250));
  int asked_of_gap = 0;
  for (uint32_t seq : asked_after_resume) asked_of_gap += seq >= gap_first && seq < gap_end;
  SCOPED_TRACE(::testing::Message() << before << " ms before the pause; per 250 ms from the resume:" << track.str()
                                    << "; target after " << rx.MaxTarget(resume_at + 1500, end) << " ms; "
                                    << resent << " packets resent after the resume; " << asked_after_resume.size()
                                    << " asked for after it, " << asked_of_gap << " of the pause's gap");
  const double after = rx.MeanDelay(resume_at + 1500, end);
  EXPECT_LT(std::abs(after - before), 30);
  EXPECT_LT(rx.ConcealedShare(resume_at + 1500, end), 0.01);
  EXPECT_LE(rx.MaxTarget(resume_at + 1500, end), rx.MaxTarget(5000, kPauseAt)) << "the target rose after the pause";
  EXPECT_LE(rx.jb_->GetState().delay_floor_addition_ms, floor_before) << "the pause was counted as loss";
  EXPECT_EQ(asked_of_gap, 0) << "packets the pause never delivered were asked for";
  // Routes that deliver the pause's audio at the resume (a stopped relay's
  // burst, what came while the reads stopped) may play its newest part at
  // the call's delay; on the others nothing sent during the pause comes.
  const bool delivered_late = c.route == PauseRoute::kRelayStops || c.route == PauseRoute::kReceiverFrozen ||
                              c.route == PauseRoute::kPlayoutStops;
  if (!delivered_late) {
    // Stale audio: a packet sent before the resume heard after it. What was
    // still buffered when the pause began may finish playing.
    int stale = 0;
    for (const auto& p : rx.passes) {
      if (p.t_ms >= resume_at && !p.concealed && p.stamp_ms >= 1000 &&
          (p.stamp_ms - 1000) / 20 < (c.route == PauseRoute::kSenderStopsEncoding ? pause_index : resume_index)) {
        ++stale;
      }
    }
    EXPECT_LE(stale * 10, static_cast<int>(before) + 20) << stale << " passes of stale audio after the resume";
  }
  // Nothing heard after the resume comes later than the delay before it (a
  // repair of what the pause held back played late, a backlog, what was
  // decoded before the reads stopped).
  int latest = 0;
  for (const auto& p : rx.passes) {
    if (p.t_ms >= resume_at && !p.concealed && p.delay_ms >= 0) latest = std::max(latest, p.delay_ms);
  }
  EXPECT_LT(latest, before + 100) << "audio heard " << latest << " ms after it was sent";
}

INSTANTIATE_TEST_SUITE_P(
    Routes, PacketPauseTest, ::testing::Combine(::testing::ValuesIn(kPauseCases), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<PauseCase, bool>>& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "LowLatency" : "");
    });

}  // namespace
}  // namespace zvmorvik::audio
