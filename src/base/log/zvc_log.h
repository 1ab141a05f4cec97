// The one log call of all native code, the thin logger layer behind it and
// the assertion helpers. Every function may be called from any thread at any
// time; none takes a lock or allocates: the message and the record live on
// the caller's stack and the switches are atomics. The appender installed
// with zvf_logger_set_appender() owns console and file output; until one is
// installed a line reaches only the log hook.
#ifndef KIVO_BASE_LOG_ZVC_LOG_H_
#define KIVO_BASE_LOG_ZVC_LOG_H_

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Levels of a log line (0..5); 6 is only a global level: nothing enabled.
typedef int32_t ZVELogLevel;
enum {
  kLevelVerbose = 0,
  kLevelDebug = 1,
  kLevelInfo = 2,
  kLevelWarn = 3,
  kLevelError = 4,
  kLevelFatal = 5,
  kLevelNone = 6,
};

// One log record, built on the caller's stack for each line. The pointers
// are borrowed for the duration of the call only.
typedef struct ZVSLogInfo_t {
  ZVELogLevel level;
  const char* tag;        // never null when made by zvf_log (empty text)
  const char* filename;   // the caller's source path, as passed
  const char* func_name;  // the caller's function name, as passed
  int32_t line;
  struct timeval timeval;  // wall clock; tv_sec == 0 means "no time"
  int64_t pid;             // -1 until the logger fills pid, tid and maintid
  int64_t tid;
  int64_t maintid;
} ZVSLogInfo_t;

typedef void (*zvf_log_appender_t)(const ZVSLogInfo_t* info, const char* message);
typedef void (*zvf_log_hook_t)(ZVELogLevel level, const char* file, const char* message);

// Formats the message (cut at 16,383 characters), hands the bare message to
// the hook on the calling thread, then the stamped record to the appender.
// `format` must be a literal: outside text goes in as an argument ("%s").
void zvf_log(ZVELogLevel level, const char* file, int line, const char* func,
             const char* format, ...) __attribute__((format(printf, 5, 6)));

void zvf_log_set_hooker(zvf_log_hook_t hook);
void zvf_log_set_level(ZVELogLevel level);

// How the log appender stores lines: asynchronous (0: a memory-mapped cache
// moved into the log file by a writer thread) or synchronous (1: each line
// written to the file at once).
typedef int32_t ZVEAppenderMode;
enum {
  kAppenderAsync = 0,
  kAppenderSync = 1,
};

// Log files: thin forwards to the log appender (base/logfile/zvc_appender.h).
void zvf_log_open(ZVEAppenderMode mode, const char* dir, const char* nameprefix, bool compress);
void zvf_log_flush(void);  // moves the cached lines into the file on this thread
void zvf_log_close(void);
const char* zvf_log_close_rename(const char* suffix, int* result);
const char* zvf_log_close_copy(const char* suffix, int* result);
const char* zvf_log_file_path(void);  // the file last opened for writing
void zvf_log_set_console(bool on);
void zvf_log_set_file_log(bool on);

// Logger layer.
ZVELogLevel zvf_logger_level(void);
void zvf_logger_set_level(ZVELogLevel level);
bool zvf_logger_is_enabled_for(ZVELogLevel level);
zvf_log_appender_t zvf_logger_set_appender(zvf_log_appender_t appender);
void zvf_logger_write(const ZVSLogInfo_t* info, const char* message);
void zvf_logger_vprint(const ZVSLogInfo_t* info, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
void zvf_logger_print(const ZVSLogInfo_t* info, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void zvf_logger_assert(const ZVSLogInfo_t* info, const char* expression, ...);
void zvf_logger_assert_p(const ZVSLogInfo_t* info, const char* expression,
                         const char* format, ...) __attribute__((format(printf, 3, 4)));
int64_t zvf_logger_pid(void);
int64_t zvf_logger_tid(void);
int64_t zvf_logger_main_tid(void);
// The "main thread" test behind the "*" marker of a log line. Without a
// predicate the main thread is the process's first thread; the platform
// installs one that asks whether the main queue is current on the calling
// thread. Returns the predicate it replaced; null restores the default.
typedef int (*zvf_main_thread_predicate_t)(void);
zvf_main_thread_predicate_t zvf_logger_set_main_thread_predicate(zvf_main_thread_predicate_t predicate);

// Assertions: a level-5 line "[ASSERT(expression)]..."; the process stops
// only when ENABLE_ASSERT() was called.
void zvf_assert(const char* file, int line, const char* func, const char* expression);
void zvf_assertv2(const char* file, int line, const char* func, const char* expression,
                  const char* format, va_list args) __attribute__((format(printf, 5, 0)));
void zvf_assert2(const char* file, int line, const char* func, const char* expression,
                 const char* format, ...) __attribute__((format(printf, 5, 6)));
void ENABLE_ASSERT(void);
void DISABLE_ASSERT(void);
bool IS_ASSERT_ENABLE(void);

// Identity of this library, printed in log headers and reports.
const char* zvf_get_sdk_version(void);
int zvf_get_sdk_id(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // KIVO_BASE_LOG_ZVC_LOG_H_
