// The crop filter: region to texture coordinates, output sizes, the
// fall-back to the whole frame, when it counts as enabled, and each of the
// eight turn modes drawn pixel for pixel.
#include <gtest/gtest.h>

#include <cstring>

#include "gpu_test_util.h"
#include "video/capture/gpu/zvc_crop_filter.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using gputest::BytesInput;
using gputest::Picture;

class GpuCropTest : public ::testing::Test {
 protected:
  void SetUp() override { gputest::UseSoftwareRenderer(); }
  void TearDown() override { ZVCContext::destroySharedImageProcessingContext(); }
};

// Draws `picture` through a crop filter set up by `setup`; the output.
Picture Crop(const Picture& picture, const std::function<void(ZVCCropFilter&)>& setup,
             std::shared_ptr<ZVCCropFilter>* keep = nullptr) {
  BytesInput source;
  auto crop = std::make_shared<ZVCCropFilter>();
  setup(*crop);
  source.addTarget(crop);
  source.processPicture(picture, cv::CMTimeMake(1, 30));
  Picture out = gputest::ReadBack(crop->framebufferForOutput());
  source.removeAllTargets();
  if (keep != nullptr) *keep = crop;
  return out;
}

TEST_F(GpuCropTest, RegionBecomesTextureCoordinatesAndOutputSizeTheWorkingSize) {
  std::shared_ptr<ZVCCropFilter> crop;
  const Picture out = Crop(gputest::ColourBarsAndGradient(1280, 720), [](ZVCCropFilter& c) {
    c.setCropRegion(cv::CGRectMake(160, 0, 960, 720));
    c.setOutputSize({640, 480});
  }, &crop);
  EXPECT_EQ(out.width, 640);
  EXPECT_EQ(out.height, 480);
  const float* t = crop->cropTextureCoordinates();
  EXPECT_FLOAT_EQ(t[0], 0.125f);
  EXPECT_FLOAT_EQ(t[2], 0.875f);
  EXPECT_FLOAT_EQ(t[1], 0.0f);
  EXPECT_FLOAT_EQ(t[7], 1.0f);

  ZVCCropFilter sizes;
  sizes.setOutputSize({1283, 721});
  EXPECT_EQ(sizes.outputSize(), (ZVCSize{1280, 720}));
  sizes.setOutputSize({3, 1e30});
  EXPECT_EQ(sizes.outputSize().width, 0);
}

TEST_F(GpuCropTest, QuarterTurnOfTheWholeFrameSwapsTheSize) {
  std::shared_ptr<ZVCCropFilter> crop;
  const Picture out = Crop(gputest::ColourBarsAndGradient(1280, 720), [](ZVCCropFilter& c) {
    c.setCropRegion(cv::CGRectMake(0, 0, 1280, 720));
    c.setOutputAngle(kZVCRotateRight);
  }, &crop);
  EXPECT_EQ(out.width, 720);
  EXPECT_EQ(out.height, 1280);
}

// The graph's turn mode drawing the same picture as crop mode `m` over the
// whole frame: the crop filter's modes 5 and 6 are the graph's 6 and 5.
uint64_t GraphModeFor(uint64_t m) { return m == 5 ? 6 : m == 6 ? 5 : m; }

TEST_F(GpuCropTest, EachTurnModeIsPixelExactAtIntegerScale) {
  const Picture in = gputest::CodedPicture(8, 6);
  for (uint64_t mode = 0; mode < 8; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const Picture whole = Crop(in, [&](ZVCCropFilter& c) { c.setOutputAngle(mode); });
    EXPECT_EQ(gputest::MaxDifference(whole, gputest::Rotate(in, GraphModeFor(mode))), 0);
  }
  // A region, turned a quarter clockwise at its own size: output (x, y)
  // shows input (2 + y, 4 - x).
  const Picture turned = Crop(in, [](ZVCCropFilter& c) {
    c.setCropRegion(cv::CGRectMake(2, 1, 4, 4));
    c.setOutputAngle(kZVCRotateRight);
    c.setOutputSize({4, 4});
  });
  ASSERT_EQ(turned.width, 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(std::memcmp(turned.at(x, y), in.at(2 + y, 4 - x), 4), 0) << x << "," << y;
  }
  // Unturned: the region itself.
  const Picture cut = Crop(in, [](ZVCCropFilter& c) {
    c.setCropRegion(cv::CGRectMake(2, 1, 4, 4));
    c.setOutputSize({4, 4});
  });
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(std::memcmp(cut.at(x, y), in.at(2 + x, 1 + y), 4), 0) << x << "," << y;
  }
}

TEST_F(GpuCropTest, RegionsOutsideTheInputFallBackPerComponent) {
  const Picture in = gputest::CodedPicture(8, 6);
  struct Case {
    const char* name;
    cv::CGRect region;
    int shift;  // output column x shows input column min(x + shift, 7)
  } cases[] = {{"too wide", cv::CGRectMake(0, 0, 14, 6), 0},
               {"negative origin", cv::CGRectMake(-2, 0, 8, 6), 0},
               {"zero region: the whole frame", cv::CGRectMake(0, 0, 0, 0), 0},
               {"past the right edge: used, the edge repeats", cv::CGRectMake(2, 0, 8, 6), 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Picture out = Crop(in, [&](ZVCCropFilter& f) { f.setCropRegion(c.region); });
    ASSERT_EQ(out.width, 8);
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 8; ++x) {
        ASSERT_EQ(std::memcmp(out.at(x, y), in.at(std::min(x + c.shift, 7), y), 4), 0) << x << "," << y;
      }
    }
  }
}

TEST_F(GpuCropTest, EnabledOnceAnySettingIsMade) {
  EXPECT_FALSE(ZVCCropFilter().isEnable());
  struct Case {
    const char* name;
    std::function<void(ZVCCropFilter&)> set;
  } cases[] = {{"region", [](ZVCCropFilter& c) { c.setCropRegion(cv::CGRectMake(0, 0, 10, 10)); }},
               {"output size", [](ZVCCropFilter& c) { c.setOutputSize({640, 360}); }},
               {"angle", [](ZVCCropFilter& c) { c.setOutputAngle(kZVCRotate180); }}};
  for (const Case& c : cases) {
    ZVCCropFilter crop;
    c.set(crop);
    EXPECT_TRUE(crop.isEnable()) << c.name;
  }
}

}  // namespace
}  // namespace zvmorvik
