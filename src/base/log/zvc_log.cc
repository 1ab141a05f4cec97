// The log call and the logger layer: format on the caller's stack, offer the
// bare message to the hook, stamp a record and hand it to the appender.
#include "base/log/zvc_log.h"

#include <assert.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "base/logfile/zvc_appender.h"

namespace {

constexpr size_t kMessageSize = 16384;   // zvf_log's message buffer
constexpr size_t kPrintSize = 4096;      // zvf_logger_vprint and assertions

std::atomic<ZVELogLevel> g_level{kLevelNone};
std::atomic<zvf_log_appender_t> g_appender{nullptr};
std::atomic<zvf_log_hook_t> g_hook{nullptr};
std::atomic<uint8_t> g_assert_enabled{0};
std::atomic<zvf_main_thread_predicate_t> g_main_thread_predicate{nullptr};

// A line that no output can take: no hook, and either no appender or the
// built-in one, whose console shows only levels the global level enables and
// whose file takes info and above. Such a line returns before it is
// formatted; the outputs it reaches are the same as after formatting it.
bool NobodyHears(ZVELogLevel level) {
  if (g_hook.load(std::memory_order_acquire) != nullptr) return false;
  const zvf_log_appender_t appender = g_appender.load(std::memory_order_acquire);
  if (appender == nullptr) return true;
  return appender == &zvclogger_appender && level < kLevelInfo &&
         !zvf_logger_is_enabled_for(level);
}

// The calling thread's id, asked of the kernel once per thread. A forked
// child's threads are new threads: the fork generation tells a cached id of
// the parent's from the child's own.
std::atomic<uint32_t> g_fork_generation{1};

struct CachedTid {
  uint32_t generation = 0;
  int64_t tid = -1;
};
thread_local CachedTid t_tid;

void CountFork() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

void FillIds(ZVSLogInfo_t* info) {
  info->pid = zvf_logger_pid();
  info->tid = zvf_logger_tid();
  info->maintid = zvf_logger_main_tid();
}

// Writes the level-5 assertion line and stops the process when asked to.
void WriteAssert(const char* file, int line, const char* func, const char* expression,
                 const char* message) {
  ZVSLogInfo_t info{};
  info.level = kLevelFatal;
  info.tag = "";
  info.filename = file;
  info.func_name = func;
  info.line = line;
  gettimeofday(&info.timeval, nullptr);
  FillIds(&info);
  zvf_logger_write(&info, message);
  if (IS_ASSERT_ENABLE()) {
    __assert_fail(expression ? expression : "", file ? file : "",
                  static_cast<unsigned>(line), func ? func : "");
  }
}

}  // namespace

extern "C" {

void zvf_log(ZVELogLevel level, const char* file, int line, const char* func,
             const char* format, ...) {
  if (format != nullptr && NobodyHears(level)) return;
  const int saved_errno = errno;
  char message[kMessageSize];
  message[0] = '\0';
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
  } else {
    snprintf(message, sizeof(message), "%s", "NULL == _format");
    level = kLevelFatal;
  }

  if (zvf_log_hook_t hook = g_hook.load(std::memory_order_acquire)) {
    hook(level, file, message);
  }

  ZVSLogInfo_t info{};
  info.level = level;
  info.tag = "";
  info.filename = file;
  info.func_name = func;
  info.line = line;
  info.pid = -1;
  info.tid = -1;
  info.maintid = -1;
  gettimeofday(&info.timeval, nullptr);
  zvf_logger_write(&info, message);
  errno = saved_errno;
}

void zvf_log_set_hooker(zvf_log_hook_t hook) { g_hook.store(hook, std::memory_order_release); }

void zvf_log_set_level(ZVELogLevel level) { zvf_logger_set_level(level); }

ZVELogLevel zvf_logger_level(void) { return g_level.load(std::memory_order_relaxed); }

void zvf_logger_set_level(ZVELogLevel level) { g_level.store(level, std::memory_order_relaxed); }

bool zvf_logger_is_enabled_for(ZVELogLevel level) {
  return static_cast<uint32_t>(zvf_logger_level()) <= static_cast<uint32_t>(level);
}

zvf_log_appender_t zvf_logger_set_appender(zvf_log_appender_t appender) {
  return g_appender.exchange(appender, std::memory_order_acq_rel);
}

void zvf_logger_write(const ZVSLogInfo_t* info, const char* message) {
  zvf_log_appender_t appender = g_appender.load(std::memory_order_acquire);
  if (appender == nullptr) return;
  // The appender sees a copy, so a record the caller keeps const is never
  // written through.
  ZVSLogInfo_t record{};
  const ZVSLogInfo_t* out = nullptr;
  if (info != nullptr) {
    record = *info;
    if (record.pid == -1 && record.tid == -1 && record.maintid == -1) FillIds(&record);
    out = &record;
  }
  if (message == nullptr) {
    record.level = kLevelFatal;
    message = "NULL == _log";
  }
  appender(out, message);
}

void zvf_logger_vprint(const ZVSLogInfo_t* info, const char* format, va_list args) {
  if (format == nullptr) {
    if (info == nullptr) {
      zvf_logger_write(nullptr, "NULL == _format");
      return;
    }
    ZVSLogInfo_t record = *info;
    record.level = kLevelFatal;
    zvf_logger_write(&record, "NULL == _format");
    return;
  }
  char message[kPrintSize];
  vsnprintf(message, sizeof(message), format, args);
  zvf_logger_write(info, message);
}

void zvf_logger_print(const ZVSLogInfo_t* info, const char* format, ...) {
  va_list args;
  va_start(args, format);
  zvf_logger_vprint(info, format, args);
  va_end(args);
}

void zvf_logger_assert(const ZVSLogInfo_t* info, const char* expression, ...) {
  if (info == nullptr) return;
  zvf_assert2(info->filename, info->line, info->func_name, expression, "%s", "");
}

void zvf_logger_assert_p(const ZVSLogInfo_t* info, const char* expression, const char* format,
                         ...) {
  if (info == nullptr) return;
  va_list args;
  va_start(args, format);
  zvf_assertv2(info->filename, info->line, info->func_name, expression, format, args);
  va_end(args);
}

int64_t zvf_logger_pid(void) {
  static const int64_t pid = static_cast<int64_t>(getpid());
  return pid;
}

int64_t zvf_logger_tid(void) {
  static const int registered = pthread_atfork(nullptr, nullptr, &CountFork);
  (void)registered;
  const uint32_t generation = g_fork_generation.load(std::memory_order_relaxed);
  CachedTid& cached = t_tid;
  if (cached.generation != generation) {
    cached.tid = static_cast<int64_t>(syscall(SYS_gettid));
    cached.generation = generation;
  }
  return cached.tid;
}

// The main thread of a Linux process is the one whose thread id is the pid,
// unless a predicate says which thread counts as main: then the calling
// thread's id when it does, and -1 when it does not.
int64_t zvf_logger_main_tid(void) {
  const zvf_main_thread_predicate_t predicate = g_main_thread_predicate.load();
  if (predicate == nullptr) return zvf_logger_pid();
  return predicate() ? zvf_logger_tid() : -1;
}

zvf_main_thread_predicate_t zvf_logger_set_main_thread_predicate(
    zvf_main_thread_predicate_t predicate) {
  return g_main_thread_predicate.exchange(predicate);
}

void zvf_assert(const char* file, int line, const char* func, const char* expression) {
  char message[kPrintSize];
  snprintf(message, sizeof(message), "[ASSERT(%s)]", expression ? expression : "");
  WriteAssert(file, line, func, expression, message);
}

void zvf_assertv2(const char* file, int line, const char* func, const char* expression,
                  const char* format, va_list args) {
  char message[kPrintSize];
  int used = snprintf(message, sizeof(message), "[ASSERT(%s)]", expression ? expression : "");
  if (used < 0) used = 0;
  if (static_cast<size_t>(used) < sizeof(message) && format != nullptr) {
    vsnprintf(message + used, sizeof(message) - static_cast<size_t>(used), format, args);
  }
  WriteAssert(file, line, func, expression, message);
}

void zvf_assert2(const char* file, int line, const char* func, const char* expression,
                 const char* format, ...) {
  va_list args;
  va_start(args, format);
  zvf_assertv2(file, line, func, expression, format, args);
  va_end(args);
}

void ENABLE_ASSERT(void) { g_assert_enabled.store(1); }
void DISABLE_ASSERT(void) { g_assert_enabled.store(0); }
bool IS_ASSERT_ENABLE(void) { return g_assert_enabled.load() == 1; }

const char* zvf_get_sdk_version(void) { return "8.9.10372"; }
int zvf_get_sdk_id(void) { return 14; }

}  // extern "C"
