/*
 * Hands each picture of the filter chain to an app delegate and feeds its answer back into the
 * chain. The YUV group packs the picture on the GPU, copies it into a sample buffer, calls the
 * delegate and unpacks the chosen buffer for the targets. The RGBA and texture filters draw the
 * picture unchanged first, then offer that output to the delegate as a pixel buffer or as a
 * texture. An answer other than the stage's own buffer or texture is checked against the expected
 * layout or size, and a refused one is replaced by a picture the stage already holds. After a
 * delegate reports success, the shared GL state is put back for the next filter.
 */
#include "video/capture/gpu/zvc_custom_process_filter.h"

#include <GLES2/gl2.h>

#include <cstring>

#include "base/log/zvc_log.h"
#include "video/codec/zvc_video_utils.h"

#define ZVC_CUSTOM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {

namespace {

using kivo::platform::CMSampleBufferRef;
using kivo::platform::CVPixelBufferRef;

// Passes null through, so callers can test the image alone and need no separate test of the sample
// buffer.
CVPixelBufferRef ImageOf(const CMSampleBufferRef& buffer) {
  return buffer ? kivo::platform::CMSampleBufferGetImageBuffer(buffer) : nullptr;
}

// Whether `candidate` holds a picture of the same pixel format and size as
// `reference`.
bool SameLayout(const CMSampleBufferRef& candidate, const CVPixelBufferRef& reference) {
  // A missing picture on either side counts as a mismatch, so a null answer takes the same refusal
  // path as a wrong size.
  const CVPixelBufferRef image = ImageOf(candidate);
  return image && reference && image->pixelFormat() == reference->pixelFormat() &&
         image->width() == reference->width() && image->height() == reference->height();
}

// Only logs; the caller picks the fallback picture. The two messages tell an empty answer from one
// with the wrong layout.
void LogRefused(const char* stage, const CMSampleBufferRef& answered, int64_t format) {
  const CVPixelBufferRef image = ImageOf(answered);
  if (!image) {
    ZVC_CUSTOM_LOG(3, "%s: the app returned no picture (format %lld), the stage's own output is used", stage,
                   static_cast<long long>(format));
    return;
  }
  ZVC_CUSTOM_LOG(3, "%s: refused the app's %dx%d picture of pixel format 0x%08x (format %lld), the stage's own "
                 "output is used", stage, image->width(), image->height(), static_cast<unsigned>(image->pixelFormat()),
                 static_cast<long long>(format));
}

}  // namespace

// ---------------------------------------------------------------------------
// Common

ZVCCustomProcessCommon::ZVCCustomProcessCommon(int64_t format, const std::shared_ptr<ZVCCustomProcessDelegate>& delegate,
                                               std::shared_ptr<kivo::platform::DispatchQueue> delegateQueue)
    : format_(format), delegate_(delegate), delegateQueue_(std::move(delegateQueue)) {}

// Prefers vFrame_ when it is set and otherwise makes one frame and keeps it, so callers can use
// the result without a null test. The reference is to a member and must not outlive this object.
const std::shared_ptr<ZVSVFrame>& ZVCCustomProcessCommon::inputFrame() {
  if (vFrame_) return vFrame_;
  if (!ownFrame_) ownFrame_ = std::make_shared<ZVSVFrame>();
  return ownFrame_;
}

// Runs the delegate in line on the calling thread. The delegate is held weakly; the local strong
// reference keeps it alive for the length of the call. False means that it is gone or declined,
// and GL state is restored only after a true answer.
bool ZVCCustomProcessCommon::callDelegate(const std::shared_ptr<ZVSVFrame>& in, const std::shared_ptr<ZVSVFrame>& out) {
  const std::shared_ptr<ZVCCustomProcessDelegate> delegate = delegate_.lock();
  if (!delegate) return false;
  const bool answered = delegate->onCustomProcessFrame(in, out, format_);
  if (answered) restoreGlState();
  return answered;
}

void ZVCCustomProcessCommon::restoreGlState() {
  ZVCContext::useImageProcessingContext();
  // Blending left on by the app would mix the next filter's draw with what its target already
  // holds.
  glDisable(GL_BLEND);
  // The app may have bound a program of its own: the next filter must bind
  // its program again rather than trust the context's record.
  ZVCContext::setActiveShaderProgram(nullptr);
}

// ---------------------------------------------------------------------------
// YUV

ZVCCustomProcessYuvFilter::ZVCCustomProcessYuvFilter(int64_t format,
                                                     const std::shared_ptr<ZVCCustomProcessDelegate>& delegate,
                                                     std::shared_ptr<kivo::platform::DispatchQueue> delegateQueue)
    : ZVCCustomProcessCommon(format, delegate, std::move(delegateQueue)),
      postProcessFrame_(std::make_shared<ZVSVFrame>()) {
  // Both stages are made here because later calls, such as addTarget and onPacked, use them
  // without a null test.
  createPreProcessFilter();
  createPostProcessFilter();
}

// The packer is shared and may outlive this group, while its completion block holds a plain
// pointer to the group. The flag is cleared first, then the block is removed, so a late completion
// cannot reach a destroyed object.
ZVCCustomProcessYuvFilter::~ZVCCustomProcessYuvFilter() {
  *alive_ = false;
  if (preProcessFilter_) preProcessFilter_->setFrameProcessingCompletionBlock(nullptr);
  releaseBuffers();
}

void ZVCCustomProcessYuvFilter::createPreProcessFilter() {
  preProcessFilter_ = std::make_shared<ZVCRGB2YUVOutput>();
  preProcessFilter_->setDataType(format());
  std::weak_ptr<bool> alive = alive_;
  std::weak_ptr<ZVCRGB2YUVOutput> stage = preProcessFilter_;
  // The packer owns this block, so capturing the packer strongly would make a cycle that never
  // frees it. Locking it inside the block keeps it alive until onPacked returns.
  preProcessFilter_->setFrameProcessingCompletionBlock([this, alive, stage](ZVCOutput*, const ZVCFrameTime& time) {
    const std::shared_ptr<bool> group = alive.lock();
    const std::shared_ptr<ZVCRGB2YUVOutput> packer = stage.lock();
    if (!group || !*group || !packer) return;
    onPacked(time);
  });
  addFilter(preProcessFilter_);
  // The packer is the group's entry point: incoming pictures go to it, and its completion block
  // carries them on to onPacked.
  setInitialFilters({preProcessFilter_});
}

// This stage is not added to the group and is not a target of the packer. It receives pictures as
// sample buffers from processPostBuffer and holds the group's downstream targets.
void ZVCCustomProcessYuvFilter::createPostProcessFilter() {
  postProcessFilter_ = std::make_shared<ZVCYUV2RGBInput>();
  postProcessFilter_->setDataType(format());
}

// The buffers are made once and reused until releaseBuffers drops them; one that could not be made
// is tried again at the next frame. The frames are pointed at them every time, since the app may
// have put another buffer in.
void ZVCCustomProcessYuvFilter::prepareBuffersWithSize(ZVCSize size) {
  if (!preProcessBuffer_) preProcessBuffer_ = ZVCVideoUtils::createSampleBufferWithFormat(format(), size.width, size.height);
  if (!postProcessBuffer_) postProcessBuffer_ = ZVCVideoUtils::createSampleBufferWithFormat(format(), size.width, size.height);
  inputFrame()->setSampleBuffer(preProcessBuffer_);
  postProcessFrame_->setSampleBuffer(postProcessBuffer_);
}

// False when the read-back gave no bytes or the buffer could not be made; onPacked then drops the
// picture.
bool ZVCCustomProcessYuvFilter::copyBytesToPreProcessBuffer(const uint8_t* bytes, ZVCSize size, int64_t stride) {
  const CVPixelBufferRef image = ImageOf(preProcessBuffer_);
  if (!bytes || !image) return false;
  return ZVCRgb2YuvConverter::copyTextureData(bytes, image, size, format(), stride);
}

// Runs when the packer has finished a picture: read back, copy, stamp the time, call the app, then
// pass the result to the post stage. Leaving early at any step means that the post stage gets
// nothing for this frame.
void ZVCCustomProcessYuvFilter::onPacked(const ZVCFrameTime& time) {
  ZVCContext::useImageProcessingContext();
  glFlush();
  const ZVCFramebufferRef packed = preProcessFilter_->framebufferForOutput();
  if (!packed) return;
  const ZVCSize size = packed->size();
  // On both paths the read-back rows may be longer than the picture: the
  // pixel buffer's bytes per row, or rows padded on the plain path.
  const uint8_t* bytes = packed->byteBuffer();
  // This is the padding at the end of a row, not the row length. With a width of 720 and 2944
  // bytes per row it is 2944 - 2880 = 64; unpadded rows give 0.
  const int64_t stride = static_cast<int64_t>(packed->bytesPerRow()) - 4 * static_cast<int64_t>(size.width);
  prepareBuffersWithSize(size);
  if (!copyBytesToPreProcessBuffer(bytes, size, stride)) {
    ZVC_CUSTOM_LOG(3, "custom YUV: the packed %.0fx%.0f picture could not be copied", size.width, size.height);
    return;
  }
  // Frames downstream keep the chain's time, not the buffers' creation time.
  for (const CMSampleBufferRef& buffer : {preProcessBuffer_, postProcessBuffer_}) {
    // Both buffers are stamped because processPostBuffer may send either one on.
    if (buffer && !buffer->timing.empty()) buffer->timing[0].presentationTimeStamp = time;
  }
  if (!callDelegate(inputFrame(), postProcessFrame_)) return;
  processPostBuffer();
}

// Chooses what goes downstream: the stage's output buffer when the app kept it, the app's own
// buffer when its layout matches, otherwise the unprocessed input.
void ZVCCustomProcessYuvFilter::processPostBuffer() {
  CMSampleBufferRef chosen = postProcessBuffer_;
  const CMSampleBufferRef answered = postProcessFrame_->sampleBuffer();
  if (answered != postProcessBuffer_) {
    if (SameLayout(answered, ImageOf(postProcessBuffer_))) {
      // The app's buffer is used without a copy. onPacked set the time only on the stage's two
      // buffers, so another buffer goes on with the timing the app gave it.
      chosen = answered;
    } else {
      LogRefused("custom YUV", answered, format());
      // The input copy is this frame's picture, whereas the output buffer is reused and may still
      // hold an earlier one.
      chosen = preProcessBuffer_;
    }
    postProcessFrame_->setSampleBuffer(postProcessBuffer_);
  }
  // Null when the output buffer could not be made and the app supplied none either.
  if (chosen) postProcessFilter_->processSampleBuffer(chosen);
}

// Runs on a size change and on destruction. The next onPacked makes new buffers at the size of the
// packed picture.
void ZVCCustomProcessYuvFilter::releaseBuffers() {
  preProcessBuffer_.reset();
  postProcessBuffer_.reset();
  postProcessFrame_->setSampleBuffer(nullptr);
}

void ZVCCustomProcessYuvFilter::setInputSize(ZVCSize size, int64_t index) {
  ZVCFilterGroup::setInputSize(size, index);
  // The group is told of every call, but the buffers are dropped only when the size really
  // changes, so repeating the same size costs no new allocation.
  if (size == inputSize_) return;
  inputSize_ = size;
  releaseBuffers();
}

// Targets, completion block and output framebuffer are all forwarded to the post stage, so the
// group behaves as one filter although its last stage stands outside it.
void ZVCCustomProcessYuvFilter::addTarget(const ZVCInputRef& target, int64_t textureLocation) {
  postProcessFilter_->addTarget(target, textureLocation);
}
void ZVCCustomProcessYuvFilter::removeTarget(const ZVCInputRef& target) { postProcessFilter_->removeTarget(target); }
void ZVCCustomProcessYuvFilter::removeAllTargets() { postProcessFilter_->removeAllTargets(); }
std::vector<ZVCInputRef> ZVCCustomProcessYuvFilter::targets() { return postProcessFilter_->targets(); }
void ZVCCustomProcessYuvFilter::setTargetToIgnoreForUpdates(const ZVCInput* target) {
  postProcessFilter_->setTargetToIgnoreForUpdates(target);
}
// Must not go to the packer: its completion block is what drives onPacked, and replacing it would
// stop the group's output.
void ZVCCustomProcessYuvFilter::setFrameProcessingCompletionBlock(CompletionBlock block) {
  postProcessFilter_->setFrameProcessingCompletionBlock(std::move(block));
}
ZVCOutput::CompletionBlock ZVCCustomProcessYuvFilter::frameProcessingCompletionBlock() const {
  return postProcessFilter_->frameProcessingCompletionBlock();
}
// The packer's framebuffer holds packed YUV bytes, so only the post stage's framebuffer is a
// picture for others to use.
ZVCFramebufferRef ZVCCustomProcessYuvFilter::framebufferForOutput() { return postProcessFilter_->framebufferForOutput(); }
ZVCImageRef ZVCCustomProcessYuvFilter::newCGImageFromCurrentlyProcessedOutput() {
  return postProcessFilter_->newCGImageFromCurrentlyProcessedOutput();
}

// ---------------------------------------------------------------------------
// RGBA and texture

ZVCCustomProcessOutputFilter::ZVCCustomProcessOutputFilter(
    int64_t format, const std::shared_ptr<ZVCCustomProcessDelegate>& delegate,
    std::shared_ptr<kivo::platform::DispatchQueue> delegateQueue)
    : ZVCFilter(), ZVCCustomProcessCommon(format, delegate, std::move(delegateQueue)),
      postProcessFrame_(std::make_shared<ZVSVFrame>()) {}

// True when the framebuffer was replaced, which tells the caller that anything derived from the
// old one is stale.
bool ZVCCustomProcessOutputFilter::createOutputBufferIfNeeded() {
  const ZVCFramebufferRef before = outputFramebuffer_;
  keepOrFetchOutputFramebuffer(sizeOfFBO());
  return outputFramebuffer_ != before;
}

// The flush submits the stage's draw before the app is given the result. Clearing the recorded
// program makes the next filter bind its own again, whatever the app binds.
void ZVCCustomProcessOutputFilter::finishDraw() {
  ZVCContext::useImageProcessingContext();
  ZVCContext::setActiveShaderProgram(nullptr);
  glFlush();
}

void ZVCCustomProcessOutputFilter::renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) {
  // Without an input, or with rendering prevented, there is no picture to offer, so the base class
  // handles the call alone and the app is not asked.
  if (!firstInputFramebuffer_ || preventRendering_) {
    ZVCFilter::renderToTextureWithVertices(vertices, textureCoordinates);
    return;
  }
  // The subclass hook runs only for a changed framebuffer, so its sample buffer or texture id is
  // reused from frame to frame. It must run before prepareFrames and callApp, which rely on both.
  if (createOutputBufferIfNeeded()) onNewOutputFramebuffer();
  // The stage's own output, the picture unchanged, is what the app starts
  // from and what stays when its answer is refused.
  ZVCFilter::renderToTextureWithVertices(vertices, textureCoordinates);
  finishDraw();
  prepareFrames();
  callApp();
}

ZVCCustomProcessRgbaFilter::ZVCCustomProcessRgbaFilter(int64_t format,
                                                       const std::shared_ptr<ZVCCustomProcessDelegate>& delegate,
                                                       std::shared_ptr<kivo::platform::DispatchQueue> delegateQueue)
    : ZVCCustomProcessOutputFilter(format, delegate, std::move(delegateQueue)),
      preProcessFrame_(std::make_shared<ZVSVFrame>()) {}

// The old wrapper is dropped first because it refers to the previous framebuffer's pixels. Without
// a pixel buffer it stays null, which callApp takes as the sign to leave the picture alone.
void ZVCCustomProcessRgbaFilter::onNewOutputFramebuffer() {
  postProcessSampleBuffer_.reset();
  if (outputFramebuffer_->usesPixelBuffer()) {
    postProcessSampleBuffer_ =
        ZVCVideoUtils::createSampleBufferFromPixelBuffer(outputFramebuffer_->pixelBuffer(), kivo::platform::CMTimeMake(0, 600));
  }
  postProcessFrame_->setSampleBuffer(postProcessSampleBuffer_);
}

void ZVCCustomProcessRgbaFilter::prepareFrames() {
  const std::shared_ptr<ZVSVFrame>& frame = inputFrame();
  // The frame's time stamp is taken as a count of 1/600 second, so 300 becomes half a second.
  const kivo::platform::CMTime time = kivo::platform::CMTimeMake(static_cast<int64_t>(frame->timeStamp()), 600);
  // The input wrapper is rebuilt for each frame, since both the input framebuffer and the time can
  // differ from the last one.
  preProcessSampleBuffer_.reset();
  if (firstInputFramebuffer_->usesPixelBuffer()) {
    firstInputFramebuffer_->byteBuffer();  // brings the rendered pixels into the pixel buffer
    preProcessSampleBuffer_ = ZVCVideoUtils::createSampleBufferFromPixelBuffer(firstInputFramebuffer_->pixelBuffer(), time);
  }
  preProcessFrame_->setSampleBuffer(preProcessSampleBuffer_);
  preProcessFrame_->setFrameIndex(frame->frameIndex());
}

void ZVCCustomProcessRgbaFilter::callApp() {
  if (!preProcessSampleBuffer_ || !postProcessSampleBuffer_) {
    if (!plainPathWarned_) {
      plainPathWarned_ = true;
      ZVC_CUSTOM_LOG(3, "custom RGBA: framebuffers have no pixel buffers (fast texture upload off), the picture "
                     "passes unchanged");
    }
    return;
  }
  // The app's output buffer starts as the stage's own output.
  outputFramebuffer_->byteBuffer();
  // A declined call returns before the buffer is marked as written below, so the texture drawn by
  // the stage stays the output.
  if (!callDelegate(preProcessFrame_, postProcessFrame_)) return;
  const CMSampleBufferRef answered = postProcessFrame_->sampleBuffer();
  // A foreign buffer is copied into the stage's own rather than swapped in, because the output
  // framebuffer stays tied to its own pixel buffer. An app that wrote in place skips the copy.
  if (answered != postProcessSampleBuffer_) {
    const CVPixelBufferRef own = ImageOf(postProcessSampleBuffer_);
    // A refused copy leaves the stage's own picture, never a partly written one.
    if (!SameLayout(answered, own) || !ZVCVideoUtils::copyPixelBuffer(ImageOf(answered), own)) {
      LogRefused("custom RGBA", answered, format());
      outputFramebuffer_->byteBuffer();  // undo whatever was written before the refusal
    }
    postProcessFrame_->setSampleBuffer(postProcessSampleBuffer_);
  }
  // The app wrote the buffer behind the texture's back: mark it written
  // (without reading the texture back over it) so the next draw uploads it.
  const CVPixelBufferRef written = outputFramebuffer_->pixelBuffer();
  kivo::platform::CVPixelBufferLockBaseAddress(written, 0);
  kivo::platform::CVPixelBufferUnlockBaseAddressGL(written, 0);
  outputFramebuffer_->prepareForSampling();
}

ZVCCustomProcessTextureFilter::ZVCCustomProcessTextureFilter(
    int64_t format, const std::shared_ptr<ZVCCustomProcessDelegate>& delegate,
    std::shared_ptr<kivo::platform::DispatchQueue> delegateQueue)
    : ZVCCustomProcessOutputFilter(format, delegate, std::move(delegateQueue)) {}

// The framebuffer is shared and may outlive this filter, so it gets its own texture back in place
// of one the app supplied.
ZVCCustomProcessTextureFilter::~ZVCCustomProcessTextureFilter() {
  if (outputFramebuffer_ && outputTextureId_ != 0) outputFramebuffer_->setTexture(outputTextureId_);
}

// The id is recorded while the framebuffer is new, because callApp may later put the app's texture
// in its place.
void ZVCCustomProcessTextureFilter::onNewOutputFramebuffer() { outputTextureId_ = outputFramebuffer_->texture(); }

void ZVCCustomProcessTextureFilter::prepareFrames() {
  // Every frame offers the stage's own texture again.
  outputFramebuffer_->setTexture(outputTextureId_);
  const std::shared_ptr<ZVSVFrame>& frame = inputFrame();
  const ZVCSize inputSize = firstInputFramebuffer_->size();
  frame->setTexture(static_cast<int32_t>(firstInputFramebuffer_->texture()));
  frame->setTextureSize({inputSize.width, inputSize.height});
  const ZVCSize outputSize = outputFramebuffer_->size();
  postProcessFrame_->setTexture(static_cast<int32_t>(outputTextureId_));
  // The frame starts with the output size, so an app that replaces only the texture id passes the
  // size test in callApp.
  postProcessFrame_->setTextureSize({outputSize.width, outputSize.height});
}

void ZVCCustomProcessTextureFilter::callApp() {
  if (!callDelegate(inputFrame(), postProcessFrame_)) return;
  const auto answered = static_cast<uint32_t>(postProcessFrame_->texture());
  // The app drew into the offered texture, so the framebuffer already holds the result.
  if (answered == outputTextureId_) return;
  const ZVCSize outputSize = outputFramebuffer_->size();
  const auto answeredSize = postProcessFrame_->textureSize();
  // For a 720x1280 output, a texture declared as 720x720 is refused, as is id 0. The sizes
  // compared are those written in the frame, not ones asked of GL. On refusal prepareFrames has
  // already put the stage's own texture in place.
  if (answered == 0 || answeredSize.width != outputSize.width || answeredSize.height != outputSize.height) {
    ZVC_CUSTOM_LOG(3, "custom texture: refused texture %u of %.0fx%.0f for a %.0fx%.0f output, the stage's own "
                   "output is used", answered, answeredSize.width, answeredSize.height, outputSize.width,
                   outputSize.height);
    return;
  }
  // Only the id changes hands and no pixels are copied, so the app must keep its texture valid
  // while later stages read this output.
  outputFramebuffer_->setTexture(answered);
}

}  // namespace zvmorvik
