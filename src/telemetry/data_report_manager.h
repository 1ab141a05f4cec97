// KivoDataReportManager: the status report manager. The room session starts
// it when a room core is created, stops it when the core goes away and tells
// it which remote users are in the room. All methods may be called from any
// thread; one mutex guards the state.
//
// This build keeps the start count and the remote users, and collects the
// audio engine's figures of one user; building and sending reports is not
// wired yet.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "signaling/records/jq_status_report.h"

namespace zvmorvik {

class KivoDataReportManager {
 public:
  static KivoDataReportManager* getInstance();

  // Starts and stops are counted: every live room core holds one start.
  void start();
  void stop();
  void addRemoteUserInfo(const std::string& userId, uint64_t tinyId);
  void removeRemoteUserInfo(uint64_t tinyId);
  // The device description of the periodic status report (recorded only in
  // this build).
  struct DeviceInfo {
    uint32_t terminalType = 0;
    std::string deviceName;
    std::string osVersion;
    uint32_t appId = 0;
    std::string sdkVersion;
  };
  void setDeviceInfo(uint32_t terminalType, const std::string& deviceName,
                     const std::string& osVersion, uint32_t appId, const std::string& sdkVersion);
  DeviceInfo deviceInfoForTesting();

  // The audio engine's statistics (asked for the report interval) copied
  // into the status store under `id` (decimal tiny id, or the local status
  // id when `local`), then read into a record. The block counters of a
  // remote user restart at 0 once read.
  JQ_AudioStatus collectAudioStatByUserId(const std::string& id, bool local);
  // The key-point report's audio qualities of `id` from the values the call
  // above stored; nothing when the engine has no figures for the id.
  void collectAudioStatForKeyPoint(const std::string& id, bool local);

  // The up report (the local key and every remote key with its stream mask:
  // 1 big, 2 small, 4 sub video, 8 audio) and a down report of at most 8
  // remote keys. This build does not fill the reports' fields yet:
  // `downStreams` gets the number of users with at least one stream the
  // report would describe.
  JQ_StatusReport collectUpStreamStatusReport(const std::map<std::string, uint32_t>& masks, uint32_t roomNum,
                                              const std::string& roomId, const std::string& userId,
                                              uint64_t tinyId);
  JQ_StatusReport collectDownStreamStatusReport(const std::map<std::string, uint32_t>& masks, uint32_t roomNum,
                                                const std::string& roomId, const std::string& userId,
                                                uint64_t tinyId, size_t* downStreams);
  // The mask maps of the collections so far (tests); cleared by the call.
  struct CollectedReport {
    bool up = false;
    std::map<std::string, uint32_t> masks;
  };
  std::vector<CollectedReport> takeCollectedReportsForTesting();

  // Seconds of statistics the audio engine is asked for.
  static constexpr unsigned kAudioStatIntervalSeconds = 2;

  // Test hooks.
  int startCountForTesting();
  std::map<uint64_t, std::string> remoteUsersForTesting();

 private:
  KivoDataReportManager() = default;

  std::mutex mutex_;
  int starts_ = 0;
  std::map<uint64_t, std::string> names_;    // tiny id -> user id
  std::map<uint64_t, uint32_t> counts_;      // tiny id -> adds not yet removed
  std::vector<CollectedReport> collected_;   // bounded: the last 256
  DeviceInfo device_info_;
};

}  // namespace zvmorvik
