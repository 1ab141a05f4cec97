// Both deciding strategies driven through the facade by scripted heartbeat
// rounds over a simulated bottleneck: a bandwidth step-down with the RTT
// rising, loss bursts, an RTT ramp and a network-type change. The checks are
// directions and bounds: how soon the limit falls, that it rises only in
// steps, that redundancy follows the loss bands and that every reported
// value stays inside its field's range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "transport/qos/qos_link_sim.h"

namespace zvmorvik {
namespace {

using qos_sim::LinkState;
using qos_sim::Scenario;

constexpr uint32_t kTarget = 1000000;

void ExpectDecisionsInRange(const qos_sim::DecisionLog& log) {
  const std::set<uint32_t> fec_steps(std::begin(kQosFecSteps), std::end(kQosFecSteps));
  const std::set<uint32_t> audio_fec = {0, 25, 50, 75, 100, 150, 200, 300};
  for (const VideoQosPara& v : log.video) {
    EXPECT_GT(v.bitrate, 0u);
    EXPECT_LE(v.bitrate, 2 * kTarget / 1024);
    EXPECT_TRUE(fec_steps.count(v.fec)) << v.fec;
    EXPECT_GE(v.fps, 1);
    EXPECT_LE(v.fps, 30);
    EXPECT_LE(v.rps_nearest_mode, 3u);
    EXPECT_GE(v.total_bitrate, v.bitrate);
    EXPECT_TRUE(v.stream_type == KivoStreamTypeBigVideo || v.stream_type == KivoStreamTypeSmallVideo);
  }
  for (const AudioQosPara& a : log.audio) {
    EXPECT_TRUE(a.frame_len == 20 || a.frame_len == 40) << a.frame_len;
    EXPECT_GE(a.bitrate, 4096u);
    EXPECT_LE(a.bitrate, 51200u);
    EXPECT_TRUE(audio_fec.count(a.fec)) << a.fec;
    EXPECT_EQ(a.reserved, 4u);
    EXPECT_LE(a.arq_max_bitrate, 5u * 51200u);
  }
}

// Rounds after `from` until the limit first falls below its value at `from`.
size_t RoundsUntilFall(const std::vector<uint32_t>& limits, size_t from) {
  for (size_t i = from + 1; i < limits.size(); ++i) {
    if (limits[i] < limits[from]) return i - from;
  }
  return limits.size();
}

TEST(QosScenarioTest, SmoothLimitFollowsABandwidthStepDown) {
  Scenario sc(1, kTarget, "qos-scenario-step");
  const LinkState wide{4000000, 40};
  const LinkState narrow{700000, 40};
  const std::vector<uint32_t> before = sc.run(wide, 20000);
  const uint32_t limit_before = sc.networkLimit();
  EXPECT_GE(limit_before, 2 * kTarget);
  // The step: the queue fills within a second, the RTT climbs with it.
  std::vector<uint32_t> after = sc.run(narrow, 40000);
  after.insert(after.begin(), limit_before);
  // Evidence builds over a few rounds (the queue needs ~2 rounds to show);
  // from then on the limit falls within three rounds.
  EXPECT_LE(RoundsUntilFall(after, 0), 6u);
  // It never comes back up while the queue stays full, and never falls
  // under the floor.
  for (uint32_t l : after) EXPECT_GE(l, 200000u);
  EXPECT_LT(*std::max_element(after.begin() + 1, after.end()), limit_before / 2);
  // Redundancy answers the loss that remains.
  EXPECT_GE(sc.fecStep(), 2u);
  ExpectDecisionsInRange(sc.log());
}

TEST(QosScenarioTest, SmoothLimitRisesOnlyInStepsWhileSteady) {
  Scenario sc(1, kTarget, "qos-scenario-rise");
  sc.run(LinkState{600000, 40}, 40000);
  const uint32_t low = sc.networkLimit();
  const std::vector<uint32_t> limits = sc.run(LinkState{5000000, 40}, 60000);
  uint32_t prev = low;
  uint32_t largest_rise = 0;
  for (uint32_t l : limits) {
    if (l > prev) largest_rise = std::max(largest_rise, l - prev);
    prev = l;
  }
  EXPECT_GT(limits.back(), low);
  // One round adds at most a few video steps (a step is at most 2 x target / 16).
  EXPECT_LE(largest_rise, 4u * 2 * kTarget / 16);
  EXPECT_GT(largest_rise, 0u);
  ExpectDecisionsInRange(sc.log());
}

TEST(QosScenarioTest, RedundancyFollowsALossBurst) {
  struct Case {
    int scene;
    uint32_t peakMin;   // step during the burst
    uint32_t afterMax;  // step after it
  };
  for (const Case& c : {Case{1, 4, 1}, Case{3, 4, 1}}) {
    Scenario sc(c.scene, kTarget, "qos-scenario-burst");
    sc.run(LinkState{5000000, 40}, 10000);
    sc.run(LinkState{5000000, 40, 0.30}, 8000);
    EXPECT_GE(sc.fecStep(), c.peakMin) << c.scene;
    EXPECT_GE(sc.log().audio.back().fec, 75u) << c.scene;
    sc.run(LinkState{5000000, 40}, 20000);
    EXPECT_LE(sc.fecStep(), c.afterMax) << c.scene;
    EXPECT_LE(sc.log().audio.back().fec, 50u) << c.scene;
    ExpectDecisionsInRange(sc.log());
  }
}

TEST(QosScenarioTest, AnRttRampLowersTheLimit) {
  // No receiver estimate: a covering estimate would overrule the RTT.
  Scenario sc(1, kTarget, "qos-scenario-ramp");
  sc.run(LinkState{5000000, 40, 0, 0}, 10000);
  const uint32_t start = sc.networkLimit();
  // 40 ms to 1040 ms over 20 s, no loss.
  for (int i = 0; i < 40; ++i) sc.heartbeat(LinkState{5000000, 40.0 + 25.0 * i, 0, 0});
  EXPECT_LT(sc.networkLimit(), start);
  ExpectDecisionsInRange(sc.log());
}

TEST(QosScenarioTest, ANetworkTypeChangeCapsTheSmoothLimit) {
  Scenario sc(2, kTarget, "qos-scenario-type");
  sc.run(LinkState{5000000, 40}, 10000);
  EXPECT_GT(sc.networkLimit(), 819200u);
  sc.setNetworkType(4);
  const std::vector<uint32_t> limits = sc.run(LinkState{5000000, 40}, 10000);
  ASSERT_FALSE(limits.empty());
  EXPECT_LE(limits.front(), 819200u);
  auto* smooth = dynamic_cast<KIVOQosStragySmooth*>(sc.qos().stragy());
  ASSERT_NE(smooth, nullptr);
  EXPECT_TRUE(smooth->rembDisabled());
  ExpectDecisionsInRange(sc.log());
}

TEST(QosScenarioTest, LiveLimitFallsAndKeepsItsFloor) {
  Scenario sc(3, kTarget, "qos-scenario-live");
  sc.run(LinkState{4000000, 40}, 20000);
  const uint32_t limit_before = sc.networkLimit();
  std::vector<uint32_t> after = sc.run(LinkState{500000, 40}, 40000);
  after.insert(after.begin(), limit_before);
  EXPECT_LE(RoundsUntilFall(after, 0), 6u);
  auto* live = dynamic_cast<KIVOQosStragyLive*>(sc.qos().stragy());
  ASSERT_NE(live, nullptr);
  for (uint32_t l : after) EXPECT_GE(l, 2 * live->resRestrictBitrate());
  EXPECT_LT(after.back(), limit_before);
  EXPECT_TRUE(sc.log().idr.empty());
  ExpectDecisionsInRange(sc.log());
}

}  // namespace
}  // namespace zvmorvik
