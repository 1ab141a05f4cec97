// ZVBeautyManager: the public beauty facade of the main local stream. It
// keeps every beauty, filter, face-shaping, green-screen and motion-template
// setting in one record and forwards each change at once to the video
// preprocessor; a preprocessor attached later gets the whole record again,
// in a fixed order, so settings made before the camera runs take effect when
// it starts. A trait control decides which feature groups exist.
//
// Threading: no lock. Setters run and forward on the caller's thread; callers
// serialise their calls into one manager. The preprocessor and the trait
// control are held weakly: a gone preprocessor receives nothing while the
// record still changes, a gone trait control answers NO.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/kivo_beauty_manager.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "video/capture/zvc_beauty_param_setter.h"
#include "video/capture/zvc_beauty_params.h"

namespace kivo::api {

using ZVCBeautyImage = zvmorvik::ZVCBeautyImageRef;
// Every stored setting; levels already divided by 10.
using ZVCBeautyParams = zvmorvik::ZVCBeautyParams;

// The preprocessor's beauty setters as the manager uses them.
using ZVCBeautyParamSetter = zvmorvik::ZVCBeautyParamSetter;

// Which feature groups exist. A missing control answers NO to both.
class ZVBeautyManagerTraitControl {
 public:
  virtual ~ZVBeautyManagerTraitControl() = default;
  // Face shaping and the green screen.
  virtual bool enterpriseQuendaEnabled() = 0;
  // The two-sided filter.
  virtual bool slidingFilterEnabled() = 0;
};


class ZVBeautyManager : public KIVOBeautyManager, public zvmorvik::ZVIBeautySizeListener {
 public:
  // Sharpness on, both filter strengths 0.5, the beauty style enabled.
  ZVBeautyManager();
  // As above, holding both weakly, then sends the sharpness switch (YES
  // unless forbidden); nothing else of the record is sent.
  static std::shared_ptr<ZVBeautyManager> initWithPreprocessor(std::weak_ptr<ZVCBeautyParamSetter> preprocessor,
                                                               std::weak_ptr<ZVBeautyManagerTraitControl> traitControl);
  // The stream's manager: the first call makes it around the stream's
  // current preprocessor (none before a video source starts; the stream
  // hands over each new one) and forbids sharpness unless the encode size is
  // at least 540 x 960 in either orientation; later calls only set the
  // trait control.
  static std::shared_ptr<ZVBeautyManager> beautyManagerWithControl(
      zvmorvik::ZVCCaptureAndEnc& capture, std::weak_ptr<ZVBeautyManagerTraitControl> traitControl);

  // A different preprocessor is stored and gets the whole record; the same
  // one again gets nothing.
  void setPreprocessor(const std::shared_ptr<ZVCBeautyParamSetter>& preprocessor) override;
  void setTraitControl(std::weak_ptr<ZVBeautyManagerTraitControl> traitControl);

  void setBeautyStyle(int64_t style) override;
  // Style 0 reaches the preprocessor while on.
  void setBeautyLowComplexity(bool enable) override;
  // Public levels are 0 to 10; they are stored and sent divided by 10, and
  // sent only while the beauty style is enabled.
  void setBeautyLevel(float level) override;
  void setWhitenessLevel(float level) override;
  void setRuddyLevel(float level) override;
  // On: the three stored levels are sent; off: 0 for each (the record keeps
  // them).
  void setBeautyStyleEnabled(bool enabled) override;
  void enableSharpnessEnhancement(bool enable) override;
  void forbidSharpnessEnhancement(bool forbid) override;
  // The single filter: ratio 1, no right filter.
  void setFilter(const ZVCBeautyImage& image) override;
  void setFilterStrength(float strength) override;
  void setLeftFilter(const ZVCBeautyImage& leftFilter, double leftStrength, const ZVCBeautyImage& rightFilter,
                     double rightStrength, double leftRatio) override;
  // A path, or a "file://" URL (logged and turned into its path). Only with
  // the face-shaping trait.
  void setGreenScreenFile(const std::string& pathOrUrl) override;
  // `dir` + "/" + `name`; no name (nullopt) clears the template.
  void setMotionTmpl(const std::optional<std::string>& name, const std::string& dir) override;
  void selectMotionTemplate(const std::string& path) override;
  void setMotionMute(bool mute) override;

  // Face shaping: with the face-shaping trait, stored (level / 10) and sent;
  // without it nothing happens, not even storing.
  void setEyeScaleLevel(float level) override;
  void setFaceSlimLevel(float level) override;
  void setFaceVLevel(float level) override;
  void setChinLevel(float level) override;
  void setFaceShortLevel(float level) override;
  void setFaceNarrowLevel(float level) override;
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

  // Plain accessors.
  std::shared_ptr<ZVBeautyManagerTraitControl> traitControl() const { return traitControl_.lock(); }
  std::shared_ptr<ZVCBeautyParamSetter> preprocessor() const { return preprocessor_.lock(); }
  int64_t beautyStyle() const { return beautyStyle_; }
  const ZVCBeautyParams& beautyParams() const { return params_; }
  void setBeautyParams(const ZVCBeautyParams& params) { params_ = params; }
  bool isBeautyStyleEnabled() const { return beautyStyleEnabled_; }
  bool isSharpnessEnhancementForbidden() const { return sharpnessForbidden_; }
  void setIsSharpnessEnhancementForbidden(bool v) { sharpnessForbidden_ = v; }
  bool useLowComplexityBeauty() const { return lowComplexity_; }
  void setUseLowComplexityBeauty(bool v) { lowComplexity_ = v; }

 private:
  // A level of the record: its getter and its setter.
  struct LevelField {
    float (ZVCBeautyParams::*get)() const;
    void (ZVCBeautyParams::*set)(float);
  };
  using LevelSetter = void (ZVCBeautyParamSetter::*)(float);
  struct FaceLevel {
    LevelField field;
    LevelSetter setter;
  };
  // The twenty face-shaping levels in the replay order.
  static const FaceLevel kFaceLevels[20];

  bool quendaEnabled() const;
  bool slidingFilterEnabled() const;
  int64_t effectiveStyle() const { return lowComplexity_ ? 0 : beautyStyle_; }
  void setFaceLevel(const FaceLevel& face, float level);
  void setStyleLevel(LevelField field, LevelSetter setter, float level);
  // The whole record, in the replay order.
  void applyParamsToPreprocessor();

  ZVCBeautyParams params_;
  std::weak_ptr<ZVCBeautyParamSetter> preprocessor_;
  std::weak_ptr<ZVBeautyManagerTraitControl> traitControl_;
  int64_t beautyStyle_ = 0;
  bool beautyStyleEnabled_ = true;
  bool sharpnessForbidden_ = false;
  bool lowComplexity_ = false;
};

}  // namespace kivo::api
