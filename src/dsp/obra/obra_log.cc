/*
 * Builds one text line per log call, stamped with UTC time and thread id, and passes it to the
 * installed hook, or to standard error when there is none. The hook pointer is the only shared
 * state, so it is written and read under one lock, while formatting works on stack buffers alone.
 */
#include "dsp/obra/obra_log.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "dsp/base/adsp_string.h"

namespace {

std::mutex& LogLock() {
  static std::mutex lock;
  return lock;
}

MORVIK_OBRALogFunc g_hook = nullptr;  // guarded by LogLock()

}  // namespace

extern "C" {

void MORVIK_OBRASetLogFunc(MORVIK_OBRALogFunc hook) {
  std::lock_guard<std::mutex> guard(LogLock());
  g_hook = hook;
}

void MORVIK_OBRALog(int level, const char* module, const char* file, int line, const char* function,
                    const char* format, ...) {
  if (format == nullptr) return;
  // Longer messages are cut to 1023 characters plus the terminator.
  char message[1024] = {};
  va_list args;
  va_start(args, format);
  // vsnprintf consumes `args`, so the hook's copy has to be taken first and is released separately
  // at the end.
  va_list for_hook;
  va_copy(for_hook, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(message, sizeof(message), format, args);
#pragma GCC diagnostic pop
  va_end(args);

  const time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32] = {};
  strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &utc);

  char text[2048] = {};
  std::snprintf(text, sizeof(text), "%s|%ld|%s|%s:%d|%s|%s\r\n", stamp,
                static_cast<long>(syscall(SYS_gettid)), module != nullptr ? module : "",
                file != nullptr ? MORVIK_get_file_name(file) : "", line,
                function != nullptr ? function : "", message);

  MORVIK_OBRALogFunc hook = nullptr;
  {
    std::lock_guard<std::mutex> guard(LogLock());
    hook = g_hook;
  }
  // Called outside the lock so that a hook may replace itself.
  if (hook != nullptr) {
    hook(level, "OBRA", text, for_hook);
  } else {
    std::fputs(text, stderr);
  }
  va_end(for_hook);
}

}  // extern "C"
