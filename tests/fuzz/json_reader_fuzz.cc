// The JSON reader: any text reads to a value or to null; a value that reads
// writes out to text that reads back to the same text again.
#include <string>

#include "fuzz/fuzz_target.h"
#include "net/json/json.h"

KIVO_FUZZ_TARGET(json_reader) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const json::Value value = json::Deserialize(text);
  const std::string written = json::Serialize(value);
  if (written.empty()) return 0;
  const std::string again = json::Serialize(json::Deserialize(written));
  FUZZ_CHECK(again == written);
  return 0;
}
