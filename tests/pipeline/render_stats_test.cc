// Render statistics on a test clock: stall classes, threshold, resets, the
// fps reporter and where the values go.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/status/zvc_status.h"
#include "base/time/zvc_clock.h"
#include "pipeline/zvc_render_and_dec.h"
#include "pipeline/zvc_render_stats.h"
#include "telemetry/key_point_report.h"

namespace zvmorvik {
namespace {

class RenderStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockSourceForTesting(&clock);
    ZVCKeyPointReportModule::getInstance()->clearForTesting();
    stats = std::make_unique<ZVCRenderStats>();
    stats->setID("4242");
    stats->streamType = 2;
  }
  void TearDown() override {
    stats.reset();
    SetClockSourceForTesting(nullptr);
  }
  // Draws a frame after `gap` ms; returns whether the block ran.
  bool Render(int64_t gap) {
    clock.AdvanceMs(gap);
    bool called = false;
    stats->notifyRender([&called] { called = true; });
    return called;
  }
  int64_t Status(int32_t key) { return ZVCStatus::intValueForID(stats->getID(), key, 2); }
  size_t Qualities(const std::string& id) {
    size_t n = 0;
    for (const auto& [key, value] : ZVCKeyPointReportModule::getInstance()->fieldsForTesting().remoteQuality) {
      if (std::get<0>(key) == id) ++n;
    }
    return n;
  }

  FakeClock clock;
  std::unique_ptr<ZVCRenderStats> stats;
};

TEST_F(RenderStatsTest, A600MsGapCountsTwoClassesButNoStall) {
  EXPECT_FALSE(Render(0));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(Render(16));
  EXPECT_EQ(stats->block200MsCount, 0);
  EXPECT_FALSE(Render(600));
  EXPECT_EQ(stats->block200MsCount, 1);
  EXPECT_EQ(stats->block500MsCount, 1);
  EXPECT_EQ(stats->block1000MsCount, 0);
  EXPECT_EQ(stats->maxBlockDuration, 600u);
  EXPECT_EQ(stats->blockDuration, 0u);
  EXPECT_EQ(Status(ZVCRenderStats::kStatusBlock200Count), 1);
  EXPECT_EQ(Status(ZVCRenderStats::kStatusBlock500Count), 1);
  EXPECT_EQ(Status(ZVCRenderStats::kStatusMaxBlockDuration), 600);
}

TEST_F(RenderStatsTest, BoundariesOfTheClassesAndTheThreshold) {
  Render(0);
  Render(200);
  EXPECT_EQ(stats->block200MsCount, 0);
  Render(201);
  EXPECT_EQ(stats->block200MsCount, 1);
  EXPECT_FALSE(Render(800));
  EXPECT_EQ(stats->blockDuration, 0u);
  EXPECT_TRUE(Render(801));
  EXPECT_EQ(stats->blockDuration, 801u);
  EXPECT_EQ(stats->block1000MsCount, 0);
  EXPECT_TRUE(Render(1001));
  EXPECT_EQ(stats->block1000MsCount, 1);
  EXPECT_EQ(stats->maxBlockDuration, 1001u);
  EXPECT_EQ(Status(ZVCRenderStats::kStatusBlockDuration), 1802);
}

TEST_F(RenderStatsTest, AfterAPeriodResetTheFirstFrameMeasuresNoGap) {
  Render(0);
  stats->resetPeriodStatistics();
  EXPECT_FALSE(Render(5000));
  EXPECT_EQ(stats->block200MsCount, 0);
  EXPECT_EQ(stats->lastBlockTime, 0u);
  // After a feeling reset the main gap is measured, the feeling one is not.
  stats->resetPeriodFeelingStatistics();
  EXPECT_TRUE(Render(900));
  EXPECT_EQ(stats->feelingBlockThresholdCount, 0);
  EXPECT_EQ(stats->block500MsCount, 1);
}

TEST_F(RenderStatsTest, FpsSettlesAndFallsToZeroWithoutFrames) {
  EXPECT_EQ(stats->fps, 31);
  Render(0);
  clock.AdvanceMs(10);
  EXPECT_TRUE(stats->isTooFrequentToRender());  // 31 until measured
  for (int i = 0; i < 200; ++i) Render(16);
  EXPECT_GE(stats->fps, 60);
  EXPECT_LE(stats->fps, 63);
  // The frames since the last computation are counted once more.
  clock.AdvanceMs(951);
  stats->updateRenderFps();
  clock.AdvanceMs(3000);
  stats->updateRenderFps();
  EXPECT_EQ(stats->fps, 0);
  EXPECT_EQ(ZVCStatus::doubleValueForID("4242", ZVCRenderStats::kStatusRenderFps, 2), 0.0);
  // At 30 fps or less no frame is too frequent.
  Render(33);
  clock.AdvanceMs(5);
  EXPECT_FALSE(stats->isTooFrequentToRender());
}

TEST_F(RenderStatsTest, TheBlockReporterPublishesAndRestartsThePeriod) {
  Render(0);
  Render(900);  // a stall
  for (int i = 0; i < 70; ++i) Render(20);  // 2300 ms in all
  EXPECT_EQ(Status(ZVCRenderStats::kStatusFeelingBlockCount), 1);
  EXPECT_EQ(Status(ZVCRenderStats::kStatusFeelingBlockDuration), 900);
  EXPECT_GT(Status(ZVCRenderStats::kStatusRenderDuration), 2000);
  EXPECT_EQ(stats->blockThresholdDuration, 0u);
  auto quality = ZVCKeyPointReportModule::getInstance()->fieldsForTesting().remoteQuality;
  EXPECT_EQ((quality[{"4242", ZVCRenderStats::kQualityBlockThresholdDuration, 2}]), 900u);
}

TEST_F(RenderStatsTest, AllUsersAndEmptyIdsSendNoQualityButStatus) {
  for (const char* id : {"18446744073709551615", ""}) {
    ZVCKeyPointReportModule::getInstance()->clearForTesting();
    ZVCRenderStats local;
    local.setID(id);
    local.streamType = 2;
    clock.AdvanceMs(10);
    local.notifyRender();
    clock.AdvanceMs(600);
    local.notifyRender();
    clock.AdvanceMs(3000);
    local.updateRenderFps();
    local.resetPeriodStatistics();
    EXPECT_EQ(Qualities(id), 0u) << id;
    if (*id != 0) {
      EXPECT_EQ(ZVCStatus::intValueForID(id, ZVCRenderStats::kStatusBlock500Count, 2), 1);
    }
  }
}

TEST_F(RenderStatsTest, DestructionZeroesTheStatusValues) {
  Render(0);
  Render(1200);
  ASSERT_EQ(Status(ZVCRenderStats::kStatusBlock1000Count), 1);
  // Keep the record open past the object's life to read what it left.
  ZVCStatus::startRecord("4242");
  stats.reset();
  EXPECT_EQ(ZVCStatus::intValueForID("4242", ZVCRenderStats::kStatusBlock1000Count, 2), 0);
  EXPECT_EQ(ZVCStatus::intValueForID("4242", ZVCRenderStats::kStatusMaxBlockDuration, 2), 0);
  EXPECT_EQ(ZVCStatus::intValueForID("4242", ZVCRenderStats::kStatusBlock200Count, 2), 1);  // kept
  ZVCStatus::stopRecord("4242");
}

}  // namespace
}  // namespace zvmorvik

namespace zvmorvik {
namespace {

// A remote controller on its main stream (never switched, so its controller
// passes no stream type on): a 1.5 s freeze lands under (tiny id, stall
// time, main stream), where the room's statistics read it.
TEST(RenderStatsOfAController, MainStreamStallsAreWhereTheStatisticsReadThem) {
  FakeClock clock;
  SetClockSourceForTesting(&clock);
  {
    auto controller = std::make_shared<ZVCRenderAndDec>();
    controller->init();
    controller->setID("5151");
    controller->setStreamType(KivoStreamTypeBigVideo);
    const auto& stats = controller->renderStats();
    ASSERT_TRUE(stats);
    for (int64_t gap : {0, 40, 40, 1500, 40, 40}) {
      clock.AdvanceMs(gap);
      stats->notifyRender();
    }
    EXPECT_EQ(ZVCStatus::intValueForID("5151", ZVCRenderStats::kStatusBlockDuration, KivoStreamTypeBigVideo), 1500);
    EXPECT_EQ(ZVCStatus::intValueForID("5151", ZVCRenderStats::kStatusBlock1000Count, KivoStreamTypeBigVideo), 1);
  }
  SetClockSourceForTesting(nullptr);
}

}  // namespace
}  // namespace zvmorvik
