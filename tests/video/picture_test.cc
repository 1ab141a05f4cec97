// The still-image source: which layouts upload as they are, premultiplication
// removal, fitting into the largest texture, smooth scaling with mipmaps, the
// hand-over and its one-at-a-time rule, and refused images. Textures are read
// back through a copying filter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "gpu_test_util.h"
#include "video/capture/gpu/zvc_picture.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using gputest::Picture;

// Builds bitmaps in memory, hands them to ZVCPicture and checks the pixels, sizes and
// notifications that come out. Filled makes a bitmap of one colour; Render attaches a copying
// filter, runs processImage and reads the filter's framebuffer back as BGRA. The hand-over tests
// attach recording targets instead and count their frame events. The fixture selects the software
// renderer before each test and destroys the shared processing context after it, so a test does
// not go on with the context of the one before.
class PictureTest : public ::testing::Test {
 protected:
  void SetUp() override { gputest::UseSoftwareRenderer(); }
  void TearDown() override { ZVCContext::destroySharedImageProcessingContext(); }
};

// A bitmap of `width` x `height` pixels, all with the memory bytes `px`.
ZVCPictureBitmap Filled(int width, int height, uint32_t info, const uint8_t px[4]) {
  ZVCPictureBitmap b;
  b.width = width;
  b.height = height;
  // Rows are tight, four bytes a pixel with no padding; the refusal test later breaks exactly this
  // relation between size, pitch and data.
  b.bytesPerRow = static_cast<size_t>(width) * 4;
  b.bitmapInfo = info;
  b.bytes.resize(b.bytesPerRow * height);
  for (size_t i = 0; i < b.bytes.size(); i += 4) std::memcpy(&b.bytes[i], px, 4);
  return b;
}

// Draws the picture's texture through a copying filter (at `drawSize` when
// given) and reads the result back as BGRA.
Picture Render(ZVCPicture& picture, ZVCSize drawSize = {}) {
  auto copy = std::make_shared<ZVCFilter>();
  // A default ZVCSize counts as zero and leaves the filter at its own size. The forced size has to
  // be set before processImage, which does the drawing.
  if (!drawSize.isZero()) copy->forceProcessingAtSize(drawSize);
  picture.addTarget(copy);
  EXPECT_TRUE(picture.processImage());
  Picture out = gputest::ReadBack(copy->framebufferForOutput());
  // Detaches the local filter, which also puts the picture back to waiting for the next
  // processImage, so Render can be called again on it.
  picture.removeAllTargets();
  return out;
}

// New-frame calls a target has received.
int Frames(const gputest::RecordingTarget& target) {
  int n = 0;
  // Searching backwards from position 0 can only match at the start, so this is a prefix test
  // whose bool adds 0 or 1.
  for (const std::string& e : target.events) n += e.rfind("frame@", 0) == 0;
  return n;
}

// `memory` is in the order the bytes lie in the bitmap, `rgba` in channel order whatever the
// layout.
struct LayoutCase {
  const char* name;
  uint32_t info;
  uint8_t memory[4];
  bool removePremultiplication;
  uint8_t rgba[4];  // what the texture must hold
};

TEST_F(PictureTest, LayoutsAndPremultiplicationRemovalGiveTheExpectedTexture) {
  const uint32_t kLE = kZVCBitmapByteOrder32Little, kBE = kZVCBitmapByteOrder32Big;
  // Removal worked through for the BGRA case {32, 64, 96, 128}: blue 32 * 255 / 128 = 63, green
  // 127, red 191. The straight ABGR case goes the other way: red 50 * 128 / 255 = 25, green 50,
  // blue 100.
  const LayoutCase cases[] = {
      // Premultiplied RGBA with removal: c * 255 / a, integer part.
      {"rgba premultiplied, removed", kZVCImageAlphaPremultipliedLast, {64, 64, 64, 128}, true, {127, 127, 127, 128}},
      {"rgba premultiplied, kept", kZVCImageAlphaPremultipliedLast, {64, 64, 64, 128}, false, {64, 64, 64, 128}},
      // Alpha 0 leaves the colour bytes; a colour above its alpha caps at 255.
      {"alpha 0 unchanged", kZVCImageAlphaPremultipliedLast, {10, 20, 30, 0}, true, {10, 20, 30, 0}},
      {"colour above alpha capped", kZVCImageAlphaPremultipliedLast, {200, 100, 50, 100}, true, {255, 255, 127, 100}},
      // Straight RGBA goes up as it is; removal does not apply.
      {"rgba straight", kBE | kZVCImageAlphaLast, {200, 100, 50, 100}, true, {200, 100, 50, 100}},
      // The bitmap record's layout: BGRA bytes, premultiplied.
      {"bgra premultiplied, removed", kLE | kZVCImageAlphaPremultipliedFirst, {32, 64, 96, 128}, true, {191, 127, 63, 128}},
      {"bgra opaque", kLE | kZVCImageAlphaNoneSkipFirst, {1, 2, 3, 77}, true, {3, 2, 1, 77}},
      // Layouts outside the table are redrawn into premultiplied BGRA.
      {"argb redrawn", kBE | kZVCImageAlphaPremultipliedFirst, {255, 10, 20, 30}, false, {10, 20, 30, 255}},
      {"abgr straight redrawn", kLE | kZVCImageAlphaLast, {128, 200, 100, 50}, false, {25, 50, 100, 128}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    ZVCPicture picture(Filled(8, 4, c.info, c.memory), false, c.removePremultiplication);
    EXPECT_EQ(picture.outputImageSize(), (ZVCSize{8, 4}));
    const Picture out = Render(picture);
    ASSERT_EQ(out.width, 8);
    const uint8_t* px = out.at(3, 2);
    // The read-back is BGRA and the table RGBA, so indices 0 and 2 swap. Colours may be off by one
    // from rounding, but alpha must match exactly.
    EXPECT_NEAR(px[2], c.rgba[0], 1);
    EXPECT_NEAR(px[1], c.rgba[1], 1);
    EXPECT_NEAR(px[0], c.rgba[2], 1);
    EXPECT_EQ(px[3], c.rgba[3]);
  }
}

TEST_F(PictureTest, BitmapRecordKeepsItsRowsAndOrientation) {
  const Picture coded = gputest::CodedPicture(24, 10);
  auto image = cv::BitmapImage::create(24, 10);
  image->pixels = coded.bgra;
  // With alpha 255 premultiplied and straight colours are the same, so the comparison below can
  // demand a difference of 0.
  for (size_t i = 3; i < image->pixels.size(); i += 4) image->pixels[i] = 255;
  Picture expected = coded;
  for (size_t i = 3; i < expected.bgra.size(); i += 4) expected.bgra[i] = 255;
  ZVCPicture picture{std::shared_ptr<const cv::BitmapImage>(image)};
  EXPECT_EQ(gputest::MaxDifference(Render(picture), expected), 0);
}

TEST_F(PictureTest, SmoothScalingMakesPowerOfTwoMipmappedTexture) {
  // A one-pixel checkerboard: drawn at a sixteenth of its size, the mipmaps
  // average it to grey where a texture without them would alias.
  ZVCPictureBitmap board;
  board.width = 300;
  board.height = 200;
  board.bytesPerRow = 1200;
  board.bitmapInfo = kZVCImageAlphaPremultipliedLast;
  board.bytes.resize(1200 * 200);
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 300; ++x) {
      const uint8_t v = ((x + y) % 2) ? 255 : 0;
      uint8_t* p = &board.bytes[static_cast<size_t>(y) * 1200 + x * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  ZVCPicture picture(board, true, false);
  // Each side goes up to the next power of two on its own: 300 becomes 512 and 200 becomes 256.
  EXPECT_EQ(picture.outputImageSize(), (ZVCSize{512, 256}));
  EXPECT_TRUE(picture.hasMipmaps());
  GLint minFilter = 0;
  // GL calls need the context that is current on the processing queue. The call must be
  // synchronous because minFilter is a local that is read right after it.
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    glBindTexture(GL_TEXTURE_2D, picture.framebufferForOutput()->texture());
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
    glBindTexture(GL_TEXTURE_2D, 0);
  });
  EXPECT_EQ(minFilter, GL_LINEAR_MIPMAP_LINEAR);

  // 512 / 32 and 256 / 16 are both 16, so one output pixel stands for 16 x 16 texels.
  const Picture small = Render(picture, ZVCSize{32, 16});
  ASSERT_EQ(small.width, 32);
  // Two pixels at each border are left out; inside, the mean of 0 and 255 is about 128.
  for (int y = 2; y < 14; ++y) {
    for (int x = 2; x < 30; ++x) ASSERT_NEAR(small.at(x, y)[1], 128, 24) << x << "," << y;
  }
}

TEST_F(PictureTest, ImageLargerThanTheLargestTextureIsScaledDownKeepingItsAspect) {
  GLint maximum = 0;
  runZVCSynchronouslyOnVideoProcessingQueue([&] { maximum = ZVCContext::maximumTextureSizeForThisDevice(); });
  ASSERT_GT(maximum, 0);
  const uint8_t red[4] = {255, 0, 0, 255};
  // The width is one and a half times the limit, so both sides shrink by two thirds: with a limit
  // of 8192, 12288 x 6 becomes 8192 x 4.
  ZVCPicture picture(Filled(maximum + maximum / 2, 6, kZVCImageAlphaPremultipliedLast, red), false, false);
  EXPECT_EQ(picture.outputImageSize(), (ZVCSize{static_cast<double>(maximum), 4}));
  const Picture out = Render(picture, ZVCSize{64, 4});
  ASSERT_EQ(out.width, 64);
  EXPECT_EQ(out.at(32, 2)[2], 255);
  EXPECT_EQ(out.at(32, 2)[1], 0);
}

TEST_F(PictureTest, HandOverReachesEveryTargetAndLateTargetsAtOnce) {
  const uint8_t grey[4] = {90, 90, 90, 255};
  ZVCPicture picture(Filled(16, 8, kZVCImageAlphaPremultipliedLast, grey), false, false);
  auto early = std::make_shared<gputest::RecordingTarget>();
  picture.addTarget(early, 0);
  EXPECT_EQ(Frames(*early), 0) << "nothing before the image is processed";

  int completions = 0;
  EXPECT_TRUE(picture.processImageWithCompletionHandler([&] { ++completions; }));
  // The count is read straight after the call, so the handler must have run once before
  // processImageWithCompletionHandler returns.
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(picture.hasProcessedImage());
  EXPECT_EQ(Frames(*early), 1);
  EXPECT_EQ(early->lastFramebuffer, picture.framebufferForOutput());
  EXPECT_EQ(early->lastSize, (ZVCSize{16, 8}));

  auto late = std::make_shared<gputest::RecordingTarget>();
  picture.addTarget(late, 1);
  // No second processImage is needed: addTarget itself delivers the frame once the image has been
  // processed.
  EXPECT_EQ(Frames(*late), 1);
  ASSERT_FALSE(late->events.empty());
  // The digit after the @ is the index given to addTarget, which shows that the late target is
  // told its own slot.
  EXPECT_EQ(late->events.back().rfind("frame@1", 0), 0u) << late->events.back();
  EXPECT_EQ(late->lastFramebuffer, picture.framebufferForOutput());
  EXPECT_EQ(late->lastSize, (ZVCSize{16, 8}));

  // After removeAllTargets the picture waits for the next processImage.
  picture.removeAllTargets();
  EXPECT_FALSE(picture.hasProcessedImage());
  auto after = std::make_shared<gputest::RecordingTarget>();
  picture.addTarget(after, 0);
  EXPECT_EQ(Frames(*after), 0);
  picture.removeAllTargets();
}

// A target that asks for a second hand-over while the first runs.
class ReentrantTarget : public gputest::RecordingTarget {
 public:
  // Runs while the outer processImage is still delivering, so the nested call meets a hand-over in
  // progress. The base class records the frame first, and a null `picture` turns the nested call
  // off.
  void newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) override {
    RecordingTarget::newFrameReadyAtTime(time, index);
    if (picture) results.push_back(picture->processImage());
  }
  // Not owned; the test keeps the picture alive for as long as this is set.
  ZVCPicture* picture = nullptr;
  std::vector<bool> results;
};

TEST_F(PictureTest, SecondHandOverDuringTheFirstReturnsFalse) {
  const uint8_t grey[4] = {90, 90, 90, 255};
  ZVCPicture picture(Filled(4, 4, kZVCImageAlphaPremultipliedLast, grey), false, false);
  auto target = std::make_shared<ReentrantTarget>();
  target->picture = &picture;
  picture.addTarget(target, 0);
  EXPECT_TRUE(picture.processImage());
  // Exactly one entry: had the nested call delivered a frame, this target would have been entered
  // again and added more results.
  EXPECT_EQ(target->results, std::vector<bool>{false});
  // Without this the next run would nest again and append another result.
  target->picture = nullptr;
  EXPECT_TRUE(picture.processImage()) << "the slot is free again";
  picture.removeAllTargets();
}

TEST_F(PictureTest, UnreadableImagesAreRefusedWithoutTexture) {
  const uint8_t px[4] = {1, 2, 3, 4};
  ZVCPictureBitmap shortData = Filled(8, 8, kZVCImageAlphaPremultipliedLast, px);
  // 8 x 8 pixels need 256 bytes, and this leaves 255.
  shortData.bytes.resize(shortData.bytes.size() - 1);
  ZVCPictureBitmap shortRows = Filled(8, 8, kZVCImageAlphaPremultipliedLast, px);
  // Eight pixels need 32 bytes a row, so a pitch of 16 cannot hold one.
  shortRows.bytesPerRow = 16;
  ZVCPictureBitmap deep = Filled(8, 8, kZVCImageAlphaPremultipliedLast, px);
  deep.bitsPerComponent = 16;
  ZVCPictureBitmap floats = Filled(8, 8, kZVCImageAlphaPremultipliedLast | kZVCBitmapFloatComponents, px);
  ZVCPictureBitmap alphaOnly = Filled(8, 8, kZVCImageAlphaOnly, px);
  ZVCPictureBitmap empty;
  // Pointers keep the bitmaps from being copied into the initializer list. Each one differs from
  // an accepted bitmap in a single property, except `empty`, which is left at its defaults.
  for (const ZVCPictureBitmap* bitmap : {&shortData, &shortRows, &deep, &floats, &alphaOnly, &empty}) {
    ZVCPicture picture(*bitmap, false, true);
    EXPECT_TRUE(picture.outputImageSize().isZero());
    auto target = std::make_shared<gputest::RecordingTarget>();
    picture.addTarget(target, 0);
    EXPECT_FALSE(picture.processImage());
    EXPECT_EQ(Frames(*target), 0);
    picture.removeAllTargets();
  }
  // The typed empty pointer picks the BitmapImage constructor, so a null image is covered as well
  // as unusable bitmaps.
  ZVCPicture none(std::shared_ptr<const cv::BitmapImage>{});
  EXPECT_FALSE(none.processImage());
}

}  // namespace
}  // namespace zvmorvik
