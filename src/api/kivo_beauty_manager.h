// KIVOBeautyManager: the public face of the room object's beauty manager
// (ZVBeautyManager implements it). Levels are 0 to 10; filter strengths and
// the split ratio are passed unchanged.
//
// Threading: no lock; callers serialise their calls into one manager.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kivo::platform {
struct BitmapImage;
}  // namespace kivo::platform

namespace kivo::api {

class KIVOBeautyManager {
 public:
  using Image = std::shared_ptr<const kivo::platform::BitmapImage>;

  virtual ~KIVOBeautyManager() = default;

  // 0 smooth, 1 soft, 2 the third style.
  virtual void setBeautyStyle(int64_t style) = 0;
  virtual void setBeautyLowComplexity(bool enable) = 0;
  virtual void setBeautyLevel(float level) = 0;
  virtual void setWhitenessLevel(float level) = 0;
  virtual void setRuddyLevel(float level) = 0;
  virtual void setBeautyStyleEnabled(bool enabled) = 0;
  virtual void enableSharpnessEnhancement(bool enable) = 0;
  // A lookup-table image; none clears the filter.
  virtual void setFilter(const Image& image) = 0;
  virtual void setFilterStrength(float strength) = 0;
  virtual void setLeftFilter(const Image& leftFilter, double leftStrength, const Image& rightFilter,
                             double rightStrength, double leftRatio) = 0;
  // A path or a "file://" URL.
  virtual void setGreenScreenFile(const std::string& pathOrUrl) = 0;
  virtual void setMotionTmpl(const std::optional<std::string>& name, const std::string& dir) = 0;
  virtual void selectMotionTemplate(const std::string& path) = 0;
  virtual void setMotionMute(bool mute) = 0;

  // Face shaping (only where the room allows it).
  virtual void setEyeScaleLevel(float level) = 0;
  virtual void setFaceSlimLevel(float level) = 0;
  virtual void setFaceVLevel(float level) = 0;
  virtual void setChinLevel(float level) = 0;
  virtual void setFaceShortLevel(float level) = 0;
  virtual void setFaceNarrowLevel(float level) = 0;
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
};

}  // namespace kivo::api
