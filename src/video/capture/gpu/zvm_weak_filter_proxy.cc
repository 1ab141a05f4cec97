/*
 * Passes frame-target calls on to a weakly held filter, with their arguments and frame index
 * unchanged. A call first turns target_ into a local shared pointer, so a filter that was alive at
 * that moment stays alive until the forwarded call has returned, even if its last other owner lets
 * go meanwhile. No state changes here after construction, which is why the proxy needs no lock of
 * its own.
 */
#include "video/capture/gpu/zvm_weak_filter_proxy.h"

namespace zvmorvik {

ZVMWeakFilterProxy::ZVMWeakFilterProxy(std::weak_ptr<ZVCInput> target,
                                       std::shared_ptr<const ZVMTargetClass> targetClass)
    : target_(std::move(target)), targetClass_(std::move(targetClass)) {}

// Reads the kept class record and not the filter, so nothing is locked; a proxy built with a null
// record answers false for every selector.
bool ZVMWeakFilterProxy::respondsToSelector(ZVCInputSelector selector) const {
  return targetClass_ && targetClass_->respondsToSelector(selector);
}

void ZVMWeakFilterProxy::newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) {
  if (auto t = target_.lock()) t->newFrameReadyAtTime(time, index);
}

void ZVMWeakFilterProxy::setInputFramebuffer(const ZVCFramebufferRef& framebuffer, int64_t index) {
  if (auto t = target_.lock()) t->setInputFramebuffer(framebuffer, index);
}

int64_t ZVMWeakFilterProxy::nextAvailableTextureIndex() {
  auto t = target_.lock();
  return t ? t->nextAvailableTextureIndex() : 0;
}

void ZVMWeakFilterProxy::setInputSize(ZVCSize size, int64_t index) {
  if (auto t = target_.lock()) t->setInputSize(size, index);
}

void ZVMWeakFilterProxy::setInputRotation(uint64_t mode, int64_t index) {
  if (auto t = target_.lock()) t->setInputRotation(mode, index);
}

ZVCSize ZVMWeakFilterProxy::maximumOutputSize() {
  auto t = target_.lock();
  return t ? t->maximumOutputSize() : ZVCSize{};
}

void ZVMWeakFilterProxy::endProcessing() {
  if (auto t = target_.lock()) t->endProcessing();
}

bool ZVMWeakFilterProxy::shouldIgnoreUpdatesToThisTarget() {
  auto t = target_.lock();
  return t && t->shouldIgnoreUpdatesToThisTarget();
}

bool ZVMWeakFilterProxy::enabled() {
  auto t = target_.lock();
  return t && t->enabled();
}

bool ZVMWeakFilterProxy::wantsMonochromeInput() {
  auto t = target_.lock();
  return t && t->wantsMonochromeInput();
}

void ZVMWeakFilterProxy::setCurrentlyReceivingMonochromeInput(bool on) {
  if (auto t = target_.lock()) t->setCurrentlyReceivingMonochromeInput(on);
}

}  // namespace zvmorvik
