// The local preview's place in a host view: the controller's render view
// is made for the host view and inserted into it; a new host view (or
// none) takes the old render view out first.
#include "pipeline/zv_view.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "pipeline/zvc_render_view.h"

namespace zvmorvik {

void ZVCCaptureAndEnc::setPreviewParentView(const std::shared_ptr<ZVView>& view) {
  std::shared_ptr<ZVCRenderView> old;
  std::shared_ptr<ZVCRenderStats> stats;
  {
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    old = renderView_;
    stats = renderStats_;
  }
  if (old) {
    old->removeFromSuperview();
    old->setNotifyDelegate({});
  }
  std::shared_ptr<ZVCRenderView> preview;
  if (view) {
    preview = ZVCRenderView::initWithFrame(view->bounds());
    preview->setFocusable(enableTouchFocus_.load());
    preview->setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate>(weak_from_this()));
    preview->setRenderStats(stats);
    preview->setRenderMode(renderMode_.load());
    view->insertSubview(preview, 0);
  }
  setRenderView(std::move(preview));
}

std::shared_ptr<ZVCRenderView> ZVCCaptureAndEnc::previewView() {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  return renderView_;
}

}  // namespace zvmorvik
