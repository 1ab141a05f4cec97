// KivoDataReportManager: builds the periodic status reports that the room
// session sends through signaling. It keeps the device facts, the remote
// users of the room (tiny id -> user id) and the engine events raised since
// the last up-stream report; the stream, network and device figures are read
// from the status store while a report is built (the collectors live in
// status_collectors.cc).
//
// Threading: every method may be called from any thread; one mutex guards
// all state. The event recorder calls onEventMsg while holding its own lock,
// so the manager never calls the recorder while holding its mutex (lock
// order: event recorder, then manager) and report building under the mutex
// touches only the status store, the audio engine's status and the
// key-point report, each of which takes only its own lock. The instance is
// a process-wide singleton that is never destroyed.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/event/kivo_stream_type.h"
#include "base/event/zvc_event_recorder.h"
#include "signaling/records/jq_status_report.h"

namespace zvmorvik {

class KivoDataReportManager : public ZVIEventRecorderDelegate {
 public:
  static KivoDataReportManager* getInstance();

  // Starts and stops are counted: every live room core holds one start.
  // Events are queued only while the count is at least 1; the last stop
  // forgets the remote users and the queued events.
  void start();
  void stop();
  // A user added twice needs two removes to go.
  void addRemoteUserInfo(const std::string& userId, uint64_t tinyId);
  void removeRemoteUserInfo(uint64_t tinyId);

  // The device description of every report (terminal type 1 until set).
  struct DeviceInfo {
    uint32_t terminalType = 1;
    std::string deviceName;
    std::string osVersion;
    uint32_t appId = 0;
    std::string sdkVersion;
  };
  void setDeviceInfo(uint32_t terminalType, const std::string& deviceName,
                     const std::string& osVersion, uint32_t appId, const std::string& sdkVersion);
  DeviceInfo deviceInfoForTesting();

  // Queues `msg` while started; the queue keeps the 499 newest events.
  void onEventMsg(ZVCEventMsg msg) override;

  // The up-stream report: device part, the local user's streams by the mask
  // of the local status id in `masks` (8 audio, 4 sub video, 2 small video,
  // 1 big video), the queued events of the users in `masks` and the access
  // and client addresses. Ends by computing the task cost that the next
  // report carries.
  JQ_StatusReport collectUpStreamStatusReport(const std::map<std::string, uint32_t>& masks, uint32_t roomNum,
                                              const std::string& roomId, const std::string& userId,
                                              uint64_t tinyId);
  // A down-stream report with one part per entry of `masks` (remote tiny ids
  // in decimal), in key order, and no events. `downStreams` (optional) gets
  // the number of entries with a non-zero mask.
  JQ_StatusReport collectDownStreamStatusReport(const std::map<std::string, uint32_t>& masks, uint32_t roomNum,
                                                const std::string& roomId, const std::string& userId,
                                                uint64_t tinyId, size_t* downStreams);

  // ---- Collectors (status_collectors.cc): read the status store for one
  // user; called under the mutex while a report is built, stateless.
  // The audio engine's statistics copied into the store under `id` (the
  // local status id when `local`), then read into a record. The block
  // counters of a remote user restart at 0 once read.
  JQ_AudioStatus collectAudioStatByUserId(const std::string& id, bool local);
  // The key-point report's audio qualities of `id` from the values the call
  // above stored; nothing when the engine has no figures for the id.
  void collectAudioStatForKeyPoint(const std::string& id, bool local);
  // One video stream of `id`; always true.
  bool collectVideoStatByUserId(JQ_VideoStatus& out, const std::string& id, KivoStreamType type, bool local);
  // The QoS decision of one local video stream; false (out untouched) when
  // the stream has no target bit rate.
  bool collectQos(JQ_QOS& out, KivoStreamType type);
  JQ_NetworkStat collectNetworkStatByUserId(const std::string& id, bool local);

  // Seconds of statistics the audio engine is asked for.
  static constexpr unsigned kAudioStatIntervalSeconds = 2;
  // Queue bound: an event that makes the queue this long drops the oldest.
  static constexpr size_t kEventQueueLimit = 500;
  // The signaling sends a report as field 16 of a request body of at most
  // 2048 bytes, next to the app id (at most 6 bytes) and the field's own tag
  // and length (4 bytes): an up-stream report takes only the queued events
  // that keep its encoding within kMaxReportBytes; the others stay queued,
  // in order, for the next report. An event that alone encodes to more than
  // kMaxEventBytes can never travel beside the device and local parts and is
  // dropped with an error line rather than holding up the queue.
  static constexpr size_t kMaxReportBytes = 2048 - 16;
  static constexpr size_t kMaxEventBytes = 1024;

  // Test hooks. The mask maps of the reports built so far (the last 256),
  // cleared by the call.
  struct CollectedReport {
    bool up = false;
    std::map<std::string, uint32_t> masks;
  };
  std::vector<CollectedReport> takeCollectedReportsForTesting();
  int startCountForTesting();
  std::map<uint64_t, std::string> remoteUsersForTesting();
  size_t queuedEventsForTesting();

  KivoDataReportManager(const KivoDataReportManager&) = delete;
  KivoDataReportManager& operator=(const KivoDataReportManager&) = delete;

 private:
  KivoDataReportManager();

  // All below run under mutex_.
  void collectDeviceInfo(JQ_DeviceInfo& out);
  void collectUpStreamInfo(JQ_UpStreamInfo& out, const std::map<std::string, uint32_t>& masks);
  // Takes the events of the users in `masks` whose encodings fit in
  // `budget` bytes, oldest first; it stops at the first that does not fit.
  std::vector<JQ_Event_Msg> collectEventMsgs(const std::map<std::string, uint32_t>& masks,
                                             const std::string& userId, uint64_t tinyId, size_t budget);
  // Bytes `record` takes when encoded, or SIZE_MAX above kMaxReportBytes.
  template <class T>
  size_t encodedSize(const T& record);
  void collectTaskCost(const std::map<std::string, uint32_t>& masks);
  void collectDownStreamInfos(JQ_StatusReport& report, const std::map<std::string, uint32_t>& masks);
  JQ_DownStreamInfo collectDownStreamInfoByUserId(const std::string& key,
                                                  const std::map<std::string, uint32_t>& masks);
  JQ_UserInfo collectRemoteUserInfoByUserId(const std::string& key);
  JQ_StatusReport reportHeader(uint32_t roomNum, const std::string& roomId, const std::string& userId,
                               uint64_t tinyId);
  void setAddresses(JQ_StatusReport& report);
  void recordForTesting(bool up, const std::map<std::string, uint32_t>& masks);

  std::weak_ptr<ZVIEventRecorderDelegate> listener() const { return self_; }

  std::mutex mutex_;
  DeviceInfo device_info_;                     // guarded by mutex_
  std::map<std::string, std::string> names_;   // tiny id text -> user id; guarded by mutex_
  std::map<uint64_t, int> counts_;             // tiny id -> adds minus removes; guarded by mutex_
  int starts_ = 0;                             // guarded by mutex_
  std::list<ZVCEventMsg> events_;              // oldest first; guarded by mutex_
  std::vector<CollectedReport> collected_;     // guarded by mutex_
  std::vector<uint8_t> scratch_;               // encoding window; guarded by mutex_
  // A handle to this singleton whose deleter does nothing: the source of
  // the weak listener handles given to the event recorder.
  std::shared_ptr<KivoDataReportManager> self_;
};

}  // namespace zvmorvik
