/*
 * Writes and reads small text settings through the platform's standard user defaults, with an
 * empty value meaning removal, so an empty text cannot be stored as a setting.
 */
#include "api/kivo_settings_store.h"

#include "platform/user_defaults.h"

namespace kivo::api {

void KIVOStoreSetting(const std::string& key, const std::string& value) {
  platform::UserDefaults& defaults = platform::UserDefaults::Standard();
  if (value.empty()) {
    defaults.Remove(key);
  } else {
    defaults.SetString(key, value);
  }
}

bool KIVOQuerySetting(const std::string& key, std::string* value) {
  if (value == nullptr) return false;
  const auto stored = platform::UserDefaults::Standard().GetString(key);
  if (!stored) return false;
  *value = *stored;
  return true;
}

}  // namespace kivo::api
