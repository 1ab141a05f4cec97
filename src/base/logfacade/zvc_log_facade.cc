/*
 * Sets up logging once per process and then changes its level, outputs, folder and compression
 * while it runs. The settings live in one shared state. Folder and compression take effect only
 * when the appender is opened, so changing them means flush, close and open again. Slicing and
 * copying follow the same cycle, with a renaming or copying close in the middle.
 */
#include "base/logfacade/zvc_log_facade.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "base/logfacade/zvc_log_utils.h"
#include "base/path/zvc_path.h"
#include "platform/app_directories.h"
#include "platform/application.h"
#include "platform/notification_center.h"

const char* const kZVCLogPathChangedNotification = "ZVCLogPathChangedNotification";
const char* const kZVCLogPath_Old = "Old";
const char* const kZVCLogPath_New = "New";

namespace {

constexpr const char* kLogFilePrefix = "Morvik";

struct FacadeState {
  std::mutex mutex;
  std::optional<std::string> log_path;  // guarded by mutex; none until init
  std::atomic<int> level{0};
  std::atomic<bool> compress{true};
  std::once_flag init_once;
  std::shared_ptr<ZVCLog> instance;  // set once by init
};

// Never destroyed: the facade may be used while the process exits.
FacadeState& Facade() {
  static FacadeState& state = *new FacadeState();
  return state;
}

std::string DefaultLogPath() { return kivo::platform::DocumentsDirectory() + "/log"; }

std::string CurrentLogPath() {
  FacadeState& f = Facade();
  std::lock_guard<std::mutex> lock(f.mutex);
  return f.log_path.value_or(std::string());
}

void OpenAppender() {
  // The path is a temporary copy made under the lock. It lives until this call returns, so the
  // pointer stays valid without holding the mutex.
  zvf_log_open(kAppenderAsync, CurrentLogPath().c_str(), kLogFilePrefix,
               Facade().compress.load());
}

void ReopenAppender() {
  zvf_log_flush();
  zvf_log_close();
  OpenAppender();
}

}  // namespace

void ZVCLog::init() {
  FacadeState& f = Facade();
  // Nothing in this block may call init() again, directly or through a setter, because a nested
  // call_once on the same flag would wait for itself. That is why it uses the zvf_log functions
  // and OpenAppender() directly.
  std::call_once(f.init_once, [&f] {
    auto instance = std::make_shared<ZVCLog>();
    f.instance = instance;
    kivo::platform::NotificationCenter& center = kivo::platform::NotificationCenter::Default();
    // The callbacks hold a plain pointer; the shared instance in the never-destroyed state keeps
    // the object alive for them.
    ZVCLog* receiver = instance.get();
    center.AddObserver(kivo::platform::kApplicationWillResignActiveNotification, instance,
                       [receiver](const kivo::platform::Notification& n) {
                         receiver->onAppWillResignActive(n);
                       });
    center.AddObserver(kivo::platform::kApplicationDidBecomeActiveNotification, instance,
                       [receiver](const kivo::platform::Notification& n) {
                         receiver->onAppDidBecomeActive(n);
                       });
    zvmorvik::initUploadLog();
    {
      std::lock_guard<std::mutex> lock(f.mutex);
      // A folder chosen by setLogPath() before the first initialisation is kept; the default only
      // fills the gap.
      if (!f.log_path) f.log_path = DefaultLogPath();
    }
    // Until the host says otherwise, every line shows on the console.
    zvf_log_set_level(kLevelVerbose);
    zvf_log_set_console(true);
    OpenAppender();
  });
}

void ZVCLog::setLevel(int level) {
  // Initialisation sets the level to verbose, so it has to run first; otherwise a later first
  // init() would undo the level chosen here. The console switch below depends on the same order.
  init();
  zvf_log_set_level(level);
  Facade().level.store(level);
}

int ZVCLog::getLevel() { return Facade().level.load(); }

void ZVCLog::setConsoleEnabled(bool enabled) {
  init();
  zvf_log_set_console(enabled);
}

void ZVCLog::setLogHook(zvf_log_hook_t hook) { zvf_log_set_hooker(hook); }

void ZVCLog::setLogToFileEnabled(bool enabled) { zvf_log_set_file_log(enabled); }

void ZVCLog::setLogPath(const std::string& path) {
  if (!path.empty()) {
    const ZVCPath target(path);
    // A path that does not exist yet is accepted; only an existing non-folder is refused.
    if (target.exists() && !target.is_directory()) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__,
              "setLogPath failed, desitnation is not path: %s", path.c_str());
      return;
    }
  }
  FacadeState& f = Facade();
  std::string old_path;
  std::string new_path;
  {
    std::lock_guard<std::mutex> lock(f.mutex);
    if (f.log_path && *f.log_path == path) return;
    if (!f.log_path) {
      // Never initialised: the first open happens at the new place.
      if (!path.empty()) f.log_path = path;
    } else {
      old_path = *f.log_path;
      f.log_path = path.empty() ? DefaultLogPath() : path;
      new_path = *f.log_path;
    }
  }
  // An empty new_path marks the branch where no path had been set. init() takes the same
  // non-recursive mutex, so it is called only after the block above has released it. No
  // notification is posted in this case.
  if (new_path.empty()) {
    init();
    return;
  }
  ReopenAppender();
  // Posted after the reopen and with the mutex free, so an observer can call getLogPath() and read
  // the new folder.
  kivo::platform::NotificationCenter::Default().Post(
      kZVCLogPathChangedNotification,
      {{kZVCLogPath_Old, old_path}, {kZVCLogPath_New, new_path}});
}

std::string ZVCLog::getLogPath() { return CurrentLogPath(); }

void ZVCLog::setLogCompressEnable(bool enabled) {
  init();
  // The exchange stores the value and reveals the old one in a single step, so repeating the
  // current setting does not close and reopen the file.
  if (Facade().compress.exchange(enabled) == enabled) return;
  ReopenAppender();
}

std::string ZVCLog::sliceLogFile(const std::string& suffix, int* result) {
  init();
  // An empty suffix returns before the appender is touched, and *result keeps whatever the caller
  // put there.
  if (suffix.empty()) return "";
  zvf_log_flush();
  const std::string renamed = zvf_log_close_rename(suffix.c_str(), result);
  OpenAppender();
  return renamed;
}

std::string ZVCLog::copyLogFile(const std::string& suffix, int* result) {
  init();
  if (suffix.empty()) return "";
  zvf_log_flush();
  const std::string copied = zvf_log_close_copy(suffix.c_str(), result);
  OpenAppender();
  return copied;
}

std::string ZVCLog::getLogFilePath() { return zvf_log_file_path(); }

void ZVCLog::onAppWillResignActive(const kivo::platform::Notification& /*notification*/) {
  init();
  zvf_log_flush();
}

void ZVCLog::onAppDidBecomeActive(const kivo::platform::Notification& /*notification*/) {}
