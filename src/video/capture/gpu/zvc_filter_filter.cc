/*
 * Swaps the lookup table picture on the video processing queue and applies the current mix level
 * before each draw, so a table change and a level change both take effect without rebuilding the
 * filter.
 */
#include "video/capture/gpu/zvc_filter_filter.h"

#include <utility>

#include "base/log/zvc_log.h"
#include "video/capture/gpu/zvc_context.h"
#include "video/capture/gpu/zvm_weak_filter_proxy.h"

#define ZVC_LOOKUP_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {

void ZVCFilterFilter::setFilterImage(std::shared_ptr<const BitmapImage> image) {
  // The call blocks until this has run, which is what allows it to capture the parameter by
  // reference and move from it.
  runZVCSynchronouslyOnVideoProcessingQueue([this, &image] {
    if (image == filterImagae_) return;
    filterImagae_ = std::move(image);
    if (lookupImageSource_) {
      lookupImageSource_->removeAllTargets();
      lookupImageSource_.reset();
    }
    if (!filterImagae_) return;
    auto self = std::static_pointer_cast<ZVCFilterFilter>(weak_from_this().lock());
    if (!self) {
      ZVC_LOOKUP_LOG(kLevelError, "lookup filter not owned by a shared pointer; table image ignored");
      return;
    }
    lookupImageSource_ = std::make_shared<ZVCPicture>(filterImagae_);
    lookupImageSource_->addTarget(ZVMWeakFilterProxy::proxyWithTarget(self), 1);
    // Must come after addTarget: this pushes the table to the targets attached by then.
    lookupImageSource_->processImage();
  });
}

void ZVCFilterFilter::newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) {
  setIntensity(mixDegree_.load());
  ZVCLookupFilter::newFrameReadyAtTime(time, index);
}

}  // namespace zvmorvik
