#include "pipeline/render_view_fixture.h"

#include <future>

#include "pipeline/zvc_open_gl_context.h"
#include "platform/app_activation.h"
#include "platform/application.h"
#include "support/log_lines.h"
#include "support/test_support.h"

namespace kivo::test {

using zvmorvik::ZVCOpenGLContext;

void RenderViewTest::SetUp() {
  zvf_log_set_hooker(&LogLines::Hook);
  LogLines::Clear();
  zvmorvik::ZVCAppActivationMonitor::start();
  ASSERT_TRUE(WaitUntil([] { return ZVCOpenGLContext::sharedInstance().isAvailable(); }));
}

void RenderViewTest::TearDown() {
  for (auto& view : views_) Destroy(view);
  views_.clear();
  FlushRenderQueue();
  // A drain still finishing may hold its view a moment longer; every view
  // gives its context reference back when it goes.
  EXPECT_TRUE(WaitUntil([] { return ZVCOpenGLContext::sharedInstance().referenceCount() == 0; }));
  if (platform::CurrentApplicationState() != platform::ApplicationState::kActive) {
    platform::SetApplicationState(platform::ApplicationState::kActive);
    WaitUntil([] { return ZVCOpenGLContext::sharedInstance().isAvailable(); });
  }
  zvf_log_set_hooker(nullptr);
}

std::shared_ptr<zvmorvik::ZVCRenderView> RenderViewTest::MakeView(zvmorvik::CGRect frame) {
  std::shared_ptr<zvmorvik::ZVCRenderView> view;
  OnMain([&] { view = zvmorvik::ZVCRenderView::initRemoteViewWithFrame(frame); });
  view->setNotifyDelegate(events_);
  EXPECT_TRUE(WaitUntil([&] { return view->isBufferSetup(); }));
  views_.push_back(view);
  return view;
}

::testing::AssertionResult RenderViewTest::Draw(const std::shared_ptr<zvmorvik::ZVCRenderView>& view,
                                                const platform::CMSampleBufferRef& sample) {
  // A call that joins a running drain gets no completion of its own: start
  // from an idle view.
  if (!WaitUntil([&] { return !view->isRendering(); })) return ::testing::AssertionFailure() << "view never idle";
  const uint64_t before = view->presentCount();
  view->renderFrame(sample);
  if (WaitUntil([&] { return view->presentCount() > before; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "picture never reached the layer";
}

void RenderViewTest::Consume(const std::shared_ptr<zvmorvik::ZVCRenderView>& view,
                             const platform::CMSampleBufferRef& sample) {
  ASSERT_TRUE(WaitUntil([&] { return !view->isRendering(); }));
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  view->renderFrame(sample, [done] { done->set_value(); });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

void RenderViewTest::FlushRenderQueue() { ZVCOpenGLContext::sharedInstance().renderQueue()->Flush(); }

void RenderViewTest::Destroy(std::shared_ptr<zvmorvik::ZVCRenderView>& view) {
  if (!view) return;
  // Let the view's drain let go of it first, so that the view goes here, on
  // the main queue, and not later on its drain thread (perhaps while the
  // test program already exits).
  WaitUntil([&] { return !view->isRendering(); });
  view->renderQueue()->Flush();
  OnMain([&] { view.reset(); });
}

}  // namespace kivo::test
