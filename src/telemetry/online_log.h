// The online log: short lines for the service, queued with the current tick.
// Callable from any thread. This build keeps the queued lines in memory (a
// bounded record that tests read and clear) and writes each one to the
// local log; sending them to the service is not wired yet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvik::monitor {

// Queues one line: level, message, extra message, sub-code and an optional
// last text (null for none). A null message is ignored; null texts among the
// others count as empty.
void OnlineLog(int level, const char* message, const char* extra_message, int sub_code,
               const char* extra);

// Switches the online log on or off (the room session follows the server
// configuration); logs the change. Lines are kept either way in this build.
void EnableOnlineLog(bool enable);
bool OnlineLogEnabledForTesting();

// Starts the online log for `userId` in `roomId` (the text id, or the room
// number in decimal) of application `appId`; UnInit stops it. This build
// records the session for tests and logs the change.
void Init(const std::string& userId, uint32_t appId, const std::string& roomId);
void UnInit();
struct OnlineLogSession {
  bool started = false;
  std::string userId;
  uint32_t appId = 0;
  std::string roomId;
  int inits = 0;
};
OnlineLogSession OnlineLogSessionForTesting();

// One queued line as OnlineLog received it.
struct OnlineLogLine {
  int level = 0;
  std::string message;
  std::string extra_message;
  int sub_code = 0;
  std::string extra;
  bool has_extra = false;
  uint64_t tick_ms = 0;
};

// Test hooks: a copy of the queued lines, oldest first (at most the last
// kOnlineLogKeptLines), and emptying the queue.
inline constexpr size_t kOnlineLogKeptLines = 1024;
std::vector<OnlineLogLine> OnlineLogLinesForTesting();
void ClearOnlineLogForTesting();

}  // namespace morvik::monitor
