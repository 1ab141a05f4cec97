/*
 * Keeps a node's ordered list of targets and passes it frames. Two parallel vectors hold the
 * targets and the input slot each one receives at, so they change together, inside one block on
 * the GL queue. Adding a target hands it the current framebuffer, and removing it resets its slot.
 * A frame goes out through deliverFrame, which works on copies of both lists. The rotation tables
 * at the top give the texture coordinates for drawing with a turn or mirror.
 */
#include "video/capture/gpu/zvc_output.h"

#include <algorithm>

namespace zvmorvik {
namespace {

// Each row holds four (s, t) pairs in the corner order of kZVCFullFrameVertices. In row 1 the
// bottom edge runs from (1, 0) to (1, 1): moving along x changes t, so the picture is turned and
// its sides swap.
const float kRotationCoordinates[8][8] = {
    {0, 0, 1, 0, 0, 1, 1, 1},  // 0 none
    {1, 0, 1, 1, 0, 0, 0, 1},  // 1 quarter turn counter-clockwise
    {0, 1, 0, 0, 1, 1, 1, 0},  // 2 quarter turn clockwise
    {0, 1, 1, 1, 0, 0, 1, 0},  // 3 vertical flip
    {1, 0, 0, 0, 1, 1, 0, 1},  // 4 horizontal flip
    {0, 0, 0, 1, 1, 0, 1, 1},  // 5 transposition
    {1, 1, 1, 0, 0, 1, 0, 0},  // 6 anti-transposition
    {1, 1, 0, 1, 1, 0, 0, 0},  // 7 half turn
};

}  // namespace

const float kZVCFullFrameVertices[8] = {-1, -1, 1, -1, -1, 1, 1, 1};

const float* ZVCTextureCoordinatesForRotation(uint64_t mode) {
  return kRotationCoordinates[mode <= 7 ? mode : 0];
}

// These are the rows of the table whose first two pairs differ in t instead of s. A mode above 7
// gives false, in line with its fallback to row 0.
bool ZVCRotationSwapsWidthAndHeight(uint64_t mode) { return mode == 1 || mode == 2 || mode == 5 || mode == 6; }

bool ZVCFrameTimeIsIndefinite(const ZVCFrameTime& time) { return (time.flags & 0x11) == 0x11; }

ZVCOutput::ZVCOutput() = default;

ZVCOutput::~ZVCOutput() { ZVCOutput::removeAllTargets(); }

ZVCFramebufferRef ZVCOutput::framebufferForOutput() { return outputFramebuffer_; }

void ZVCOutput::removeOutputFramebuffer() { outputFramebuffer_.reset(); }

void ZVCOutput::setInputFramebufferForTarget(const ZVCInputRef& target, int64_t index) {
  if (target) target->setInputFramebuffer(framebufferForOutput(), index);
}

void ZVCOutput::notifyTargetsAboutNewOutputTexture() {
  for (size_t i = 0; i < targets_.size(); ++i) setInputFramebufferForTarget(targets_[i], targetTextureIndices_[i]);
}

std::vector<ZVCInputRef> ZVCOutput::targets() { return targets_; }

void ZVCOutput::addTarget(const ZVCInputRef& target) {
  if (!target) return;
  addTarget(target, target->nextAvailableTextureIndex());
  if (target->shouldIgnoreUpdatesToThisTarget()) setTargetToIgnoreForUpdates(target.get());
}

void ZVCOutput::addTarget(const ZVCInputRef& target, int64_t textureLocation) {
  // A target is listed once at most, so a second call with another slot changes nothing.
  if (!target || std::find(targets_.begin(), targets_.end(), target) != targets_.end()) return;
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    setInputFramebufferForTarget(target, textureLocation);
    targets_.push_back(target);
    targetTextureIndices_.push_back(textureLocation);
    // One target that wants colour makes this false for good; removeAllTargets sets it back to
    // true.
    allTargetsWantMonochromeData_ = allTargetsWantMonochromeData_ && target->wantsMonochromeInput();
  });
}

void ZVCOutput::removeTarget(const ZVCInputRef& target) {
  auto it = std::find(targets_.begin(), targets_.end(), target);
  if (!target || it == targets_.end()) return;
  // The pointer is only an identity, so it is cleared before the target can go away and its
  // address be reused.
  if (targetToIgnoreForUpdates_ == target.get()) targetToIgnoreForUpdates_ = nullptr;
  const size_t position = static_cast<size_t>(it - targets_.begin());
  const int64_t index = targetTextureIndices_[position];
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    target->setInputSize(ZVCSize{}, index);
    target->setInputRotation(kZVCNoRotation, index);
    targetTextureIndices_.erase(targetTextureIndices_.begin() + static_cast<std::ptrdiff_t>(position));
    targets_.erase(targets_.begin() + static_cast<std::ptrdiff_t>(position));
    target->endProcessing();
  });
}

void ZVCOutput::removeAllTargets() {
  // With nothing attached there is no wait for the GL queue.
  if (targets_.empty()) {
    allTargetsWantMonochromeData_ = true;
    return;
  }
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    for (size_t i = 0; i < targets_.size(); ++i) {
      targets_[i]->setInputSize(ZVCSize{}, targetTextureIndices_[i]);
      targets_[i]->setInputRotation(kZVCNoRotation, targetTextureIndices_[i]);
    }
    targets_.clear();
    targetTextureIndices_.clear();
    allTargetsWantMonochromeData_ = true;
  });
}

void ZVCOutput::setOutputTextureOptions(const ZVCTextureOptions& options) {
  outputTextureOptions_ = options;
  if (outputFramebuffer_ && outputFramebuffer_->texture() != 0) {
    runZVCSynchronouslyOnVideoProcessingQueue([&] {
      ZVCContext::useImageProcessingContext();
      glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
      // A texture that already exists takes over just the two wrap modes.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLint>(options.wrapS));
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLint>(options.wrapT));
      glBindTexture(GL_TEXTURE_2D, 0);
    });
  }
}

void ZVCOutput::deliverFrame(const ZVCFrameTime& time, ZVCSize size) {
  if (frameProcessingCompletionBlock_) frameProcessingCompletionBlock_(this, time);
  // Copies: a target may change this node's list while it renders.
  const std::vector<ZVCInputRef> targets = targets_;
  const std::vector<int64_t> indices = targetTextureIndices_;
  // Two passes are needed because a target may draw as soon as it is notified and so reach a later
  // target by another path; by then that one must have its framebuffer and size.
  for (size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].get() == targetToIgnoreForUpdates_) continue;
    setInputFramebufferForTarget(targets[i], indices[i]);
    targets[i]->setInputSize(size, indices[i]);
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].get() == targetToIgnoreForUpdates_) continue;
    targets[i]->newFrameReadyAtTime(time, indices[i]);
  }
}

}  // namespace zvmorvik
