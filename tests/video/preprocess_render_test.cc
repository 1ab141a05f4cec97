// The pipeline's geometry and output side through the real shaders: a
// 1280 x 720 NV12 camera picture runs YUV input -> input crop -> output crop
// -> RGB-to-YUV output with the crop settings the geometry computes, and the
// encode sample buffer made from the read-back must match a CPU reference
// (quarter turns and mirror done pixel by pixel, bilinear scale, BT.601 full
// range) within 3 LSB, on both framebuffer paths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framebuffer_paths_fixture.h"
#include "gpu_yuv_reference.h"
#include "preprocess_chain_fixture.h"
#include "video/capture/zvc_preprocessor_output.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using gputest::Picture;

// `in` turned clockwise by `quarterTurns` (rows top to bottom, y down).
Picture TurnClockwise(const Picture& in, int quarterTurns) {
  Picture out = in;
  for (int t = 0; t < quarterTurns; ++t) {
    Picture turned;
    turned.width = out.height;
    turned.height = out.width;
    turned.bgra.resize(out.bgra.size());
    for (int y = 0; y < turned.height; ++y) {
      for (int x = 0; x < turned.width; ++x) {
        std::memcpy(turned.at(x, y), out.at(y, out.height - 1 - x), 4);
      }
    }
    out = std::move(turned);
  }
  return out;
}

Picture MirrorHorizontally(const Picture& in) {
  Picture out = in;
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) std::memcpy(out.at(x, y), in.at(in.width - 1 - x, y), 4);
  }
  return out;
}

using PreprocessRenderTest = gputest::FramebufferPathsTest;

struct Case {
  const char* what;
  int64_t face;
  int64_t angle;
  bool mirror;
  ZVCSize encode;
  // The reference: turn the camera picture clockwise, mirror, cut the
  // encode region, turn it clockwise again, then scale.
  int turns;
  bool mirrored;
  int turnsAfterCut;
};

TEST_P(PreprocessRenderTest, EncodedPictureMatchesTheCpuReference) {
  const Case cases[] = {
      {"landscape at 640x360", 0, 0, false, {640, 360}, 0, false, 0},
      {"portrait, mirrored, at 540x960", 1, 1, true, {540, 960}, 1, true, 0},
      {"portrait turned back to landscape at 640x360", 1, 0, false, {640, 360}, 1, false, 3},
      {"landscape cut to a square", 0, 0, false, {360, 360}, 0, false, 0},
  };
  const Picture camera = gputest::ColourBarsAndGradient(1280, 720, 3);
  const gputest::YuvPlanes planes = gputest::PlanesFromPicture(camera, 1);
  const Picture rgb = gputest::ReferenceYuvToRgb(planes, 1280);
  const cv::CMSampleBufferRef sample =
      gputest::SampleForPixelBuffer(gputest::PixelBufferFromPlanes(planes, 64), cv::CMTimeMake(1, 30));

  gputest::PreprocessChain chain(1);
  const auto& yuvOutput = chain.yuvOutput;

  ZVCPreprocessorOutput out;
  cv::CMSampleBufferRef encoded;
  yuvOutput->setFrameProcessingCompletionBlock([&](ZVCOutput*, const ZVCFrameTime&) {
    const ZVCFramebufferRef framebuffer = yuvOutput->framebufferForOutput();
    encoded = out.createEncodeSampleBuffer(framebuffer->byteBuffer(), yuvOutput->sizeOfFBO(),
                                           framebuffer->bytesPerRow(), 1);
  });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZVCGeometryInput in;
    in.cropRect = cv::CGRectMake(0, 0, 1280, 720);
    in.faceOrientation = c.face;
    in.rotateAngle = c.angle;
    in.mirror = c.mirror;
    in.outputSize = c.encode;
    const ZVCGeometry geometry = ZVCPreprocessorGeometry::compute(in);
    chain.apply(geometry);

    encoded.reset();
    ASSERT_TRUE(chain.input->processSampleBuffer(sample));
    ASSERT_TRUE(encoded);
    const cv::CVPixelBufferRef buffer = cv::CMSampleBufferGetImageBuffer(encoded);
    ASSERT_EQ(cv::CVPixelBufferGetWidth(buffer), static_cast<int>(c.encode.width));
    ASSERT_EQ(cv::CVPixelBufferGetHeight(buffer), static_cast<int>(c.encode.height));

    Picture upright = TurnClockwise(rgb, c.turns);
    if (c.mirrored) upright = MirrorHorizontally(upright);
    const ZVCRect r = geometry.outputCrop.region;
    const Picture cut = gputest::Cut(upright, static_cast<int>(r.origin.x), static_cast<int>(r.origin.y),
                                     static_cast<int>(r.size.width), static_cast<int>(r.size.height));
    const Picture scaled =
        gputest::ReferenceScale(TurnClockwise(cut, c.turnsAfterCut), static_cast<int>(c.encode.width), static_cast<int>(c.encode.height));
    const gputest::YuvPlanes expected = gputest::PlanesFromPacked(
        gputest::ReferencePack(scaled, 1), static_cast<int>(c.encode.width), static_cast<int>(c.encode.height), 1);
    const int difference = gputest::MaxPlaneDifference(gputest::PlanesFromPixelBuffer(buffer, 1), expected);
    EXPECT_GE(difference, 0);
    EXPECT_LE(difference, 3);
  }
}

// The render branch turns the upright picture for the preview: render
// rotation 1 with mirror is r = 3 clockwise turns, then the mirror (mode 5);
// the render size is landscape for an even face orientation and the turn
// exchanges it. Delivered as I420 before the encode picture.
TEST_P(PreprocessRenderTest, RenderBranchTurnsAndMirrorsForThePreview) {
  const Picture camera = gputest::ColourBarsAndGradient(1280, 720, 5);
  const gputest::YuvPlanes planes = gputest::PlanesFromPicture(camera, 1);
  const Picture rgb = gputest::ReferenceYuvToRgb(planes, 1280);
  const cv::CMSampleBufferRef sample =
      gputest::SampleForPixelBuffer(gputest::PixelBufferFromPlanes(planes, 64), cv::CMTimeMake(1, 30));

  gputest::PreprocessChain chain(1);
  chain.addRenderBranch(2);
  ZVCPreprocessorOutput out;
  std::vector<std::string> order;
  cv::CMSampleBufferRef rendered;
  chain.renderYuvOutput->setFrameProcessingCompletionBlock([&](ZVCOutput*, const ZVCFrameTime&) {
    const ZVCFramebufferRef framebuffer = chain.renderYuvOutput->framebufferForOutput();
    rendered = out.createRenderSampleBuffer(framebuffer->byteBuffer(), chain.renderYuvOutput->sizeOfFBO(),
                                            framebuffer->bytesPerRow(), 2);
    order.push_back("render");
  });
  chain.yuvOutput->setFrameProcessingCompletionBlock([&](ZVCOutput*, const ZVCFrameTime&) { order.push_back("encode"); });

  ZVCGeometryInput in;
  in.cropRect = cv::CGRectMake(0, 0, 1280, 720);
  in.outputSize = {640, 360};
  in.renderRotation = 1;
  in.renderMirror = true;
  const ZVCGeometry geometry = ZVCPreprocessorGeometry::compute(in);
  ASSERT_EQ(geometry.renderCrop.angle, 5u);
  chain.apply(geometry);
  ASSERT_TRUE(chain.input->processSampleBuffer(sample));
  EXPECT_EQ(order, (std::vector<std::string>{"render", "encode"}));
  ASSERT_TRUE(rendered);
  const cv::CVPixelBufferRef buffer = cv::CMSampleBufferGetImageBuffer(rendered);
  EXPECT_EQ(cv::CVPixelBufferGetPixelFormatType(buffer), cv::kCVPixelFormatType_420YpCbCr8PlanarFullRange);
  ASSERT_EQ(cv::CVPixelBufferGetWidth(buffer), 360);
  ASSERT_EQ(cv::CVPixelBufferGetHeight(buffer), 640);
  EXPECT_EQ(out.renderBufferSize(), (ZVCSize{360, 640}));

  const Picture scaled = gputest::ReferenceScale(MirrorHorizontally(TurnClockwise(rgb, 3)), 360, 640);
  const gputest::YuvPlanes expected =
      gputest::PlanesFromPacked(gputest::ReferencePack(scaled, 2), 360, 640, 2);
  const int difference = gputest::MaxPlaneDifference(gputest::PlanesFromPixelBuffer(buffer, 2), expected);
  EXPECT_GE(difference, 0);
  EXPECT_LE(difference, 3);
}

INSTANTIATE_TEST_SUITE_P(BothFramebufferPaths, PreprocessRenderTest, ::testing::Bool(),
                         gputest::FramebufferPathsTest::PathName);

}  // namespace
}  // namespace zvmorvik
