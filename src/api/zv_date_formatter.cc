#include "api/zv_date_formatter.h"

#include <time.h>

#include <utility>

namespace kivo::api {
namespace {

struct Token {
  const char* pattern;
  const char* conversion;
};
// Longest first, so "yyyy" is not read as two "yy".
constexpr Token kTokens[] = {{"yyyy", "%Y"}, {"MM", "%m"}, {"dd", "%d"}, {"HH", "%H"},
                             {"hh", "%I"},   {"mm", "%M"}, {"ss", "%S"}};

std::string Translate(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    bool matched = false;
    for (const Token& token : kTokens) {
      const std::string text = token.pattern;
      if (pattern.compare(i, text.size(), text) == 0) {
        out += token.conversion;
        i += text.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (pattern[i] == '%') out += '%';
    out += pattern[i++];
  }
  return out;
}

}  // namespace

ZVDateFormatter::ZVDateFormatter(std::string pattern)
    : pattern_(std::move(pattern)), strftimeFormat_(Translate(pattern_)) {}

std::string ZVDateFormatter::stringFromDate(int64_t secondsSinceEpoch) const {
  const time_t seconds = static_cast<time_t>(secondsSinceEpoch);
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return std::string();
  char text[128];
  // The format is built from the pattern by Translate, which escapes every
  // '%' it does not write itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const size_t length = strftime(text, sizeof(text), strftimeFormat_.c_str(), &local);
#pragma GCC diagnostic pop
  return std::string(text, length);
}

}  // namespace kivo::api
