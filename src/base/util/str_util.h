// Small text helpers: lower-casing and printf-style formatting. Pure
// functions, callable from any thread.
#pragma once

#include <string>

namespace zvmorvik {

template <class T>
struct str_util;

template <>
struct str_util<std::string> {
  // A copy with every byte passed through the C tolower.
  static std::string to_lower(const std::string& text);
};

// Formats into a 4096-byte buffer and returns the text: at most 4094
// characters are kept. A null format gives an empty text.
std::string string_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zvmorvik
