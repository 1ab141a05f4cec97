// Small text helpers: lower-casing, printf-style formatting, JSON string
// literals and URLs fit for logs. Pure functions, callable from any thread.
#pragma once

#include <string>

namespace zvmorvik {

template <class T>
struct str_util;

template <>
struct str_util<std::string> {
  // A copy with every byte passed through the C tolower.
  static std::string to_lower(const std::string& text);
  // Both lower-cased: equal length and equal bytes.
  static bool equals_ignore_case(const std::string& a, const std::string& b);
  // False when the prefix is longer than `text`; else equals_ignore_case of
  // the prefix and as many first bytes of `text`.
  static bool istarts_with(const std::string& text, const std::string& prefix);
};

// Formats into a 4096-byte buffer and returns the text: at most 4094
// characters are kept. A null format gives an empty text.
std::string string_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The URL up to its query or fragment ("rtmp://h/app/s?key=k" gives
// "rtmp://h/app/s"): the form to log, as a query may carry credentials.
std::string UrlWithoutQuery(const std::string& url);

// Appends `text` as a JSON string literal, quotes included: quote and
// backslash escaped, \n \r \t by name, other control bytes as \u00XX, every
// other byte as it is.
void AppendJsonString(std::string& out, const std::string& text);

}  // namespace zvmorvik
