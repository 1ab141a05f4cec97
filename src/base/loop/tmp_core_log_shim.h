// TEMPORARY: stands in for the log call and the tick until they are on the
// main branch; removed when this branch is rebased onto them.
#pragma once

#if __has_include("base/log/zvc_log.h") && __has_include("base/time/zvc_time.h")
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#else
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <atomic>

typedef int ZVELogLevel;
enum { kLevelVerbose = 0, kLevelDebug = 1, kLevelInfo = 2, kLevelWarn = 3, kLevelError = 4, kLevelFatal = 5 };
typedef void (*zvf_log_hook_t)(ZVELogLevel level, const char* file, const char* message);
inline std::atomic<zvf_log_hook_t> g_tmp_shim_hook{nullptr};
inline void zvf_log_set_hooker(zvf_log_hook_t hook) { g_tmp_shim_hook = hook; }
inline void zvf_log(ZVELogLevel level, const char* file, int, const char*, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
inline void zvf_log(ZVELogLevel level, const char* file, int, const char*, const char* format, ...) {
  char buf[16384];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  if (zvf_log_hook_t hook = g_tmp_shim_hook.load()) hook(level, file, buf);
}
inline uint64_t zvf_gettickcount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}
#endif
