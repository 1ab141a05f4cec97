// The shared GL context: its reference count and life, the ES2 fall-back,
// the render queue's inline rule and availability by app state.
#include <gtest/gtest.h>

#include <thread>

#include "pipeline/render_view_fixture.h"
#include "pipeline/zvc_open_gl_context.h"
#include "platform/app_activation.h"
#include "platform/application.h"
#include "support/log_lines.h"
#include "support/test_support.h"

namespace kivo::test {
namespace {

using namespace kivo::platform;
using zvmorvik::CGRect;
using zvmorvik::ZVCOpenGLContext;

// The tests work on one shared instance, so a reference left behind by one would show in the next;
// the tests that count from zero assert 0 before they start.
ZVCOpenGLContext& Shared() { return ZVCOpenGLContext::sharedInstance(); }

using OpenGLContextTest = RenderViewTest;

// Follows the count through 0, 2, 1, 0 and back to 1, and checks at each stop whether the context
// lives.
TEST_F(OpenGLContextTest, LastViewDropsTheContextAndTheNextViewMakesANewOne) {
  ASSERT_EQ(Shared().referenceCount(), 0);
  auto first = MakeView(CGRect{{0, 0}, {16, 16}});
  auto second = MakeView(CGRect{{0, 0}, {16, 16}});
  EXPECT_EQ(Shared().referenceCount(), 2);
  // Held weakly on purpose: a strong pointer here would keep the context alive, and the expiry
  // check below could not pass.
  std::weak_ptr<EAGLContext> original = Shared().openGLContext();
  ASSERT_FALSE(original.expired());
  EXPECT_EQ(first->curContext(), original.lock());
  EXPECT_EQ(second->curContext(), original.lock());

  // Any share of the views that the fixture's list holds has to go first, so that it does not keep
  // a destroyed view alive.
  views_.clear();
  Destroy(first);
  EXPECT_EQ(Shared().referenceCount(), 1);
  EXPECT_EQ(Shared().openGLContext(), original.lock());
  Destroy(second);
  EXPECT_EQ(Shared().referenceCount(), 0);
  EXPECT_EQ(Shared().openGLContext(), nullptr);
  // Once the views' teardown ran on the render queue, nothing holds it.
  FlushRenderQueue();
  // Polled, since the last strong pointer may be let go on another thread.
  EXPECT_TRUE(WaitUntil([&] { return original.expired(); }));

  auto third = MakeView(CGRect{{0, 0}, {16, 16}});
  EXPECT_EQ(Shared().referenceCount(), 1);
  ASSERT_NE(Shared().openGLContext(), nullptr);
  // A real draw shows that the new context works, beyond being non-null.
  EXPECT_TRUE(Draw(third, MakeSample(16, 16, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, Flat({90, 128, 128}))));
}

TEST_F(OpenGLContextTest, DecreaseAtZeroStaysZero) {
  ASSERT_EQ(Shared().referenceCount(), 0);
  // Were the count to fall to -1 here, the increase below would bring it to 0 and not to 1.
  Shared().decreaseReference();
  EXPECT_EQ(Shared().referenceCount(), 0);
  Shared().increaseReference();
  EXPECT_EQ(Shared().referenceCount(), 1);
  // A bare reference makes the context; no view is needed.
  EXPECT_NE(Shared().openGLContext(), nullptr);
  Shared().decreaseReference();
  Shared().decreaseReference();
  EXPECT_EQ(Shared().referenceCount(), 0);
  EXPECT_EQ(Shared().openGLContext(), nullptr);
}

TEST_F(OpenGLContextTest, WithoutES3TheContextIsES2AndStillDraws) {
  // The switch is static and matters while the view makes its context, so it is put back straight
  // after.
  EAGLContext::setApiDisabledForTesting(EAGLRenderingAPI::kOpenGLES3, true);
  auto view = MakeView(CGRect{{0, 0}, {32, 32}});
  EAGLContext::setApiDisabledForTesting(EAGLRenderingAPI::kOpenGLES3, false);
  EXPECT_EQ(LogLines::Count("Switch to OpenGLES 2.0 context"), 1u);
  ASSERT_NE(view->curContext(), nullptr);
  EXPECT_EQ(view->curContext()->API(), EAGLRenderingAPI::kOpenGLES2);
  // Padded rows (30 pixels in 64-byte rows) upload right in ES2 too.
  const Yuv colour{81, 90, 240};
  ASSERT_TRUE(Draw(view, MakeSample(30, 30, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, Flat(colour))));
  const Rgb got = PixelAt(*Contents(view), 16, 16);
  const Rgb want = ReferenceRgb(colour, true);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 2);
}

TEST_F(OpenGLContextTest, WithoutAnyContextViewsDrawNothing) {
  EAGLContext::setApiDisabledForTesting(EAGLRenderingAPI::kOpenGLES3, true);
  EAGLContext::setApiDisabledForTesting(EAGLRenderingAPI::kOpenGLES2, true);
  std::shared_ptr<zvmorvik::ZVCRenderView> view;
  // Made directly on the main thread, so the view has to be added to the fixture's list by hand.
  OnMain([&] { view = zvmorvik::ZVCRenderView::initRemoteViewWithFrame(CGRect{{0, 0}, {16, 16}}); });
  views_.push_back(view);
  // Both APIs are allowed again before the sample goes in, so the zero presents below show that
  // drawing does not make up for the failed creation.
  EAGLContext::setApiDisabledForTesting(EAGLRenderingAPI::kOpenGLES3, false);
  EAGLContext::setApiDisabledForTesting(EAGLRenderingAPI::kOpenGLES2, false);
  EXPECT_EQ(LogLines::Count("Failed to initialize OpenGLES 2.0 context"), 1u);
  Consume(view, MakeSample(16, 16, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, Flat({90, 128, 128})));
  // Without the flush a count of 0 could just mean that the draw had not run yet.
  FlushRenderQueue();
  EXPECT_EQ(view->presentCount(), 0u);
}

TEST_F(OpenGLContextTest, SyncRunFromTheRenderQueueRunsInline) {
  std::promise<std::vector<int>> order;
  Shared().runAsyncOnRenderQueue([&] {
    std::vector<int> steps;
    const auto outer = std::this_thread::get_id();
    steps.push_back(1);
    // A sync run that queued its block from the queue itself would wait for itself for ever, so it
    // has to run in place. -2 marks a wrong thread or queue.
    Shared().runSyncOnRenderQueue([&] {
      steps.push_back(ZVCOpenGLContext::isOnRenderQueue() && std::this_thread::get_id() == outer ? 2 : -2);
    });
    steps.push_back(3);
    // Were this block queued, the steps handed over below would be 1, 2, 3, 5, and its reference
    // to `steps` would outlive the vector.
    Shared().runAsyncOnRenderQueue([&] { steps.push_back(4); });  // inline too
    steps.push_back(5);
    order.set_value(steps);
  });
  auto future = order.get_future();
  // The bounded wait reports a deadlock in the block as a failure, where a plain get() would hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(ZVCOpenGLContext::isOnRenderQueue());
  // From another thread the block runs on the queue, serialised with it.
  bool ran = false;
  Shared().runSyncOnRenderQueue([&] { ran = ZVCOpenGLContext::isOnRenderQueue(); });
  EXPECT_TRUE(ran);
}

TEST_F(OpenGLContextTest, ResigningActiveMakesItUnavailableEvenInTheForeground) {
  ASSERT_TRUE(Shared().isAvailable());
  SetApplicationState(ApplicationState::kInactive);
  // Polled, as the state change may reach the context later than the call that makes it.
  ASSERT_TRUE(WaitUntil([] { return !Shared().isAvailable(); }));
  EXPECT_TRUE(zvmorvik::ZVCAppActivationMonitor::isAppInForeground());
  SetApplicationState(ApplicationState::kActive);
  EXPECT_TRUE(WaitUntil([] { return Shared().isAvailable(); }));
}

TEST_F(OpenGLContextTest, GLWorkLeavesTheCallersContextCurrent) {
  auto view = MakeView(CGRect{{0, 0}, {16, 16}});
  auto mine = EAGLContext::Create(EAGLRenderingAPI::kOpenGLES3);
  // The current context belongs to the calling thread, so the calls below run with a foreign
  // context in place and must put it back if they switch.
  ASSERT_TRUE(EAGLContext::setCurrentContext(mine));
  view->setRenderable(true);
  view->pauseRenderLocalView();
  Shared().stopGlContext();
  EXPECT_EQ(EAGLContext::currentContext(), mine);
  EAGLContext::setCurrentContext(nullptr);
}

}  // namespace
}  // namespace kivo::test
