// Pixel-buffer utilities and the codec support checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <tuple>
#include <vector>

#include <json/reader.h>

#include "platform/media/core_media.h"
#include "video/codec/zvc_video_codec_utils.h"
#include "video/codec/zvc_video_codec_utils_testing.h"
#include "video/codec/zvc_video_utils.h"

namespace zvmorvik {
namespace {

namespace platform = kivo::platform;
using platform::CVPixelBufferRef;

// Alignment decides the bytes per row: 640 luma bytes stay 640 at the default of 64 but become 704
// when the alignment is 704. A failed creation is recorded without ending the test.
CVPixelBufferRef Make(int w, int h, platform::OSType format, size_t alignment = 64) {
  platform::CVPixelBufferAttributes a;
  a.width = w;
  a.height = h;
  a.pixelFormat = format;
  a.bytesPerRowAlignment = alignment;
  CVPixelBufferRef b;
  EXPECT_EQ(platform::kCVReturnSuccess, platform::CVPixelBufferCreate(a, &b));
  return b;
}

// Eight vertical colour bars (75 %), as BGRA.
void FillColourBars(const CVPixelBufferRef& bgra) {
  // Entries are in R, G, B order. 75 % of 255 is 191.25, hence 191.
  static const uint8_t bars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                     {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
  for (int r = 0; r < bgra->height(); ++r) {
    uint8_t* row = bgra->planeAddress(0) + static_cast<size_t>(r) * bgra->plane(0).bytesPerRow;
    for (int c = 0; c < bgra->width(); ++c) {
      // Maps the column to a bar with integer division. At width 640, columns 0 to 79 give 0 and
      // column 80 gives 1; because c stays below the width, the index never reaches 8.
      const uint8_t* rgb = bars[c * 8 / bgra->width()];
      row[4 * c] = rgb[2], row[4 * c + 1] = rgb[1], row[4 * c + 2] = rgb[0], row[4 * c + 3] = 255;
    }
  }
}

// Fills whole rows up to bytesPerRow, padding included, so copies of padded rows can be compared
// over the full stride. Values wrap at 256; seed 9 puts 9 + 0 * 3 + 10 = 19 at byte 10 of the
// first row.
void FillGradient(const CVPixelBufferRef& b, uint8_t seed) {
  // A buffer that reports no planes still has its pixels at plane index 0, so the loop runs at
  // least once.
  for (size_t p = 0; p < std::max<size_t>(1, b->planeCount()); ++p) {
    for (int r = 0; r < b->plane(p).height; ++r) {
      uint8_t* row = b->planeAddress(p) + static_cast<size_t>(r) * b->plane(p).bytesPerRow;
      for (size_t c = 0; c < b->plane(p).bytesPerRow; ++c) row[c] = static_cast<uint8_t>(seed + r * 3 + c);
    }
  }
}

// Steps through each buffer with its own stride, so the two may be padded differently. The row
// count comes from a, so b needs at least as many rows. The caller picks widthBytes: picture bytes
// only, or the padding too.
int MaxPlaneDiff(const CVPixelBufferRef& a, const CVPixelBufferRef& b, size_t plane, int widthBytes) {
  int worst = 0;
  for (int r = 0; r < a->plane(plane).height; ++r) {
    const uint8_t* x = a->planeAddress(plane) + static_cast<size_t>(r) * a->plane(plane).bytesPerRow;
    const uint8_t* y = b->planeAddress(plane) + static_cast<size_t>(r) * b->plane(plane).bytesPerRow;
    for (int c = 0; c < widthBytes; ++c) worst = std::max(worst, std::abs(x[c] - y[c]));
  }
  return worst;
}

TEST(VideoUtilsTest, NothingHappensForMismatchedSizesOrUnsupportedPairs) {
  auto nv12 = Make(64, 32, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  auto other = Make(64, 34, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  FillGradient(nv12, 5);
  ZVCVideoUtils::copyPixelBuffer(nv12, other);
  // The source holds 5 + 10 = 15 at this byte, so even a partial copy would show. The check relies
  // on a new buffer starting out zeroed.
  EXPECT_EQ(0, other->planeAddress(0)[10]);
  auto bgra = Make(64, 32, platform::kCVPixelFormatType_32BGRA);
  auto i420 = Make(64, 32, platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange);
  FillGradient(bgra, 9);
  ZVCVideoUtils::copyPixelBuffer(bgra, i420);
  EXPECT_EQ(0, i420->planeAddress(0)[10]);
  FillGradient(i420, 9);
  ZVCVideoUtils::copyPixelBuffer(i420, bgra);
  // The destination must keep the gradient it was given before the refused call: row 0, byte 10,
  // seed 9.
  EXPECT_EQ(static_cast<uint8_t>(9 + 10), bgra->planeAddress(0)[10]);
  EXPECT_EQ(nullptr, ZVCVideoUtils::createSampleBufferWithFormat(4, 64, 32));
  // A refused copy must also release any lock it took on the way.
  EXPECT_EQ(0, bgra->lockCount());
}

TEST(VideoUtilsTest, SameFormatCopyHonoursPaddedRowsAndStopsAtDifferentStrides) {
  // 640 wide with 704 bytes per row on both sides.
  auto src = Make(640, 36, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 64);
  auto padded = Make(640, 36, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 704);
  auto padded2 = Make(640, 36, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 704);
  // Asserted rather than expected, because the checks below mean nothing unless the rows really
  // carry 64 bytes of padding.
  ASSERT_EQ(704u, padded->plane(0).bytesPerRow);
  FillGradient(padded, 1);
  ZVCVideoUtils::copyPixelBuffer(padded, padded2);
  // Comparing 704 bytes instead of 640 shows that the copy takes the padding along when both
  // strides agree.
  EXPECT_EQ(0, MaxPlaneDiff(padded, padded2, 0, 704));
  EXPECT_EQ(0, MaxPlaneDiff(padded, padded2, 1, 704));
  // Different bytes per row: nothing copied, nothing left locked.
  ZVCVideoUtils::copyPixelBuffer(src, padded2);
  // padded still holds the gradient that padded2 received earlier. A copy out of src, which was
  // never filled, would break the match.
  EXPECT_EQ(0, MaxPlaneDiff(padded, padded2, 0, 640));
  EXPECT_EQ(0, src->lockCount());
  EXPECT_EQ(0, padded2->lockCount());
}

TEST(VideoUtilsTest, I420ToNv12InterleavesChromaAcrossPaddedRows) {
  auto i420 = Make(640, 48, platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange, 704);
  // 640 is a multiple of 128, so these luma rows are tight while the I420 rows are 704 bytes
  // apart. Unlike a same-format copy, the conversion has to work across differing strides.
  auto nv12 = Make(640, 48, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 128);
  FillGradient(i420, 3);
  ZVCVideoUtils::copyPixelBuffer(i420, nv12);
  EXPECT_EQ(0, MaxPlaneDiff(i420, nv12, 0, 640));
  // 4:2:0 chroma has half the luma size each way: 24 rows of 320 samples, which interleave to 640
  // bytes with U first.
  for (int r = 0; r < 24; ++r) {
    const uint8_t* u = i420->planeAddress(1) + r * i420->plane(1).bytesPerRow;
    const uint8_t* v = i420->planeAddress(2) + r * i420->plane(2).bytesPerRow;
    const uint8_t* uv = nv12->planeAddress(1) + r * nv12->plane(1).bytesPerRow;
    for (int c = 0; c < 320; ++c) {
      ASSERT_EQ(u[c], uv[2 * c]);
      ASSERT_EQ(v[c], uv[2 * c + 1]);
    }
  }
}

// The pair splitter against a byte-by-byte reference: widths around the
// 16-pair vector step, unaligned starts and strides that are no multiple of
// anything; bytes outside the rows stay untouched.
TEST(VideoUtilsTest, InterleavedRowsSplitLikeTheReference) {
  std::mt19937 rng(5);
  // 1, 7 and 15 stay below one vector step, 16 fills it exactly, and 17, 33 and 961 (60 steps plus
  // 1) leave a single pair for the tail.
  for (const int pairs : {1, 7, 15, 16, 17, 31, 33, 100, 961}) {
    const int rows = 3;
    // For 16 pairs this gives strides of 37, 19 and 27 bytes, so each side has a different slack
    // after its row and a mixed-up stride shows at the second row.
    const size_t srcStride = 2 * static_cast<size_t>(pairs) + 5, aStride = pairs + 3, bStride = pairs + 11;
    // The extra byte makes room for starting at offset 1. The outputs are prefilled with a marker,
    // so a write outside the rows changes a known value.
    std::vector<uint8_t> src(srcStride * rows + 1), a(aStride * rows + 1, 0xA5), b(bStride * rows + 1, 0x5A);
    for (auto& x : src) x = static_cast<uint8_t>(rng());
    // The expected buffers start as copies of the marked outputs, so the comparison of whole
    // vectors below also covers the first byte and the slack.
    std::vector<uint8_t> wantA = a, wantB = b;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < pairs; ++c) {
        wantA[1 + r * aStride + c] = src[1 + r * srcStride + 2 * c];
        wantB[1 + r * bStride + c] = src[1 + r * srcStride + 2 * c + 1];
      }
    }
    ZVCVideoUtils::splitInterleavedRows(src.data() + 1, srcStride, a.data() + 1, aStride, b.data() + 1, bStride, pairs,
                                        rows);
    EXPECT_EQ(wantA, a) << pairs;
    EXPECT_EQ(wantB, b) << pairs;
  }
}

// NV12 to I420: luma copied, every chroma sample split, on even and odd
// sides and on tight and padded source rows. The pooled result is not
// cleared, so a second conversion into a reused buffer must still give the
// new picture (the first one's bytes never show through).
TEST(VideoUtilsTest, Nv12ToI420SplitsEveryChromaSampleIntoReusedBuffers) {
  // Odd sizes need chroma rounded up: 33 x 17 has 17 x 9 samples per chroma plane. With alignment
  // 16, a 35-byte luma row is padded to 48.
  for (const auto& [w, h, alignment] : {std::tuple{64, 32, size_t{64}}, std::tuple{33, 17, size_t{1}},
                                        std::tuple{35, 9, size_t{16}}, std::tuple{1, 1, size_t{1}}}) {
    // The buffers of the first round are released before the second one starts, so it can be
    // handed the same memory. Seeds 11 and 200 give different values at every position, so a stale
    // byte cannot pass as a new one.
    for (const uint8_t seed : {uint8_t{11}, uint8_t{200}}) {
      auto nv12 = Make(w, h, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, alignment);
      FillGradient(nv12, seed);
      auto i420 = ZVCVideoUtils::newI420FromNv12(nv12);
      ASSERT_TRUE(i420);
      EXPECT_EQ(platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange, i420->pixelFormat());
      EXPECT_EQ(0, MaxPlaneDiff(nv12, i420, 0, w)) << w << "x" << h;
      const int cw = (w + 1) / 2, ch = (h + 1) / 2;
      ASSERT_EQ(cw, i420->plane(1).width);
      ASSERT_EQ(ch, i420->plane(2).height);
      for (int r = 0; r < ch; ++r) {
        const uint8_t* uv = nv12->planeAddress(1) + r * nv12->plane(1).bytesPerRow;
        const uint8_t* u = i420->planeAddress(1) + r * i420->plane(1).bytesPerRow;
        const uint8_t* v = i420->planeAddress(2) + r * i420->plane(2).bytesPerRow;
        for (int c = 0; c < cw; ++c) {
          ASSERT_EQ(uv[2 * c], u[c]) << w << "x" << h << " row " << r << " col " << c;
          ASSERT_EQ(uv[2 * c + 1], v[c]) << w << "x" << h << " row " << r << " col " << c;
        }
      }
      EXPECT_EQ(0, nv12->lockCount());
      EXPECT_EQ(0, i420->lockCount());
    }
  }
  // A null buffer and a format other than NV12 both give an empty result.
  EXPECT_FALSE(ZVCVideoUtils::newI420FromNv12(nullptr));
  EXPECT_FALSE(ZVCVideoUtils::newI420FromNv12(Make(8, 8, platform::kCVPixelFormatType_32BGRA)));
}

TEST(VideoUtilsTest, ColourBarsSurviveNv12ToBgraAndBack) {
  auto bars = Make(640, 360, platform::kCVPixelFormatType_32BGRA);
  FillColourBars(bars);
  auto nv12 = Make(640, 360, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  ZVCVideoUtils::copyPixelBuffer(bars, nv12);
  // Full-range BT.601 luma of 75 % white and of the green bar.
  EXPECT_NEAR(191, nv12->planeAddress(0)[0], 1);
  // Column 250 lies inside the fourth bar, columns 240 to 319, which is pure green, so the
  // expected luma is about 112.
  EXPECT_NEAR(0.5866 * 191 + 0.2989 * 0 + 0.1144 * 0, nv12->planeAddress(0)[3 * 80 + 10], 1);
  auto bgra = Make(640, 360, platform::kCVPixelFormatType_32BGRA, 256);
  ZVCVideoUtils::copyPixelBuffer(nv12, bgra);
  // Bar edges fall on multiples of 80, so no 2 x 2 chroma block spans two colours and subsampling
  // loses nothing. The tolerance of 2 is left for rounding in the two conversions.
  EXPECT_LE(MaxPlaneDiff(bars, bgra, 0, 640 * 4), 2);
  auto back = Make(640, 360, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  ZVCVideoUtils::copyPixelBuffer(bgra, back);
  // Compares the second NV12 picture with the first, so that rounding errors do not build up over
  // a round trip.
  EXPECT_LE(MaxPlaneDiff(nv12, back, 0, 640), 2);
  EXPECT_LE(MaxPlaneDiff(nv12, back, 1, 640), 2);
}

TEST(VideoUtilsTest, ImagesAndSampleBuffers) {
  auto i420 = ZVCVideoUtils::createPixelBufferWidth(32, 16, platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange);
  ASSERT_TRUE(i420);
  // An I420 buffer is exchanged for a bi-planar video-range one, while a BGRA buffer is handed
  // back as the same object.
  auto retained = ZVCVideoUtils::retainImageSupportedBuffer(i420);
  EXPECT_EQ(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, retained->pixelFormat());
  auto bgra = Make(32, 16, platform::kCVPixelFormatType_32BGRA);
  EXPECT_EQ(bgra, ZVCVideoUtils::retainImageSupportedBuffer(bgra));
  FillColourBars(bgra);
  auto image = ZVCVideoUtils::imageFromPixelBuffer(bgra);
  ASSERT_TRUE(image);
  EXPECT_EQ(32 * 16 * 4u, image->rgba.size());
  EXPECT_EQ(191, image->rgba[0]);   // R of the white bar
  EXPECT_EQ(255, image->rgba[3]);   // alpha
  EXPECT_TRUE(ZVCVideoUtils::imageFromPixelBuffer(i420));

  auto sample = ZVCVideoUtils::createSampleBufferFromPixelBuffer(bgra, platform::CMTimeMake(4000, 1000));
  ASSERT_TRUE(sample);
  EXPECT_EQ(4000, platform::CMSampleBufferGetPresentationTimeStamp(sample).value);
  EXPECT_EQ(1000, platform::CMSampleBufferGetDuration(sample).timescale);
  // Only presentation time is supplied, so the decode time has to stay invalid instead of being
  // set to some number.
  EXPECT_FALSE(platform::CMTimeIsValid(platform::CMSampleBufferGetDecodeTimeStamp(sample)));
  // Fractional sizes are cut, not rounded: 48.7 becomes 48. Code 2 selects I420, and
  // formatOfPixelBuffer must map that buffer back to 2.
  auto made = ZVCVideoUtils::createSampleBufferWithFormat(2, 48.7, 20.2);
  ASSERT_TRUE(made);
  EXPECT_EQ(48, platform::CMSampleBufferGetImageBuffer(made)->width());
  EXPECT_EQ(platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange,
            platform::CMSampleBufferGetImageBuffer(made)->pixelFormat());
  EXPECT_EQ(2, ZVCVideoUtils::formatOfPixelBuffer(platform::CMSampleBufferGetImageBuffer(made)));
  EXPECT_EQ(0, ZVCVideoUtils::formatOfPixelBuffer(nullptr));
}

TEST(CodecUtilsTest, DisablingOptionBits) {
  // The first argument is a bit position: position 3 has the value 8, so 15 becomes 7. A bit that
  // is already clear stays clear, as the next two checks show, so this is no toggle or
  // subtraction.
  EXPECT_EQ(7u, ZVCVideoCodecUtils::disableVideoOptionsBit(3, 15));
  EXPECT_EQ(7u, ZVCVideoCodecUtils::disableVideoOptionsBit(3, 7));
  EXPECT_EQ(15u, ZVCVideoCodecUtils::disableVideoOptionsBit(4, 15));
}

struct BlackListCase {
  // Becomes the suffix of the generated test name, so it must be unique and consist of letters,
  // digits and underscores.
  const char* name;
  const char* entries;  // JSON list
  const char* system;
  bool listed;
};

class BlackListTest : public ::testing::TestWithParam<BlackListCase> {
 protected:
  // The list source and the identity are set through free functions and outlast the fixture.
  // Clearing them after every case, also after a failed one, keeps the fake device out of later
  // tests.
  void TearDown() override {
    setH265BlackListSourceForTesting(nullptr);
    setDeviceIdentityForTesting("", "");
  }
};

TEST_P(BlackListTest, MatchesModelAndVersionRange) {
  const BlackListCase c = GetParam();
  Json::Value list;
  Json::Reader().parse(c.entries, list);
  // The list is captured by value because the source stays installed until TearDown, when the
  // local variable is already gone. Only the Decoder type gets the entries, so the Encoder check
  // shows that the types are kept apart.
  setH265BlackListSourceForTesting([list](const std::string& type) {
    return type == "Decoder" ? list : Json::Value(Json::arrayValue);
  });
  setDeviceIdentityForTesting(c.system, "kivo-box1");
  EXPECT_EQ(c.listed, ZVCVideoCodecUtils::isInH265BlackList("Decoder"));
  EXPECT_FALSE(ZVCVideoCodecUtils::isInH265BlackList("Encoder"));
  // Checked in one direction only: a listed device must lose decoding and the matching state bit,
  // but being unlisted is not taken as proof of support.
  if (c.listed) {
    EXPECT_FALSE(ZVCVideoCodecUtils::isSupportDecodeH265());
    EXPECT_EQ(0u, ZVCVideoCodecUtils::currentVidcodecSupportState() & 8u);
  }
}

// A system range counts only with both ends, so min alone matches nothing, while an entry without
// a system matches every version of its model. Entries that are no objects are passed over, and a
// bare object in place of the list matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Entries, BlackListTest,
    ::testing::Values(
        BlackListCase{"in_range", R"([{"model":"kivo-box1","system":{"min":"13.0","max":"13.7"}}])", "13.3", true},
        BlackListCase{"above_range", R"([{"model":"kivo-box1","system":{"min":"13.0","max":"13.7"}}])", "14.0", false},
        BlackListCase{"min_only", R"([{"model":"kivo-box1","system":{"min":"13.0"}}])", "13.3", false},
        BlackListCase{"no_system", R"([{"model":"kivo-box1"}])", "6.1.0-13-amd64", true},
        BlackListCase{"other_model", R"([{"model":"other"}])", "13.3", false},
        BlackListCase{"kernel_release", R"([{"model":"kivo-box1","system":{"min":"6.1","max":"6.1.99"}}])",
                      "6.1.0-13-amd64", true},
        BlackListCase{"skips_non_objects", R"([5, "x", {"model":"kivo-box1"}])", "13.3", true},
        BlackListCase{"not_a_list", R"({"model":"kivo-box1"})", "13.3", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CodecUtilsTest, VersionsCompareAsNumbers) {
  // As text, 13.10 would sort before 13.7; as numbers, 10 is greater than 7. Missing parts count
  // as zero, which makes 11.0 equal to 11.
  EXPECT_LT(ZVCVideoCodecUtils::compareVersion("13.7", "13.10"), 0);
  EXPECT_EQ(0, ZVCVideoCodecUtils::compareVersion("11.0", "11"));
  EXPECT_LT(ZVCVideoCodecUtils::compareVersion("", "0"), 0);
  EXPECT_GT(ZVCVideoCodecUtils::compareVersion("11.4.2", "11.4.1"), 0);
}

}  // namespace
}  // namespace zvmorvik
