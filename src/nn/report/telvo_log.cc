/*
 * Formats one log line on the calling thread's stack and passes it to the installed hook, or
 * prints it when there is none. The hook is the only shared state, held in an atomic so that it
 * can be changed while other threads log.
 */
#include "nn/report/telvo_log.h"

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "nn/report/telvo.h"

std::atomic<MORVIK_TelvoLogFunc> MORVIK_telvo_log_func{nullptr};

extern "C" void MORVIK_TelvoSetLogFunc(MORVIK_TelvoLogFunc func) {
  MORVIK_telvo_log_func.store(func, std::memory_order_release);
}

namespace telvo {
namespace {

const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

}  // namespace

void TelvoLog(int level, const char* tag, const char* file, int line, const char* function,
              const char* format, ...) {
  // The time text keeps asctime's own line feed, as the line format has it.
  char time_text[64] = "";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc) != nullptr) {
    std::strftime(time_text, sizeof(time_text), "%a %b %e %H:%M:%S %Y\n", &utc);
    // asctime pads the day with a space, as %e does.
  }
  // The two buffers take over 20 KB of stack, which matters for callers with small stacks.
  char message[kTelvoLogLineSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  char text[kTelvoLogLineSize];
  std::snprintf(text, sizeof(text), "%s|%s|%p|%s:%d|%s|%s\r\n", time_text, tag,
                reinterpret_cast<void*>(pthread_self()), BaseName(file), line, function, message);
  // Loaded once, so the test and the call see the same function. A hook must not re-enter the
  // context: TelvoContext::DoReport logs with its lock held.
  MORVIK_TelvoLogFunc hook = MORVIK_telvo_log_func.load(std::memory_order_acquire);
  if (hook != nullptr) {
    hook(level, text);
  } else {
    std::printf("%s\n", text);
  }
}

}  // namespace telvo
