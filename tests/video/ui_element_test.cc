// The UI-element source: what it paints (images placed in a canvas, layers
// at their contents scale) read back through a real pass-through shader and
// compared with a CPU picture, when it reuses its texture, the times it
// passes on, and the bitmap drawing underneath.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "base/log/zvc_log.h"
#include "gpu_test_util.h"
#include "support/log_lines.h"
#include "platform/bitmap_image.h"
#include "video/capture/zvc_ui_element.h"

namespace zvmorvik {
namespace {

namespace kp = kivo::platform;
using gputest::Picture;

// Every pixel distinct, alpha running through 0..255 (premultiplied).
std::shared_ptr<kp::BitmapImage> CodedImage(int width, int height) {
  auto image = kp::BitmapImage::create(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = image->at(x, y);
      const int a = (x * 7 + y * 13) % 256;
      p[0] = static_cast<uint8_t>((x * 3) % (a + 1));
      p[1] = static_cast<uint8_t>((y * 5) % (a + 1));
      p[2] = static_cast<uint8_t>((x + y) % (a + 1));
      p[3] = static_cast<uint8_t>(a);
    }
  }
  return image;
}

Picture Transparent(int width, int height) {
  return Picture{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4, 0)};
}

// Rows of the first picture that differ anywhere from the second.
std::vector<int> RowsThatDiffer(const Picture& a, const Picture& b) {
  std::vector<int> rows;
  const size_t row = static_cast<size_t>(a.width) * 4;
  for (int y = 0; y < a.height; ++y) {
    if (std::memcmp(a.bgra.data() + y * row, b.bgra.data() + y * row, row) != 0) rows.push_back(y);
  }
  return rows;
}

// A target that draws what it gets with the pass-through shader and keeps
// the frame times.
class PassThrough : public ZVCFilter {
 public:
  void newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) override {
    times.push_back(time);
    ZVCFilter::newFrameReadyAtTime(time, index);
  }
  std::vector<ZVCFrameTime> times;
};

class UIElementTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    gputest::UseSoftwareRenderer();
    ZVCContext::setSupportsFastTextureUpload(GetParam());
  }
  void TearDown() override {
    if (element) element->removeAllTargets();
    element.reset();
    sink.reset();
    ZVCContext::destroySharedImageProcessingContext();
    ZVCContext::setSupportsFastTextureUpload(true);
  }
  void attach() {
    element = std::make_shared<ZVCUIElement>();
    sink = std::make_shared<PassThrough>();
    element->addTarget(sink);
  }
  Picture drawn() { return gputest::ReadBack(sink->framebufferForOutput()); }

  std::shared_ptr<ZVCUIElement> element;
  std::shared_ptr<PassThrough> sink;
};

INSTANTIATE_TEST_SUITE_P(Paths, UIElementTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "FastUpload" : "Plain"; });

TEST_P(UIElementTest, ImageLandsAtItsFrameCountedFromTheTop) {
  attach();
  auto image = CodedImage(100, 50);
  element->updateWithImage(image, kp::CGRectMake(20, 10, 100, 50), kp::CGSize{1280, 720});

  Picture expected = Transparent(1280, 720);
  for (int y = 0; y < 50; ++y) std::memcpy(expected.at(20, 10 + y), image->at(0, y), 100 * 4);
  const Picture got = drawn();
  ASSERT_EQ(got.width, 1280);
  ASSERT_EQ(got.height, 720);
  EXPECT_EQ(gputest::MaxDifference(got, expected), 0);
  const std::vector<int> rows = RowsThatDiffer(got, Transparent(1280, 720));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front(), 10) << "top edge";
  EXPECT_EQ(rows.back(), 59) << "bottom edge";
  EXPECT_EQ(sink->inputTextureSize(), (ZVCSize{1280, 720}));
}

TEST_P(UIElementTest, SameSizeKeepsTheTextureAndANewSizeFetchesAnother) {
  attach();
  auto cache = ZVCContext::sharedFramebufferCache();
  auto image = CodedImage(16, 8);
  element->updateWithImage(image, kp::CGRectMake(0, 0, 16, 8), kp::CGSize{64, 32});
  const ZVCFramebufferRef first = element->framebufferForOutput();
  const uint64_t fetches = cache->fetchCount();
  element->updateWithImage(image, kp::CGRectMake(40, 20, 16, 8), kp::CGSize{64, 32});
  EXPECT_EQ(element->framebufferForOutput(), first);
  EXPECT_EQ(cache->fetchCount(), fetches);
  // The moved image replaced the old drawing entirely.
  Picture expected = Transparent(64, 32);
  for (int y = 0; y < 8; ++y) std::memcpy(expected.at(40, 20 + y), image->at(0, y), 16 * 4);
  EXPECT_EQ(gputest::MaxDifference(drawn(), expected), 0);

  element->updateWithImage(image, kp::CGRectMake(0, 0, 16, 8), kp::CGSize{48, 32});
  EXPECT_NE(element->framebufferForOutput(), first);
  EXPECT_EQ(element->framebufferForOutput()->size(), (ZVCSize{48, 32}));
  EXPECT_EQ(element->deliveredUpdates(), 3u);
}

TEST_P(UIElementTest, LayerIsPaintedUprightAtItsContentsScale) {
  attach();
  // In layer points (origin top left): a red band on top, a green block at
  // the bottom left, half transparent blue at the bottom right.
  auto view = std::make_shared<kp::BitmapView>(kp::CGRectMake(5, 5, 100, 40), 2.0, [](kp::BitmapContext& c) {
    c.fillRect(kp::CGRectMake(0, 0, 100, 10), {1, 0, 0, 1});
    c.fillRect(kp::CGRectMake(0, 30, 50, 10), {0, 1, 0, 1});
    c.fillRect(kp::CGRectMake(50, 30, 50, 10), {0, 0, 1, 0.5});
  });
  element->updateWithView(view);
  EXPECT_EQ(element->view(), view);
  EXPECT_EQ(element->layer().get(), static_cast<kp::BitmapLayer*>(view.get()));
  EXPECT_EQ(element->layerSizeInPixels(), (kp::CGSize{200, 80}));

  Picture expected = Transparent(200, 80);
  for (int y = 0; y < 80; ++y) {
    for (int x = 0; x < 200; ++x) {
      uint8_t* p = expected.at(x, y);
      if (y < 20) {
        p[2] = p[3] = 255;
      } else if (y >= 60 && x < 100) {
        p[1] = p[3] = 255;
      } else if (y >= 60) {
        p[0] = p[3] = 128;
      }
    }
  }
  EXPECT_EQ(gputest::MaxDifference(drawn(), expected), 0);

  // A layer alone is painted the same way; an image then drops it.
  element->removeAllTargets();
  auto layerOnly = std::make_shared<ZVCUIElement>(std::shared_ptr<kp::BitmapLayer>(view->layer()));
  EXPECT_EQ(layerOnly->view(), nullptr);
  EXPECT_EQ(layerOnly->deliveredUpdates(), 1u);
  layerOnly->updateWithImage(CodedImage(4, 4), kp::CGRectMake(0, 0, 4, 4), kp::CGSize{8, 8});
  EXPECT_EQ(layerOnly->layer(), nullptr);
  EXPECT_EQ(layerOnly->layerSizeInPixels(), (kp::CGSize{8, 8}));
}

TEST_P(UIElementTest, SizesThatCannotBeATextureAreRefused) {
  attach();
  kivo::test::LogLines::Clear();
  zvf_log_set_hooker(&kivo::test::LogLines::Hook);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const kp::CGSize bad[] = {{0, 0}, {100, 0}, {-5, 10}, {nan, 10}, {1e9, 10}, {20000, 20000}};
  for (const kp::CGSize& size : bad) {
    element->updateWithImage(CodedImage(4, 4), kp::CGRectMake(0, 0, 4, 4), size);
    EXPECT_EQ(element->deliveredUpdates(), 0u) << size.width << " x " << size.height;
  }
  zvf_log_set_hooker(nullptr);
  EXPECT_EQ(kivo::test::LogLines::Count("refused"), std::size(bad));
  EXPECT_TRUE(sink->times.empty());
  // A view with no bounds and no source at all deliver nothing either.
  element->updateWithView(std::make_shared<kp::BitmapView>(kp::CGRect{}));
  element->updateWithView(nullptr);
  EXPECT_EQ(element->deliveredUpdates(), 0u);
}

TEST_P(UIElementTest, TimesPassedOnAndTheIgnoredTargetSkipped) {
  attach();
  auto ignored = std::make_shared<gputest::RecordingTarget>();
  ignored->ignore = true;
  element->addTarget(ignored);
  element->updateWithImage(CodedImage(4, 4), kp::CGRectMake(0, 0, 4, 4), kp::CGSize{8, 8});
  ASSERT_EQ(sink->times.size(), 1u);
  EXPECT_TRUE(ZVCFrameTimeIsIndefinite(sink->times[0]));

  element->updateUsingCurrentTime();
  element->updateUsingCurrentTime();
  ASSERT_EQ(sink->times.size(), 3u);
  EXPECT_EQ(sink->times[1].value, 0);
  EXPECT_EQ(sink->times[1].timescale, 600);
  EXPECT_FALSE(ZVCFrameTimeIsIndefinite(sink->times[1]));
  EXPECT_GE(sink->times[2].value, 0);
  EXPECT_EQ(sink->times[2].timescale, 600);
  EXPECT_GE(kp::CMTimeCompare(sink->times[2], sink->times[1]), 0);
  EXPECT_EQ(element->time().value, sink->times[2].value);

  // Attached (it got the empty framebuffer at index 0) but never updated.
  EXPECT_EQ(ignored->events, (std::vector<std::string>{"nofb@0"}));
}

// --- the bitmap drawing underneath (CPU only) ----------------------------------

TEST(BitmapContextTest, ImagesAreDrawnUprightScaledAndComposited) {
  // A 2 x 2 image: top row red, green; bottom row blue, half-transparent white.
  const uint8_t rgba[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
  auto image = kp::BitmapImage::fromStraightRGBA(2, 2, rgba, 8);
  ASSERT_TRUE(image);
  EXPECT_EQ(std::vector<uint8_t>(image->at(1, 1), image->at(1, 1) + 4), (std::vector<uint8_t>{128, 128, 128, 128}))
      << "premultiplied BGRA";

  struct Case {
    const char* name;
    bool flipped;  // a top-down transform, as for layers
  };
  for (const Case& c : {Case{"bitmap space", false}, Case{"flipped", true}}) {
    std::vector<uint8_t> pixels(4 * 4 * 4, 0);
    std::fill(pixels.begin(), pixels.end(), 0);
    for (size_t i = 0; i < pixels.size(); i += 4) pixels[i + 3] = 255;  // opaque black below
    kp::BitmapContext context(pixels.data(), 4, 4, 16);
    if (c.flipped) {
      context.translateCTM(0, 4);
      context.scaleCTM(1, -1);
    }
    // Twice the image's size over the whole bitmap: 2 x 2 blocks, upright.
    context.drawImage(kp::CGRectMake(0, 0, 4, 4), *image);
    auto px = [&](int x, int y) { return std::vector<uint8_t>(&pixels[(y * 4 + x) * 4], &pixels[(y * 4 + x) * 4 + 4]); };
    EXPECT_EQ(px(0, 0), (std::vector<uint8_t>{0, 0, 255, 255})) << c.name;    // red, top left
    EXPECT_EQ(px(3, 0), (std::vector<uint8_t>{0, 255, 0, 255})) << c.name;    // green, top right
    EXPECT_EQ(px(0, 3), (std::vector<uint8_t>{255, 0, 0, 255})) << c.name;    // blue, bottom left
    EXPECT_EQ(px(3, 3), (std::vector<uint8_t>{128, 128, 128, 255})) << c.name;  // white at 50% over black
    // Between the red and green source pixels the bilinear mix is halfway-ish.
    EXPECT_NEAR(px(1, 0)[2], 191, 1) << c.name;
    EXPECT_NEAR(px(1, 0)[1], 64, 1) << c.name;
  }
}

TEST(BitmapContextTest, FillsClipToTheBitmapAndBadInputIsIgnored) {
  std::vector<uint8_t> pixels(3 * 2 * 4, 0);
  kp::BitmapContext context(pixels.data(), 3, 2, 12);
  context.fillRect(kp::CGRectMake(-10, -10, 11.5, 100), {0, 0, 1, 1});  // covers column 0 only (centre 0.5)
  context.fillRect(kp::CGRectMake(std::numeric_limits<double>::infinity(), 0, 1, 1), {1, 1, 1, 1});
  kp::BitmapImage broken;
  broken.width = 5;
  broken.height = 5;  // no pixels
  context.drawImage(kp::CGRectMake(0, 0, 3, 2), broken);
  const std::vector<uint8_t> blue = {255, 0, 0, 255};
  const std::vector<uint8_t> none = {0, 0, 0, 0};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      const std::vector<uint8_t> p(&pixels[(y * 3 + x) * 4], &pixels[(y * 3 + x) * 4 + 4]);
      EXPECT_EQ(p, x == 0 ? blue : none) << x << "," << y;
    }
  }
  EXPECT_EQ(kp::BitmapImage::create(0, 5), nullptr);
  EXPECT_EQ(kp::BitmapImage::create(1 << 16, 1 << 16), nullptr);
  EXPECT_EQ(kp::BitmapImage::fromStraightRGBA(2, 2, pixels.data(), 4), nullptr) << "row stride too short";
}

}  // namespace
}  // namespace zvmorvik
