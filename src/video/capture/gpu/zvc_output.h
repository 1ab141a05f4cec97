// The filter graph's two roles. ZVCOutput produces frames: an ordered list of
// targets, each with the texture index (input slot) it receives at, an output
// framebuffer, forced sizes, output texture options and image capture.
// ZVCInput consumes frames; every operation has an empty default.
//
// Threading: all graph calls run on the GL queue. Target-list changes run
// synchronously on the GL queue (in line when already there); the checks
// before them (already present, position) run on the caller's thread, so a
// node's targets are changed from the GL queue or one controlling thread.
// Targets are held strongly (std::shared_ptr); the target to ignore is kept
// as an identity only and never dereferenced.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/media/core_media.h"
#include "video/capture/gpu/zvc_framebuffer.h"

namespace zvmorvik {

using ZVCFrameTime = kivo::platform::CMTime;

// The eight turn-and-mirror modes of a target's input; values above 7 act
// as 0.
enum ZVCRotationMode : uint64_t {
  kZVCNoRotation = 0,
  kZVCRotateLeft = 1,
  kZVCRotateRight = 2,
  kZVCFlipVertical = 3,
  kZVCFlipHorizonal = 4,
  kZVCRotateRightFlipVertical = 5,
  kZVCRotateRightFlipHorizontal = 6,
  kZVCRotate180 = 7,
};

// Texture coordinates (s, t) of the quad corners (-1,-1) (1,-1) (-1,1)
// (1,1) for `mode`; t = 0 is the first stored input row.
const float* ZVCTextureCoordinatesForRotation(uint64_t mode);
// Whether `mode` swaps width and height (1, 2, 5 and 6).
bool ZVCRotationSwapsWidthAndHeight(uint64_t mode);
// The full-frame quad, a four-vertex triangle strip.
extern const float kZVCFullFrameVertices[8];

// A frame time is indefinite when both its valid and indefinite flags are set.
bool ZVCFrameTimeIsIndefinite(const ZVCFrameTime& time);

class ZVCInput {
 public:
  virtual ~ZVCInput() = default;
  virtual void newFrameReadyAtTime(const ZVCFrameTime& /*time*/, int64_t /*index*/) {}
  virtual void setInputFramebuffer(const ZVCFramebufferRef& /*framebuffer*/, int64_t /*index*/) {}
  virtual int64_t nextAvailableTextureIndex() { return 0; }
  virtual void setInputSize(ZVCSize /*size*/, int64_t /*index*/) {}
  virtual void setInputRotation(uint64_t /*mode*/, int64_t /*index*/) {}
  virtual ZVCSize maximumOutputSize() { return {}; }
  virtual void endProcessing() {}
  virtual bool shouldIgnoreUpdatesToThisTarget() { return false; }
  virtual bool enabled() { return false; }
  virtual bool wantsMonochromeInput() { return false; }
  virtual void setCurrentlyReceivingMonochromeInput(bool /*on*/) {}
};

using ZVCInputRef = std::shared_ptr<ZVCInput>;

class ZVCOutput {
 public:
  using CompletionBlock = std::function<void(ZVCOutput* source, const ZVCFrameTime& time)>;

  ZVCOutput();
  // Detaches every target (zero size, rotation 0).
  virtual ~ZVCOutput();
  ZVCOutput(const ZVCOutput&) = delete;
  ZVCOutput& operator=(const ZVCOutput&) = delete;

  virtual ZVCFramebufferRef framebufferForOutput();
  virtual void removeOutputFramebuffer();
  void setInputFramebufferForTarget(const ZVCInputRef& target, int64_t index);
  void notifyTargetsAboutNewOutputTexture();

  virtual std::vector<ZVCInputRef> targets();
  // Adds at the target's next free index; a target that asks to be ignored
  // becomes the target to ignore.
  void addTarget(const ZVCInputRef& target);
  virtual void addTarget(const ZVCInputRef& target, int64_t textureLocation);
  virtual void removeTarget(const ZVCInputRef& target);
  virtual void removeAllTargets();

  virtual void forceProcessingAtSize(ZVCSize /*size*/) {}
  virtual void forceProcessingAtSizeRespectingAspectRatio(ZVCSize /*size*/) {}
  virtual void useNextFrameForImageCapture() {}
  virtual ZVCImageRef newCGImageFromCurrentlyProcessedOutput() { return nullptr; }
  virtual bool providesMonochromeOutput() { return false; }
  // The bitmap form of the current output (none on a plain source).
  ZVCImageRef imageFromCurrentFramebuffer() { return newCGImageFromCurrentlyProcessedOutput(); }

  void setOutputTextureOptions(const ZVCTextureOptions& options);
  const ZVCTextureOptions& outputTextureOptions() const { return outputTextureOptions_; }

  virtual void setTargetToIgnoreForUpdates(const ZVCInput* target) { targetToIgnoreForUpdates_ = target; }
  virtual const ZVCInput* targetToIgnoreForUpdates() const { return targetToIgnoreForUpdates_; }
  virtual void setFrameProcessingCompletionBlock(CompletionBlock block) { frameProcessingCompletionBlock_ = std::move(block); }
  virtual CompletionBlock frameProcessingCompletionBlock() const { return frameProcessingCompletionBlock_; }

  bool shouldSmoothlyScaleOutput() const { return shouldSmoothlyScaleOutput_; }
  void setShouldSmoothlyScaleOutput(bool on) { shouldSmoothlyScaleOutput_ = on; }
  bool shouldIgnoreUpdates() const { return shouldIgnoreUpdatesToThisTarget_; }
  void setShouldIgnoreUpdatesToThisTarget(bool on) { shouldIgnoreUpdatesToThisTarget_ = on; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool on) { enabled_ = on; }
  bool allTargetsWantMonochromeData() const { return allTargetsWantMonochromeData_; }

 protected:
  // The delivery order of one frame: the completion block, then framebuffer
  // and size to every target but the ignored one, then, in a second pass,
  // newFrameReadyAtTime to the same targets.
  void deliverFrame(const ZVCFrameTime& time, ZVCSize size);

  ZVCFramebufferRef outputFramebuffer_;
  std::vector<ZVCInputRef> targets_;
  std::vector<int64_t> targetTextureIndices_;
  ZVCSize inputTextureSize_;
  ZVCSize forcedMaximumSize_;
  bool overrideInputSize_ = false;
  bool allTargetsWantMonochromeData_ = true;
  // Set by the capturing thread, read by the GL queue.
  std::atomic<bool> usingNextFrameForImageCapture_{false};
  bool shouldSmoothlyScaleOutput_ = false;
  bool shouldIgnoreUpdatesToThisTarget_ = false;
  bool enabled_ = true;
  const ZVCInput* targetToIgnoreForUpdates_ = nullptr;
  CompletionBlock frameProcessingCompletionBlock_;
  ZVCTextureOptions outputTextureOptions_;
};

}  // namespace zvmorvik
