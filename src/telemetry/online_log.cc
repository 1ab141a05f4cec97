#include "telemetry/online_log.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"

namespace morvik::monitor {
namespace {

// Never destroyed: detached loop threads may still report a line while the
// process exits, after static destructors have run.
std::mutex& QueueMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::deque<OnlineLogLine>& Queue() {
  static auto* queue = new std::deque<OnlineLogLine>();
  return *queue;
}

const char* OrEmpty(const char* text) { return text ? text : ""; }

}  // namespace

void OnlineLog(int level, const char* message, const char* extra_message, int sub_code,
               const char* extra) {
  if (message == nullptr) return;
  OnlineLogLine line;
  line.level = level;
  line.message = message;
  line.extra_message = OrEmpty(extra_message);
  line.sub_code = sub_code;
  line.has_extra = extra != nullptr;
  line.extra = OrEmpty(extra);
  line.tick_ms = zvf_gettickcount();

  // The local log takes levels 0..5 only.
  const int log_level = level < kLevelVerbose ? kLevelVerbose : (level > kLevelFatal ? kLevelFatal : level);
  zvf_log(log_level, __FILE__, __LINE__, __FUNCTION__, "OnlineLog: %s, extra:%s, subcode:%d, more:%s",
          line.message.c_str(), line.extra_message.c_str(), sub_code, line.extra.c_str());

  std::lock_guard<std::mutex> lock(QueueMutex());
  auto& queue = Queue();
  if (queue.size() >= kOnlineLogKeptLines) queue.pop_front();
  queue.push_back(std::move(line));
}

namespace {
std::atomic<bool> g_enabled{true};
}  // namespace

void EnableOnlineLog(bool enable) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, "morvik::monitor enable online log: %s",
          enable ? "true" : "false");
  g_enabled = enable;
}

bool OnlineLogEnabledForTesting() { return g_enabled.load(); }

namespace {
OnlineLogSession& Session() {  // guarded by QueueMutex()
  static auto* session = new OnlineLogSession();
  return *session;
}
}  // namespace

void Init(const std::string& userId, uint32_t appId, const std::string& roomId) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, "morvik::monitor init user:%s app:%u room:%s",
          userId.c_str(), appId, roomId.c_str());
  std::lock_guard<std::mutex> lock(QueueMutex());
  OnlineLogSession& session = Session();
  session.started = true;
  session.userId = userId;
  session.appId = appId;
  session.roomId = roomId;
  ++session.inits;
}

void UnInit() {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, "morvik::monitor uninit");
  std::lock_guard<std::mutex> lock(QueueMutex());
  Session().started = false;
}

OnlineLogSession OnlineLogSessionForTesting() {
  std::lock_guard<std::mutex> lock(QueueMutex());
  return Session();
}

std::vector<OnlineLogLine> OnlineLogLinesForTesting() {
  std::lock_guard<std::mutex> lock(QueueMutex());
  return {Queue().begin(), Queue().end()};
}

void ClearOnlineLogForTesting() {
  std::lock_guard<std::mutex> lock(QueueMutex());
  Queue().clear();
}

}  // namespace morvik::monitor
