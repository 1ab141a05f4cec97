/*
 * Launches threads that name themselves before running their body, with a shared countdown through
 * which tests make upcoming starts fail.
 */
#include "nn/runtime/obrathread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace obra {

namespace {

std::atomic<int> g_failing_starts{0};

}  // namespace

std::thread StartNamedThread(const char* name, std::function<void()> body) {
  int left = g_failing_starts.load();
  // A failed exchange reloads left, so concurrent callers each use up a separate refusal.
  while (left > 0 && !g_failing_starts.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) throw std::system_error(EAGAIN, std::generic_category(), "thread start refused");
  // Zero filling supplies the terminator when strncpy cuts a long name.
  char kernel_name[16] = {};
  std::strncpy(kernel_name, name, sizeof(kernel_name) - 1);
  return std::thread([kernel_name_copy = std::string(kernel_name), body = std::move(body)] {
    pthread_setname_np(pthread_self(), kernel_name_copy.c_str());
    body();
  });
}

void FailThreadStartsForTesting(int count) { g_failing_starts.store(count); }

}  // namespace obra
