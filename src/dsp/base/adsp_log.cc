#include "dsp/base/adsp_log.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "dsp/base/adsp_string.h"

namespace {

// Written by the host at any time, read by every log call: atomic so that a
// callback installed on one thread is seen whole on another.
std::atomic<MORVIK_LogMethodEx> MORVIK_m_pLogMethodEx{nullptr};

// 639 characters, room for an appended "\n" and the terminator.
constexpr size_t kLineBuffer = 641;
constexpr size_t kMaxText = 639;

// Steps shared by the writer and the relay: checks, header and message.
// Returns the callback to use, or null when the line is dropped.
MORVIK_LogMethodEx FormatLine(const char* file, int32_t line, int32_t level, const char* format,
                              va_list args, char* header, char* message) {
  if (level > MORVIK_ADSP_LOG_MAX_LEVEL || file == nullptr || format == nullptr) return nullptr;
  MORVIK_LogMethodEx callback = MORVIK_m_pLogMethodEx.load(std::memory_order_acquire);
  if (callback == nullptr) return nullptr;
  std::snprintf(header, kMaxText + 1, "%s|%d|", MORVIK_get_file_name(file), line);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(message, kMaxText + 1, format, args);
#pragma GCC diagnostic pop
  return callback;
}

void EndWithLineFeed(char* text) {
  if (std::strchr(text, '\n') == nullptr) {
    const size_t len = std::strlen(text);
    text[len] = '\n';
    text[len + 1] = '\0';
  }
}

bool IsRuntimeChatter(const char* tag) {
  return std::strcmp(tag, "obracommon") == 0 || std::strcmp(tag, "obra.OBRAKeyValueReport") == 0 ||
         std::strcmp(tag, "obra.OBRAHandleMonitor") == 0;
}

}  // namespace

extern "C" {

int32_t MORVIK_ULMA_SetLogTransportEx(MORVIK_LogMethodEx callback) {
  MORVIK_m_pLogMethodEx.store(callback, std::memory_order_release);
  return 0;
}

int32_t MORVIK_ulma_set_log_callback(MORVIK_LogMethodEx callback) {
  return MORVIK_ULMA_SetLogTransportEx(callback);
}

void MORVIK_adsp_log_write(const char* file, int32_t line, int32_t level, int32_t /*reserved*/,
                           const char* format, ...) {
  char header[kLineBuffer] = {};
  char message[kLineBuffer] = {};
  va_list args;
  va_start(args, format);
  MORVIK_LogMethodEx callback = FormatLine(file, line, level, format, args, header, message);
  va_end(args);
  if (callback == nullptr) return;
  EndWithLineFeed(message);
  callback(level, header, message);
}

void MORVIK_adsp_log_write_varg(const char* /*file*/, int32_t /*line*/, int32_t /*level*/,
                                int32_t /*reserved*/, const char* /*format*/, va_list /*args*/) {}

void MORVIK_obra_log_write(const char* file, int32_t line, int32_t level, int32_t /*reserved*/,
                           const char* format, ...) {
  char header[kLineBuffer] = {};
  char message[kLineBuffer] = {};
  va_list args;
  va_start(args, format);
  MORVIK_LogMethodEx callback = FormatLine(file, line, level, format, args, header, message);
  va_end(args);
  if (callback == nullptr) return;

  // Fields: time, thread, tag; what follows the tag is passed on.
  char* save = nullptr;
  const char* field = nullptr;
  for (int i = 0; i < 3; ++i) {
    field = MORVIK_aarch64_strtok(i == 0 ? message : nullptr, "|", &save);
    if (field == nullptr) return;
  }
  if (IsRuntimeChatter(field)) return;

  char rest[kLineBuffer] = {};
  std::snprintf(rest, kMaxText + 1, "%s", save != nullptr ? save : "");
  EndWithLineFeed(rest);
  callback(level, header, rest);
}

void MORVIK_adsp_printf(const char* /*format*/, ...) { std::fflush(stdout); }

}  // extern "C"
