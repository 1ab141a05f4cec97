// Where the view puts the picture (fill and fit, rotation and mirroring,
// read back from the framebuffer), its gestures, snapshots and events.
#include <gtest/gtest.h>

#include <future>

#include "pipeline/render_view_fixture.h"
#include "pipeline/zvc_render_stats.h"
#include "support/test_support.h"

namespace kivo::test {
namespace {

using namespace kivo::platform;
using zvmorvik::CGPoint;
using zvmorvik::CGRect;
using zvmorvik::ZVCRenderView;

// Full-range luma with neutral chroma (128) comes back as grey of the same value, so a luma of 200
// is checked as 200, give or take 1.
constexpr OSType k420f = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;

int Grey(const zvmorvik::ZVCImage& image, int x, int y) { return PixelAt(image, x, y)[1]; }

// The numbers follow from a 640 x 360 picture. In a 300 x 300 view, fit (mode 1) scales it by 300
// / 640 to 300 x 168.75, which leaves (300 - 168.75) / 2 = 65.625 above and below. Fill (mode 0)
// scales it by 300 / 360 to 533.33 x 300 and cuts the sides. Rotations 1 and 3 swap width and
// height before the scaling.
TEST_F(RenderViewTest, FillAndFitPlaceTheQuadAndTheVideoRect) {
  struct Case {
    const char* name;
    double viewW, viewH;
    int rotation;
    int64_t mode;
    // Half extents of the quad in clip space, where 1 is the view's edge: 168.75 / 300 = 0.5625
    // leaves bars, 300 / 168.75 = 1.78 runs past the edge and is cut.
    float vx, vy;
    CGRect videoRect;
  };
  // In the 640 x 370 view a true fit would leave bars of (370 - 360) / 2 = 5 pixels, so the
  // picture is scaled by 370 / 360 and covers the view.
  const Case cases[] = {
      {"fit with bars", 300, 300, 0, 1, 1.0f, 0.5625f, {{0, 65.625}, {300, 168.75}}},
      {"fit, bars of 8 pixels or less fill", 640, 370, 0, 1, 370.0f / 360.0f, 1.0f, {{0, 0}, {640, 370}}},
      {"fit, quarter turn is 360 x 640", 300, 300, 1, 1, 0.5625f, 1.0f, {{65.625, 0}, {168.75, 300}}},
      {"fill covers the view", 300, 300, 0, 0, 300.0f / 168.75f, 1.0f, {{0, 0}, {300, 300}}},
      {"fill, quarter turn", 300, 300, 3, 0, 1.0f, 300.0f / 168.75f, {{0, 0}, {300, 300}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = MakeView(CGRect{{0, 0}, {c.viewW, c.viewH}});
    view->setRenderMode(c.mode);
    view->setRotation(c.rotation);
    ASSERT_TRUE(Draw(view, MakeSample(640, 360, k420f, Flat({200, 128, 128}))));
    const auto v = view->imageVertices();
    const std::array<float, 8> want = {-c.vx, -c.vy, c.vx, -c.vy, -c.vx, c.vy, c.vx, c.vy};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(v[i], want[i], 1e-5) << i;
    const CGRect r = view->videoRect();
    EXPECT_DOUBLE_EQ(r.origin.x, c.videoRect.origin.x);
    EXPECT_DOUBLE_EQ(r.origin.y, c.videoRect.origin.y);
    EXPECT_DOUBLE_EQ(r.size.width, c.videoRect.size.width);
    EXPECT_DOUBLE_EQ(r.size.height, c.videoRect.size.height);

    // What shows: the picture inside videoRect, black bars outside it.
    auto image = Contents(view);
    // The casts round down, 65.625 to 65 and 234.375 to 234, so the probes keep a few pixels away
    // from the edges, where a pixel may be part picture and part bar.
    const int x0 = static_cast<int>(r.origin.x), y0 = static_cast<int>(r.origin.y);
    const int x1 = static_cast<int>(r.origin.x + r.size.width), y1 = static_cast<int>(r.origin.y + r.size.height);
    EXPECT_NEAR(Grey(*image, (x0 + x1) / 2, y0 + 2), 200, 1);
    EXPECT_NEAR(Grey(*image, x1 - 3, y1 - 3), 200, 1);
    if (y0 > 1) {
      EXPECT_NEAR(Grey(*image, image->width / 2, y0 - 2), 0, 1);
    }
    if (x0 > 1) {
      EXPECT_NEAR(Grey(*image, x0 - 2, image->height / 2), 0, 1);
    }
    Destroy(view);
  }
}

// The mirror swaps left and right in the picture first, and the turn follows. Rotation 1 with
// mirror: 40 90 / 150 210 becomes 90 40 / 210 150, and the clockwise quarter turn makes that 210
// 90 / 150 40. Turning first would give 40 150 / 90 210, which belongs to rotation 3 with mirror.
TEST_F(RenderViewTest, RotationAndMirrorTurnThePictureClockwise) {
  // Quadrants of the picture: top-left 40, top-right 90, bottom-left 150,
  // bottom-right 210.
  const YuvAt quadrants = [](int x, int y) {
    const uint8_t v = y < 16 ? (x < 16 ? 40 : 90) : (x < 16 ? 150 : 210);
    return Yuv{v, 128, 128};
  };
  struct Case {
    int rotation;
    bool mirror;
    std::array<int, 4> shown;  // top-left, top-right, bottom-left, bottom-right
  };
  const Case cases[] = {
      {0, false, {40, 90, 150, 210}}, {1, false, {150, 40, 210, 90}}, {2, false, {210, 150, 90, 40}},
      {3, false, {90, 210, 40, 150}}, {0, true, {90, 40, 210, 150}},  {1, true, {210, 90, 150, 40}},
      // Upside down, not reversed.
      {2, true, {150, 210, 40, 90}},  {3, true, {40, 150, 90, 210}},  {7, false, {40, 90, 150, 210}},
  };
  auto view = MakeView(CGRect{{0, 0}, {32, 32}});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "rotation " << c.rotation << " mirror " << c.mirror);
    view->setRotation(c.rotation);
    view->setMirror(c.mirror);
    ASSERT_TRUE(Draw(view, MakeSample(32, 32, k420f, quadrants)));
    auto image = Contents(view);
    // Each probe is the middle of a 16 x 16 quadrant, eight pixels from the seams, where
    // neighbouring values can't blend in.
    EXPECT_NEAR(Grey(*image, 8, 8), c.shown[0], 1);
    EXPECT_NEAR(Grey(*image, 24, 8), c.shown[1], 1);
    EXPECT_NEAR(Grey(*image, 8, 24), c.shown[2], 1);
    EXPECT_NEAR(Grey(*image, 24, 24), c.shown[3], 1);
  }
  // A rotation outside 0 to 3 falls back to the plain coordinates and drops the mirror as well.
  EXPECT_EQ(ZVCRenderView::textureCoordinatesForRotation(-1, true),
            ZVCRenderView::textureCoordinatesForRotation(0, false));
}

// Gestures may be reported on another thread than the test's, so the callbacks write under the
// lock, and Scales() and Points() hand out copies that a WaitUntil condition can poll meanwhile.
class GestureDelegate : public zvmorvik::ZVIRenderViewDelegate {
 public:
  void onRenderViewFocusAtPoint(CGPoint point) override {
    std::lock_guard<std::mutex> lock(mu);
    points.push_back(point);
  }
  void onRenderViewPinchScale(double scale) override {
    std::lock_guard<std::mutex> lock(mu);
    scales.push_back(scale);
  }
  std::vector<double> Scales() {
    std::lock_guard<std::mutex> lock(mu);
    return scales;
  }
  std::vector<CGPoint> Points() {
    std::lock_guard<std::mutex> lock(mu);
    return points;
  }
  std::mutex mu;
  std::vector<double> scales;
  std::vector<CGPoint> points;
};

// Each report is the current scale divided by the scale at the report before, starting from 1:
// moves to 1.5 and 2.25 give 1.5 / 1 = 1.5 and 2.25 / 1.5 = 1.5.
TEST_F(RenderViewTest, PinchReportsTheChangeSinceTheLastReport) {
  auto view = MakeView(CGRect{{0, 0}, {32, 32}});
  auto delegate = std::make_shared<GestureDelegate>();
  view->setDelegate(delegate);
  auto pinch = view->pinchGestureRecognizer();
  pinch->simulatePinch({1.5}, 20);
  ASSERT_TRUE(WaitUntil([&] { return pinch->state() == zvmorvik::ZVGestureRecognizerState::kEnded; }));
  auto scales = delegate->Scales();
  // Exactly one, because the end state reports too, but as a ratio other than 1.5.
  EXPECT_EQ(std::count(scales.begin(), scales.end(), 1.5), 1);
  EXPECT_EQ(scales.front(), 1.5);
  // A second move reports its ratio to the first.
  delegate->scales.clear();
  pinch->simulatePinch({1.5, 2.25}, 20);
  ASSERT_TRUE(WaitUntil([&] { return delegate->Scales().size() == 3; }));
  scales = delegate->Scales();
  // A new pinch starts from 1 again; measured against the 1.5 left by the pinch before, this would
  // be 1.0.
  EXPECT_DOUBLE_EQ(scales[0], 1.5);
  EXPECT_DOUBLE_EQ(scales[1], 1.5);
  EXPECT_DOUBLE_EQ(scales[2], 1.0);  // the end state, nothing moved since
}

TEST_F(RenderViewTest, FocusTapMovesTheSquareAndTellsTheDelegate) {
  auto view = MakeView(CGRect{{0, 0}, {320, 240}});
  auto delegate = std::make_shared<GestureDelegate>();
  view->setDelegate(delegate);
  auto tap = view->tapGestureRecognizer();
  // Without focus the tap recogniser is not attached: nothing happens.
  tap->simulateTap({10, 10});
  // An empty block run synchronously on the main queue returns after the work queued there before
  // it, so a tap delivered through that queue would show by now.
  OnMain([] {});
  EXPECT_TRUE(delegate->Points().empty());

  view->setFocusable(true);
  tap->simulateTap({100, 60});
  ASSERT_TRUE(WaitUntil([&] { return delegate->Points().size() == 1; }));
  EXPECT_EQ(delegate->Points()[0], (CGPoint{100, 60}));
  std::shared_ptr<zvmorvik::ZVCameraFocusSquare> square;
  ASSERT_TRUE(WaitUntil([&] {
    OnMain([&] { square = view->focusSquare(); });
    return square && square->alpha() == 1.0;
  }));
  EXPECT_EQ(square->superview(), view);
  // Shrinks from 150 to 74 around the point, then fades out.
  ASSERT_TRUE(WaitUntil([&] { return square->frame().size.width == 74; }));
  // Centred on the tap: 100 - 74 / 2 = 63 and 60 - 74 / 2 = 23.
  EXPECT_EQ(square->frame(), (CGRect{{63, 23}, {74, 74}}));
  // Ticks use the square's own coordinates. They start at the middle of a side (74 / 2 = 37) and
  // run 7 points inwards: the first from the left edge, the last from the bottom, 74 to 67.
  const auto ticks = square->drawRect();
  ASSERT_EQ(ticks.size(), 4u);
  EXPECT_EQ(ticks[0].from, (CGPoint{0, 37}));
  EXPECT_EQ(ticks[0].to, (CGPoint{7, 37}));
  EXPECT_EQ(ticks[3].from, (CGPoint{37, 74}));
  EXPECT_EQ(ticks[3].to, (CGPoint{37, 67}));
  EXPECT_TRUE(WaitUntil([&] { return square->alpha() == 0.0; }));

  // Turning focus off drops the square and stops the taps, so the count stays at the one point
  // from before.
  view->setFocusable(false);
  OnMain([&] { square = view->focusSquare(); });
  EXPECT_EQ(square, nullptr);
  tap->simulateTap({5, 5});
  OnMain([] {});
  EXPECT_EQ(delegate->Points().size(), 1u);
}

TEST_F(RenderViewTest, FirstFrameAndSizeEventsComeFromRealDrawing) {
  auto view = MakeView(CGRect{{0, 0}, {64, 36}});
  view->setID("4242");
  view->setStreamType(2);
  ASSERT_TRUE(Draw(view, MakeSample(64, 36, k420f, Flat({100, 128, 128}))));
  ASSERT_TRUE(Draw(view, MakeSample(64, 36, k420f, Flat({110, 128, 128}))));
  // Nothing waits for the events here: they must have been sent by the time Draw sees presentCount
  // rise.
  EXPECT_EQ(events_->Count(ZVCRenderView::kEventFirstFrame), 1u);
  json::Object first = events_->Last(ZVCRenderView::kEventFirstFrame);
  EXPECT_EQ(first["EVT_MSG"].ToString(), "Render the first video packet(IDR)");
  EXPECT_EQ(first["EVT_WIDTH"].ToInt(), 64);
  EXPECT_EQ(first["EVT_HEIGHT"].ToInt(), 36);
  EXPECT_EQ(first["EVT_STREAM_TYPE"].ToInt(), 2);
  EXPECT_EQ(first["EVT_UID"].ToString(), "4242");
  EXPECT_GT(first["EVT_UTC_TIME"].ToDouble(), 0);
  EXPECT_GT(view->module().intValueForKey(ZVCRenderView::kStatusFirstFrameRendered, 2), 0);

  // The first picture already counts as a change of size; the second, equally large, adds no
  // event.
  EXPECT_EQ(events_->Count(ZVCRenderView::kEventResolutionChanged), 1u);
  ASSERT_TRUE(Draw(view, MakeSample(32, 18, k420f, Flat({100, 128, 128}))));
  EXPECT_EQ(events_->Count(ZVCRenderView::kEventResolutionChanged), 2u);
  json::Object resized = events_->Last(ZVCRenderView::kEventResolutionChanged);
  EXPECT_EQ(resized["EVT_MSG"].ToString(), "Resolution changed");
  EXPECT_EQ(resized["EVT_PARAM1"].ToInt(), 32);
  EXPECT_EQ(resized["EVT_PARAM2"].ToInt(), 18);

  // After a statistics reset the next picture is a first picture again.
  view->resetStats();
  ASSERT_TRUE(Draw(view, MakeSample(32, 18, k420f, Flat({100, 128, 128}))));
  EXPECT_EQ(events_->Count(ZVCRenderView::kEventFirstFrame), 2u);
  // The count restarts with the reset: three pictures were drawn before it and one after.
  EXPECT_EQ(view->renderFrameCount(), 1u);
}

TEST_F(RenderViewTest, StallAndUnknownEventsCarryTheirTexts) {
  auto view = MakeView(CGRect{{0, 0}, {16, 16}});
  auto stats = std::make_shared<zvmorvik::ZVCRenderStats>();
  // Set by hand, so the stall text can be checked without a clock or a real stall.
  stats->lastBlockTime = 1234;
  view->setRenderStats(stats);
  view->sendNotifyEvent(ZVCRenderView::kEventVideoBlock);
  json::Object block = events_->Last(ZVCRenderView::kEventVideoBlock);
  EXPECT_EQ(block["EVT_MSG"].ToString(), "Current video block for 1234ms");
  EXPECT_EQ(block["EVT_BLOCK_DURATION"].ToString(), "1234");
  view->sendNotifyEvent(7777);
  EXPECT_EQ(events_->Last(7777)["EVT_MSG"].ToString(), "UNKNOWN event 7777");
  // Without a delegate nothing is sent (and nothing breaks).
  view->setNotifyDelegate({});
  view->sendNotifyEvent(7777);
  EXPECT_EQ(events_->Count(7777), 1u);
}

// The scale is global, so the destructor puts the old value back, even when an ASSERT leaves the
// test early.
class ScreenScale {
 public:
  explicit ScreenScale(double s) : saved_(zvmorvik::ZVMainScreenScale()) { zvmorvik::ZVSetMainScreenScale(s); }
  ~ScreenScale() { zvmorvik::ZVSetMainScreenScale(saved_); }

 private:
  double saved_;
};

// Gives nullptr on a timeout as well as for a null image, so one ASSERT_TRUE on the result covers
// both.
std::shared_ptr<zvmorvik::ZVCImage> Await(std::future<std::shared_ptr<zvmorvik::ZVCImage>>& f) {
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return nullptr;
  return f.get();
}

// At 2 pixels per point the 320-point view is 640 x 640 pixels. The picture fits at 320 x 180
// points with (320 - 180) / 2 = 70 above and below, so it covers pixel rows 140 to 499. The
// snapshot is cut to that area, 640 x 360.
TEST_F(RenderViewTest, SnapshotOfAFittedViewIsThePictureAreaAndThePngShowsTheBars) {
  ScreenScale scale(2.0);
  auto view = MakeView(CGRect{{0, 0}, {320, 320}});
  ASSERT_TRUE(Draw(view, MakeSample(640, 360, k420f, Flat({180, 128, 128}))));
  EXPECT_EQ(view->videoRect(), (CGRect{{0, 70}, {320, 180}}));

  std::promise<std::shared_ptr<zvmorvik::ZVCImage>> done;
  auto future = done.get_future();
  view->snapshotFromView([&](std::shared_ptr<zvmorvik::ZVCImage> image) { done.set_value(image); });
  auto snapshot = Await(future);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->width, 640);
  EXPECT_EQ(snapshot->height, 360);
  // The corners would be black if a bar had been left in.
  for (auto [x, y] : {std::pair{0, 0}, {639, 0}, {0, 359}, {639, 359}, {320, 180}}) {
    EXPECT_NEAR(Grey(*snapshot, x, y), 180, 1) << x << "," << y;
  }

  TempDir dir;
  ASSERT_TRUE(view->writePNG(dir.file("view.png")));
  auto png = zvmorvik::ZVReadPNG(dir.file("view.png"));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 640);
  EXPECT_EQ(png->height, 640);
  EXPECT_NEAR(Grey(*png, 320, 10), 0, 1);
  // Rows 138 and 142 lie on either side of the upper edge at 70 x 2 = 140, rows 497 and 502 on
  // either side of the lower one at 250 x 2 = 500.
  EXPECT_NEAR(Grey(*png, 320, 138), 0, 1);
  EXPECT_NEAR(Grey(*png, 320, 142), 180, 1);
  EXPECT_NEAR(Grey(*png, 320, 497), 180, 1);
  EXPECT_NEAR(Grey(*png, 320, 502), 0, 1);
}

TEST_F(RenderViewTest, ImageFromASampleBufferFollowsTheMirror) {
  auto view = MakeView(CGRect{{0, 0}, {32, 16}});
  const YuvAt halves = [](int x, int) { return x < 16 ? Yuv{40, 128, 128} : Yuv{220, 128, 128}; };
  auto sample = MakeSample(32, 16, k420f, halves);
  auto take = [&](const CMSampleBufferRef& s) {
    std::promise<std::shared_ptr<zvmorvik::ZVCImage>> done;
    auto future = done.get_future();
    view->renderImageFrom(s, [&](std::shared_ptr<zvmorvik::ZVCImage> image) { done.set_value(image); });
    return Await(future);
  };
  auto plain = take(sample);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->width, 32);
  EXPECT_NEAR(Grey(*plain, 2, 8), 40, 1);
  EXPECT_NEAR(Grey(*plain, 30, 8), 220, 1);
  view->setMirror(true);
  auto mirrored = take(sample);
  ASSERT_TRUE(mirrored);
  EXPECT_NEAR(Grey(*mirrored, 2, 8), 220, 1);
  EXPECT_NEAR(Grey(*mirrored, 30, 8), 40, 1);
  // No buffer gives no image, unlike the buffer without a picture below.
  EXPECT_EQ(take(nullptr), nullptr);
  // A buffer without a picture falls back to a drawing of the whole view.
  auto fallback = take(std::make_shared<CMSampleBuffer>());
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->width, 32);
  EXPECT_EQ(fallback->height, 16);
}

}  // namespace
}  // namespace kivo::test
