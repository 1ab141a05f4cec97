#include "nn/runtime/obralog.h"

#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "nn/runtime/obrautils.h"

namespace obra {

MORVIK_OBRALogFunc g_log_func = nullptr;
std::mutex g_log_mutex;

namespace {

// Base name for the line: what follows the last separator, a separator in
// the first position not counting.
const char* CutFileName(const char* file) {
  if (file == nullptr) return "";
  const char* base = file;
  for (const char* p = file + (file[0] != '\0' ? 1 : 0); *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

// Appends `text` with every '%' doubled, so a literal field never acts as a
// conversion against the caller's arguments. Returns the new length.
size_t AppendLiteral(char* out, size_t length, size_t capacity, const char* text) {
  for (const char* p = text; *p != '\0' && length + 1 < capacity; ++p) {
    if (*p == '%') {
      if (length + 2 >= capacity) break;
      out[length++] = '%';
    }
    out[length++] = *p;
  }
  out[length] = '\0';
  return length;
}

size_t AppendRaw(char* out, size_t length, size_t capacity, const char* text) {
  while (*text != '\0' && length + 1 < capacity) out[length++] = *text++;
  out[length] = '\0';
  return length;
}

// A format cut short may end inside a conversion ("%", "%l", "%.3"): drop
// that unfinished conversion so the second pass never reads a broken one.
void DropUnfinishedConversion(char* format, size_t length) {
  static const char kConversions[] = "diouxXeEfFgGaAcspnm%";
  size_t i = 0;
  while (i < length) {
    if (format[i] != '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < length && std::strchr(kConversions, format[j]) == nullptr) ++j;
    if (j >= length) {
      format[i] = '\0';
      return;
    }
    i = j + 1;
  }
}

}  // namespace

void OBRALogImplV(const char* tag, const char* format, int level, const char* file,
                  const char* function, int line, va_list args) {
  if (format == nullptr) format = "";
  char stamp[32] = {};
  const time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &utc);
  char thread_id[32] = {};
  FormatThreadIdentifier(pthread_self(), thread_id, sizeof(thread_id));
  char line_text[16] = {};
  std::snprintf(line_text, sizeof(line_text), "%d", line);

  // First pass: the line's own format, literal fields escaped, the caller's
  // format keeping its conversions.
  char pattern[kOBRALogLineSize];
  size_t length = 0;
  pattern[0] = '\0';
  length = AppendLiteral(pattern, length, sizeof(pattern), stamp);
  length = AppendRaw(pattern, length, sizeof(pattern), "|");
  length = AppendLiteral(pattern, length, sizeof(pattern), thread_id);
  length = AppendRaw(pattern, length, sizeof(pattern), "|");
  length = AppendLiteral(pattern, length, sizeof(pattern), tag != nullptr ? tag : "");
  length = AppendRaw(pattern, length, sizeof(pattern), "|");
  length = AppendLiteral(pattern, length, sizeof(pattern), CutFileName(file));
  length = AppendRaw(pattern, length, sizeof(pattern), ":");
  length = AppendRaw(pattern, length, sizeof(pattern), line_text);
  length = AppendRaw(pattern, length, sizeof(pattern), "|");
  length = AppendLiteral(pattern, length, sizeof(pattern), function != nullptr ? function : "");
  length = AppendRaw(pattern, length, sizeof(pattern), "|");
  length = AppendRaw(pattern, length, sizeof(pattern), format);
  length = AppendRaw(pattern, length, sizeof(pattern), "\r\n");
  if (length + 1 >= sizeof(pattern)) DropUnfinishedConversion(pattern, length);

  // Second pass: the caller's arguments into the finished line.
  char text[kOBRALogLineSize];
  va_list for_format;
  va_copy(for_format, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(text, sizeof(text), pattern, for_format);
#pragma GCC diagnostic pop
  va_end(for_format);

  std::lock_guard<std::mutex> guard(g_log_mutex);
  if (g_log_func != nullptr) {
    va_list for_callback;
    va_copy(for_callback, args);
    g_log_func(level, "OBRA", text, for_callback);
    va_end(for_callback);
  } else {
    std::fputs(text, stdout);
    std::fflush(stdout);
  }
}

void OBRALogImpl(const char* tag, const char* format, int level, const char* file,
                 const char* function, int line, ...) {
  va_list args;
  va_start(args, line);
  OBRALogImplV(tag, format, level, file, function, line, args);
  va_end(args);
}

}  // namespace obra
