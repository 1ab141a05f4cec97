// The user-defaults store opening a damaged settings file: whatever the
// file holds, reads give a value or nothing, and a value written afterwards
// is on disk for the next reader (a damaged file never swallows new data).
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_data_root.h"
#include "fuzz/fuzz_target.h"
#include "platform/user_defaults.h"

KIVO_FUZZ_TARGET(user_defaults) {
  const std::string path = kivo::fuzz::PrivateDataRoot() + "/fuzz-defaults.json";
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  {
    kivo::platform::UserDefaults defaults(path);
    for (const char* key : {"a", "b", "KIVO.0x0.Token", "$data", ""}) {
      (void)defaults.GetInt64(key);
      (void)defaults.GetUInt64(key);
      (void)defaults.GetDouble(key);
      (void)defaults.GetBool(key);
      (void)defaults.GetString(key);
      (void)defaults.GetData(key);
    }
    FUZZ_CHECK(defaults.SetString("fuzz.key", "value"));
    FUZZ_CHECK(defaults.SetData("fuzz.data", {0, 1, 0xFF}));
  }
  kivo::platform::UserDefaults again(path);
  FUZZ_CHECK(again.GetString("fuzz.key") == std::optional<std::string>("value"));
  FUZZ_CHECK(again.GetData("fuzz.data") == std::optional<std::vector<uint8_t>>({0, 1, 0xFF}));
  return 0;
}
