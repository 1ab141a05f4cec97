// The remote stream controller's picture road: the bound view, the host's
// custom renderer, rotation, snapshots, the painted time code behind lag
// detection, and what stopping and unbinding leave behind.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>

#include "base/time/zvc_clock.h"
#include "base/time/zvc_time.h"
#include "pipeline/render_view_fixture.h"
#include "pipeline/zvc_render_and_dec.h"
#include "pipeline/zvc_render_stats.h"
#include "platform/media/core_video.h"
#include "support/test_support.h"

namespace kivo::test {
namespace {

using zvmorvik::CGRect;
using zvmorvik::ZVCRenderAndDec;
using zvmorvik::ZVCRenderView;
using zvmorvik::ZVView;

// Takes decoded pictures through ZVCRenderAndDec to a ZVCRenderView inside a host view and checks
// who draws, rotates, counts and reports them. The controller tests bind a view, hand pictures
// straight to onDecodeFrame, and poll for results that depend on the view's own queue. A host
// renderer may see a picture first, and its answer settles whether the view draws it. The last
// test needs no controller: it paints and reads the lag time code on a plain row of bytes.
class CustomRenderer : public zvmorvik::ZVICustomRenderDelegate {
 public:
  using zvmorvik::ZVICustomRenderDelegate::onCustomRender;
  std::optional<bool> onCustomRender(const platform::CVPixelBufferRef& pixelBuffer) override {
    ++oneArgCalls;
    lastPixels = pixelBuffer;
    return answer;
  }
  bool onCustomRender(ZVCRenderAndDec*, const platform::CMSampleBufferRef& sample, int64_t rotation,
                      uint64_t pts) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++fourArgCalls;
    lastSample = sample;
    lastRotation = rotation;
    lastPts = pts;
    return true;  // ignored by the controller
  }
  // Empty stands for a host that does not implement the one-argument form, and the controller then
  // calls the four-argument one. True keeps the picture from the view; false lets the view draw
  // it.
  std::optional<bool> answer;
  std::atomic<int> oneArgCalls{0};
  std::atomic<int> fourArgCalls{0};
  std::mutex mutex;
  platform::CVPixelBufferRef lastPixels;
  platform::CMSampleBufferRef lastSample;
  int64_t lastRotation = -1;
  uint64_t lastPts = 0;
};

class ControllerViewTest : public RenderViewTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first and, in TearDown, taken down last, after the controller has
    // been released.
    RenderViewTest::SetUp();
    controller_ = std::make_shared<ZVCRenderAndDec>();
    controller_->init();
    controller_->setID("9108");
    controller_->setNotifyDelegate(events_);
    host_ = std::make_shared<ZVView>(CGRect{{0, 0}, {320, 180}});
  }
  void TearDown() override {
    controller_->stopVideo();
    controller_->decodeQueue()->Sync([] {}).wait();
    controller_->removeRender();
    OnMain([] {});
    // Views still held are handed to the base fixture's list before its own TearDown runs.
    if (auto view = controller_->renderView()) views_.push_back(view);
    for (auto& v : bound_) views_.push_back(v);
    bound_.clear();
    controller_.reset();
    RenderViewTest::TearDown();
  }
  // Binds the host view and waits for the new view's framebuffer.
  std::shared_ptr<ZVCRenderView> Bind() {
    controller_->renderToView(host_, 0);
    OnMain([] {});
    auto view = controller_->renderView();
    // EXPECT with a manual return is used because gtest's ASSERT macros work only in functions
    // returning void.
    EXPECT_TRUE(view);
    if (!view) return nullptr;
    // Tests count presented pictures exactly, so no picture should be sent before the view has a
    // framebuffer to draw into.
    EXPECT_TRUE(WaitUntil([&] { return view->isBufferSetup(); }));
    bound_.push_back(view);
    return view;
  }
  // Delivers a good picture, with code 0 and one value for both timestamps. The call runs on the
  // test thread, and tests read the host renderer's records as soon as it returns.
  void Decode(const platform::CMSampleBufferRef& sample, uint8_t rotation = 0, uint64_t pts = 40) {
    controller_->onDecodeFrame(sample, 1, 0, 0, pts, pts, rotation, 0);
  }
  static platform::CMSampleBufferRef Grey(int w = 320, int h = 180) {
    return MakeSample(w, h, platform::kCVPixelFormatType_420YpCbCr8Planar, Flat({128, 128, 128}));
  }

  std::shared_ptr<ZVCRenderAndDec> controller_;
  std::shared_ptr<ZVView> host_;
  std::vector<std::shared_ptr<ZVCRenderView>> bound_;
};

TEST_F(ControllerViewTest, BindingInsertsAViewThatDrawsAndReportsItsFirstFrame) {
  // The host gets a subview of its own first; otherwise inserting at index 0 and appending would
  // look the same.
  host_->addSubview(std::make_shared<ZVView>(CGRect{{0, 0}, {10, 10}}));
  auto view = Bind();
  ASSERT_TRUE(view);
  ASSERT_EQ(2u, host_->subviews().size());
  EXPECT_EQ(view, host_->subviews()[0]) << "inserted at index 0, below the host's own subview";
  EXPECT_EQ(18u, view->autoresizingMask());
  EXPECT_EQ(view->bounds().size, host_->bounds().size);
  Decode(Grey());
  ASSERT_TRUE(WaitUntil([&] { return view->presentCount() > 0; }));
  // The first-frame event, like the frame count below, may arrive after the picture was presented,
  // so each is waited for separately.
  ASSERT_TRUE(WaitUntil([&] { return events_->Count(2003) == 1; }));
  EXPECT_EQ("9108", events_->Last(2003)["ID"].ToString()) << "view events pass the controller";
  EXPECT_TRUE(WaitUntil([&] { return controller_->renderStats()->frameCount == 1; })) << "counted by the view";

  // Binding nothing only removes the old view.
  controller_->renderToView(nullptr, 0);
  OnMain([] {});
  EXPECT_FALSE(controller_->renderView());
  // The one left is the host's own subview, so only the controller's view was taken out.
  EXPECT_EQ(1u, host_->subviews().size());
}

// One possible answer of the host renderer, with whether the view then draws and how often the
// four-argument form is called.
struct CustomCase {
  const char* name;
  std::optional<bool> answer;  // of the one-argument form
  bool drawn;
  int fourArgCalls;
};

class ControllerCustomRenderTest : public ControllerViewTest, public ::testing::WithParamInterface<CustomCase> {};

TEST_P(ControllerCustomRenderTest, TheHostDecidesWhetherTheViewDraws) {
  const CustomCase c = GetParam();
  auto renderer = std::make_shared<CustomRenderer>();
  renderer->answer = c.answer;
  controller_->setCustomRenderDelegate(renderer);
  controller_->setRotation(3);
  auto view = Bind();
  ASSERT_TRUE(view);
  // The sample is kept so that the image given to the renderer can be compared by identity.
  const auto sample = Grey();
  Decode(sample, 2, 1234);
  EXPECT_EQ(1, renderer->oneArgCalls.load());
  EXPECT_EQ(platform::CMSampleBufferGetImageBuffer(sample), renderer->lastPixels);
  EXPECT_EQ(c.fourArgCalls, renderer->fourArgCalls.load());
  if (c.fourArgCalls) {
    std::lock_guard<std::mutex> lock(renderer->mutex);
    EXPECT_EQ(1, renderer->lastRotation) << "(3 + 2) mod 4";
    EXPECT_EQ(1234u, renderer->lastPts);
    ASSERT_TRUE(renderer->lastSample);
    EXPECT_NE(sample, renderer->lastSample) << "with a view the host gets its own record";
    EXPECT_EQ(sample->imageBuffer, renderer->lastSample->imageBuffer);
  }
  // The first picture is reported once either way.
  EXPECT_NE(0, controller_->intValueForKey(5005));
  if (c.drawn) {
    EXPECT_TRUE(WaitUntil([&] { return view->presentCount() == 1 && events_->Count(2003) == 1; }));
  } else {
    // Polling cannot prove that nothing happens, so both queues are flushed before the counts are
    // expected to be zero.
    view->renderQueue()->Flush();
    FlushRenderQueue();
    EXPECT_EQ(0u, view->presentCount());
    EXPECT_EQ(0u, events_->Count(2003)) << "no view draw: the controller reports the first frame";
    EXPECT_EQ(1, controller_->renderStats()->frameCount) << "counted by the controller instead";
  }
}

// Any real answer, true or false, rules out the four-argument call. Only the empty one leads to
// it, and the view draws in that case too.
INSTANTIATE_TEST_SUITE_P(Cases, ControllerCustomRenderTest,
                         ::testing::Values(CustomCase{"consumed", true, false, 0},
                                           CustomCase{"declined", false, true, 0},
                                           CustomCase{"not_implemented", std::nullopt, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerViewTest, FrameRotationAddsToTheControllerRotation) {
  controller_->setRotation(3);
  auto view = Bind();
  ASSERT_TRUE(view);
  EXPECT_EQ(3, view->rotation());
  controller_->onDecodeFrame(nullptr, 1, 0, 0, 0, 0, 1, zvmorvik::kVideoDecodeErrDecodeFailed);
  EXPECT_EQ(0, view->rotation()) << "(3 + 1) mod 4, applied even to a failed picture";
  Decode(Grey(), 2);
  EXPECT_EQ(1, view->rotation());
  // Adding 4 to the controller's 3 would give 7 mod 4 = 3, and falling back to the controller's
  // own rotation would also give 3. Staying at 1 shows that the value was ignored.
  Decode(Grey(), 4);
  EXPECT_EQ(1, view->rotation()) << "a frame rotation of 4 or more changes nothing";
}

TEST_F(ControllerViewTest, StopKeepsTheLastPictureOnlyWhenAsked) {
  // Video is started so that there is a decoder whose removal can be checked after the stop.
  controller_->startVideo();
  auto view = Bind();
  ASSERT_TRUE(view);
  Decode(Grey());
  ASSERT_TRUE(WaitUntil([&] { return view->presentCount() == 1; }));
  // Ends decoding but leaves the bound view in the host with its last picture in the layer.
  controller_->stopKeepLastFrame(true);
  OnMain([] {});
  EXPECT_EQ(view, controller_->renderView());
  EXPECT_EQ(1u, host_->subviews().size());
  EXPECT_TRUE(view->layerContents());
  EXPECT_FALSE(controller_->videoDecoder());

  // A plain stop after the keeping one must still remove the view.
  controller_->stop();
  OnMain([] {});
  EXPECT_FALSE(controller_->renderView());
  EXPECT_TRUE(host_->subviews().empty());
}

TEST_F(ControllerViewTest, UnboundPicturesAreNeitherDrawnNorCountedButStillHandedOut) {
  auto renderer = std::make_shared<CustomRenderer>();
  controller_->setCustomRenderDelegate(renderer);
  auto view = Bind();
  ASSERT_TRUE(view);
  Decode(Grey());
  ASSERT_TRUE(WaitUntil([&] { return view->presentCount() == 1 && controller_->renderStats()->frameCount == 1; }));
  const int64_t counted = 1;

  // The test keeps its own reference to the view, so its present count can still be read after the
  // unbinding.
  controller_->removeRender();
  OnMain([] {});
  EXPECT_TRUE(host_->subviews().empty());
  // A promise cannot be copied but a std::function's target must be, so the promise is shared.
  // This also keeps it alive until the callback has run.
  auto snapshot = std::make_shared<std::promise<std::shared_ptr<zvmorvik::ZVCImage>>>();
  controller_->snapshotFrom(0, [snapshot](std::shared_ptr<zvmorvik::ZVCImage> image) { snapshot->set_value(image); });
  // These pictures are 160 wide where the earlier one was 320, so the width checked below shows
  // that the snapshot came from a picture decoded after the request.
  Decode(Grey(160, 90));
  Decode(Grey(160, 90));
  FlushRenderQueue();
  EXPECT_EQ(1u, view->presentCount()) << "not drawn";
  EXPECT_EQ(counted, controller_->renderStats()->frameCount) << "not counted";
  // One call while the view was bound and two after it was removed.
  EXPECT_EQ(3, renderer->fourArgCalls.load()) << "custom rendering goes on";
  auto future = snapshot->get_future();
  ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(20)));
  auto image = future.get();
  ASSERT_TRUE(image);
  EXPECT_EQ(160, image->width);

  // A view snapshot without a view completes at once with nothing.
  bool answered = false;
  // Capturing a local by reference works here because the callback runs before snapshotFrom
  // returns, as the next line checks.
  controller_->snapshotFrom(1, [&](std::shared_ptr<zvmorvik::ZVCImage> none) { answered = !none; });
  EXPECT_TRUE(answered);

  auto again = Bind();
  ASSERT_TRUE(again);
  Decode(Grey());
  EXPECT_TRUE(WaitUntil([&] { return again->presentCount() == 1; }));
  // The count goes on from 1 to 2, so unbinding neither reset it nor added the two undrawn
  // pictures.
  EXPECT_TRUE(WaitUntil([&] { return controller_->renderStats()->frameCount == counted + 1; }));
}

TEST_F(ControllerViewTest, LagIsMeasuredFromThePaintedTimeCode) {
  controller_->setEnableLagDetection(true);
  auto view = Bind();
  ASSERT_TRUE(view);
  auto picture = MakePicture(320, 180, platform::kCVPixelFormatType_420YpCbCr8Planar, Flat({128, 128, 128}));
  // The code is painted into the luma plane with a time 120 ms in the past. The measured lag is
  // therefore at least 120, plus however long the test takes to reach the decoder call.
  ZVCRenderAndDec::paintTimeCode(picture->planeAddress(0), 320, zvf_getutctick() - 120);
  Decode(MakeSample(picture));
  const int64_t lag = controller_->intValueForKey(6014);
  EXPECT_GE(lag, 120);
  EXPECT_LT(lag, 5000);
  // The view may still be drawing the picture on its own queue.
  EXPECT_TRUE(WaitUntil([&] { return picture->lockCount() == 0; })) << "every lock undone";

  // Too small to hold the bars: no value.
  controller_->setStatusValue(int64_t{777}, 6014);
  Decode(MakeSample(200, 120, platform::kCVPixelFormatType_420YpCbCr8Planar, Flat({235, 128, 128})));
  EXPECT_EQ(777, controller_->intValueForKey(6014));
  controller_->setEnableLagDetection(false);
  // Switching detection off replaces the marker with -1, so an old lag is not reported.
  EXPECT_EQ(-1, controller_->intValueForKey(6014));
}

TEST_F(ControllerViewTest, DirectFramesPrepareTheDecoderOnlyWithAView) {
  auto frame = std::make_shared<zvmorvik::ZVSFrame>();
  frame->codecId = 1;
  controller_->onNALAvaliable(frame);
  EXPECT_FALSE(controller_->videoDecoder()) << "no view: nothing";
  ASSERT_TRUE(Bind());
  // The same frame that did nothing without a view now creates a decoder, and its codec id 1
  // selects H.265.
  controller_->onNALAvaliable(frame);
  EXPECT_TRUE(controller_->videoDecoder());
  EXPECT_TRUE(controller_->isH265()) << "switched to the frame's codec";
}

TEST(TimeCode, LagWrapsAtMidnightAndNeedsARow) {
  zvmorvik::FakeClock clock;
  zvmorvik::SetClockSourceForTesting(&clock);
  const int64_t day = 86400000;
  // Rounds the fake start time up to the next midnight, so the cases can be placed on either side
  // of a day change.
  const int64_t midnight = (zvmorvik::FakeClock::kStartUtcMs / day + 1) * day;
  // The code holds only a time of day. In the second case 170 - 86399970 = -86399800, and adding
  // one day of 86400000 gives 200.
  struct Case {
    int64_t paintedAt;
    int64_t now;
    int64_t lag;
  } cases[] = {
      {midnight - 5000, midnight - 4750, 250},  // same day
      {midnight - 30, midnight + 170, 200},     // the code is from yesterday
      {midnight + 10, midnight + 10, 0},
  };
  std::vector<uint8_t> row(640);
  for (const Case& c : cases) {
    ZVCRenderAndDec::paintTimeCode(row.data(), row.size(), static_cast<uint64_t>(c.paintedAt));
    // Painting is given its time as an argument while reading takes the current time from the
    // clock, so the two can be set apart.
    clock.SetUtcMs(c.now);
    EXPECT_EQ(c.lag, ZVCRenderAndDec::findLagFromBuffer(row.data(), row.size()).value_or(-1)) << c.now - midnight;
  }
  EXPECT_FALSE(ZVCRenderAndDec::findLagFromBuffer(nullptr, 640));
  // The row still holds a readable code from the last case, so it is the length of 47 that gets it
  // refused.
  EXPECT_FALSE(ZVCRenderAndDec::findLagFromBuffer(row.data(), 47));
  // The clock is a local variable, so it must be uninstalled before the test returns.
  zvmorvik::SetClockSourceForTesting(nullptr);
}

}  // namespace
}  // namespace kivo::test
