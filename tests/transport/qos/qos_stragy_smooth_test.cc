// The smooth strategy: start values and setters, the redundancy bands, the
// audio decisions, the network limit and its trust in the receiver
// estimate, the history hand-over and range safety. Rounds are driven with
// the smoothed loss and filtered RTT set directly, on explicit times.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/status/zvc_status_module.h"
#include "base/time/zvc_clock.h"
#include "base/time/zvc_time.h"
#include "support/log_lines.h"
#include "transport/qos/kivo_qos_stragy_smooth.h"
#include "transport/qos/kivo_resolution_proxy.h"
#include "transport/qos/qos_recording_observer.h"

namespace zvmorvik {
namespace {

using kivo::test::LogLines;

using qos_test::kT0;
using qos_test::RecordingObserver;

// Drives rounds with the smoothed inputs set directly and opens the state
// the rules keep.
class SmoothProbe : public KIVOQosStragySmooth {
 public:
  using KIVOQosStragySmooth::KIVOQosStragySmooth;
  // The inputs go straight into the fields the round reads, so a loss of 30 is used as 30 at once,
  // without smoothing. A call without st puts default statistics in place of those from the round
  // before.
  void Round(int64_t now, uint32_t loss, int64_t rtt, const QosBitrateStatis& st = {}) {
    loss_ = loss;
    rtt_ = rtt;
    data_.statis = st;
    UpdateEstimate(now);
  }
  // Round does not write this field, so a test sets the estimate once and then runs its rounds on
  // it.
  void SetRemb(uint32_t bps) { remb_bitrate_ = bps; }
  using KIVOQosStragySmooth::audio_min_bitrate_;
  using KIVOQosStragySmooth::bandwidth_ok_;
  using KIVOQosStragySmooth::last_decrease_time_;
  using KIVOQosStragySmooth::last_increase_time_;
  using KIVOQosStragySmooth::last_limit_drop_time_;
  using KIVOQosStragySmooth::network_limit_;
  using KIVOQosStragySmooth::remb_disable_time_;
  using KIVOQosStragySmooth::remb_disabled_;
};

struct Fixture {
  explicit Fixture(uint32_t target = 1000000, uint32_t w = 640, uint32_t h = 368) {
    // The size goes into the proxy before the strategy is built, because the test of the start
    // values expects floors that already come from 640 x 368.
    proxy.setResolutionProfile(w, h);
    s = std::make_unique<SmoothProbe>(observer, target, &proxy);
  }
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  KIVOResolutionProxy proxy;
  // Declared last, so it is destroyed first, while the proxy it was given by plain pointer still
  // exists.
  std::unique_ptr<SmoothProbe> s;
};

// Writes the network type the strategy reads, under a record id of the test's own.
class NetworkType {
 public:
  // Strategy and writer must share one id, or the type written here would not reach the strategy.
  // Nothing is written until Set is called, so call it before the round that should see the type.
  NetworkType(KIVOQosStragy& s, const std::string& id) {
    s.setID(id);
    writer_.setID(id);
  }
  void Set(int type) { writer_.setIntStatus(KIVOQosStragySmooth::kStatusNetworkType, type); }

 private:
  ZVCStatusModule writer_;
};

class LogHook {
 public:
  LogHook() {
    LogLines::Clear();
    zvf_log_set_hooker(&LogLines::Hook);
  }
  // Runs on the early return of a failed ASSERT as well, so the hook does not outlive the test.
  ~LogHook() { zvf_log_set_hooker(nullptr); }
};

TEST(QosSmoothTest, StartValuesAndRejectedSetters) {
  LogHook hook;
  Fixture f;
  SmoothProbe& s = *f.s;
  // Twice the target plus a fixed part: 2 x 1,000,000 + 512,000 = 2,512,000.
  EXPECT_EQ(s.networkLimit(), 2512000u);
  EXPECT_EQ(s.fps(), 12);
  EXPECT_EQ(s.maxFps(), 15);
  EXPECT_EQ(s.fecStep(), 0u);
  EXPECT_FLOAT_EQ(s.rembRate(), 1.25f);
  EXPECT_EQ(s.getStragyType(), 1);
  EXPECT_EQ(s.getEstimatePeriod(), 875);
  // Construction alone reports the interval once; no round or setter has run yet.
  EXPECT_EQ(f.observer->idr, std::vector<int>{8});
  // 640 x 368 at or above the proxy's target: the floors come from the size.
  EXPECT_EQ(s.minVideoBitrate(), KIVOResolutionProxy::getResRestrictBitrate(640, 368));
  EXPECT_EQ(s.videoArqBitrate(), s.minVideoBitrate() / 8);
  EXPECT_EQ(s.videoMinBitrate(), 0u);  // until a target or resolution arrives
  // The same size with its sides swapped. The expectation below reads minVideoBitrate after the
  // call, so it checks the ratio of one half, not a fixed number.
  s.setTargetResolution(368, 640);
  EXPECT_EQ(s.videoMinBitrate(), s.minVideoBitrate() / 2);

  // A zero target is logged and dropped, and neither the target nor the limit derived from it
  // moves.
  s.setTargetBitrate(0);
  EXPECT_EQ(LogLines::Count("Qos: setTargetBitrate [0] error"), 1u);
  EXPECT_EQ(s.targetBitrate(), 1000000u);
  EXPECT_EQ(s.networkLimit(), 2512000u);

  // One zero rejects the whole pair: the 64000 here and the 32000 in the next call are dropped
  // too, and both start values stay.
  s.setAudioEncBitrate(0, 64000);
  s.setAudioEncBitrate(32000, 0);
  EXPECT_EQ(LogLines::Count("Qos: setAudioEncBitrate error"), 2u);
  EXPECT_EQ(s.audioMinBitrate(), 40960u);
  EXPECT_EQ(s.audioMaxBitrate(), 51200u);

  // The limit is derived anew from the target: 2 x 600,000 + 512,000 = 1,712,000.
  s.setTargetBitrate(600000);
  EXPECT_EQ(s.networkLimit(), 1712000u);
  s.setStragyMode(2);
  EXPECT_FLOAT_EQ(s.rembRate(), 1.2f);
  EXPECT_EQ(s.getStragyType(), 2);
  s.onMemberSizeChanged(3);
  // The interval is reported again although its value is still 8, so a listener can get equal
  // values in a row.
  EXPECT_EQ(f.observer->idr, (std::vector<int>{8, 8}));
}

TEST(QosSmoothTest, LargeTargetsStayInRange) {
  Fixture f(UINT32_MAX);
  SmoothProbe& s = *f.s;
  EXPECT_EQ(s.networkLimit(), UINT32_MAX);  // 2 x target + 512000 clamped, not wrapped
  // The small stream is added to a limit that is already at the top of the 32-bit range, so this
  // sum has to be clamped as well.
  s.setSmallStreamBitrate(UINT32_MAX, 320, 180);
  EXPECT_EQ(s.networkLimit(), UINT32_MAX);
  QosBitrateStatis st;
  st.channel_send_bitrate = UINT32_MAX;
  st.video_encode_bitrate = UINT32_MAX;
  st.signaling_send_bitrate = UINT32_MAX;
  int64_t now = kT0;
  // Loss alternates between 60 and 5 while the RTT cycles through 300, 500 and 700 ms. The pattern
  // repeats after six rounds, so twelve rounds run each pairing twice.
  for (int i = 0; i < 12; ++i, now += 875) s.Round(now, i % 2 == 0 ? 60 : 5, 300 + 200 * (i % 3), st);
  ASSERT_FALSE(f.observer->video.empty());
  // The whole list is checked, not just the last report, because a wrapped value could show up in
  // a single round and be gone in the next.
  for (const VideoQosPara& v : f.observer->video) {
    EXPECT_LE(v.fec, 400u);
    EXPECT_LE(v.rps_nearest_mode, 3u);
    EXPECT_GT(v.bitrate, 0u);
  }
}

// Feeds `losses` one per round with a fixed RTT; returns the step after the last.
uint32_t StepAfter(SmoothProbe& s, const std::vector<uint32_t>& losses, int64_t rtt, int64_t& now) {
  // The time is taken by reference and moves on 875 ms per round, the strategy's own period, so
  // several calls form one unbroken run. An empty list runs no round and returns the present step.
  for (uint32_t l : losses) {
    s.Round(now, l, rtt);
    now += 875;
  }
  return s.fecStep();
}

TEST(QosSmoothTest, RedundancyBands) {
  struct Case {
    const char* name;
    std::vector<uint32_t> losses;
    int64_t rtt;
    int maxFps;  // 12 makes Q hold (fps 12 >= max, RPS on, bandwidth not ok)
    uint32_t step;
  };
  // The first two rows differ in RTT alone: 45 then 50 gives step 7 at 60 ms and step 6 at 40 ms.
  // The start-up rows decide after a single round, unlike the live strategy, which still has step
  // 0 then.
  const Case cases[] = {
      {"45 then 50 with a long RTT bumps", {45, 50}, 60, 15, 7},
      {"45 then 50 with a short RTT", {45, 50}, 40, 15, 6},
      {"45 then 50 while Q holds: no bump", {45, 50}, 60, 12, 6},
      {"50 then 55 go to 7 directly", {50, 55}, 40, 15, 7},
      {"50 then 55 never bump past 7", {50, 55}, 200, 15, 7},
      {"36 then 40 with a long RTT", {36, 40}, 60, 15, 6},
      {"22 then 22", {22, 22}, 40, 15, 3},
      {"23 then 24 rise to 4", {23, 24}, 40, 15, 4},
      {"start-up: one round of 30", {30}, 40, 15, 4},
      {"start-up: one round of 21", {21}, 40, 15, 3},
      {"start-up: one round of 13", {13}, 40, 15, 2},
      {"start-up: one round of 6", {6}, 40, 15, 1},
      {"start-up: one round of 4", {4}, 40, 15, 0},
  };
  for (const Case& c : cases) {
    // The step depends on the rounds before it, so each row needs a strategy without history.
    Fixture f;
    // The frame rate starts at 12. A maximum of 12 is therefore reached from the first round,
    // while 15 leaves room above it.
    f.s->setTargetFps(c.maxFps);
    int64_t now = kT0;
    EXPECT_EQ(StepAfter(*f.s, c.losses, c.rtt, now), c.step) << c.name;
  }
}

TEST(QosSmoothTest, BandsFollowLossDownAndUp) {
  Fixture f;
  int64_t now = kT0;
  // A burst drives the step up; it comes back down as the loss settles.
  EXPECT_GE(StepAfter(*f.s, {40, 40, 40}, 40, now), 5u);
  // The clock carries on from the burst, so this phase starts with the losses of 40 still in the
  // history. Bounds are checked instead of one exact step.
  const uint32_t mid = StepAfter(*f.s, {12, 12, 12, 12}, 40, now);
  EXPECT_GE(mid, 2u);
  EXPECT_LE(mid, 3u);
  EXPECT_LE(StepAfter(*f.s, {0, 0, 0, 0, 0, 0}, 40, now), 1u);
}

TEST(QosSmoothTest, TenLossFreeRoundsWithRpsGiveNoRedundancyAndNearestModeThree) {
  Fixture f;
  SmoothProbe& s = *f.s;
  int64_t now = kT0;
  // One start-up round of 30 lifts the step to 4, so the 0 expected later is a real descent and
  // not the start value.
  StepAfter(s, {30}, 40, now);
  ASSERT_EQ(s.fecStep(), 4u);
  // The parentheses matter: they build ten zeros, while braces would build the two losses 10 and
  // 0.
  StepAfter(s, std::vector<uint32_t>(10, 0), 40, now);
  EXPECT_EQ(s.fecStep(), 0u);
  EXPECT_EQ(s.rpsNearestMode(), 3u);
  ASSERT_FALSE(f.observer->video.empty());
  EXPECT_EQ(f.observer->video.back().fec, 0u);
  EXPECT_EQ(f.observer->video.back().rps_nearest_mode, 3u);
  // Without RPS mode 1 leaves the mode at 0 after the same quiet rounds.
  s.onRpsChanged(false);
  // The change is checked after one more loss-free round, in which the mode is decided anew.
  StepAfter(s, {0}, 40, now);
  EXPECT_EQ(s.rpsNearestMode(), 0u);
}

TEST(QosSmoothTest, MutingReportsAtOnceAndUnmutingDecidesAgain) {
  Fixture f;
  SmoothProbe& s = *f.s;
  s.muteLocalAudio(true);
  ASSERT_EQ(f.observer->audio.size(), 1u);
  // A reference into the observer's list, good only until another audio report is added. It is not
  // used after the unmute below, which adds one.
  const AudioQosPara& a = f.observer->audio.back();
  EXPECT_EQ(a.frame_len, 40u);
  EXPECT_EQ(a.bitrate, 4096u);
  EXPECT_EQ(a.fec, 0u);
  EXPECT_EQ(a.reserved, 4u);
  EXPECT_EQ(a.arq_max_bitrate, 0u);
  EXPECT_EQ(s.audioReserve(), 22528u);
  EXPECT_FALSE(f.observer->video.empty());  // the video expectation follows the new reserve
  s.muteLocalAudio(true);
  EXPECT_EQ(f.observer->audio.size(), 1u);  // no change, no report
  // No round runs in between: unmuting itself makes the second report, and its bitrate is no
  // longer the muted 4096.
  s.muteLocalAudio(false);
  ASSERT_EQ(f.observer->audio.size(), 2u);
  EXPECT_NE(f.observer->audio.back().bitrate, 4096u);
}

TEST(QosSmoothTest, AudioSendRateTable) {
  const uint32_t b = 51200;
  // A pair of redundancy and frame length that the table does not hold gives 0, so a caller must
  // not take 0 for a real rate.
  EXPECT_EQ(KIVOQosStragySmooth::getAudioSendBps(b, 50, 20), 0u);
  // The bitrate grows by the redundancy and a fixed part for the pair is added: 51,200 x 1.25 =
  // 64,000, plus 25,600. The same 25 % at 20 ms frames adds 49,152 instead.
  EXPECT_EQ(KIVOQosStragySmooth::getAudioSendBps(b, 25, 40), 64000u + 25600u);
  // 300 % redundancy means the original plus three copies, hence four times the bitrate: 204,800 +
  // 83,968 = 288,768.
  EXPECT_EQ(KIVOQosStragySmooth::getAudioSendBps(b, 300, 40), 4 * b + 83968);
  EXPECT_EQ(KIVOQosStragySmooth::getAudioSendBps(b, 0, 20), b + 36864);
  EXPECT_EQ(KIVOQosStragySmooth::getAudioSendBps(b, 25, 20), 64000u + 49152u);
  EXPECT_EQ(KIVOQosStragySmooth::getAudioSendBps(b, 33, 40), 0u);
  EXPECT_EQ(KIVOQosStragySmooth::getAudioSendBps(b, 0, 60), 0u);
  // Four times the largest 32-bit value does not fit, so the result stops at the maximum instead
  // of wrapping to a small rate.
  EXPECT_EQ(KIVOQosStragySmooth::getAudioSendBps(UINT32_MAX, 300, 40), UINT32_MAX);
}

TEST(QosSmoothTest, AudioRedundancyFollowsLoss) {
  struct Case {
    uint32_t loss;  // every round
    uint32_t minFec;
    uint32_t maxFec;
  };
  // Neighbouring ranges share a bound, such as 50 to 75 for a loss of 12 and 75 to 150 for 20. The
  // rows pin the trend of redundancy against loss, not its exact switching points.
  const Case cases[] = {{0, 0, 0}, {6, 25, 50}, {12, 50, 75}, {20, 75, 150}, {35, 150, 300}, {60, 300, 300}};
  for (const Case& c : cases) {
    Fixture f;
    int64_t now = kT0;
    // Eight rounds at one loss leave nothing else in the history, so the last report is the
    // settled answer to that loss.
    for (int i = 0; i < 8; ++i, now += 875) f.s->Round(now, c.loss, 40);
    ASSERT_FALSE(f.observer->audio.empty());
    const AudioQosPara& a = f.observer->audio.back();
    EXPECT_GE(a.fec, c.minFec) << c.loss;
    EXPECT_LE(a.fec, c.maxFec) << c.loss;
    EXPECT_EQ(a.reserved, 4u);
    EXPECT_TRUE(a.frame_len == 20 || a.frame_len == 40);
    EXPECT_GT(a.arq_max_bitrate, 0u);
  }
}

TEST(QosSmoothTest, NoAudioDecisionWithoutAMinimumBitrate) {
  Fixture f;
  // Written through the opened field because setAudioEncBitrate refuses a zero. The same round
  // must still report video, so the audio decision is skipped alone.
  f.s->audio_min_bitrate_ = 0;
  f.s->Round(kT0, 10, 40);
  EXPECT_TRUE(f.observer->audio.empty());
  EXPECT_FALSE(f.observer->video.empty());
}

TEST(QosSmoothTest, PureAudioFormWithoutVideo) {
  Fixture f;
  f.s->setPureAudio(true);
  f.s->Round(kT0, 0, 40);
  ASSERT_EQ(f.observer->audio.size(), 1u);
  EXPECT_EQ(f.observer->audio.back().fec, 100u);  // fewer than 3 rounds held
  EXPECT_EQ(f.observer->audio.back().bitrate, 51200u);
  EXPECT_EQ(f.observer->audio.back().arq_max_bitrate, 2u * 51200u);
  int64_t now = kT0 + 875;
  // With these four, five rounds are held, past the three needed, and the cautious 100 %
  // redundancy falls to 0 for a loss-free run.
  for (int i = 0; i < 4; ++i, now += 875) f.s->Round(now, 0, 40);
  EXPECT_EQ(f.observer->audio.back().fec, 0u);
  EXPECT_EQ(f.observer->audio.back().frame_len, 20u);
}

// RTT samples that never settle: evidence of an unsteady RTT.
int64_t Jumpy(int i) { return i % 2 == 0 ? 40 : 260; }

TEST(QosSmoothTest, EvidenceRightAfterAnIncreaseUndoesOneStep) {
  Fixture f;
  SmoothProbe& s = *f.s;
  int64_t now = kT0;
  s.Round(now, 0, 40);
  now += 875;
  s.network_limit_ = 2000000;
  s.last_increase_time_ = now - 1000;
  const uint32_t n = s.networkLimit();
  // Feeds RTTs of 40, 260 and 40 at 30, 20 and 10 ms before now, so that 260 in the round under
  // test continues an unsteady series.
  for (int i = 0; i < 3; ++i) s.Round(now - 10 * (3 - i), 0, Jumpy(i));  // RTT history only
  // The feeding rounds may have moved these fields, so they are set again. An increase one second
  // ago is what leads to the undo of a step.
  s.last_increase_time_ = now - 1000;
  s.network_limit_ = n;
  s.last_limit_drop_time_ = 0;
  s.Round(now, 0, 260);
  // Exactly one video step is taken back, not a cut weighted by loss.
  EXPECT_EQ(s.networkLimit(), n - s.videoStep());
  // The stored time moves from now - 1000 to now - 4000, further into the past, and is not set to
  // the present round.
  EXPECT_EQ(s.lastIncreaseTime(), now - 4000);
  EXPECT_EQ(s.decreaseCount(), 1u);
}

TEST(QosSmoothTest, DecreaseStopsAtTheFloor) {
  struct Case {
    const char* name;
    uint32_t encMin;  // setVideoEncBitrate(encMin, target); 0 leaves the default
    int mode;
  };
  const Case cases[] = {{"application minimum", 300000, 1}, {"resolution floor in mode 2", 300000, 2}};
  for (const Case& c : cases) {
    Fixture f;
    SmoothProbe& s = *f.s;
    s.setStragyMode(c.mode);
    s.setVideoEncBitrate(c.encMin, 1000000);
    // Mode 1 adds 40,960 to the application's minimum: 300,000 + 40,960 = 340,960. Mode 2 ignores
    // that minimum and takes 0.6 of the resolution's. The cast drops the fraction, which the exact
    // comparison below relies on.
    const uint32_t floor = c.mode != 2 ? c.encMin + 40960 : static_cast<uint32_t>(s.minVideoBitrate() * 0.6 + 40960);
    int64_t now = kT0;
    s.Round(now, 0, 40);
    s.Round(now + 1, 0, 260);
    s.Round(now + 2, 0, 40);
    // Ten seconds take the round well past the 2500 ms pacing between decreases.
    now += 10000;
    // Only 10,000 above the floor, so a larger cut has to be stopped by the floor to land on it
    // exactly.
    s.network_limit_ = floor + 10000;
    s.last_increase_time_ = now - 1000;
    s.Round(now, 0, 260);
    EXPECT_EQ(s.networkLimit(), floor) << c.name;
    // Many more rounds of evidence never go lower.
    for (int i = 0; i < 10; ++i) {
      now += 875;
      s.Round(now, 30, Jumpy(i));
      EXPECT_GE(s.networkLimit(), floor) << c.name;
    }
  }
}

TEST(QosSmoothTest, SecondDecreaseWithin2500MsOnlyAppliesTheFloorAndTheHighRttCap) {
  Fixture f;
  SmoothProbe& s = *f.s;
  int64_t now = kT0;
  // Four RTT samples above 3000 ms, rising by more than 50 each: unsteady.
  const int64_t rtts[] = {3100, 3400, 3200, 3600};
  for (int i = 0; i < 4; ++i) s.Round(now + i, 0, rtts[i]);
  now += 20000;
  s.network_limit_ = 1500000;
  // A decrease one second ago lies inside the 2500 ms, so a new cut is held back. The increase
  // below is ten seconds old, which keeps the undo of a recent step out of play.
  s.last_decrease_time_ = now - 1000;
  s.last_increase_time_ = now - 10000;
  s.last_limit_drop_time_ = 0;
  s.Round(now, 0, 3800);
  // No new cut, only the cap of a very high RTT without loss.
  EXPECT_EQ(s.networkLimit(), static_cast<uint32_t>(s.minVideoBitrate() * 0.6 + 102400));
  // The stored time moves from now - 1000 to now, even in a round that makes no new cut.
  EXPECT_EQ(s.lastDecreaseTime(), now);
}

TEST(QosSmoothTest, CellularTypesCapTheLimitAndDistrustTheEstimate) {
  Fixture f;
  SmoothProbe& s = *f.s;
  NetworkType net(s, "qos-smooth-cellular");
  net.Set(1);
  int64_t now = kT0;
  s.Round(now, 0, 40);
  EXPECT_FALSE(s.rembDisabled());
  EXPECT_EQ(s.networkLimit(), 2512000u);
  net.Set(4);
  now += 875;
  s.Round(now, 0, 40);
  EXPECT_LE(s.networkLimit(), 819200u);
  EXPECT_TRUE(s.rembDisabled());
  for (int i = 0; i < 5; ++i) {
    // The flag is cleared by hand before the round, so finding it set afterwards shows that the
    // round set it again and that it was not just left over.
    s.remb_disabled_ = false;
    now += 875;
    s.Round(now, 0, 40);
    EXPECT_TRUE(s.rembDisabled()) << i;  // every round
  }
  // LTE with a short RTT only widens the tolerance.
  Fixture g;
  // A record id of its own keeps the type 4 written above out of this strategy.
  NetworkType lte(*g.s, "qos-smooth-lte");
  lte.Set(2);
  g.s->Round(kT0, 0, 40);
  EXPECT_FALSE(g.s->rembDisabled());
  EXPECT_FLOAT_EQ(g.s->rembRate(), 2.0f);
  EXPECT_EQ(g.s->networkLimit(), 2512000u);
}

TEST(QosSmoothTest, EstimateReopensAfterADoublingPeriod) {
  Fixture f;
  SmoothProbe& s = *f.s;
  NetworkType net(s, "qos-smooth-reopen");
  net.Set(1);
  int64_t now = kT0;
  s.Round(now, 0, 40);
  s.SetRemb(40000000);  // far above any limit: full cover
  // The expected rate and period are tracked beside the strategy. The period goes 30, 60, 120, 240
  // and the rate gains 0.5 with each doubling; the fourth opening, at 240, changes neither.
  float rate = s.rembRate();
  uint32_t period = 30;
  for (int opening = 0; opening < 4; ++opening) {
    const int64_t began = now;
    s.remb_disabled_ = true;
    s.remb_disable_time_ = began;
    // The wait counts from this later time, not from began. In the first pass it ends after 5,000
    // + 30,000 ms: round 40 falls exactly on 35,000 and must still be distrusted, and round 41 at
    // 35,875 reopens.
    s.last_limit_drop_time_ = began + 5000;  // evidence after it began
    while (now <= began + 5000 + 1000 * int64_t{period}) {
      now += 875;
      s.Round(now, 0, 40);
      // The same test as the loop's, repeated because now has moved: the round that crosses the
      // end is left to the check after the loop.
      if (now <= began + 5000 + 1000 * int64_t{period}) {
        ASSERT_TRUE(s.rembDisabled()) << opening;
      }
    }
    EXPECT_FALSE(s.rembDisabled()) << opening;
    if (period < 240) {
      period *= 2;
      rate = std::min(rate + 0.5f, 3.0f);
    }
    EXPECT_EQ(s.rembReopenPeriod(), period) << opening;
    EXPECT_FLOAT_EQ(s.rembRate(), rate) << opening;
  }
  EXPECT_EQ(period, 240u);
}

TEST(QosSmoothTest, EstimateStaysDistrustedWithoutCover) {
  Fixture f;
  SmoothProbe& s = *f.s;
  NetworkType net(s, "qos-smooth-nocover");
  net.Set(1);
  int64_t now = kT0;
  s.Round(now, 0, 40);
  s.SetRemb(300000);  // below the limit and not recovering
  s.remb_disabled_ = true;
  s.remb_disable_time_ = now;
  // Sixty rounds cover 52,500 ms, well over the 30 s period, so elapsed time alone does not reopen
  // the estimate.
  for (int i = 0; i < 60; ++i) {
    now += 875;
    s.Round(now, 0, 40);
  }
  EXPECT_TRUE(s.rembDisabled());
  EXPECT_EQ(s.rembReopenPeriod(), 30u);
}

TEST(QosSmoothTest, HistoryIsTakenOnlyWhileYoung) {
  FakeClock clock;
  // The clock stands still unless advanced, so the ages are exact and 29,999 can be told from
  // 30,000 ms. It must be installed before now is read.
  SetClockSourceForTesting(&clock);
  const auto now = static_cast<int64_t>(zvf_gettickcount());
  struct Case {
    int64_t age;
    int mode;
    bool taken;
    bool fpsTaken;
  };
  // The age limit is exclusive: 30,000 ms is already too old. The frame rate is taken over in mode
  // 2 alone, while the limit and the decrease count are taken in both modes.
  const Case cases[] = {{29999, 1, true, false}, {29999, 2, true, true}, {30000, 2, false, false}};
  for (const Case& c : cases) {
    Fixture f;
    f.s->setStragyMode(c.mode);
    f.s->setHistoryValue(QosHistoryValue{700000, 7, now - c.age, 3});
    EXPECT_EQ(f.s->networkLimit() == 700000u, c.taken) << c.age;
    EXPECT_EQ(f.s->decreaseCount() == 3u, c.taken) << c.age;
    EXPECT_EQ(f.s->fps() == 7, c.fpsTaken) << c.age;
  }
  Fixture g;
  const QosHistoryValue v = g.s->getHistoryValue();
  EXPECT_EQ(v.network_limit, 2512000u);
  EXPECT_EQ(v.fps, 12u);
  EXPECT_EQ(v.timestamp, now);
  // The fake clock is a local object, so its pointer must be withdrawn before the test returns.
  SetClockSourceForTesting(nullptr);
}

TEST(QosSmoothTest, StreamMapSharesTheExpectation) {
  Fixture f;
  SmoothProbe& s = *f.s;
  s.setStreamMap({{KivoStreamTypeBigVideo, 3}, {KivoStreamTypeSubVideo, 1}});
  s.Round(kT0, 0, 40);
  ASSERT_EQ(f.observer->video.size(), 2u);
  // References into the observer's list, good only until it is cleared below.
  const VideoQosPara& big = f.observer->video[0];
  const VideoQosPara& sub = f.observer->video[1];
  EXPECT_EQ(big.stream_type, KivoStreamTypeBigVideo);
  EXPECT_EQ(sub.stream_type, KivoStreamTypeSubVideo);
  // The shares follow the weights 3 and 1. Whole-number rounding can put three times the small
  // share slightly off, hence the tolerance of 2.
  EXPECT_NEAR(static_cast<double>(big.bitrate), 3.0 * sub.bitrate, 2.0);
  // Reports are in units of 1024 bit/s, the target is in bit/s: 1,000,000 / 1024 gives 976, so the
  // two shares may sum to 977 at most.
  EXPECT_LE(big.bitrate + sub.bitrate, s.targetBitrate() / 1024 + 1);
  // A small stream reports its own decision first.
  f.observer->video.clear();
  s.setSmallStreamBitrate(200000, 320, 180);
  s.Round(kT0 + 875, 0, 40);
  ASSERT_GE(f.observer->video.size(), 3u);
  EXPECT_EQ(f.observer->video[0].stream_type, KivoStreamTypeSmallVideo);
  EXPECT_EQ(f.observer->video[0].fps, 15);
}

TEST(QosSmoothTest, FrameRateFollowsTheExpectation) {
  Fixture f;
  SmoothProbe& s = *f.s;
  int64_t now = kT0;
  // The frame rate starts at 12 and has these five calm rounds to climb to the maximum of 15.
  for (int i = 0; i < 5; ++i, now += 875) s.Round(now, 0, 40);
  EXPECT_EQ(s.fps(), 15);  // a full expectation lifts fps to the application's
  // A narrow limit brings the expectation down and the frame rate with it.
  s.network_limit_ = 200000;
  s.last_increase_time_ = now;
  for (int i = 0; i < 3; ++i, now += 875) s.Round(now, 0, 40);
  EXPECT_LT(s.fps(), 15);
  EXPECT_GE(s.fps(), 8);
}

}  // namespace
}  // namespace zvmorvik
