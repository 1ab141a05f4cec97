/*
 * Cuts base names and tokens out of C strings, compares strings that may be null and makes heap
 * copies; base names and tokens point into the caller's buffer, so they live only as long as it
 * does.
 */
#include "dsp/base/adsp_string.h"

#include <cstdlib>
#include <cstring>

extern "C" {

const char* MORVIK_get_file_name(const char* path) {
  if (path == nullptr) return nullptr;
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

// Runs of delimiters count as one, so empty fields vanish: "a||b" gives "a", then "b".
char* MORVIK_aarch64_strtok(char* text, const char* delimiters, char** save) {
  if (save == nullptr || delimiters == nullptr) return nullptr;
  char* p = text != nullptr ? text : *save;
  if (p == nullptr) return nullptr;
  p += std::strspn(p, delimiters);
  if (*p == '\0') {
    *save = p;
    // *save now rests on the terminator, so further calls with null text keep returning null.
    return nullptr;
  }
  char* token = p;
  p += std::strcspn(p, delimiters);
  if (*p != '\0') {
    *p = '\0';
    ++p;
  }
  *save = p;
  return token;
}

char* MORVIK_adsp_strtok(char* text, const char* delimiters, char** save) {
  return strtok_r(text, delimiters, save);
}

int MORVIK_adsp_str_cmp(const char* a, const char* b) {
  if (a == nullptr && b == nullptr) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  if (*a == '\0') return *b == '\0' ? 0 : -1;
  if (*b == '\0') return 1;
  const size_t la = std::strlen(a);
  const size_t lb = std::strlen(b);
  // "abc" against "abcd" compares three equal characters and gives 0, so the lengths decide: -1.
  const int r = std::strncmp(a, b, la < lb ? la : lb);
  if (r != 0) return r;
  if (la == lb) return 0;
  return la > lb ? 1 : -1;
}

int MORVIK_adsp_str_equal(const char* a, const char* b) {
  return MORVIK_adsp_str_cmp(a, b) == 0 ? 1 : 0;
}

char* MORVIK_ulma_strdup(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t len = std::strlen(text);
  char* copy = static_cast<char*>(std::calloc(len + 1, 1));
  if (copy == nullptr) return nullptr;
  // The terminator is calloc's extra zero byte.
  std::memcpy(copy, text, len);
  return copy;
}

}  // extern "C"
