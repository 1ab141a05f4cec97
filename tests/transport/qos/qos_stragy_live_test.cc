// The live strategy: start values and setters, redundancy kept between
// steps 1 and 4, the network limit's step up and loss-weighted cut down with
// its floor and pacing, the retransmission ceiling and the fixed audio
// bitrates. Rounds are driven with the smoothed inputs set directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/time/zvc_clock.h"
#include "base/time/zvc_time.h"
#include "support/log_lines.h"
#include "transport/qos/kivo_qos_stragy_live.h"
#include "transport/qos/kivo_resolution_proxy.h"
#include "transport/qos/qos_recording_observer.h"

namespace zvmorvik {
namespace {

using kivo::test::LogLines;

using qos_test::kT0;
using qos_test::RecordingObserver;

class LiveProbe : public KIVOQosStragyLive {
 public:
  using KIVOQosStragyLive::KIVOQosStragyLive;
  void Round(int64_t now, uint32_t loss, int64_t rtt, const QosBitrateStatis& st = {}) {
    loss_ = loss;
    rtt_ = rtt;
    data_.statis = st;
    UpdateEstimate(now);
  }
  using KIVOQosStragyLive::last_decrease_time_;
  using KIVOQosStragyLive::last_increase_time_;
  using KIVOQosStragyLive::network_limit_;
};

struct Fixture {
  explicit Fixture(uint32_t target = 1000000) {
    proxy.setResolutionProfile(640, 368);
    s = std::make_unique<LiveProbe>(observer, target, &proxy);
  }
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  KIVOResolutionProxy proxy;
  std::unique_ptr<LiveProbe> s;
};

class LogHook {
 public:
  LogHook() {
    LogLines::Clear();
    zvf_log_set_hooker(&LogLines::Hook);
  }
  ~LogHook() { zvf_log_set_hooker(nullptr); }
};

QosBitrateStatis Sending(uint32_t chan, uint32_t enc = 0) {
  QosBitrateStatis st;
  st.channel_send_bitrate = chan;
  st.video_encode_bitrate = enc;
  return st;
}

TEST(QosLiveTest, StartValuesAndSetters) {
  Fixture f;
  LiveProbe& s = *f.s;
  EXPECT_EQ(s.getStragyType(), 3);
  EXPECT_EQ(s.getEstimatePeriod(), 875);
  EXPECT_EQ(s.networkLimit(), 2000000u);
  EXPECT_EQ(s.videoArqBitrate(), 250000u);
  EXPECT_EQ(s.fps(), 15);
  EXPECT_EQ(s.resRestrictBitrate(), KIVOResolutionProxy::getResRestrictBitrate(640, 368));
  EXPECT_EQ(s.videoTotalTarget(), 1000000u);
  // The live strategy never reports a key-frame interval, not even on
  // member or mute changes.
  s.onMemberSizeChanged(4);
  s.muteLocalAudio(true);
  EXPECT_TRUE(f.observer->idr.empty());
  EXPECT_TRUE(f.observer->audio.empty());

  s.setSmallStreamBitrate(150000, 320, 180);
  EXPECT_EQ(s.networkLimit(), 2150000u);  // early rounds add the small stream
  s.setVideoEncBitrate(400000, 800000);
  EXPECT_EQ(s.targetBitrate(), 800000u);
  EXPECT_EQ(s.videoTotalTarget(), 800000u);
  EXPECT_EQ(s.networkLimit(), 1600000u);
  s.setTargetResolution(1400, 2000);  // a size whose restrict rate exceeds the target
  EXPECT_EQ(s.resRestrictBitrate(), 400000u);
  s.setTargetFps(24);
  s.Round(kT0, 0, 40);
  ASSERT_FALSE(f.observer->video.empty());
  EXPECT_EQ(f.observer->video.back().fps, 24);
  EXPECT_EQ(f.observer->video.back().rps_nearest_mode, 0u);
}

TEST(QosLiveTest, RedundancyStaysBetweenStepsOneAndFour) {
  struct Case {
    const char* name;
    std::vector<uint32_t> losses;
    uint32_t step;
  };
  const Case cases[] = {
      {"3 and 4 % give step 1", {3, 4}, 1},
      {"loss-free rounds give step 1", {0, 0, 0}, 1},
      {"25 % twice gives step 4", {25, 25}, 4},
      {"heavy loss never passes 4", {60, 80, 100, 90, 70}, 4},
      {"15 % twice gives step 3", {15, 15}, 3},
      {"8 % twice gives step 2", {8, 8}, 2},
      {"from 4, 14 and 22 keep 4", {25, 25, 14, 22}, 4},
      {"from 4, 8 and 12 come down to 2", {25, 25, 8, 12}, 2},
      {"from 4, 8 and 15 come down to 3", {25, 25, 8, 15}, 3},
      {"one round decides nothing", {30}, 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    int64_t now = kT0;
    for (uint32_t l : c.losses) {
      f.s->Round(now, l, 40);
      now += 875;
    }
    EXPECT_EQ(f.s->fecStep(), c.step) << c.name;
  }
}

TEST(QosLiveTest, CalmRoundsRaiseTheLimitOneStepAtATime) {
  Fixture f;
  LiveProbe& s = *f.s;
  int64_t now = kT0;
  // The first decided redundancy step counts as rising redundancy: one cut.
  s.Round(now, 0, 40, Sending(2000000, 900000));
  s.Round(now += 875, 0, 40, Sending(2000000, 900000));
  EXPECT_LT(s.networkLimit(), 2000000u);
  now += 875;
  uint32_t before = s.networkLimit();
  int increases = 0;
  for (int i = 0; i < 20; ++i, now += 875) {
    s.Round(now, 0, 40, Sending(s.networkLimit(), 900000));
    const uint32_t after = s.networkLimit();
    if (after > before) {
      ++increases;
      EXPECT_EQ(after, before + s.videoStep()) << i;  // one video step
      EXPECT_EQ(s.lastIncreaseTime(), now);
    }
    EXPECT_GE(after, before) << i;
    before = after;
  }
  EXPECT_GT(increases, 0);
}

TEST(QosLiveTest, DecreasePacingAndFloor) {
  LogHook hook;
  Fixture f;
  LiveProbe& s = *f.s;
  const uint32_t floor = 2 * s.resRestrictBitrate();
  int64_t now = kT0;
  // Quiet rounds, then 8 % twice: redundancy rises to step 2 (evidence).
  s.Round(now, 0, 40, Sending(1500000));
  s.Round(now += 875, 0, 40, Sending(1500000));
  now += 10000;
  s.Round(now, 8, 40, Sending(1500000));
  const uint32_t before = s.networkLimit();
  s.Round(now += 875, 8, 40, Sending(1500000));
  ASSERT_EQ(s.fecStep(), 2u);
  const uint32_t first = s.networkLimit();
  EXPECT_LT(first, before);
  EXPECT_EQ(s.lastDecreaseTime(), now);
  // 25 % twice raises it to step 4 within 2500 ms: the evidence only logs.
  LogLines::Clear();
  s.Round(now + 500, 25, 40, Sending(1500000));
  s.Round(now + 1025, 25, 40, Sending(1500000));
  ASSERT_EQ(s.fecStep(), 4u);
  EXPECT_EQ(s.networkLimit(), first);
  EXPECT_EQ(s.lastDecreaseTime(), now);
  EXPECT_EQ(LogLines::Count("Qos: dec restrict ["), 1u);
  // Sustained heavy loss never takes the limit under twice the restrict rate.
  int64_t t = now + 10000;
  for (int i = 0; i < 30; ++i, t += 2600) {
    s.Round(t, i % 2 == 0 ? 40 : 70, 40 + 100 * (i % 3), Sending(300000));
    EXPECT_GE(s.networkLimit(), floor) << i;
  }
  EXPECT_EQ(s.networkLimit(), floor);
}

TEST(QosLiveTest, LongRttTurnsVideoRetransmissionsOff) {
  Fixture f;
  LiveProbe& s = *f.s;
  int64_t now = kT0;
  for (int i = 0; i < 8; ++i, now += 875) s.Round(now, 0, i % 2 == 0 ? 440 : 460);
  EXPECT_EQ(s.videoArqBitrate(), 0u);
  // The ceiling is decided before the report of the same round.
  s.Round(now, 0, 450);
  EXPECT_EQ(f.observer->video.back().arq_max_bitrate, 0u);
  // Short RTTs give it back.
  for (int i = 0; i < 8; ++i) s.Round(now += 875, 0, 40);
  EXPECT_GT(s.videoArqBitrate(), 0u);
}

TEST(QosLiveTest, AudioRunsAtTwoFixedBitrates) {
  Fixture f;
  LiveProbe& s = *f.s;
  int64_t now = kT0;
  s.Round(now, 0, 40, Sending(1500000));
  // The first expectation is the target: the high audio bitrate follows.
  s.Round(now += 875, 0, 40, Sending(1500000));
  ASSERT_FALSE(f.observer->audio.empty());
  AudioQosPara a = f.observer->audio.back();
  EXPECT_EQ(a.bitrate, 51200u);
  EXPECT_EQ(a.fec, 50u);
  EXPECT_EQ(a.frame_len, 20u);
  EXPECT_EQ(a.reserved, 4u);
  EXPECT_EQ(a.arq_max_bitrate, 20480u);  // fewer than 8 RTT samples read as 0: under 250
  // A limit far below the target lowers the expectation and the audio with it.
  s.network_limit_ = 300000;
  s.last_decrease_time_ = now;
  for (int i = 0; i < 6; ++i) s.Round(now += 875, 30, 40, Sending(300000));
  a = f.observer->audio.back();
  EXPECT_EQ(a.bitrate, 40960u);
  EXPECT_EQ(a.fec, 100u);
  EXPECT_EQ(a.frame_len, 40u);
}

TEST(QosLiveTest, HistoryRestartsTheRoundCount) {
  FakeClock clock;
  SetClockSourceForTesting(&clock);
  const auto now = static_cast<int64_t>(zvf_gettickcount());
  Fixture f;
  for (int i = 0; i < 12; ++i) f.s->Round(kT0 + 875 * i, 0, 40);
  EXPECT_EQ(f.s->rounds(), 12u);
  f.s->setHistoryValue(QosHistoryValue{900000, 15, now - 40000, 0});
  EXPECT_EQ(f.s->rounds(), 12u);
  f.s->setHistoryValue(QosHistoryValue{900000, 15, now - 1000, 0});
  EXPECT_EQ(f.s->rounds(), 0u);
  EXPECT_EQ(f.s->networkLimit(), 900000u);
  const QosHistoryValue v = f.s->getHistoryValue();
  EXPECT_EQ(v.network_limit, 900000u);
  EXPECT_EQ(v.fps, 15u);
  EXPECT_EQ(v.timestamp, now);
  EXPECT_EQ(v.decrease_count, 0u);
  SetClockSourceForTesting(nullptr);
}

}  // namespace
}  // namespace zvmorvik
