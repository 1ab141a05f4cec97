/*
 * Byte-wise text helpers that build new strings or append to the caller's; case-insensitive
 * comparison rests on to_lower, so it follows the C locale.
 */
#include "base/util/str_util.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

namespace zvmorvik {

std::string str_util<std::string>::to_lower(const std::string& text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, hence the cast for bytes from 0x80
  // up.
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

bool str_util<std::string>::equals_ignore_case(const std::string& a, const std::string& b) {
  return to_lower(a) == to_lower(b);
}

bool str_util<std::string>::istarts_with(const std::string& text, const std::string& prefix) {
  if (prefix.size() > text.size()) return false;
  return equals_ignore_case(prefix, text.substr(0, prefix.size()));
}

std::string string_format(const char* format, ...) {
  if (format == nullptr) return std::string();
  char buffer[4096];
  va_list args;
  va_start(args, format);
  // One byte short of the buffer: the text keeps at most 4094 characters.
  const int n = vsnprintf(buffer, sizeof(buffer) - 1, format, args);
  va_end(args);
  if (n < 0) return std::string();
  // Built up to the first NUL, not from n, which exceeds the buffer when the text was cut.
  return std::string(buffer);
}

// Without either character the search gives npos and the whole URL is kept.
std::string UrlWithoutQuery(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

void AppendJsonString(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Unsigned, or UTF-8 bytes would look negative where char is signed and be escaped as
        // control bytes.
        if (static_cast<unsigned char>(c) < 0x20) {
          char esc[8];
          snprintf(esc, sizeof(esc), "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += esc;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace zvmorvik
