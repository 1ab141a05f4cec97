// KIVOUDPChannel: the room's datagram channel. One UDP socket on an IO
// looper; every outgoing signaling or UDT datagram has its body sealed with
// AES-GCM when protection is on, every incoming one is opened, classified and
// handed to a weakly held Delegate on the looper thread.
// Threads: Send, SetEncrypt*, SetDefaultToAddr, Start, Close and the
// statistics may be called from any thread; socket state is guarded by a
// recursive mutex, key and tag length by a reader-writer lock, counters are
// atomics. Always owned by a std::shared_ptr (it hands its socket a weak
// reference to itself).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/event/kivo_stream_type.h"
#include "base/thread/rw_lock.h"
#include "base/util/rate_statistics.h"
#include "net/socket/asyn_socket_interface.h"

namespace zvmorvik {

class ZVCIOLooper;

class KIVOUDPChannel : public network::AsynSocketCallback,
                       public std::enable_shared_from_this<KIVOUDPChannel> {
 public:
  enum Status : int32_t {
    kStatusConnecting = 0,
    kStatusConnected = 1,
    kStatusDisconnected = 2,
  };
  // Errors reported with kStatusDisconnected: 0 a failed connect; 1 Close, a
  // send error or an ordinary socket close; 4 the socket closed with -4.
  using Error = int32_t;

  // Receiver of status changes and classified datagrams; every call arrives
  // on the channel's looper thread (OnStatus also on the thread that called
  // Start, Send or Close).
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnStatus(Status, Error) {}
    // A signaling packet (kind 1), opened.
    virtual void OnRecvPb(ZVCopyOnWriteBuffer, const sockaddr_storage&, uint64_t) {}
    // A UDT packet (kinds 2 and 3), opened: tiny id, stream type, receive ms.
    virtual void OnRecvUDT(ZVCopyOnWriteBuffer, const sockaddr_storage&, uint64_t, KivoStreamType,
                           uint64_t) {}
    // Anything else, as received.
    virtual void OnRecv(ZVCopyOnWriteBuffer, const sockaddr_storage&, uint64_t) {}
  };

  // Bits per second between two readings of a byte counter.
  struct _RateCalc {
    uint64_t last_count = 0;
    uint64_t last_time = 0;
    uint64_t rate(uint64_t current, bool store, uint64_t now_ms);
    void reset() {
      last_count = 0;
      last_time = 0;
    }
  };

  // Every byte counter and rate counts a datagram as its size plus this.
  static constexpr uint32_t kDatagramOverhead = 28;
  static constexpr uint64_t kReconnectIntervalMs = 4000;
  static constexpr uint64_t kDropLogIntervalMs = 10001;

  // Creates the (IPv4) socket at once; nothing is opened until Start.
  // `noProxy` keeps the socket off the process-wide SOCKS5 proxy.
  KIVOUDPChannel(std::weak_ptr<ZVCIOLooper> looper, bool noProxy);
  ~KIVOUDPChannel() override;
  KIVOUDPChannel(const KIVOUDPChannel&) = delete;
  KIVOUDPChannel& operator=(const KIVOUDPChannel&) = delete;

  void SetDelegate(std::weak_ptr<Delegate> delegate);
  // An AF_INET or AF_INET6 address; others clear the default destination.
  void SetDefaultToAddr(const sockaddr_storage& addr);
  void SetEncrypt(bool encrypt);
  void SetEncryptParam(const ZVCopyOnWriteBuffer& key, uint32_t tagLength);

  void Start();
  // Seals (when protection applies) and sends to `to`, or to the default
  // destination when `to` is null or has port 0. Never blocks; reports
  // nothing: failures are logged and the datagram dropped. `id` only marks
  // log lines.
  void Send(ZVCopyOnWriteBuffer buffer, uint32_t id, const sockaddr_storage* to);
  void Close();
  void RestartSocket();

  void FlushStatistics(uint32_t& sendKbps, uint32_t& recvKbps, uint64_t& sentBytes,
                       uint64_t& recvBytes);
  // kind 1: the 1000 ms window rate; kind 2: signaling; other: all. bit/s.
  uint64_t getSendRate(int kind, bool store);
  uint64_t getRecvRate(int kind, bool store);
  uint64_t getAllSendBytes() const { return sent_bytes_; }
  uint64_t getAllRecvBytes() const { return recv_bytes_; }
  uint64_t getAllSendAudioBytes() const { return sent_audio_bytes_; }
  uint64_t getSignalSendBytes() const { return sent_signal_bytes_; }
  uint64_t getSignalRecvBytes() const { return recv_signal_bytes_; }
  bool IsFDClosed();
  Status status();

  // Test hook: the monotonic ms clock of reconnects, rates and receive times.
  void SetClockForTesting(std::function<uint64_t()> clock);

  // network::AsynSocketCallback (socket's looper thread).
  void OnConnect(long id, bool ok) override;
  void OnSendEvent(long id) override;
  void OnRecvData(long id, void* data, size_t len, const sockaddr_storage& from) override;
  void OnClose(long id, network::AsynSocketError error) override;

  // Opens, classifies and dispatches one received datagram (what OnRecvData
  // does after counting); `recvMs` is its arrival time.
  void RecvBuffInternal(ZVCopyOnWriteBuffer buffer, const sockaddr_storage& from, uint64_t recvMs);

 private:
  // Seals `buffer` in place when protection applies; false: do not send.
  bool EncryptBuff(ZVCopyOnWriteBuffer& buffer, uint32_t id);
  // The ciphers of the current key (one for sealing, one for opening), each
  // used by one thread at a time under its own mutex.
  struct KeyCiphers;
  // Reads key, tag length and their ciphers under the shared lock; true
  // when protection applies.
  bool ProtectionKey(ZVCopyOnWriteBuffer* key, uint32_t* tagLength,
                     std::shared_ptr<KeyCiphers>* ciphers);
  void CloseInternal(Error error);
  void ReportStatus(Status status, Error error);
  std::shared_ptr<network::AsynSocketInterface> NewSocket();
  uint64_t Now() const;

  const std::weak_ptr<ZVCIOLooper> looper_;
  const bool no_proxy_;

  std::recursive_mutex mutex_;  // socket_, status_, closed_, family_
  std::shared_ptr<network::AsynSocketInterface> socket_;
  Status status_ = kStatusDisconnected;
  bool closed_ = false;
  uint8_t family_ = AF_INET;
  std::atomic<uint64_t> last_reconnect_ms_{0};

  std::atomic<bool> encrypt_{false};
  std::mutex delegate_mutex_;
  std::weak_ptr<Delegate> delegate_;

  std::unique_ptr<morvik::basic::RWLockWrapper> key_lock_;
  ZVCopyOnWriteBuffer key_;
  uint32_t tag_length_ = 0;
  // Built once per key by SetEncryptParam: building a cipher for every
  // datagram costs more than sealing it.
  std::shared_ptr<KeyCiphers> ciphers_;

  std::mutex default_mutex_;
  sockaddr_storage default_to_{};

  std::atomic<uint64_t> sent_bytes_{0};
  std::atomic<uint64_t> recv_bytes_{0};
  std::atomic<uint64_t> sent_signal_bytes_{0};
  std::atomic<uint64_t> recv_signal_bytes_{0};
  std::atomic<uint64_t> sent_audio_bytes_{0};

  std::mutex rate_mutex_;  // the four calculators
  _RateCalc send_all_calc_;
  _RateCalc recv_all_calc_;
  _RateCalc send_signal_calc_;
  _RateCalc recv_signal_calc_;
  RateStatistics send_rate_{1000, 8000.0f};
  RateStatistics recv_rate_{1000, 8000.0f};

  std::atomic<uint64_t> last_recv_drop_log_ms_{0};
  std::atomic<uint32_t> recv_drops_since_log_{0};

  std::function<uint64_t()> clock_;
};

}  // namespace zvmorvik
