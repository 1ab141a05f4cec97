// ZVCLog: the class-method facade through which the public API and the log
// uploader control logging. The first call of init() (direct, or through any
// method but the path, hook and file-switch setters and the getters) opens
// the appender once per process on "<documents>/log" with the prefix
// "Morvik". Every method may be called from any thread; path changes,
// compression changes, slicing and copying close and reopen the appender and
// are meant to come from one thread.
#ifndef KIVO_BASE_LOGFACADE_ZVC_LOG_FACADE_H_
#define KIVO_BASE_LOGFACADE_ZVC_LOG_FACADE_H_

#include <string>

#include "base/log/zvc_log.h"

namespace kivo::platform {
struct Notification;
}

// Posted on the default notification center when setLogPath moves the log
// folder; the user info holds the old and the new path as std::string.
extern const char* const kZVCLogPathChangedNotification;  // "ZVCLogPathChangedNotification"
extern const char* const kZVCLogPath_Old;                 // "Old"
extern const char* const kZVCLogPath_New;                 // "New"

class ZVCLog {
 public:
  static void init();
  static void setLevel(int level);
  static int getLevel();
  static void setConsoleEnabled(bool enabled);
  // A null hook removes it.
  static void setLogHook(zvf_log_hook_t hook);
  static void setLogToFileEnabled(bool enabled);
  // Moves the log folder ("" means the default); a path naming an existing
  // file other than a folder is refused with an error line.
  static void setLogPath(const std::string& path);
  // "" until the first initialisation.
  static std::string getLogPath();
  static void setLogCompressEnable(bool enabled);
  // Closes the current file under <name><suffix>.kelm and goes on in a fresh
  // one; returns the new path ("" for an empty suffix or a closed appender).
  static std::string sliceLogFile(const std::string& suffix, int* result);
  // Copies the current file to <name><suffix>.kelm and goes on in it.
  static std::string copyLogFile(const std::string& suffix, int* result);
  static std::string getLogFilePath();

  // Receivers of the app's activity notifications (registered by init).
  void onAppWillResignActive(const kivo::platform::Notification& notification);
  void onAppDidBecomeActive(const kivo::platform::Notification& notification);
};

#endif  // KIVO_BASE_LOGFACADE_ZVC_LOG_FACADE_H_
