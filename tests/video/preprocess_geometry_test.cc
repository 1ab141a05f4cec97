// The preprocessing pipeline's output geometry: rotation modes, sizes after
// a turn, the centred encode region, the 16-pixel rounding, and the three
// crop stages' settings for the device orientations a camera produces.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gpu_test_util.h"
#include "video/capture/zvc_preprocessor_geometry.h"

namespace zvmorvik {
namespace {

using G = ZVCPreprocessorGeometry;
using kivo::platform::CGRectMake;

TEST(PreprocessGeometryTest, RotationModeTable) {
  struct Case {
    int64_t turns;
    uint64_t plain;
    uint64_t mirrored;
  };
  const Case cases[] = {{0, 0, 4}, {1, 2, 6}, {2, 7, 3}, {3, 1, 5}, {4, 0, 0}, {-1, 0, 0}, {1LL << 40, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.turns);
    EXPECT_EQ(G::getRotationMode(c.turns, false), c.plain);
    EXPECT_EQ(G::getRotationMode(c.turns, true), c.mirrored);
  }
  for (uint64_t mode = 0; mode < 8; ++mode) {
    EXPECT_EQ(G::isSwappingMode(mode), ZVCRotationSwapsWidthAndHeight(mode)) << mode;
  }
}

TEST(PreprocessGeometryTest, SizeAfterATurn) {
  const ZVCSize size{1280, 720};
  EXPECT_EQ(G::getOutput(size, 0), size);
  EXPECT_EQ(G::getOutput(size, 2), size);
  EXPECT_EQ(G::getOutput(size, 1), (ZVCSize{720, 1280}));
  EXPECT_EQ(G::getOutput(size, 3), (ZVCSize{720, 1280}));
  EXPECT_EQ(G::getOutput(size, 4), (ZVCSize{0, 0}));
  EXPECT_EQ(G::getOutput(size, -1), (ZVCSize{0, 0}));
  EXPECT_EQ(G::derivedOutputSize(CGRectMake(10, 20, 640, 360), 1), (ZVCSize{360, 640}));
}

TEST(PreprocessGeometryTest, EncodeRegionIsTheCentredPartWithTheOutputAspect) {
  struct Case {
    ZVCSize picture;
    ZVCSize output;
    ZVCRect region;
  };
  const Case cases[] = {
      {{720, 1280}, {540, 960}, CGRectMake(0, 0, 720, 1280)},    // same aspect: whole picture
      {{720, 1280}, {640, 640}, CGRectMake(0, 280, 720, 720)},   // taller: full width
      {{1280, 720}, {480, 480}, CGRectMake(280, 0, 720, 720)},   // wider: full height
      {{640, 480}, {640, 360}, CGRectMake(0, 60, 640, 360)},     // 4:3 into 16:9
      {{1280, 720}, {540, 960}, CGRectMake(437, 0, 405, 720)},   // landscape into portrait, floor
      {{1279.9, 720.7}, {640, 360}, CGRectMake(0, 0, 1279, 719)},  // sizes are truncated first
      {{1280, 720}, {0, 0}, CGRectMake(640, 0, 0, 720)},         // zero divisor counts as 0
      {{1280, 720}, {640, 0}, CGRectMake(0, 360, 1280, 0)},
      {{-5, NAN}, {640, 360}, CGRectMake(0, 0, 0, 0)},           // bad sizes count as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.picture.width << "x" << c.picture.height << " at " << c.output.width
                                      << "x" << c.output.height);
    EXPECT_EQ(G::fixEncCropRegion(c.picture, c.output), c.region);
  }
  // Huge sides are limited, never overflow: the region stays inside the
  // limited picture.
  const ZVCRect huge = G::fixEncCropRegion({1e300, 1e300}, {1e300, 3});
  EXPECT_LE(huge.size.width, std::numeric_limits<int32_t>::max());
  EXPECT_GE(huge.origin.y, 0);
}

TEST(PreprocessGeometryTest, StrideRoundsToTheNearestSixteen) {
  const std::pair<int32_t, int32_t> cases[] = {{8, 16},  {7, 0},     {24, 32},  {23, 16}, {0, 0},
                                               {16, 16}, {540, 544}, {-20, -16}, {-24, -16},
                                               {std::numeric_limits<int32_t>::max(), 2147483632}};
  for (const auto& [in, out] : cases) EXPECT_EQ(G::strideNumber(in), out) << in;
  EXPECT_EQ(G::strideSize({540.9, 957}), (ZVCSize{544, 960}));
  EXPECT_EQ(G::strideSize({NAN, 1e20}), (ZVCSize{0, 2147483632}));
  EXPECT_FLOAT_EQ(G::clipValue(-1, 0, 10), 0);
  EXPECT_FLOAT_EQ(G::clipValue(11, 0, 10), 10);
  EXPECT_FLOAT_EQ(G::clipValue(2.5, 0, 10), 2.5);
}

ZVCGeometryInput Camera(int64_t face, int64_t angle, bool mirror, ZVCSize encode) {
  ZVCGeometryInput in;
  in.cropRect = CGRectMake(0, 0, 1280, 720);
  in.faceOrientation = face;
  in.rotateAngle = angle;
  in.mirror = mirror;
  in.outputSize = encode;
  return in;
}

TEST(PreprocessGeometryTest, InputAndEncodeTurnsForTheDeviceOrientations) {
  struct Case {
    const char* what;
    int64_t face;
    int64_t angle;
    bool mirror;
    uint64_t inMode;
    uint64_t outMode;
  };
  const Case cases[] = {
      {"portrait, upright stages", 1, 1, false, 2, 0},
      {"portrait mirrored", 1, 1, true, 6, 0},
      {"encode turned back to landscape", 1, 0, false, 2, 1},
      {"mirror never reaches the encode turn", 0, 1, true, 4, 1},
      {"landscape", 0, 0, false, 0, 0},
      {"upside down, encode upright", 2, 0, false, 7, 7},
      {"out-of-range face orientation", 9, 1, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ZVCGeometry g = G::compute(Camera(c.face, c.angle, c.mirror, {540, 960}));
    EXPECT_EQ(g.inputCrop.angle, c.inMode);
    EXPECT_EQ(g.outputCrop.angle, c.outMode);
    EXPECT_EQ(g.inputCrop.region, CGRectMake(0, 0, 1280, 720));
    EXPECT_EQ(g.inputCrop.outputSize, (ZVCSize{1280, 720}));
  }
}

TEST(PreprocessGeometryTest, OutputCropCutsTheUprightPictureToTheEncodeSize) {
  // Portrait, encode 540 x 960: the upright picture is 720 x 1280, already
  // the encode aspect, so the whole of it is scaled.
  ZVCGeometry g = G::compute(Camera(1, 1, false, {540, 960}));
  EXPECT_EQ(g.uprightSize, (ZVCSize{720, 1280}));
  EXPECT_EQ(g.outputCrop.region, CGRectMake(0, 0, 720, 1280));
  EXPECT_EQ(g.outputCrop.outputSize, (ZVCSize{540, 960}));

  // Landscape picture encoded at 640 x 360 with no turn.
  g = G::compute(Camera(0, 0, false, {640, 360}));
  EXPECT_EQ(g.outputCrop.region, CGRectMake(0, 0, 1280, 720));
  EXPECT_EQ(g.outputCrop.outputSize, (ZVCSize{640, 360}));

  // The encode turn swaps the size handed to the crop, which turns it back.
  g = G::compute(Camera(1, 0, false, {960, 540}));
  EXPECT_EQ(g.outputCrop.angle, 1u);
  EXPECT_EQ(g.outputCrop.outputSize, (ZVCSize{540, 960}));
  EXPECT_EQ(g.outputCrop.region, CGRectMake(0, 0, 720, 1280));

  // A square encode size out of the portrait picture.
  g = G::compute(Camera(1, 1, false, {640, 640}));
  EXPECT_EQ(g.outputCrop.region, CGRectMake(0, 280, 720, 720));
}

TEST(PreprocessGeometryTest, RenderCropTurnMirrorAndSize) {
  ZVCGeometryInput in = Camera(1, 1, false, {540, 960});
  in.renderRotation = 1;
  in.renderMirror = true;
  ZVCGeometry g = G::compute(in);
  EXPECT_EQ(g.renderCrop.angle, 5u);  // r = 3 with mirror
  EXPECT_EQ(g.renderCrop.region, CGRectMake(0, 0, 720, 1280));
  EXPECT_EQ(g.renderCrop.outputSize, (ZVCSize{540, 960}));  // odd face: portrait

  in.faceOrientation = 0;  // even face: landscape
  in.renderMirror = false;
  g = G::compute(in);
  EXPECT_EQ(g.renderCrop.angle, 2u);
  EXPECT_EQ(g.renderCrop.outputSize, (ZVCSize{960, 540}));
  EXPECT_EQ(g.renderSize, (ZVCSize{960, 540}));

  in.renderRotation = 0;
  in.renderMirror = true;  // r = 4, taken modulo 4
  EXPECT_EQ(G::compute(in).renderCrop.angle, 4u);

  // Custom data renders at the encode size as the output crop draws it.
  ZVCGeometryInput custom = Camera(1, 0, false, {960, 540});
  custom.isCustomData = true;
  EXPECT_EQ(G::compute(custom).renderCrop.outputSize, (ZVCSize{540, 960}));

  // When the app processes the frames it sees exactly the encode region.
  ZVCGeometryInput processed = Camera(1, 1, false, {640, 640});
  processed.customProcessed = true;
  g = G::compute(processed);
  EXPECT_EQ(g.renderCrop.region, g.outputCrop.region);
  EXPECT_EQ(g.renderCrop.region, CGRectMake(0, 280, 720, 720));
}

class PreprocessGeometryGpuTest : public ::testing::Test {
 protected:
  void SetUp() override { gputest::UseSoftwareRenderer(); }
  void TearDown() override { ZVCContext::destroySharedImageProcessingContext(); }
};

TEST_F(PreprocessGeometryGpuTest, ApplyHandsTheSettingsToTheCropFilter) {
  ZVCCropFilter crop;
  G::apply({CGRectMake(0, 280, 720, 720), {641, 639}, 6}, &crop);
  EXPECT_EQ(crop.cropRegion(), CGRectMake(0, 280, 720, 720));
  EXPECT_EQ(crop.outputSize(), (ZVCSize{640, 636}));  // the filter keeps multiples of 4
  EXPECT_EQ(crop.outputAngle(), 6u);
  G::apply({}, nullptr);  // no stage: nothing happens
}

}  // namespace
}  // namespace zvmorvik
