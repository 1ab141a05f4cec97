#include "platform/system_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

namespace kivo::platform {
namespace {

std::mutex gHookMutex;
// Guarded by gHookMutex. Made on first use (a static initialiser may log)
// and never destroyed: the library's threads may still log while the
// process exits.
std::shared_ptr<std::function<void(const std::string&)>>& Hook() {
  static auto* hook = new std::shared_ptr<std::function<void(const std::string&)>>;
  return *hook;
}

}  // namespace

void SystemLog(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  std::shared_ptr<std::function<void(const std::string&)>> hook;
  {
    std::lock_guard<std::mutex> lock(gHookMutex);
    hook = Hook();
  }
  if (hook) {
    (*hook)(line);
  } else {
    syslog(LOG_USER | LOG_DEBUG, "%s", line);
  }
}

void SetSystemLogHook(std::function<void(const std::string& line)> hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  Hook() = hook ? std::make_shared<std::function<void(const std::string&)>>(std::move(hook)) : nullptr;
}

}  // namespace kivo::platform
