// KivoDataReportManager: the status report manager. The room session starts
// it when a room core is created, stops it when the core goes away and tells
// it which remote users are in the room. All methods may be called from any
// thread; one mutex guards the state.
//
// This build keeps the start count and the remote users only; collecting
// the status values into reports is not wired yet.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace zvmorvik {

class KivoDataReportManager {
 public:
  static KivoDataReportManager* getInstance();

  // Starts and stops are counted: every live room core holds one start.
  void start();
  void stop();
  void addRemoteUserInfo(const std::string& userId, uint64_t tinyId);
  void removeRemoteUserInfo(uint64_t tinyId);

  // Test hooks.
  int startCountForTesting();
  std::map<uint64_t, std::string> remoteUsersForTesting();

 private:
  KivoDataReportManager() = default;

  std::mutex mutex_;
  int starts_ = 0;
  std::map<uint64_t, std::string> names_;    // tiny id -> user id
  std::map<uint64_t, uint32_t> counts_;      // tiny id -> adds not yet removed
};

}  // namespace zvmorvik
