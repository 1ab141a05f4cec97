// Shared set-up of the render-view tests: views made on the main queue and
// waited for until their framebuffer exists, drawing a picture and waiting
// for it to reach the layer, and a recorder of the view's events.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "net/json/json.h"
#include "pipeline/render_view_pictures.h"
#include "pipeline/zvc_render_view.h"
#include "platform/dispatch_queue.h"
#include "video/codec/zvi_notify_delegate.h"

namespace kivo::test {

class EventRecorder : public zvmorvik::ZVINotifyDelegate {
 public:
  void onNotifyEvent(int32_t eventId, const json::Object& params) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.emplace_back(eventId, params);
  }
  size_t Count(int32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& e : events_) n += e.first == id;
    return n;
  }
  json::Object Last(int32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->first == id) return it->second;
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int32_t, json::Object>> events_;
};

class RenderViewTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static void OnMain(const std::function<void()>& f) { platform::DispatchQueue::Main().SyncRun(f); }
  // A remote view (GL state at once) whose framebuffer is ready.
  std::shared_ptr<zvmorvik::ZVCRenderView> MakeView(zvmorvik::CGRect frame);
  // Queues the picture and waits until a new picture reaches the layer.
  ::testing::AssertionResult Draw(const std::shared_ptr<zvmorvik::ZVCRenderView>& view,
                                  const platform::CMSampleBufferRef& sample);
  // Queues the picture and waits for the drain it started to finish.
  void Consume(const std::shared_ptr<zvmorvik::ZVCRenderView>& view, const platform::CMSampleBufferRef& sample);
  // Runs everything queued on the shared render queue so far.
  static void FlushRenderQueue();
  static std::shared_ptr<const zvmorvik::ZVCImage> Contents(const std::shared_ptr<zvmorvik::ZVCRenderView>& view) {
    return view->layerContents();
  }
  // Destroys a view on the main queue.
  void Destroy(std::shared_ptr<zvmorvik::ZVCRenderView>& view);

  std::vector<std::shared_ptr<zvmorvik::ZVCRenderView>> views_;
  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
};

}  // namespace kivo::test
