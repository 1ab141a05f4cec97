// The online log: short diagnostic lines that go to the local log and, as
// reliable 40003 error events, to the report service. Two rate limits guard
// the service: one per message text (20 lines, two more per ten silent
// minutes) and one per numeric code (a cooling time and a count limit, from
// the g_report_limits table when the code has a row). Lines logged before
// Init wait in a 30-line cache and go out, oldest first with their own time
// stamps, once the identity is known.
//
// Every function may be called from any thread. One recursive lock guards
// the identity, the cache and the counters; it is released before the local
// log is written and before an event is reported.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zvmorvik::basic {

// Per-code limits that replace the caller's cooling time and count limit.
struct ReportLimit {
  uint32_t cooling_ms = 0;
  uint32_t count_limit = 0;
};
extern const std::map<int, ReportLimit>& g_report_limits;

}  // namespace zvmorvik::basic

namespace morvik::monitor {

// Levels callers use: 1 API calls, 2 events, 3 errors, 4 warnings.
using LogLevel = uint32_t;

inline constexpr size_t kMaxCachedLines = 30;
inline constexpr uint32_t kMessageLimit = 20;
inline constexpr size_t kMaxTrackedMessages = 100;
inline constexpr uint64_t kDecayPeriodMs = 600000;
inline constexpr const char* kTooFrequentMarker = " [Report too frequently. Stop reporting.]";

// Message form: level, message, extra text, sub-code and an optional tag
// (null for none) that prefixes the local line. A null message is ignored;
// other null texts count as empty. Limited by the message text.
void OnlineLog(int level, const char* message, const char* extra_message, int sub_code,
               const char* extra);

// Code form: limited by `code`, which is also the event's sub-code.
// `cooling_ms` is the least time between two passed lines and
// `limit_count` the passed lines after which only one per ten minutes
// passes (0: no limit); a row of g_report_limits replaces both.
void OnlineLog(int level, int code, const char* message, const char* extra_message,
               uint32_t cooling_ms, uint32_t limit_count);

// Sends one line without any limit, or caches it while no identity is set
// (the oldest of 30 is dropped with a warning). `timestamp_ms` is UTC ms;
// 0 means now. Nothing happens while online logging is switched off.
void OnlineLogInterval(int level, const char* message, const char* extra_message, int sub_code,
                       uint64_t timestamp_ms);

// Writes "<tag> <message> <extra>" to the local log: level 4 as a warning,
// 3 as an error, any other level as info.
void PrintLocalLog(int level, const char* message, const char* extra_message, const char* tag);

// Switches the sending of lines on or off (the room core follows the server
// configuration); lines are still written locally while off.
void EnableOnlineLog(bool enable);
bool OnlineLogEnabledForTesting();

// Sets the identity lines are sent with (room id: the text id, or the room
// number in decimal), starts status recording for the user and sends the
// cache. An empty user id is refused. UnInit forgets the identity and both
// rate counters and stops status recording for every user recorded here;
// cached lines stay.
void Init(const std::string& userId, uint32_t appId, const std::string& roomId);
void UnInit();

// Status values through the status recorder: for `remoteUserId` when given
// (its recording starts on first use), else for the user of Init.
void SetStatus(int key, int64_t value, const char* remoteUserId);
// The recorder's integer value of `key` for `userId`, or for the user of
// Init when null or empty; 0 when there is no user.
int64_t GetStatus(int key, int unused, const char* userId);

// Test hooks.
struct OnlineLogSession {
  bool started = false;
  std::string userId;
  uint32_t appId = 0;
  std::string roomId;
  int inits = 0;
};
OnlineLogSession OnlineLogSessionForTesting();

// One line that passed the rate limits, as it was written locally.
struct OnlineLogLine {
  int level = 0;
  std::string message;
  std::string extra_message;  // with a marker when one was added
  int sub_code = 0;
  std::string extra;  // the tag
  bool has_extra = false;
  uint64_t tick_ms = 0;
};

// A copy of the passed lines, oldest first (at most the last
// kOnlineLogKeptLines), and emptying that record together with both rate
// counters, so that a test starts from fresh limits.
inline constexpr size_t kOnlineLogKeptLines = 1024;
std::vector<OnlineLogLine> OnlineLogLinesForTesting();
void ClearOnlineLogForTesting();

// What reaching the service receives for each sent line.
struct OnlineLogReport {
  std::string userId;
  uint32_t appId = 0;
  std::string roomId;
  int level = 0;
  std::string message;
  std::string extra_message;
  int sub_code = 0;
  uint64_t timestamp_ms = 0;
};
// Replaces the event report as the receiver of sent lines (empty: the event
// report again). Test-only.
void SetOnlineLogReporterForTesting(std::function<void(const OnlineLogReport&)> reporter);
// The number of cached lines.
size_t CachedLineCountForTesting();
// Forgets identity, counters, cache and record and switches logging on.
void ResetOnlineLogForTesting();

}  // namespace morvik::monitor

// The class-method front for the host-facing layer. Levels outside 2..4
// become 1.
class ZVCMonitorAPI {
 public:
  static void Init(const std::string& userId, uint32_t sdkappid, const std::string& roomId);
  static void OnlineLog(int level, const char* msg, const char* moreMsg, int subcode);
  static void OnlineLog(int level, int subcode, const char* moreMsg, const char* msg,
                        uint32_t coolingTime, uint32_t limitCount);
  static void SetStatus(uint32_t key, int value, const char* remoteUserId);
  static void UnInit();
};
