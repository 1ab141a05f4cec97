// AsynBaseSocket: the working part of a plain socket. It opens a non-blocking
// descriptor with fixed options, registers itself on an IO looper as a
// dispatcher, and turns readiness into the four AsynSocketCallback calls.
// It takes no lock: Connect/SendData/Close run on the looper thread or are
// serialised with it by the owner; handlers and posted tasks run on the
// looper thread. The few fields both sides read (descriptor, connected flag,
// state, family) are atomics so that a UDP owner on another thread and the
// looper never tear them. Tasks it posts hold it weakly.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/loop/io_event_dispatcher.h"
#include "net/socket/asyn_socket_interface.h"

namespace zvmorvik::network {

class AsynBaseSocket : public ZVCIOEventDispatcher,
                       public std::enable_shared_from_this<AsynBaseSocket> {
 public:
  static constexpr size_t kRecvBufferSize = 65536;
  // Datagrams a UDP socket takes from the kernel per receive call.
  static constexpr size_t kRecvBatch = 8;
  static constexpr int64_t kDefaultRecvBufSize = 1048576;
  static constexpr int64_t kDefaultSendBufSize = 524288;

  enum State : int32_t { kIdle = 1, kConnecting = 2, kConnected = 3 };

  using AddrInfoList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

  // Uses `looper` when it is alive, else starts a network looper
  // "AsynBaseSocketThread" of its own. Opens the descriptor at once.
  AsynBaseSocket(SocketType type, uint8_t family, std::weak_ptr<ZVCIOLooper> looper);
  ~AsynBaseSocket() override;

  bool Connected() const { return connected_; }
  void SetAsynSocketCallback(std::weak_ptr<AsynSocketCallback> callback);
  int GetSocketFD() const { return fd_; }
  bool Connect(const std::string& host, int port, int timeoutMs);
  long SendData(const void* data, size_t len, const sockaddr* to);
  // To a numeric address in the socket's family; -3 when it does not parse.
  long SendData(const void* data, size_t len, const std::string& ip, uint16_t port);
  long RecvData(void* buf, size_t len, sockaddr* from);
  bool Close();

  std::string RemoteHost() const;
  uint16_t RemotePort() const;
  std::string LocalHost() const;
  uint16_t LocalPort() const;
  int64_t SendBufSize();
  int64_t RecvBufSize();
  // Bytes the kernel still holds to send / to be read; 0 when unknown.
  int64_t UnsentSize() const;
  int64_t UnrecvSize() const;
  int SocketFD() const { return fd_; }
  SocketType Type() const { return type_; }
  uint8_t Family() const { return family_; }
  State GetState() const { return state_; }

  static std::string GetAddrHost(const sockaddr* addr);
  static uint16_t GetAddrPort(const sockaddr* addr);
  // Any family, stream hints; null (and an error line) when nothing is found.
  static AddrInfoList GetAddrInfo(const std::string& host, int port);

  // ZVCIOEventDispatcher (looper thread).
  void HandleReadEvent() override;
  void HandleWriteEvent() override;
  void HandleError(int error) override;
  void HandleEof() override;
  int64_t GetEventFD() override { return fd_; }
  void OnIdle() override {}

 private:
  bool NewSocket(uint8_t family);
  bool MakeNonblocking();
  // With `after_removal`, the descriptor is closed by a task queued on that
  // looper behind the removal of its registration, so the number cannot go
  // to a new descriptor while the looper still acts on it.
  bool CloseSocket(ZVCIOLooper* after_removal = nullptr);
  // Enables read (and, for TCP, write) and adds the socket to its looper once.
  void Register();
  void CancelTimeoutTask();
  // Classifies a failed receive (and logs it, paced); -2 quietly.
  long RecvError(int err);
  // Reads a UDP socket empty in batches and hands each datagram on; the
  // last result (-2 once the kernel holds no more, a positive value when a
  // callback closed the socket).
  long RecvDatagrams();
  // Reads a stream socket until the kernel has nothing more; the last result.
  long ReadStream();
  void OnConnectTimeout();
  std::shared_ptr<AsynSocketCallback> callback() const { return callback_.lock(); }

  std::atomic<bool> connected_{false};
  SocketType type_;
  int flags_ = 0;  // MSG_DONTWAIT once non-blocking
  int64_t recv_buf_size_ = kDefaultRecvBufSize;
  int64_t send_buf_size_ = kDefaultSendBufSize;
  std::atomic<int> fd_{-1};
  sockaddr_storage remote_addr_{};
  socklen_t remote_len_ = 0;  // Linux keeps no length inside the address
  sockaddr_storage last_src_addr_{};
  std::unique_ptr<uint8_t[]> recv_buffer_;  // kRecvBatch datagrams for UDP
  std::weak_ptr<ZVCIOLooper> looper_;
  std::shared_ptr<ZVCIOLooper> own_looper_;
  std::weak_ptr<AsynSocketCallback> callback_;
  std::atomic<bool> registered_{false};
  std::atomic<State> state_{kIdle};
  std::atomic<int32_t> timeout_task_{0};
  std::atomic<uint8_t> family_;
};

}  // namespace zvmorvik::network
