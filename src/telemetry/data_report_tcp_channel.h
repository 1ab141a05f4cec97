// The event report's TCP channel: framed reports go to the report server
// (port 20166) over one long connection served by the IO looper
// "DataReportTCPChannel". It keeps a bounded send queue (201 items drop to
// 150), connects on demand with back-off, resends failed items up to a limit,
// closes after about a minute without work, mirrors the reliable items in a
// memory-mapped cache file so that they survive a restart, and collects the
// server's reply bytes in a 4096-byte ring that the report base reads.
// The send task runs on a period only while there is something to do: with
// nothing queued and no connection open it rests until the next item, and a
// connect back-off is slept through in one wait rather than counted down a
// period at a time, so an idle channel does not wake its thread.
//
// Threading: SendPacket, RecvResponse, CloseServer, SetSendInterval,
// SetMaxResendTimes and SetFileCache may be called from any thread and never
// wait on the network. The send task, period changes and socket callbacks
// run on the looper; connection state, counters and addresses are touched
// only there. The queue and cache file are guarded by the queue lock, the
// ring by the receive lock, the closing flag by the state lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logfile/zvc_mmap_file.h"
#include "base/thread/zvc_mutex.h"
#include "net/socket/asyn_socket_interface.h"

namespace zvmorvik {
class ZVCIOLooper;
}

namespace zvmorvik::network {

// Byte ring holding at most capacity - 1 bytes; when more arrives than fits,
// the oldest bytes make room. Not locked: the owner serialises calls.
class CCycleQueue {
 public:
  explicit CCycleQueue(int capacity);
  virtual ~CCycleQueue() = default;
  CCycleQueue(const CCycleQueue&) = delete;
  CCycleQueue& operator=(const CCycleQueue&) = delete;

  void append(const uint8_t* data, int length);
  // Copies and frees exactly `count` bytes; 0 (nothing removed) when fewer
  // are buffered.
  int query(uint8_t* out, int count);
  int buffered() const { return capacity_ - 1 - free_; }

 private:
  void Write(const uint8_t* data, int length);
  void Drop(int count);

  std::vector<uint8_t> buffer_;
  int free_;
  int capacity_;
  int write_ = 0;
  int read_ = 0;
};

inline constexpr int kDataReportPort = 20166;
inline constexpr int kDataReportConnectTimeoutMs = 10000;
inline constexpr size_t kDataReportQueueLimit = 200;  // 201 items drop to 150
inline constexpr size_t kDataReportQueueKeep = 150;
inline constexpr int kDataReportRingBytes = 4096;
inline constexpr int kDataReportDefaultResendTimes = 30;
inline constexpr uint32_t kDataReportCacheInitialBytes = 1024;

class DataReportTCPChannelImpl : public AsynSocketCallback,
                                 public std::enable_shared_from_this<DataReportTCPChannelImpl> {
 public:
  struct Options {
    // Runs the send task on a period timer (the product); off, tests step
    // each run with RunSendTaskForTesting.
    bool period_task = true;
    // The cache file read on the first run; empty: getDataReportFilePath().
    std::string cache_path;
  };

  // Starts the looper and makes the socket; neither connects nor reads the
  // cache file.
  static std::shared_ptr<DataReportTCPChannelImpl> Create(const Options& options);
  ~DataReportTCPChannelImpl() override;

  bool SendPacket(std::unique_ptr<uint8_t[]> data, uint32_t length, bool reliable);
  int RecvResponse(uint8_t* buffer, int count);
  bool CloseServer();
  void SetSendInterval(int ms);
  void SetMaxResendTimes(int count);
  void SetFileCache(const std::string& path);

  // AsynSocketCallback, on the looper.
  void OnConnect(long id, bool ok) override;
  void OnSendEvent(long id) override;
  void OnRecvData(long id, void* data, size_t len, const sockaddr_storage& from) override;
  void OnClose(long id, AsynSocketError reason) override;

  // Test hooks.
  struct Snapshot {
    size_t queued = 0;
    int state = 0;
    int connect_failures = 0;
    int wait_ticks = 0;
    int resend_count = 0;
    int period_ms = 0;
    int idle_limit = 0;
    uint32_t dropped = 0;
    uint64_t runs = 0;
    uint64_t cache_bytes_written = 0;  // total bytes written to the cache file
    std::vector<std::string> addresses;
    bool closing = false;
    int max_resend_times = 0;
    int send_interval = 0;
    bool backing_off = false;  // sleeping through a connect back-off
  };
  // Runs the send task once on the looper and returns when it has run.
  void RunSendTaskForTesting();
  Snapshot SnapshotForTesting();
  // Stands between the send task and the socket's SendData (on the
  // looper): the hook gets the bytes and the real send; empty removes it.
  using RealSend = std::function<long(const void* data, size_t len)>;
  using SendHook = std::function<long(const void* data, size_t len, const RealSend& real)>;
  void SetSendHookForTesting(SendHook hook);

 private:
  struct CItem {
    std::unique_ptr<uint8_t[]> data;
    uint32_t length = 0;
    bool reliable = false;
    uint32_t sent = 0;  // bytes already on the current connection
  };
  enum State : int { kConnected = 1, kConnecting = 2, kClosed = 3 };

  explicit DataReportTCPChannelImpl(const Options& options);
  void Start();
  int Ticks(int ms) const;
  void RestartPeriodTask(bool force);
  // On the looper: (re)posts the period task at the current interval.
  void StartPeriodTask();
  // The period task's run: one step of the send task, then, on the period
  // timer, either a rest (nothing queued, no connection) or a back-off
  // slept through in one wait.
  void PeriodRun();
  void SleepThroughBackOff();
  void RestIfIdle();
  void SendPacketsTask();
  void ParseFileCache();
  bool ConnectServer(int index);
  void ResolveAddresses();
  // Closes the socket and marks the state closed; a half-sent front item is
  // sent whole on the next connection.
  void CloseConnection();
  long Send(const void* data, size_t len);
  // Queue lock held.
  void UpdateCacheLocked(bool appended_reliable);
  void AppendCacheRecordLocked(const CItem& item);
  void WriteCacheLocked();
  void ZeroCacheTailLocked(size_t from);

  const Options options_;
  // Looper only.
  std::vector<std::string> addresses_;
  int state_ = kClosed;
  int wait_ticks_ = 0;
  int connect_failures_ = 0;
  int idle_count_ = 0;
  int period_task_id_ = 0;
  int period_ms_ = 0;
  // The one-shot task ending a back-off; the back-off's ticks count in
  // periods of backoff_period_ms_ from backoff_started_ms_.
  int backoff_task_id_ = 0;
  int backoff_period_ms_ = 0;
  uint64_t backoff_started_ms_ = 0;
  bool resolved_ = false;
  bool cache_parsed_ = false;
  int resend_count_ = 0;
  uint64_t runs_ = 0;
  SendHook send_hook_;

  std::shared_ptr<ZVCIOLooper> looper_;
  std::shared_ptr<AsynSocketInterface> socket_;

  ZVCMutex queue_lock_;
  std::deque<CItem> queue_;
  ZVCMMapFile cache_file_;
  size_t cache_used_ = 0;  // bytes of records at the start of the file
  uint64_t cache_bytes_written_ = 0;
  uint64_t last_drop_log_ms_ = 0;
  uint32_t dropped_ = 0;
  uint64_t cache_generation_ = 0;  // full rewrites so far
  bool period_task_posted_ = false;
  bool stream_broken_ = false;  // a half-sent item was dropped

  ZVCMutex recv_lock_;
  CCycleQueue ring_{kDataReportRingBytes};

  ZVCMutex state_lock_;
  bool closing_ = false;

  std::atomic<int> send_interval_{0};
  std::atomic<int> max_resend_times_{kDataReportDefaultResendTimes};
};

// The process-wide channel; every call forwards to its implementation.
class DataReportTCPChannel {
 public:
  static DataReportTCPChannel* GetInstance();

  // Takes the frame; false (and the frame freed) for null data or length 0.
  bool SendPacket(std::unique_ptr<uint8_t[]> data, uint32_t length, bool reliable);
  int RecvResponse(uint8_t* buffer, int count);
  // Stops all sending for the rest of the process; items still queue.
  bool CloseServer();
  void SetSendInterval(int ms);
  // 0: without limit.
  void SetMaxResendTimes(int count);
  void SetFileCache(const std::string& path);

  // Replaces the implementation with a fresh one (the old one stops).
  // Test-only.
  void ResetForTesting(const DataReportTCPChannelImpl::Options& options);
  std::shared_ptr<DataReportTCPChannelImpl> ImplForTesting();

 private:
  DataReportTCPChannel();
  std::shared_ptr<DataReportTCPChannelImpl> impl();

  std::mutex mutex_;
  std::shared_ptr<DataReportTCPChannelImpl> impl_;
};

}  // namespace zvmorvik::network
