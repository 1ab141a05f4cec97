// ZVCKeyPointReportModule: the process-wide record of one stay in a room —
// enter, exit and reenter steps (key points with start, end and result),
// first media of every remote user, CDN steps, quality values, device facts
// and error codes — judged, packed (sso_packet.h) and sent over HTTPS as one
// report per stay, plus reenter and quality-test reports. Unsent packets
// wait in a memory-mapped cache file and survive a restart.
//
// Threading: every method may be called from any thread. One recursive
// mutex guards all state (the reports call back into the module); the HTTPS
// completion runs on the sender's worker thread and takes the same mutex.
// The instance is created at library load and never destroyed.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/event/kivo_stream_type.h"
#include "base/logfile/zvc_mmap_file.h"
#include "base/thread/zvc_mutex.h"
#include "telemetry/key_point_quality.h"

namespace zvmorvik {

class QualityTestResultReqBody;  // telemetry/ping_report.h
class CKIVOHttpSendRecv;
struct KeyPointReqBody;
struct PathReenterRoom;
struct quality_statistics;
struct user_info;

// Key points (fixed numbers).
enum class ZVEKeyPoint : int32_t {
  EnterRoom = 30001,
  InitAudio = 30002,
  InitCamera = 30003,
  RequestToken = 30004,
  RequestAccIp = 30005,
  RequestEnterRoom = 30006,
  FirstVideoSent = 30007,
  FirstUserList = 30008,
  ExitRoom = 31001,
  RequestExitRoom = 31002,
  UninitAudio = 31003,
  UninitVideo = 31004,
  VideoFirstPacket = 32001,
  VideoFirstFrame = 32002,
  VideoFirstDecode = 32003,
  VideoFirstRender = 32004,
  AudioFirstPacket = 32005,
  AudioFirstPlay = 32006,
  StartPublishCdn = 33001,
  StopPublishCdn = 33002,
  ReenterRoom = 34001,
  ReenterAccIp = 34002,
  ReenterEnterRoom = 34003,
};

constexpr int32_t KP(ZVEKeyPoint k) { return static_cast<int32_t>(k); }

// Basic-information items.
enum class ZVEBasicInfoType : int32_t {
  Background = 50001,
  ClientIp = 50002,
  InfoClientIp = 50003,
  TaskCost = 50004,
};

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

// A remote user as the room's user lists show it.
struct remoteUserItem {
  std::string identifier;
  uint32_t videoState = 0;  // 1 main, 2 small, 4 sub, 8 audio; 16/32/64 muted
  uint64_t addTick = 0;
};

class ZVCKeyPointReportModule {
 public:
  // One call as the module received it (test record).
  struct Call {
    enum Kind { kInit, kStart, kEnd, kBasicInfo, kErrorCode, kSequenced, kRemoteAudio, kRemoteVideo };
    Kind kind;
    int32_t id;     // key point, basic-info type, or 0 for error codes
    int64_t value;  // start time (ms), end code, basic value, error code,
                    // phase (sequenced) or tiny id (remote milestones)
  };

  static ZVCKeyPointReportModule* getInstance();

  // Opens the cache file of unsent packets (created with 512 zero bytes,
  // mode 0600) and queues the packets left in it; later calls do nothing.
  void init(const std::string& path);
  std::string initPathForTesting();

  // Starts key point `id`; for 30001 a time of -1 means now (monotonic ms).
  void tagKeyPointStart(int32_t id, int64_t time);
  // Ends key point `id` now with its result code.
  void tagKeyPointEnd(int32_t id, int32_t code);
  void setBasicInfo(int32_t type, int value);
  // Remembers an error code of the stay; at most ten distinct codes.
  void setErrorCode(int32_t code);
  // One phase of a CDN publishing step (33001 start, 33002 stop).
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
  // True while a reenter of an entered stay runs.
  bool isReenteringRoom();
  void setLocalQuality(int32_t type, uint32_t value, KivoStreamType streamType);
  // Ignored like tagKeyPointAudio for a text that is not a decimal tiny id.
  void setRemoteQuality(const std::string& tinyIdText, int32_t type, uint64_t value,
                        KivoStreamType streamType);
  void addRemoteUserInfo(const std::string& userId, uint64_t tinyId, uint32_t videoState,
                         bool inEnterAnswer);
  void removeRemoteUserInfo(uint64_t tinyId);
  // Stores the device description and the scene of the reports.
  void setDeviceInfo(const KIVOBasicInfo& info);
  // The app's and the system's CPU load in percent x 100.
  void setCpu(uint32_t appCpu, uint32_t sysCpu);
  // Sends the oldest pending packet unless a request is still outstanding
  // (given up 70 s after it was sent, its packet queued again in front).
  void sendCacheReport();
  // Completion of one request: 0 delivered, anything else a failure that
  // puts the packet back in front of the queue.
  void onSendResult(int32_t code, ZVCopyOnWriteBuffer response);
  KIVOBasicInfo deviceInfoForTesting();

  // Completes a filled quality-test (ping) body and queues it; a null body
  // is ignored.
  void sendPingReport(QualityTestResultReqBody* body);

  // The values as last set (test record).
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

  // Test hooks: the calls so far, oldest first (at most kKeptCalls), the
  // distinct error codes (ascending), and forgetting everything but the
  // cache file (pending packets, stay, tables, records).
  static constexpr size_t kKeptCalls = 4096;
  std::vector<Call> callsForTesting();
  std::vector<int32_t> errorCodesForTesting();
  void clearForTesting();
  // Copies of the report being filled (false when there is none), the
  // pending packets (oldest first) and one state value.
  bool bodyForTesting(KeyPointReqBody* out);
  std::vector<ZVCopyOnWriteBuffer> pendingPacketsForTesting();
  bool sendBusyForTesting();
  uint64_t stateForTesting(uint64_t id, uint32_t key);
  size_t finishedReentersForTesting();
  // Reads the quality tables under the mutex.
  KeyPointQualityTables qualityTablesForTesting();
  // Closes the cache file and forgets it, so that init can open another
  // (a second process on the same data root).
  void closeCacheForTesting();

  // While held, sendCacheReport only counts its calls (reports stay queued).
  void holdSendingForTesting(bool hold);
  // Sets the SSO sequence counter (the next packet's number).
  void setSsoSequenceForTesting(uint32_t next);

 private:
  ZVCKeyPointReportModule();
  ~ZVCKeyPointReportModule() = delete;

  void Record(Call call);
  KeyPointReqBody& EnsureBody();
  bool Entered() const;
  bool EnterStarted() const;
  user_info RemoteUserInfo(uint64_t tinyId) const;
  void addPathReenterRoom(std::shared_ptr<PathReenterRoom> record);
  void tagKeyPointStartInternal(int32_t kp, int64_t timestamp);
  void tagKeyPointEndInternal(int32_t kp, int32_t code);

  // Quality rules (key_point_quality.cc).
  bool isQualityReady(const remoteUserItem& user, int32_t type, int32_t st) const;
  quality_statistics& QualityEntry(uint64_t tinyId, int32_t st);
  void setRemoteVideoQuality(quality_statistics& e, uint64_t tinyId, const remoteUserItem& user,
                             int32_t type, uint64_t value, int32_t st);
  void setRemoteAudioQuality(quality_statistics& e, uint64_t tinyId, int32_t type, uint64_t value);
  void setVideoFirstFrameTiming(quality_statistics& e, uint64_t tinyId, const remoteUserItem& user,
                                int32_t type, uint64_t value, int32_t st);
  void eraseInvalidStreamQuality(uint64_t tinyId, int32_t st);
  void checkBlackScreenAndSilent(bool final);

  // Reports (key_point_builder.cc).
  void sendEndReport();
  void sendReenterRoomReport();
  void prepareBasicInfo();
  void cleanAllInfo();
  // Wraps an encoded body in the envelope, packs and queues it.
  // Wraps an encoded body in the envelope; false (with an error line) when
  // the envelope is over the size cap.
  bool EncodeEnvelope(uint32_t contentType, uint64_t timestamp, uint32_t seq,
                      const ZVCopyOnWriteBuffer& body, ZVCopyOnWriteBuffer* envelope);
  // Packs an envelope and queues the packet, dropping the oldest one when
  // the queue is full.
  void Enqueue(const ZVCopyOnWriteBuffer& envelope, bool rewriteCache);
  void packetSSO(const ZVCopyOnWriteBuffer& envelope, ZVCopyOnWriteBuffer& out);
  void writeEventsToFile();
  void onSendResultFor(uint64_t requestId, int32_t code);

  ZVCopyOnWriteBuffer in_flight_;
  bool has_in_flight_ = false;
  std::deque<ZVCopyOnWriteBuffer> pending_;
  ZVCMMapFile cache_;
  ZVCMutex mutex_{true};
  bool send_busy_ = false;
  uint64_t send_tick_ = 0;
  uint64_t request_id_ = 0;
  bool hold_sending_ = false;  // test hook  // tags each request; stale completions are ignored
  uint32_t sdk_app_id_ = 0;
  std::string sdk_version_, package_name_;
  uint32_t os_type_ = 1;
  std::string device_name_, os_version_;
  std::string local_user_id_;
  uint32_t network_type_ = 0;
  uint64_t local_tiny_id_ = 0;
  uint32_t local_role_ = 0;
  uint32_t acc_ip_ = 0, acc_port_ = 0;
  uint32_t framework_ = 1;
  uint32_t scene_ = 0;
  uint32_t joining_duration_ = 0;
  bool hw_decode_failed_ = false;
  bool hw_encode_failed_ = false;
  std::map<std::string, remoteUserItem> all_users_;
  std::map<std::string, remoteUserItem> entry_users_;
  uint32_t sso_seq_ = 0;
  KeyPointQualityTables tables_;
  std::shared_ptr<CKIVOHttpSendRecv> sender_;
  std::shared_ptr<KeyPointReqBody> body_;
  std::shared_ptr<PathReenterRoom> reenter_;
  std::vector<std::shared_ptr<PathReenterRoom>> finished_reenters_;
  std::string room_id_;
  std::set<int32_t> error_codes_;
  uint64_t background_tick_ = 0;
  bool in_background_ = false;

  // Test record.
  std::vector<Call> calls_;
  Fields fields_;
  std::string init_path_;
  KIVOBasicInfo device_info_;
};

// The class-method facade of the platform side.
class ZVCKeyPointReportProxy {
 public:
  static void tagKeyPointStart(int32_t kp);
  static void tagKeyPointStart(int32_t kp, int64_t timestamp);
  static void tagKeyPointEnd(int32_t kp, int32_t errCode);
  // A null text does nothing.
  static void tagKeyPointVideo(const char* tinyId, int32_t kp);
  static void setRemoteQuality(const char* tinyId, int32_t type, uint64_t value,
                               uint32_t streamType);
  static void setErrorCode(int32_t code);
  static void setLocalQuality(int32_t type, uint32_t value, uint32_t streamType);
};

}  // namespace zvmorvik
