// The room object's logging front: the class-wide log settings, the log
// delegate hook, the API log lines and the debug-view operations.
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_dash_board.h"
#include "api/kivo_log_fanout.h"
#include "base/log/zvc_log.h"
#include "base/logfacade/zvc_log_facade.h"
#include "telemetry/online_log.h"

namespace kivo::api {
namespace {

// The position in this array is the slot number. setLogDelegateSlot casts its LogDelegateSlot to
// the same index, so a new slot needs a name here and a larger kSlots.
constexpr const char* kSlotModules[] = {"KIVOCloud", "ZVMorvikSDK"};
constexpr size_t kSlots = 2;

// Read by the hook on any thread; the atomic's own guard is released before
// the delegate is called. Never destroyed: the library's threads may still
// log while the process exits.
using DelegateSlots = std::array<std::atomic<std::weak_ptr<KIVOLogDelegate>>, kSlots>;
DelegateSlots& gLogDelegates = *new DelegateSlots;
std::mutex gInstallMutex;  // serialises installing and removing the hook
bool gHookInstalled = false;

// Set while this thread is inside the hook. A delegate that logs from onLog comes back into
// logHook on the same thread and returns at once instead of recursing; other threads are not held
// back.
thread_local bool tInHook = false;

void logHook(ZVELogLevel level, const char* /*file*/, const char* message) {
  if (tInHook || !message) return;
  tInHook = true;
  for (size_t i = 0; i < kSlots; ++i) {
    // lock() gives a strong reference for the length of the call, so the delegate cannot be
    // destroyed between the check and onLog.
    std::shared_ptr<KIVOLogDelegate> delegate = gLogDelegates[i].load().lock();
    if (!delegate || !delegate->respondsTo(KIVOLogDelegate::Method::kOnLog)) continue;
    delegate->onLog(message, level, kSlotModules[i]);
  }
  tInHook = false;
}

}  // namespace

// Storing null clears a slot. The hook is touched only when the answer to "is there any live
// delegate" changes, so replacing one delegate by another leaves it installed.
void setLogDelegateSlot(LogDelegateSlot slot, const std::shared_ptr<KIVOLogDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(gInstallMutex);
  gLogDelegates[static_cast<size_t>(slot)].store(delegate);
  bool any = false;
  // A delegate that has been destroyed counts as absent, but that is noticed only on the next call
  // here; until then the hook skips it.
  for (auto& entry : gLogDelegates) any = any || !entry.load().expired();
  if (any != gHookInstalled) {
    ZVCLog::setLogHook(any ? &logHook : nullptr);
    gHookInstalled = any;
  }
}

std::shared_ptr<KIVOLogDelegate> logDelegateSlot(LogDelegateSlot slot) {
  return gLogDelegates[static_cast<size_t>(slot)].load().lock();
}

void KIVOCloud::setLogLevel(int64_t level) {
  ZVCLog::setLevel(static_cast<int>(level));
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "setLogLevel:%d", static_cast<int>(level));
}

void KIVOCloud::setConsoleEnabled(bool enabled) {
  ZVCLog::setConsoleEnabled(enabled);
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "setConsoleEnabled:%d", enabled ? 1 : 0);
}

void KIVOCloud::setLogCompressEnabled(bool enabled) {
  ZVCLog::setLogCompressEnable(enabled);
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "setLogCompressEnabled:%d", enabled ? 1 : 0);
}

void KIVOCloud::setLogDirPath(const std::string& path) {
  // Logged before the switch, so this line is written while the former path is still in force.
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "setLogDirPath:%s", path.c_str());
  ZVCLog::setLogPath(path);
}

void KIVOCloud::setLogDelegate(std::shared_ptr<KIVOLogDelegate> delegate) {
  setLogDelegateSlot(LogDelegateSlot::kCloud, delegate);
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "setLogDelegate:%p",
          static_cast<void*>(delegate.get()));
}

std::string KIVOCloudImpl::format(const char* fmt, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buffer, sizeof(buffer), fmt, args);
  va_end(args);
  if (n < 0) return std::string();
  // vsnprintf returns the length the whole text needs, without the terminator. A text of 1023
  // characters fits the stack buffer; one of 1024 does not and takes the second pass.
  if (static_cast<size_t>(n) < sizeof(buffer)) return std::string(buffer, static_cast<size_t>(n));
  // The extra byte holds the terminator that vsnprintf writes, and the resize below cuts it off.
  // The argument list was used up by the first pass and has to be started again.
  std::string text(static_cast<size_t>(n) + 1, '\0');
  va_start(args, fmt);
  vsnprintf(text.data(), text.size(), fmt, args);
  va_end(args);
  text.resize(static_cast<size_t>(n));
  return text;
}

void KIVOCloudImpl::onLog(const std::string& log, int64_t level, const std::string& /*module*/) {
  asyncRunOnDelegateQueue([log, level] {
    // The delegate is looked up when the block runs, not when it is posted, so one that has been
    // replaced in between gets no late lines.
    std::shared_ptr<KIVOLogDelegate> delegate = logDelegateSlot(LogDelegateSlot::kCloud);
    if (delegate && delegate->respondsTo(KIVOLogDelegate::Method::kOnLog)) {
      delegate->onLog(log, level, "KIVOCloud");
    }
  });
}

void KIVOCloudImpl::apiLog(const std::string& text) { apiLog(text, false); }

void KIVOCloudImpl::apiLog(const std::string& text, bool toKibana) {
  const std::string tag = format("(%p) kivo_api", static_cast<void*>(this));
  if (!toKibana) {
    // The text goes in as an argument, so percent signs in it are not read as format codes.
    zvf_log(kLevelInfo, __FILE__, __LINE__, "apiLog", "%s %s", tag.c_str(), text.c_str());
    return;
  }
  // The line names the object once: many texts already end with it.
  const std::string line = text.find("self:") != std::string::npos
                               ? text
                               : format("%s self:%p", text.c_str(), static_cast<void*>(this));
  morvik::monitor::OnlineLog(1, line.c_str(), nullptr, 0, tag.c_str());
}

void KIVOCloudImpl::showDebugView(int64_t showType) {
  apiLog(format("showDebugView showType:%u", static_cast<unsigned>(showType)));
  asyncRun([this, showType] {
    if (_dashBoard) _dashBoard->showDebugView(showType);
  });
}

void KIVOCloudImpl::setDebugViewMargin(const std::string& userId, KIVOEdgeInsets margin) {
  apiLog(format("showDebugView userId:%s", userId.c_str()));
  asyncRun([this, userId, margin] {
    if (_dashBoard) _dashBoard->setDebugViewMargin(userId, margin);
  });
}

}  // namespace kivo::api
