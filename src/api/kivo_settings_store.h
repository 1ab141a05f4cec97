// The room core's small persisted values (store/query reports), kept in the
// standard user defaults as text under the room core's own keys. Values are
// never logged. Any thread.
#pragma once

#include <string>

namespace kivo::api {

// Stores `value` under `key`; an empty value removes the key.
void KIVOStoreSetting(const std::string& key, const std::string& value);
// Copies the stored text into `value` and returns true; false with `value`
// untouched when the key is absent or holds no text.
bool KIVOQuerySetting(const std::string& key, std::string* value);

}  // namespace kivo::api
