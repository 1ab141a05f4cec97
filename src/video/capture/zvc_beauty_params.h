// ZVCBeautyParams: every beauty, face-shaping, colour-filter and green-screen
// setting of one local video stream, as a plain value object (a new one has
// every number 0, every flag false, no images and empty strings).
// ZVCBeautyReportFlags: which settings have already been reported to the
// usage statistics, so each is reported once, on its first non-zero value.
//
// Threading: ZVCBeautyParams is not locked; each instance belongs to one
// holder and is used on that holder's queue (the pipeline's GL queue or the
// beauty manager's caller). ZVCBeautyReportFlags may be read and written from
// any thread: the setters test and set the flags on their callers' threads
// while the GL queue reads them, so every flag is atomic.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace kivo::platform {
struct BitmapImage;
}

namespace zvmorvik {

// The colour-lookup images the params hold (the host's decoded pictures).
using ZVCBeautyImageRef = std::shared_ptr<const kivo::platform::BitmapImage>;

// One getter and one setter of the same name per property; setting changes
// nothing else.
#define ZVC_BEAUTY_PROPERTY(Type, name, Setter, initial) \
 public:                                                 \
  Type name() const { return name##_; }                  \
  void Setter(Type value) { name##_ = value; }           \
                                                         \
 private:                                                \
  Type name##_ = initial;

class ZVCBeautyParams {
 public:
  ZVCBeautyParams() = default;

  const std::string& templatePath() const { return templatePath_; }
  void setTemplatePath(const std::string& path) { templatePath_ = path; }
  // Stored as a copy: later changes to the caller's string do not reach it.
  const std::string& greenScreenFile() const { return greenScreenFile_; }
  void setGreenScreenFile(const std::string& path) { greenScreenFile_ = path; }
  const ZVCBeautyImageRef& leftFilter() const { return leftFilter_; }
  void setLeftFilter(ZVCBeautyImageRef image) { leftFilter_ = std::move(image); }
  const ZVCBeautyImageRef& rightFilter() const { return rightFilter_; }
  void setRightFilter(ZVCBeautyImageRef image) { rightFilter_ = std::move(image); }

  // True when a motion template is set (non-empty path) or any face- or
  // body-shaping level differs from 0. Smoothing, whitening, reddening and
  // the colour filters do not count.
  bool needsQuenda() const;

  ZVC_BEAUTY_PROPERTY(bool, enableSharpnessEnhancement, setEnableSharpnessEnhancement, false)
  ZVC_BEAUTY_PROPERTY(float, beautyLevel, setBeautyLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, whiteLevel, setWhiteLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, ruddyLevel, setRuddyLevel, 0.0f)
  // Face shaping.
  ZVC_BEAUTY_PROPERTY(float, eyeScaleLevel, setEyeScaleLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, faceSlimLevel, setFaceSlimLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, faceBeautyLevel, setFaceBeautyLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, faceVLevel, setFaceVLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, chinLevel, setChinLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, faceShortLevel, setFaceShortLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, narrowFaceLevel, setNarrowFaceLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, noseSlimLevel, setNoseSlimLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, eyeLightenLevel, setEyeLightenLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, toothWhitenLevel, setToothWhitenLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, wrinkleRemoveLevel, setWrinkleRemoveLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, pounchRemoveLevel, setPounchRemoveLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, smileLinesRemoveLevel, setSmileLinesRemoveLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, foreheadLevel, setForeheadLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, eyeDistanceLevel, setEyeDistanceLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, eyeAngleLevel, setEyeAngleLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, mouthShapeLevel, setMouthShapeLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, noseWingLevel, setNoseWingLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, nosePositionLevel, setNosePositionLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, lipsThicknessLevel, setLipsThicknessLevel, 0.0f)
  // Body shaping.
  ZVC_BEAUTY_PROPERTY(float, longLegLevel, setLongLegLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, thinWaistLevel, setThinWaistLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, thinBodyLevel, setThinBodyLevel, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, thinShoulderLevel, setThinShoulderLevel, 0.0f)
  // Motion template sound and colour filters.
  ZVC_BEAUTY_PROPERTY(bool, motionMuted, setMotionMuted, false)
  ZVC_BEAUTY_PROPERTY(float, leftFilterStrength, setLeftFilterStrength, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, rightFilterStrength, setRightFilterStrength, 0.0f)
  ZVC_BEAUTY_PROPERTY(float, leftFilterRatio, setLeftFilterRatio, 0.0f)

 private:
  std::string templatePath_;
  std::string greenScreenFile_;
  ZVCBeautyImageRef leftFilter_;
  ZVCBeautyImageRef rightFilter_;
};

#undef ZVC_BEAUTY_PROPERTY

// One flag per reportable setting. `exchangeX(true)` sets the flag and
// answers whether it was already set, so two threads racing on a first
// non-zero value report it once.
#define ZVC_REPORT_FLAG(name, Setter, Exchange)                                         \
 public:                                                                                \
  bool name() const { return name##_.load(); }                                          \
  void Setter(bool value) { name##_.store(value); }                                     \
  bool Exchange(bool value) { return name##_.exchange(value); }                         \
                                                                                        \
 private:                                                                               \
  std::atomic<bool> name##_{false};

class ZVCBeautyReportFlags {
 public:
  ZVCBeautyReportFlags() = default;
  ZVCBeautyReportFlags(const ZVCBeautyReportFlags&) = delete;
  ZVCBeautyReportFlags& operator=(const ZVCBeautyReportFlags&) = delete;

  ZVC_REPORT_FLAG(templatePath, setTemplatePath, exchangeTemplatePath)
  ZVC_REPORT_FLAG(beautyLevel, setBeautyLevel, exchangeBeautyLevel)
  ZVC_REPORT_FLAG(whiteLevel, setWhiteLevel, exchangeWhiteLevel)
  ZVC_REPORT_FLAG(ruddyLevel, setRuddyLevel, exchangeRuddyLevel)
  ZVC_REPORT_FLAG(eyeScaleLevel, setEyeScaleLevel, exchangeEyeScaleLevel)
  ZVC_REPORT_FLAG(faceSlimLevel, setFaceSlimLevel, exchangeFaceSlimLevel)
  ZVC_REPORT_FLAG(faceBeautyLevel, setFaceBeautyLevel, exchangeFaceBeautyLevel)
  ZVC_REPORT_FLAG(faceVLevel, setFaceVLevel, exchangeFaceVLevel)
  ZVC_REPORT_FLAG(chinLevel, setChinLevel, exchangeChinLevel)
  ZVC_REPORT_FLAG(faceShortLevel, setFaceShortLevel, exchangeFaceShortLevel)
  ZVC_REPORT_FLAG(narrowFaceLevel, setNarrowFaceLevel, exchangeNarrowFaceLevel)
  ZVC_REPORT_FLAG(noseSlimLevel, setNoseSlimLevel, exchangeNoseSlimLevel)
  ZVC_REPORT_FLAG(eyeLightenLevel, setEyeLightenLevel, exchangeEyeLightenLevel)
  ZVC_REPORT_FLAG(toothWhitenLevel, setToothWhitenLevel, exchangeToothWhitenLevel)
  ZVC_REPORT_FLAG(wrinkleRemoveLevel, setWrinkleRemoveLevel, exchangeWrinkleRemoveLevel)
  ZVC_REPORT_FLAG(pounchRemoveLevel, setPounchRemoveLevel, exchangePounchRemoveLevel)
  ZVC_REPORT_FLAG(smileLinesRemoveLevel, setSmileLinesRemoveLevel, exchangeSmileLinesRemoveLevel)
  ZVC_REPORT_FLAG(foreheadLevel, setForeheadLevel, exchangeForeheadLevel)
  ZVC_REPORT_FLAG(eyeDistanceLevel, setEyeDistanceLevel, exchangeEyeDistanceLevel)
  ZVC_REPORT_FLAG(eyeAngleLevel, setEyeAngleLevel, exchangeEyeAngleLevel)
  ZVC_REPORT_FLAG(mouthShapeLevel, setMouthShapeLevel, exchangeMouthShapeLevel)
  ZVC_REPORT_FLAG(noseWingLevel, setNoseWingLevel, exchangeNoseWingLevel)
  ZVC_REPORT_FLAG(nosePositionLevel, setNosePositionLevel, exchangeNosePositionLevel)
  ZVC_REPORT_FLAG(lipsThicknessLevel, setLipsThicknessLevel, exchangeLipsThicknessLevel)
  ZVC_REPORT_FLAG(longLegLevel, setLongLegLevel, exchangeLongLegLevel)
  ZVC_REPORT_FLAG(thinWaistLevel, setThinWaistLevel, exchangeThinWaistLevel)
  ZVC_REPORT_FLAG(thinBodyLevel, setThinBodyLevel, exchangeThinBodyLevel)
  ZVC_REPORT_FLAG(thinShoulderLevel, setThinShoulderLevel, exchangeThinShoulderLevel)
};

#undef ZVC_REPORT_FLAG

}  // namespace zvmorvik
