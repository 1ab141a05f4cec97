// ZVCNtpService: measures the offset of the time server's clock from the
// local wall clock with a burst of SNTP requests and tells the server's
// time from then on. A synchronisation runs on two threads of its own: the
// IO looper "ZvcNtpNetThread" (the UDP socket and its answers) and the
// thread "ZvcNtpProcessThread" (requests, waits, the result and OnFinish);
// both stop before OnFinish is called. UpdateNetworkTime and
// GetNtpTimestamp may be called from any thread. Create it with
// std::make_shared; the running synchronisation keeps it alive.
#ifndef KIVO_NET_SNTP_ZVC_NTP_SERVICE_H_
#define KIVO_NET_SNTP_ZVC_NTP_SERVICE_H_

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/socket/asyn_socket_interface.h"
#include "net/sntp/ntp_packet.h"

namespace zvmorvik {

class ZVCIOLooper;

struct ntp_server_t {
  std::string addr;
  uint8_t family = AF_INET;
};

class ZVCNtpService : public network::AsynSocketCallback,
                      public std::enable_shared_from_this<ZVCNtpService> {
 public:
  using NTPResult = int32_t;  // 0 success, 1 finished but maybe inaccurate, -1 failed

  class NtpCallback {
   public:
    virtual ~NtpCallback() = default;
    // Runs on "ZvcNtpProcessThread" after both threads were stopped.
    virtual void OnFinish(NTPResult result, const std::string& message) = 0;
  };

  static constexpr int kNtpPort = 123;
  static constexpr int kRequestsPerServer = 20;
  static constexpr int NTP_MAX_RETRY = 3;
  // The built-in time server name (deployment data).
  static const char* const kDefaultTimeServer;

  // `time_server`: a host name or a dotted IPv4 address.
  explicit ZVCNtpService(std::string time_server = kDefaultTimeServer);
  ~ZVCNtpService() override;
  ZVCNtpService(const ZVCNtpService&) = delete;
  ZVCNtpService& operator=(const ZVCNtpService&) = delete;

  // 0 when a synchronisation started; -1 while one runs.
  int UpdateNetworkTime();
  // The server's time in ms since 1970; 0 before the first answer.
  int64_t GetNtpTimestamp();
  int64_t GetSysTimestampMs() const;
  int64_t GetSysTimestampNs() const;
  void SetNtpCallback(std::weak_ptr<NtpCallback> callback);
  static int64_t GetSteadyTimestampNs();

  // AsynSocketCallback ("ZvcNtpNetThread").
  void OnConnect(long id, bool ok) override;
  void OnSendEvent(long id) override;
  void OnRecvData(long id, void* data, size_t len, const sockaddr_storage& from) override;
  void OnClose(long id, network::AsynSocketError reason) override;

  // Appends the addresses of `name` to `list`: a dotted IPv4 address as it
  // is, a name through the resolver (IPv4). 0, or -1 when nothing was found.
  static int GetHostList(const char* name, std::vector<ntp_server_t>& list);
  static bool IsIpv4Address(const std::string& text);
  // The trimmed mean of the samples when at least three agree within 30 ms.
  static std::optional<int64_t> GetNtpResultOf(const std::list<int64_t>& samples);

 private:
  int StartThreads();
  void StopThreads();
  void NtpProcessLoop();
  int SendNtpRequest(const ntp_server_t& server, int port);
  void RestartSocket(uint8_t family);
  std::optional<int64_t> GetNtpResult();
  size_t SampleCount();
  std::shared_ptr<network::AsynSocketInterface> Socket();
  // Waits up to `timeout_ms` until the current socket reported OnConnect
  // (at once for a plain socket; after the proxy's answer for a proxied one).
  bool WaitSocketReady(int64_t timeout_ms);
  void MarkSocketStarting();

  const std::string time_server_;
  std::shared_ptr<ZVCIOLooper> net_looper_;
  std::mutex socket_mutex_;  // guards async_udp_socket_ and net_looper_
  std::shared_ptr<network::AsynSocketInterface> async_udp_socket_;
  std::mutex thread_mutex_;
  std::thread process_thread_;
  std::atomic<uint8_t> family_{AF_INET};
  static constexpr int64_t kUnset = INT64_MAX;
  std::atomic<int64_t> ntp_time_diff_{kUnset};
  const int64_t sys_time_diff_;
  std::mutex sample_mutex_;  // guards the fields below
  std::list<int64_t> time_diff_list_;
  // Where answers may come from and which requests they may answer.
  in_addr queried_server_{};
  std::deque<uint64_t> sent_stamps_;
  std::mutex ready_mutex_;  // guards socket_ready_
  std::condition_variable ready_cv_;
  bool socket_ready_ = false;
  std::mutex callback_mutex_;
  std::weak_ptr<NtpCallback> callback_;
};

}  // namespace zvmorvik

#endif  // KIVO_NET_SNTP_ZVC_NTP_SERVICE_H_
