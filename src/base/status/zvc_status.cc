/*
 * Translates variant values and (key, key2) pairs into typed calls on the shared
 * ZVCStatusRecorder. The forms without key2 forward to the full forms, which turn away an empty id
 * before they pack the key. No state is kept here, so a value lasts only while its record stays
 * open in the recorder.
 */
#include "base/status/zvc_status.h"

#include <type_traits>

#include "base/status/zvc_status_recorder.h"

namespace zvmorvik {

void ZVCStatus::startRecord(const std::string& id) {
  ZVCStatusRecorder::sharedInstance()->startRecord(id.c_str());
}

void ZVCStatus::stopRecord(const std::string& id) {
  ZVCStatusRecorder::sharedInstance()->stopRecord(id.c_str());
}

bool ZVCStatus::setValue(const ZVCStatusValue& value, const std::string& id, int32_t key) {
  return setValue(value, id, key, 0);
}

bool ZVCStatus::setValue(const ZVCStatusValue& value, const std::string& id, int32_t key,
                         uint16_t key2) {
  // Refusing an empty id here keeps such a write away from the recorder, which itself rejects only
  // a null id.
  if (std::holds_alternative<std::monostate>(value) || id.empty()) return false;
  const int stored_key = ZVCStatusRecorder::MakeKey(key, key2);
  ZVCStatusRecorder* recorder = ZVCStatusRecorder::sharedInstance();
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        // std::visit instantiates the lambda for every alternative, so monostate needs a branch
        // although the check above has already returned for it.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return false;
        } else if constexpr (std::is_same_v<T, std::string>) {
          // The text travels as a C string, so it ends at its first null byte.
          return recorder->setValue(id.c_str(), stored_key, v.c_str());
        } else if constexpr (std::is_floating_point_v<T>) {
          return recorder->setValue(id.c_str(), stored_key, static_cast<double>(v));
        } else {
          // Booleans and all integer widths meet here: true is stored as 1, and a uint64_t above
          // the signed range wraps, so 18446744073709551615 reads back as -1.
          return recorder->setValue(id.c_str(), stored_key, static_cast<long long>(v));
        }
      },
      value);
}

int64_t ZVCStatus::intValueForID(const std::string& id, int32_t key) {
  return intValueForID(id, key, 0);
}

int64_t ZVCStatus::intValueForID(const std::string& id, int32_t key, uint16_t key2) {
  // The 0 for an empty id looks the same as a stored 0; callers cannot tell them apart.
  if (id.empty()) return 0;
  return ZVCStatusRecorder::sharedInstance()->getIntValue(id.c_str(),
                                                          ZVCStatusRecorder::MakeKey(key, key2));
}

double ZVCStatus::doubleValueForID(const std::string& id, int32_t key) {
  return doubleValueForID(id, key, 0);
}

double ZVCStatus::doubleValueForID(const std::string& id, int32_t key, uint16_t key2) {
  if (id.empty()) return 0.0;
  return ZVCStatusRecorder::sharedInstance()->getDoubleValue(
      id.c_str(), ZVCStatusRecorder::MakeKey(key, key2));
}

std::string ZVCStatus::stringValueForID(const std::string& id, int32_t key) {
  return stringValueForID(id, key, 0);
}

std::string ZVCStatus::stringValueForID(const std::string& id, int32_t key, uint16_t key2) {
  if (id.empty()) return std::string();
  return ZVCStatusRecorder::sharedInstance()->getStrValue(id.c_str(),
                                                          ZVCStatusRecorder::MakeKey(key, key2));
}

}  // namespace zvmorvik
