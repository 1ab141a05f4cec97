/*
 * Filters diagnostic lines by rate, writes the survivors to the local log and hands them on as
 * reports stamped with the current user, app and room. Both OnlineLog forms decide under the lock,
 * release it, then call RecordPassed, PrintLocalLog and OnlineLogInterval; the last caches the
 * line while there is no user id, else passes it to Report. Init replaces the identity and drains
 * that cache, and UnInit drops identity and counters. The same state notes whose status recording
 * SetStatus or Init started, so that it can be stopped later. Mutable state lives in one
 * MonitorResource, except the atomic on/off switch.
 */
#include "telemetry/online_log.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/log/zvc_log.h"
#include "base/status/zvc_status_recorder.h"
#include "base/thread/zvc_mutex.h"
#include "base/time/zvc_time.h"
#include "telemetry/data_report_api.h"

namespace zvmorvik::basic {

// Never destroyed: loop threads may still log while the process exits.
const std::map<int, ReportLimit>& g_report_limits = *new std::map<int, ReportLimit>{
    {10035, {10000, 50}}, {10002, {1000, 50}},   {10003, {1000, 50}},   {10057, {1000, 50}},
    {10058, {1000, 50}},  {10006, {5000, 10}},   {10030, {5000, 10}},   {10036, {10000, 50}},
    {10007, {1000, 50}},  {10008, {1000, 50}},   {10040, {10000, 50}},  {10038, {10000, 50}},
    {10039, {10000, 50}}, {10037, {10000, 50}},  {10041, {10000, 50}},  {-10001, {10000, 50}},
    {-10003, {5000, 50}}, {10013, {5000, 50}},   {10050, {5000, 50}},   {10031, {5000, 50}},
};

}  // namespace zvmorvik::basic

namespace morvik::monitor {
namespace {

// Counters stop here instead of wrapping to 0, which would lift a count limit already reached.
constexpr uint32_t kMaxCount = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kLongCoolingMs = 600000;

// The two forms use the fields differently. In the message form `count` is a decaying score of at
// most kMessageLimit and `last_ms` the latest call, dropped or not; in the code form `count` is
// the number of passed lines and `last_ms` the latest one that passed.
struct FrequencyItem {
  uint32_t count = 0;
  uint64_t last_ms = 0;
  uint32_t report_count = 0;  // code form only
  bool suppressed = false;    // code form only
};

// Holds no identity, because a line is cached only while none is set; Init adds the one in force
// when the line is sent.
struct OnlineLogItem {
  int level = 0;
  std::string message;
  std::string extra_message;
  int sub_code = 0;
  uint64_t timestamp_ms = 0;
};

// Never destroyed: detached loop threads may still log a line while the
// process exits, after static destructors have run.
struct MonitorResource {
  zvmorvik::ZVCMutex lock{true};
  // Empty means no identity is set; this alone decides between caching and sending.
  std::string user_id;
  uint32_t app_id = 0;
  std::string room_id;
  std::deque<OnlineLogItem> cache;
  // Users whose recording was started here, by Init or SetStatus; ForgetLocked hands them out to
  // be stopped.
  std::set<std::string> recorded_users;
  std::unordered_map<std::string, FrequencyItem> message_counters;
  std::unordered_map<int, FrequencyItem> code_counters;
  // Test record, under the same lock.
  std::deque<OnlineLogLine> passed;
  int inits = 0;
  std::function<void(const OnlineLogReport&)> reporter;
};

// Built on first call, so logging from another file's static initializer works whatever the
// initialization order.
MonitorResource& Resource() {
  static auto* resource = new MonitorResource();
  return *resource;
}

std::atomic<bool> g_enabled{true};

const char* OrEmpty(const char* text) { return text ? text : ""; }

// `message` must not be null, as it is assigned to a std::string; both callers return early on
// null. has_extra keeps a null tag apart from an empty one, which would look the same in `extra`.
void RecordPassed(int level, const char* message, const std::string& extra_message, int sub_code,
                  const char* tag) {
  OnlineLogLine line;
  line.level = level;
  line.message = message;
  line.extra_message = extra_message;
  line.sub_code = sub_code;
  line.has_extra = tag != nullptr;
  line.extra = OrEmpty(tag);
  line.tick_ms = zvf_gettickcount();
  MonitorResource& r = Resource();
  std::lock_guard<zvmorvik::ZVCMutex> guard(r.lock);
  if (r.passed.size() >= kOnlineLogKeptLines) r.passed.pop_front();
  r.passed.push_back(std::move(line));
}

// The reporter is copied under the lock and called after its release, so it may call back into
// this module, and replacing it meanwhile does not destroy the function being run.
void Report(const OnlineLogReport& report) {
  std::function<void(const OnlineLogReport&)> reporter;
  {
    MonitorResource& r = Resource();
    std::lock_guard<zvmorvik::ZVCMutex> guard(r.lock);
    reporter = r.reporter;
  }
  if (reporter) {
    reporter(report);
    return;
  }
  reportEvt40003(report.userId.c_str(), report.appId, report.roomId.c_str(), report.level,
                 report.message.c_str(), report.extra_message.c_str(), report.sub_code,
                 report.timestamp_ms);
}

// Takes the recorded users and clears identity and counters; the caller
// stops their recording after releasing the lock.
std::set<std::string> ForgetLocked(MonitorResource& r) {
  std::set<std::string> users;
  users.swap(r.recorded_users);
  r.user_id.clear();
  r.app_id = 0;
  r.room_id.clear();
  r.message_counters.clear();
  r.code_counters.clear();
  return users;
}

void StopRecording(const std::set<std::string>& users) {
  for (const auto& user : users) zvmorvik::ZVCStatusRecorder::sharedInstance()->stopRecord(user.c_str());
}

}  // namespace

void PrintLocalLog(int level, const char* message, const char* extra_message, const char* tag) {
  std::string text;
  if (tag != nullptr && tag[0] != '\0') {
    text += tag;
    text += ' ';
  }
  text += OrEmpty(message);
  if (extra_message != nullptr && extra_message[0] != '\0') {
    text += ' ';
    text += extra_message;
  }
  const ZVELogLevel log_level = level == 4 ? kLevelWarn : (level == 3 ? kLevelError : kLevelInfo);
  // The text goes in as an argument, not as the format, so a percent sign in a message is printed
  // as it is.
  zvf_log(log_level, __FILE__, __LINE__, __FUNCTION__, "%s", text.c_str());
}

void OnlineLog(int level, const char* message, const char* extra_message, int sub_code,
               const char* extra) {
  if (message == nullptr) return;
  std::string more = OrEmpty(extra_message);
  {
    MonitorResource& r = Resource();
    std::lock_guard<zvmorvik::ZVCMutex> guard(r.lock);
    // Read under the lock, so that no other thread can store a later last_ms first and make the
    // unsigned subtraction below wrap.
    const uint64_t now = zvf_gettickcount();
    // The text alone is the key: calls that differ only in level, sub-code or extra text share one
    // counter.
    auto it = r.message_counters.find(message);
    if (it == r.message_counters.end()) {
      if (r.message_counters.size() >= kMaxTrackedMessages) {
        // Forget the half that was seen least often.
        std::vector<std::pair<uint32_t, std::string>> by_count;
        by_count.reserve(r.message_counters.size());
        for (const auto& [text, item] : r.message_counters) by_count.emplace_back(item.count, text);
        std::sort(by_count.begin(), by_count.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < kMaxTrackedMessages / 2; ++i) r.message_counters.erase(by_count[i].second);
      }
      FrequencyItem item;
      item.count = 1;
      item.last_ms = now;
      r.message_counters.emplace(message, item);
    } else {
      FrequencyItem& item = it->second;
      // Whole periods since the last call take two off each. From 20, a call within ten minutes
      // gives 21 and is dropped; after one silent period it gives 20 + 1 - 2 = 19 and passes, the
      // next gives 20 and passes with the marker, and the one after is dropped. The comparison
      // with 2 * decay keeps the subtraction from going below zero.
      const uint64_t decay = (now - item.last_ms) / kDecayPeriodMs;
      const uint64_t count = item.count > 2 * decay ? item.count + 1 - 2 * decay : 1;
      // Updated for dropped lines too, so a text repeated at gaps under ten minutes earns no
      // decay.
      item.last_ms = now;
      if (count > kMessageLimit) {
        item.count = kMessageLimit;
        return;
      }
      item.count = static_cast<uint32_t>(count);
      if (count == kMessageLimit) more += kTooFrequentMarker;
    }
  }
  RecordPassed(level, message, more, sub_code, extra);
  PrintLocalLog(level, message, more.c_str(), extra);
  OnlineLogInterval(level, message, more.c_str(), sub_code, 0);
}

void OnlineLog(int level, int code, const char* message, const char* extra_message,
               uint32_t cooling_ms, uint32_t limit_count) {
  if (message == nullptr) return;
  std::string more = OrEmpty(extra_message);
  {
    MonitorResource& r = Resource();
    std::lock_guard<zvmorvik::ZVCMutex> guard(r.lock);
    const uint64_t now = zvf_gettickcount();
    auto it = r.code_counters.find(code);
    // The first line of a code passes whatever its limits are; they apply from the second on.
    if (it == r.code_counters.end()) {
      FrequencyItem item;
      item.count = 1;
      item.last_ms = now;
      item.report_count = 1;
      r.code_counters.emplace(code, item);
    } else {
      FrequencyItem& item = it->second;
      // Counts dropped calls as well and is not reset when a line passes, so the marker below
      // shows all calls since the code was first seen. With one passed line, two dropped and then
      // one passed, it reads 4.
      if (item.report_count < kMaxCount) ++item.report_count;
      uint64_t limit = limit_count == 0 ? std::numeric_limits<uint64_t>::max() : limit_count;
      uint64_t cooling = cooling_ms;
      auto row = zvmorvik::basic::g_report_limits.find(code);
      if (row != zvmorvik::basic::g_report_limits.end()) {
        cooling = row->second.cooling_ms;
        limit = row->second.count_limit;
      }
      if (item.count >= limit && cooling_ms < kLongCoolingMs) cooling = kLongCoolingMs;
      if (now - item.last_ms < cooling) {
        item.suppressed = true;
        return;
      }
      if (item.count < kMaxCount) ++item.count;
      // Reached only by passing lines, so dropped calls do not extend the cooling time.
      item.last_ms = now;
      if (item.suppressed) {
        item.suppressed = false;
        more += " [report_count:" + std::to_string(item.report_count) + "]";
      }
    }
  }
  RecordPassed(level, message, more, code, nullptr);
  PrintLocalLog(level, message, more.c_str(), nullptr);
  OnlineLogInterval(level, message, more.c_str(), code, 0);
}

void OnlineLogInterval(int level, const char* message, const char* extra_message, int sub_code,
                       uint64_t timestamp_ms) {
  // Checked after the rate limits and the local write, so lines still use up their limits while
  // off. They are not cached either, and switching on later does not bring them back.
  if (!g_enabled.load()) return;
  OnlineLogReport report;
  {
    MonitorResource& r = Resource();
    std::lock_guard<zvmorvik::ZVCMutex> guard(r.lock);
    if (r.user_id.empty()) {
      while (r.cache.size() >= kMaxCachedLines) {
        // `old` refers into the deque, so it has to be logged before pop_front destroys it.
        const OnlineLogItem& old = r.cache.front();
        zvf_log(kLevelWarn, __FILE__, __LINE__, __FUNCTION__,
                "monitor -> drop OnlineLog: [level:%d][msg:%s][more_msg:%s][subcode:%d]", old.level,
                old.message.c_str(), old.extra_message.c_str(), old.sub_code);
        r.cache.pop_front();
      }
      OnlineLogItem item;
      item.level = level;
      item.message = OrEmpty(message);
      item.extra_message = OrEmpty(extra_message);
      item.sub_code = sub_code;
      // Stamped now, because the line may be sent much later; a line sent directly keeps its 0.
      item.timestamp_ms = timestamp_ms != 0 ? timestamp_ms : zvf_getutctick();
      r.cache.push_back(std::move(item));
      return;
    }
    report.userId = r.user_id;
    report.appId = r.app_id;
    report.roomId = r.room_id;
  }
  report.level = level;
  report.message = OrEmpty(message);
  report.extra_message = OrEmpty(extra_message);
  report.sub_code = sub_code;
  report.timestamp_ms = timestamp_ms;
  Report(report);
}

void EnableOnlineLog(bool enable) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, "morvik::monitor enable online log: %s",
          enable ? "true" : "false");
  g_enabled = enable;
}

bool OnlineLogEnabledForTesting() { return g_enabled.load(); }

void Init(const std::string& userId, uint32_t appId, const std::string& roomId) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, "morvik::monitor Init");
  // Returns before anything is forgotten, so a refused call leaves the previous identity and its
  // recordings running.
  if (userId.empty()) {
    zvf_log(kLevelError, __FILE__, __LINE__, __FUNCTION__, "morvik::monitor::Init failed. id is null");
    return;
  }
  MonitorResource& r = Resource();
  std::set<std::string> previous;
  {
    std::lock_guard<zvmorvik::ZVCMutex> guard(r.lock);
    previous = ForgetLocked(r);
  }
  // Stopping comes before startRecord: when the same user is set again, the reverse order would
  // end the new recording. Lines logged by other threads in between find no identity and join the
  // cache drained below.
  StopRecording(previous);
  {
    std::lock_guard<zvmorvik::ZVCMutex> guard(r.lock);
    r.user_id = userId;
    r.app_id = appId;
    r.room_id = roomId;
    // Noted here so that SetStatus naming this user does not start the recording a second time.
    r.recorded_users.insert(userId);
    ++r.inits;
  }
  zvmorvik::ZVCStatusRecorder::sharedInstance()->startRecord(userId.c_str());
  // Takes one line per lock hold, so that Report runs unlocked. The loop ends because nothing is
  // added to the cache while an identity is set. These lines passed the rate limits when they were
  // logged and are not counted again.
  for (;;) {
    OnlineLogReport report;
    {
      std::lock_guard<zvmorvik::ZVCMutex> guard(r.lock);
      if (r.cache.empty()) break;
      OnlineLogItem item = std::move(r.cache.front());
      r.cache.pop_front();
      report.userId = r.user_id;
      report.appId = r.app_id;
      report.roomId = r.room_id;
      report.level = item.level;
      report.message = std::move(item.message);
      report.extra_message = std::move(item.extra_message);
      report.sub_code = item.sub_code;
      report.timestamp_ms = item.timestamp_ms;
    }
    Report(report);
  }
}

void UnInit() {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, "morvik::monitor UnInit");
  MonitorResource& r = Resource();
  std::set<std::string> users;
  {
    std::lock_guard<zvmorvik::ZVCMutex> guard(r.lock);
    users = ForgetLocked(r);
  }
  StopRecording(users);
}

// A remote user works without Init too; that recording is then stopped by the next Init or UnInit.
// The recorder is called after the lock is released.
void SetStatus(int key, int64_t value, const char* remoteUserId) {
  MonitorResource& r = Resource();
  std::string user;
  bool added = false;
  {
    std::lock_guard<zvmorvik::ZVCMutex> guard(r.lock);
    user = r.user_id;
    if (remoteUserId != nullptr && remoteUserId[0] != '\0') {
      user = remoteUserId;
      // insert reports true only for a user not yet in the set, which is what makes the recording
      // start once.
      added = r.recorded_users.insert(user).second;
    }
  }
  if (user.empty()) return;
  auto* recorder = zvmorvik::ZVCStatusRecorder::sharedInstance();
  if (added) recorder->startRecord(user.c_str());
  recorder->setValue(user.c_str(), key, static_cast<long long>(value));
}

// Unlike SetStatus, asking for a user does not start a recording.
int64_t GetStatus(int key, int /*unused*/, const char* userId) {
  std::string user;
  if (userId != nullptr && userId[0] != '\0') {
    user = userId;
  } else {
    MonitorResource& r = Resource();
    std::lock_guard<zvmorvik::ZVCMutex> guard(r.lock);
    user = r.user_id;
  }
  if (user.empty()) return 0;
  return zvmorvik::ZVCStatusRecorder::sharedInstance()->getIntValue(user.c_str(), key);
}

OnlineLogSession OnlineLogSessionForTesting() {
  MonitorResource& r = Resource();
  std::lock_guard<zvmorvik::ZVCMutex> guard(r.lock);
  OnlineLogSession session;
  session.started = !r.user_id.empty();
  session.userId = r.user_id;
  session.appId = r.app_id;
  session.roomId = r.room_id;
  // Counts accepted Init calls; UnInit leaves it alone, so it can be above 0 while `started` is
  // false.
  session.inits = r.inits;
  return session;
}

std::vector<OnlineLogLine> OnlineLogLinesForTesting() {
  MonitorResource& r = Resource();
  std::lock_guard<zvmorvik::ZVCMutex> guard(r.lock);
  return {r.passed.begin(), r.passed.end()};
}

// Identity, cache and recorded users stay, so a session begun by Init goes on.
void ClearOnlineLogForTesting() {
  MonitorResource& r = Resource();
  std::lock_guard<zvmorvik::ZVCMutex> guard(r.lock);
  r.passed.clear();
  r.message_counters.clear();
  r.code_counters.clear();
}

void SetOnlineLogReporterForTesting(std::function<void(const OnlineLogReport&)> reporter) {
  MonitorResource& r = Resource();
  std::lock_guard<zvmorvik::ZVCMutex> guard(r.lock);
  r.reporter = std::move(reporter);
}

size_t CachedLineCountForTesting() {
  MonitorResource& r = Resource();
  std::lock_guard<zvmorvik::ZVCMutex> guard(r.lock);
  return r.cache.size();
}

// A reporter set for tests stays installed and has to be removed separately.
void ResetOnlineLogForTesting() {
  MonitorResource& r = Resource();
  std::set<std::string> users;
  {
    std::lock_guard<zvmorvik::ZVCMutex> guard(r.lock);
    users = ForgetLocked(r);
    r.cache.clear();
    r.passed.clear();
    r.inits = 0;
  }
  StopRecording(users);
  g_enabled = true;
}

}  // namespace morvik::monitor

namespace {
int ApiLevel(int level) { return level >= 2 && level <= 4 ? level : 1; }
}  // namespace

void ZVCMonitorAPI::Init(const std::string& userId, uint32_t sdkappid, const std::string& roomId) {
  morvik::monitor::Init(userId, sdkappid, roomId);
}

void ZVCMonitorAPI::OnlineLog(int level, const char* msg, const char* moreMsg, int subcode) {
  morvik::monitor::OnlineLog(ApiLevel(level), msg, moreMsg, subcode, nullptr);
}

// Here the extra text comes before the message, the reverse of the function called, so the two are
// swapped on the way. Both are const char*, and the compiler would not notice a mix-up.
void ZVCMonitorAPI::OnlineLog(int level, int subcode, const char* moreMsg, const char* msg,
                              uint32_t coolingTime, uint32_t limitCount) {
  morvik::monitor::OnlineLog(ApiLevel(level), subcode, msg, moreMsg, coolingTime, limitCount);
}

void ZVCMonitorAPI::SetStatus(uint32_t key, int value, const char* remoteUserId) {
  morvik::monitor::SetStatus(static_cast<int>(key), value, remoteUserId);
}

void ZVCMonitorAPI::UnInit() { morvik::monitor::UnInit(); }
