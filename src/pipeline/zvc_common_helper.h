// ZVCCommonHelper: device suitability and encoder switches decided from the
// machine identifier and the system version, audio sample-rate
// normalisation, copying one dictionary value, and the process-wide app
// version. Class methods only; every method may be called from any thread
// (the app version is guarded by its own mutex).
//
// Each model or version rule has a form that takes the identifier (and the
// version) as inputs; the plain form asks this machine: its uname machine
// identifier, and the platform's version gates, which this build takes as
// met (it behaves as the newest platform).
#pragma once

#include <cstdint>
#include <string>

#include "net/json/json.h"

namespace zvmorvik {

class ZVCCommonHelper {
 public:
  ZVCCommonHelper() = delete;

  // YES when the machine is not an iPhone or its generation (the number
  // after "iPhone", before the first ',') is at least `minGeneration`.
  static bool isSuitableMachine(int64_t minGeneration);
  static bool isSuitableMachine(int64_t minGeneration, const std::string& model);

  // YES on systems 11.0 up to (not including) 11.3 on "iPhone9," and
  // "iPhone10," models.
  static bool forceSoftWareVideoEncoder();
  static bool forceSoftWareVideoEncoder(const std::string& machine, float systemVersion);
  // YES on the oldest models that must encode in hardware.
  static bool forceHardWareVideoEncoder();
  static bool forceHardWareVideoEncoder(const std::string& machine);
  // The hardware list with "iPhone8," added.
  static bool forceNotSupportsTwoPassEncoding();
  static bool forceNotSupportsTwoPassEncoding(const std::string& machine);

  // 8000, 16000, 32000, 44100 and 48000 pass; anything else becomes 48000
  // (Enum) or 44100 (Value).
  static int32_t convSampleRateEnum(int32_t sampleRate);
  static int32_t convSampleRateValue(int32_t sampleRate);

  // Sets dst[dstKey] to src[srcKey] (a null value included) and answers YES;
  // NO and no change when `src` has no such key.
  static bool copyField(json::Object& dst, const std::string& dstKey, const json::Object& src,
                        const std::string& srcKey);

  static void setAppVersion(const std::string& version);
  static std::string getAppVersion();
};

}  // namespace zvmorvik
