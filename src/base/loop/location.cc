#include "base/loop/location.h"

#include <cstdio>
#include <cstring>

namespace zvmorvik {

std::string Location::ToString() const {
  const char* fn = function ? function : "Unknown";
  const char* fl = file_line ? file_line : "Unknown";
  const char* base = fl;
  for (const char* p = fl; *p; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  char text[256];
  snprintf(text, sizeof(text), "%s@%s", fn, base);
  return text;
}

}  // namespace zvmorvik
