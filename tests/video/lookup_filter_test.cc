// The colour filter: lookup tables built in code (identity, channel swap,
// inversion) against CPU references at several mix levels, table changes,
// the same-object rule, removal, and that the table source does not keep
// the filter alive.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "gpu_test_util.h"
#include "effect_test_util.h"
#include "video/capture/gpu/zvc_filter_filter.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using gputest::BytesInput;
using gputest::ColourMap;
using gputest::LookupImage;
using gputest::Picture;
using gputest::Rgb;

Rgb Identity(Rgb c) { return c; }
Rgb SwapChannels(Rgb c) { return Rgb{c.b, c.r, c.g}; }
Rgb Invert(Rgb c) { return Rgb{1 - c.r, 1 - c.g, 1 - c.b}; }

Picture Reference(const Picture& in, const ColourMap& map, double mix) {
  return gputest::LookupReference(in, map, mix);
}

class LookupFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { gputest::UseSoftwareRenderer(); }
  void TearDown() override { ZVCContext::destroySharedImageProcessingContext(); }
};

Picture Opaque(Picture p) {
  for (size_t i = 3; i < p.bgra.size(); i += 4) p.bgra[i] = 255;
  return p;
}

// A camera-like source into the filter and a target after it.
struct Rig {
  BytesInput camera;
  std::shared_ptr<ZVCFilterFilter> filter = std::make_shared<ZVCFilterFilter>();
  std::shared_ptr<gputest::RecordingTarget> out = std::make_shared<gputest::RecordingTarget>();
  int64_t frame = 0;
  Rig() {
    camera.addTarget(filter);
    filter->addTarget(out);
  }
  ~Rig() {
    camera.removeAllTargets();
    filter->removeAllTargets();
  }
  Picture run(const Picture& in) {
    camera.processPicture(in, cv::CMTimeMake(++frame, 30));
    return gputest::ReadBack(filter->framebufferForOutput());
  }
};

// One step of the 64-level table, plus a rounding step.
constexpr int kTableTolerance = 255 / 64 + 1;

TEST_F(LookupFilterTest, TablesMatchTheCpuReferenceAtEachMixLevel) {
  struct Case {
    const char* name;
    ColourMap map;
    double mix;
  };
  const Case cases[] = {
      {"identity at 1", Identity, 1.0},    {"channel swap at 1", SwapChannels, 1.0},
      {"inversion at 1", Invert, 1.0},     {"inversion at 0.3", Invert, 0.3},
      {"inversion at 0 keeps input", Invert, 0.0},
  };
  const Picture input = Opaque(gputest::ColourBarsAndGradient(96, 48, 5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.filter->setFilterMixLevel(static_cast<float>(c.mix));
    rig.filter->setFilterImage(LookupImage(c.map));
    const Picture got = rig.run(input);
    EXPECT_LE(gputest::MaxDifference(got, Reference(input, c.map, c.mix)), kTableTolerance);
    EXPECT_FLOAT_EQ(static_cast<float>(rig.filter->intensity()), static_cast<float>(c.mix));
    // The next frame is drawn over the same (still) table.
    EXPECT_LE(gputest::MaxDifference(rig.run(input), got), 0);
  }
}

TEST_F(LookupFilterTest, MixLevelStartsAtZero) {
  Rig rig;
  EXPECT_EQ(rig.filter->mixDegree(), 0.0);
  rig.filter->setFilterImage(LookupImage(Invert));
  const Picture input = Opaque(gputest::CodedPicture(32, 16));
  EXPECT_LE(gputest::MaxDifference(rig.run(input), input), 1);
}

TEST_F(LookupFilterTest, SameImageTwiceDoesNothingAndNoneRemovesTheTable) {
  Rig rig;
  rig.filter->setFilterMixLevel(1.0f);
  const auto inverted = LookupImage(Invert);
  rig.filter->setFilterImage(inverted);
  const std::shared_ptr<ZVCPicture> source = rig.filter->lookupImageSource();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->targets().size(), 1u);

  rig.filter->setFilterImage(inverted);
  EXPECT_EQ(rig.filter->lookupImageSource(), source);
  EXPECT_EQ(source->targets().size(), 1u);

  // A new table object takes over: the old source loses its target.
  const Picture input = Opaque(gputest::ColourBarsAndGradient(64, 32, 1));
  rig.filter->setFilterImage(LookupImage(SwapChannels));
  EXPECT_NE(rig.filter->lookupImageSource(), source);
  EXPECT_TRUE(source->targets().empty());
  EXPECT_LE(gputest::MaxDifference(rig.run(input), Reference(input, SwapChannels, 1.0)), kTableTolerance);

  rig.filter->setFilterImage(nullptr);
  EXPECT_EQ(rig.filter->lookupImageSource(), nullptr);
  EXPECT_EQ(rig.filter->filterImagae(), nullptr);
}

TEST_F(LookupFilterTest, TableSourceDoesNotKeepTheFilterAlive) {
  auto filter = std::make_shared<ZVCFilterFilter>();
  filter->setFilterImage(LookupImage(Identity));
  const std::shared_ptr<ZVCPicture> source = filter->lookupImageSource();
  ASSERT_NE(source, nullptr);
  std::weak_ptr<ZVCFilterFilter> weak = filter;
  filter.reset();
  EXPECT_TRUE(weak.expired());
  // The orphaned source still hands over without reaching anything.
  EXPECT_TRUE(source->processImage());
}

TEST_F(LookupFilterTest, FilterAddedToAProcessedTableGetsItAtOnce) {
  // The table is handed out first; a lookup filter added afterwards must
  // draw with it on its first camera frame.
  ZVCPicture table(LookupImage(Invert));
  EXPECT_TRUE(table.processImage());
  auto lookup = std::make_shared<ZVCLookupFilter>();
  BytesInput camera;
  camera.addTarget(lookup);
  table.addTarget(lookup, 1);
  const Picture input = Opaque(gputest::CodedPicture(40, 20));
  camera.processPicture(input, cv::CMTimeMake(1, 30));
  EXPECT_LE(gputest::MaxDifference(gputest::ReadBack(lookup->framebufferForOutput()), Reference(input, Invert, 1.0)),
            kTableTolerance);
  camera.removeAllTargets();
  table.removeAllTargets();
}

}  // namespace
}  // namespace zvmorvik
