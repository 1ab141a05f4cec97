// PingTool: ICMP echo probes to the default gateway (every 2 s) and, in
// sweeps, to the service's ping targets, reported as a quality test.
// Every public method may be called from any thread and hops to the tool's
// own IO looper "PingToolThread" (UpdateNetworkQuality counts on the
// caller's thread and hops only to start a sweep). Own it through a
// shared_ptr; posted tasks hold it weakly and do nothing once it is gone.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/loop/io_event_dispatcher.h"
#include "signaling/records/jq_query_records.h"

namespace zvmorvik {

class ZVCIOLooper;
class QualityTestResultReqBody;

// One ping target and its figures for the current sweep.
struct PingTask {
  std::string host;
  uint32_t count = 0;         // requests per sweep (gateway: one per send)
  uint32_t payload_size = 0;
  sockaddr_in dest{};         // sin_family 0: no destination, requests count as lost
  uint16_t id = 0;
  uint16_t seq = 0;           // the last sequence sent
  uint32_t received = 0;
  uint32_t sent = 0;
  uint32_t max_rtt = 0;       // ms
  uint32_t avg_rtt = 0;       // ms
  uint64_t last_request_ms = 0;
  // Sequences already answered in this sweep, so a duplicated reply is
  // counted once.
  std::vector<bool> answered;

  bool HasDest() const { return dest.sin_family == AF_INET; }
  void Reset();
};

class PingTool : public ZVCIOEventDispatcher, public std::enable_shared_from_this<PingTool> {
 public:
  static constexpr uint16_t kGatewayTaskId = 1024;
  static constexpr uint16_t kFirstTargetId = 1025;
  static constexpr uint32_t kFlagGateway = 0x1;
  static constexpr uint32_t kFlagTimeout = 0x2;
  static constexpr uint32_t kFlagWeakNetwork = 0x4;
  static constexpr uint32_t kFlagTimer = 0x8;
  static constexpr uint32_t kFlagInvalid = 0xFFFFFFFF;
  static constexpr uint32_t kDefaultFlag = 3;
  static constexpr uint32_t kDefaultPayload = 1400;
  static constexpr uint32_t kDefaultIntervalMs = 1000;
  static constexpr uint32_t kDefaultCount = 10;
  static constexpr uint32_t kMinSpacingMs = 30000;
  static constexpr uint32_t kDefaultWeakQuality = 3;
  static constexpr uint32_t kDefaultWeakCount = 10;
  static constexpr int kGatewayPeriodMs = 2000;
  static constexpr int kSweepEndDelayMs = 2000;
  static constexpr uint32_t kRequestsPerTick = 4;
  static constexpr uint64_t kGatewayFreshMs = 10000;
  static constexpr int kStatusGatewayRtt = 12008;
  static constexpr int kStatusGatewayTime = 12009;

  // What the tool takes from its surroundings; each empty member gets the
  // system's own. Tests replace them to stay on loopback.
  struct Environment {
    // Opens the echo socket: raw ICMP, else datagram ICMP (*datagram true:
    // replies carry no IPv4 header). -1 when none can be opened.
    std::function<int(bool* datagram)> open_socket;
    // The first address of a target (system resolver, address-configuration
    // hint, stream sockets); false when it does not resolve.
    std::function<bool(const std::string& host, sockaddr_storage* addr, socklen_t* len)> resolve;
    // The default IPv4 gateway, network order; 0 or -1 (zv_getdefaultgateway).
    std::function<int(uint32_t* gateway)> default_gateway;
    // True when the platform is too new for gateway pings (version 14.0 or
    // later, always so on this build).
    std::function<bool()> gateway_pings_disabled;
    // Hands a filled report on (the key-point report module).
    std::function<void(QualityTestResultReqBody* body)> send_report;
    // Told of every request handed to the socket (tests observe pacing).
    std::function<void(uint16_t id, uint16_t seq)> on_request;
  };

  PingTool();
  explicit PingTool(Environment environment);
  ~PingTool() override;
  PingTool(const PingTool&) = delete;
  PingTool& operator=(const PingTool&) = delete;

  void Start();
  void Stop();
  void SetPingPolicy(const JQ_SDKPingPolicy& policy);
  void SignalTimeOut();
  void ReceiveServerPush();
  void UpdateNetworkQuality(uint32_t quality);
  void ReportPingResult();

  // ZVCIOEventDispatcher (looper thread).
  void HandleReadEvent() override;
  void HandleWriteEvent() override {}
  void HandleError(int error) override;
  void HandleEof() override {}
  int64_t GetEventFD() override { return socket_fd_.load(); }
  void OnIdle() override {}

  // Test hooks. The looper, to run checks on it; and a snapshot of the
  // looper-owned state, to be taken on the looper thread only.
  struct TestView {
    int sweep_task_id;
    int timer_task_id;
    int gateway_task_id;
    uint32_t flag;
    uint32_t payload_size;
    uint32_t interval_ms;
    uint32_t count;
    uint32_t spacing_ms;
    uint32_t weak_quality;
    uint32_t weak_count;
    std::vector<std::string> ip_list;
    std::vector<uint16_t> task_ids;
    uint64_t other_reads;  // datagrams read that were no echo reply
  };
  std::shared_ptr<ZVCIOLooper> looperForTesting() const { return looper_; }
  TestView viewForTesting() const;

 private:
  void LoadDefaults();
  bool OpenSocket();
  void CloseSocket();
  void ResetSocket();
  void ApplyPolicy(const JQ_SDKPingPolicy& policy);
  void BuildTasks();
  PingTask* FindTask(uint16_t id);
  void SendRequest(PingTask* task);
  void HandleReply(const uint8_t* data, size_t len, const sockaddr_in& from);
  void Report();

  void StartPingIPListTask();
  void StopPingIPListTask();
  void OnSweepTick();
  void StartPingIPListTimer();
  void StopPingIPListTimer();
  void OnTimerTick();
  void StartPingGatewayTask();
  void StopPingGatewayTask();
  void OnGatewayTick();
  void TryStartSweep(uint32_t flag_bit, const char* start_log, const char* ignore_log);

  std::weak_ptr<PingTool> Weak() { return weak_from_this(); }

  Environment env_;
  std::shared_ptr<ZVCIOLooper> looper_;
  std::atomic<int64_t> socket_fd_{-1};
  bool datagram_ = false;
  bool registered_ = false;
  std::vector<uint8_t> buffer_;
  std::atomic<bool> started_{false};

  // Policy. The flag and the weak-network values are read on the caller's
  // thread by UpdateNetworkQuality; the rest belongs to the looper.
  std::atomic<uint32_t> flag_{kDefaultFlag};
  std::vector<std::string> ip_list_;
  uint32_t payload_size_ = kDefaultPayload;
  uint32_t interval_ms_ = kDefaultIntervalMs;
  uint32_t count_ = kDefaultCount;
  uint32_t spacing_ms_ = kMinSpacingMs;
  std::atomic<uint32_t> weak_quality_{kDefaultWeakQuality};
  std::atomic<uint32_t> weak_count_{kDefaultWeakCount};

  // Looper-owned state.
  uint16_t next_id_ = kFirstTargetId;
  std::map<uint16_t, PingTask> tasks_;
  PingTask gateway_task_;
  bool gateway_enabled_ = false;
  int sweep_task_id_ = -1;
  int timer_task_id_ = -1;
  int gateway_task_id_ = -1;
  uint64_t sweep_generation_ = 0;
  uint64_t last_sweep_start_ms_ = 0;
  uint64_t other_reads_ = 0;  // looper only

  std::atomic<uint32_t> weak_counter_{0};  // caller's thread
};

}  // namespace zvmorvik
