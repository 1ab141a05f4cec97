// Category: the session category, options and mode the device needs for a
// decision (capturing, play route, VOIP), applied through ZVCAudioSession.
// Stateless: every function reads the live platform session. Called on the
// audio device's control loop.
#pragma once

#include <cstdint>
#include <string>

#include "audio/device/device_error_apple.h"
#include "audio/device/play_route.h"

namespace zvmorvik::audio {

class Category {
 public:
  struct SetFactors {
    bool capturing = false;       // capture open and not paused
    PriorityPlayRoute play_route; // only the current route is read
    bool voip = false;            // the VOIP mode manager's current mode
  };

  static std::string GetExpectedCategory(const SetFactors& factors);
  static uint32_t GetExpectedCategoryOptions(const SetFactors& factors);
  static std::string GetExpectedMode(bool voip);

  static bool IsCategoryUnExpected(const SetFactors& factors);
  static bool IsCategoryOptionsUnExpected(const SetFactors& factors);
  static bool IsModeUnExpected(bool voip);
  static bool IsPlayAndRecordCategoryExpected(const SetFactors& factors);
  static bool IsPlayAndRecordCategoryUsed();
  // PlayAndRecord with the VoiceChat mode.
  static bool IsSystemInVOIPMode();

  // The mode step: sets the expected mode, first moving to PlayAndRecord
  // (keeping the options) when VoiceChat needs it.
  static DeviceErrorApple SetMode(const SetFactors& factors);
  // Mode step, then category and options together when either differs.
  static DeviceErrorApple SetCategoryWithOptionsAndMode(const SetFactors& factors);
  // Mode step, then the category alone (options never corrected).
  static DeviceErrorApple SetCategoryWithMode(const SetFactors& factors);

  // "category:<c>[ but need <e>], options:<o>[ but need <e>], mode:<m>[ but need <e>]".
  static std::string ToString(const SetFactors& factors);

 private:
  static DeviceErrorApple SetCategoryWithsOptions(const std::string& category, uint32_t options);
  static DeviceErrorApple SetModeIntenal(const std::string& mode);
};

}  // namespace zvmorvik::audio
