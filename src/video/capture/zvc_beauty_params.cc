/*
 * Derives one yes or no from the stored settings: a motion template path answers at once,
 * otherwise the first shaping level found in use decides.
 */
#include "video/capture/zvc_beauty_params.h"

namespace zvmorvik {

bool ZVCBeautyParams::needsQuenda() const {
  if (!templatePath_.empty()) return true;
  const float shaping[] = {
      eyeScaleLevel_,      faceSlimLevel_,    faceBeautyLevel_,       faceVLevel_,       chinLevel_,
      faceShortLevel_,     narrowFaceLevel_,  noseSlimLevel_,         eyeLightenLevel_,  toothWhitenLevel_,
      wrinkleRemoveLevel_, pounchRemoveLevel_, smileLinesRemoveLevel_, foreheadLevel_,   eyeDistanceLevel_,
      eyeAngleLevel_,      mouthShapeLevel_,  noseWingLevel_,         nosePositionLevel_, lipsThicknessLevel_,
      longLegLevel_,       thinWaistLevel_,   thinBodyLevel_,         thinShoulderLevel_,
  };
  // The comparison is with exactly 0, so a negative level counts as well.
  for (float level : shaping) {
    if (level != 0.0f) return true;
  }
  return false;
}

}  // namespace zvmorvik
