// The preprocessing chain: which stages it holds, the order they are linked
// in, when it is rebuilt and the parameters every frame pushes into them.
// Everything here runs on the GL queue inside the frame task.
#include <GLES2/gl2.h>

#include "base/log/zvc_log.h"
#include "video/capture/gpu/zvc_context.h"
#include "video/capture/gpu/zvc_marlo_filter.h"
#include "video/capture/gpu/zvc_smooth_beautify_filter.h"
#include "video/capture/gpu/zvc_soft_beautify_filter.h"
#include "video/capture/zvc_video_preprocessor_ex.h"

#define ZVC_CHAIN_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {

namespace {

// The beauty stage of `style` (0 smooth, 1 soft, 2 vision-lab); none for
// another style.
std::shared_ptr<ZVCBeautifyFilter> MakeBeautyFilter(int64_t style, bool sharpness) {
  switch (style) {
    case 0: return std::make_shared<ZVCSmoothBeautifyFilter>(sharpness);
    case 1: return std::make_shared<ZVCSoftBeautifyFilter>(sharpness);
    case 2: return std::make_shared<ZVCMarloFilter>(sharpness);
    default: return nullptr;
  }
}

// Tells whether the present stage can stay for `style`. The cases must match those of
// MakeBeautyFilter(), or a fitting stage would be remade at each rebuild. A null filter matches no
// style, as the cast of null gives null.
bool IsOfStyle(ZVCBeautifyFilter* filter, int64_t style) {
  switch (style) {
    case 0: return dynamic_cast<ZVCSmoothBeautifyFilter*>(filter) != nullptr;
    case 1: return dynamic_cast<ZVCSoftBeautifyFilter*>(filter) != nullptr;
    case 2: return dynamic_cast<ZVCMarloFilter*>(filter) != nullptr;
    default: return false;
  }
}

// Links `stage` after *tail and makes it the tail.
template <typename T>
void Link(ZVCOutput** tail, const std::shared_ptr<T>& stage) {
  (*tail)->addTarget(stage);
  *tail = stage.get();
}

}  // namespace

// One level other than zero is enough. Sharpness enhancement does not count, so on its own it
// links no beauty stage.
bool ZVCVideoPreprocessorEx::isBeautyEnable() const {
  return beautyParams_->beautyLevel() != 0 || beautyParams_->whiteLevel() != 0 || beautyParams_->ruddyLevel() != 0;
}

// Mirrors the conditions under which the link methods add an optional stage; a new effect has to
// be added in both places.
bool ZVCVideoPreprocessorEx::isGpuEffectEnable() const {
  // A beauty level of an unknown style links no stage, unless one of a
  // known style is already there (it stays).
  const bool beauty = isBeautyEnable() && ((beautStyle_ >= 0 && beautStyle_ <= 2) || beautyFilter_);
  return beauty || !beautyParams_->greenScreenFile().empty() || isGausEnable() || isFilterEnable() ||
         (customProcessFormat_ >= 1 && customProcessFormat_ <= 4) || isWaterMarkEnable();
}

// Prepares the chain for one frame: makes the permanent stages once, relinks only when a change
// was flagged, then pushes the parameters. The stages must exist first, since the later steps use
// them without a null check.
void ZVCVideoPreprocessorEx::setFilterParam() {
  // The permanent stages.
  if (!yuvInput_) yuvInput_ = std::make_shared<ZVCYUV2RGBInput>();
  if (!inputCropFilter_) inputCropFilter_ = std::make_shared<ZVCCropFilter>();
  if (!outputCropFilter_) outputCropFilter_ = std::make_shared<ZVCCropFilter>();
  if (!yuvOutput_) {
    yuvOutput_ = std::make_shared<ZVCRGB2YUVOutput>();
    // Installed once, along with the stage. That is why rebuildChain() leaves the completion block
    // of yuvOutput_ alone.
    installEncodeCompletion();
  }
  // The flag is cleared before the rebuild, so a change flagged while it runs is kept for the next
  // call.
  if (isFilterChanged_.exchange(false)) rebuildChain();
  setFrameParams();
}

// Relinks the stages from scratch, with `tail` pointing at the last one linked. The order is
// input, watermark (if used as input), beauty, input crop, green screen, blur, filter, custom
// stage, watermark (if not used as input), then the render and encode branches. Optional stages
// that are off are left out, and the next one links to the tail before it.
void ZVCVideoPreprocessorEx::rebuildChain() {
  // Detach everything; the tail starts at the input.
  for (ZVCOutput* stage : {static_cast<ZVCOutput*>(yuvInput_.get()), static_cast<ZVCOutput*>(filterFilter_.get()),
                           static_cast<ZVCOutput*>(inputCropFilter_.get()),
                           static_cast<ZVCOutput*>(outputCropFilter_.get()),
                           static_cast<ZVCOutput*>(beautyFilter_.get()), static_cast<ZVCOutput*>(greenFilter_.get()),
                           static_cast<ZVCOutput*>(gausFilter_.get()),
                           static_cast<ZVCOutput*>(renderOutputCropFilter_.get()),
                           static_cast<ZVCOutput*>(renderYuvOutput_.get()), static_cast<ZVCOutput*>(waterFilter_.get()),
                           customProcessFilter_.output.get(), static_cast<ZVCOutput*>(yuvOutput_.get())}) {
    // Stages are reused across rebuilds, so old links must go, or a picture would also travel the
    // former path.
    if (stage) stage->removeAllTargets();
  }
  for (ZVCOutput* stage : {static_cast<ZVCOutput*>(filterFilter_.get()), static_cast<ZVCOutput*>(inputCropFilter_.get()),
                           static_cast<ZVCOutput*>(outputCropFilter_.get()),
                           static_cast<ZVCOutput*>(beautyFilter_.get()), static_cast<ZVCOutput*>(greenFilter_.get()),
                           static_cast<ZVCOutput*>(gausFilter_.get()),
                           static_cast<ZVCOutput*>(renderYuvOutput_.get())}) {
    // Which stage carries the watermark hook depends on the effects that are on. Without this, a
    // stage that was last before would keep calling the hook from the middle of the chain.
    if (stage) stage->setFrameProcessingCompletionBlock(nullptr);
  }
  ZVCOutput* tail = yuvInput_.get();
  const bool waterMarkAsInput = useWaterMarkAsInput_;

  if (waterMarkAsInput) linkWaterMark(&tail);
  linkBeauty(&tail);
  Link(&tail, inputCropFilter_);
  linkEffects(&tail);

  // The watermark hook on the last stage before the watermark.
  std::weak_ptr<ZVCVideoPreprocessorEx> weak = weak_from_this();
  // The block holds a weak reference because this object owns the stage that stores it; a strong
  // one would form a cycle and neither would be freed.
  tail->setFrameProcessingCompletionBlock([weak](ZVCOutput* stage, const ZVCFrameTime&) {
    if (auto self = weak.lock()) self->onWatermarkHook(stage);
  });

  if (!waterMarkAsInput) {
    if (isWaterMarkEnable()) {
      if (!waterFilter_) waterFilter_ = std::make_shared<ZVCWaterMark>();
      Link(&tail, waterFilter_);
    } else {
      // Dropping the stage also makes updateWaterMark() return early while the watermark is off.
      waterFilter_.reset();
    }
  }
  linkBranches(tail);
}

// Links the watermark right after the input, ahead of beauty and crop, so those stages work on a
// picture that already carries it.
void ZVCVideoPreprocessorEx::linkWaterMark(ZVCOutput** tail) {
  if (!isWaterMarkEnable()) {
    waterFilter_.reset();
    return;
  }
  if (!waterFilter_) waterFilter_ = std::make_shared<ZVCWaterMark>();
  Link(tail, waterFilter_);
  // Placed on the input picture.
  updateWaterMark(inputSize_);
}

// Keeps, replaces or drops the beauty stage. For a known style it is remade when missing, of
// another style, or when the sharpness setting changed, as that setting is passed only to the
// constructor. With an unknown style an existing stage stays linked, and the warning is logged
// once.
void ZVCVideoPreprocessorEx::linkBeauty(ZVCOutput** tail) {
  if (!isBeautyEnable()) {
    beautyFilter_.reset();
    return;
  }
  if (beautStyle_ >= 0 && beautStyle_ <= 2) {
    if (!beautyFilter_ || !IsOfStyle(beautyFilter_.get(), beautStyle_) || isSharpnessEnhancementChanged_) {
      beautyFilter_ = MakeBeautyFilter(beautStyle_, beautyParams_->enableSharpnessEnhancement());
      isSharpnessEnhancementChanged_ = false;
    }
  } else if (!beautyFilter_ && !unknownStyleLogged_) {
    // No stage of that style exists and none is made in its place.
    ZVC_CHAIN_LOG(kLevelWarn, "beauty style %lld is unknown; no beauty stage linked",
                  static_cast<long long>(beautStyle_));
    unknownStyleLogged_ = true;
  }
  if (beautyFilter_) Link(tail, beautyFilter_);
}

void ZVCVideoPreprocessorEx::linkEffects(ZVCOutput** tail) {
  const std::string& green = beautyParams_->greenScreenFile();
  if (!green.empty()) {
    // The file is given at construction, so another path needs a new stage; the same path keeps
    // the present one.
    if (!greenFilter_ || greenFilter_->greenPath() != green) greenFilter_ = std::make_shared<ZVCGreenScreenFilter>(green);
    Link(tail, greenFilter_);
  } else {
    greenFilter_.reset();
  }
  // Unlike its neighbours, the blur stage is kept when it is off, merely unlinked, and is used
  // again when the blur returns.
  if (isGausEnable()) {
    if (!gausFilter_) gausFilter_ = std::make_shared<ZVCGaussianBlurFilter>();
    Link(tail, gausFilter_);
  }
  if (isFilterEnable()) {
    if (!filterFilter_) filterFilter_ = std::make_shared<ZVCFilterFilter>();
    Link(tail, filterFilter_);
  } else {
    filterFilter_.reset();
  }
  // Made anew at each rebuild, so it takes the current delegate. The result is empty when there is
  // no stage to link.
  customProcessFilter_ = ZVCCustomProcessFactory::createFilterWithFormat(customProcessFormat_, lockedDelegate(),
                                                                         ZVCContext::sharedContextQueue());
  if (customProcessFilter_) {
    // The new stage gets the frame in hand here. Its input and output may be different objects:
    // the chain enters at one and continues from the other.
    customProcessFilter_.common->setVFrame(vFrame_);
    (*tail)->addTarget(customProcessFilter_.input);
    *tail = customProcessFilter_.output.get();
  }
}

// Splits the chain after its last common stage. Both branches are a crop followed by a YUV
// conversion, hung on the same tail, and either can be absent.
void ZVCVideoPreprocessorEx::linkBranches(ZVCOutput* tail) {
  // The render branch first, so its output of a picture comes before the
  // encode output.
  if (renderOutputFormat_ != 0) {
    if (!renderOutputCropFilter_) renderOutputCropFilter_ = std::make_shared<ZVCCropFilter>();
    tail->addTarget(renderOutputCropFilter_);
    if (!renderYuvOutput_) renderYuvOutput_ = std::make_shared<ZVCRGB2YUVOutput>();
    renderYuvOutput_->setDataType(renderOutputFormat_);
    renderOutputCropFilter_->removeAllTargets();
    renderOutputCropFilter_->addTarget(renderYuvOutput_);
    std::weak_ptr<ZVCVideoPreprocessorEx> weak = weak_from_this();
    renderYuvOutput_->setFrameProcessingCompletionBlock([weak](ZVCOutput*, const ZVCFrameTime&) {
      if (auto self = weak.lock()) self->onRenderOutput();
    });
  } else {
    // Detached and silenced before being released, so that a stage still held elsewhere would
    // neither pass pictures on nor call onRenderOutput().
    if (renderOutputCropFilter_) renderOutputCropFilter_->removeAllTargets();
    if (renderYuvOutput_) renderYuvOutput_->setFrameProcessingCompletionBlock(nullptr);
    renderOutputCropFilter_.reset();
    renderYuvOutput_.reset();
  }
  // The encode picture is made on the CPU while no effect is on.
  if (!customProcessed_ && !cpuEncode_) {
    tail->addTarget(outputCropFilter_);
    outputCropFilter_->addTarget(yuvOutput_);
  }
}

// Runs for each frame, whether or not the chain was relinked, so changes of level, crop or format
// take effect without a rebuild. Optional stages are checked for null, the permanent ones are not.
void ZVCVideoPreprocessorEx::setFrameParams() {
  yuvInput_->setDataType(inputFormat_);
  if (beautyFilter_) {
    beautyFilter_->setBeautyLevel(beautyParams_->beautyLevel());
    beautyFilter_->setWhitenessLevel(beautyParams_->whiteLevel());
    beautyFilter_->setRuddinessLevel(beautyParams_->ruddyLevel());
  }
  if (filterFilter_) {
    filterFilter_->setFilterImage(beautyParams_->leftFilter());
    filterFilter_->setFilterMixLevel(beautyParams_->leftFilterStrength());
  }
  const ZVCGeometryInput in = geometryInput();
  // The face-effects stage redoes its set-up when the picture's mirror or
  // orientation changes.
  if (in.mirror != lastMirror_ || in.renderMirror != lastRenderMirror_ || faceOrientation_ != lastFaceOrientation_) {
    if (quendaFilter_) quendaFilter_->quendaFinish();
    lastMirror_ = in.mirror;
    lastRenderMirror_ = in.renderMirror;
    lastFaceOrientation_ = faceOrientation_;
  }
  // One computation yields all three crops and the render size, so the branches and the watermark
  // agree on the same geometry.
  const ZVCGeometry geometry = ZVCPreprocessorGeometry::compute(in);
  ZVCPreprocessorGeometry::apply(geometry.inputCrop, inputCropFilter_.get());
  if (greenFilter_) {
    greenFilter_->setMirror(greenParam_.mirror);
    greenFilter_->setFillMode(greenParam_.fillMode);
  }
  // The level is scaled to pixels: level 4 gives a radius of 10.
  if (gausFilter_) gausFilter_->setBlurRadiusInPixels(static_cast<double>(gausLevel_) * 2.5);
  ZVCPreprocessorGeometry::apply(geometry.outputCrop, outputCropFilter_.get());
  ZVCPreprocessorGeometry::apply(geometry.renderCrop, renderOutputCropFilter_.get());
  // A watermark used as input was already placed on the input size in linkWaterMark(); otherwise
  // it is placed on the render size.
  if (!useWaterMarkAsInput_) updateWaterMark(geometry.renderSize);
  // Needs both the current and the previous frame, so the first frame never counts as a size
  // change.
  const bool sizeChanged = vFrame_ && lastVFrame_ && !(vFrame_->encodeSize() == lastVFrame_->encodeSize());
  // The output is finished before the new format is set on the next line.
  if (sizeChanged || lastOutputFormat_ != outputFormat_) yuvOutput_->outputFinish();
  yuvOutput_->setDataType(outputFormat_);
}

ZVCGeometryInput ZVCVideoPreprocessorEx::geometryInput() const {
  ZVCGeometryInput in;
  in.cropRect = cropRect_;
  in.faceOrientation = faceOrientation_;
  in.rotateAngle = rotateAngle_;
  in.mirror = mirror_;
  in.outputSize = outputSize_;
  // Without a frame the three fields keep the defaults of the struct.
  if (vFrame_) {
    in.renderRotation = vFrame_->renderRotation();
    in.renderMirror = vFrame_->renderMirror();
    in.isCustomData = vFrame_->isCustomData();
  }
  in.customProcessed = customProcessed_;
  return in;
}

void ZVCVideoPreprocessorEx::updateWaterMark(ZVCSize containerSize) {
  // While no stage is there the flag stays set, so a pending change is applied once one is linked.
  if (!waterFilter_ || !isWaterMarkNeedUpdate_) return;
  // An image takes precedence over waterMark_ and is the only one of the two that needs the
  // container size.
  if (waterMarkImage_) {
    waterFilter_->setWaterMarkImage(waterMarkImage_, waterMarkImageFrame_,
                                    kivo::platform::CGSize{containerSize.width, containerSize.height});
  } else {
    waterFilter_->setWaterMark(waterMark_);
  }
  waterFilter_->setWaterMirror(waterMirror_);
  isWaterMarkNeedUpdate_ = false;
}

}  // namespace zvmorvik
