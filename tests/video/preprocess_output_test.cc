// The preprocessing pipeline's output side: packed planes into pooled pixel
// buffers (whole-plane copies, row copies, padded read-back rows), the
// pools' reuse, the sample buffers' timing, the debug PNG dumps, and the
// PNG codec itself.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/time/zvc_clock.h"
#include "base/time/zvc_time.h"
#include "gpu_test_util.h"
#include "platform/data_root.h"
#include "support/test_support.h"
#include "video/capture/zvc_png.h"
#include "video/capture/zvc_preprocessor_output.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using Out = ZVCPreprocessorOutput;

// Packed planes as the RGB-to-YUV stage leaves them: the planes back to
// back as one stream, cut into framebuffer rows of 4 x width bytes, each
// followed by `padding` bytes of 0xEE.
std::vector<uint8_t> Packed(const std::vector<uint8_t>& planes, int width, size_t padding) {
  // For a 540-pixel width this is 2160 bytes of plane data per framebuffer row, so the 777600
  // bytes of a 540 x 960 picture in 4:2:0 fill exactly 360 rows. With 16 bytes of padding each row
  // then spans 2176 bytes, which is 544 x 4.
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  std::vector<uint8_t> out;
  for (size_t pos = 0; pos < planes.size(); pos += rowBytes) {
    const size_t n = std::min(rowBytes, planes.size() - pos);
    out.insert(out.end(), planes.begin() + static_cast<ptrdiff_t>(pos), planes.begin() + static_cast<ptrdiff_t>(pos + n));
    // The filler also completes a last row that the planes only partly fill, so every row has the
    // full stride and a reader stepping by stride stays inside the vector.
    out.insert(out.end(), rowBytes - n + padding, 0xEE);
  }
  return out;
}

// A distinct byte pattern for `n` bytes (never 0xEE, the padding).
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // Multiplying by 7 alone would repeat every 200 bytes. The i / 251 term shifts the sequence as
  // it goes: byte 0 gives 0, while byte 400 gives 2801 % 200 = 1. A copy that lands on the wrong
  // row or offset therefore shows up in a comparison.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7 + i / 251) % 200);
  return v;
}

// The planes of `buffer`, rows packed to their picture width.
std::vector<uint8_t> PlanesOf(const cv::CVPixelBufferRef& buffer, int64_t format) {
  std::vector<uint8_t> out;
  const size_t count = cv::CVPixelBufferGetPlaneCount(buffer);
  for (size_t p = 0; p < count; ++p) {
    const int rows = cv::CVPixelBufferGetHeightOfPlane(buffer, p);
    // In format 1 the second plane interleaves two chroma bytes per column. A 640-pixel picture
    // has 320 chroma columns there, hence 640 bytes per row, while each I420 chroma row has only
    // 320.
    const size_t width = static_cast<size_t>(cv::CVPixelBufferGetWidthOfPlane(buffer, p)) *
                         (format == 1 && p == 1 ? 2 : 1);
    const uint8_t* base = cv::CVPixelBufferGetBaseAddressOfPlane(buffer, p);
    for (int r = 0; r < rows; ++r) {
      // Rows are found by the plane's own stride but only the picture bytes are taken. Buffers
      // with different row padding thus give the same vector, which can be compared directly with
      // the source planes.
      const uint8_t* row = base + static_cast<size_t>(r) * cv::CVPixelBufferGetBytesPerRowOfPlane(buffer, p);
      out.insert(out.end(), row, row + width);
    }
  }
  return out;
}

// Builds a sample buffer from a pool of its own, so that the caller decides the row alignment and
// with it whether destination rows carry padding. The check uses EXPECT because gtest's ASSERT
// macros can't be used in a function that returns a value.
cv::CMSampleBufferRef SampleWithAlignment(int64_t format, int width, int height, size_t alignment) {
  cv::CVPixelBufferPoolRef pool;
  EXPECT_EQ(cv::CVPixelBufferPoolCreate({width, height, Out::pixelFormatForCode(format), alignment, true}, &pool),
            cv::kCVReturnSuccess);
  return Out::createSampleBuffer(format, {static_cast<double>(width), static_cast<double>(height)}, pool);
}

TEST(PreprocessOutputTest, PlanesGoWholeWhenRowsMatchAndRowByRowOtherwise) {
  struct Case {
    const char* what;
    int64_t format;
    size_t alignment;
    // Sizes of the single copies in the order they are made, so a case checks the strategy chosen
    // as well as the resulting bytes.
    std::vector<size_t> copies;
  };
  // 360 luma rows and 180 chroma rows. Both kinds are 640 bytes, because NV12 chroma has half the
  // columns but two bytes in each.
  std::vector<size_t> rowCopies(360 + 180, 640);
  // A tight plane goes in one copy: 640 x 360 = 230400 bytes of luma, then 640 x 180 = 115200 of
  // NV12 chroma or twice 320 x 180 = 57600 for I420. An alignment of 704 leaves 64 spare bytes per
  // row, so a whole-plane copy would misplace everything after the first row.
  const Case cases[] = {
      {"NV12, 640 bytes per row", 1, 1, {230400, 115200}},
      {"NV12, 704 bytes per row", 1, 704, rowCopies},
      {"I420, tight rows", 2, 1, {230400, 57600, 57600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> planes = Pattern(640 * 360 * 3 / 2);
    const cv::CMSampleBufferRef sample = SampleWithAlignment(c.format, 640, 360, c.alignment);
    ASSERT_TRUE(sample);
    std::vector<size_t> copies;
    // The source stride of 2560 is exactly four bytes per pixel, so the source has no padding here
    // and only the destination's rows decide how the copy is split.
    ASSERT_TRUE(Out::copyDataToSampleBuffer(planes.data(), sample, {640, 360}, 640 * 4, c.format, &copies));
    EXPECT_EQ(copies, c.copies);
    const cv::CVPixelBufferRef buffer = cv::CMSampleBufferGetImageBuffer(sample);
    EXPECT_EQ(PlanesOf(buffer, c.format), planes);
    // Every lock taken for the copy must have been released again, whichever way the planes were
    // copied.
    EXPECT_EQ(buffer->lockCount(), 0);
  }
  // Row by row, the chroma rows are read from byte 230400 of the source.
  const std::vector<uint8_t> planes = Pattern(640 * 360 * 3 / 2);
  const cv::CMSampleBufferRef sample = SampleWithAlignment(1, 640, 360, 704);
  ASSERT_TRUE(Out::copyDataToSampleBuffer(planes.data(), sample, {640, 360}, 2560, 1));
  const cv::CVPixelBufferRef buffer = cv::CMSampleBufferGetImageBuffer(sample);
  EXPECT_EQ(cv::CVPixelBufferGetBytesPerRowOfPlane(buffer, 1), 704u);
  // The second chroma row is compared, since the first would match even with a wrong stride. It
  // starts 704 bytes into the destination plane but only 640 bytes after the luma in the source.
  EXPECT_EQ(0, std::memcmp(cv::CVPixelBufferGetBaseAddressOfPlane(buffer, 1) + 704, planes.data() + 230400 + 640,
                           640));
}

// The 540-pixel encode width: framebuffer rows padded to 544 pixels. A
// copy that took the planes as one stream would shear every row.
TEST(PreprocessOutputTest, PaddedReadBackRowsAreSkipped) {
  for (int64_t format : {1, 2}) {
    SCOPED_TRACE(format);
    const std::vector<uint8_t> planes = Pattern(540 * 960 * 3 / 2);
    // Sixteen bytes are the four extra pixels between 540 and 544 at four bytes each, which
    // matches the 544 * 4 stride passed below.
    const std::vector<uint8_t> packed = Packed(planes, 540, 16);
    Out out;
    const cv::CMSampleBufferRef sample = out.createEncodeSampleBuffer(packed.data(), {540, 960}, 544 * 4, format);
    ASSERT_TRUE(sample);
    const cv::CVPixelBufferRef buffer = cv::CMSampleBufferGetImageBuffer(sample);
    EXPECT_EQ(cv::CVPixelBufferGetPixelFormatType(buffer), Out::pixelFormatForCode(format));
    EXPECT_GT(cv::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0), 540u);  // the pool's rows are padded too
    EXPECT_EQ(PlanesOf(buffer, format), planes);
  }
}

TEST(PreprocessOutputTest, RefusedSourcesMakeNoSampleBuffer) {
  Out out;
  const std::vector<uint8_t> bytes = Pattern(640 * 360 * 4);
  EXPECT_FALSE(out.createEncodeSampleBuffer(nullptr, {640, 360}, 2560, 1));
  EXPECT_FALSE(out.createEncodeSampleBuffer(bytes.data(), {0, 0}, 2560, 1));
  // A 640-pixel row needs 2560 bytes, so a stride of 2556 would make rows overlap and is refused.
  EXPECT_FALSE(out.createEncodeSampleBuffer(bytes.data(), {640, 360}, 2556, 1));  // rows too short
  // The arguments are rejected before a pool is made, so the three refusals above leave none
  // behind.
  EXPECT_FALSE(out.encodeOutBufferPool());
  EXPECT_FALSE(out.createRenderSampleBuffer(bytes.data(), {NAN, 360}, 2560, 1));
  // A size no pixel buffer can have: no pool, no direct buffer either.
  EXPECT_FALSE(out.createEncodeSampleBuffer(bytes.data(), {20000, 2}, 80000, 1));
  // A code without a layout copies nothing.
  const cv::CMSampleBufferRef nv12 = out.createEncodeSampleBuffer(bytes.data(), {640, 360}, 2560, 1);
  // The target must be a valid NV12 sample, so that the refusal that follows can only come from
  // the format code.
  ASSERT_TRUE(nv12);
  EXPECT_FALSE(Out::copyDataToSampleBuffer(bytes.data(), nv12, {640, 360}, 2560, 5));
}

TEST(PreprocessOutputTest, BgraRowsAreCopiedSkippingTheReadBackPadding) {
  Out out;
  // 600 pixels per row read back padded to 608.
  const size_t srcPitch = 608 * 4;
  // Each source row is 2432 bytes, of which 600 x 4 = 2400 are picture and 32 are padding. The
  // padding holds pattern bytes too, so copying it by mistake would shift the rows that follow.
  const std::vector<uint8_t> bytes = Pattern(srcPitch * 360);
  const cv::CMSampleBufferRef bgra = out.createRenderSampleBuffer(bytes.data(), {600, 360}, srcPitch, 3);
  ASSERT_TRUE(bgra);
  const cv::CVPixelBufferRef buffer = cv::CMSampleBufferGetImageBuffer(bgra);
  ASSERT_EQ(cv::CVPixelBufferGetPixelFormatType(buffer), cv::kCVPixelFormatType_32BGRA);
  std::vector<size_t> copies;
  // The copy is repeated directly into the same buffer because createRenderSampleBuffer doesn't
  // report the list of copies it made.
  ASSERT_TRUE(Out::copyDataToSampleBuffer(bytes.data(), bgra, {600, 360}, srcPitch, 3, &copies));
  cv::CVPixelBufferLockBaseAddress(buffer, 0);
  const uint8_t* base = static_cast<const uint8_t*>(cv::CVPixelBufferGetBaseAddress(buffer));
  const size_t pitch = cv::CVPixelBufferGetBytesPerRow(buffer);
  // Row 0 checks the start and row 1 the first step of both strides. Rows 179 and 359 would expose
  // an error that builds up down the picture.
  for (size_t row : {size_t{0}, size_t{1}, size_t{179}, size_t{359}}) {
    EXPECT_EQ(0, std::memcmp(base + row * pitch, bytes.data() + row * srcPitch, 600 * 4)) << "row " << row;
  }
  cv::CVPixelBufferUnlockBaseAddress(buffer, 0);
  // Padded source rows go row by row.
  EXPECT_EQ(copies.size(), 360u);
  // A BGRA picture larger than the buffer is refused.
  EXPECT_FALSE(Out::copyDataToSampleBuffer(bytes.data(), bgra, {608, 360}, srcPitch, 3));
}

TEST(PreprocessOutputTest, PixelFormatsByCode) {
  EXPECT_EQ(Out::pixelFormatForCode(1), cv::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  EXPECT_EQ(Out::pixelFormatForCode(2), cv::kCVPixelFormatType_420YpCbCr8PlanarFullRange);
  EXPECT_EQ(Out::pixelFormatForCode(3), cv::kCVPixelFormatType_32BGRA);
  // Codes without a format of their own fall back to NV12 here. copyDataToSampleBuffer is stricter
  // and refuses such a code, so the fallback alone doesn't make an output succeed.
  EXPECT_EQ(Out::pixelFormatForCode(0), cv::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  EXPECT_EQ(Out::pixelFormatForCode(9), cv::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
}

TEST(PreprocessOutputTest, EqualSizesReuseThePoolAndANewSizeMakesANewOne) {
  Out out;
  const std::vector<uint8_t> bytes = Pattern(1280 * 720 * 4);
  // Each returned sample is a temporary that dies at the end of its statement, which gives its
  // pixel buffer back to the pool. Keeping the samples would force the pool to create more
  // buffers.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(out.createEncodeSampleBuffer(bytes.data(), {640, 360}, 2560, 1));
  const cv::CVPixelBufferPoolRef first = out.encodeOutBufferPool();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->createdCount(), 1u);  // each buffer came back before the next output
  EXPECT_EQ(out.encodeBufferSize(), (ZVCSize{640, 360}));

  // A held output keeps its buffer; the pool hands out another.
  const cv::CMSampleBufferRef held = out.createEncodeSampleBuffer(bytes.data(), {640, 360}, 2560, 1);
  ASSERT_TRUE(out.createEncodeSampleBuffer(bytes.data(), {640, 360}, 2560, 1));
  EXPECT_EQ(out.encodeOutBufferPool(), first);
  EXPECT_EQ(first->createdCount(), 2u);

  // Only the height changes, with width, stride and format as before, which is enough to replace
  // the pool.
  ASSERT_TRUE(out.createEncodeSampleBuffer(bytes.data(), {640, 480}, 2560, 1));
  EXPECT_NE(out.encodeOutBufferPool(), first);
  EXPECT_EQ(out.encodeOutBufferPool()->attributes().height, 480);
  EXPECT_EQ(out.encodeBufferSize(), (ZVCSize{640, 480}));

  // The render branch keeps its own pool.
  ASSERT_TRUE(out.createRenderSampleBuffer(bytes.data(), {640, 480}, 2560, 2));
  EXPECT_NE(out.renderOutBufferPool(), out.encodeOutBufferPool());
  EXPECT_EQ(out.renderOutBufferPool()->attributes().pixelFormat, cv::kCVPixelFormatType_420YpCbCr8PlanarFullRange);

  // A released pool is remade by the next output even at the same size.
  const cv::CVPixelBufferPoolRef before = out.encodeOutBufferPool();
  // Dropping the pool must also make the remembered size useless for reuse. Otherwise the next
  // output of 640 x 480 would look unchanged and find no pool to draw from.
  out.releaseEncodePool();
  EXPECT_FALSE(out.encodeOutBufferPool());
  ASSERT_TRUE(out.createEncodeSampleBuffer(bytes.data(), {640, 480}, 2560, 1));
  EXPECT_NE(out.encodeOutBufferPool(), before);
  out.releaseRenderPool();
  EXPECT_FALSE(out.renderOutBufferPool());
  EXPECT_EQ(out.renderBufferSize(), (ZVCSize{}));
}

class PreprocessOutputClockTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClockSourceForTesting(&clock_); }
  // The installed clock is a member of this fixture, so the pointer to it has to be withdrawn
  // before the fixture is destroyed.
  void TearDown() override { SetClockSourceForTesting(nullptr); }
  FakeClock clock_;
};

TEST_F(PreprocessOutputClockTest, PresentationTimeIsTheUptimeInMs) {
  Out out;
  const std::vector<uint8_t> bytes = Pattern(640 * 360 * 4);
  clock_.AdvanceMs(1234);
  // Read after the advance and used as the expected value, so the test doesn't depend on where the
  // fake clock starts.
  const uint64_t now = zvf_gettickcount();
  const cv::CMSampleBufferRef sample = out.createEncodeSampleBuffer(bytes.data(), {640, 360}, 2560, 1);
  ASSERT_TRUE(sample);
  const cv::CMTime pts = cv::CMSampleBufferGetPresentationTimeStamp(sample);
  EXPECT_EQ(pts.value, static_cast<int64_t>(now));
  // A time scale of 1000 makes the value a count of milliseconds. The duration has its own scale
  // and is always one thirtieth of a second here, whatever time passes between outputs.
  EXPECT_EQ(pts.timescale, 1000);
  const cv::CMTime duration = cv::CMSampleBufferGetDuration(sample);
  EXPECT_EQ(duration.value, 1);
  EXPECT_EQ(duration.timescale, 30);
  EXPECT_FALSE(cv::CMTimeIsValid(cv::CMSampleBufferGetDecodeTimeStamp(sample)));
  EXPECT_TRUE(sample->dataReady);

  clock_.AdvanceMs(40);
  const cv::CMSampleBufferRef next = out.createEncodeSampleBuffer(bytes.data(), {640, 360}, 2560, 1);
  // Each output reads the clock anew, so reusing the pool doesn't carry over an earlier time
  // stamp.
  EXPECT_EQ(cv::CMSampleBufferGetPresentationTimeStamp(next).value, static_cast<int64_t>(now) + 40);
}

// --- PNG ---------------------------------------------------------------------

TEST(PreprocessPngTest, RoundTripOfBothOrdersWithPremultipliedAlpha) {
  // Two pixels in BGRA, premultiplied: opaque orange, half-transparent blue.
  const uint8_t bgra[] = {0, 128, 255, 255, 100, 0, 0, 128, /* row padding */ 9, 9, 9, 9};
  ZVCPngPixels pixels;
  pixels.data = bgra;
  pixels.width = 2;
  pixels.height = 1;
  // The stride is 12 bytes although two pixels take 8, so the four trailing 9s must be skipped by
  // the encoder.
  pixels.bytesPerRow = sizeof(bgra);
  pixels.order = ZVCPngPixels::Order::kBGRA;
  pixels.premultiplied = true;
  auto image = ZVCDecodePNG(ZVCEncodePNG(pixels));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 2);
  EXPECT_EQ(image->height, 1);
  // PNG stores colour that is not multiplied by alpha, so the encoder divides it out: 100 * 255 /
  // 128 is 199.2, stored as 199. The opaque pixel only changes its channel order.
  EXPECT_EQ(image->rgba, (std::vector<uint8_t>{255, 128, 0, 255, 0, 0, 199, 128}));  // 100 * 255 / 128

  const std::vector<uint8_t> rgba = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // One pixel wide and three high, with straight alpha. The bytes must survive untouched; if they
  // were treated as premultiplied, the first red value 1 at alpha 4 would grow to about 64.
  pixels = {rgba.data(), 1, 3, 4, ZVCPngPixels::Order::kRGBA, false};
  image = ZVCDecodePNG(ZVCEncodePNG(pixels));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgba, rgba);
}

TEST(PreprocessPngTest, DamagedOrUnfitInputIsRefused) {
  const std::vector<uint8_t> rgba(16 * 4, 77);
  ZVCPngPixels pixels{rgba.data(), 4, 4, 16, ZVCPngPixels::Order::kRGBA, false};
  const std::vector<uint8_t> file = ZVCEncodePNG(pixels);
  ASSERT_FALSE(file.empty());

  std::vector<uint8_t> bad = file;
  // The end chunk takes the last 12 bytes and the checksum of the pixel data the 4 before it, so
  // the 20th byte from the end is still data.
  bad[bad.size() - 20] ^= 0x40;  // inside the pixel data: its CRC no longer matches
  EXPECT_FALSE(ZVCDecodePNG(bad));
  // The signature takes 8 bytes and the header chunk 25, so 40 bytes stop inside the 8-byte head
  // of the next chunk.
  EXPECT_FALSE(ZVCDecodePNG(std::vector<uint8_t>(file.begin(), file.begin() + 40)));  // cut short
  bad = file;
  bad[0] = 0;
  EXPECT_FALSE(ZVCDecodePNG(bad));

  // Four RGBA pixels need 16 bytes per row, so a stride of 12 is refused. An unusable picture
  // gives an empty vector, not an error code.
  EXPECT_TRUE(ZVCEncodePNG({rgba.data(), 4, 4, 12, ZVCPngPixels::Order::kRGBA, false}).empty());
  EXPECT_TRUE(ZVCEncodePNG({nullptr, 4, 4, 16, ZVCPngPixels::Order::kRGBA, false}).empty());
  EXPECT_TRUE(ZVCEncodePNG({rgba.data(), 0, 4, 16, ZVCPngPixels::Order::kRGBA, false}).empty());
  EXPECT_FALSE(ZVCWritePNGFile(pixels, "/nonexistent-folder/x.png"));
}

// --- debug dumps -------------------------------------------------------------

class PreprocessShotTest : public PreprocessOutputClockTest {
 protected:
  void SetUp() override {
    PreprocessOutputClockTest::SetUp();
    gputest::UseSoftwareRenderer();
  }
  // Undone in reverse: the GL context and the data root go first, and the fake clock stays
  // installed until the base class removes it.
  void TearDown() override {
    ZVCContext::destroySharedImageProcessingContext();
    cv::SetDataRoot("");
    PreprocessOutputClockTest::TearDown();
  }
};

TEST_F(PreprocessShotTest, DumpsAtMostOncePerTenSecondsIntoDocuments) {
  kivo::test::TempDir root;
  cv::SetDataRoot(root.path());
  gputest::BytesInput source;
  auto stage = std::make_shared<ZVCFilter>();
  source.addTarget(stage);
  const gputest::Picture picture = gputest::ColourBarsAndGradient(64, 32);
  // The stage needs a processed picture before it can be dumped, so one is pushed through the
  // chain first.
  source.processPicture(picture, cv::CMTimeMake(1, 30));

  Out out;
  const std::string folder = root.path() + "/Documents";
  EXPECT_EQ(out.shotPath(), folder);
  const std::vector<ZVCShotStage> stages = {{stage.get(), "/inputImage.png"}, {nullptr, "/beautyFilter.png"}};
  ASSERT_TRUE(out.saveShot(stages));
  EXPECT_EQ(out.shotTimestamp(), zvf_gettickcount());
  EXPECT_FALSE(std::filesystem::exists(folder + "/beautyFilter.png"));  // absent stage skipped
  const auto image = ZVCReadPNGFile(folder + "/inputImage.png");
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 64);
  ASSERT_EQ(image->height, 32);
  int worst = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 64; ++x) {
      const uint8_t* want = picture.at(x, y);
      const uint8_t* got = &image->rgba[(static_cast<size_t>(y) * 64 + x) * 4];
      // The source picture is BGRA and the decoded PNG is RGBA, so channels 0 and 2 are compared
      // crosswise. Alpha is not compared, and one level of difference is allowed below for
      // rounding.
      worst = std::max({worst, std::abs(got[0] - want[2]), std::abs(got[1] - want[1]), std::abs(got[2] - want[0])});
    }
  }
  EXPECT_LE(worst, 1);

  // The file is deleted so that its presence later can only come from a new dump.
  std::filesystem::remove(folder + "/inputImage.png");
  // The limit is strict: exactly 10000 ms after the last dump is still refused, and 10001 ms is
  // accepted.
  clock_.AdvanceMs(10000);
  EXPECT_FALSE(out.saveShot(stages));
  EXPECT_FALSE(std::filesystem::exists(folder + "/inputImage.png"));
  clock_.AdvanceMs(1);
  EXPECT_TRUE(out.saveShot(stages));
  EXPECT_TRUE(std::filesystem::exists(folder + "/inputImage.png"));

  // Another folder prefix; a stage with no name is skipped.
  kivo::test::TempDir other;
  out.setShotPath(other.path());
  // The clock hasn't moved since the last saveShot, yet this succeeds: the ten-second limit
  // applies to saveShot and not to a single filter's dump.
  EXPECT_TRUE(out.saveShotFilter(stage.get(), "/outputCropFilter.png"));
  EXPECT_TRUE(std::filesystem::exists(other.file("outputCropFilter.png")));
  EXPECT_FALSE(out.saveShotFilter(stage.get(), nullptr));
  source.removeAllTargets();
}

}  // namespace
}  // namespace zvmorvik
