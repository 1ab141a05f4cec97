// The watermark stage through the real shaders, read back and compared with
// a CPU blend: placement, premultiplied alpha, the overlay-only mirror, the
// picture passing unchanged with no overlay; the overlay coordinates and
// rotation table; and the weak proxy that forwards to a target it does not
// keep alive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gpu_test_util.h"
#include "platform/bitmap_image.h"
#include "video/capture/gpu/zvc_water_mark.h"
#include "video/capture/gpu/zvm_weak_filter_proxy.h"

namespace zvmorvik {
namespace {

namespace kp = kivo::platform;
using gputest::Picture;

// An overlay with opaque, transparent and partly transparent pixels: alpha
// falls from 255 at the left edge to 0 in a band at the right.
std::shared_ptr<kp::BitmapImage> Overlay(int width, int height) {
  // The width must be at least 2, because the alpha ramp below divides by width * 3 / 4, which is
  // 0 for a width of 1.
  auto image = kp::BitmapImage::create(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = image->at(x, y);
      // The ramp reaches 0 at three quarters of the width. For width 100 the divisor is 75, so
      // alpha is 255 at x = 0, 153 at x = 30, and 0 from x = 75 on.
      const int a = std::max(0, 255 - x * 255 / (width * 3 / 4));
      // Colours are stored already multiplied by alpha, so no channel exceeds the pixel's alpha
      // and a clear pixel is four zero bytes. The factors 5 and 9 make the colour vary by column
      // and by row, so a shifted or flipped overlay does not match by chance.
      p[0] = static_cast<uint8_t>(a * ((x * 5) % 256) / 255);
      p[1] = static_cast<uint8_t>(a * ((y * 9) % 256) / 255);
      p[2] = static_cast<uint8_t>(a * 200 / 255);
      p[3] = static_cast<uint8_t>(a);
    }
  }
  return image;
}

// The overlay's canvas: `image` at (x, y), transparent elsewhere, mirrored
// left to right when asked.
Picture Canvas(const kp::BitmapImage& image, int x, int y, int width, int height, bool mirror) {
  // The canvas starts as zeros, meaning fully transparent. Nothing is clipped below, so the image
  // has to lie wholly inside the canvas.
  Picture canvas{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4, 0)};
  for (int row = 0; row < image.height; ++row) {
    for (int col = 0; col < image.width; ++col) {
      // Mirroring reflects the position across the whole canvas, not within the image. In a 320
      // wide canvas, an image 60 wide at x = 10 lands on columns 309 down to 250.
      const int cx = mirror ? width - 1 - (x + col) : x + col;
      std::memcpy(canvas.at(cx, y + row), image.at(col, row), 4);
    }
  }
  return canvas;
}

// What the blend program computes, rounded as the GPU's 8-bit output.
Picture Blend(const Picture& picture, const Picture& overlay) {
  // Starting from a copy keeps the picture's own fourth byte, since the loop replaces just the
  // three colour bytes.
  Picture out = picture;
  for (size_t i = 0; i < out.bgra.size(); i += 4) {
    const double a = overlay.bgra[i + 3] / 255.0;
    // The colour is divided by alpha to undo the premultiplication. Clear pixels divide by 1
    // instead, which avoids 0 / 0, and the zero weight then leaves the picture as it was.
    const double divisor = a == 0 ? 1.0 : a;
    for (int c = 0; c < 3; ++c) {
      const double p = picture.bgra[i + c] / 255.0;
      const double o = overlay.bgra[i + c] / 255.0 / divisor;
      // With picture 200, stored overlay colour 60 and alpha 153 (0.6), the overlay's full colour
      // is 100, and 200 + (100 - 200) * 0.6 gives 140.
      out.bgra[i + c] = static_cast<uint8_t>(std::lround(std::clamp(p + (o - p) * a, 0.0, 1.0) * 255.0));
    }
  }
  return out;
}

// Each test gets a fresh chain: the byte input feeds the watermark stage, which feeds a recording
// target. The parameter chooses whether fast texture upload is reported as supported, so the same
// expectations hold on both upload paths.
class WatermarkTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    gputest::UseSoftwareRenderer();
    ZVCContext::setSupportsFastTextureUpload(GetParam());
    mark = std::make_shared<ZVCWaterMark>();
    out = std::make_shared<gputest::RecordingTarget>();
    input.addTarget(mark);
    mark->addTarget(out);
  }
  // The chain is taken apart and its framebuffers are let go before the shared context they belong
  // to is destroyed. The upload setting is static and outlives the fixture, so it is put back to
  // true for the tests that follow.
  void TearDown() override {
    input.removeAllTargets();
    input.removeOutputFramebuffer();
    mark->removeAllTargets();
    mark.reset();
    out.reset();
    ZVCContext::destroySharedImageProcessingContext();
    ZVCContext::setSupportsFastTextureUpload(true);
  }
  // Pushes one picture through the chain and reads back what the recording target received last.
  // The frame number is a time in thirtieths of a second, so a test that sends several pictures
  // passes rising numbers.
  Picture run(const Picture& picture, int64_t frame = 1) {
    input.processPicture(picture, kp::CMTimeMake(frame, 30));
    return gputest::ReadBack(out->lastFramebuffer);
  }

  gputest::BytesInput input;
  std::shared_ptr<ZVCWaterMark> mark;
  std::shared_ptr<gputest::RecordingTarget> out;
};

INSTANTIATE_TEST_SUITE_P(Paths, WatermarkTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "FastUpload" : "Plain"; });

TEST_P(WatermarkTest, ImageIsBlendedAtItsFrameWithPremultipliedAlpha) {
  const Picture picture = gputest::ColourBarsAndGradient(1280, 720);
  auto image = Overlay(100, 50);
  // The canvas size equals the picture size, so overlay pixels and picture pixels correspond one
  // to one and the CPU blend needs no scaling.
  mark->setWaterMarkImage(image, kp::CGRectMake(20, 10, 100, 50), kp::CGSize{1280, 720});
  const Picture got = run(picture);
  ASSERT_EQ(got.width, 1280);
  ASSERT_EQ(got.height, 720);
  // A difference of one step in 255 is allowed, because the shader and the CPU may round
  // differently.
  EXPECT_LE(gputest::MaxDifference(got, Blend(picture, Canvas(*image, 20, 10, 1280, 720, false))), 1);

  // The changed rows: 10 to 59; an opaque pixel replaces the picture.
  int first = -1, last = -1;
  for (int y = 0; y < 720; ++y) {
    // Compares a full row at once, which relies on the pixels of a row being contiguous, four
    // bytes each.
    if (std::memcmp(got.at(0, y), picture.at(0, y), 1280 * 4) != 0) {
      if (first < 0) first = y;
      last = y;
    }
  }
  EXPECT_EQ(first, 10) << "top edge";
  EXPECT_EQ(last, 59);
  // The overlay's first pixel has alpha 255, so the result has to be its colour exactly, with
  // nothing of the picture mixed in.
  EXPECT_EQ(std::vector<uint8_t>(got.at(20, 10), got.at(20, 10) + 3),
            std::vector<uint8_t>(image->at(0, 0), image->at(0, 0) + 3));
}

TEST_P(WatermarkTest, MirrorFlipsOnlyTheOverlay) {
  const Picture picture = gputest::ColourBarsAndGradient(320, 180, 3);
  auto image = Overlay(60, 30);
  mark->setWaterMarkImage(image, kp::CGRectMake(10, 20, 60, 30), kp::CGSize{320, 180});
  mark->setWaterMirror(true);
  EXPECT_TRUE(mark->waterMirror());
  const Picture got = run(picture);
  const Picture mirrored = Canvas(*image, 10, 20, 320, 180, true);
  EXPECT_LE(gputest::MaxDifference(got, Blend(picture, mirrored)), 1);
  // Where the overlay is clear the picture is untouched, not mirrored.
  for (int y = 0; y < 180; ++y) {
    for (int x = 0; x < 320; ++x) {
      if (mirrored.at(x, y)[3] == 0) {
        // The comparison is exact here, unlike the blended one above: with zero alpha the
        // picture's value comes through with no rounding.
        ASSERT_EQ(std::memcmp(got.at(x, y), picture.at(x, y), 4), 0) << x << "," << y;
      }
    }
  }
  // And back: the next picture gets the overlay unmirrored.
  mark->setWaterMirror(false);
  EXPECT_LE(gputest::MaxDifference(run(picture, 2), Blend(picture, Canvas(*image, 10, 20, 320, 180, false))), 1);
}

TEST_P(WatermarkTest, EveryPictureGetsTheLastOverlayAndNoneLeavesThePicture) {
  // No overlay yet: the picture passes unchanged.
  const Picture first = gputest::ColourBarsAndGradient(160, 90, 1);
  EXPECT_EQ(gputest::MaxDifference(run(first, 1), first), 0);

  auto image = Overlay(40, 20);
  mark->setWaterMarkImage(image, kp::CGRectMake(0, 0, 40, 20), kp::CGSize{160, 90});
  for (int frame = 2; frame <= 4; ++frame) {
    const Picture picture = gputest::ColourBarsAndGradient(160, 90, frame);
    EXPECT_LE(gputest::MaxDifference(run(picture, frame), Blend(picture, Canvas(*image, 0, 0, 160, 90, false))), 1)
        << "frame " << frame;
  }
  // A moved overlay shows from the next picture on.
  mark->setWaterMarkImage(image, kp::CGRectMake(100, 60, 40, 20), kp::CGSize{160, 90});
  const Picture picture = gputest::ColourBarsAndGradient(160, 90, 5);
  EXPECT_LE(gputest::MaxDifference(run(picture, 5), Blend(picture, Canvas(*image, 100, 60, 160, 90, false))), 1);
  // There are five calls to run() in this test, frames 1 to 5, and each has to deliver exactly one
  // frame event, including the one sent before any overlay was set. Searching backwards from
  // position 0 makes rfind a prefix test.
  EXPECT_EQ(std::count_if(out->events.begin(), out->events.end(),
                          [](const std::string& e) { return e.rfind("frame@0:", 0) == 0; }),
            5);
}

TEST_P(WatermarkTest, ViewWatermarkIsKeptAndPainted) {
  // The view paints just its top 10 of 40 rows, in opaque white. The rest stays transparent, so
  // one column of the result shows both the painted and the untouched part.
  auto view = std::make_shared<kp::BitmapView>(kp::CGRectMake(0, 0, 80, 40), 1.0, [](kp::BitmapContext& c) {
    c.fillRect(kp::CGRectMake(0, 0, 80, 10), {1, 1, 1, 1});
  });
  mark->setWaterMark(view);
  EXPECT_EQ(mark->waterMark(), view);
  const Picture picture = gputest::ColourBarsAndGradient(80, 40, 2);
  const Picture got = run(picture);
  for (int y = 0; y < 40; ++y) {
    const uint8_t* p = got.at(33, y);
    if (y < 10) {
      EXPECT_EQ(std::vector<uint8_t>(p, p + 3), (std::vector<uint8_t>{255, 255, 255})) << y;
    } else {
      EXPECT_EQ(std::memcmp(p, picture.at(33, y), 4), 0) << y;
    }
  }
}

TEST_P(WatermarkTest, OverlayCoordinatesFollowTheRotationTable) {
  ZVCWaterBlendFilter& blend = *mark->alphaBlendFilter();
  for (uint64_t mode = 0; mode <= 7; ++mode) {
    // Both sizes are 16:9, so the overlay fills the canvas without padding, and the result must
    // equal the plain table for that rotation.
    blend.calculateCropTextureCoordinates({640, 360}, {1280, 720}, mode);
    const float* standard = ZVCTextureCoordinatesForRotation(mode);
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(blend.cropTextureCoordinates()[i], standard[i]) << mode << "/" << i;
  }
  // A square overlay in a 2:1 canvas: r = (50, 0, 100, 100), a = -0.5, b = 0.
  blend.calculateCropTextureCoordinates({100, 100}, {200, 100}, 0);
  // The values are x, y pairs for four corners. The canvas is two overlay widths wide, so x spans
  // 2 units, from -0.5 to 1.5, and the overlay's 0 to 1 sits in the middle. The heights match, so
  // y stays 0 to 1.
  const float expected[8] = {-0.5f, 0, 1.5f, 0, -0.5f, 1, 1.5f, 1};
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(blend.cropTextureCoordinates()[i], expected[i]) << i;
  // Unknown modes change nothing.
  blend.calculateCropTextureCoordinates({640, 360}, {1280, 720}, 8);
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(blend.cropTextureCoordinates()[i], expected[i]) << i;
}

TEST(WatermarkRotationTest, QuarterTurnsAndMirrorMapToModes) {
  struct Case {
    int64_t angle;
    bool mirror;
    uint64_t mode;
  };
  // Angles count quarter turns and are not wrapped: 4 and -1 give mode 0, even when mirrored,
  // instead of acting as 0 and 3.
  const Case cases[] = {{0, false, 0}, {1, false, 2}, {2, false, 7}, {3, false, 1}, {4, false, 0}, {-1, false, 0},
                        {0, true, 4},  {1, true, 5},  {2, true, 3},  {3, true, 6},  {4, true, 0},  {-1, true, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(ZVCWaterMark::getRotation(c.angle, c.mirror), c.mode) << c.angle << " " << c.mirror;
  }
}

// --- weak proxy ------------------------------------------------------------------

// Supplies two target operations of its own; the rest are the defaults.
class FrameCounter : public ZVCInput {
 public:
  void newFrameReadyAtTime(const ZVCFrameTime& /*time*/, int64_t index) override {
    lastIndex = index;
    ++frames;
  }
  void setInputSize(ZVCSize s, int64_t /*index*/) override { size = s; }
  int frames = 0;
  // Starts at -1, so that a forwarded index, even 0, can be told from no call at all.
  int64_t lastIndex = -1;
  ZVCSize size;
};

TEST(WeakFilterProxyTest, ForwardsWhileAliveAndAnswersSupportFromTheClassAfter) {
  auto target = std::make_shared<FrameCounter>();
  auto proxy = ZVMWeakFilterProxy::proxyWithTarget(target);
  EXPECT_EQ(target.use_count(), 1) << "held weakly";

  proxy->setInputSize({64, 32}, 0);
  proxy->newFrameReadyAtTime(kp::CMTimeMake(1, 30), 1);
  EXPECT_EQ(target->frames, 1);
  EXPECT_EQ(target->lastIndex, 1);
  EXPECT_EQ(target->size, (ZVCSize{64, 32}));

  // The two lists split by what FrameCounter itself overrides. Selectors it merely inherits must
  // be reported as unsupported, although calling them would compile.
  const ZVCInputSelector own[] = {ZVCInputSelector::kNewFrameReadyAtTime, ZVCInputSelector::kSetInputSize};
  const ZVCInputSelector inherited[] = {ZVCInputSelector::kEndProcessing, ZVCInputSelector::kWantsMonochromeInput,
                                        ZVCInputSelector::kSetInputFramebuffer};
  auto check = [&](const char* when) {
    for (ZVCInputSelector s : own) EXPECT_TRUE(proxy->respondsToSelector(s)) << when << " " << int(s);
    for (ZVCInputSelector s : inherited) EXPECT_FALSE(proxy->respondsToSelector(s)) << when << " " << int(s);
  };
  check("alive");
  // This drops the sole strong reference, so the target is destroyed here. The second check must
  // give the same answers, which therefore cannot come from the object.
  target.reset();
  EXPECT_EQ(proxy->target(), nullptr);
  check("gone");

  // Calls after the target is gone are dropped and answer the zero values.
  proxy->newFrameReadyAtTime(kp::CMTimeMake(2, 30), 0);
  proxy->endProcessing();
  EXPECT_EQ(proxy->nextAvailableTextureIndex(), 0);
  EXPECT_TRUE(proxy->maximumOutputSize().isZero());
  EXPECT_FALSE(proxy->enabled());
  EXPECT_FALSE(proxy->shouldIgnoreUpdatesToThisTarget());

  // A filter class supplies every target operation.
  auto filterClass = ZVMTargetClass::of<ZVCAlphaBlendFilter>();
  EXPECT_FALSE(filterClass->name.empty());
  // Walks the selectors by number, which relies on the enum running without gaps from 0 to the
  // last one named here.
  for (uint32_t s = 0; s <= static_cast<uint32_t>(ZVCInputSelector::kSetCurrentlyReceivingMonochromeInput); ++s) {
    EXPECT_TRUE(filterClass->respondsToSelector(static_cast<ZVCInputSelector>(s))) << s;
  }
}

TEST_P(WatermarkTest, ProxiedFilterIsNotKeptAliveByItsSource) {
  gputest::BytesInput source;
  auto filter = std::make_shared<ZVCFilter>();
  auto sink = std::make_shared<gputest::RecordingTarget>();
  filter->addTarget(sink);
  // The source is handed the proxy, so the local `filter` remains the filter's one owner.
  source.addTarget(ZVMWeakFilterProxy::proxyWithTarget(filter));
  const Picture picture = gputest::CodedPicture(8, 4);
  source.processPicture(picture, kp::CMTimeMake(1, 30));
  EXPECT_EQ(gputest::MaxDifference(gputest::ReadBack(sink->lastFramebuffer), picture), 0);

  std::weak_ptr<ZVCFilter> weak = filter;
  filter->removeAllTargets();
  filter.reset();
  EXPECT_TRUE(weak.expired());
  // Counted after the filter has gone, so any event added by the next picture would have had to
  // come through the expired proxy.
  const size_t events = sink->events.size();
  source.processPicture(picture, kp::CMTimeMake(2, 30));  // reaches no one
  EXPECT_EQ(sink->events.size(), events);
  source.removeAllTargets();
}

}  // namespace
}  // namespace zvmorvik
