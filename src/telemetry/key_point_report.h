// ZVCKeyPointReportModule: the process-wide record of enter and exit steps
// (key points with start, end and result code), basic values and the error
// codes of a room entry. All methods may be called from any thread.
//
// This build keeps the record in memory only and remembers every call in
// order so that tests can read what the signaling reported; building and
// sending the report to the service is not wired yet.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/event/kivo_stream_type.h"

namespace zvmorvik {

class QualityTestResultReqBody;  // telemetry/ping_report.h

// The device description of the key-point and status reports, filled by
// the room object at each enter.
struct KIVOBasicInfo {
  uint32_t osType = 0;  // 2 for this client
  uint32_t appId = 0;
  uint32_t frameworkType = 0;
  uint32_t scene = 0;
  std::string deviceName;
  std::string osVersion;
  std::string sdkVersion;
  std::string packageName;
};

class ZVCKeyPointReportModule {
 public:
  // One call as the module received it.
  struct Call {
    enum Kind { kInit, kStart, kEnd, kBasicInfo, kErrorCode, kSequenced, kRemoteAudio, kRemoteVideo };
    Kind kind;
    int32_t id;     // key point, basic-info type, or 0 for error codes
    int64_t value;  // start time (ms), end code, basic value, error code,
                    // phase (sequenced) or tiny id (remote milestones)
  };

  static ZVCKeyPointReportModule* getInstance();

  // Names the file that keeps unsent reports. Recorded only in this build.
  void init(const std::string& path);
  std::string initPathForTesting();

  // Starts key point `id`; a time of -1 means now (monotonic ms).
  void tagKeyPointStart(int32_t id, int64_t time);
  // Ends key point `id` now with its result code.
  void tagKeyPointEnd(int32_t id, int32_t code);
  void setBasicInfo(int32_t type, int value);
  // Remembers an error code of the entry; at most ten distinct codes.
  void setErrorCode(int32_t code);
  // One phase of a sequenced key point (CDN relay start and stop).
  void tagKeyPoint(uint32_t seq, int32_t id, int32_t phase, uint64_t time, int32_t code);
  // First-media milestones of a remote user named by the decimal tiny id;
  // an empty text or one with anything but digits is ignored.
  void tagKeyPointAudio(const std::string& tinyIdText, int32_t id);
  void tagKeyPointVideo(const std::string& tinyIdText, int32_t id);
  void setReenterRoomReason(uint32_t reason);
  void setLocalUserInfo(const std::string& userId, uint64_t tinyId);
  void setLocalUserRole(uint32_t role);
  void setAccServerIP(uint32_t ip, uint32_t port);
  void setRoomInfo(const std::string& roomId);
  void setLocalQuality(int32_t type, uint32_t value, KivoStreamType streamType);
  // Ignored like tagKeyPointAudio for a text that is not a decimal tiny id.
  void setRemoteQuality(const std::string& tinyIdText, int32_t type, uint64_t value,
                        KivoStreamType streamType);
  void addRemoteUserInfo(const std::string& userId, uint64_t tinyId, uint32_t videoState,
                         bool inEnterAnswer);
  void removeRemoteUserInfo(uint64_t tinyId);
  // Stores the device description of the reports (recorded in this build).
  void setDeviceInfo(const KIVOBasicInfo& info);
  // The app's and the system's CPU load in percent, sampled once a second.
  void setCpu(uint32_t appCpu, uint32_t sysCpu);
  // Sends one cached report; none is cached in this build, so it is
  // counted only.
  void sendCacheReport();
  KIVOBasicInfo deviceInfoForTesting();

  // The report's fields as last set (test hooks).
  struct Fields {
    uint32_t reenterReason = 0;
    std::string localUserId;
    uint64_t localTinyId = 0;
    uint32_t localRole = 0;
    uint32_t accIp = 0;
    uint32_t accPort = 0;
    std::string roomId;
    std::map<uint64_t, std::string> remoteUsers;  // tiny id -> user id
    std::set<uint64_t> entryUsers;                // present at entry
    // (type, stream type) -> value
    std::map<std::pair<int32_t, int32_t>, uint64_t> localQuality;
    std::map<std::tuple<std::string, int32_t, int32_t>, uint64_t> remoteQuality;
    uint32_t appCpu = 0;
    uint32_t sysCpu = 0;
    uint64_t cacheReportRequests = 0;
  };
  Fields fieldsForTesting();

  // Takes a filled quality-test (ping) body; a null body is ignored. This
  // build logs it and keeps a copy for tests (telemetry/ping_report.h).
  void sendPingReport(QualityTestResultReqBody* body);

  // Test hooks: the calls so far, oldest first (at most kKeptCalls), the
  // distinct error codes, and forgetting everything.
  static constexpr size_t kKeptCalls = 4096;
  std::vector<Call> callsForTesting();
  std::vector<int32_t> errorCodesForTesting();
  void clearForTesting();

 private:
  ZVCKeyPointReportModule() = default;
  void Record(Call call);

  std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<int32_t> error_codes_;
  Fields fields_;
  std::string init_path_;
  KIVOBasicInfo device_info_;
};

}  // namespace zvmorvik
