// The common base of the beauty styles: the output framebuffer is the
// terminal filter's, the level setters do nothing in the base, and each
// style, chosen and driven only through the base, smooths skin noise.
#include <gtest/gtest.h>

#include <functional>

#include "beauty_test_util.h"
#include "gpu_test_util.h"
#include "video/capture/gpu/zvc_beautify_filter.h"
#include "video/capture/gpu/zvc_marlo_filter.h"
#include "video/capture/gpu/zvc_smooth_beautify_filter.h"
#include "video/capture/gpu/zvc_soft_beautify_filter.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using gputest::BytesInput;
using gputest::Picture;

using BeautifyFilterTest = beautytest::BeautyStageTest;

TEST_F(BeautifyFilterTest, BaseHandsOnTheTerminalFiltersOutputAndIgnoresLevels) {
  auto group = std::make_shared<ZVCBeautifyFilter>();
  EXPECT_FALSE(group->framebufferForOutput());  // no terminal filter yet
  auto copy = std::make_shared<ZVCFilter>();
  group->addFilter(copy);
  // One filter is both the entry and the end of the group, so the picture passes through it once
  // and its framebuffer is the group's output.
  group->setInitialFilters({copy});
  group->setTerminalFilter(copy);
  // Full levels are set before the run, so any effect they had in the base would show up in the
  // picture comparison below.
  group->setBeautyLevel(1.0f);
  group->setWhitenessLevel(1.0f);
  group->setRuddinessLevel(1.0f);
  const Picture picture = gputest::ColourBarsAndGradient(64, 32, 2);
  const Picture out = Run(group, picture);
  EXPECT_EQ(group->framebufferForOutput(), copy->framebufferForOutput());
  // A difference of one step per value is allowed for rounding in the render pass.
  EXPECT_LE(gputest::MaxDifference(out, picture), 1);
}

TEST_F(BeautifyFilterTest, EachStyleChosenThroughTheBaseSmoothsSkinAndKeepsTheEdge) {
  const struct {
    const char* name;
    // A factory rather than a ready filter, so each style is built inside the loop, after the
    // fixture has been set up, and released before the next one.
    std::function<std::shared_ptr<ZVCBeautifyFilter>()> make;
  } styles[] = {
      {"smooth", [] { return std::make_shared<ZVCSmoothBeautifyFilter>(); }},
      {"soft", [] { return std::make_shared<ZVCSoftBeautifyFilter>(); }},
      {"marlo", [] { return std::make_shared<ZVCMarloFilter>(); }},
  };
  const int kEdge = 160;
  const Picture picture = beautytest::SkinPatchWithEdge(320, 240, kEdge, {30, 90, 60}, 6.0, 11);
  // The measured region stops at 140, 20 pixels short of the edge, so the jump at the edge does
  // not count as noise.
  const double before = beautytest::RegionVariance(picture, 1, 10, kEdge - 20, 10, 230);
  for (const auto& style : styles) {
    SCOPED_TRACE(style.name);
    std::shared_ptr<ZVCBeautifyFilter> filter = style.make();
    // Whitening and ruddiness are held at 0 so that the beauty level is the only setting that
    // differs between the two runs.
    filter->setWhitenessLevel(0.0f);
    filter->setRuddinessLevel(0.0f);
    filter->setBeautyLevel(0.0f);
    const Picture off = Run(filter, picture);
    filter->setBeautyLevel(0.5f);
    const Picture on = Run(filter, picture);
    ASSERT_EQ(on.width, 320);
    EXPECT_EQ(filter->framebufferForOutput(), filter->terminalFilter()->framebufferForOutput());
    const double offVariance = beautytest::RegionVariance(off, 1, 10, kEdge - 20, 10, 230);
    const double onVariance = beautytest::RegionVariance(on, 1, 10, kEdge - 20, 10, 230);
    // Noise must fall by more than 30 percent against the source: from a variance of 36, for
    // example, to below 25.2. The next check asks the same against the level 0 run, so a style
    // that smooths regardless of its level fails.
    EXPECT_LT(onVariance, 0.7 * before) << before << " -> " << onVariance;
    EXPECT_LT(onVariance, 0.7 * offVariance) << "the level set through the base reached the style";
    // A plain blur would also lower the variance, so at least 80 percent of the edge contrast has
    // to remain.
    EXPECT_GE(beautytest::EdgeContrast(on, 1, kEdge, 1, 4), 0.8 * beautytest::EdgeContrast(picture, 1, kEdge, 1, 4));
  }
}

}  // namespace
}  // namespace zvmorvik
