// The pipeline's beauty and effect setters: once-only usage reports, limits,
// the rebuild each one asks for, and the beauty statistics (status 3001).
#include <gtest/gtest.h>

#include "base/status/zvc_status.h"
#include "effect_test_util.h"
#include "preprocess_effects_fixture.h"
#include "support/log_lines.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using gputest::PreprocessEffectsTest;

// The comma after the id is part of the searched text, so a longer id that starts with the same
// digits is not counted: without it, 121 would also match lines for 1211 and 1212.
size_t DauSent(int id) { return kivo::test::LogLines::Count("DAU report, eventid=" + std::to_string(id) + ","); }

// Setting 0 must not use up the one report: the count stays 0 after it, becomes 1 at 0.3 and stays
// 1 when 0.3 is set again.
TEST_F(PreprocessEffectsTest, UsageIsReportedOnceOnTheFirstNonZeroValue) {
  kivo::test::ScopedLogLines logs;
  pipeline_->setBeautyLevel(0);
  EXPECT_EQ(DauSent(1202), 0u);
  pipeline_->setBeautyLevel(0.3f);
  pipeline_->setBeautyLevel(0.3f);
  EXPECT_EQ(DauSent(1202), 1u);
  EXPECT_TRUE(pipeline_->reportFlags().beautyLevel());

  // Object setters: a null object reports nothing and still applies.
  pipeline_->setFilterUIImage(nullptr);
  pipeline_->setWaterMarkImage(nullptr, {});
  pipeline_->setGreenScreenFile("");
  EXPECT_EQ(DauSent(1208) + DauSent(1212) + DauSent(1209), 0u);
  const auto table = gputest::LookupImage(gputest::IdentityColour);
  pipeline_->setFilterUIImage(table);
  // A second table object adds no report, so the limit is per feature and not per object.
  pipeline_->setFilterUIImage(gputest::LookupImage(gputest::IdentityColour));
  EXPECT_EQ(DauSent(1208), 1u);
  auto mark = cv::BitmapImage::create(8, 8);
  pipeline_->setWaterMarkImage(mark, cv::CGRectMake(0, 0, 8, 8));
  // An image mark and a view mark share one event id, so these two setters together give one
  // report.
  pipeline_->setWaterMark(std::make_shared<cv::BitmapView>(cv::CGRectMake(0, 0, 8, 8)));
  EXPECT_EQ(DauSent(1212), 1u);
  pipeline_->setMotionTemplate("/tmp/template");
  pipeline_->setChinLevel(0.2f);
  pipeline_->setNarrowFaceLevel(0.2f);
  EXPECT_EQ(DauSent(1211), 1u);
  EXPECT_EQ(DauSent(1215), 1u);
  EXPECT_EQ(DauSent(1231), 1u);
  // A second pipeline reports again.
  auto other = ZVCVideoPreprocessorEx::create();
  // The reported flags belong to a pipeline, while the log count covers both pipelines and
  // therefore goes from 1 to 2.
  other->setBeautyLevel(0.3f);
  EXPECT_EQ(DauSent(1202), 2u);
}

// Out-of-range values are clamped, not rejected: blur 12 becomes 10 and -3 becomes 0, filter
// strength -1 becomes 0 and 1.5 becomes 1. The eye scale keeps 3.5, so the 0 to 1 range of the
// filter strength does not apply to it.
TEST_F(PreprocessEffectsTest, LimitsAndStoredValues) {
  pipeline_->setGausBlurLevel(12);
  pipeline_->setFilterStrength(-1);
  pipeline_->setEyeScaleLevel(3.5f);
  pipeline_->setThinBodyLevel(0.4f);
  Drain();
  // The stored values are read on the video processing queue, after Drain(), and not directly from
  // the test thread.
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    EXPECT_FLOAT_EQ(pipeline_->gausLevel(), 10);
    EXPECT_FLOAT_EQ(pipeline_->beautyParams()->leftFilterStrength(), 0);
    EXPECT_FLOAT_EQ(pipeline_->beautyParams()->eyeScaleLevel(), 3.5f);
    EXPECT_FLOAT_EQ(pipeline_->beautyParams()->thinBodyLevel(), 0.4f);
  });
  pipeline_->setFilterStrength(1.5f);
  pipeline_->setGausBlurLevel(-3);
  Drain();
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    EXPECT_FLOAT_EQ(pipeline_->beautyParams()->leftFilterStrength(), 1);
    EXPECT_FLOAT_EQ(pipeline_->gausLevel(), 0);
  });
}

TEST_F(PreprocessEffectsTest, RebuildOnlyWhenAStageMustAppearOrGo) {
  // The first frame builds the starting chain, so a change flag seen later comes from the setter
  // under test.
  ASSERT_EQ(Process(), 0);
  // Whiteness alone enables beauty; the beauty level then changes no link.
  pipeline_->setWhitenessLevel(0.4f);
  Drain();
  EXPECT_TRUE(pipeline_->isFilterChanged());
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(Chain(), "yuvInput>beautyFilter>inputCropFilter>outputCropFilter>yuvOutput");
  pipeline_->setBeautyLevel(0.5f);
  Drain();
  EXPECT_FALSE(pipeline_->isFilterChanged());

  // The same table object does nothing; a different one replaces it without
  // a rebuild.
  const auto first = gputest::LookupImage(gputest::IdentityColour);
  pipeline_->setFilterUIImage(first);
  // Processing a frame here completes whatever rebuild the first table asked for; otherwise the
  // flag could still be set when the same table is passed again.
  ASSERT_EQ(Process(), 0);
  pipeline_->setFilterUIImage(first);
  Drain();
  EXPECT_FALSE(pipeline_->isFilterChanged());
  const auto second = gputest::LookupImage(gputest::IdentityColour);
  // Both tables hold the same identity colours, so only object identity can tell them apart. The
  // check on leftFilter() below proves the swap took place although no rebuild was asked for.
  pipeline_->setFilterUIImage(second);
  Drain();
  EXPECT_FALSE(pipeline_->isFilterChanged());
  runZVCSynchronouslyOnVideoProcessingQueue([&] { EXPECT_EQ(pipeline_->beautyParams()->leftFilter(), second); });

  // Face-shape levels never reach a stage.
  pipeline_->setChinLevel(0.1f);
  pipeline_->setFilterStrength(0.3f);
  pipeline_->setMotionMute(true);
  // Green-screen parameters alone add no stage; the rebuild is asked for once a file is set,
  // further down.
  pipeline_->setGreenParam({true, 2});
  Drain();
  EXPECT_FALSE(pipeline_->isFilterChanged());
  pipeline_->setGreenScreenFile("/tmp/green.png");
  Drain();
  EXPECT_TRUE(pipeline_->isFilterChanged());
}

TEST_F(PreprocessEffectsTest, StatisticsTextAndItsStatusValue) {
  pipeline_->setBeautyStyle(1);
  pipeline_->setBeautyLevel(5);
  // Levels are cut to whole numbers in the text, not rounded: 0.9 prints as 0, 3.5 as 3 and the
  // ruddiness of 2.7 as 2.
  pipeline_->setEyeScaleLevel(0.9f);
  Drain();
  const std::string stats = pipeline_->getBeautyStats();
  EXPECT_EQ(stats.front(), '{');
  EXPECT_EQ(stats.back(), '}');
  EXPECT_NE(stats.find("beautyStyle:1 "), std::string::npos);
  EXPECT_NE(stats.find("beautyLevel:5 "), std::string::npos);
  EXPECT_NE(stats.find("eyeBigScale:0 "), std::string::npos);
  pipeline_->setEyeScaleLevel(3.5f);
  Drain();
  EXPECT_NE(pipeline_->getBeautyStats().find("eyeBigScale:3 "), std::string::npos);
  // The full text fixes the order of entries, with the level ahead of the style although the style
  // was set first, and a space after each entry, even before the closing brace.
  EXPECT_EQ(pipeline_->getBeautyStats(), "{beautyLevel:5 beautyStyle:1 eyeBigScale:3 }");

  // No module id: nothing published until setID.
  EXPECT_EQ(ZVCStatus::stringValueForID("pre-stats", 3001), "");
  // Setting the id publishes the statistics already gathered, with no further beauty setter
  // needed.
  pipeline_->setID("pre-stats");
  Drain();
  EXPECT_EQ(ZVCStatus::stringValueForID("pre-stats", 3001), "{beautyLevel:5 beautyStyle:1 eyeBigScale:3 }");
  pipeline_->setRuddinessLevel(2.7f);
  Drain();
  EXPECT_EQ(pipeline_->stringValueForKey(3001), "{beautyLevel:5 beautyStyle:1 eyeBigScale:3 ruddyLevel:2 }");
}

}  // namespace
}  // namespace zvmorvik
