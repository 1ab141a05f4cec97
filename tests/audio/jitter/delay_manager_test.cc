// Tick timer, buffer level filter, delay peak detector and delay manager.
#include "audio/jitter/delay_manager.h"

#include <gtest/gtest.h>

#include "audio/jitter/buffer_level_filter.h"
#include "audio/jitter/delay_peak_detector.h"
#include "audio/jitter/tick_timer.h"
#include "base/log/zvc_log.h"
#include "audio/codec/codec_test_util.h"

namespace zvmorvik {
namespace {

TEST(TickTimerTest, StopwatchAndCountdownCountTicks) {
  TickTimer timer;
  auto sw = timer.GetNewStopwatch();
  auto cd = timer.GetNewCountdown(3);
  timer.Increment(2);
  EXPECT_EQ(sw->ElapsedTicks(), 2u);
  EXPECT_EQ(sw->ElapsedMs(), 20u);
  EXPECT_FALSE(cd->Finished());
  timer.Increment();
  EXPECT_TRUE(cd->Finished());
  TickTimer huge(1000);
  auto sw2 = huge.GetNewStopwatch();
  huge.Increment(UINT64_MAX / 10);
  EXPECT_EQ(sw2->ElapsedMs(), UINT64_MAX);  // saturates
}

TEST(BufferLevelFilterTest, SmoothsTowardsLevelAndSubtractsStretchedSamples) {
  BufferLevelFilter f;
  for (int i = 0; i < 2000; ++i) f.Update(4, 0, 960);
  // Settles a little under 4 packets: the Q8 product truncates.
  EXPECT_GT(f.filtered_current_level(), 900);
  EXPECT_LE(f.filtered_current_level(), 4 * 256);
  // Accelerate removed half a packet: the level drops by 128 at once.
  const int before = f.filtered_current_level();
  f.Update(4, 480, 960);
  EXPECT_NEAR(f.filtered_current_level(), before - 128, 2);
  f.Update(0, 960 * 100, 960);
  EXPECT_EQ(f.filtered_current_level(), 0);  // never below 0
}

TEST(BufferLevelFilterTest, FactorFollowsTarget) {
  struct Case {
    int target;
    int level_after_one_update;  // from 0 with 10 packets: (256 - factor) * 10
  } cases[] = {{1, 50}, {3, 40}, {7, 30}, {8, 20}};
  for (const auto& c : cases) {
    BufferLevelFilter f;
    f.SetTargetBufferLevel(c.target);
    f.Update(10, 0, 960);
    EXPECT_EQ(f.filtered_current_level(), c.level_after_one_update) << c.target;
  }
}

// A peak detector steered by the test.
class FakePeakDetector : public DelayPeakDetector {
 public:
  explicit FakePeakDetector(const TickTimer* t) : DelayPeakDetector(t) {}
  bool Update(int, int) override { return peak; }
  int MaxPeakHeight() const override { return height; }
  bool peak_found() const override { return peak; }
  bool peak = false;
  int height = -1;
};

class DelayManagerTest : public ::testing::Test {
 protected:
  TickTimer timer_;
  DelayPeakDetector detector_{&timer_};
  DelayManager dm_{60, &detector_, &timer_};

  // One packet of `ms` every `ms` for n packets starting at seq.
  void Feed(int n, int ms, uint16_t& seq, uint32_t& ts) {
    for (int i = 0; i < n; ++i) {
      timer_.Increment(ms / 10);
      dm_.Update(++seq, ts += 48 * ms, 48000);
    }
  }
};

TEST_F(DelayManagerTest, LimitsAfterResetAndPacketLength) {
  int lo = 0, hi = 0;
  EXPECT_EQ(dm_.TargetLevel(), 1024);
  dm_.BufferLimits(&lo, &hi);
  EXPECT_EQ(lo, 768);
  EXPECT_EQ(hi, 33535);
  EXPECT_EQ(dm_.SetPacketAudioLength(20), 0);
  dm_.BufferLimits(&lo, &hi);
  EXPECT_EQ(lo, 768);
  EXPECT_EQ(hi, 1024);
  EXPECT_EQ(dm_.SetPacketAudioLength(0), -1);
  EXPECT_EQ(dm_.Update(1, 1, 0), -1);
}

TEST_F(DelayManagerTest, SteadyArrivalsLowerTargetAndJitterRaisesIt) {
  dm_.SetPacketAudioLength(20);
  uint16_t seq = 0;
  uint32_t ts = 0;
  dm_.Update(seq, ts, 48000);
  Feed(500, 20, seq, ts);
  EXPECT_EQ(dm_.base_target_level(), 1);
  EXPECT_EQ(dm_.TargetLevel(), 256);
  // Every 5th packet 100 ms late, the rest bunched: the target grows.
  for (int i = 0; i < 2000; ++i) {
    timer_.Increment(i % 5 == 0 ? 10 : 1);
    dm_.Update(++seq, ts += 960, 48000);
  }
  EXPECT_GE(dm_.base_target_level(), 5);
  EXPECT_GT(dm_.TargetLevel(), 256);
  EXPECT_GE(dm_.iat_vector()[5], dm_.iat_vector()[3]);
}

TEST_F(DelayManagerTest, SequenceGapsAndReorderingAdjustIat) {
  dm_.SetPacketAudioLength(20);
  uint16_t seq = 100;
  uint32_t ts = 0;
  dm_.Update(seq, ts, 48000);
  Feed(300, 20, seq, ts);
  // 3 lost packets with an 80 ms arrival gap: IAT 4 - 3 = 1, not a peak.
  const int bin1 = dm_.iat_vector()[1];
  timer_.Increment(8);
  seq += 4;
  ts += 4 * 960;
  dm_.Update(seq, ts, 48000);
  EXPECT_GT(dm_.iat_vector()[1], bin1 * 9 / 10);
  // A late packet two behind arrives at once: IAT 0 + 3.
  const int bin3 = dm_.iat_vector()[3];
  dm_.Update(static_cast<uint16_t>(seq - 2), ts - 2 * 960, 48000);
  EXPECT_GT(dm_.iat_vector()[3], bin3);
}

TEST_F(DelayManagerTest, LimitProbabilityBounds) {
  kivo::test::CodecLogCapture capture;
  dm_.SetLimitProbability(0.5f);
  dm_.SetLimitProbability(0.995f);
  const auto refused = capture.Find("set limit probability with invalid");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].level, kLevelWarn);
  EXPECT_EQ(dm_.CalculateTargetLevel(1), 1024);  // default 1/20: 4 packets after reset
  dm_.SetLimitProbability(0.95f);
  EXPECT_EQ(dm_.CalculateTargetLevel(1), 1024);
  dm_.SetLimitProbability(0.9f);
  EXPECT_EQ(dm_.CalculateTargetLevel(1), 768);
}

TEST(DelayManagerPeakTest, PeaksRaiseTargetSoftened) {
  TickTimer timer;
  FakePeakDetector peaks(&timer);
  DelayManager dm(60, &peaks, &timer);
  dm.SetLimitProbability(0.9f);  // base level 3 after reset
  peaks.peak = true;
  struct Case {
    int height;
    int expected_packets;
  } cases[] = {{12, 9}, {5, 5}, {9, 7}, {2, 3}};
  for (const auto& c : cases) {
    peaks.height = c.height;
    EXPECT_EQ(dm.CalculateTargetLevel(1), c.expected_packets * 256) << c.height;
    EXPECT_EQ(dm.base_target_level(), 3);
  }
  // The expiry horizon shrinks by the softened peak: (12 - 3) * 20 / 1.5.
  dm.SetPacketAudioLength(20);
  peaks.height = 12;
  EXPECT_EQ(dm.GetExpiredDuration(), 300 - 120);
  peaks.peak = false;
  EXPECT_EQ(dm.GetExpiredDuration(), 300);
}

TEST_F(DelayManagerTest, MaximumDelayCapsTargetAtThreeQuartersOfBuffer) {
  dm_.SetPacketAudioLength(20);
  EXPECT_TRUE(dm_.SetMaximumDelay(1200));
  EXPECT_EQ(dm_.max_packets_in_buffer(), 60u);
  EXPECT_TRUE(dm_.SetMinimumDelay(900));  // 45 packets = 3/4 of 60
  EXPECT_FALSE(dm_.SetMinimumDelay(901));
  EXPECT_FALSE(dm_.SetMaximumDelay(800));  // below the minimum
  uint16_t seq = 0;
  uint32_t ts = 0;
  dm_.Update(seq, ts, 48000);
  Feed(3, 20, seq, ts);
  EXPECT_EQ(dm_.TargetLevel(), 11520);
  dm_.SetAVSyncDelay(400);
  Feed(1, 20, seq, ts);
  EXPECT_EQ(dm_.NetTargetLevel(), 11520);
  EXPECT_EQ(dm_.TargetLevel(), 11520);  // sync delay is capped the same way
  EXPECT_TRUE(dm_.SetMinimumDelay(0));
  dm_.SetAVSyncDelay(100);
  Feed(200, 20, seq, ts);
  EXPECT_EQ(dm_.TargetLevel() - dm_.NetTargetLevel(), 5 * 256);
}

TEST_F(DelayManagerTest, ExpiredDurationAndMinTargetLevel) {
  dm_.SetPacketAudioLength(20);
  dm_.SetMaximumDelay(1000);
  dm_.SetExpiredDuration(800);
  EXPECT_EQ(dm_.GetExpiredDuration(), 800);
  dm_.SetExpiredDuration(801);
  dm_.SetExpiredDuration(-1);
  EXPECT_EQ(dm_.GetExpiredDuration(), 800);
  struct Case {
    int level, min_ms;
  } cases[] = {{1, 80}, {9, 110}, {19, 150}, {29, 200}, {39, 250}, {49, 300}, {50, 350}};
  for (const auto& c : cases) {
    dm_.ResetMinTargetLevel(c.level);
    EXPECT_EQ(dm_.minimum_delay_ms(), c.min_ms) << c.level;
  }
}

TEST(DelayPeakDetectorTest, RecurringPeaksAreFoundAndLongQuietResets) {
  TickTimer timer;
  DelayPeakDetector d(&timer);
  d.SetPacketAudioLength(20);  // threshold 3
  EXPECT_FALSE(d.Update(10, 2));
  for (int i = 0; i < 2; ++i) {
    timer.Increment(100);  // 1 s apart
    d.Update(10 + i, 2);
  }
  EXPECT_TRUE(d.peak_found());
  EXPECT_EQ(d.MaxPeakHeight(), 11);
  EXPECT_EQ(d.MaxPeakPeriod(), 1000u);
  d.SetSensitivityFactor(2.0f, 6.0f);  // keep factor out of range: stays 2
  EXPECT_EQ(d.MaxPeakHeight(), 22);
  timer.Increment(201);  // beyond 2 x the longest period
  EXPECT_FALSE(d.Update(1, 2));
  timer.Increment(2000);  // > 20 s since the last peak: the network changed
  d.Update(10, 2);
  EXPECT_EQ(d.MaxPeakPeriod(), 0u);
  EXPECT_FALSE(d.peak_found());
}

// A gap taken back (its backlog was dropped as stale) leaves the detector as
// it was before the gap: the peak it recorded and the period stopwatch it
// started go; earlier peaks stay. Only the latest gap, once, and only soon.
TEST(DelayPeakDetectorTest, TheLatestGapCanBeTakenBackSoonAndOnce) {
  TickTimer timer;
  DelayPeakDetector d(&timer);
  d.SetPacketAudioLength(20);
  EXPECT_FALSE(d.ForgetLatestPeak(1000));  // nothing seen yet
  d.Update(10, 2);                          // starts the period stopwatch
  timer.Increment(100);
  d.Update(12, 2);                          // first peak, 1 s
  timer.Increment(100);
  EXPECT_TRUE(d.Update(30, 2));             // second peak: found
  EXPECT_EQ(d.MaxPeakHeight(), 30);
  timer.Increment(5);
  EXPECT_TRUE(d.ForgetLatestPeak(1000));
  EXPECT_FALSE(d.peak_found());
  EXPECT_EQ(d.MaxPeakHeight(), 12);
  EXPECT_EQ(d.MaxPeakPeriod(), 1000u);
  EXPECT_FALSE(d.ForgetLatestPeak(1000));  // once
  // The stopwatch is back at the first peak: the next peak's period counts
  // from there.
  timer.Increment(95);
  EXPECT_TRUE(d.Update(20, 2));
  EXPECT_EQ(d.MaxPeakPeriod(), 2000u);
  // Too old to take back.
  timer.Increment(150);
  EXPECT_FALSE(d.ForgetLatestPeak(1000));
  EXPECT_EQ(d.MaxPeakHeight(), 20);
  // The very first gap taken back leaves no stopwatch behind.
  DelayPeakDetector fresh(&timer);
  fresh.SetPacketAudioLength(20);
  fresh.Update(10, 2);
  EXPECT_TRUE(fresh.ForgetLatestPeak(1000));
  timer.Increment(100);
  fresh.Update(10, 2);  // starts the stopwatch again, records nothing
  EXPECT_EQ(fresh.MaxPeakPeriod(), 0u);
}

// The delay a call's buffer aims at comes back down once the link is clean
// again: after a stall of the relay (5 s without packets, then the backlog
// in one burst) and after a spell of periodic hiccups (the sender's or the
// relay's thread held up 120 ms every 7 s, its packets then arriving at
// once). Simulated arrivals on the buffer's tick clock (10 ms per tick),
// with the room's equaliser settings (peak height factor 3, period factor
// 1, 95 % of the arrival gaps) and a 60 ms minimum.
class DelayComesBackTest : public ::testing::Test {
 protected:
  DelayComesBackTest() {
    detector_.SetSensitivityFactor(3.0f, 1.0f);
    dm_.SetPacketAudioLength(20);
    dm_.SetMaximumDelay(1600);
    dm_.SetMinimumDelay(60);
    dm_.SetLimitProbability(0.95f);
    dm_.Update(seq_, ts_, 48000);
  }
  // Packets sent every 20 ms for `ms`, each arriving on time.
  void Clean(int ms) {
    for (int t = 0; t < ms; t += 20) Arrive(2);
  }
  // The next packet arrives `ticks` ticks after the previous one.
  void Arrive(int ticks) {
    timer_.Increment(ticks);
    dm_.Update(++seq_, ts_ += 960, 48000);
  }
  // Nothing arrives for `ms`; then everything sent meanwhile arrives at once.
  void Stall(int ms) {
    timer_.Increment(ms / 10);
    for (int t = 0; t < ms; t += 20) Arrive(0);
  }
  // The relay stops for `ms` and then drops what waited longer than
  // `kept_ms`, relaying the rest at once.
  void StallDropping(int ms, int kept_ms) {
    timer_.Increment(ms / 10);
    const int dropped = (ms - kept_ms) / 20;
    seq_ = static_cast<uint16_t>(seq_ + dropped);
    ts_ += 960 * dropped;
    for (int t = 0; t < kept_ms; t += 20) Arrive(0);
  }
  int TargetMs() const { return dm_.TargetLevel() * 20 / 256; }

  TickTimer timer_;
  DelayPeakDetector detector_{&timer_};
  DelayManager dm_{80, &detector_, &timer_};
  uint16_t seq_ = 0;
  uint32_t ts_ = 0;
};

TEST_F(DelayComesBackTest, AfterAStall) {
  Clean(60000);
  const int clean = TargetMs();
  Stall(5000);
  int highest = TargetMs();
  for (int s = 0; s < 60; ++s) {
    Clean(1000);
    highest = std::max(highest, TargetMs());
  }
  EXPECT_LE(TargetMs(), clean) << "highest after the stall " << highest << " ms";
}

TEST_F(DelayComesBackTest, AfterAStallWhoseBacklogTheRelayDropped) {
  Clean(60000);
  const int clean = TargetMs();
  StallDropping(5000, 500);
  std::vector<int> after;
  for (int s = 0; s < 60; ++s) {
    Clean(1000);
    after.push_back(TargetMs());
  }
  EXPECT_LE(after.back(), clean);
}

TEST_F(DelayComesBackTest, AfterPeriodicHiccups) {
  Clean(30000);
  const int clean = TargetMs();
  for (int i = 0; i < 30; ++i) {  // 210 s of hiccups
    Clean(6880);
    Stall(120);
  }
  const int during = TargetMs();
  std::vector<int> after;
  for (int s = 0; s < 90; ++s) {
    Clean(1000);
    after.push_back(TargetMs());
  }
  EXPECT_GT(during, clean) << "the hiccups raise the target";
  EXPECT_LE(after.back(), clean);
}

}  // namespace
}  // namespace zvmorvik
