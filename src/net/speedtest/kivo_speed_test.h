// KIVOSpeedTest: measures how well the device reaches the service's access
// points. It asks the speed-test service (HTTPS, JSON) what to test, sends
// bursts of UDP probes through its own proxy-free KIVOUDPChannel, counts the
// echoes and the service's own datagrams, reports each access point's
// figures to a weakly held listener and posts them all back to the service.
// Start/Stop/SetCallback may be called from any thread; the test runs on its
// own lazy task loop; OnRecvUDT runs on the channel's IO looper. Running
// flag and records are guarded by one mutex; the listener is called on the
// task loop with that mutex held, so it must not call back into the test.
// Own it through a shared_ptr.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/buffer/zv_copy_on_write_buffer.h"
#include "transport/udp_channel.h"

class ZVCMessageLoop;

namespace json {
class Value;
}

namespace zvmorvik {

class CKIVOHttpSendRecv;
class ZVCIOLooper;

struct KIVOSpeedTestParam {
  uint32_t sdkAppId = 0;
  std::string userId;
  std::string userSig;
  uint32_t terminalType = 0;
  uint32_t sdkVersion = 0;
};

// One access point's figures as the listener gets them.
struct _KIVOSpeedInfo {
  std::string ip;
  uint32_t rtt = 0;           // ms
  float upLostRate = 0.0f;    // 0.0 .. 1.0
  float downLostRate = 0.0f;  // 0.0 .. 1.0
};

class IKIVOSpeedTestCallback {
 public:
  virtual ~IKIVOSpeedTestCallback() = default;
  virtual void onSpeedTestProgress(const _KIVOSpeedInfo& info, uint32_t finished, uint32_t total) = 0;
};

// The working record of one access point (numbered from 1 in the order of
// the service's list).
struct TestResultAccessPoint {
  using TimePoint = std::chrono::steady_clock::time_point;

  std::string ip;
  std::string key;  // the current speed-test key
  uint32_t upAck = 0;
  uint32_t upRecv = 0;
  uint32_t upTotal = 0;
  uint32_t downCount = 0;
  uint32_t downTotal = 0;
  uint64_t rttSum = 0;  // ms
  bool done = true;
  bool stopped = false;
  TimePoint deadline = std::chrono::steady_clock::now();
  // Send time of probe j at [j] (1..PacketNum); an epoch value: not sent.
  std::vector<TimePoint> sendTimes;
  // Where the probes go; only datagrams from there are taken.
  sockaddr_storage addr{};
};

class KIVOSpeedTest : public KIVOUDPChannel::Delegate,
                      public std::enable_shared_from_this<KIVOSpeedTest> {
 public:
  static constexpr size_t kMaxKeyLength = 1024;
  // Probes per access point a server may ask for, and the least spacing.
  static constexpr uint32_t kMaxPacketNum = 1000;
  static constexpr uint32_t kMinIntervalMs = 1;

  // Opens the probe channel on `looper` (never through a SOCKS5 proxy).
  explicit KIVOSpeedTest(std::shared_ptr<ZVCIOLooper> looper);
  ~KIVOSpeedTest() override;
  KIVOSpeedTest(const KIVOSpeedTest&) = delete;
  KIVOSpeedTest& operator=(const KIVOSpeedTest&) = delete;

  void SetCallback(std::weak_ptr<IKIVOSpeedTestCallback> callback);
  // Ignored while a test runs; otherwise starts one and returns at once.
  void Start(const KIVOSpeedTestParam& param);
  // Ends the running test; the figures gathered so far are still reported.
  void Stop();
  // The result text of the last finished measurement (process-wide).
  static std::string GetLastResult();

  // KIVOUDPChannel::Delegate (channel's looper thread).
  void OnRecvUDT(ZVCopyOnWriteBuffer buffer, const sockaddr_storage& from, uint64_t tinyid,
                 KivoStreamType type, uint64_t recvMs) override;

  // Test hook: true while a test runs (under the mutex).
  bool isRunningForTesting();

 private:
  void RunTest(uint64_t generation);
  void OnIPListResponse(uint64_t generation, int code, const std::string& body);
  // The result text; empty when nothing could be measured.
  std::string Measure(uint64_t generation, int code, const std::string& body);
  // One access point; false when the test stopped.
  bool MeasureAccessPoint(uint64_t generation, uint32_t n, json::Value& element, uint64_t tiny_id,
                          uint32_t packet_num, uint32_t interval_ms, uint32_t timeout_ms,
                          uint32_t packet_len, uint32_t total, json::Value* results);
  void Report(uint64_t generation, const std::string& result);
  json::Value RequestHead(uint32_t cmd);
  // Under mutex_: the running test is still `generation`.
  bool Running(uint64_t generation) const { return running_ && generation_ == generation; }

  std::shared_ptr<ZVCIOLooper> looper_;
  std::shared_ptr<KIVOUDPChannel> channel_;
  std::shared_ptr<CKIVOHttpSendRecv> sender_;
  std::shared_ptr<ZVCMessageLoop> loop_;

  std::mutex mutex_;
  std::condition_variable cond_;
  std::weak_ptr<IKIVOSpeedTestCallback> callback_;  // guarded by mutex_
  KIVOSpeedTestParam param_;                         // guarded by mutex_
  bool running_ = false;                             // guarded by mutex_
  // Counts Start calls, so that work of an earlier test never touches a
  // later one's state.
  uint64_t generation_ = 0;                                // guarded by mutex_
  std::map<uint32_t, TestResultAccessPoint> records_;      // guarded by mutex_
  // Access points reported to the listener in the running test.
  uint32_t progress_calls_ = 0;                            // guarded by mutex_
};

}  // namespace zvmorvik
