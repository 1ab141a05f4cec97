/*
 * Takes each captured picture to the GL queue, settles its crop, size and formats there, and gets
 * the encode picture from a CPU conversion or from the GPU chain's completion callback. The frame
 * task fills members that both paths and the output callbacks then read, which holds together
 * because the queue runs one task at a time. A sample-buffer picture brings its own settings and
 * may take the CPU path; a byte picture uses the posted settings and the GPU chain. Results reach
 * the delegate as a buffer lent to the current frame, or as plain bytes.
 */
#include "video/capture/zvc_video_preprocessor_ex.h"

#include <GLES2/gl2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "platform/application.h"
#include "platform/device_info.h"
#include "video/capture/gpu/zvc_context.h"

// A macro, so that the file, line and function logged are those of the place that logs.
#define ZVC_PRE_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {

namespace cv = kivo::platform;

namespace {

constexpr int32_t kStatusTimeInPipeline = 3002;
constexpr int32_t kStatusOutputFps = 3003;
constexpr int kDauPreprocessor = 1201;
// Shortest span the output frame rate is averaged over; see writeOutputStatus.
constexpr uint64_t kFpsWindowMs = 2000;

// The pixel-data code of a sample-buffer format; 0 for any other.
int64_t CodeOfPixelFormat(cv::OSType format) {
  // Video and full range share a code because only the plane layout matters here; IsFullRange
  // tells the ranges apart for the CPU conversion.
  switch (format) {
    case cv::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
    case cv::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange: return 1;
    case cv::kCVPixelFormatType_420YpCbCr8Planar:
    case cv::kCVPixelFormatType_420YpCbCr8PlanarFullRange: return 2;
    case cv::kCVPixelFormatType_32BGRA: return 3;
    default: return 0;
  }
}

// A default rectangle means that no crop was chosen; the frame tasks then put the whole picture in
// its place.
bool IsZeroRect(const ZVCRect& r) { return r == ZVCRect{}; }

}  // namespace

// Registration has to wait until the shared_ptr owns the object: observeApplication calls
// weak_from_this, which yields an empty pointer inside the constructor, and the background
// handlers would then do nothing.
std::shared_ptr<ZVCVideoPreprocessorEx> ZVCVideoPreprocessorEx::create() {
  std::shared_ptr<ZVCVideoPreprocessorEx> p(new ZVCVideoPreprocessorEx());
  p->observeApplication();
  return p;
}

ZVCVideoPreprocessorEx::ZVCVideoPreprocessorEx() { init(); }

void ZVCVideoPreprocessorEx::init() {
  ZVDRApi::zvReportDAU(kDauPreprocessor);
  // Starts set, so that the first frame through the GPU builds the chain.
  isFilterChanged_ = true;
  isInBackground_ = false;
  isAsync_ = false;
  // The first frame-rate window opens at construction, not at the first frame.
  lastTimeStamp_ = zvf_gettickcount();
}

// The handlers hold only a weak reference, so a registered observer neither keeps the pipeline
// alive nor touches one that is gone.
void ZVCVideoPreprocessorEx::observeApplication() {
  auto& center = cv::NotificationCenter::Default();
  std::weak_ptr<ZVCVideoPreprocessorEx> weak = weak_from_this();
  auto onState = [weak](bool background) {
    return [weak, background](const cv::Notification&) {
      if (auto self = weak.lock()) self->setInBackground(background);
    };
  };
  // An empty task is enough to drain the queue: it is serial, so the waiting call returns only
  // after the work queued earlier has run.
  auto drain = [](const cv::Notification&) { runZVCSynchronouslyOnVideoProcessingQueue([] {}); };
  observers_.push_back(center.AddObserver(cv::kApplicationDidEnterBackgroundNotification, onState(true)));
  observers_.push_back(center.AddObserver(cv::kApplicationDidBecomeActiveNotification, onState(false)));
  observers_.push_back(center.AddObserver(cv::kApplicationWillResignActiveNotification, drain));
  observers_.push_back(center.AddObserver(cv::kApplicationWillEnterForegroundNotification, drain));
}

// The flag changes on the GL queue, so no frame sees it flip halfway through. Frames queued
// earlier finish first, later ones are refused with -1, and glFinish leaves no GL commands pending
// when the call returns.
void ZVCVideoPreprocessorEx::setInBackground(bool on) {
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    isInBackground_ = on;
    ZVCContext::useImageProcessingContext();
    glFinish();
    ZVCContext::resetImageProcessingContext();
  });
}

ZVCVideoPreprocessorEx::~ZVCVideoPreprocessorEx() {
  // Observers go first, so that no new notification is delivered to a pipeline being torn down.
  for (auto token : observers_) cv::NotificationCenter::Default().RemoveObserver(token);
  auto delegate = lockedDelegate();
  // Must be the waiting call: the task uses the members by reference, and they are destroyed as
  // soon as the destructor body ends.
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    outputs_.releaseEncodePool();
    outputs_.releaseRenderPool();
    // The context has to be current while framebuffers and textures are freed, and it stays
    // current for the delegate's callback, which comes after the release.
    ZVCContext::useImageProcessingContext();
    ZVCContext::sharedFramebufferCache()->purgeAllUnassignedFramebuffers();
    ZVCContext::sharedImageProcessingContext()->releaseCoreVideoTextureCache();
    if (delegate) delegate->onTextureDestoryed();
    ZVCContext::resetImageProcessingContext();
  });
}

std::string ZVCVideoPreprocessorEx::getVersion() {
  char text[64];
  // The buffer bounds the text: a version longer than 63 characters is cut, and the result is
  // always terminated.
  std::snprintf(text, sizeof(text), "%s", zvf_get_sdk_version());
  return text;
}

void ZVCVideoPreprocessorEx::setDelegate(std::weak_ptr<ZVIVideoPreprocessorDelegateEx> delegate) {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

void ZVCVideoPreprocessorEx::setNotify(std::weak_ptr<ZVINotifyDelegate> notify) {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  notify_ = std::move(notify);
}

// Returns a strong reference, so the delegate outlives the caller's use of it; null when none is
// set or it has gone. The mutex covers only this upgrade, so a delegate may call setDelegate from
// inside a callback without deadlock.
std::shared_ptr<ZVIVideoPreprocessorDelegateEx> ZVCVideoPreprocessorEx::lockedDelegate() const {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  return delegate_.lock();
}

void ZVCVideoPreprocessorEx::onNotifyEvent(int32_t eventId, const json::Object& params) {
  std::shared_ptr<ZVINotifyDelegate> notify;
  {
    // The lock ends before the call below, so the receiver may call setNotify from its handler.
    std::lock_guard<std::mutex> lock(delegateMutex_);
    notify = notify_.lock();
  }
  if (notify) notify->onNotifyEvent(eventId, params);
}

// --- setters: handed over on the GL queue ------------------------------------

#define ZVC_POST_SETTER(assignment)                                   \
  std::weak_ptr<ZVCVideoPreprocessorEx> weak = weak_from_this();      \
  runZVCAsynchronouslyOnVideoProcessingQueue([weak, value] {          \
    if (auto self = weak.lock()) self->assignment = value;            \
  })

// The macro captures a parameter that must be named `value`, and drops the change if the pipeline
// has gone by then. Mirror, angle, crop and output size are overwritten by each sample-buffer
// frame's own values, so these posted ones matter for byte pictures; the water mirror is not
// overwritten.
void ZVCVideoPreprocessorEx::setMirror(bool value) { ZVC_POST_SETTER(mirror_); }
void ZVCVideoPreprocessorEx::setWaterMirror(bool value) { ZVC_POST_SETTER(waterMirror_); }
void ZVCVideoPreprocessorEx::setRotateAngle(int64_t value) { ZVC_POST_SETTER(rotateAngle_); }
// The capture copies the rectangle itself although the parameter is a reference, so the caller's
// object may go away before the task runs.
void ZVCVideoPreprocessorEx::setCropRect(const ZVCRect& value) { ZVC_POST_SETTER(cropRect_); }
void ZVCVideoPreprocessorEx::setOutputSize(ZVCSize value) { ZVC_POST_SETTER(outputSize_); }

void ZVCVideoPreprocessorEx::runSynchronouslyOnVideoProcessingQueue(const ZVCTask& task) {
  runZVCSynchronouslyOnVideoProcessingQueue(task);
}

void ZVCVideoPreprocessorEx::runAsynchronouslyOnVideoProcessingQueue(ZVCTask task) {
  runZVCAsynchronouslyOnVideoProcessingQueue(std::move(task));
}

// --- frame entry ---------------------------------------------------------------

void ZVCVideoPreprocessorEx::runFrameTask(std::function<void()> task, const cv::CMSampleBufferRef& keep) {
  if (isAsync_) {
    // The posted task keeps the input buffer alive until it has run.
    std::weak_ptr<ZVCVideoPreprocessorEx> weak = weak_from_this();
    // The task holds a bare `this`, so it may run only while `self` keeps the pipeline alive.
    runZVCAsynchronouslyOnVideoProcessingQueue([weak, task = std::move(task), keep] {
      if (auto self = weak.lock()) task();
    });
    return;
  }
  // Nothing needs keeping here, since the caller waits with its own references in place.
  runZVCSynchronouslyOnVideoProcessingQueue(task);
}

int32_t ZVCVideoPreprocessorEx::processFrame(const std::shared_ptr<ZVSVFrame>& frame, int64_t outputFormat) {
  if (!frame) return -1;
  // Read before the task is handed over, because the result cell may be read only if the task has
  // surely finished.
  const bool async = isAsync_;
  // Shared rather than a local variable: a posted task writes its result after this call has
  // returned.
  auto cell = std::make_shared<int32_t>(0);
  runFrameTask([this, frame, outputFormat, cell] { processSampleBufferFrameInternal(frame, outputFormat, cell.get()); },
               frame->sampleBuffer());
  return async ? 0 : *cell;  // asynchronous: accepted at once
}

void ZVCVideoPreprocessorEx::processSampleBufferFrameInternal(const std::shared_ptr<ZVSVFrame>& frame,
                                                              int64_t outputFormat, int32_t* result) {
  // A new output code drops the encode pool; here on the GL queue, so an
  // earlier frame still converting never loses its pool.
  if (outputFormat != outputFormat_) outputs_.releaseEncodePool();
  lastOutputFormat_ = outputFormat_;
  outputFormat_ = outputFormat;
  lastVFrame_ = vFrame_;
  vFrame_ = frame;
  // The frame's own settings replace whatever the setters or the previous frame left, even if the
  // frame is refused further down.
  mirror_ = frame->mirror();
  rotateAngle_ = frame->angle();
  outputSize_ = {frame->encodeSize().width, frame->encodeSize().height};
  cropRect_ = frame->cropRect();
  faceOrientation_ = frame->gravityAngel();
  // Done ahead of the checks below, so the custom stage refers to the same frame as vFrame_ even
  // when this one is refused.
  if (customProcessFilter_) customProcessFilter_.common->setVFrame(frame);
  if (isInBackground_) {
    *result = -1;
    return;
  }
  // Custom frames keep the time stamp they came with; others are stamped on arrival.
  // writeOutputStatus later subtracts this value from the current time.
  curTimestamp_ = frame->isCustomData() ? frame->timeStamp() : zvf_generatePTS_ms();
  isSampleBuffer_ = true;
  const cv::CMSampleBufferRef sample = frame->sampleBuffer();
  const cv::CVPixelBufferRef image = cv::CMSampleBufferGetImageBuffer(sample);
  if (outputFormat == 0 || !image) {
    *result = -1;
    return;
  }
  const int64_t code = CodeOfPixelFormat(cv::CVPixelBufferGetPixelFormatType(image));
  // An unrecognised format leaves the earlier code in force, so the refusal below applies only
  // while no picture has yet set one.
  if (code != 0) inputFormat_ = code;
  if (inputFormat_ == 0) {
    ZVC_PRE_LOG(kLevelWarn, "unknown pixel format of the first picture; refused");
    *result = -1;
    return;
  }
  const double width = cv::CVPixelBufferGetWidth(image);
  const double height = cv::CVPixelBufferGetHeight(image);
  inputSize_ = {width, height};
  // The crop must be settled before the output size, which is derived from it. For a 1280x720
  // picture with no crop set, it becomes (0, 0, 1280, 720).
  if (IsZeroRect(cropRect_)) cropRect_ = cv::CGRectMake(0, 0, width, height);
  if (outputSize_.isZero()) outputSize_ = ZVCPreprocessorGeometry::derivedOutputSize(cropRect_, rotateAngle_);
  ZVCCpuPlan plan;
  // Planned before the GPU chain runs, because a switch between CPU and GPU marks the chain for
  // relinking and setFilterParam must see that mark.
  const bool cpu = planCpuEncode(image, &plan);
  const auto delegate = lockedDelegate();
  // With the encode picture made on the CPU, the chain still runs for a render format or for a
  // delegate that wants the preview texture; with neither, the frame needs no GL work.
  if (!cpu || renderOutputFormat_ != 0 || (delegate && delegate->wantsPreviewTexture())) {
    ZVCContext::useImageProcessingContext();
    setFilterParam();
    yuvInput_->processSampleBuffer(sample);
    ZVCContext::resetImageProcessingContext();
  }
  // After the preview and render outputs, as the GPU chain's encode branch.
  if (cpu && !convertOnCpu(image, plan)) {
    ZVC_PRE_LOG(kLevelWarn, "picture not converted on the CPU; the next ones go through the GPU chain");
    // A failed conversion turns the CPU path off for later frames too, and the rebuild mark lets
    // the chain regain its encode branch.
    cpuEncodeAllowed_ = false;
    cpuEncode_ = false;
    isFilterChanged_ = true;
  }
}

int64_t ZVCVideoPreprocessorEx::processFrame(const uint8_t* bytes, int64_t width, int64_t height,
                                             int64_t orientation, int64_t inputFormat, int64_t outputFormat) {
  const bool async = isAsync_;
  auto cell = std::make_shared<int64_t>(0);
  runFrameTask(
      [this, bytes, width, height, orientation, inputFormat, outputFormat, cell] {
        processBytesInternal(bytes, width, height, orientation, inputFormat, outputFormat, cell.get());
      },
      nullptr);
  return async ? 0 : *cell;
}

void ZVCVideoPreprocessorEx::processBytesInternal(const uint8_t* bytes, int64_t width, int64_t height,
                                                  int64_t orientation, int64_t inputFormat, int64_t outputFormat,
                                                  int64_t* result) {
  // Refused before any member changes, so the state of the last picture stays as it was.
  if (isInBackground_) {
    *result = -1;
    return;
  }
  curTimestamp_ = zvf_generatePTS_ms();
  isSampleBuffer_ = false;
  faceOrientation_ = orientation;
  inputSize_ = {static_cast<double>(width), static_cast<double>(height)};
  if (IsZeroRect(cropRect_)) cropRect_ = cv::CGRectMake(0, 0, inputSize_.width, inputSize_.height);
  if (outputSize_.isZero()) outputSize_ = ZVCPreprocessorGeometry::derivedOutputSize(cropRect_, rotateAngle_);
  inputFormat_ = inputFormat;
  outputFormat_ = outputFormat;
  // This check comes after the members are set but before any GL call, so a refused picture has
  // still updated the sizes and formats.
  if (width < 1 || height < 1 || inputFormat == 0 || outputFormat == 0 || bytes == nullptr) {
    *result = -1;
    return;
  }
  ZVCContext::useImageProcessingContext();
  setFilterParam();
  yuvInput_->processBytes(bytes, inputSize_);
  ZVCContext::resetImageProcessingContext();
}

// --- the CPU encode path ----------------------------------------------------------

namespace {

bool IsFullRange(cv::OSType format) {
  // Only the two video-range 4:2:0 formats are excluded, so BGRA counts as full range.
  return format != cv::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange &&
         format != cv::kCVPixelFormatType_420YpCbCr8Planar;
}

// The planes of a locked 4:2:0 pixel buffer.
ZVCYuvPlanes PlanesOf(const cv::CVPixelBufferRef& buffer) {
  ZVCYuvPlanes planes;
  const size_t count = cv::CVPixelBufferGetPlaneCount(buffer);
  // The plane count alone tells the layout: 2 is NV12, 0 is BGRA in one block, and with 3 both
  // flags stay false, which means I420.
  planes.nv12 = count == 2;
  planes.bgra = count == 0;
  planes.fullRange = IsFullRange(cv::CVPixelBufferGetPixelFormatType(buffer));
  planes.width = static_cast<int>(cv::CVPixelBufferGetWidth(buffer));
  planes.height = static_cast<int>(cv::CVPixelBufferGetHeight(buffer));
  if (planes.bgra) {
    planes.data[0] = cv::CVPixelBufferGetBaseAddress(buffer);
    planes.stride[0] = static_cast<int>(cv::CVPixelBufferGetBytesPerRow(buffer));
  }
  for (size_t i = 0; i < count && i < 3; ++i) {
    planes.data[i] = cv::CVPixelBufferGetBaseAddressOfPlane(buffer, i);
    planes.stride[i] = static_cast<int>(cv::CVPixelBufferGetBytesPerRowOfPlane(buffer, i));
  }
  return planes;
}

}  // namespace

bool ZVCVideoPreprocessorEx::planCpuEncode(const cv::CVPixelBufferRef& image, ZVCCpuPlan* plan) {
  const int64_t code = CodeOfPixelFormat(cv::CVPixelBufferGetPixelFormatType(image));
  const size_t planes = cv::CVPixelBufferGetPlaneCount(image);
  // The plane count must agree with the format code, because PlanesOf picks the layout by count
  // alone. Output code 3 (BGRA) is not made on the CPU and goes through the chain.
  bool cpu = cpuEncodeAllowed_ && !customProcessed_ &&
             ((code == 1 && planes == 2) || (code == 2 && planes == 3) || (code == 3 && planes == 0)) &&
             (outputFormat_ == 1 || outputFormat_ == 2) && !isGpuEffectEnable();
  if (cpu) {
    const ZVCGeometry geometry = ZVCPreprocessorGeometry::compute(geometryInput());
    // The geometry can still rule the CPU out: `plan` is filled for convertOnCpu only when this
    // succeeds.
    cpu = ZVCCpuPreprocess::plan(inputSize_, geometry.inputCrop, geometry.outputCrop, plan);
  }
  // Compared with the previous decision, so a steady stream of like frames does not relink the
  // chain each time.
  if (cpu != cpuEncode_) {
    // The chain gains or loses its encode branch at its next frame.
    cpuEncode_ = cpu;
    isFilterChanged_ = true;
  }
  return cpu;
}

// Returns false, with the delegate not called, when no target buffer can be had or the converter
// refuses; the caller then gives up the CPU path.
bool ZVCVideoPreprocessorEx::convertOnCpu(const cv::CVPixelBufferRef& image, const ZVCCpuPlan& plan) {
  const ZVCSize size{static_cast<double>(plan.outputWidth), static_cast<double>(plan.outputHeight)};
  const cv::CMSampleBufferRef encoded = outputs_.createEmptyEncodeSampleBuffer(size, outputFormat_);
  const cv::CVPixelBufferRef target = encoded ? cv::CMSampleBufferGetImageBuffer(encoded) : nullptr;
  if (!target) return false;
  // Base addresses may be used only between lock and unlock. The input is locked read-only as it
  // is not written, and both are unlocked before the result is checked, so a failure leaves no
  // lock behind.
  cv::CVPixelBufferLockBaseAddress(image, cv::kCVPixelBufferLock_ReadOnly);
  cv::CVPixelBufferLockBaseAddress(target, 0);
  const bool done = cpu_.convert(PlanesOf(image), plan, PlanesOf(target));
  cv::CVPixelBufferUnlockBaseAddress(target, 0);
  cv::CVPixelBufferUnlockBaseAddress(image, cv::kCVPixelBufferLock_ReadOnly);
  if (!done) return false;
  // Counts the picture whether or not a delegate is there to receive it.
  writeOutputStatus();
  // The encode buffer is released when the call returns.
  if (auto delegate = lockedDelegate()) {
    lendSampleBuffer(encoded, [&](const std::shared_ptr<ZVSVFrame>& frame) { delegate->didProcessFrame(frame); });
  }
  return true;
}

// --- the chain -----------------------------------------------------------------

void ZVCVideoPreprocessorEx::installEncodeCompletion() {
  // The pipeline owns yuvOutput_, which holds this callback; a strong capture would form a cycle
  // and neither would ever be freed.
  std::weak_ptr<ZVCVideoPreprocessorEx> weak = weak_from_this();
  yuvOutput_->setFrameProcessingCompletionBlock([weak](ZVCOutput*, const ZVCFrameTime&) {
    if (auto self = weak.lock()) self->onEncodeOutput();
  });
}

void ZVCVideoPreprocessorEx::onWatermarkHook(ZVCOutput* stage) {
  if (!vFrame_ || stage == nullptr) return;
  ZVCContext::useImageProcessingContext();
  ZVCContext::setActiveShaderProgram(nullptr);
  // Submits the drawing commands without waiting for them to complete.
  glFlush();
  const ZVCFramebufferRef framebuffer = stage->framebufferForOutput();
  if (framebuffer) {
    vFrame_->setTexture(static_cast<int32_t>(framebuffer->texture()));
    const ZVCSize size = framebuffer->size();
    vFrame_->setTextureSize({size.width, size.height});
  }
  // Called even when the stage has no framebuffer; the frame's texture fields are then left as
  // they were.
  if (auto delegate = lockedDelegate()) delegate->willAddWatermark(vFrame_);
}

namespace {

// The packed picture an output stage left in its framebuffer, readable by
// the CPU: without fast upload after a full GPU finish; with it after a
// flush (`flushOnly`) or nothing more (the pixel buffer is shared).
struct ZVCReadBack {
  const uint8_t* bytes = nullptr;
  ZVCSize size;
  size_t bytesPerRow = 0;
};

bool ReadBackOutput(ZVCRGB2YUVOutput* stage, bool flushFast, ZVCReadBack* out) {
  // False when the stage has no framebuffer; `out` is then untouched and must not be used.
  const ZVCFramebufferRef framebuffer = stage->framebufferForOutput();
  if (!framebuffer) return false;
  const bool fast = framebuffer->usesPixelBuffer();
  if (!fast) {
    glFinish();
  } else if (flushFast) {
    glFlush();
  }
  out->bytes = framebuffer->byteBuffer();
  // The shared pixel buffer reports its own dimensions; on the plain path they come from the
  // stage.
  out->size = fast ? ZVCSize{static_cast<double>(cv::CVPixelBufferGetWidth(framebuffer->pixelBuffer())),
                             static_cast<double>(cv::CVPixelBufferGetHeight(framebuffer->pixelBuffer()))}
                   : stage->sizeOfFBO();
  out->bytesPerRow = framebuffer->bytesPerRow();
  return true;
}

}  // namespace

void ZVCVideoPreprocessorEx::lendSampleBuffer(const cv::CMSampleBufferRef& buffer,
                                              const std::function<void(const std::shared_ptr<ZVSVFrame>&)>& call) {
  // The frame does not own its buffer: it names the output only during the
  // call, then its input again.
  const std::shared_ptr<ZVSVFrame> frame = vFrame_;
  // This copy keeps hold of the input while the frame names the output. vFrame_ must be set: the
  // encode paths get here only for sample-buffer pictures, and onRenderOutput checks it. The time
  // stamp is not put back afterwards.
  const cv::CMSampleBufferRef input = frame->sampleBuffer();
  frame->setTimeStamp(curTimestamp_);
  frame->setSampleBuffer(buffer);
  call(frame);
  frame->setSampleBuffer(input);
}

void ZVCVideoPreprocessorEx::onEncodeOutput() {
  auto delegate = lockedDelegate();
  // Without a delegate nothing is read back, and the picture is not counted in the output status
  // either.
  if (!delegate) return;
  ZVCContext::useImageProcessingContext();
  ZVCReadBack read;
  if (!ReadBackOutput(yuvOutput_.get(), false, &read)) {
    ZVCContext::resetImageProcessingContext();
    return;
  }
  if (isSampleBuffer_) {
    // The encode buffer is released when the call returns.
    const cv::CMSampleBufferRef encoded =
        outputs_.createEncodeSampleBuffer(read.bytes, read.size, read.bytesPerRow, outputFormat_);
    writeOutputStatus();
    lendSampleBuffer(encoded, [&](const std::shared_ptr<ZVSVFrame>& frame) { delegate->didProcessFrame(frame); });
  } else {
    // These bytes point into the framebuffer or into the reused tightBytes_, so the delegate must
    // copy what it wants to keep beyond the call.
    const uint8_t* tight = tightBytes(read.bytes, read.size, read.bytesPerRow, outputFormat_);
    if (tight) {
      delegate->didProcessFrame(tight, static_cast<int64_t>(read.size.width), static_cast<int64_t>(read.size.height),
                                outputFormat_, curTimestamp_);
    }
  }
  ZVCContext::resetImageProcessingContext();
}

void ZVCVideoPreprocessorEx::onRenderOutput() {
  auto delegate = lockedDelegate();
  // The frame is needed to carry the rendered buffer, so a byte stream that never had a
  // sample-buffer frame gets no render output.
  if (!delegate || !vFrame_ || !renderYuvOutput_) return;
  ZVCContext::useImageProcessingContext();
  ZVCReadBack read;
  if (ReadBackOutput(renderYuvOutput_.get(), true, &read)) {
    // The receiver keeps its own reference on the render buffer.
    const cv::CMSampleBufferRef rendered =
        outputs_.createRenderSampleBuffer(read.bytes, read.size, read.bytesPerRow, renderOutputFormat_);
    lendSampleBuffer(rendered,
                     [&](const std::shared_ptr<ZVSVFrame>& frame) { delegate->onRenderSampleBuferFrame(frame); });
  }
  ZVCContext::resetImageProcessingContext();
}

const uint8_t* ZVCVideoPreprocessorEx::tightBytes(const uint8_t* bytes, ZVCSize size, size_t bytesPerRow,
                                                  int64_t format) {
  // The packed planes fill the framebuffer row after row, 4 x width bytes
  // per row; the read-back may pad each row (to 16 pixels on the plain path).
  const size_t width = static_cast<size_t>(size.width);
  const size_t height = static_cast<size_t>(size.height);
  const size_t rowBytes = 4 * width;
  if (bytes == nullptr || width == 0 || height == 0 || bytesPerRow < rowBytes) {
    ZVC_PRE_LOG(kLevelWarn, "byte output of %zux%zu with %zu bytes per row refused", width, height, bytesPerRow);
    return nullptr;
  }
  if (bytesPerRow == rowBytes) return bytes;
  // BGRA takes 4 bytes per pixel; the 4:2:0 formats take one luma byte per pixel plus two chroma
  // planes with halves rounded up. For 1270x720 that is 914400 + 2 x 635 x 360 = 1371600 bytes,
  // which fills 270 rows of 5080 bytes.
  const size_t planes = format == 3 ? rowBytes * height : width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2);
  // Keeps the copy within the `height` rows of the read-back.
  const size_t total = std::min(planes, rowBytes * height);
  tightBytes_.resize(total);
  // With 1270 pixels padded to 1280, each step reads 5080 bytes and skips 40. The last row may be
  // partial: a 5x3 4:2:0 picture needs 27 bytes, copied as 20 and then 7.
  for (size_t done = 0, row = 0; done < total; done += rowBytes, ++row) {
    std::memcpy(tightBytes_.data() + done, bytes + row * bytesPerRow, std::min(rowBytes, total - done));
  }
  return tightBytes_.data();
}

void ZVCVideoPreprocessorEx::writeOutputStatus() {
  // A zero time stamp means there is no start to measure from, so no time in the pipeline is
  // published.
  if (curTimestamp_ != 0) {
    setStatusValue(static_cast<int64_t>(zvf_generatePTS_ms() - curTimestamp_), kStatusTimeInPipeline);
  }
  ++totalFrameCnt_;
  const uint64_t t = zvf_gettickcount();
  // The strict comparison also keeps the divisor above 2000. With the window opened at 10000, 60
  // frames and t = 12001 give 60 x 1000 / 2001, about 29.99 per second; at t = 12000 it would go
  // on counting. A pause stays in the divisor and lowers the next figure.
  if (t > lastTimeStamp_ + kFpsWindowMs) {
    setStatusValue(static_cast<double>(totalFrameCnt_) * 1000.0 / static_cast<double>(t - lastTimeStamp_),
                   kStatusOutputFps);
    totalFrameCnt_ = 0;
    lastTimeStamp_ = t;
  }
}

void ZVCVideoPreprocessorEx::saveShot() {
  // The stages belong to the GL queue, and waiting for it makes the capture by reference valid.
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    outputs_.saveShot({{yuvInput_.get(), "/inputImage.png"},
                       {inputCropFilter_.get(), "/inputCropFilter.png"},
                       {beautyFilter_.get(), "/beautyFilter.png"},
                       {greenFilter_.get(), "/greenFilter.png"},
                       {quendaFilter_.get(), "/quendaFilter.png"},
                       {waterFilter_.get(), "/waterFilter.png"},
                       {outputCropFilter_.get(), "/outputCropFilter.png"}});
  });
}

}  // namespace zvmorvik
