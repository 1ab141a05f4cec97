// The custom processing stages: the host app processes every picture of the
// preprocessing chain itself, through its delegate's onCustomProcessFrame,
// called synchronously on the GL queue inside the chain's draw.
//
//  - ZVCCustomProcessYuvFilter (formats 1 NV12, 2 I420, full range): packs
//    the picture into a YUV sample buffer, hands it to the app with a second
//    buffer of the same size and format to fill, and converts what the app
//    wrote back to RGBA for the group's targets. Without the delegate's
//    method the group passes nothing on.
//  - ZVCCustomProcessRgbaFilter (format 3): hands the app the input as a
//    BGRA pixel buffer and a BGRA output pixel buffer that backs the output
//    texture (pixel-buffer-backed framebuffers of the texture cache).
//  - ZVCCustomProcessTextureFilter (format 4): hands the app the input
//    texture and the output texture to draw into; the app may instead name
//    a texture of its own in the output frame.
// The RGBA and texture stages first copy their input into their output, so
// what the app leaves untouched, or a frame the app answers wrongly, shows
// the unchanged picture. A returned buffer or texture of the wrong size or
// format is refused with a log line and the stage's own output is used.
//
// Threading: everything runs on the GL queue. The delegate is held weakly
// and locked before each call; the queue given at creation is only kept.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/dispatch_queue.h"
#include "platform/media/core_media.h"
#include "video/capture/gpu/zvc_filter.h"
#include "video/capture/gpu/zvc_filter_group.h"
#include "video/capture/gpu/zvc_rgb2yuv_output.h"
#include "video/capture/gpu/zvc_yuv2rgb_input.h"
#include "video/capture/zvs_vframe.h"

namespace zvmorvik {

// The app's side of custom processing. `frame` holds the picture, the app
// writes its result into `processedFrame` (the buffer or texture offered
// there, or one of its own of the same size and format). Answers whether
// the method is implemented: the default answers false, which the stages
// treat as a delegate without the method.
class ZVCCustomProcessDelegate {
 public:
  virtual ~ZVCCustomProcessDelegate() = default;
  virtual bool onCustomProcessFrame(const std::shared_ptr<ZVSVFrame>& /*frame*/,
                                    const std::shared_ptr<ZVSVFrame>& /*processedFrame*/, int64_t /*format*/) {
    return false;
  }
};

// What the three stages share: the format, the chain's current frame, the
// weak delegate and the kept queue.
class ZVCCustomProcessCommon {
 public:
  ZVCCustomProcessCommon(int64_t format, const std::shared_ptr<ZVCCustomProcessDelegate>& delegate,
                         std::shared_ptr<kivo::platform::DispatchQueue> delegateQueue);

  int64_t format() const { return format_; }
  // The chain's frame, set by the pipeline before the picture enters the chain.
  const std::shared_ptr<ZVSVFrame>& vFrame() const { return vFrame_; }
  void setVFrame(std::shared_ptr<ZVSVFrame> frame) { vFrame_ = std::move(frame); }
  std::shared_ptr<ZVCCustomProcessDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<ZVCCustomProcessDelegate>& delegate) { delegate_ = delegate; }
  const std::shared_ptr<kivo::platform::DispatchQueue>& delegateQueue() const { return delegateQueue_; }

  // Calls the app when the delegate is alive (then restores the GL state);
  // answers whether the app's method ran.
  bool callDelegate(const std::shared_ptr<ZVSVFrame>& in, const std::shared_ptr<ZVSVFrame>& out);
  // Makes the shared context current, disables blending and forgets the
  // current program (the app may have changed any of them).
  static void restoreGlState();

 protected:
  // The chain's frame, or a frame of this stage's own when none was set.
  const std::shared_ptr<ZVSVFrame>& inputFrame();

 private:
  int64_t format_;
  std::shared_ptr<ZVSVFrame> vFrame_;
  std::shared_ptr<ZVSVFrame> ownFrame_;
  std::weak_ptr<ZVCCustomProcessDelegate> delegate_;
  std::shared_ptr<kivo::platform::DispatchQueue> delegateQueue_;
};

class ZVCCustomProcessYuvFilter : public ZVCFilterGroup, public ZVCCustomProcessCommon {
 public:
  ZVCCustomProcessYuvFilter(int64_t format, const std::shared_ptr<ZVCCustomProcessDelegate>& delegate,
                            std::shared_ptr<kivo::platform::DispatchQueue> delegateQueue);
  ~ZVCCustomProcessYuvFilter() override;

  void createPreProcessFilter();
  void createPostProcessFilter();
  // Creates each missing buffer at `size` and points the frames at them.
  void prepareBuffersWithSize(ZVCSize size);
  // Copies the packed read-back (rows of 4 x width bytes plus `stride`).
  bool copyBytesToPreProcessBuffer(const uint8_t* bytes, ZVCSize size, int64_t stride);
  // Converts the app's result (or, when refused, the picture itself) to
  // RGBA for the targets.
  void processPostBuffer();
  void releaseBuffers();

  void setInputSize(ZVCSize size, int64_t index) override;

  // Output side: the terminal stage is the YUV input, not a filter.
  using ZVCOutput::addTarget;
  void addTarget(const ZVCInputRef& target, int64_t textureLocation) override;
  void removeTarget(const ZVCInputRef& target) override;
  void removeAllTargets() override;
  std::vector<ZVCInputRef> targets() override;
  void setTargetToIgnoreForUpdates(const ZVCInput* target) override;
  void setFrameProcessingCompletionBlock(CompletionBlock block) override;
  CompletionBlock frameProcessingCompletionBlock() const override;
  ZVCFramebufferRef framebufferForOutput() override;
  ZVCImageRef newCGImageFromCurrentlyProcessedOutput() override;

  const kivo::platform::CMSampleBufferRef& preProcessBuffer() const { return preProcessBuffer_; }
  const kivo::platform::CMSampleBufferRef& postProcessBuffer() const { return postProcessBuffer_; }
  const std::shared_ptr<ZVCRGB2YUVOutput>& preProcessFilter() const { return preProcessFilter_; }
  const std::shared_ptr<ZVCYUV2RGBInput>& postProcessFilter() const { return postProcessFilter_; }
  const std::shared_ptr<ZVSVFrame>& postProcessFrame() const { return postProcessFrame_; }
  ZVCSize inputSize() const { return inputSize_; }

 private:
  void onPacked(const ZVCFrameTime& time);

  kivo::platform::CMSampleBufferRef preProcessBuffer_;
  kivo::platform::CMSampleBufferRef postProcessBuffer_;
  std::shared_ptr<ZVCRGB2YUVOutput> preProcessFilter_;
  std::shared_ptr<ZVCYUV2RGBInput> postProcessFilter_;
  std::shared_ptr<ZVSVFrame> postProcessFrame_;
  ZVCSize inputSize_;
  // Keeps a weak handle on itself for the packing stage's callback.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The RGBA and texture stages: a filter whose draw hands the picture to the
// app. Subclasses say what the frames carry and what to make of the answer.
class ZVCCustomProcessOutputFilter : public ZVCFilter, public ZVCCustomProcessCommon {
 public:
  ZVCCustomProcessOutputFilter(int64_t format, const std::shared_ptr<ZVCCustomProcessDelegate>& delegate,
                               std::shared_ptr<kivo::platform::DispatchQueue> delegateQueue);

  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;
  // Keeps the output framebuffer while it has the stage's size, else
  // fetches one (reference counting off); answers whether it is new.
  bool createOutputBufferIfNeeded();
  // Current context, no active program, GL flushed.
  void finishDraw();
  virtual void prepareFrames() = 0;

  const std::shared_ptr<ZVSVFrame>& postProcessFrame() const { return postProcessFrame_; }

 protected:
  virtual void onNewOutputFramebuffer() = 0;
  // Calls the app and takes up its answer.
  virtual void callApp() = 0;

  std::shared_ptr<ZVSVFrame> postProcessFrame_;
};

class ZVCCustomProcessRgbaFilter : public ZVCCustomProcessOutputFilter {
 public:
  ZVCCustomProcessRgbaFilter(int64_t format, const std::shared_ptr<ZVCCustomProcessDelegate>& delegate,
                             std::shared_ptr<kivo::platform::DispatchQueue> delegateQueue);

  void prepareFrames() override;
  const std::shared_ptr<ZVSVFrame>& preProcessFrame() const { return preProcessFrame_; }

 protected:
  void onNewOutputFramebuffer() override;
  void callApp() override;

 private:
  std::shared_ptr<ZVSVFrame> preProcessFrame_;
  kivo::platform::CMSampleBufferRef preProcessSampleBuffer_;
  kivo::platform::CMSampleBufferRef postProcessSampleBuffer_;
  bool plainPathWarned_ = false;
};

class ZVCCustomProcessTextureFilter : public ZVCCustomProcessOutputFilter {
 public:
  ZVCCustomProcessTextureFilter(int64_t format, const std::shared_ptr<ZVCCustomProcessDelegate>& delegate,
                                std::shared_ptr<kivo::platform::DispatchQueue> delegateQueue);
  ~ZVCCustomProcessTextureFilter() override;

  void prepareFrames() override;
  uint32_t outputTextureId() const { return outputTextureId_; }

 protected:
  void onNewOutputFramebuffer() override;
  void callApp() override;

 private:
  uint32_t outputTextureId_ = 0;
};

}  // namespace zvmorvik
