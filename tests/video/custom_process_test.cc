// The custom processing stages: what the app's delegate receives and what
// the chain draws from its answer, read back against CPU references; the
// delegate without the method; refused answers; buffer life; the factory.
#include <gtest/gtest.h>

#include <GLES2/gl2.h>

#include <cstring>
#include <thread>

#include "gpu_test_util.h"
#include "gpu_yuv_reference.h"
#include "video/capture/gpu/zvc_custom_process_filter.h"
#include "video/capture/zvc_custom_process_factory.h"
#include "video/codec/zvc_video_utils.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using gputest::BytesInput;
using gputest::Picture;
using gputest::YuvPlanes;

// Counts as enabled (the YUV input feeds only enabled targets) and reads
// every frame back.
class Target : public gputest::RecordingTarget {
 public:
  bool enabled() override { return true; }
  // The base class runs first because the read-back uses `lastFramebuffer`. The pixels are copied
  // out within the callback, so `picture` does not depend on what later happens to that
  // framebuffer.
  void newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) override {
    RecordingTarget::newFrameReadyAtTime(time, index);
    ++frames;
    picture = gputest::ReadBack(lastFramebuffer);
  }
  int frames = 0;
  Picture picture;
};

// One picture (at `frame` / 30 s) from `source` through `stage` into a new
// recording target. The source stays the caller's: the stage lets go of its
// buffers when its input goes.
template <typename Stage>
std::shared_ptr<Target> SendThrough(BytesInput& source, const std::shared_ptr<Stage>& stage, const Picture& picture,
                                    int64_t frame) {
  // The chain is joined from its end: the target hangs on the stage before the source sends
  // anything, so the one picture cannot miss it. Frame 3 is stamped 3/30 = 0.1 s.
  auto target = std::make_shared<Target>();
  stage->addTarget(target);
  source.addTarget(stage);
  source.processPicture(picture, cv::CMTimeMake(frame, 30));
  return target;
}

// A delegate whose processing is a test's function.
class Delegate : public ZVCCustomProcessDelegate {
 public:
  using Fn = std::function<void(const std::shared_ptr<ZVSVFrame>&, const std::shared_ptr<ZVSVFrame>&, int64_t)>;
  explicit Delegate(Fn fn) : fn_(std::move(fn)) {}
  bool onCustomProcessFrame(const std::shared_ptr<ZVSVFrame>& frame, const std::shared_ptr<ZVSVFrame>& out,
                            int64_t format) override {
    ++calls;
    // Remembers where the stage made the call, for comparison with GlQueueThread().
    thread = std::this_thread::get_id();
    fn_(frame, out, format);
    // True is returned whatever the function did, so the tests of bad answers vary only the output
    // frame, not the return value.
    return true;
  }
  int calls = 0;
  std::thread::id thread;

 private:
  Fn fn_;
};

// A delegate that does not implement the method.
class SilentDelegate : public ZVCCustomProcessDelegate {};

// Gives null for a missing frame as well as for a frame without a sample buffer, so callers need a
// single check.
cv::CVPixelBufferRef ImageOf(const std::shared_ptr<ZVSVFrame>& frame) {
  const cv::CMSampleBufferRef sample = frame ? frame->sampleBuffer() : nullptr;
  return sample ? cv::CMSampleBufferGetImageBuffer(sample) : nullptr;
}

// The call is synchronous, so `id` is written before it is returned and the capture by reference
// stays valid.
std::thread::id GlQueueThread() {
  std::thread::id id;
  runZVCSynchronouslyOnVideoProcessingQueue([&] { id = std::this_thread::get_id(); });
  return id;
}

// Fixture for the tests that do not vary the upload path; fast texture upload is always on here.
// CustomYuvTest runs its cases with both settings.
class CustomProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gputest::UseSoftwareRenderer();
    ZVCContext::setSupportsFastTextureUpload(true);
  }
  // The image processing context is shared through ZVCContext, so it is torn down after each test
  // to keep GL state from reaching the next one.
  void TearDown() override { ZVCContext::destroySharedImageProcessingContext(); }
};

// --- YUV ----------------------------------------------------------------------

class CustomYuvTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    gputest::UseSoftwareRenderer();
    // The parameter selects the path: true for fast texture upload, false for the plain one.
    ZVCContext::setSupportsFastTextureUpload(GetParam());
  }
  void TearDown() override {
    ZVCContext::destroySharedImageProcessingContext();
    // The setting is static and outlives the test, so a run with false has to put it back.
    ZVCContext::setSupportsFastTextureUpload(true);
  }
};

// Takes the planes by value and returns the changed copy, leaving the caller's planes intact.
// Chroma is not touched, so only brightness flips: luma 40 becomes 215.
YuvPlanes InvertLuma(YuvPlanes planes) {
  for (uint8_t& y : planes.y) y = static_cast<uint8_t>(255 - y);
  return planes;
}

// Writes `planes` into the planes of `buffer` (same layout).
void WritePlanes(const YuvPlanes& planes, const cv::CVPixelBufferRef& buffer) {
  cv::CVPixelBufferLockBaseAddress(buffer, 0);
  // Type 1 has luma and one interleaved chroma plane; the other layout has three separate planes.
  // The order here must match the plane order of the buffer.
  const std::vector<const std::vector<uint8_t>*> sources =
      planes.dataType == 1 ? std::vector<const std::vector<uint8_t>*>{&planes.y, &planes.uv}
                           : std::vector<const std::vector<uint8_t>*>{&planes.y, &planes.u, &planes.v};
  for (size_t p = 0; p < sources.size(); ++p) {
    // Bytes per row without padding. For 96 x 64, luma is 6144 / 64 = 96; an interleaved chroma
    // plane is 3072 / 32 = 96, a separate one 1536 / 32 = 48. The buffer's rows may be longer, so
    // each row is copied on its own.
    const size_t tight = sources[p]->size() / static_cast<size_t>(buffer->plane(p).height);
    for (int row = 0; row < buffer->plane(p).height; ++row) {
      std::memcpy(buffer->planeAddress(p) + row * buffer->plane(p).bytesPerRow, sources[p]->data() + row * tight, tight);
    }
  }
  cv::CVPixelBufferUnlockBaseAddress(buffer, 0);
}

TEST_P(CustomYuvTest, AppInvertingLumaIsDrawnAsTheReferenceOfItsPlanes) {
  // Both planar layouts run through the same checks; SCOPED_TRACE names the one that failed.
  for (int format : {1, 2}) {
    SCOPED_TRACE("format " + std::to_string(format));
    const Picture picture = gputest::ColourBarsAndGradient(96, 64, 2);
    // What the app must be handed: the packing of the picture.
    const YuvPlanes expectedIn =
        gputest::PlanesFromPacked(gputest::ReferencePack(picture, format), picture.width, picture.height, format);
    YuvPlanes received;
    YuvPlanes written;
    auto delegate = std::make_shared<Delegate>(
        [&](const std::shared_ptr<ZVSVFrame>& in, const std::shared_ptr<ZVSVFrame>& out, int64_t f) {
          EXPECT_EQ(f, format);
          const cv::CVPixelBufferRef src = ImageOf(in);
          const cv::CVPixelBufferRef dst = ImageOf(out);
          // Leaves only the lambda. The test body carries on with `received` and `written` still
          // empty.
          ASSERT_TRUE(src && dst);
          EXPECT_EQ(src->pixelFormat(), format == 1 ? cv::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange
                                                    : cv::kCVPixelFormatType_420YpCbCr8PlanarFullRange);
          EXPECT_EQ(dst->pixelFormat(), src->pixelFormat());
          // The answer is derived from the planes actually received, not from `expectedIn`. A
          // rounding difference in the packing is therefore judged once, by its own check, and
          // does not add to the check of the drawn picture.
          received = gputest::PlanesFromPixelBuffer(src, format);
          written = InvertLuma(received);
          WritePlanes(written, dst);
        });
    auto stage = std::make_shared<ZVCCustomProcessYuvFilter>(format, delegate, nullptr);
    auto frame = std::make_shared<ZVSVFrame>();
    // The frame is set before the picture is sent, because the stage is expected to put the packed
    // picture into it while processing.
    stage->setVFrame(frame);
    BytesInput source;
    auto target = SendThrough(source, stage, picture, 3);

    ASSERT_EQ(delegate->calls, 1);
    // No delegate queue was given to the stage, so the call is expected on the video processing
    // queue's own thread.
    EXPECT_EQ(delegate->thread, GlQueueThread());
    // Two levels are allowed between the stage's packing and the CPU reference.
    EXPECT_LE(gputest::MaxPlaneDifference(received, expectedIn), 2);
    // The chain's frame now carries the picture handed to the app.
    EXPECT_EQ(frame->sampleBuffer(), stage->preProcessBuffer());
    ASSERT_EQ(target->frames, 1);
    const Picture reference = gputest::ReferenceYuvToRgb(written, picture.width);
    EXPECT_LE(gputest::MaxDifference(target->picture, reference), 2);
    // And against the picture itself: luma really is inverted.
    const Picture unchanged = gputest::ReferenceYuvToRgb(expectedIn, picture.width);
    // Guards against a check that passes for the wrong reason: if the stage drew the input
    // unchanged, this difference would be small.
    EXPECT_GT(gputest::MaxDifference(target->picture, unchanged), 100);
  }
}

TEST_P(CustomYuvTest, RefusedOrMissingAnswersLeaveThePicture) {
  const Picture picture = gputest::ColourBarsAndGradient(64, 32, 5);
  const YuvPlanes planes = gputest::PlanesFromPacked(gputest::ReferencePack(picture, 1), 64, 32, 1);
  const Picture unchanged = gputest::ReferenceYuvToRgb(planes, 64);
  // Each answer is a function, so the buffer is made inside the delegate call. The accepted layout
  // is format 1 at 64 x 32; the second case breaks only the size, the third only the format.
  struct Case {
    const char* name;
    std::function<cv::CMSampleBufferRef()> answer;
  } cases[] = {
      {"no buffer", [] { return cv::CMSampleBufferRef(); }},
      {"wrong size", [] { return ZVCVideoUtils::createSampleBufferWithFormat(1, 32, 32); }},
      {"wrong format", [] { return ZVCVideoUtils::createSampleBufferWithFormat(2, 64, 32); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds the refused buffer past the delegate call, so it is still alive while the stage
    // examines it.
    cv::CMSampleBufferRef kept;
    auto delegate = std::make_shared<Delegate>(
        [&](const std::shared_ptr<ZVSVFrame>&, const std::shared_ptr<ZVSVFrame>& out, int64_t) {
          // Filling the stage's buffer with the inverted picture first makes a wrong fallback
          // visible: drawing that buffer after refusing the answer would show inverted luma and
          // fail the comparison below.
          WritePlanes(InvertLuma(planes), ImageOf(out));  // then swapped for the bad answer
          kept = c.answer();
          out->setSampleBuffer(kept);
        });
    auto stage = std::make_shared<ZVCCustomProcessYuvFilter>(1, delegate, nullptr);
    BytesInput source;
    auto target = SendThrough(source, stage, picture, 1);
    ASSERT_EQ(target->frames, 1);
    // Within 4 levels: the kept picture is unpacked by the stage with chroma
    // taken at the 2 x 2 block centres, the reference rebuilds it per pixel.
    EXPECT_LE(gputest::MaxDifference(target->picture, unchanged), 4);
    // The stage offers its own buffer again.
    EXPECT_EQ(stage->postProcessFrame()->sampleBuffer(), stage->postProcessBuffer());
  }
}

// The counterpart of the refused answers: format 2 at 64 x 32 matches the stage, so the app's
// buffer must be drawn. The delegate never writes to the offered buffer, so inverted luma can only
// have come from `own`.
TEST_P(CustomYuvTest, AnAppBufferOfTheRightLayoutIsTaken) {
  const Picture picture = gputest::ColourBarsAndGradient(64, 32, 1);
  const YuvPlanes planes = gputest::PlanesFromPacked(gputest::ReferencePack(picture, 2), 64, 32, 2);
  cv::CMSampleBufferRef own = ZVCVideoUtils::createSampleBufferWithFormat(2, 64, 32);
  WritePlanes(InvertLuma(planes), cv::CMSampleBufferGetImageBuffer(own));
  auto delegate = std::make_shared<Delegate>(
      [&](const std::shared_ptr<ZVSVFrame>&, const std::shared_ptr<ZVSVFrame>& out, int64_t) { out->setSampleBuffer(own); });
  auto stage = std::make_shared<ZVCCustomProcessYuvFilter>(2, delegate, nullptr);
  BytesInput source;
  auto target = SendThrough(source, stage, picture, 1);
  ASSERT_EQ(target->frames, 1);
  EXPECT_LE(gputest::MaxDifference(target->picture, gputest::ReferenceYuvToRgb(InvertLuma(planes), 64)), 2);
}

// Without an answer the YUV stage sends nothing on, so the target sees no frame. The RGBA and
// texture stages differ: their tests expect the unchanged picture in the same situation.
TEST_P(CustomYuvTest, DelegateWithoutTheMethodOrGonePassesNothing) {
  auto silent = std::make_shared<SilentDelegate>();
  for (bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "gone" : "without the method");
    // A null delegate stands for one that has gone away; the other round has a live object that
    // does not override the method.
    auto stage = std::make_shared<ZVCCustomProcessYuvFilter>(1, gone ? nullptr : silent, nullptr);
    BytesInput source;
    auto target = SendThrough(source, stage, gputest::ColourBarsAndGradient(32, 16), 1);
    EXPECT_EQ(target->frames, 0);
    EXPECT_TRUE(stage->preProcessBuffer());  // the picture was packed all the same
  }
}

TEST_P(CustomYuvTest, SizeChangeRemakesBothBuffersAtTheNewSize) {
  std::vector<std::pair<int, int>> sizes;
  auto delegate = std::make_shared<Delegate>(
      [&](const std::shared_ptr<ZVSVFrame>& in, const std::shared_ptr<ZVSVFrame>& out, int64_t) {
        // A failure here would mean that only one of the two buffers was remade after the size
        // changed.
        EXPECT_EQ(ImageOf(out)->width(), ImageOf(in)->width());
        sizes.emplace_back(ImageOf(in)->width(), ImageOf(in)->height());
      });
  auto stage = std::make_shared<ZVCCustomProcessYuvFilter>(2, delegate, nullptr);
  BytesInput source;
  source.addTarget(stage);
  source.processPicture(gputest::ColourBarsAndGradient(64, 32), cv::CMTimeMake(1, 30));
  // These references also keep the first buffers alive, so a new buffer cannot be given the same
  // address and the inequality checks further down are reliable.
  const cv::CMSampleBufferRef pre = stage->preProcessBuffer();
  const cv::CMSampleBufferRef post = stage->postProcessBuffer();
  // Same size but different content, so the buffers must be reused although the picture changed.
  source.processPicture(gputest::ColourBarsAndGradient(64, 32, 1), cv::CMTimeMake(2, 30));
  EXPECT_EQ(stage->preProcessBuffer(), pre);  // kept while the size stays
  EXPECT_EQ(stage->postProcessBuffer(), post);
  source.processPicture(gputest::ColourBarsAndGradient(48, 16), cv::CMTimeMake(3, 30));
  EXPECT_NE(stage->preProcessBuffer(), pre);
  EXPECT_NE(stage->postProcessBuffer(), post);
  EXPECT_EQ(cv::CMSampleBufferGetImageBuffer(stage->postProcessBuffer())->width(), 48);
  // Three entries also prove that the delegate ran once for each picture, including the first one
  // after the size change.
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{64, 32}, {64, 32}, {48, 16}}));
}

// Runs every CustomYuvTest case twice; the name generator makes the results end in Plain or Fast.
INSTANTIATE_TEST_SUITE_P(Paths, CustomYuvTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Fast" : "Plain"; });

// --- RGBA ---------------------------------------------------------------------

// Inverts colour, keeps alpha: what the RGBA app does below.
void InvertBgra(const cv::CVPixelBufferRef& src, const cv::CVPixelBufferRef& dst) {
  // The flags passed to unlock must match those passed to lock, so the source uses the read-only
  // flag both times and the destination 0.
  cv::CVPixelBufferLockBaseAddress(src, cv::kCVPixelBufferLock_ReadOnly);
  cv::CVPixelBufferLockBaseAddress(dst, 0);
  for (int y = 0; y < src->height(); ++y) {
    // Each buffer is stepped by its own row length, as the two may be padded differently.
    const uint8_t* s = src->planeAddress(0) + y * src->plane(0).bytesPerRow;
    uint8_t* d = dst->planeAddress(0) + y * dst->plane(0).bytesPerRow;
    // Walks bytes, not pixels: a row of 80 pixels has 320. Bytes 3, 7, 11 and so on are alpha and
    // are copied; the others become 255 minus their value.
    for (int x = 0; x < src->width() * 4; ++x) d[x] = (x % 4 == 3) ? s[x] : static_cast<uint8_t>(255 - s[x]);
  }
  cv::CVPixelBufferUnlockBaseAddress(dst, 0);
  cv::CVPixelBufferUnlockBaseAddress(src, cv::kCVPixelBufferLock_ReadOnly);
}

TEST_F(CustomProcessTest, RgbaAppInvertingThePictureIsDrawnAndSeesTheChainFrame) {
  cv::CMTime seenTime{};
  // Starts at a value the frame does not have, so a delegate that was never called cannot pass the
  // check for 42.
  int64_t seenIndex = -1;
  auto delegate = std::make_shared<Delegate>(
      [&](const std::shared_ptr<ZVSVFrame>& in, const std::shared_ptr<ZVSVFrame>& out, int64_t format) {
        EXPECT_EQ(format, 3);
        ASSERT_TRUE(ImageOf(in) && ImageOf(out));
        EXPECT_EQ(ImageOf(in)->pixelFormat(), cv::kCVPixelFormatType_32BGRA);
        EXPECT_EQ(ImageOf(out)->width(), 80);
        seenTime = cv::CMSampleBufferGetPresentationTimeStamp(in->sampleBuffer());
        seenIndex = in->frameIndex();
        InvertBgra(ImageOf(in), ImageOf(out));
      });
  auto stage = std::make_shared<ZVCCustomProcessRgbaFilter>(3, delegate, nullptr);
  auto frame = std::make_shared<ZVSVFrame>();
  // The index and time stamp differ from anything the source supplies, which shows that the
  // delegate's frame takes them from the chain's frame.
  frame->setFrameIndex(42);
  frame->setTimeStamp(123456);
  stage->setVFrame(frame);
  auto target = std::make_shared<Target>();
  stage->addTarget(target);
  BytesInput source;
  source.addTarget(stage);
  // Two different pictures go through the same stage, so a stage that drew the first answer again
  // would fail on the second.
  for (int i = 0; i < 2; ++i) {
    const Picture p = gputest::ColourBarsAndGradient(80, 48, 4 + i);
    source.processPicture(p, cv::CMTimeMake(i, 30));
    ASSERT_EQ(target->frames, i + 1);
    EXPECT_LE(gputest::MaxDifference(target->picture, gputest::Invert(p)), 1) << "frame " << i;
  }
  EXPECT_EQ(delegate->thread, GlQueueThread());
  EXPECT_EQ(seenIndex, 42);
  // The stamp is the chain frame's 123456 in units of 1/600 s, or 205.76 s, and not the i / 30 s
  // at which the source sent the picture.
  EXPECT_EQ(seenTime.value, 123456);
  EXPECT_EQ(seenTime.timescale, 600);
}

// For the RGBA stage a missing method and a bad answer have the same result: the input picture
// goes on. The target must get exactly one frame in each case.
TEST_F(CustomProcessTest, RgbaPassesThePictureWhenTheAppDoesNotAnswerOrAnswersWrongly) {
  const Picture picture = gputest::ColourBarsAndGradient(64, 32, 6);
  struct Case {
    const char* name;
    std::shared_ptr<ZVCCustomProcessDelegate> delegate;
  };
  // Each buffer breaks one condition only: `wrong` has the right format at 32 x 32, `nv12` the
  // right size in another format. Both are held by the test for as long as the delegates use them.
  cv::CMSampleBufferRef wrong = ZVCVideoUtils::createSampleBufferWithFormat(3, 32, 32);
  cv::CMSampleBufferRef nv12 = ZVCVideoUtils::createSampleBufferWithFormat(1, 64, 32);
  // `answer` is captured by value because the delegate runs after this helper has returned.
  auto scribbleThen = [](cv::CMSampleBufferRef answer) {
    return std::make_shared<Delegate>(
        [answer](const std::shared_ptr<ZVSVFrame>& in, const std::shared_ptr<ZVSVFrame>& out, int64_t) {
          InvertBgra(ImageOf(in), ImageOf(out));  // written, then swapped for a bad answer
          out->setSampleBuffer(answer);
        });
  };
  const Case cases[] = {{"without the method", std::make_shared<SilentDelegate>()},
                        {"wrong size", scribbleThen(wrong)},
                        {"wrong format", scribbleThen(nv12)},
                        {"nothing", scribbleThen(nullptr)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stage = std::make_shared<ZVCCustomProcessRgbaFilter>(3, c.delegate, nullptr);
    BytesInput source;
    auto target = SendThrough(source, stage, picture, 1);
    ASSERT_EQ(target->frames, 1);
    EXPECT_LE(gputest::MaxDifference(target->picture, picture), 1);
  }
}

// The offered buffer is left unwritten and the app's own is filled from the input, so an inverted
// result proves that the swapped buffer was read.
TEST_F(CustomProcessTest, RgbaTakesAnAppBufferOfTheRightLayout) {
  const Picture picture = gputest::ColourBarsAndGradient(64, 32, 7);
  cv::CMSampleBufferRef own = ZVCVideoUtils::createSampleBufferWithFormat(3, 64, 32);
  auto delegate = std::make_shared<Delegate>(
      [&](const std::shared_ptr<ZVSVFrame>& in, const std::shared_ptr<ZVSVFrame>& out, int64_t) {
        // Written before it is handed over, so the buffer is complete when the stage takes it.
        InvertBgra(ImageOf(in), cv::CMSampleBufferGetImageBuffer(own));
        out->setSampleBuffer(own);
      });
  auto stage = std::make_shared<ZVCCustomProcessRgbaFilter>(3, delegate, nullptr);
  BytesInput source;
  auto target = SendThrough(source, stage, picture, 1);
  ASSERT_EQ(target->frames, 1);
  EXPECT_LE(gputest::MaxDifference(target->picture, gputest::Invert(picture)), 1);
}

// --- texture ------------------------------------------------------------------

// Reads an RGBA texture through a framebuffer of the test's own.
std::vector<uint8_t> ReadTexture(GLuint texture, int width, int height) {
  // Needs the GL context to be current on the calling thread; here that holds because it is called
  // from within the delegate.
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  // Rows are read without padding, matching the size of the vector.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  // Leaves framebuffer 0 bound, not the one that was bound before. Whoever draws next has to bind
  // its own target.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  return rgba;
}

// Alpha is the fourth byte in RGBA just as in BGRA, so the same modulo test works although red and
// blue trade places.
void InvertRgba(std::vector<uint8_t>* rgba) {
  for (size_t i = 0; i < rgba->size(); ++i) {
    if (i % 4 != 3) (*rgba)[i] = static_cast<uint8_t>(255 - (*rgba)[i]);
  }
}

// What the texture app does: into the offered texture, or into one of its
// own (made on first use) of `ownSize`.
struct TextureApp {
  bool useOwnTexture = false;
  int ownWidth = 0, ownHeight = 0;
  GLuint ownTexture = 0;
  // The texture found in `out` at the start of each call, recorded before process() may replace
  // it; the test compares these with the stage's own texture.
  std::vector<GLuint> offered;

  void process(const std::shared_ptr<ZVSVFrame>& in, const std::shared_ptr<ZVSVFrame>& out) {
    const int w = static_cast<int>(in->textureSize().width);
    const int h = static_cast<int>(in->textureSize().height);
    offered.push_back(static_cast<GLuint>(out->texture()));
    // The input is read back into memory and inverted there, so the app needs no shader or drawing
    // of its own.
    std::vector<uint8_t> rgba = ReadTexture(static_cast<GLuint>(in->texture()), w, h);
    InvertRgba(&rgba);
    GLuint into = static_cast<GLuint>(out->texture());
    if (useOwnTexture) {
      // Made once and reused for later frames. It is created inside the delegate call, where the
      // context is current, and the test deletes it.
      if (ownTexture == 0) {
        glGenTextures(1, &ownTexture);
        glBindTexture(GL_TEXTURE_2D, ownTexture);
        // The default minifying filter expects mipmaps. This texture has none, so without this
        // line it would be incomplete and sample as black.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // The null pointer only reserves storage; the pixels follow in glTexSubImage2D.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, ownWidth, ownHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
      }
      into = ownTexture;
      // Set on every call, not just the first, because the stage offers its own texture again for
      // each frame.
      out->setTexture(static_cast<int32_t>(ownTexture));
      out->setTextureSize({static_cast<double>(ownWidth), static_cast<double>(ownHeight)});
      // A 64 x 32 upload does not fit a 32 x 32 texture, so nothing is written. Blending is not
      // switched on in this case either.
      if (ownWidth != w || ownHeight != h) return;
    }
    glBindTexture(GL_TEXTURE_2D, into);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    glEnable(GL_BLEND);  // state the stage must undo
  }
};

TEST_F(CustomProcessTest, TextureAppOutputIsDrawnByTheFollowingFilters) {
  // `inverted` says which picture is expected. The app's texture counts only when its size matches
  // the 64 x 32 input; the 32 x 32 one must be refused, and the original picture goes on.
  struct Case {
    const char* name;
    bool own;
    int ownWidth, ownHeight;
    bool inverted;
  } cases[] = {{"offered texture", false, 0, 0, true},
               {"own texture", true, 64, 32, true},
               {"own texture of the wrong size", true, 32, 32, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app for each case, so `ownTexture` starts at 0 and `offered` holds this case's frames
    // only.
    TextureApp app;
    app.useOwnTexture = c.own;
    app.ownWidth = c.ownWidth;
    app.ownHeight = c.ownHeight;
    auto delegate = std::make_shared<Delegate>(
        [&](const std::shared_ptr<ZVSVFrame>& in, const std::shared_ptr<ZVSVFrame>& out, int64_t format) {
          EXPECT_EQ(format, 4);
          app.process(in, out);
        });
    auto stage = std::make_shared<ZVCCustomProcessTextureFilter>(4, delegate, nullptr);
    auto frame = std::make_shared<ZVSVFrame>();
    stage->setVFrame(frame);
    // A copying filter after the stage: what it draws is what the app produced.
    auto next = std::make_shared<ZVCFilter>();
    auto target = std::make_shared<Target>();
    stage->addTarget(next);
    next->addTarget(target);
    BytesInput source;
    source.addTarget(stage);
    // The second frame shows that the stage recovers from the first: its own texture is offered
    // again although the app had swapped it.
    for (int i = 0; i < 2; ++i) {
      const Picture picture = gputest::ColourBarsAndGradient(64, 32, 8 + i);
      source.processPicture(picture, cv::CMTimeMake(i, 30));
      ASSERT_EQ(target->frames, i + 1);
      const Picture expected = c.inverted ? gputest::Invert(picture) : picture;
      EXPECT_LE(gputest::MaxDifference(target->picture, expected), 1) << "frame " << i;
      // Holds for the 32 x 32 answer too: the size the app reported must not reach the chain's
      // frame.
      EXPECT_EQ(frame->textureSize().width, 64);
      // GL state can only be queried with the context current, so the check runs on the video
      // processing queue.
      runZVCSynchronouslyOnVideoProcessingQueue([] {
        ZVCContext::useImageProcessingContext();
        EXPECT_FALSE(glIsEnabled(GL_BLEND));
      });
    }
    // Every frame offered the stage's own texture, never the app's.
    ASSERT_EQ(app.offered.size(), 2u);
    EXPECT_EQ(app.offered[0], stage->outputTextureId());
    EXPECT_EQ(app.offered[1], stage->outputTextureId());
    EXPECT_NE(stage->outputTextureId(), 0u);
    // Stays 0 when the app drew into the offered texture; then there is nothing to delete.
    // Deletion runs on the GL queue, before TearDown destroys the context.
    if (app.ownTexture != 0) {
      runZVCSynchronouslyOnVideoProcessingQueue([&] {
        ZVCContext::useImageProcessingContext();
        glDeleteTextures(1, &app.ownTexture);
      });
    }
  }
}

// Nothing is written by an app here, so the picture can only arrive if the stage itself carries
// the input into its output.
TEST_F(CustomProcessTest, TextureStagePassesThePictureWithoutTheMethod) {
  const Picture picture = gputest::ColourBarsAndGradient(64, 32, 3);
  auto stage = std::make_shared<ZVCCustomProcessTextureFilter>(4, std::make_shared<SilentDelegate>(), nullptr);
  BytesInput source;
  auto target = SendThrough(source, stage, picture, 1);
  ASSERT_EQ(target->frames, 1);
  EXPECT_LE(gputest::MaxDifference(target->picture, picture), 1);
}

// --- factory ------------------------------------------------------------------

TEST_F(CustomProcessTest, FactoryPicksTheStageByCode) {
  auto delegate = std::make_shared<SilentDelegate>();
  auto queue = std::make_shared<cv::DispatchQueue>("custom.test");
  // Covers each valid code, 1 to 4, and the values just outside the range on both sides.
  for (int64_t code : {-1, 0, 1, 2, 3, 4, 5}) {
    SCOPED_TRACE(code);
    const ZVCCustomProcessFactory::Stage stage = ZVCCustomProcessFactory::createFilterWithFormat(code, delegate, queue);
    if (code < 1 || code > 4) {
      EXPECT_FALSE(stage);
      // An empty stage has no `common` or `output`, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(stage);
    EXPECT_EQ(stage.common->format(), code);
    EXPECT_EQ(stage.common->delegate(), delegate);
    EXPECT_EQ(stage.common->delegateQueue(), queue);
    // The three casts together show that the stage is of the expected kind and of no other. Codes
    // 1 and 2 share the YUV class and differ only in the format checked above.
    const bool yuv = dynamic_cast<ZVCCustomProcessYuvFilter*>(stage.output.get()) != nullptr;
    const bool rgba = dynamic_cast<ZVCCustomProcessRgbaFilter*>(stage.output.get()) != nullptr;
    const bool texture = dynamic_cast<ZVCCustomProcessTextureFilter*>(stage.output.get()) != nullptr;
    EXPECT_EQ(yuv, code <= 2);
    EXPECT_EQ(rgba, code == 3);
    EXPECT_EQ(texture, code == 4);
  }
  // The delegate is held weakly.
  std::weak_ptr<SilentDelegate> weak = delegate;
  // Made while the delegate is alive, so the empty delegate() below comes from the reset and not
  // from how the stage was created.
  const ZVCCustomProcessFactory::Stage stage = ZVCCustomProcessFactory::createFilterWithFormat(3, delegate, queue);
  delegate.reset();
  // `delegate` was the test's only strong reference. Had the stage kept one, the object would
  // still be alive here.
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(stage.common->delegate());
}

}  // namespace
}  // namespace zvmorvik
