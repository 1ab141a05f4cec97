// ZVCBeautyParamSetter: the beauty setters of a preprocessing pipeline as
// the beauty manager drives them. Each returns at once; the pipeline queues
// its own work. Levels are 0 to 1 (the manager divides the host's 0..10).
//
// Threading: any thread; implementations hand the change to their own queue.
#pragma once

#include <cstdint>
#include <string>

#include "video/capture/zvc_beauty_params.h"

namespace zvmorvik {

class ZVCBeautyParamSetter {
 public:
  virtual ~ZVCBeautyParamSetter() = default;
  virtual void enableSharpnessEnhancement(bool enable) = 0;
  // 0 smooth, 1 soft, 2 the vision-lab style.
  virtual void setBeautyStyle(int64_t style) = 0;
  virtual void setBeautyLevel(float level) = 0;
  virtual void setWhitenessLevel(float level) = 0;
  virtual void setRuddinessLevel(float level) = 0;
  // A lookup-table image; none clears the filter.
  virtual void setFilterUIImage(const ZVCBeautyImageRef& image) = 0;
  virtual void setFilterStrength(float strength) = 0;
  virtual void setEyeScaleLevel(float level) = 0;
  virtual void setFaceSlimLevel(float level) = 0;
  virtual void setFaceVLevel(float level) = 0;
  virtual void setChinLevel(float level) = 0;
  virtual void setFaceShortLevel(float level) = 0;
  virtual void setNarrowFaceLevel(float level) = 0;
  virtual void setNoseSlimLevel(float level) = 0;
  virtual void setEyeLightenLevel(float level) = 0;
  virtual void setToothWhitenLevel(float level) = 0;
  virtual void setWrinkleRemoveLevel(float level) = 0;
  virtual void setPounchRemoveLevel(float level) = 0;
  virtual void setSmileLinesRemoveLevel(float level) = 0;
  virtual void setForeheadLevel(float level) = 0;
  virtual void setEyeDistanceLevel(float level) = 0;
  virtual void setEyeAngleLevel(float level) = 0;
  virtual void setMouthShapeLevel(float level) = 0;
  virtual void setNoseWingLevel(float level) = 0;
  virtual void setNosePositionLevel(float level) = 0;
  virtual void setLipsThicknessLevel(float level) = 0;
  virtual void setFaceBeautyLevel(float level) = 0;
  virtual void setGreenScreenFile(const std::string& path) = 0;
  // Empty: no template.
  virtual void setMotionTemplate(const std::string& path) = 0;
  virtual void setMotionMute(bool mute) = 0;
  // The two-sided filter is optional: a setter that answers it overrides
  // both.
  virtual bool answersSetLeftFilter() const { return false; }
  virtual void setLeftFilter(const ZVCBeautyImageRef& /*left*/, const ZVCBeautyImageRef& /*right*/,
                             double /*leftStrength*/, double /*rightStrength*/, double /*leftRatio*/) {}
};

}  // namespace zvmorvik
