/*
 * Routes each call on the group to one of three member sets: the terminal filter for output, the
 * initial filters for input, and the full list for forced sizes. These sets are independent, so
 * adding a filter to the list makes it neither initial nor terminal. Set the terminal filter
 * before attaching targets, because output calls made without one are dropped and not replayed
 * later.
 */
#include "video/capture/gpu/zvc_filter_group.h"

namespace zvmorvik {

// A null filter is dropped, so loops over the list can dereference each entry. A filter added
// twice is listed twice.
void ZVCFilterGroup::addFilter(const ZVCFilterRef& filter) {
  if (filter) filters_.push_back(filter);
}

ZVCFilterRef ZVCFilterGroup::filterAtIndex(uint64_t index) const {
  return index < filters_.size() ? filters_[index] : nullptr;
}

void ZVCFilterGroup::addTarget(const ZVCInputRef& target, int64_t textureLocation) {
  if (terminalFilter_) terminalFilter_->addTarget(target, textureLocation);
}

void ZVCFilterGroup::removeTarget(const ZVCInputRef& target) {
  if (terminalFilter_) terminalFilter_->removeTarget(target);
}

void ZVCFilterGroup::removeAllTargets() {
  if (terminalFilter_) terminalFilter_->removeAllTargets();
}

std::vector<ZVCInputRef> ZVCFilterGroup::targets() {
  return terminalFilter_ ? terminalFilter_->targets() : std::vector<ZVCInputRef>();
}

void ZVCFilterGroup::setTargetToIgnoreForUpdates(const ZVCInput* target) {
  if (terminalFilter_) terminalFilter_->setTargetToIgnoreForUpdates(target);
}

void ZVCFilterGroup::setFrameProcessingCompletionBlock(CompletionBlock block) {
  if (terminalFilter_) terminalFilter_->setFrameProcessingCompletionBlock(std::move(block));
}

ZVCOutput::CompletionBlock ZVCFilterGroup::frameProcessingCompletionBlock() const {
  return terminalFilter_ ? terminalFilter_->frameProcessingCompletionBlock() : CompletionBlock();
}

void ZVCFilterGroup::useNextFrameForImageCapture() {
  if (terminalFilter_) terminalFilter_->useNextFrameForImageCapture();
}

ZVCImageRef ZVCFilterGroup::newCGImageFromCurrentlyProcessedOutput() {
  return terminalFilter_ ? terminalFilter_->newCGImageFromCurrentlyProcessedOutput() : nullptr;
}

// Reaches each listed filter, not only the initial ones, so a filter that was wired in but never
// added keeps its own size.
void ZVCFilterGroup::forceProcessingAtSize(ZVCSize size) {
  for (const auto& f : filters_) f->forceProcessingAtSize(size);
}

void ZVCFilterGroup::forceProcessingAtSizeRespectingAspectRatio(ZVCSize size) {
  for (const auto& f : filters_) f->forceProcessingAtSizeRespectingAspectRatio(size);
}

void ZVCFilterGroup::newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) {
  for (const auto& f : initialFilters_) {
    // Only the frame signal is withheld from this filter; framebuffer, size and rotation still
    // reach it, so its inputs stay current.
    if (f == inputFilterToIgnoreForUpdates_) continue;
    f->newFrameReadyAtTime(time, index);
  }
}

void ZVCFilterGroup::setInputFramebuffer(const ZVCFramebufferRef& framebuffer, int64_t index) {
  for (const auto& f : initialFilters_) f->setInputFramebuffer(framebuffer, index);
}

void ZVCFilterGroup::setInputSize(ZVCSize size, int64_t index) {
  for (const auto& f : initialFilters_) f->setInputSize(size, index);
}

void ZVCFilterGroup::setInputRotation(uint64_t mode, int64_t index) {
  for (const auto& f : initialFilters_) f->setInputRotation(mode, index);
}

void ZVCFilterGroup::setCurrentlyReceivingMonochromeInput(bool on) {
  for (const auto& f : initialFilters_) f->setCurrentlyReceivingMonochromeInput(on);
}

void ZVCFilterGroup::endProcessing() {
  // Passes the end on once, even if several upstream sources report it. The flag is not cleared
  // here.
  if (isEndProcessing_) return;
  isEndProcessing_ = true;
  for (const auto& f : initialFilters_) f->endProcessing();
}

// One initial filter that needs colour makes the whole group ask for colour. With no initial
// filters the answer is true.
bool ZVCFilterGroup::wantsMonochromeInput() {
  for (const auto& f : initialFilters_) {
    if (!f->wantsMonochromeInput()) return false;
  }
  return true;
}

}  // namespace zvmorvik
