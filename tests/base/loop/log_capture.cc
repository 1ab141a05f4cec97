/*
 * Routes log messages through a hook into one global list, which the constructor allocates, the
 * queries read and the destructor frees, all under one mutex.
 */
#include "log_capture.h"

#include <mutex>

#include "base/loop/zvc_log_shim.h"

namespace kivo::test {
namespace {

std::mutex g_mutex;
std::vector<std::string>* g_lines = nullptr;

void Hook(ZVELogLevel, const char*, const char* message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // A call that gets the mutex after the destructor has run finds null and drops its message.
  if (g_lines) g_lines->push_back(message);
}

}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines = new std::vector<std::string>();
  }
  zvf_log_set_hooker(&Hook);
}

LogCapture::~LogCapture() {
  zvf_log_set_hooker(nullptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  delete g_lines;
  g_lines = nullptr;
}

int LogCapture::Count(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(g_mutex);
  int n = 0;
  // Adds at most one per line, however often the needle occurs in it.
  for (const auto& line : *g_lines) n += line.find(needle) != std::string::npos;
  return n;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return *g_lines;
}

}  // namespace kivo::test
