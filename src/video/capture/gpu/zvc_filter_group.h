// ZVCFilterGroup: a small chain of filters packaged as one graph node. It
// renders nothing itself: input goes to its initial filters, and everything
// about output (targets, completion block, image capture) goes to its
// terminal filter. Whoever builds the group (its subclass) wires the
// members; the group only lists them.
//
// Threading: as every graph node, used on the GL queue (target-list changes
// may come from one controlling thread, as for ZVCOutput).
#pragma once

#include <memory>
#include <vector>

#include "video/capture/gpu/zvc_filter.h"

namespace zvmorvik {

class ZVCFilterGroup : public ZVCOutput, public ZVCInput {
 public:
  ZVCFilterGroup() = default;
  ~ZVCFilterGroup() override = default;

  void addFilter(const ZVCFilterRef& filter);
  ZVCFilterRef filterAtIndex(uint64_t index) const;
  uint64_t filterCount() const { return filters_.size(); }

  // Output side, forwarded to the terminal filter (nothing without one).
  using ZVCOutput::addTarget;
  void addTarget(const ZVCInputRef& target, int64_t textureLocation) override;
  void removeTarget(const ZVCInputRef& target) override;
  void removeAllTargets() override;
  std::vector<ZVCInputRef> targets() override;
  void setTargetToIgnoreForUpdates(const ZVCInput* target) override;
  void setFrameProcessingCompletionBlock(CompletionBlock block) override;
  CompletionBlock frameProcessingCompletionBlock() const override;
  void useNextFrameForImageCapture() override;
  ZVCImageRef newCGImageFromCurrentlyProcessedOutput() override;
  void forceProcessingAtSize(ZVCSize size) override;
  void forceProcessingAtSizeRespectingAspectRatio(ZVCSize size) override;

  // Input side, forwarded to the initial filters.
  void newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) override;
  void setInputFramebuffer(const ZVCFramebufferRef& framebuffer, int64_t index) override;
  void setInputSize(ZVCSize size, int64_t index) override;
  void setInputRotation(uint64_t mode, int64_t index) override;
  void setCurrentlyReceivingMonochromeInput(bool on) override;
  int64_t nextAvailableTextureIndex() override { return 0; }
  ZVCSize maximumOutputSize() override { return {}; }
  void endProcessing() override;
  bool wantsMonochromeInput() override;
  bool shouldIgnoreUpdatesToThisTarget() override { return shouldIgnoreUpdates(); }
  bool enabled() override { return isEnabled(); }

  const ZVCFilterRef& terminalFilter() const { return terminalFilter_; }
  void setTerminalFilter(ZVCFilterRef filter) { terminalFilter_ = std::move(filter); }
  const std::vector<ZVCFilterRef>& initialFilters() const { return initialFilters_; }
  void setInitialFilters(std::vector<ZVCFilterRef> filters) { initialFilters_ = std::move(filters); }
  const ZVCFilterRef& inputFilterToIgnoreForUpdates() const { return inputFilterToIgnoreForUpdates_; }
  void setInputFilterToIgnoreForUpdates(ZVCFilterRef filter) { inputFilterToIgnoreForUpdates_ = std::move(filter); }

 private:
  std::vector<ZVCFilterRef> filters_;
  bool isEndProcessing_ = false;
  ZVCFilterRef terminalFilter_;
  std::vector<ZVCFilterRef> initialFilters_;
  ZVCFilterRef inputFilterToIgnoreForUpdates_;
};

}  // namespace zvmorvik
