// The render view's picture path: the waiting slot and drain, colours of
// every picture layout read back from the framebuffer against a CPU
// reference, and the state changes (resize, renderable, inactive app).
#include <gtest/gtest.h>

#include <thread>

#include "pipeline/render_view_fixture.h"
#include "pipeline/zvc_open_gl_context.h"
#include "platform/application.h"
#include "support/log_lines.h"
#include "support/test_support.h"

namespace kivo::test {
namespace {

using namespace kivo::platform;
using zvmorvik::CGRect;
using zvmorvik::ZVCOpenGLContext;

// Feeds pictures of known colours to a render view, then checks the pixels read back from it, its
// counters and the log lines it leaves. A picture goes from MakeSample through Draw, Consume or
// renderFrame into the view's waiting slot, and from there to the render queue of the shared
// context. Draw is for pictures that must reach the screen, Consume for those the view should take
// and discard. Resizes go through the main thread, so the tests wait or flush before reading
// results. Counters are mostly compared with a value saved earlier in the same test, because
// setting up the view can already move them.
constexpr OSType k420v = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
constexpr OSType k420f = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
constexpr OSType ky420 = kCVPixelFormatType_420YpCbCr8Planar;
constexpr OSType kf420 = kCVPixelFormatType_420YpCbCr8PlanarFullRange;

::testing::AssertionResult Near(Rgb got, Rgb want, int tolerance) {
  // The tolerance is inclusive and applies to each channel alone, so rounding in the shader and in
  // the CPU reference may differ by that much.
  for (int i = 0; i < 3; ++i) {
    if (std::abs(got[i] - want[i]) > tolerance) {
      return ::testing::AssertionFailure() << "got (" << got[0] << "," << got[1] << "," << got[2] << ") want ("
                                           << want[0] << "," << want[1] << "," << want[2] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// Eight vertical bars, 8 pixels wide, of the given colours.
YuvAt Bars(const std::array<Yuv, 8>& colours) {
  // The bar number wraps after 64 columns: x = 63 gives bar 7 and x = 64 gives bar 0 again. Bars
  // of 8 pixels cover whole 2x2 chroma blocks, so no block mixes two colours. The colours are
  // captured by value because the function outlives this call.
  return [colours](int x, int) { return colours[static_cast<size_t>(x / 8) % 8]; };
}

// 75% colour bars (white, yellow, cyan, green, magenta, red, blue, black)
// in video range, and saturated primaries and greys in full range.
constexpr std::array<Yuv, 8> kVideoBars = {{{180, 128, 128},
                                            {162, 44, 142},
                                            {131, 156, 44},
                                            {112, 72, 58},
                                            {84, 184, 198},
                                            {65, 100, 212},
                                            {35, 212, 114},
                                            {16, 128, 128}}};
// Here Y uses the whole byte, with black at 0 and white at 255, while the video-range table has
// black at 16. Cb and Cr of 128 are neutral, as in the first and last bars.
constexpr std::array<Yuv, 8> kFullBars = {{{255, 128, 128},
                                           {226, 1, 149},
                                           {179, 171, 1},
                                           {150, 44, 21},
                                           {105, 212, 235},
                                           {76, 85, 255},
                                           {29, 255, 107},
                                           {0, 128, 128}}};

TEST_F(RenderViewTest, ColourBarsOfEveryLayoutMatchTheReferenceOfTheirRange) {
  struct Case {
    OSType format;
    bool videoRange;
  };
  const Case cases[] = {{k420v, true}, {k420f, false}, {ky420, true}, {kf420, false}};
  // One view takes the four layouts in turn, so the switches of range and plane layout are tested
  // along with the colours. View and picture have the same size, so a column of the picture is the
  // same column of the framebuffer.
  auto view = MakeView(CGRect{{0, 0}, {64, 32}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const auto& bars = c.videoRange ? kVideoBars : kFullBars;
    ASSERT_TRUE(Draw(view, MakeSample(64, 32, c.format, Bars(bars))));
    EXPECT_EQ(view->usesVideoRangeMatrix(), c.videoRange);
    auto image = Contents(view);
    ASSERT_EQ(image->width, 64);
    ASSERT_EQ(image->height, 32);
    for (int bar = 0; bar < 8; ++bar) {
      // Column bar * 8 + 4 is the middle of a bar (bar 7 gives 60), away from the edges where
      // neighbouring chroma could blend in. The rows lie near the top, in the middle and near the
      // bottom, so a shifted or cut plane would show.
      for (int row : {2, 16, 29}) {
        EXPECT_TRUE(Near(PixelAt(*image, bar * 8 + 4, row), ReferenceRgb(bars[bar], c.videoRange), 2))
            << "bar " << bar << " row " << row;
      }
    }
  }
}

TEST_F(RenderViewTest, VideoRangeBlackIsBlackAndFullRangeFollowsRightAfter) {
  auto view = MakeView(CGRect{{0, 0}, {32, 32}});
  // Video range puts black at Y = 16, so this must read back as 0. With the full-range pair it
  // would be 16, outside the tolerance of 1.
  ASSERT_TRUE(Draw(view, MakeSample(32, 32, k420v, Flat({16, 128, 128}))));
  EXPECT_TRUE(Near(PixelAt(*Contents(view), 16, 16), {0, 0, 0}, 1));
  EXPECT_TRUE(view->usesVideoRangeMatrix());
  // Y = 16 in full range is a dark grey, not black: the pair changed.
  ASSERT_TRUE(Draw(view, MakeSample(32, 32, k420f, Flat({16, 128, 128}))));
  EXPECT_FALSE(view->usesVideoRangeMatrix());
  EXPECT_TRUE(Near(PixelAt(*Contents(view), 16, 16), {16, 16, 16}, 1));
  // One picture of each range has been drawn, so one line for each pair is expected.
  EXPECT_EQ(LogLines::Count("matrix_test videoRange"), 1u);
  EXPECT_EQ(LogLines::Count("matrix_test fullRange"), 1u);
}

TEST_F(RenderViewTest, FirstPlanarPictureAfterBiPlanarOnesRecreatesTheTextures) {
  auto view = MakeView(CGRect{{0, 0}, {32, 32}});
  // The count is taken after the view is made, so textures set up during creation are left out of
  // the comparison.
  const uint64_t atStart = view->textureSetupCount();
  ASSERT_TRUE(Draw(view, MakeSample(32, 32, k420f, Flat({200, 128, 128}))));
  ASSERT_TRUE(Draw(view, MakeSample(32, 32, k420f, Flat({100, 128, 128}))));
  EXPECT_EQ(view->textureSetupCount(), atStart);
  ASSERT_TRUE(Draw(view, MakeSample(32, 32, kf420, Flat({50, 128, 128}))));
  EXPECT_EQ(view->textureSetupCount(), atStart + 1);
  // format() is 2 after a planar picture; the shared texture test below expects 3 after a texture.
  EXPECT_EQ(view->format(), 2);
  // With neutral chroma in full range, red, green and blue all equal Y, so a Y of 50 gives (50,
  // 50, 50).
  EXPECT_TRUE(Near(PixelAt(*Contents(view), 16, 16), {50, 50, 50}, 1));
  // Further planar pictures keep them.
  ASSERT_TRUE(Draw(view, MakeSample(32, 32, kf420, Flat({60, 128, 128}))));
  EXPECT_EQ(view->textureSetupCount(), atStart + 1);
}

TEST_F(RenderViewTest, UnsupportedAndEmptyBuffersAreLoggedAndNotDrawn) {
  auto view = MakeView(CGRect{{0, 0}, {32, 32}});
  const uint64_t before = view->presentCount();
  // BGRA has no separate luma and chroma planes for the view to upload. The picture must still
  // leave the slot, or the later ones would be held up.
  Consume(view, MakeSample(MakePicture(32, 32, kCVPixelFormatType_32BGRA, Flat({0, 0, 0}))));
  EXPECT_EQ(LogLines::Count("ZVCRenderView unsupported PixelFormatType"), 1u);
  Consume(view, std::make_shared<CMSampleBuffer>());
  EXPECT_EQ(LogLines::Count("ZVCRenderView invalid SampleBuffer"), 1u);
  // The flush lets a draw that was queued by mistake finish first, so that it would show in the
  // counters below.
  FlushRenderQueue();
  EXPECT_EQ(view->presentCount(), before);
  EXPECT_EQ(view->renderFrameCount(), 0u);
  // Later pictures are drawn again.
  EXPECT_TRUE(Draw(view, MakeSample(32, 32, k420f, Flat({90, 128, 128}))));
}

TEST_F(RenderViewTest, OddSizedPlanarPictureKeepsItsColoursToTheLastColumn) {
  // 33 x 17: chroma planes are 17 x 9; the packing and the reads stay inside.
  auto view = MakeView(CGRect{{0, 0}, {33, 17}});
  // The colours change at column 16, an even column, so no 2x2 block holds both. Column 32 is the
  // last one and has a chroma column of its own, number 16.
  const YuvAt halves = [](int x, int) { return x < 16 ? Yuv{120, 60, 200} : Yuv{120, 200, 60}; };
  ASSERT_TRUE(Draw(view, MakeSample(33, 17, kf420, halves)));
  auto image = Contents(view);
  EXPECT_TRUE(Near(PixelAt(*image, 4, 8), ReferenceRgb({120, 60, 200}, false), 3));
  EXPECT_TRUE(Near(PixelAt(*image, 32, 8), ReferenceRgb({120, 200, 60}, false), 3));
  auto packed = zvmorvik::ZVCRenderView::copyDataFromPixelBuffer(MakePicture(33, 17, kf420, halves));
  ASSERT_TRUE(packed.has_value());
  // The planes are packed without row padding and the chroma sizes round up: 33 * 17 = 561 bytes
  // of Y plus 2 * 17 * 9 = 306 of chroma make 867. Rounding down would lose the chroma of the last
  // row and column.
  EXPECT_EQ(packed->size(), 33u * 17 + 2u * 17 * 9);
  EXPECT_FALSE(zvmorvik::ZVCRenderView::copyDataFromPixelBuffer(nullptr).has_value());
}

TEST_F(RenderViewTest, PicturesQueuedWhileOneDrawsLeaveOnlyTheLast) {
  auto view = MakeView(CGRect{{0, 0}, {32, 32}});
  // Hold the render queue so that the first picture stays in its draw.
  std::promise<void> release;
  // A shared future can be copied into the queued function. If an assertion leaves the test early,
  // the promise's destructor also makes the future ready, so the render queue does not stay
  // blocked.
  std::shared_future<void> released = release.get_future().share();
  ZVCOpenGLContext::sharedInstance().renderQueue()->Async([released] { released.wait(); });
  view->renderFrame(MakeSample(32, 32, k420f, Flat({10, 128, 128})));
  // An empty slot means the first picture has been taken and now waits behind the blocked queue.
  // Without this wait, the next picture could replace it and change both counts.
  ASSERT_TRUE(WaitUntil([&] { return !view->hasWaitingPicture(); }));
  // Y = 80 fills the empty slot, 160 replaces it and 240 replaces that, which makes two busy
  // events.
  for (uint8_t y : {80, 160, 240}) view->renderFrame(MakeSample(32, 32, k420f, Flat({y, 128, 128})));
  EXPECT_EQ(view->busyCount(), 2u);
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return view->renderFrameCount() == 2; }));
  FlushRenderQueue();
  EXPECT_TRUE(WaitUntil([&] { return !view->hasWaitingPicture(); }));
  // Read again after the flush, so that a third draw arriving late would be noticed: just the
  // pictures with Y = 10 and Y = 240 count.
  EXPECT_EQ(view->renderFrameCount(), 2u);
  EXPECT_TRUE(Near(PixelAt(*Contents(view), 16, 16), {240, 240, 240}, 1));
  EXPECT_EQ(LogLines::Count("receive new frame while busy, event cnt: 1"), 1u);
  // The shorter text matches busy lines with whatever count, so a single match shows that the
  // second event was not logged.
  EXPECT_EQ(LogLines::Count("receive new frame while busy"), 1u);
}

TEST_F(RenderViewTest, ResizeRebuildsTheFramebufferOnceAndRedrawsTheLastPicture) {
  // View and picture are both 16:9 before and after the resize, so the picture can fill the view
  // without borders.
  auto view = MakeView(CGRect{{0, 0}, {32, 18}});
  ASSERT_TRUE(Draw(view, MakeSample(64, 36, k420f, Flat({140, 128, 128}))));
  const uint64_t builds = view->framebufferBuildCount();
  const uint64_t counted = view->renderFrameCount();
  OnMain([&] { view->setFrame(CGRect{{0, 0}, {64, 36}}); });
  ASSERT_TRUE(WaitUntil([&] {
    auto image = Contents(view);
    return image && image->width == 64 && image->height == 36;
  }));
  EXPECT_EQ(view->framebufferBuildCount(), builds + 1);
  // Pixel (50, 30) lies outside the old 32 x 18 area, so the redraw must have covered the new one.
  EXPECT_TRUE(Near(PixelAt(*Contents(view), 50, 30), {140, 140, 140}, 1));
  // The redraw is not a new picture.
  EXPECT_EQ(view->renderFrameCount(), counted);
}

TEST_F(RenderViewTest, ResizeWhilePicturesStreamInRebuildsOnce) {
  auto view = MakeView(CGRect{{0, 0}, {32, 18}});
  ASSERT_TRUE(Draw(view, MakeSample(64, 36, k420f, Flat({30, 128, 128}))));
  const uint64_t builds = view->framebufferBuildCount();
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (int i = 0; !stop; ++i) {
      // The fed pictures have Y of 100 or 101, while the picture drawn before the resize has 30. A
      // value of 99 or more in the wait below therefore comes from a streamed picture, not from a
      // redraw of the old one.
      view->renderFrame(MakeSample(64, 36, k420f, Flat({static_cast<uint8_t>(100 + i % 2), 128, 128})));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  OnMain([&] { view->setFrame(CGRect{{0, 0}, {64, 36}}); });
  // This must not be an ASSERT: returning before join() would destroy a running std::thread, which
  // ends the process.
  EXPECT_TRUE(WaitUntil([&] {
    auto image = Contents(view);
    return image && image->width == 64 && PixelAt(*image, 10, 10)[0] >= 99;
  }));
  stop = true;
  feeder.join();
  // The feeder has been joined, so no other picture can replace this one before its pixel is read.
  ASSERT_TRUE(Draw(view, MakeSample(64, 36, k420f, Flat({200, 128, 128}))));
  EXPECT_EQ(view->framebufferBuildCount(), builds + 1);
  EXPECT_TRUE(Near(PixelAt(*Contents(view), 63, 35), {200, 200, 200}, 1));
}

TEST_F(RenderViewTest, NotRenderablePicturesAreConsumedButNotDrawnOrCounted) {
  auto view = MakeView(CGRect{{0, 0}, {32, 32}});
  ASSERT_TRUE(Draw(view, MakeSample(32, 32, k420f, Flat({70, 128, 128}))));
  view->setRenderable(false);
  EXPECT_EQ(LogLines::Count("ZVCRenderView change renderable: 0"), 1u);
  const uint64_t presented = view->presentCount();
  // Three pictures are given so that one stuck in the slot would hold up the next.
  for (int i = 0; i < 3; ++i) Consume(view, MakeSample(32, 32, k420f, Flat({200, 128, 128})));
  FlushRenderQueue();
  EXPECT_EQ(view->presentCount(), presented);
  EXPECT_EQ(view->renderFrameCount(), 1u);
  EXPECT_FALSE(view->hasWaitingPicture());
  view->setRenderable(true);
  ASSERT_TRUE(Draw(view, MakeSample(32, 32, k420f, Flat({210, 128, 128}))));
  EXPECT_EQ(view->renderFrameCount(), 2u);
}

TEST_F(RenderViewTest, InactiveAppDrawsNothingAndOnlyRecordsResizes) {
  auto view = MakeView(CGRect{{0, 0}, {32, 18}});
  ASSERT_TRUE(Draw(view, MakeSample(64, 36, k420f, Flat({70, 128, 128}))));
  const uint64_t builds = view->framebufferBuildCount();
  SetApplicationState(ApplicationState::kInactive);
  // The context learns of the new application state asynchronously, so a picture sent before this
  // wait could still be drawn.
  ASSERT_TRUE(WaitUntil([] { return !ZVCOpenGLContext::sharedInstance().isAvailable(); }));
  const uint64_t presented = view->presentCount();
  Consume(view, MakeSample(64, 36, k420f, Flat({200, 128, 128})));
  // While the app is inactive the new size is just recorded: the build count stays the same and
  // the log line is the visible trace.
  OnMain([&] { view->setFrame(CGRect{{0, 0}, {64, 36}}); });
  FlushRenderQueue();
  EXPECT_EQ(view->presentCount(), presented);
  EXPECT_EQ(view->framebufferBuildCount(), builds);
  EXPECT_EQ(LogLines::Count("layoutSubviews background change view size!!"), 1u);
  EXPECT_EQ(view->renderFrameCount(), 1u);

  SetApplicationState(ApplicationState::kActive);
  ASSERT_TRUE(WaitUntil([] { return ZVCOpenGLContext::sharedInstance().isAvailable(); }));
  // The next picture notices the recorded size, rebuilds the framebuffer
  // and is drawn once it is ready.
  view->renderFrame(MakeSample(64, 36, k420f, Flat({220, 128, 128})));
  ASSERT_TRUE(WaitUntil([&] { return view->presentCount() > presented; }));
  EXPECT_EQ(view->framebufferBuildCount(), builds + 1);
  EXPECT_TRUE(Near(PixelAt(*Contents(view), 60, 30), {220, 220, 220}, 1));
  ASSERT_TRUE(Draw(view, MakeSample(64, 36, k420f, Flat({230, 128, 128}))));
  auto image = Contents(view);
  EXPECT_EQ(image->width, 64);
  EXPECT_TRUE(Near(PixelAt(*image, 60, 30), {230, 230, 230}, 1));
}

TEST_F(RenderViewTest, TexturesOfTheCallersShareGroupAreDrawn) {
  // The caller's own context (a filter chain's), with an RGBA texture.
  auto callerContext = EAGLContext::Create(EAGLRenderingAPI::kOpenGLES3);
  ASSERT_TRUE(callerContext);
  // The texture name is valid in the share group of the context that is current when it is made,
  // so this must come before MakeRgbaTexture.
  ASSERT_TRUE(EAGLContext::setCurrentContext(callerContext));
  const uint32_t texture = MakeRgbaTexture(16, 16, {30, 160, 220});
  auto preview = [&] {
    std::shared_ptr<zvmorvik::ZVCRenderView> v;
    OnMain([&] { v = zvmorvik::ZVCRenderView::initWithFrame(CGRect{{0, 0}, {16, 16}}); });
    views_.push_back(v);
    return v;
  }();
  preview->renderTexture(texture, 16, 16);
  // The caller's context is current again afterwards.
  EXPECT_EQ(EAGLContext::currentContext(), callerContext);
  // The first renderTexture call comes before the buffers are known to be ready, so the test waits
  // for them and then sends the texture again.
  ASSERT_TRUE(WaitUntil([&] { return preview->isBufferSetup(); }));
  preview->renderTexture(texture, 16, 16);
  ASSERT_TRUE(WaitUntil([&] { return preview->presentCount() > 0; }));
  EXPECT_TRUE(Near(PixelAt(*Contents(preview), 8, 8), {30, 160, 220}, 1));
  EXPECT_EQ(preview->format(), 3);
  EXPECT_NE(preview->curContext(), callerContext);
  // The texture is deleted while the caller's context is still current. Clearing the context
  // afterwards keeps it from leaking into later tests on this thread.
  DeleteTexture(texture);
  EAGLContext::setCurrentContext(nullptr);
}

}  // namespace
}  // namespace kivo::test
