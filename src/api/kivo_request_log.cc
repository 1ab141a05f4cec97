#include "api/kivo_request_log.h"

#include <array>
#include <cctype>
#include <string_view>

namespace kivo::api {
namespace {

constexpr std::array<std::string_view, 2> kSecretKeys = {"\"privateMapKey\"", "\"userSig\""};

size_t skipSpace(const std::string& text, size_t pos) {
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

// The end (one past the closing quote) of the string that opens at `pos`,
// or npos when it is not closed.
size_t stringEnd(const std::string& text, size_t pos) {
  for (size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string::npos;
}

}  // namespace

std::string MaskSecretsInRequest(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] != '"') {
      out += text[pos++];
      continue;
    }
    const size_t end = stringEnd(text, pos);
    if (end == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    const std::string_view token(text.data() + pos, end - pos);
    out.append(token);
    pos = end;
    bool secret = false;
    for (std::string_view key : kSecretKeys) secret = secret || token == key;
    if (!secret) continue;
    const size_t colon = skipSpace(text, pos);
    if (colon >= text.size() || text[colon] != ':') continue;
    const size_t value = skipSpace(text, colon + 1);
    if (value >= text.size() || text[value] != '"') continue;
    const size_t valueEnd = stringEnd(text, value);
    // An unclosed value runs to the end of the text: hide all of it.
    const size_t stop = valueEnd == std::string::npos ? text.size() : valueEnd;
    const size_t length = valueEnd == std::string::npos ? stop - value - 1 : stop - value - 2;
    out.append(text, pos, value - pos);
    out += "\"<" + std::to_string(length) + " bytes>\"";
    pos = stop;
  }
  return out;
}

}  // namespace kivo::api
