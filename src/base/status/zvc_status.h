// ZVCStatus: the facade of the status recorder for the media-module layer.
// Values come in as a variant (numbers of any width, a boolean or a text)
// and keys as (key, key2). Class methods only; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace zvmorvik {

// A value handed to ZVCStatus::setValue. std::monostate stands for "no
// value" and is refused. Floating-point numbers are stored as double,
// booleans and integers as 64-bit integers, text as text.
using ZVCStatusValue = std::variant<std::monostate, bool, int32_t, uint32_t, int64_t,
                                    uint64_t, float, double, std::string>;

class ZVCStatus {
 public:
  ZVCStatus() = delete;

  static void startRecord(const std::string& id);
  static void stopRecord(const std::string& id);

  // False for no value or an empty id, else the recorder's result. The form
  // without key2 uses key2 = 0.
  static bool setValue(const ZVCStatusValue& value, const std::string& id, int32_t key);
  static bool setValue(const ZVCStatusValue& value, const std::string& id, int32_t key,
                       uint16_t key2);

  // 0, 0.0 or empty text for an empty id or a value that is absent or of
  // another type.
  static int64_t intValueForID(const std::string& id, int32_t key);
  static int64_t intValueForID(const std::string& id, int32_t key, uint16_t key2);
  static double doubleValueForID(const std::string& id, int32_t key);
  static double doubleValueForID(const std::string& id, int32_t key, uint16_t key2);
  static std::string stringValueForID(const std::string& id, int32_t key);
  static std::string stringValueForID(const std::string& id, int32_t key, uint16_t key2);
};

}  // namespace zvmorvik
