// Reading the library's own sources in tests that check a table against
// what the code declares or dispatches (so a call added later fails the
// table until it is listed): the text of a file under src/, the text with
// its comments blanked, and the block a brace opens.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace kivo::test {

// The text of `underSrc` ("api/kivo.h"); empty when it cannot be read.
inline std::string SourceText(const std::string& underSrc) {
  std::ifstream in(std::string(KIVO_TESTS_SOURCE_DIR "/../src/") + underSrc);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `text` without its comments; string and character literals stay whole.
inline std::string WithoutComments(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != c) j += text[j] == '\\' ? 2 : 1;
      const size_t end = j < text.size() ? j + 1 : text.size();
      out.append(text, i, end - i);
      i = end;
    } else if (text.compare(i, 2, "//") == 0) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (text.compare(i, 2, "/*") == 0) {
      const size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 2;
      out += ' ';
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// What the brace at `open` encloses (without the braces), in text without
// comments; the rest of the text when it is never closed.
inline std::string BracedBlock(const std::string& code, size_t open) {
  int depth = 0;
  for (size_t i = open; i < code.size(); ++i) {
    if (code[i] == '"' || code[i] == '\'') {
      const char quote = code[i];
      for (++i; i < code.size() && code[i] != quote; ++i) i += code[i] == '\\' ? 1 : 0;
      continue;
    }
    if (code[i] == '{') ++depth;
    if (code[i] == '}' && --depth == 0) return code.substr(open + 1, i - open - 1);
  }
  return open < code.size() ? code.substr(open + 1) : std::string();
}

}  // namespace kivo::test
