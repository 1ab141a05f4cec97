// The pixel, image and NAL utilities: resolution codes, the fixed black
// access units, still-image encodes, crops, rotations, conversions, plane
// copies and URL queries, judged on real pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/media_test_util.h"
#include "pipeline/zvc_pusher_util.h"

namespace zvmorvik {
namespace {

using namespace kivo::platform;
using testing::DecodeH264;
using testing::LengthPrefixedToAnnexB;

// Twins are the two codes of one size, one for each way up. In these cases orientations 1 and 3
// give the lower code of a pair (31 to 30, 5 to 2, 16 to 13, 9 to 7), and 0 and 2 give the higher
// (30 to 31, 2 to 5). A code already on the right side stays, as 30 does at 3. Code 6 has no twin
// and comes back for both 0 and 1.
TEST(PusherUtilResolutionTest, TwinsFollowTheOrientationAndOthersStay) {
  struct Case {
    int code, orientation, expected;
  } cases[] = {{31, 1, 30}, {30, 0, 31}, {30, 3, 30}, {17, 0, 17}, {5, 1, 2}, {5, 3, 2},  {2, 0, 5},
               {2, 2, 5},   {16, 1, 13}, {13, 0, 16}, {6, 0, 6},   {6, 1, 6},  {25, 0, 25}, {9, 1, 7}};
  for (const auto& c : cases) {
    EXPECT_EQ(zvf_get_resolution(c.code, c.orientation), c.expected) << c.code << "/" << c.orientation;
  }
}

TEST(PusherUtilResolutionTest, SizesOfValidCodesAndUntouchedOutputsForInvalidOnes) {
  uint32_t w = 0, h = 0;
  zvf_get_size(6, &w, &h);
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 480u);
  zvf_get_size(30, &w, &h);
  EXPECT_EQ(w, 1088u);
  EXPECT_EQ(h, 1920u);
  // 25 passes through zvf_get_resolution unchanged yet has no size, so a code accepted there may
  // still be refused here. A caller has to preset its outputs, because a refused code gives no
  // other sign.
  for (int invalid : {20, 25, 29, 32, -1}) {
    // Reset on each round, so that a write by one code cannot hide behind the next; two different
    // values also show a swap.
    w = 7, h = 9;
    zvf_get_size(invalid, &w, &h);
    EXPECT_EQ(w, 7u) << invalid;
    EXPECT_EQ(h, 9u) << invalid;
  }
}

// Both fixed access units are complete black 64 x 64 pictures.
TEST(PusherUtilBlackNalTest, BothFormsAreExactAndDecodeToBlack) {
  const auto& annexB = ZVCPusherUtil::getBlackStreamBlackNalData(true);
  const auto& prefixed = ZVCPusherUtil::getBlackStreamBlackNalData(false);
  // The sizes differ by more than the framing, so the two forms are separate streams and neither
  // can be made from the other by swapping prefixes.
  ASSERT_EQ(annexB.size(), 163u);
  ASSERT_EQ(prefixed.size(), 116u);
  // The first four bytes tell the forms apart: 0, 0, 0, 1 is a start code, while 0, 0, 0, 0x10 is
  // a length saying that the first NAL unit has 16 bytes. The low five bits of both 0x27 and 0x67
  // are 7, a sequence parameter set, which a decoder needs before the picture.
  EXPECT_EQ(std::vector<uint8_t>(annexB.begin(), annexB.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x27}));
  EXPECT_EQ(std::vector<uint8_t>(prefixed.begin(), prefixed.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 0x10, 0x67}));
  EXPECT_EQ(annexB.back(), 0x5e);
  EXPECT_EQ(prefixed.back(), 0x5e);
  // The decoder helper takes Annex B, so the prefixed form is converted first.
  for (const auto& stream : {annexB, LengthPrefixedToAnnexB(prefixed)}) {
    auto picture = DecodeH264(stream);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, 64);
    EXPECT_EQ(picture->height, 64);
    // Steps of 7 run 0, 7, ... 63, so the 10 x 10 samples include the first and last row and
    // column.
    for (int y = 0; y < 64; y += 7) {
      for (int x = 0; x < 64; x += 7) {
        // The bound of 20 takes in black of both ranges, 0 in full range and 16 in video range;
        // chroma near 128 means no colour.
        EXPECT_LE(picture->Y(x, y), 20) << x << "," << y;
        EXPECT_NEAR(picture->U(x, y), 128, 4);
        EXPECT_NEAR(picture->V(x, y), 128, 4);
      }
    }
  }
}

// A still image comes back as one access unit that decodes to the image.
TEST(PusherUtilStillImageTest, EncodesOnePictureOfTheImageWithinTheTimeBound) {
  auto image = ZVCPusherUtil::createImageWithColor(ZVCColor{200, 60, 40, 255}, CGSize{128, 96});
  for (bool annexB : {true, false}) {
    const auto start = std::chrono::steady_clock::now();
    // The size passed is 1 x 1, yet the picture comes out at the image's own 128 x 96.
    auto nal = ZVCPusherUtil::encodeUIImage(image, CGSize{1, 1}, annexB, false);
    // The encode may use up its own timeout; the extra second is slack for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(ZVCPusherUtil::kStillImageEncodeTimeoutMs + 1000));
    ASSERT_TRUE(nal) << annexB;
    // The flag picks the framing of the result, so only the prefixed form needs converting before
    // the decode.
    auto picture = DecodeH264(annexB ? nal->nalData : LengthPrefixedToAnnexB(nal->nalData));
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, 128);
    EXPECT_EQ(picture->height, 96);
    const auto rgb = picture->Rgb(64, 48);
    // The margin of 8 covers the loss of the encode and of the colour conversion both ways.
    EXPECT_NEAR(rgb[0], 200, 8);
    EXPECT_NEAR(rgb[1], 60, 8);
    EXPECT_NEAR(rgb[2], 40, 8);
  }
  // A null image gives an empty result.
  EXPECT_FALSE(ZVCPusherUtil::encodeUIImage(nullptr, CGSize{}, true, false));
}

// A horizontal ramp shows which columns survive the crop.
TEST(PusherUtilImageTest, WiderImageIsCroppedToTheCentredRegionThenResized) {
  auto image = std::make_shared<ZVCImage>();
  image->width = 1000;
  image->height = 500;
  image->rgba.resize(1000 * 500 * 4);
  for (int y = 0; y < 500; ++y) {
    for (int x = 0; x < 1000; ++x) {
      uint8_t* p = &image->rgba[(y * 1000 + x) * 4];
      // Red grows from 0 at column 0 to 255 at column 999, so the red of an output pixel names the
      // source column it came from.
      p[0] = static_cast<uint8_t>(x * 255 / 999), p[1] = 0, p[2] = 0, p[3] = 255;
    }
  }
  // 640 x 480 is 4:3, so of the 500 rows' width only 500 x 4 / 3 = 666.67 columns fit, starting at
  // (1000 - 666.67) / 2 = 166.67.
  auto out = ZVCPusherUtil::decodeImg(image, 640, 480);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width, 640);
  EXPECT_EQ(out->height, 480);
  // The centred 667 columns start at 167 and end at 833.
  EXPECT_NEAR(out->rgba[(240 * 640 + 0) * 4], 167 * 255 / 999, 2);
  // The ends should read about 42 and 212; squeezing the whole image in without a crop would give
  // 0 and 255.
  EXPECT_NEAR(out->rgba[(240 * 640 + 639) * 4], 833 * 255 / 999, 2);

  // The same region asked for directly: the fractional width of 666.67 comes back as 667 whole
  // columns.
  auto cropped = ZVCPusherUtil::imageFromImage(image, CGRectMake(166.67, 0, 666.67, 500));
  ASSERT_TRUE(cropped);
  EXPECT_EQ(cropped->width, 667);
  EXPECT_EQ(cropped->height, 500);

  // The same aspect is only resized: both ends stay.
  auto same = ZVCPusherUtil::decodeImg(image, 500, 250);
  ASSERT_TRUE(same);
  EXPECT_LE(same->rgba[(100 * 500 + 0) * 4], 1);
  EXPECT_GE(same->rgba[(100 * 500 + 499) * 4], 254);
  EXPECT_FALSE(ZVCPusherUtil::decodeImg(nullptr, 640, 480));
}

// A bright marker in the top-left quadrant of a dark picture; where it lands
// names the turn.
enum Corner { kTopLeft, kTopRight, kBottomLeft, kBottomRight };

// Reads luma at the centres of three quadrants and relies on exactly one quadrant being bright.
// The marker is at the top if either upper centre is above 128, and at the left if either left
// centre is.
Corner MarkerCorner(const CMSampleBufferRef& sample) {
  const CVPixelBufferRef image = CMSampleBufferGetImageBuffer(sample);
  // Taken from the turned buffer itself, so the same points work for 64 x 32 and for 32 x 64.
  const int w = image->width(), h = image->height();
  const uint8_t* y = CVPixelBufferGetBaseAddressOfPlane(image, 0);
  // Rows may be padded, so they are stepped by the stride and not by the width.
  const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(image, 0);
  const bool top = y[(h / 4) * stride + (w / 4)] > 128 || y[(h / 4) * stride + (3 * w / 4)] > 128;
  const bool left = y[(h / 4) * stride + (w / 4)] > 128 || y[(3 * h / 4) * stride + (w / 4)] > 128;
  return top ? (left ? kTopLeft : kTopRight) : (left ? kBottomLeft : kBottomRight);
}

// The sides differ, so a quarter turn also shows in the size, and the marker's corner separates a
// clockwise turn from a counter-clockwise one. For example, rotation 2 takes the top-left pixel of
// the 64 x 32 picture to the top-right of a 32 x 64 one.
TEST(PusherUtilRotationTest, EachHomeOrientationTurnsTheWayItsWordsSay) {
  const int w = 64, h = 32;
  auto marker = [&](int x, int y) -> std::array<uint8_t, 3> {
    return (x < w / 2 && y < h / 2) ? std::array<uint8_t, 3>{250, 250, 250} : std::array<uint8_t, 3>{10, 10, 10};
  };
  const auto nv12 = testing::Wrap(testing::MakeNv12(w, h, marker), 1234);
  const auto bgra = testing::Wrap(testing::MakeBgra(w, h, marker), 1234);
  struct Case {
    int64_t rotation;
    Corner corner;
    bool swapped;
  } cases[] = {
      {1, kTopLeft, false},     // none
      {0, kBottomLeft, true},   // a counter-clockwise quarter turn
      {2, kTopRight, true},     // a clockwise quarter turn
      {3, kBottomRight, false}  // a half turn
  };
  for (const auto& c : cases) {
    // Three routes must agree: the NV12-only function, the general one on NV12, and the general
    // one on BGRA. All of them give full-range NV12, even from BGRA.
    for (const auto& out : {ZVCPusherUtil::newSampleBufferByRotateNV12_vImage(nv12, c.rotation),
                            ZVCPusherUtil::newSampleBufferByRotate(nv12, c.rotation),
                            ZVCPusherUtil::newSampleBufferByRotate(bgra, c.rotation)}) {
      ASSERT_TRUE(out) << c.rotation;
      const CVPixelBufferRef image = CMSampleBufferGetImageBuffer(out);
      EXPECT_EQ(image->pixelFormat(), kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
      EXPECT_EQ(image->width(), c.swapped ? h : w) << c.rotation;
      EXPECT_EQ(image->height(), c.swapped ? w : h) << c.rotation;
      EXPECT_EQ(MarkerCorner(out), c.corner) << c.rotation;
      // The turned sample must keep its time stamp, or it would be shown at the wrong moment.
      EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(out).value, 1234);
    }
  }
  // With no turn to make, the NV12-only function hands back the very sample it was given, so a
  // caller that writes to the result writes to its source. The general function makes a new sample
  // even then.
  EXPECT_EQ(ZVCPusherUtil::newSampleBufferByRotateNV12_vImage(nv12, 1), nv12);
  EXPECT_NE(ZVCPusherUtil::newSampleBufferByRotate(nv12, 1), nv12);
  // The same turns as EXIF orientations: 8 is a counter-clockwise quarter, 6 a clockwise one, 3 a
  // half turn and 1 upright. Values outside 0 to 3, here 4 and -1, count as upright.
  const std::pair<int64_t, int> exif[] = {{0, 8}, {1, 1}, {2, 6}, {3, 3}, {4, 1}, {-1, 1}};
  for (const auto& [rotation, expected] : exif) EXPECT_EQ(ZVCPusherUtil::getImageOrientationFromRotation(rotation), expected);
}

// Chroma moves with luma: a coloured marker keeps its colour after a turn.
TEST(PusherUtilRotationTest, ChromaPairsTurnWithTheirPixels) {
  const int w = 32, h = 16;
  auto pattern = [&](int x, int y) -> std::array<uint8_t, 3> {
    return (x < w / 2 && y < h / 2) ? std::array<uint8_t, 3>{230, 30, 30} : std::array<uint8_t, 3>{30, 30, 230};
  };
  // Rotation 2 turns 32 x 16 into 16 x 32, and source pixel (x, y) lands at (15 - y, x). The red
  // block of x below 16 and y below 8 thus fills columns 8 to 15 of rows 0 to 15.
  const auto turned = ZVCPusherUtil::newSampleBufferByRotateNV12_vImage(testing::Wrap(testing::MakeNv12(w, h, pattern), 0), 2);
  const CVPixelBufferRef image = CMSampleBufferGetImageBuffer(turned);
  auto bgra = ZVCPusherUtil::newNV12ToBGRAPixelBuffer(image);
  ASSERT_TRUE(bgra);
  const uint8_t* base = CVPixelBufferGetBaseAddress(bgra);
  const size_t stride = CVPixelBufferGetBytesPerRow(bgra);
  // The red quadrant is now top-right (16 wide, 32 tall picture).
  const uint8_t* red = base + 4 * stride + 4 * 12;
  // Column 3 of the same row comes from source row 12, which is blue.
  const uint8_t* blue = base + 4 * stride + 4 * 3;
  // Bytes run B, G, R, A, so index 2 is red and index 0 blue. Had the turn swapped the two bytes
  // of a chroma pair, the colours would change places and these checks would fail.
  EXPECT_GT(red[2], 180);
  EXPECT_LT(red[0], 80);
  EXPECT_GT(blue[0], 180);
  EXPECT_LT(blue[2], 80);
}

TEST(PusherUtilConversionTest, RgbToYuvUsesTheFixedMatrixWithLumaAtLeastOne) {
  struct Case {
    std::array<uint8_t, 3> rgb;
    int y, cb, cr;
  } cases[] = {
      {{0, 0, 0}, 1, 128, 128},      {{255, 255, 255}, 255, 128, 128}, {{255, 0, 0}, 76, 85, 255},
      {{0, 255, 0}, 150, 44, 21},    {{0, 0, 255}, 29, 255, 107},      {{128, 128, 128}, 128, 128, 128},
  };
  // Each buffer is one flat colour, so chroma averaging cannot blur the expected values and any
  // pixel will do.
  for (const auto& c : cases) {
    auto fill = [&](int, int) { return c.rgb; };
    const auto bgra = testing::MakeBgra(8, 4, fill);
    const auto nv12 = ZVCPusherUtil::newBGRAToNV12PixelBuffer(bgra);
    const auto i420 = ZVCPusherUtil::newBGRAToI420PixelBuffer(bgra);
    ASSERT_TRUE(nv12 && i420);
    EXPECT_EQ(nv12->pixelFormat(), kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    EXPECT_EQ(i420->pixelFormat(), kCVPixelFormatType_420YpCbCr8PlanarFullRange);
    EXPECT_NEAR(CVPixelBufferGetBaseAddressOfPlane(nv12, 0)[5], c.y, 1) << int(c.rgb[0]) << int(c.rgb[1]);
    // Bytes 2 and 3 of the interleaved plane are the second Cb, Cr pair; in I420 the same pair is
    // sample 1 of planes 1 and 2.
    EXPECT_NEAR(CVPixelBufferGetBaseAddressOfPlane(nv12, 1)[2], c.cb, 1);
    EXPECT_NEAR(CVPixelBufferGetBaseAddressOfPlane(nv12, 1)[3], c.cr, 1);
    EXPECT_NEAR(CVPixelBufferGetBaseAddressOfPlane(i420, 0)[5], c.y, 1);
    EXPECT_NEAR(CVPixelBufferGetBaseAddressOfPlane(i420, 1)[1], c.cb, 1);
    EXPECT_NEAR(CVPixelBufferGetBaseAddressOfPlane(i420, 2)[1], c.cr, 1);
  }
  // The source has to be BGRA; an NV12 buffer is refused with an empty result.
  EXPECT_FALSE(ZVCPusherUtil::newBGRAToNV12PixelBuffer(testing::MakeNv12(8, 4, [](int, int) {
    return std::array<uint8_t, 3>{1, 2, 3};
  })));
}

// Colour bars through BGRA -> NV12 -> I420 -> back to RGB come out as bars.
TEST(PusherUtilConversionTest, BarsSurviveTheConversionChain) {
  const int w = 160, h = 32;
  auto bars = [&](int x, int) { return testing::ColourBar(x, w); };
  const auto nv12 = testing::MakeNv12(w, h, bars);
  const auto i420 = ZVCPusherUtil::nv12ToI420PixelBuffer(nv12);
  ASSERT_TRUE(i420);
  const auto back = ZVCPusherUtil::newNV12ToBGRAPixelBuffer(nv12);
  ASSERT_TRUE(back);
  for (int bar = 0; bar < 8; ++bar) {
    // Each bar is 160 / 8 = 20 pixels wide, so this reads its centre: 10, 30, ... 150. At a
    // border, two bars could share one chroma sample and the colour would be mixed.
    const int x = bar * w / 8 + w / 16;
    const auto want = testing::ColourBar(x, w);
    const uint8_t* px = CVPixelBufferGetBaseAddress(back) + 10 * CVPixelBufferGetBytesPerRow(back) + 4 * x;
    EXPECT_NEAR(px[2], want[0], 4) << bar;
    EXPECT_NEAR(px[1], want[1], 4) << bar;
    EXPECT_NEAR(px[0], want[2], 4) << bar;
    EXPECT_EQ(px[3], 255);
    // The I420 planes carry the NV12 pairs split.
    const uint8_t* uv = CVPixelBufferGetBaseAddressOfPlane(nv12, 1) + 5 * CVPixelBufferGetBytesPerRowOfPlane(nv12, 1);
    // Exact equality, as splitting the pairs does no arithmetic. Chroma row 5 belongs to luma row
    // 10, the row read above.
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(i420, 1)[5 * CVPixelBufferGetBytesPerRowOfPlane(i420, 1) + x / 2],
              uv[(x / 2) * 2]);
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(i420, 2)[5 * CVPixelBufferGetBytesPerRowOfPlane(i420, 2) + x / 2],
              uv[(x / 2) * 2 + 1]);
  }
  CMSampleBufferRef sample = testing::Wrap(nv12, 500);
  // The call takes over the caller's reference, so `sample` must not be used afterwards; the time
  // stamp moves on to the new sample.
  CMSampleBufferRef converted = ZVCPusherUtil::nv12ToI420sampleBuffer(std::move(sample));
  EXPECT_FALSE(sample);  // consumed
  ASSERT_TRUE(converted);
  EXPECT_EQ(CMSampleBufferGetImageBuffer(converted)->pixelFormat(), kCVPixelFormatType_420YpCbCr8PlanarFullRange);
  EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(converted).value, 500);
}

// Tightly packed planes land in padded rows; a short source is refused.
// Odd sides have rounded-up chroma planes (33 x 17: 17 x 9 chroma samples).
TEST(PusherUtilCopyTest, PackedPlanesFillPaddedBuffers) {
  for (const auto& [w, h] : {std::pair{100, 6}, std::pair{33, 17}}) {  // 100: rows padded to 128 bytes
    const size_t cw = static_cast<size_t>(w + 1) / 2, ch = static_cast<size_t>(h + 1) / 2;
    // 100 x 6 gives 600 + 2 x 50 x 3 = 900 bytes, and 33 x 17 gives 561 + 2 x 17 x 9 = 867.
    // Rounding the chroma sides down would give 561 + 2 x 16 x 8 = 817 and cut the last column and
    // row.
    const size_t yuv = static_cast<size_t>(w) * h + 2 * cw * ch;
    struct Case {
      int format;
      OSType pixelFormat;
      size_t bytes;
    } cases[] = {{kPusherCopyNV12, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, yuv},
                 {kPusherCopyI420, kCVPixelFormatType_420YpCbCr8PlanarFullRange, yuv},
                 {kPusherCopyBGRA, kCVPixelFormatType_32BGRA, static_cast<size_t>(w) * h * 4}};
    for (const auto& c : cases) {
      std::vector<uint8_t> src(c.bytes);
      // As 7 is odd, the bytes go through all 256 values before they repeat, so a row copied from
      // a slightly wrong offset does not match.
      for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 3);
      auto buffer = ZVCPusherUtil::createPixelBufferWidth(w, h, c.pixelFormat);
      ASSERT_TRUE(buffer);
      ZVCPusherUtil::copyDataToSampleBuffer(src.data(), src.size(), buffer, CGSize{double(w), double(h)}, c.format);
      // The copy has to undo its own locking of the buffer.
      EXPECT_EQ(buffer->lockCount(), 0);
      size_t offset = 0;
      // A BGRA buffer has no planes and counts 0, so the maximum gives it one pass as plane 0.
      const size_t planes = std::max<size_t>(1, buffer->planeCount());
      for (size_t p = 0; p < planes; ++p) {
        const int rows = CVPixelBufferGetHeightOfPlane(buffer, p);
        // Row length in the packed source, without padding. For a width of 33 it is 132 bytes for
        // BGRA, 33 for luma, 34 for NV12 chroma and 17 for each I420 chroma plane.
        const size_t rowBytes = c.format == kPusherCopyBGRA ? static_cast<size_t>(w) * 4
                                : p == 0                    ? static_cast<size_t>(w)
                                : c.format == kPusherCopyNV12 ? 2 * cw
                                                              : cw;
        for (int r = 0; r < rows; ++r) {
          const uint8_t* row =
              CVPixelBufferGetBaseAddressOfPlane(buffer, p) + r * CVPixelBufferGetBytesPerRowOfPlane(buffer, p);
          // Only the picture bytes are compared; what stands in the padding is left open.
          ASSERT_EQ(0, std::memcmp(row, src.data() + offset, rowBytes))
              << w << "x" << h << " format " << c.format << " plane " << p << " row " << r;
          offset += rowBytes;
        }
      }
      // The rows together must use up the source exactly, which catches a plane with too few or
      // too many rows.
      EXPECT_EQ(offset, c.bytes) << w << "x" << h << " format " << c.format;
      // One byte short: nothing copied.
      auto untouched = ZVCPusherUtil::createPixelBufferWidth(w, h, c.pixelFormat);
      ZVCPusherUtil::copyDataToSampleBuffer(src.data(), src.size() - 1, untouched, CGSize{double(w), double(h)},
                                            c.format);
      // The first source byte is 3, so a 0 here means that not even the start was copied before
      // the size was refused.
      EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(untouched, 0)[0], 0);
    }
  }
}

TEST(PusherUtilUrlTest, QueryPairsAreSplitAndDecoded) {
  using Map = std::map<std::string, std::string>;
  // Both & and ; separate pairs. The empty piece between the two & is skipped, and c is dropped
  // because it has no = sign.
  EXPECT_EQ(ZVCPusherUtil::paramsFromUrl("http://h/p?a=1&&b=2;c"), (Map{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(ZVCPusherUtil::paramsFromUrl("http://h/p?k=%20x"), (Map{{"k", " x"}}));
  // A repeated key keeps its last value, and the fragment from # on is not part of the query.
  EXPECT_EQ(ZVCPusherUtil::paramsFromUrl("rtmp://h/p?a=1&a=2#frag"), (Map{{"a", "2"}}));
  // A piece with more than one = is dropped whole. The three escapes decode to the three UTF-8
  // bytes of one character.
  EXPECT_EQ(ZVCPusherUtil::paramsFromUrl("http://h/p?x=a=b&y=%E2%82%AC"), (Map{{"y", "\xE2\x82\xAC"}}));
  // A bad escape costs only its own pair; the pairs after it are still read.
  EXPECT_EQ(ZVCPusherUtil::paramsFromUrl("http://h/p?bad=%zz&ok=1"), (Map{{"ok", "1"}}));
  EXPECT_TRUE(ZVCPusherUtil::paramsFromUrl("http://h/p").empty());
}

}  // namespace
}  // namespace zvmorvik
