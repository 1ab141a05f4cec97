// TEMPORARY: stands in for base/log/zvc_log.h and base/time/zvc_time.h until
// they are on main. Same names and signatures; deleted on rebase.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

typedef int32_t ZVELogLevel;
enum { kLevelVerbose = 0, kLevelDebug = 1, kLevelInfo = 2, kLevelWarn = 3, kLevelError = 4, kLevelFatal = 5 };
typedef void (*zvf_log_hook_t)(ZVELogLevel level, const char* file, const char* message);

// A static local in an inline function gives all including source files one common hook slot;
// returning it by reference lets the setter write the slot that the log call reads.
inline zvf_log_hook_t& zvf_shim_hook() {
  static zvf_log_hook_t hook = nullptr;
  return hook;
}
inline void zvf_log_set_hooker(zvf_log_hook_t hook) { zvf_shim_hook() = hook; }
inline void zvf_log(ZVELogLevel level, const char* file, int line, const char* func,
                    const char* format, ...) __attribute__((format(printf, 5, 6)));
inline void zvf_log(ZVELogLevel level, const char* file, int, const char*,
                    const char* format, ...) {
  // Longer text is cut to 16383 characters plus the terminator, because vsnprintf stops at the
  // buffer's size.
  char message[16384];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  if (zvf_shim_hook()) zvf_shim_hook()(level, file, message);
}
inline uint64_t zvf_gettickcount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12000 + 345 = 12345.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
