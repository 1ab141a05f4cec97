// The system log stand-in: lines that go to the operating system's log
// rather than through the library's log (syslog at debug priority). A test
// may divert them with SetSystemLogHook. Any thread.
#pragma once

#include <functional>
#include <string>

namespace kivo::platform {

void SystemLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Receives each line instead of syslog; empty restores syslog.
void SetSystemLogHook(std::function<void(const std::string& line)> hook);

}  // namespace kivo::platform
