// ZVCVideoPreprocessorEx: the capture-side video pipeline between a picture
// source and the encoder. Each picture (a ZVSVFrame carrying a sample
// buffer, or raw bytes) becomes a texture, runs through the GPU stages on
// the GL queue and leaves as a sample buffer in the encoder's format (raw
// bytes for a byte picture) through the delegate.
//
// Threading: every frame, every chain change and every setter's effect run
// on the one serial GL queue ("com.ZVC.openGLESContextQueue"). processFrame
// waits for the GL queue (in line when already on it) and calls the
// delegate there. Flags set from other threads are atomics; sizes and
// rectangles are handed over by a task posted to the GL queue. The
// application-state handlers wait for the GL queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status/zvc_module.h"
#include "platform/notification_center.h"
#include "platform/bitmap_image.h"
#include "video/capture/gpu/zvc_crop_filter.h"
#include "video/capture/gpu/zvc_rgb2yuv_output.h"
#include "video/capture/gpu/zvc_water_mark.h"
#include "video/capture/gpu/zvc_yuv2rgb_input.h"
#include "video/capture/zvc_preprocessor_geometry.h"
#include "video/capture/zvc_preprocessor_output.h"
#include "video/capture/zvs_vframe.h"
#include "video/codec/zvi_notify_delegate.h"

namespace zvmorvik {

// What the pipeline hands on. All methods are optional (empty by default);
// all are called on the GL queue inside processFrame.
class ZVIVideoPreprocessorDelegateEx {
 public:
  virtual ~ZVIVideoPreprocessorDelegateEx() = default;
  // After the last stage before the watermark has drawn: the frame's
  // texture and textureSize name that stage's output.
  virtual void willAddWatermark(const std::shared_ptr<ZVSVFrame>& /*frame*/) {}
  // The frame carries a new sample buffer in the render format, which the
  // receiver owns.
  virtual void onRenderSampleBuferFrame(const std::shared_ptr<ZVSVFrame>& /*frame*/) {}
  virtual void onTextureDestoryed() {}
  // The frame carries the encode sample buffer and its time stamp for the
  // duration of the call; afterwards it names its input buffer again.
  virtual void didProcessFrame(const std::shared_ptr<ZVSVFrame>& /*frame*/) {}
  virtual void didProcessFrame(const uint8_t* /*bytes*/, int64_t /*width*/, int64_t /*height*/, int64_t /*format*/,
                               uint64_t /*timeStamp*/) {}
};

class ZVCVideoPreprocessorEx : public ZVCModule, public std::enable_shared_from_this<ZVCVideoPreprocessorEx> {
 public:
  static std::shared_ptr<ZVCVideoPreprocessorEx> create();
  ~ZVCVideoPreprocessorEx() override;

  static std::string getVersion();

  // 0 accepted, -1 refused.
  int32_t processFrame(const std::shared_ptr<ZVSVFrame>& frame, int64_t outputFormat);
  int64_t processFrame(const uint8_t* bytes, int64_t width, int64_t height, int64_t orientation, int64_t inputFormat,
                       int64_t outputFormat);

  void setDelegate(std::weak_ptr<ZVIVideoPreprocessorDelegateEx> delegate);
  void setNotify(std::weak_ptr<ZVINotifyDelegate> notify);
  void onNotifyEvent(int32_t eventId, const json::Object& params);

  // Posted to the GL queue; used from the next frame on.
  void setMirror(bool mirror);
  void setWaterMirror(bool mirror);
  void setRotateAngle(int64_t angle);
  void setCropRect(const ZVCRect& rect);
  void setOutputSize(ZVCSize size);
  // The watermark drawn over the picture after the effect stages: a view,
  // or an image at `frame` (pixels from the top left) of a canvas the size
  // of the local preview. A new mark rebuilds the chain and replaces the
  // mark of the other kind; a null one removes the current mark of its own
  // kind.
  void setWaterMark(std::shared_ptr<kivo::platform::BitmapView> view);
  void setWaterMarkImage(std::shared_ptr<const kivo::platform::BitmapImage> image, ZVCRect frame);
  void setCustomProcessed(bool on) { customProcessed_ = on; }
  bool customProcessed() const { return customProcessed_; }
  // Built, never set by the system: frames are then posted without waiting.
  void setIsAsync(bool on) { isAsync_ = on; }
  bool isAsync() const { return isAsync_; }

  void runSynchronouslyOnVideoProcessingQueue(const ZVCTask& task);
  void runAsynchronouslyOnVideoProcessingQueue(ZVCTask task);

  // Debug dump of the stage images (at most once per 10 s).
  void saveShot();
  ZVCPreprocessorOutput& outputs() { return outputs_; }  // GL queue

  // GL queue.
  int64_t inputFormat() const { return inputFormat_; }
  int64_t outputFormat() const { return outputFormat_; }
  bool isInBackground() const { return isInBackground_; }

 private:
  ZVCVideoPreprocessorEx();
  void init();
  void observeApplication();
  void setInBackground(bool on);
  // The frame tasks; the result cell gets -1 on refusal.
  void processSampleBufferFrameInternal(const std::shared_ptr<ZVSVFrame>& frame, int64_t outputFormat,
                                        int32_t* result);
  void processBytesInternal(const uint8_t* bytes, int64_t width, int64_t height, int64_t orientation,
                            int64_t inputFormat, int64_t outputFormat, int64_t* result);
  void runFrameTask(std::function<void()> task, const kivo::platform::CMSampleBufferRef& keep);
  void setFilterParam();
  void rebuildChain();
  bool isWaterMarkEnable() const { return waterMark_ || waterMarkImage_; }
  void updateWaterMark(ZVCSize containerSize);
  void installEncodeCompletion();
  void onEncodeOutput();
  // The packed read-back rows without their padding; `bytes` itself when
  // the rows carry none.
  const uint8_t* tightBytes(const uint8_t* bytes, ZVCSize size, size_t bytesPerRow, int64_t format);
  void onWatermarkHook(ZVCOutput* stage);
  void writeOutputStatus();
  std::shared_ptr<ZVIVideoPreprocessorDelegateEx> lockedDelegate() const;

  // GL queue state.
  bool mirror_ = false;
  bool waterMirror_ = false;
  bool isSampleBuffer_ = false;
  int64_t rotateAngle_ = 0;
  ZVCSize inputSize_;
  ZVCRect cropRect_;
  ZVCSize outputSize_;
  int64_t faceOrientation_ = 0;
  int64_t inputFormat_ = 0;
  int64_t outputFormat_ = 0;
  int64_t lastOutputFormat_ = 0;
  uint64_t curTimestamp_ = 0;
  std::shared_ptr<ZVSVFrame> vFrame_;
  std::shared_ptr<ZVSVFrame> lastVFrame_;
  uint64_t totalFrameCnt_ = 0;
  uint64_t lastTimeStamp_ = 0;
  std::shared_ptr<ZVCYUV2RGBInput> yuvInput_;
  std::shared_ptr<ZVCCropFilter> inputCropFilter_;
  std::shared_ptr<ZVCCropFilter> outputCropFilter_;
  std::shared_ptr<ZVCRGB2YUVOutput> yuvOutput_;
  std::shared_ptr<ZVCWaterMark> waterFilter_;
  std::shared_ptr<kivo::platform::BitmapView> waterMark_;
  std::shared_ptr<const kivo::platform::BitmapImage> waterMarkImage_;
  ZVCRect waterMarkImageFrame_;
  bool isWaterMarkNeedUpdate_ = false;
  std::vector<uint8_t> tightBytes_;  // reused by the byte output
  ZVCPreprocessorOutput outputs_;

  // Any thread.
  std::atomic<bool> isAsync_{false};
  std::atomic<bool> customProcessed_{false};
  std::atomic<bool> isInBackground_{false};
  std::atomic<bool> isFilterChanged_{true};
  std::weak_ptr<ZVIVideoPreprocessorDelegateEx> delegate_;  // guarded by delegateMutex_
  std::weak_ptr<ZVINotifyDelegate> notify_;                 // guarded by delegateMutex_
  mutable std::mutex delegateMutex_;
  std::vector<kivo::platform::NotificationCenter::Token> observers_;
};

}  // namespace zvmorvik
