// The resolution proxy's figures and the QoS history windows: the small-
// sample rules, windows and thresholds the strategies' decisions hinge on.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>

#include "transport/qos/kivo_resolution_proxy.h"
#include "transport/qos/qos_convert.h"
#include "transport/qos/qos_history.h"

namespace zvmorvik {
namespace {

template <typename H>
H LossOf(std::initializer_list<int> values) {
  H h;
  for (int v : values) h.enqueue(static_cast<uint8_t>(v));
  return h;
}

template <typename H>
H RttOf(std::initializer_list<int> values) {
  H h;
  for (int v : values) h.enqueue(v);
  return h;
}

// ---- resolution proxy ----

TEST(ResolutionProxyTest, PortraitIsStoredLandscapeAndGivenBackInCaptureOrientation) {
  KIVOResolutionProxy proxy;
  EXPECT_EQ(proxy.setResolutionProfile(368, 640), 496640u);
  EXPECT_TRUE(proxy.portrait());
  EXPECT_EQ(proxy.targetWidth(), 640u);
  EXPECT_EQ(proxy.targetHeight(), 368u);
  uint32_t w = 0, h = 0;
  proxy.getCurrentResolution(w, h, true);
  EXPECT_EQ(w, 368u);
  EXPECT_EQ(h, 640u);
  proxy.getCurrentResolution(w, h, false);
  EXPECT_EQ(w, 640u);
  EXPECT_EQ(h, 368u);
  EXPECT_EQ(proxy.getTargetBitrate(), 496640u);

  // A later landscape profile clears the flag.
  EXPECT_EQ(proxy.setResolutionProfile(1280, 720), 960u * 1024);
  EXPECT_FALSE(proxy.portrait());
  proxy.getCurrentResolution(w, h, true);
  EXPECT_EQ(w, 1280u);
  EXPECT_EQ(h, 720u);
}

TEST(ResolutionProxyTest, AZeroSideGivesNoBitrate) {
  KIVOResolutionProxy proxy;
  EXPECT_EQ(proxy.getTargetBitrate(), 0u);  // nothing set yet
  EXPECT_EQ(proxy.setResolutionProfile(0, 640), 0u);
  EXPECT_EQ(proxy.getTargetBitrate(), 0u);
  EXPECT_EQ(proxy.setResolutionProfile(640, 0), 0u);
  EXPECT_EQ(proxy.getTargetBitrate(), 0u);
}

TEST(ResolutionProxyTest, BitrateFigures) {
  // s(640, 368) = 485.
  EXPECT_EQ(KIVOResolutionProxy::getResRestrictBitrate(640, 368), 485u * 512);
  EXPECT_EQ(KIVOResolutionProxy::getFrameRestrictBitrate(640, 368), 331093u);  // 496640 / 1.5
  EXPECT_EQ(KIVOResolutionProxy::getMinGopEncodeBitrate(176, 96), 98304u);   // 0.3 t below the floor
  EXPECT_EQ(KIVOResolutionProxy::getMinGopEncodeBitrate(640, 368), 148992u);  // 0.3 * 496640
  EXPECT_EQ(KIVOResolutionProxy::getMinGopEncodeBitrate(1280, 720), 196608u);  // 0.2 * 983040
  EXPECT_EQ(KIVOResolutionProxy::getMinGopEncodeBitrate(320, 180), 0u + 98304);
  // The area is a 32-bit product: 65536 x 65536 wraps to 0.
  EXPECT_EQ(KIVOResolutionProxy::SqrtArea(65536, 65536), 0u);
}

TEST(QosConvertTest, OutOfRangeValuesAreClamped) {
  EXPECT_EQ(ClampToU32(-1.0), 0u);
  EXPECT_EQ(ClampToU32(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(ClampToU32(1e12), UINT32_MAX);
  EXPECT_EQ(ClampToU32(std::numeric_limits<double>::infinity()), UINT32_MAX);
  EXPECT_EQ(ClampToU32(714400.9), 714400u);
}

// ---- loss ----

TEST(LossHistoryTest, InRangeSmoothAndLiveSmallSampleRules) {
  struct Case {
    std::initializer_list<int> held;
    bool smooth;
    bool live;
  };
  const Case cases[] = {
      {{7}, false, false},       // one value: neither form answers yet
      {{7, 8}, true, true},      // n values held: both forms judge them
      {{3, 7, 8}, true, true},   // only the last two count
      {{7, 8, 3}, false, false},
      {{}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LossOf<LossHistory>(c.held).loss(2, 5, 10), c.smooth);
    EXPECT_EQ(LossOf<LiveLossHistory>(c.held).loss(2, 5, 10), c.live);
  }
  // Smooth with 3 held and n = 5: judged over the 3 held.
  EXPECT_TRUE(LossOf<LossHistory>({6, 7, 8}).loss(5, 5, 10));
  EXPECT_FALSE(LossOf<LiveLossHistory>({6, 7, 8}).loss(5, 5, 10));
}

TEST(LossHistoryTest, SteadinessThresholdsFollowTheLevel) {
  EXPECT_TRUE(LossOf<LossHistory>({20, 20, 21, 20, 20}).fixLoss(5));  // sigma 0.4 < 1.616
  EXPECT_FALSE(LossOf<LossHistory>({20, 20, 20, 20}).fixLoss(5));     // too few
  EXPECT_FALSE(LossOf<LossHistory>({20, 20, 20, 20, 20}).fixLoss(0));
  EXPECT_TRUE(LossOf<LossHistory>({1, 2, 1, 2, 1}).fixLoss(5));    // low: sigma 0.49 < 1.2
  EXPECT_FALSE(LossOf<LossHistory>({0, 3, 0, 3, 0}).fixLoss(5));   // sigma 1.47
  EXPECT_TRUE(LossOf<LossHistory>({60, 66, 60, 66, 60}).fixLoss(5));   // high: sigma 2.9 < 4
  EXPECT_FALSE(LossOf<LossHistory>({30, 36, 30, 36, 30}).fixLoss(5));  // 2.94 >= 0.08 * 32.4
}

TEST(LossHistoryTest, AveragesRestrictionAndRise) {
  auto steady = LossOf<LossHistory>({10, 10, 10, 10, 10});
  EXPECT_EQ(steady.averageLoss(3), 10u);
  EXPECT_FLOAT_EQ(steady.average_loss(20), 0.10f);
  EXPECT_FLOAT_EQ(LossHistory().average_loss(3), 0.0f);
  auto noisy = LossOf<LossHistory>({0, 10, 0, 10, 0});
  EXPECT_EQ(noisy.averageLoss(2), 7u);  // mean 5 plus 2 for not steady
  EXPECT_EQ(noisy.averageLoss(0), 0u);
  // Live: nothing until n values are held.
  EXPECT_EQ(LossOf<LiveLossHistory>({4, 4}).averageLoss(3), 0u);
  EXPECT_EQ(LossOf<LossHistory>({4, 4}).averageLoss(3), 6u);

  EXPECT_TRUE(steady.restrictChange(5, 10, true));
  EXPECT_TRUE(steady.restrictChange(5, 10, false));
  EXPECT_FALSE(steady.restrictChange(6, 10, true));
  EXPECT_FALSE(steady.restrictChange(2, 11, true));

  EXPECT_FALSE(LossOf<LossHistory>({1, 1}).increase(50));  // fewer than 3
  EXPECT_FALSE(steady.increase(30));                       // steady history
  EXPECT_TRUE(noisy.increase(6));                          // mean 3.3 + 2 <= 6
  EXPECT_FALSE(noisy.increase(5));
}

TEST(LossHistoryTest, KeepsTheNewestTen) {
  LossHistory h;
  for (int i = 0; i < 25; ++i) h.enqueue(static_cast<uint8_t>(i));
  EXPECT_EQ(h.size(), 10u);
  EXPECT_TRUE(h.restrictChange(10, 15, true));  // 15..24 held
  EXPECT_FALSE(h.restrictChange(10, 16, true));
}

// ---- RTT ----

TEST(RttHistoryTest, LowRttIsTwoThousandUntilTheFifthSample) {
  RttHistory h;
  for (int i = 0; i < 4; ++i) {
    h.enqueueLowRtt(40 + i);
    EXPECT_EQ(h.averageLowRtt(), 2000);
  }
  h.enqueueLowRtt(45);
  EXPECT_EQ(h.averageLowRtt(), 42);  // (40+41+42+43+45)/5 = 42.2
  h.clearLowRtt();
  EXPECT_EQ(h.averageLowRtt(), 2000);
}

TEST(RttHistoryTest, SteadinessLeavesTheLargestSampleOut) {
  EXPECT_TRUE(RttOf<RttHistory>({100, 100, 100, 400}).fixRtt(3, 0));
  EXPECT_TRUE(RttOf<RttHistory>({400, 100, 100, 100}).fixRtt(3, 0));
  // Two large samples: only one is left out.
  EXPECT_FALSE(RttOf<RttHistory>({100, 400, 100, 400}).fixRtt(3, 0));
  // The thresholds per mode: sigma of {100, 150} is 25.
  auto h = RttOf<RttHistory>({100, 150, 200});
  EXPECT_TRUE(h.fixRtt(2, 0));
  EXPECT_FALSE(h.fixRtt(2, 1));
  EXPECT_TRUE(h.fixRtt(2, 2));
  EXPECT_TRUE(h.fixRtt(2, 7));
  EXPECT_TRUE(RttOf<RttHistory>({100}).fixRtt(3, 1));  // too few: steady
  EXPECT_TRUE(h.fixRtt(1, 1));
  // Live: plain spread of the last n, not steady with one sample.
  EXPECT_FALSE(RttOf<LiveRttHistory>({100}).fixRtt(3, false));
  EXPECT_FALSE(RttOf<LiveRttHistory>({100, 100, 100, 400}).fixRtt(4, true));
  EXPECT_TRUE(RttOf<LiveRttHistory>({400, 100, 160}).fixRtt(2, true));  // sigma 30 of the last two
  EXPECT_FALSE(RttOf<LiveRttHistory>({400, 100, 160}).fixRtt(2, false));
}

TEST(RttHistoryTest, AverageMinimumAndJump) {
  auto steady = RttOf<RttHistory>({100, 102, 98, 100});
  EXPECT_EQ(steady.averageRtt(4), 100);
  EXPECT_EQ(steady.averageRtt(0), 100);  // smooth: all
  EXPECT_EQ(steady.averageRtt(5), 0);
  EXPECT_EQ(RttOf<LiveRttHistory>({100, 102, 98, 100}).averageRtt(0), 0);
  EXPECT_EQ(RttOf<RttHistory>({100, 140}).averageRtt(2), 130);   // sigma 20: +10
  EXPECT_EQ(RttOf<RttHistory>({100, 200}).averageRtt(2), 180);   // sigma 50: +30
  EXPECT_EQ(steady.minRtt(0), 98);
  EXPECT_EQ(steady.minRtt(1), 100);
  EXPECT_EQ(steady.minRtt(5), 0);

  EXPECT_FALSE(RttOf<RttHistory>({1, 2, 3}).increase(5000));  // fewer than 4
  auto wild = RttOf<RttHistory>({50, 250, 50, 250});           // sigma 100, mean 150
  EXPECT_TRUE(wild.increase(170));
  EXPECT_FALSE(wild.increase(169));
  // Steady samples: only a rise above the low RTT + 150 counts.
  EXPECT_FALSE(steady.increase(2150));
  EXPECT_TRUE(steady.increase(2151));
  for (int i = 0; i < 5; ++i) steady.enqueueLowRtt(60);
  EXPECT_TRUE(steady.increase(211));
  EXPECT_FALSE(steady.increase(210));
}

TEST(RttHistoryTest, RestrictionAgainstHighMarks) {
  RttHistory smooth;
  LiveRttHistory live;
  EXPECT_TRUE(smooth.restrictRtt(3, 10000));  // no marks
  for (int mark : {300, 300}) {
    smooth.enqueueHighRtt(mark);
    live.enqueueHighRtt(mark);
  }
  EXPECT_TRUE(smooth.restrictRtt(0, 10000));
  EXPECT_TRUE(smooth.restrictRtt(2, 149));   // 300 / 2 > 149
  EXPECT_FALSE(smooth.restrictRtt(2, 150));
  EXPECT_TRUE(live.restrictRtt(2, 224));     // 3 * 300 / 4 = 225 > 224
  EXPECT_FALSE(live.restrictRtt(2, 225));
  RttHistory low;
  low.enqueueHighRtt(40);
  EXPECT_TRUE(low.restrictRtt(1, 29));   // 30 > 29
  EXPECT_TRUE(low.restrictRtt(1, 40));   // below 50 and not above the mark
  EXPECT_FALSE(low.restrictRtt(1, 41));
}

// ---- video, send, receiver estimate ----

TEST(VideoHistoryTest, ExpectedBitrateWindowAndEncoderMean) {
  VideoHistory h;
  EXPECT_EQ(h.averageVideoBps(4), 0u);
  for (uint32_t v : {100000u, 200000u, 300000u}) {
    h.enqueueVideoBps(v);
    h.enqueueExpectBps(v);
  }
  EXPECT_EQ(h.averageVideoBps(2), 250000u);
  EXPECT_EQ(h.averageVideoBps(10), 200000u);
  EXPECT_TRUE(h.changeResOrFps(2, 200000, false));
  EXPECT_FALSE(h.changeResOrFps(3, 200000, false));
  EXPECT_TRUE(h.changeResOrFps(3, 300000, true));
  EXPECT_FALSE(h.changeResOrFps(4, 300000, true));
  for (int i = 0; i < 20; ++i) h.enqueueVideoBps(1);
  EXPECT_EQ(h.size(), 16u);
}

// Rounds append the encoder bitrate, then the expectation; the question is
// asked between the two, so each output pairs with the expectation of the
// round before it, also once both queues are full.
TEST(VideoHistoryTest, KeptUpPairsEachOutputWithTheExpectationItFollowed) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> rounds;  // (expectation, next output)
    uint32_t ceiling;
    bool keptUp;
  };
  const Case cases[] = {
      {"followed", {{700, 700}, {720, 700}, {740, 740}}, 1000, true},
      {"within 15 %", {{700, 600}, {720, 620}, {740, 630}}, 1000, true},
      {"one round short", {{700, 700}, {720, 600}, {740, 740}}, 1000, false},
      // An output judged against its own round's expectation would pass.
      {"short of the one before", {{700, 700}, {1000, 720}, {740, 1000}}, 2000, false},
      {"an expectation at the ceiling", {{700, 700}, {1000, 1000}, {740, 740}}, 1000, false},
      {"two rounds only", {{700, 700}, {720, 720}}, 1000, false},
  };
  for (const Case& c : cases) {
    for (size_t earlier : {size_t{0}, size_t{20}}) {
      SCOPED_TRACE(std::string(c.name) + (earlier != 0 ? ", queues full" : ""));
      VideoHistory h;
      // Earlier rounds whose output fell short: none of them may count.
      for (size_t i = 0; i < earlier; ++i) {
        h.enqueueVideoBps(0);
        h.enqueueExpectBps(500);
      }
      h.enqueueVideoBps(0);  // the output before the first expectation below
      for (const auto& [expect, output] : c.rounds) {
        h.enqueueExpectBps(expect);
        h.enqueueVideoBps(output);
      }
      EXPECT_EQ(h.keptUpBelow(3, 0.85, c.ceiling), c.keptUp);
    }
  }
}

TEST(SendHistoryTest, OverSendFlagsAndRateWindow) {
  SendHistory smooth;
  LiveSendHistory live;
  for (uint32_t v : {500u, 600u, 700u, 800u}) {
    smooth.enqueue(v);
    live.enqueue(v);
  }
  EXPECT_TRUE(smooth.restrictRemb(0, 500));
  EXPECT_FALSE(smooth.restrictRemb(0, 501));
  EXPECT_EQ(live.size(), 3u);  // live keeps three
  EXPECT_TRUE(live.restrictSend(3, 600));
  EXPECT_FALSE(live.restrictSend(4, 0));
  EXPECT_FALSE(smooth.overSend());
  smooth.enqueueSendFlag(true);
  for (int i = 0; i < 7; ++i) smooth.enqueueSendFlag(false);
  EXPECT_TRUE(smooth.overSend());
  smooth.enqueueSendFlag(false);  // the set flag leaves the window
  EXPECT_FALSE(smooth.overSend());
}

TEST(RembHistoryTest, LimitUsesIntegerDivision) {
  RembHistory h;
  h.enqueue(1000000);
  EXPECT_FALSE(h.networkLimit(1.25f));  // one value
  h.enqueue(700000);
  EXPECT_FALSE(h.networkLimit(1.25f));  // 1000000 / 700000 = 1
  h.enqueue(400000);
  EXPECT_TRUE(h.networkLimit(1.25f));  // 1000000 / 400000 = 2
  h.enqueue(0);
  EXPECT_FALSE(h.networkLimit(1.25f));  // newest 0: ratio 0
  EXPECT_EQ(h.minRemb(), 0u);
  EXPECT_TRUE(h.restrictRemb(3, 0));
  EXPECT_FALSE(h.restrictRemb(2, 1));
}

TEST(RembHistoryTest, ResumeNeedsEightValuesAndBothRatios) {
  RembHistory h;
  for (uint32_t v : {100u, 100u, 100u, 150u, 200u, 250u, 300u}) h.enqueue(v);
  EXPECT_FALSE(h.networkResume(1.5f));  // seven values
  h.enqueue(350);
  // (250+300+350)/300 = 3 > 1.5, and 350/100 = 3 > 1.5.
  EXPECT_TRUE(h.networkResume(1.5f));
  EXPECT_FALSE(h.networkResume(3.0f));
  RembHistory flat;
  for (int i = 0; i < 8; ++i) flat.enqueue(0);
  EXPECT_FALSE(flat.networkResume(0.5f));  // zero sums: no recovery
}

TEST(KalmanHistoryTest, CorrelationAndLevels) {
  KalmanHistory h;
  h.enqueue(2.0f, 100.0f);
  h.enqueue(4.0f, 150.0f);
  h.enqueue(8.0f, 200.0f);
  EXPECT_FLOAT_EQ(h.correlationLevel(), 0.0f);  // three pairs
  h.enqueue(1.0f, 0.0f);                        // ignored: no send rate
  EXPECT_EQ(h.size(), 3u);
  h.enqueue(0.5f, 50.0f);
  // Sorted: (0.5,50) (2,100) (4,150) (8,200); first lossy smaller: (2,100).
  EXPECT_FLOAT_EQ(h.correlationLevel(), (8.0f / 2.0f) / (200.0f / 100.0f));
  KalmanHistory quiet;
  for (float l : {0.1f, 0.2f, 0.3f, 0.9f}) quiet.enqueue(l, 100.0f * (l + 1));
  EXPECT_FLOAT_EQ(quiet.correlationLevel(), 0.0f);  // no loss above 1

  for (float v : {5.0f, 1.0f, 4.0f, 3.0f}) h.enqueueLevel(v);
  EXPECT_FLOAT_EQ(h.minLevel(), 0.0f);  // four levels
  h.enqueueLevel(2.0f);
  EXPECT_FLOAT_EQ(h.minLevel(), 1.0f);
  h.enqueueLevel(6.0f);                 // the 1.0 is now fifth newest
  EXPECT_FLOAT_EQ(h.minLevel(), 2.0f);
}

}  // namespace
}  // namespace zvmorvik
