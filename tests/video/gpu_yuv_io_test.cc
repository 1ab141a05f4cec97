// The YUV input (bytes and pixel buffers into RGBA) and the RGB-to-YUV
// output (packing and the plane copy), against CPU references written from
// their formulas, on both framebuffer paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "camera_reference.h"
#include "gpu_test_util.h"
#include "gpu_yuv_reference.h"
#include "video/capture/gpu/zvc_rgb2yuv_output.h"
#include "video/capture/gpu/zvc_yuv2rgb_input.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using gputest::Picture;
using gputest::YuvPlanes;

// A recording target that counts as enabled (the pixel-buffer path feeds
// only enabled targets).
class Target : public gputest::RecordingTarget {
 public:
  bool enabled() override { return true; }
  // The picture is copied out during the callback, since the source keeps its framebuffer and
  // draws the next frame into it. onFrame comes last and still runs inside the source's
  // conversion, which the dropped-frame test depends on. The framebuffer must have been set before
  // this call; without one the picture is empty.
  void newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) override {
    RecordingTarget::newFrameReadyAtTime(time, index);
    times.push_back(time);
    picture = gputest::ReadBack(lastFramebuffer);
    if (onFrame) onFrame();
  }
  std::vector<ZVCFrameTime> times;
  Picture picture;
  std::function<void()> onFrame;
};

// The parameter selects the framebuffer path, true for the fast one. It is set before a test
// creates any GL object, and TearDown puts the fast path back for tests that do not choose.
class GpuYuvTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    gputest::UseSoftwareRenderer();
    ZVCContext::setSupportsFastTextureUpload(GetParam());
  }
  void TearDown() override {
    ZVCContext::destroySharedImageProcessingContext();
    ZVCContext::setSupportsFastTextureUpload(true);
  }
};

// Times are in milliseconds: 40 becomes 40/1000 s.
cv::CMSampleBufferRef SampleOf(const cv::CVPixelBufferRef& buffer, int64_t ptsMs) {
  return gputest::SampleForPixelBuffer(buffer, cv::CMTimeMake(ptsMs, 1000));
}

cv::CVPixelBufferRef BgraBuffer(const Picture& picture) {
  cv::CVPixelBufferAttributes a;
  a.width = picture.width;
  a.height = picture.height;
  a.pixelFormat = cv::kCVPixelFormatType_32BGRA;
  cv::CVPixelBufferRef b;
  cv::CVPixelBufferCreate(a, &b);
  for (int y = 0; y < picture.height; ++y) {
    // Copied row by row because the buffer may pad its rows beyond width x 4.
    std::memcpy(b->planeAddress(0) + static_cast<size_t>(y) * b->plane(0).bytesPerRow, picture.at(0, y),
                static_cast<size_t>(picture.width) * 4);
  }
  return b;
}

// --- input: bytes ------------------------------------------------------------

TEST_P(GpuYuvTest, ByteFramesMatchTheReferenceWithAndWithoutRepacking) {
  struct Case {
    int width, height, dataType, stride;
  } cases[] = {{640, 480, 1, 0}, {90, 60, 1, 96}, {90, 60, 2, 96}, {64, 48, 2, 0}};
  // Type 1 is NV12 and type 2 is I420. A stride of 0 means the bytes are used as they come, as for
  // widths 640 and 64; 90 is repacked to rows of 96, the next multiple of 8.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " type " + std::to_string(c.dataType));
    const YuvPlanes planes = gputest::PlanesFromPicture(gputest::ColourBarsAndGradient(c.width, c.height, 3), c.dataType);
    ZVCYUV2RGBInput input;
    input.setDataType(c.dataType);
    auto target = std::make_shared<Target>();
    input.addTarget(target);
    const std::vector<uint8_t> bytes = planes.bytes();
    ASSERT_TRUE(input.processBytes(bytes.data(), {double(c.width), double(c.height)}));
    EXPECT_EQ(input.strideWidth(), c.stride);
    EXPECT_EQ(input.strideBuf() != nullptr, c.stride != 0);
    ASSERT_EQ(target->picture.width, c.width);  // exactly the picture's columns
    // The reference is given the row width that was really uploaded, the stride after repacking
    // and otherwise the picture's own width.
    const Picture expected = gputest::ReferenceYuvToRgb(planes, c.stride != 0 ? c.stride : c.width);
    EXPECT_LE(gputest::MaxDifference(target->picture, expected), 2);
    input.removeAllTargets();
  }
}

// Two frames of one size must share the repack buffer, and a new size must give it a new length.
TEST_P(GpuYuvTest, RepackBufferIsKeptWhileTheSizeStays) {
  ZVCYUV2RGBInput input;
  input.setDataType(2);
  const YuvPlanes a = gputest::PlanesFromPicture(gputest::ColourBarsAndGradient(90, 60, 0), 2);
  const std::vector<uint8_t> bytes = a.bytes();
  ASSERT_TRUE(input.processBytes(bytes.data(), {90, 60}));
  const uint8_t* first = input.strideBuf();
  ASSERT_TRUE(input.processBytes(bytes.data(), {90, 60}));
  EXPECT_EQ(input.strideBuf(), first);
  // Rows of 96 by 60 lines, plus half as much again for chroma: 8640 bytes. Only 90 of the 96
  // columns hold picture, so the texture coordinate ends at 90/96 = 0.9375.
  EXPECT_EQ(input.bufLen(), 96 * 60 * 3 / 2);
  EXPECT_FLOAT_EQ(input.stridedTexCoord(), 90.0f / 96.0f);
  const YuvPlanes b = gputest::PlanesFromPicture(gputest::ColourBarsAndGradient(100, 40, 0), 2);
  const std::vector<uint8_t> other = b.bytes();
  ASSERT_TRUE(input.processBytes(other.data(), {100, 40}));
  // The next multiple of 8 above 100 is 104, so the length becomes 104 x 40 x 3/2 = 6240 bytes.
  EXPECT_EQ(input.bufLen(), 104 * 40 * 3 / 2);
}

TEST_P(GpuYuvTest, ByteFrameTimesFollowTheClockOnA600Scale) {
  ZVCYUV2RGBInput input;
  input.setDataType(1);
  double clock = 1000.0;
  // The clock is captured by reference, so adding to the variable moves the input's time forward.
  input.setClockForTesting([&] { return clock; });
  auto target = std::make_shared<Target>();
  input.addTarget(target);
  const std::vector<uint8_t> bytes = gputest::PlanesFromPicture(gputest::ColourBarsAndGradient(64, 48), 1).bytes();
  ASSERT_TRUE(input.processBytes(bytes.data(), {64, 48}));
  clock += 0.040;
  ASSERT_TRUE(input.processBytes(bytes.data(), {64, 48}));
  ASSERT_EQ(target->times.size(), 2u);
  // The clock starts at 1000 s but the first frame is stamped 0: times count from the first frame.
  EXPECT_EQ(target->times[0].value, 0);
  EXPECT_EQ(target->times[0].timescale, 600);
  EXPECT_TRUE(cv::CMTimeIsValid(target->times[0]));
  // 0.040 s is 24 ticks of 1/600 s. One tick of slack is needed because 1000.04 - 1000.0 is not
  // exactly 0.04 in floating point and may fall just short of the 24th tick.
  EXPECT_NEAR(cv::CMTimeGetSeconds(target->times[1]), 24.0 / 600.0, 1.0 / 600.0);
}

TEST_P(GpuYuvTest, BadByteFramesAreDroppedWithoutAPicture) {
  ZVCYUV2RGBInput input;
  auto target = std::make_shared<Target>();
  input.addTarget(target);
  // Large enough for four bytes per pixel, so each refusal below comes from the type, the size or
  // the null pointer and not from a short buffer.
  const std::vector<uint8_t> bytes(64 * 48 * 4, 128);
  input.setDataType(3);  // bytes carry no BGRA
  EXPECT_FALSE(input.processBytes(bytes.data(), {64, 48}));
  input.setDataType(1);
  EXPECT_FALSE(input.processBytes(bytes.data(), {0, 48}));
  EXPECT_FALSE(input.processBytes(nullptr, {64, 48}));
  EXPECT_TRUE(target->times.empty());
}

TEST_P(GpuYuvTest, AFrameArrivingWhileOneConvertsIsDropped) {
  ZVCYUV2RGBInput input;
  input.setDataType(1);
  auto target = std::make_shared<Target>();
  input.addTarget(target);
  const std::vector<uint8_t> bytes = gputest::PlanesFromPicture(gputest::ColourBarsAndGradient(64, 48), 1).bytes();
  int attempts = 0;
  // Starts as true so that the check below passes only if the other thread really ran and was
  // turned away.
  bool acceptedMeanwhile = true;
  target->onFrame = [&] {
    // The callback runs again for the accepted frame at the end of the test, and must not start a
    // second thread then.
    if (attempts++ > 0) return;
    // Still inside the first conversion: a frame from another thread falls
    // through at once instead of waiting.
    std::thread other([&] { acceptedMeanwhile = input.processBytes(bytes.data(), {64, 48}); });
    // Joining inside the callback makes waiting impossible to miss: if the second call blocked
    // until the conversion ended, neither thread could go on and the test would hang.
    other.join();
  };
  ASSERT_TRUE(input.processBytes(bytes.data(), {64, 48}));
  EXPECT_FALSE(acceptedMeanwhile);
  EXPECT_EQ(target->times.size(), 1u);
  // Free again once the conversion returned.
  EXPECT_TRUE(input.processBytes(bytes.data(), {64, 48}));
}

// --- input: pixel buffers ----------------------------------------------------

TEST_P(GpuYuvTest, PaddedPixelBuffersConvertLikeUnpaddedOnes) {
  for (int dataType : {1, 2}) {
    SCOPED_TRACE("type " + std::to_string(dataType));
    const YuvPlanes planes = gputest::PlanesFromPicture(gputest::ColourBarsAndGradient(90, 60, 5), dataType);
    // An alignment of 64 takes the 90-byte luma rows up to the next multiple, 128; an alignment of
    // 1 leaves them tight. The asserts make sure the two buffers really differ in layout.
    const auto padded = gputest::PixelBufferFromPlanes(planes, 64);
    const auto tight = gputest::PixelBufferFromPlanes(planes, 1);
    ASSERT_GT(padded->plane(0).bytesPerRow, 90u);
    ASSERT_EQ(tight->plane(0).bytesPerRow, 90u);
    // Filled in loop order: padded with the unpack row length, tight, then padded with the row
    // length switched off. The tight picture in the middle is what the other two are measured
    // against.
    Picture pictures[3];
    int i = 0;
    // The padded rows go up with the unpack row length where the context
    // has it, and are repacked where it has not.
    for (const auto& [buffer, rowLength] : {std::make_pair(padded, true), std::make_pair(tight, true),
                                            std::make_pair(padded, false)}) {
      ZVCYUV2RGBInput input;
      if (!rowLength) input.setUnpackRowLengthForTesting(false);
      input.setDataType(dataType);
      auto target = std::make_shared<Target>();
      input.addTarget(target);
      ASSERT_TRUE(input.processSampleBuffer(SampleOf(buffer, 40)));
      ASSERT_EQ(target->times.size(), 1u);
      // Unlike byte frames, which are stamped by the clock, a sample's own time has to reach the
      // target.
      EXPECT_EQ(cv::CMTimeCompare(target->times[0], cv::CMTimeMake(40, 1000)), 0);
      pictures[i++] = target->picture;
      input.removeAllTargets();
    }
    // The three uploads carry the same samples, so their results must be identical. The slack of 2
    // applies only against the CPU reference, where the arithmetic differs.
    EXPECT_EQ(gputest::MaxDifference(pictures[0], pictures[1]), 0);
    EXPECT_EQ(gputest::MaxDifference(pictures[2], pictures[1]), 0);
    EXPECT_LE(gputest::MaxDifference(pictures[0], gputest::ReferenceYuvToRgb(planes, 90)), 2);
  }
}

TEST_P(GpuYuvTest, BgraPixelBuffersAreDrawnUnchanged) {
  // An odd width and height, with neighbouring pixels that differ, so a shift of one row or column
  // would be seen.
  const Picture picture = gputest::CodedPicture(37, 21);
  ZVCYUV2RGBInput input;
  input.setDataType(3);
  auto target = std::make_shared<Target>();
  input.addTarget(target);
  ASSERT_TRUE(input.processSampleBuffer(SampleOf(BgraBuffer(picture), 0)));
  EXPECT_EQ(gputest::MaxDifference(target->picture, picture), 0);
  // A buffer whose layout does not fit the data type is refused.
  input.setDataType(1);
  EXPECT_FALSE(input.processSampleBuffer(SampleOf(BgraBuffer(picture), 0)));
  EXPECT_FALSE(input.processSampleBuffer(nullptr));
}

TEST_P(GpuYuvTest, PixelBufferPathKeepsItsOutputFramebuffer) {
  const YuvPlanes planes = gputest::PlanesFromPicture(gputest::ColourBarsAndGradient(64, 48), 1);
  const auto buffer = gputest::PixelBufferFromPlanes(planes, 64);
  ZVCYUV2RGBInput input;
  input.setDataType(1);
  auto target = std::make_shared<Target>();
  input.addTarget(target);
  ASSERT_TRUE(input.processSampleBuffer(SampleOf(buffer, 0)));
  const ZVCFramebufferRef first = target->lastFramebuffer;
  // Counted after the first frame, which is the one that may fetch. The second must reuse the same
  // framebuffer and leave the count alone.
  const uint64_t fetches = ZVCContext::sharedFramebufferCache()->fetchCount();
  ASSERT_TRUE(input.processSampleBuffer(SampleOf(buffer, 33)));
  EXPECT_EQ(target->lastFramebuffer, first);
  EXPECT_EQ(ZVCContext::sharedFramebufferCache()->fetchCount(), fetches);
  // Each lock taken on the source buffer during the two frames has been matched by an unlock.
  EXPECT_EQ(buffer->lockCount(), 0);
}

// --- output ------------------------------------------------------------------

struct Packed {
  std::vector<uint8_t> bytes;  // tight rows of width x 4
  int64_t stride = 0;          // extra bytes per row of the read-back
  std::vector<uint8_t> raw;    // the read-back as it is
};

// Draws `picture` through a YUV output of `dataType` and reads the packed
// framebuffer back in the completion callback.
Packed PackOnGpu(const Picture& picture, int64_t dataType) {
  gputest::BytesInput source;
  auto output = std::make_shared<ZVCRGB2YUVOutput>();
  output->setDataType(dataType);
  Packed packed;
  // Runs before processPicture returns, so the locals it captures by reference are still alive.
  // Holding `output` by reference also keeps the output from owning itself through its own
  // callback.
  output->setFrameProcessingCompletionBlock([&](ZVCOutput*, const ZVCFrameTime&) {
    const ZVCFramebufferRef framebuffer = output->framebufferForOutput();
    const uint8_t* bytes = framebuffer->byteBuffer();
    const size_t bpr = framebuffer->bytesPerRow();
    const size_t tight = static_cast<size_t>(picture.width) * 4;
    packed.stride = static_cast<int64_t>(bpr - tight);
    // The padded bytes are kept next to the tight ones because the converter takes the read-back
    // with its stride, while the references are compared with tight rows.
    packed.raw.assign(bytes, bytes + bpr * static_cast<size_t>(picture.height));
    packed.bytes.resize(tight * static_cast<size_t>(picture.height));
    for (int y = 0; y < picture.height; ++y) std::memcpy(packed.bytes.data() + y * tight, bytes + y * bpr, tight);
  });
  source.addTarget(output);
  source.processPicture(picture, cv::CMTimeMake(1, 30));
  source.removeAllTargets();
  return packed;
}

// Covers bytes from `from` up to but not including `to`. Buffers of different length, or a range
// past the end, give -1.
int MaxByteDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t from, size_t to) {
  if (a.size() != b.size() || to > a.size()) return -1;
  int worst = 0;
  for (size_t i = from; i < to; ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

TEST_P(GpuYuvTest, Nv12PackingOf720pFollowsTheLayout) {
  const Picture picture = gputest::ColourBarsAndGradient(1280, 720, 2);
  const Packed packed = PackOnGpu(picture, 1);
  const std::vector<uint8_t> expected = gputest::ReferencePack(picture, 1);
  // One framebuffer row holds 1280 x 4 = 5120 bytes, or four luma rows. The 921600 luma bytes
  // therefore fill rows 0 to 179, and the 460800 CbCr bytes the next 90.
  const size_t row = 1280 * 4;
  EXPECT_LE(MaxByteDifference(packed.bytes, expected, 0, 180 * row), 2) << "luma rows 0-179";
  EXPECT_LE(MaxByteDifference(packed.bytes, expected, 180 * row, 270 * row), 2) << "CbCr rows 180-269";
  EXPECT_LE(MaxByteDifference(packed.bytes, expected, 0, packed.bytes.size()), 2);

  // The converter consumes exactly 180 and 90 framebuffer rows (and their
  // strides), and the planes land in a padded buffer unchanged.
  cv::CVPixelBufferAttributes a{1280, 720, cv::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 1408, false};
  cv::CVPixelBufferRef buffer;
  ASSERT_EQ(cv::CVPixelBufferCreate(a, &buffer), cv::kCVReturnSuccess);
  // The return value is the number of source bytes passed over, padding included, which is where
  // the next plane would start.
  EXPECT_EQ(ZVCRgb2YuvConverter::copyBufferFrom(packed.raw.data(), buffer, 0, 1280, 720, 4, packed.stride),
            180 * (static_cast<int64_t>(row) + packed.stride));
  // Only the byte count matters here: the call is given the start of the read-back and not the
  // start of the chroma. copyTextureData below then writes both planes from their proper places.
  EXPECT_EQ(ZVCRgb2YuvConverter::copyBufferFrom(packed.raw.data(), buffer, 1, 1280, 360, 4, packed.stride),
            90 * (static_cast<int64_t>(row) + packed.stride));
  ASSERT_TRUE(ZVCRgb2YuvConverter::copyTextureData(packed.raw.data(), buffer, {1280, 720}, 1, packed.stride));
  // Copying changes no values, so the padded route must match the planes cut from the tight bytes
  // exactly.
  EXPECT_EQ(gputest::MaxPlaneDifference(gputest::PlanesFromPixelBuffer(buffer, 1),
                                        gputest::PlanesFromPacked(packed.bytes, 1280, 720, 1)),
            0);
}

TEST_P(GpuYuvTest, I420PackingMatchesTheReference) {
  const Picture picture = gputest::ColourBarsAndGradient(320, 240, 4);
  const Packed packed = PackOnGpu(picture, 2);
  EXPECT_LE(MaxByteDifference(packed.bytes, gputest::ReferencePack(picture, 2), 0, packed.bytes.size()), 2);
}

TEST_P(GpuYuvTest, FlatColoursPackToTheirFullRangeValues) {
  struct Case {
    uint8_t grey;
    int lumaMin, lumaMax;
  } cases[] = {{255, 255, 255}, {0, 0, 0}, {77, 76, 78}, {200, 199, 201}};
  for (const Case& c : cases) {
    for (int64_t dataType : {1, 2}) {
      SCOPED_TRACE("grey " + std::to_string(c.grey) + " type " + std::to_string(dataType));
      // All four bytes take the grey value, alpha included, so the black case also has alpha 0 and
      // still has to give its full-range luma.
      Picture picture{32, 16, std::vector<uint8_t>(32 * 16 * 4, c.grey)};
      const YuvPlanes planes = gputest::PlanesFromPacked(PackOnGpu(picture, dataType).bytes, 32, 16, int(dataType));
      for (uint8_t y : planes.y) ASSERT_TRUE(y >= c.lumaMin && y <= c.lumaMax) << int(y);
      // A layout fills either `uv` or the pair `u` and `v`; the loops over the planes it leaves
      // empty do nothing. Grey has no colour, so chroma sits at the midpoint 128.
      for (const auto* chroma : {&planes.uv, &planes.u, &planes.v}) {
        for (uint8_t v : *chroma) ASSERT_NEAR(v, 128, 1);
      }
    }
  }
}

TEST_P(GpuYuvTest, OutputHandsFramesOnlyToItsCompletionCallback) {
  gputest::BytesInput source;
  auto output = std::make_shared<ZVCRGB2YUVOutput>();
  output->setDataType(1);
  auto downstream = std::make_shared<Target>();
  // A downstream target is attached on purpose, and the test ends by checking that no frame
  // reached it.
  output->addTarget(downstream);
  int completions = 0;
  output->setFrameProcessingCompletionBlock([&](ZVCOutput*, const ZVCFrameTime&) { ++completions; });
  source.addTarget(output);
  // The finish request is made before the frame and has to stay pending until that frame has
  // passed through, which clears it.
  output->outputFinish();
  EXPECT_TRUE(output->isNeedFinish());
  source.processPicture(gputest::ColourBarsAndGradient(32, 16), cv::CMTimeMake(1, 30));
  EXPECT_FALSE(output->isNeedFinish());
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(downstream->times.empty());
  source.removeAllTargets();
}

// The planes `input` gives when drawn to RGBA by the YUV input and packed
// back by the RGB-to-YUV output: as bytes, or as a pixel buffer of either
// range.
enum class Source { kBytes, kFullRangeBuffer, kVideoRangeBuffer };

// Draws the planes to RGBA, packs them back and copies the result into a new full-range buffer.
// Any failed step returns empty planes, which the caller's size check turns into a test failure.
YuvPlanes RoundTrip(const YuvPlanes& input, Source source) {
  const int w = input.width;
  const int h = input.height;
  const int64_t dataType = input.dataType;
  const cv::OSType format = dataType == 1 ? cv::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange
                                          : cv::kCVPixelFormatType_420YpCbCr8PlanarFullRange;
  cv::CVPixelBufferAttributes a{w, h, format, 64, false};
  cv::CVPixelBufferRef result;
  if (cv::CVPixelBufferCreate(a, &result) != cv::kCVReturnSuccess) return {};
  ZVCYUV2RGBInput yuvInput;
  yuvInput.setDataType(dataType);
  auto output = std::make_shared<ZVCRGB2YUVOutput>();
  output->setDataType(dataType);
  bool copied = false;
  output->setFrameProcessingCompletionBlock([&](ZVCOutput*, const ZVCFrameTime&) {
    const ZVCFramebufferRef framebuffer = output->framebufferForOutput();
    // The bytes by which a framebuffer row exceeds the picture's w x 4; the converter skips them
    // at the end of each row.
    const int64_t stride = static_cast<int64_t>(framebuffer->bytesPerRow()) - w * 4;
    // Copied inside the completion callback, while the framebuffer still holds this frame.
    // `copied` is final once the process call below returns.
    copied = ZVCRgb2YuvConverter::copyTextureData(framebuffer->byteBuffer(), result, {double(w), double(h)},
                                                  dataType, stride);
  });
  yuvInput.addTarget(output);
  bool drawn = false;
  if (source == Source::kBytes) {
    const std::vector<uint8_t> bytes = input.bytes();
    drawn = yuvInput.processBytes(bytes.data(), {double(w), double(h)});
  } else {
    const cv::CVPixelBufferRef buffer =
        gputest::PixelBufferFromPlanes(input, 64, source == Source::kVideoRangeBuffer);
    drawn = yuvInput.processSampleBuffer(SampleOf(buffer, 0));
  }
  yuvInput.removeAllTargets();
  if (!drawn || !copied) return {};
  return gputest::PlanesFromPixelBuffer(result, static_cast<int>(dataType));
}

// A picture goes into RGBA and back into the planes it came from: luma keeps
// its levels whatever the layout and range (a video-range picture comes
// back in full range), and chroma stays in its own 2 x 2 block, so sharp
// colour edges keep their place.
TEST_P(GpuYuvTest, RoundTripGivesBackTheInputPlanes) {
  const struct {
    Source source;
    const char* name;
  } sources[] = {{Source::kBytes, "bytes"},
                 {Source::kFullRangeBuffer, "full-range buffer"},
                 {Source::kVideoRangeBuffer, "video-range buffer"}};
  // 180 rows: the I420 V plane starts inside a framebuffer row.
  for (const int height : {240, 180}) {
    // With 320 columns a framebuffer row holds 1280 bytes. At 180 lines luma takes 45 rows and U
    // 160 x 90 = 14400 bytes, or 11.25 rows, so V begins a quarter into row 56. At 240 lines U
    // takes exactly 15 rows and V begins on a row border.
    for (const int dataType : {1, 2}) {
      for (const auto& source : sources) {
        SCOPED_TRACE(std::string(source.name) + (dataType == 1 ? " NV12 " : " I420 ") + std::to_string(height));
        const YuvPlanes sent = gputest::EdgePlanes(320, height, dataType, source.source == Source::kVideoRangeBuffer);
        // Always full range, whatever was sent, because the round trip converts video range to
        // full range on the way.
        const YuvPlanes expected = gputest::EdgePlanes(320, height, dataType, false);
        const YuvPlanes back = RoundTrip(sent, source.source);
        ASSERT_EQ(back.y.size(), expected.y.size());
        // With a peak of 255, 45 dB is a root mean square error of about 1.4 levels; the 40 dB
        // asked of chroma below allows about 2.6.
        EXPECT_GE(gputest::PlanePsnr(expected.y, back.y), 45.0);
        // For I420 these are the planes themselves. For NV12 they start empty and are filled from
        // the interleaved pairs, so that U and V are judged separately and an error in one cannot
        // hide behind the other.
        std::vector<uint8_t> u[2] = {expected.u, back.u}, v[2] = {expected.v, back.v};
        if (dataType == 1) {
          for (int side = 0; side < 2; ++side) {
            const std::vector<uint8_t>& uv = side == 0 ? expected.uv : back.uv;
            for (size_t i = 0; i + 1 < uv.size(); i += 2) {
              u[side].push_back(uv[i]);
              v[side].push_back(uv[i + 1]);
            }
          }
        }
        EXPECT_GE(gputest::PlanePsnr(u[0], u[1]), 40.0);
        EXPECT_GE(gputest::PlanePsnr(v[0], v[1]), 40.0);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothFramebufferPaths, GpuYuvTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Fast" : "Plain"; });

// --- plane copy (CPU only) ------------------------------------------------------

cv::CVPixelBufferRef MakeBuffer(int width, int height, cv::OSType format, size_t alignment = 64) {
  // The default alignment of 64 pads the rows of widths that are not a multiple of it, such as the
  // 16 used below.
  cv::CVPixelBufferAttributes a{width, height, format, alignment, false};
  cv::CVPixelBufferRef b;
  cv::CVPixelBufferCreate(a, &b);
  return b;
}

// A packed read-back of W x H whose framebuffer row r holds bytes
// (r * 7 + column) & 0xFF, rows ending with `stride` bytes of 0xEE.
std::vector<uint8_t> SyntheticPacked(int width, int height, int stride) {
  const size_t bpr = static_cast<size_t>(width) * 4 + static_cast<size_t>(stride);
  // With 64 columns the pattern runs through all byte values, 0xEE among them, so searching a
  // plane for 0xEE would prove nothing. The stride test compares with an unpadded copy instead.
  std::vector<uint8_t> bytes(bpr * static_cast<size_t>(height), 0xEE);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width * 4; ++c) bytes[r * bpr + c] = static_cast<uint8_t>((r * 7 + c) & 0xFF);
  }
  return bytes;
}

TEST(GpuPlaneCopyTest, StrideGivesTheSamePlanesAsNone) {
  for (int64_t format : {1, 2}) {
    const cv::OSType type = format == 1 ? cv::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange
                                        : cv::kCVPixelFormatType_420YpCbCr8PlanarFullRange;
    auto a = MakeBuffer(64, 32, type);
    auto b = MakeBuffer(64, 32, type);
    ASSERT_TRUE(ZVCRgb2YuvConverter::copyTextureData(SyntheticPacked(64, 32, 0).data(), a, {64, 32}, format, 0));
    // The temporary read-back lives until the end of the full statement, long enough for the copy
    // to read from it.
    ASSERT_TRUE(ZVCRgb2YuvConverter::copyTextureData(SyntheticPacked(64, 32, 48).data(), b, {64, 32}, format, 48));
    EXPECT_EQ(gputest::MaxPlaneDifference(gputest::PlanesFromPixelBuffer(a, int(format)),
                                          gputest::PlanesFromPixelBuffer(b, int(format))),
              0);
    // No 0xEE padding byte reached a plane.
    const YuvPlanes p = gputest::PlanesFromPixelBuffer(b, int(format));
    // A framebuffer row of 64 x 4 bytes carries four luma rows of 64, so row 4 takes its first
    // byte from framebuffer row 1, column 0: 1 x 7 + 0 = 7. Had the 48 padding bytes been read as
    // picture, it would be 0xEE.
    EXPECT_EQ(p.y[64 * 4], (7 + 0) & 0xFF);  // luma row 4 starts framebuffer row 1
  }
}

TEST(GpuPlaneCopyTest, LumaOfAHeightNotAMultipleOfFourSkipsTheRestOfItsLastRow) {
  // 270 luma rows of 16 bytes fill 67 framebuffer rows and half of row 67;
  // the chroma begins on framebuffer row 68.
  const int w = 16, h = 270, stride = 8;
  // More rows than needed: luma takes 68 with its half-empty last one, and the 135 chroma rows of
  // 16 bytes take another 33.75.
  const std::vector<uint8_t> packed = SyntheticPacked(w, 272, stride);
  auto buffer = MakeBuffer(w, h, cv::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  const size_t bpr = static_cast<size_t>(w) * 4 + stride;
  // The half-used row 67 counts in full, so the result is 68 rows of 64 + 8 bytes, 4896 in all.
  EXPECT_EQ(ZVCRgb2YuvConverter::copyBufferFrom(packed.data(), buffer, 0, w, h, 4, stride),
            static_cast<int64_t>(68 * bpr));
  ASSERT_TRUE(ZVCRgb2YuvConverter::copyTextureData(packed.data(), buffer, {double(w), double(h)}, 1, stride));
  const YuvPlanes p = gputest::PlanesFromPixelBuffer(buffer, 1);
  // Luma row 269 is 67 x 4 + 1, so it starts 16 bytes into framebuffer row 67: 469 + 16 = 485,
  // stored as 229. The first chroma byte is 68 x 7 = 476, stored as 220; chroma following luma
  // directly would start in the middle of row 67 instead.
  EXPECT_EQ(p.y[static_cast<size_t>(269) * w], static_cast<uint8_t>(67 * 7 + 16));  // second quarter of row 67
  EXPECT_EQ(p.uv[0], static_cast<uint8_t>(68 * 7));
}

TEST(GpuPlaneCopyTest, CopiesThatCannotLandCorrectlyCopyNothing) {
  const std::vector<uint8_t> packed = SyntheticPacked(64, 32, 0);
  auto nv12 = MakeBuffer(64, 32, cv::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  // Fills from the first plane to the end of the buffer, both planes and their padding, so a
  // partial copy would show against the planes saved next.
  std::memset(nv12->planeAddress(0), 0x55, nv12->byteSize() - nv12->plane(0).offset);
  const YuvPlanes before = gputest::PlanesFromPixelBuffer(nv12, 1);
  // Format 3, planes larger than the buffer's, the wrong layout, a negative
  // stride: all refused, the buffer untouched.
  EXPECT_FALSE(ZVCRgb2YuvConverter::copyTextureData(packed.data(), nv12, {64, 32}, 3, 0));
  EXPECT_FALSE(ZVCRgb2YuvConverter::copyTextureData(packed.data(), nv12, {128, 32}, 1, 0));
  EXPECT_FALSE(ZVCRgb2YuvConverter::copyTextureData(packed.data(), nv12, {64, 64}, 1, 0));
  EXPECT_FALSE(ZVCRgb2YuvConverter::copyTextureData(packed.data(), nv12, {64, 32}, 2, 0));
  EXPECT_FALSE(ZVCRgb2YuvConverter::copyTextureData(packed.data(), nv12, {64, 32}, 1, -4));
  // The chroma plane of a 32-line picture has 16 rows, so 17 is one too many. This function
  // reports a refusal as -1, since its normal result is a byte count.
  EXPECT_EQ(ZVCRgb2YuvConverter::copyBufferFrom(packed.data(), nv12, 1, 64, 17, 4, 0), -1);
  EXPECT_EQ(gputest::MaxPlaneDifference(gputest::PlanesFromPixelBuffer(nv12, 1), before), 0);
  // The refused copies must not leave the buffer locked either.
  EXPECT_EQ(nv12->lockCount(), 0);
}

}  // namespace
}  // namespace zvmorvik
