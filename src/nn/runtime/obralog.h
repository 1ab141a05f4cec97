// The runtime's one log call. Any thread may log: the line is formatted in
// stack buffers, then handed to the installed callback (or printed to
// standard output) under `g_log_mutex`, so the callback never runs twice at
// once and is never replaced while it runs.
#pragma once

#include <cstdarg>
#include <mutex>

#include "dsp/obra/obra_api.h"

namespace obra {

// Levels of the runtime's lines.
constexpr int kOBRALogDebug = 0;
constexpr int kOBRALogInfo = 1;
constexpr int kOBRALogWarning = 2;
constexpr int kOBRALogError = 3;

// Size of each of the two stack buffers; a line holds at most one less.
constexpr int kOBRALogLineSize = 10240;

extern MORVIK_OBRALogFunc g_log_func;  // guarded by g_log_mutex
extern std::mutex g_log_mutex;

// Formats "time|thread|tag|file:line|function|message\r\n" (UTC time, the
// thread identifier "0x...", the base name of `file`) and emits it. '%' in
// the tag, file or function is taken literally.
void OBRALogImpl(const char* tag, const char* format, int level, const char* file,
                 const char* function, int line, ...) __attribute__((format(printf, 2, 7)));
void OBRALogImplV(const char* tag, const char* format, int level, const char* file,
                  const char* function, int line, va_list args)
    __attribute__((format(printf, 2, 0)));

}  // namespace obra

// The runtime's own lines carry an empty function field.
#define OBRA_LOG(level, tag, format, ...) \
  ::obra::OBRALogImpl((tag), (format), (level), __FILE__, "", __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define OBRA_LOGD(tag, ...) OBRA_LOG(::obra::kOBRALogDebug, tag, __VA_ARGS__)
#define OBRA_LOGI(tag, ...) OBRA_LOG(::obra::kOBRALogInfo, tag, __VA_ARGS__)
#define OBRA_LOGW(tag, ...) OBRA_LOG(::obra::kOBRALogWarning, tag, __VA_ARGS__)
#define OBRA_LOGE(tag, ...) OBRA_LOG(::obra::kOBRALogError, tag, __VA_ARGS__)
