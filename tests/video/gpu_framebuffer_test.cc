// Framebuffers and their cache on both paths: the pixel-buffer-backed fast
// path (emulated through the texture cache) and the plain texture path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "gpu_test_util.h"
#include "platform/app_directories.h"
#include "platform/data_root.h"
#include "platform/notification_center.h"
#include "support/log_lines.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

using gputest::Picture;
using kivo::test::LogLines;

// The parameter selects the path, true for pixel buffers and false for plain textures, so one test
// body checks both. The derived fixtures below reuse this set-up for tests that make sense on one
// path only.
class GpuFramebufferTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    gputest::UseSoftwareRenderer();
    ZVCContext::setSupportsFastTextureUpload(GetParam());
    LogLines::Clear();
    zvf_log_set_hooker(&LogLines::Hook);
  }
  void TearDown() override {
    zvf_log_set_hooker(nullptr);
    ZVCContext::destroySharedImageProcessingContext();
    // The setting is static and outlives the destroyed context, so it is put back for tests that
    // do not choose a path.
    ZVCContext::setSupportsFastTextureUpload(true);
  }
  // Asks GL itself whether the name is still a texture, on the GL queue with the shared context
  // current. Callers copy the name before dropping the framebuffer that owns it.
  static bool IsTexture(GLuint name) {
    bool is = false;
    runZVCSynchronouslyOnVideoProcessingQueue([&] {
      ZVCContext::useImageProcessingContext();
      // A name the texture cache released is deleted at its next flush.
      kivo::platform::CVOpenGLESTextureCacheFlush(
          ZVCContext::sharedImageProcessingContext()->coreVideoTextureCache(), 0);
      is = glIsTexture(name) == GL_TRUE;
    });
    return is;
  }
};

TEST_P(GpuFramebufferTest, FetchesMakeDistinctFramebuffersAndReturnKeepsThem) {
  auto cache = ZVCContext::sharedFramebufferCache();
  // Counters are compared with a starting value, so earlier fetches do not matter.
  const uint64_t before = cache->fetchCount();
  auto a = cache->fetchFramebufferForSize({64, 32}, false);
  auto b = cache->fetchFramebufferForSize({64, 32}, false);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_NE(a->texture(), 0u);
  EXPECT_NE(a->texture(), b->texture());
  EXPECT_NE(a->framebuffer(), b->framebuffer());
  EXPECT_EQ(cache->fetchCount(), before + 2);
  EXPECT_EQ(a->usesPixelBuffer(), GetParam());
  EXPECT_EQ(a->textureOptions(), ZVCTextureOptions());

  a->lock();
  a->lock();
  // Returning clears the count in one go, from two locks to 0. The texture survives because the
  // test still holds a reference.
  cache->returnFramebufferToCache(a);
  EXPECT_EQ(a->lockCount(), 0u);
  EXPECT_TRUE(IsTexture(a->texture()));

  const GLuint gone = b->texture();
  // This was the last reference: the texture goes with it, so the cache keeps none of its own.
  b.reset();
  EXPECT_FALSE(IsTexture(gone));
}

TEST_P(GpuFramebufferTest, OverriddenAndTextureOnlyFramebuffers) {
  GLuint foreign = 0;
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    ZVCContext::useImageProcessingContext();
    glGenTextures(1, &foreign);
    // A generated name becomes a texture object only once it is bound; before that glIsTexture
    // would say no.
    glBindTexture(GL_TEXTURE_2D, foreign);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  });
  {
    // The inner scope destroys the wrapper before the texture is checked again.
    auto wrapped = std::make_shared<ZVCFramebuffer>(ZVCSize{2, 2}, foreign);
    EXPECT_TRUE(wrapped->isOverrideTexture());
    EXPECT_EQ(wrapped->texture(), foreign);
    // Locking does nothing on a wrapped texture: the count stays 0, and unlocking neither lowers
    // nor wraps it.
    wrapped->lock();
    EXPECT_EQ(wrapped->lockCount(), 0u);
    wrapped->unlock();
    wrapped->unlock();
    EXPECT_EQ(wrapped->lockCount(), 0u);
  }
  EXPECT_TRUE(IsTexture(foreign));  // not ours to delete

  // With true only a texture is made, so the framebuffer name stays 0, yet the texture is still
  // owned and deleted.
  auto only = ZVCContext::sharedFramebufferCache()->fetchFramebufferForSize({8, 8}, true);
  EXPECT_EQ(only->framebuffer(), 0u);
  EXPECT_TRUE(only->missingFramebuffer());
  const GLuint texture = only->texture();
  EXPECT_TRUE(IsTexture(texture));
  only.reset();
  EXPECT_FALSE(IsTexture(texture));  // deleted, on either path
}

TEST_P(GpuFramebufferTest, UnlockNeverGoesBelowZero) {
  auto fb = ZVCContext::sharedFramebufferCache()->fetchFramebufferForSize({4, 4}, false);
  fb->lock();
  fb->unlock();
  fb->unlock();
  fb->unlock();
  EXPECT_EQ(fb->lockCount(), 0u);
  fb->lock();
  EXPECT_EQ(fb->lockCount(), 1u);  // a wrapped count would read 2^64 - 1 + 1 = 0
  // Two of the three unlocks are surplus, but the message is logged once.
  EXPECT_EQ(LogLines::Count("unlocked more often than locked"), 1u);
}

TEST_P(GpuFramebufferTest, HashNamesSizeOptionsAndTextureOnly) {
  // The texture options are part of the key, so framebuffers of one size with different options do
  // not share a key; the suffix below sets texture-only ones apart.
  EXPECT_EQ(ZVCFramebufferCache::hashForSize({640, 360}, ZVCTextureOptions(), false),
            "640.0x360.0-9729:9729:33071:33071:6408:32993:5121");
  EXPECT_EQ(ZVCFramebufferCache::hashForSize({1, 2}, ZVCTextureOptions(), true),
            "1.0x2.0-9729:9729:33071:33071:6408:32993:5121-NOFB");
}

TEST_P(GpuFramebufferTest, ImageFromContentsShowsTheRenderedPixels) {
  gputest::BytesInput input;
  auto copy = std::make_shared<ZVCFilter>();
  input.addTarget(copy);
  const Picture picture = gputest::ColourBarsAndGradient(20, 6);
  input.processPicture(picture, kivo::platform::CMTimeMake(1, 30));
  auto cache = ZVCContext::sharedFramebufferCache();
  {
    ZVCImageRef image = copy->framebufferForOutput()->newCGImageFromFramebufferContents();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 20);
    EXPECT_EQ(image->height, 6);
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 20; ++x) {
        // Rows are stepped by the image's own bytesPerRow, which may be more than 20 * 4.
        const uint8_t* px = image->data + y * image->bytesPerRow + x * 4;
        const uint8_t* want = picture.at(x, y);
        if (GetParam()) {  // BGRA, premultiplied-first little-endian layout
          EXPECT_EQ(image->bitmapInfo, 0x2002u);
          // The source picture is BGRA, so the fast path matches byte for byte, while the plain
          // path has red and blue swapped: byte 0 equals source byte 2.
          ASSERT_EQ(px[0], want[0]);
          ASSERT_EQ(px[2], want[2]);
        } else {  // RGBA, alpha last
          EXPECT_EQ(image->bitmapInfo, 3u);
          ASSERT_EQ(px[0], want[2]);
          ASSERT_EQ(px[2], want[0]);
        }
        ASSERT_EQ(px[1], want[1]);
      }
    }
    // Checked while the image is alive: on the fast path it keeps its framebuffer in use, on the
    // plain path it does not. The drop to 0 afterwards is polled for.
    EXPECT_EQ(cache->activeImageCaptureCount(), GetParam() ? 1u : 0u);
  }
  // Releasing the image gives the framebuffer back.
  EXPECT_TRUE(kivo::test::WaitUntil([&] { return cache->activeImageCaptureCount() == 0; }));
  input.removeAllTargets();
}

TEST_P(GpuFramebufferTest, MemoryWarningPurgesOnTheGlQueue) {
  auto cache = ZVCContext::sharedFramebufferCache();
  const uint64_t before = cache->purgeCount();
  kivo::platform::NotificationCenter::Default().Post(kApplicationDidReceiveMemoryWarningNotification);
  // Polled because the purge runs as a task on the GL queue and need not be done when Post
  // returns.
  EXPECT_TRUE(kivo::test::WaitUntil([&] { return cache->purgeCount() == before + 1; }));
}

// Covers every TEST_P of this fixture, including the one defined after it, since GoogleTest
// expands the parameters when the program starts.
INSTANTIATE_TEST_SUITE_P(Paths, GpuFramebufferTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "FastUpload" : "Plain"; });

TEST_P(GpuFramebufferTest, DebugDumpWritesBothCopies) {
  kivo::test::TempDir root;
  // Moves the documents folder under a temporary directory, so the dump files do not land in real
  // data.
  kivo::platform::SetDataRoot(root.path());
  const std::string folder = kivo::platform::DocumentsDirectory() + "/ZVMVideoPreprocessor";
  // mkdir makes one level only, so this also relies on the documents directory existing already.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  gputest::BytesInput input;
  auto copy = std::make_shared<ZVCFilter>();
  input.addTarget(copy);
  const Picture picture = gputest::ColourBarsAndGradient(16, 4);
  input.processPicture(picture, kivo::platform::CMTimeMake(1, 30));
  ASSERT_NE(copy->framebufferForOutput()->byteBufferTest(), nullptr);
  // A missing file reads as an empty vector, just like an empty one, so the size of 0 expected on
  // the plain path covers both.
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(folder + "/rawbyte"), picture.bgra);  // 16 pixels wide: no padding
  EXPECT_EQ(read(folder + "/pixelbyte").size(), GetParam() ? picture.bgra.size() : 0u);
  input.removeAllTargets();
  kivo::platform::SetDataRoot("");
}

// A separate suite name lets it be instantiated with false only; the base fixture's tests are not
// run again for it.
class GpuFramebufferPlainTest : public GpuFramebufferTest {};

TEST_P(GpuFramebufferPlainTest, ByteBufferRowsArePaddedToSixteenPixels) {
  struct Case {
    int width;
    int read_width;
  };
  // Widths round up to a multiple of 16: 500 becomes 512, 512 stays and 17 becomes 32.
  for (const Case c : {Case{500, 512}, Case{512, 512}, Case{17, 32}}) {
    SCOPED_TRACE(c.width);
    gputest::BytesInput input;
    auto copy = std::make_shared<ZVCFilter>();
    input.addTarget(copy);
    const Picture picture = gputest::ColourBarsAndGradient(c.width, 10);
    input.processPicture(picture, kivo::platform::CMTimeMake(1, 30));
    auto fb = copy->framebufferForOutput();
    const uint8_t* bytes = nullptr;
    runZVCSynchronouslyOnVideoProcessingQueue([&] { bytes = fb->byteBuffer(); });
    ASSERT_NE(bytes, nullptr);
    // For width 500 this is 512 * 10 * 4 = 20480 bytes, with 2048 to a row.
    EXPECT_EQ(fb->rawBytes().size(), static_cast<size_t>(c.read_width) * 10 * 4);
    EXPECT_EQ(fb->bytesPerRow(), static_cast<uint64_t>(c.read_width) * 4);
    // Rows start every read_width pixels and hold the picture.
    EXPECT_EQ(gputest::MaxDifference(gputest::ReadBack(fb), picture), 0);
    input.removeAllTargets();
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, GpuFramebufferPlainTest, ::testing::Values(false),
                         [](const auto&) { return "Plain"; });

// Instantiated with true only, as the fall-back exists just where a pixel buffer is tried first.
class GpuFramebufferFastTest : public GpuFramebufferTest {};

TEST_P(GpuFramebufferFastTest, MissingPixelBufferFallsBackToAPlainTexture) {
  // Wider than any pixel buffer may be: the pixel buffer cannot be made.
  auto fb = ZVCContext::sharedFramebufferCache()->fetchFramebufferForSize({16385, 1}, false);
  EXPECT_EQ(LogLines::Count("FBO size: 16385.000000, 1.000000"), 1u);
  // The fast path is still switched on; only this framebuffer went without a pixel buffer, so
  // callers must ask the framebuffer and not the global setting.
  EXPECT_FALSE(fb->usesPixelBuffer());
  EXPECT_NE(fb->texture(), 0u);
  EXPECT_TRUE(IsTexture(fb->texture()));
}

INSTANTIATE_TEST_SUITE_P(Paths, GpuFramebufferFastTest, ::testing::Values(true),
                         [](const auto&) { return "FastUpload"; });

}  // namespace
}  // namespace zvmorvik
