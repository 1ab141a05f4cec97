/*
 * Answers device questions by matching text in the machine identifier, and holds one process-wide
 * version string. The forms without a model argument fetch the identifier from ZVCSystemUtil and
 * hand it to the form that takes it; the software-encoder check differs, asking the version gates
 * first and then matching by itself. The rules keep no state, so a model can be tried by passing
 * its string.
 */
#include "pipeline/zvc_common_helper.h"

#include <climits>
#include <mutex>

#include "base/util/zvc_system_util.h"

namespace zvmorvik {

namespace {

// Plain substring search, so a pattern must keep its comma: "iPhone1," does not match
// "iPhone10,3", whereas "iPhone1" would.
bool ContainsAny(const std::string& text, std::initializer_list<const char*> patterns) {
  for (const char* p : patterns) {
    if (text.find(p) != std::string::npos) return true;
  }
  return false;
}

// Leading digits as a signed number (an optional sign first); none give 0.
// Values beyond 64 bits saturate.
int64_t LeadingInteger(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Tested before multiplying, since signed overflow is undefined. With value 922337203685477580
    // a digit 7 still fits and gives INT64_MAX; a digit 8 lowers the limit to 922337203685477579
    // and saturates.
    if (value > (INT64_MAX - digit) / 10) {
      value = INT64_MAX;
      break;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// Allocated once and not destroyed, so the mutex and the string stay usable while other statics
// are torn down at exit.
std::mutex& AppVersionMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
// Hands out a bare reference; the caller must hold AppVersionMutex() for as long as it uses it.
std::string& AppVersion() {
  static auto* version = new std::string;
  return *version;
}

}  // namespace

bool ZVCCommonHelper::isSuitableMachine(int64_t minGeneration) {
  return isSuitableMachine(minGeneration, ZVCSystemUtil::deviceModelVersion());
}

bool ZVCCommonHelper::isSuitableMachine(int64_t minGeneration, const std::string& model) {
  static constexpr char kPhone[] = "iPhone";
  const size_t at = model.find(kPhone);
  // A bare "iPhone" has six characters and no generation to compare, so it passes like a model of
  // another kind.
  if (at == std::string::npos || model.size() < 7) return true;
  const size_t from = at + sizeof(kPhone) - 1;
  const size_t comma = model.find(',', from);
  // "iPhone10,3" gives from 6 and comma 8, hence "10"; without a comma the rest of the string is
  // taken. Text with no leading digits counts as generation 0.
  const std::string generation = model.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
  return LeadingInteger(generation) >= minGeneration;
}

bool ZVCCommonHelper::forceSoftWareVideoEncoder() {
  // The version window 11.0 <= v < 11.3, asked as platform gates.
  if (!ZVCSystemUtil::isVersionNoLessThan("11.0") || !ZVCSystemUtil::isVersionLessThan("11.3")) return false;
  const std::string machine = ZVCSystemUtil::deviceModelVersion();
  return ContainsAny(machine, {"iPhone9,", "iPhone10,"});
}

bool ZVCCommonHelper::forceSoftWareVideoEncoder(const std::string& machine, float systemVersion) {
  // Single precision, widened for the upper bound: 11.3f itself is above 11.3.
  if (!(systemVersion >= 11.0f && static_cast<double>(systemVersion) < 11.3)) return false;
  return ContainsAny(machine, {"iPhone9,", "iPhone10,"});
}

bool ZVCCommonHelper::forceHardWareVideoEncoder() {
  return forceHardWareVideoEncoder(ZVCSystemUtil::deviceModelVersion());
}

bool ZVCCommonHelper::forceHardWareVideoEncoder(const std::string& machine) {
  return ContainsAny(machine, {"iPhone1,", "iPhone2,", "iPhone3,", "iPhone4,", "iPhone5,", "iPhone6,", "iPhone7,",
                               "iPad1,", "iPad2,"});
}

bool ZVCCommonHelper::forceNotSupportsTwoPassEncoding() {
  return forceNotSupportsTwoPassEncoding(ZVCSystemUtil::deviceModelVersion());
}

bool ZVCCommonHelper::forceNotSupportsTwoPassEncoding(const std::string& machine) {
  return ContainsAny(machine, {"iPhone1,", "iPhone2,", "iPhone3,", "iPhone4,", "iPhone5,", "iPhone6,", "iPhone7,",
                               "iPhone8,", "iPad1,", "iPad2,"});
}

namespace {
bool SupportedRate(int32_t rate) {
  return rate == 8000 || rate == 16000 || rate == 32000 || rate == 44100 || rate == 48000;
}
}  // namespace

// 22050 becomes 48000 here but 44100 in convSampleRateValue.
int32_t ZVCCommonHelper::convSampleRateEnum(int32_t sampleRate) { return SupportedRate(sampleRate) ? sampleRate : 48000; }

int32_t ZVCCommonHelper::convSampleRateValue(int32_t sampleRate) { return SupportedRate(sampleRate) ? sampleRate : 44100; }

bool ZVCCommonHelper::copyField(json::Object& dst, const std::string& dstKey, const json::Object& src,
                                const std::string& srcKey) {
  for (const auto& [key, value] : src) {
    if (key == srcKey) {
      dst[dstKey] = value;
      return true;
    }
  }
  return false;
}

void ZVCCommonHelper::setAppVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(AppVersionMutex());
  AppVersion() = version;
}

std::string ZVCCommonHelper::getAppVersion() {
  // The copy is made before the lock is released, so a later setAppVersion does not change the
  // caller's string.
  std::lock_guard<std::mutex> lock(AppVersionMutex());
  return AppVersion();
}

}  // namespace zvmorvik
