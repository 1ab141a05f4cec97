// ZVCVideoPreprocessorEx: the capture-side video pipeline between a picture
// source and the encoder. Each picture (a ZVSVFrame carrying a sample
// buffer, or raw bytes) becomes a texture, runs through the GPU stages on
// the GL queue and leaves as a sample buffer in the encoder's format (raw
// bytes for a byte picture) through the delegate.
//
// The chain: yuvInput -> [watermark, as input] -> [beauty] -> inputCrop ->
// [green screen] -> [blur] -> [lookup] -> [custom processing] ->
// [watermark] -> { [renderCrop -> renderYuvOutput], [outputCrop ->
// yuvOutput] }. It is relinked before a frame only when a setting makes a
// stage appear, go or change kind; every frame pushes fresh parameters.
//
// With no effect stage on (the chain is only its crops), an NV12, I420 or
// BGRA sample buffer's encode picture is cut, scaled and converted on the CPU
// (ZVCCpuPreprocess) instead: the same picture at a fraction of the
// software renderer's cost. The GPU chain then runs without its encode
// branch, and only when something still wants it: the local preview's
// texture (willAddWatermark, as wantsPreviewTexture answers) or the render
// branch. Turning an effect on or off switches between the two from the
// next frame on.
//
// Threading: every frame, every chain change and every setter's effect run
// on the one serial GL queue ("com.ZVC.openGLESContextQueue"). processFrame
// waits for the GL queue (in line when already on it) and calls the
// delegate there. The effect setters may be called from any thread: they
// send their once-only usage reports there (atomic flags) and post the
// change. Flags set from other threads are atomics; sizes and rectangles
// are handed over by a task posted to the GL queue. The application-state
// handlers wait for the GL queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status/zvc_module.h"
#include "platform/notification_center.h"
#include "platform/bitmap_image.h"
#include "video/capture/gpu/zvc_beautify_filter.h"
#include "video/capture/gpu/zvc_crop_filter.h"
#include "video/capture/gpu/zvc_filter_filter.h"
#include "video/capture/gpu/zvc_gaussian_blur_filter.h"
#include "video/capture/gpu/zvc_green_screen_filter.h"
#include "video/capture/gpu/zvc_quenda_filter.h"
#include "video/capture/gpu/zvc_rgb2yuv_output.h"
#include "video/capture/gpu/zvc_water_mark.h"
#include "video/capture/gpu/zvc_yuv2rgb_input.h"
#include "video/capture/zvc_beauty_param_setter.h"
#include "video/capture/zvc_beauty_params.h"
#include "video/capture/zvc_cpu_preprocess.h"
#include "video/capture/zvc_custom_process_factory.h"
#include "video/capture/zvc_preprocessor_geometry.h"
#include "video/capture/zvc_preprocessor_output.h"
#include "video/capture/zvs_vframe.h"
#include "video/codec/zvi_notify_delegate.h"

namespace zvmorvik {

// What the pipeline hands on. All methods are optional (empty by default);
// all are called on the GL queue inside processFrame. The custom processing
// stage calls onCustomProcessFrame (ZVCCustomProcessDelegate) while it draws.
class ZVIVideoPreprocessorDelegateEx : public ZVCCustomProcessDelegate {
 public:
  virtual ~ZVIVideoPreprocessorDelegateEx() = default;
  // After the last stage before the watermark has drawn: the frame's
  // texture and textureSize name that stage's output.
  virtual void willAddWatermark(const std::shared_ptr<ZVSVFrame>& /*frame*/) {}
  // The frame carries a new sample buffer in the render format, which the
  // receiver owns.
  virtual void onRenderSampleBuferFrame(const std::shared_ptr<ZVSVFrame>& /*frame*/) {}
  virtual void onTextureDestoryed() {}
  // Whether willAddWatermark's texture is used (a local preview draws it).
  // When not, and no effect is on, frames need no GPU work at all.
  virtual bool wantsPreviewTexture() { return true; }
  // The frame carries the encode sample buffer and its time stamp for the
  // duration of the call; afterwards it names its input buffer again.
  virtual void didProcessFrame(const std::shared_ptr<ZVSVFrame>& /*frame*/) {}
  virtual void didProcessFrame(const uint8_t* /*bytes*/, int64_t /*width*/, int64_t /*height*/, int64_t /*format*/,
                               uint64_t /*timeStamp*/) {}
};

// The green-screen settings the pipeline hands its green-screen stage.
struct ZVCGreenParam {
  bool mirror = false;
  int64_t fillMode = 0;
};

class ZVCVideoPreprocessorEx : public ZVCModule,
                               public ZVCBeautyParamSetter,
                               public std::enable_shared_from_this<ZVCVideoPreprocessorEx> {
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
  // Leaves the encode branch out from the next rebuild on; asks for none.
  void setCustomProcessed(bool on) { customProcessed_ = on; }
  bool customProcessed() const { return customProcessed_; }
  // Custom processing code (1 NV12, 2 I420, 3 BGRA, 4 texture; any other:
  // no stage) and render branch code (0 none, 1 NV12, 2 I420, 3 BGRA).
  // Posted; a new code rebuilds the chain, a new render code also drops the
  // render pool.
  void setCustomProcessFormat(int64_t format);
  void setCustomRenderOutputFormat(int64_t format);
  // Built, never set by the system: the watermark goes first in the chain.
  void setUseWaterMarkAsInput(bool on) { useWaterMarkAsInput_ = on; }

  // --- beauty and effect setters (ZVCBeautyParamSetter and the pipeline's
  // own). Each may send a once-only usage report and record a statistics
  // entry on the caller's thread, then posts the change to the GL queue,
  // where it asks for a rebuild when a stage must appear, go or change kind.
  void enableSharpnessEnhancement(bool enable) override;
  void setBeautyStyle(int64_t style) override;
  void setBeautyLevel(float level) override;
  void setWhitenessLevel(float level) override;
  void setRuddinessLevel(float level) override;
  void setFilterUIImage(const ZVCBeautyImageRef& image) override;
  // Limited to 0..1.
  void setFilterStrength(float strength) override;
  void setEyeScaleLevel(float level) override;
  void setFaceSlimLevel(float level) override;
  void setFaceVLevel(float level) override;
  void setChinLevel(float level) override;
  void setFaceShortLevel(float level) override;
  void setNarrowFaceLevel(float level) override;
  void setNoseSlimLevel(float level) override;
  void setEyeLightenLevel(float level) override;
  void setToothWhitenLevel(float level) override;
  void setWrinkleRemoveLevel(float level) override;
  void setPounchRemoveLevel(float level) override;
  void setSmileLinesRemoveLevel(float level) override;
  void setForeheadLevel(float level) override;
  void setEyeDistanceLevel(float level) override;
  void setEyeAngleLevel(float level) override;
  void setMouthShapeLevel(float level) override;
  void setNoseWingLevel(float level) override;
  void setNosePositionLevel(float level) override;
  void setLipsThicknessLevel(float level) override;
  void setFaceBeautyLevel(float level) override;
  void setGreenScreenFile(const std::string& path) override;
  void setMotionTemplate(const std::string& path) override;
  void setMotionMute(bool mute) override;
  // Limited to 0..10; the blur radius is 2.5 pixels per level.
  void setGausBlurLevel(float level);
  void setLongLegLevel(float level);
  void setThinWaistLevel(float level);
  void setThinBodyLevel(float level);
  void setThinShoulderLevel(float level);
  void setGreenParam(const ZVCGreenParam& param);

  // --- beauty statistics (status 3001 under the module id) ---------------
  // Records `value` under `key` on the GL queue, then publishes the text
  // when the module has an id.
  void addBeautyParam(const std::string& key, int64_t value);
  // "{key:value key:value }" in key order; "{}" when empty. Any thread.
  std::string getBeautyStats() const;
  // Sets the module id, then publishes the statistics on the GL queue.
  // (Hides ZVCModule::setID: call it on the pipeline.)
  void setID(const std::string& id);
  // Built, never set by the system (tests compare the two paths): false
  // keeps the encode picture on the GPU chain even with no effect on.
  void setCpuEncodeAllowed(bool on) { cpuEncodeAllowed_ = on; }
  // Whether the last frame's encode picture was made on the CPU (GL queue).
  bool encodesOnCpu() const { return cpuEncode_; }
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
  // The chain's stages and effect settings (GL queue; null while absent).
  const std::shared_ptr<ZVCYUV2RGBInput>& yuvInput() const { return yuvInput_; }
  const std::shared_ptr<ZVCCropFilter>& inputCropFilter() const { return inputCropFilter_; }
  const std::shared_ptr<ZVCCropFilter>& outputCropFilter() const { return outputCropFilter_; }
  const std::shared_ptr<ZVCRGB2YUVOutput>& yuvOutput() const { return yuvOutput_; }
  const std::shared_ptr<ZVCBeautifyFilter>& beautyFilter() const { return beautyFilter_; }
  const std::shared_ptr<ZVCGreenScreenFilter>& greenFilter() const { return greenFilter_; }
  const std::shared_ptr<ZVCGaussianBlurFilter>& gausFilter() const { return gausFilter_; }
  const std::shared_ptr<ZVCFilterFilter>& filterFilter() const { return filterFilter_; }
  const ZVCCustomProcessFactory::Stage& customProcessFilter() const { return customProcessFilter_; }
  const std::shared_ptr<ZVCWaterMark>& waterFilter() const { return waterFilter_; }
  const std::shared_ptr<ZVCCropFilter>& renderOutputCropFilter() const { return renderOutputCropFilter_; }
  const std::shared_ptr<ZVCRGB2YUVOutput>& renderYuvOutput() const { return renderYuvOutput_; }
  const std::shared_ptr<ZVCQuendaFilter>& quendaFilter() const { return quendaFilter_; }
  const std::shared_ptr<ZVCBeautyParams>& beautyParams() const { return beautyParams_; }
  const ZVCBeautyReportFlags& reportFlags() const { return reportFlags_; }
  int64_t beautStyle() const { return beautStyle_; }
  float gausLevel() const { return gausLevel_; }
  int64_t customProcessFormat() const { return customProcessFormat_; }
  int64_t renderOutputFormat() const { return renderOutputFormat_; }
  bool isFilterChanged() const { return isFilterChanged_; }
  // Enable rules of the chain (GL queue).
  bool isBeautyEnable() const;
  bool isGausEnable() const { return gausLevel_ != 0; }
  bool isFilterEnable() const { return beautyParams_->leftFilter() != nullptr; }
  bool isWaterMarkEnable() const { return waterMark_ || waterMarkImage_; }
  // The face-effects stage is never part of the chain.
  bool isQuendaEnable() const { return false; }
  // Whether any stage that changes the picture is on: beauty, green
  // screen, blur, lookup, custom processing or a watermark (GL queue).
  bool isGpuEffectEnable() const;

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
  // Rebuild steps; each links after *tail and moves it on.
  void linkWaterMark(ZVCOutput** tail);
  void linkBeauty(ZVCOutput** tail);
  void linkEffects(ZVCOutput** tail);
  void linkBranches(ZVCOutput* tail);
  void setFrameParams();
  ZVCGeometryInput geometryInput() const;
  // Decides, for a sample-buffer frame, whether its encode picture is made
  // on the CPU, and how (relinking the chain when that changes).
  bool planCpuEncode(const kivo::platform::CVPixelBufferRef& image, ZVCCpuPlan* plan);
  bool convertOnCpu(const kivo::platform::CVPixelBufferRef& image, const ZVCCpuPlan& plan);
  void updateWaterMark(ZVCSize containerSize);
  void installEncodeCompletion();
  void onEncodeOutput();
  void onRenderOutput();
  // Calls `call` with the current frame carrying `buffer` and the current
  // time stamp.
  void lendSampleBuffer(const kivo::platform::CMSampleBufferRef& buffer,
                        const std::function<void(const std::shared_ptr<ZVSVFrame>&)>& call);
  // One row of the level setters.
  struct LevelRow;
  void setLevel(const LevelRow& row, float level);
  // Posts `change` to the GL queue; it runs only while the pipeline lives.
  void postChange(std::function<void(ZVCVideoPreprocessorEx&)> change);
  // Sends `dauId` once per pipeline: when `flag` was clear.
  static void reportOnce(std::atomic<bool>* flag, int dauId);
  void publishBeautyStats();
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
  ZVCCpuPreprocess cpu_;
  bool cpuEncode_ = false;
  ZVCPreprocessorOutput outputs_;
  std::shared_ptr<ZVCBeautifyFilter> beautyFilter_;
  std::shared_ptr<ZVCGreenScreenFilter> greenFilter_;
  std::shared_ptr<ZVCGaussianBlurFilter> gausFilter_;
  std::shared_ptr<ZVCFilterFilter> filterFilter_;
  ZVCCustomProcessFactory::Stage customProcessFilter_;
  std::shared_ptr<ZVCCropFilter> renderOutputCropFilter_;
  std::shared_ptr<ZVCRGB2YUVOutput> renderYuvOutput_;
  std::shared_ptr<ZVCQuendaFilter> quendaFilter_;  // never made
  std::shared_ptr<ZVCBeautyParams> beautyParams_ = std::make_shared<ZVCBeautyParams>();
  int64_t beautStyle_ = 0;
  float gausLevel_ = 0;
  bool isSharpnessEnhancementChanged_ = true;

  bool unknownStyleLogged_ = false;
  ZVCGreenParam greenParam_;
  int64_t customProcessFormat_ = 0;
  int64_t renderOutputFormat_ = 0;
  // What the face-effects stage was last told (mirror, render mirror, gravity).
  bool lastMirror_ = false;
  bool lastRenderMirror_ = false;
  int64_t lastFaceOrientation_ = 0;
  std::map<std::string, std::string> dictBeautyStats_;  // written on the GL queue
  mutable std::mutex statsMutex_;                        // guards dictBeautyStats_

  // Any thread.
  std::atomic<bool> isAsync_{false};
  std::atomic<bool> cpuEncodeAllowed_{true};
  std::atomic<bool> customProcessed_{false};
  std::atomic<bool> isInBackground_{false};
  std::atomic<bool> isFilterChanged_{true};
  std::atomic<bool> useWaterMarkAsInput_{false};
  ZVCBeautyReportFlags reportFlags_;
  std::atomic<bool> filterImageReport_{false};
  std::atomic<bool> greenReport_{false};
  std::atomic<bool> templateReport_{false};
  std::atomic<bool> watermarkReport_{false};
  std::weak_ptr<ZVIVideoPreprocessorDelegateEx> delegate_;  // guarded by delegateMutex_
  std::weak_ptr<ZVINotifyDelegate> notify_;                 // guarded by delegateMutex_
  mutable std::mutex delegateMutex_;
  std::vector<kivo::platform::NotificationCenter::Token> observers_;
};

}  // namespace zvmorvik
