// AsynTcpSocks5Socket: the control connection to a SOCKS5 proxy and its
// handshake (greeting, optional user name/password, then CONNECT for a TCP
// tunnel or UDP ASSOCIATE for a UDP socket). The handshake runs in the
// control socket's callbacks on the looper thread; Connect, SendData and
// Close are called by the owner on the looper thread or serialised with it.
// Used as a shared object (weak self for the tasks it posts).
#ifndef KIVO_NET_SOCKS5_ASYN_TCP_SOCKS5_SOCKET_H_
#define KIVO_NET_SOCKS5_ASYN_TCP_SOCKS5_SOCKET_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/buffer/zv_copy_on_write_buffer.h"
#include "net/socket/asyn_socket_interface.h"

namespace zvmorvik {
class ZVCIOLooper;
}

namespace zvmorvik::network {

class AsynBaseSocket;

// Handshake stages (log names in GetSock5HandshakeStatus).
enum Socks5Stage : int {
  STAGE_UNKNOW = -1,
  STAGE_SEND_INIT = 0,
  STAGE_RECV_INIT = 1,
  STAGE_SEND_AUTH = 2,
  STAGE_RECV_AUTH = 3,
  STAGE_SEND_HANDSHAKE = 4,
  STAGE_RECV_HANDSHAKE = 5,
  STAGE_STREAM = 6,
};

// How the control connection hands the relay address to its UDP socket.
class AsynTcpSocks5Callback {
 public:
  virtual ~AsynTcpSocks5Callback() = default;
  virtual void OnReceiveUDPServerInfo(const std::string& ip, uint32_t port) = 0;
};

class AsynTcpSocks5Socket : public AsynSocketCallback,
                            public std::enable_shared_from_this<AsynTcpSocks5Socket> {
 public:
  // RFC 1929 limits each of user name and password to 255 bytes.
  static constexpr size_t kMaxCredentialLength = 255;

  AsynTcpSocks5Socket(SocketType type, uint8_t family, std::weak_ptr<ZVCIOLooper> looper,
                      const std::string& proxyHost, int proxyPort, const std::string& userName,
                      const std::string& password);
  ~AsynTcpSocks5Socket() override;
  AsynTcpSocks5Socket(const AsynTcpSocks5Socket&) = delete;
  AsynTcpSocks5Socket& operator=(const AsynTcpSocks5Socket&) = delete;

  void SetAsynSocketCallback(std::weak_ptr<AsynSocketCallback> callback);
  void SetAsynTcpSocks5Callback(std::weak_ptr<AsynTcpSocks5Callback> callback);
  // TCP: tunnel to `host` (an IPv4 address text) and `port`. UDP: `port` is
  // the local UDP port announced in UDP ASSOCIATE. False when the control
  // connection cannot start, the target is no IPv4 address text or the
  // credentials are longer than 255 bytes.
  bool Connect(const std::string& host, int port, int timeoutMs);
  long SendData(const void* data, size_t len, const sockaddr* to);
  bool Close();
  bool Connected() const { return connected_; }
  int SocketFD();
  const char* GetSocketType() const;
  static const char* GetSock5HandshakeStatus(int stage);
  int stage() const { return stage_; }

  void OnSendSock5Handshake();
  void OnRecvSock5Handshake(const uint8_t* data, size_t len);
  void OnReceiveHandshake(const uint8_t* data, size_t len);

  // AsynSocketCallback of the control socket (looper thread).
  void OnConnect(long id, bool ok) override;
  void OnSendEvent(long id) override;
  void OnRecvData(long id, void* data, size_t len, const sockaddr_storage& from) override;
  void OnClose(long id, AsynSocketError reason) override;

 private:
  void CancelTimeoutTask();
  void ReportConnect(bool ok);

  ZVCopyOnWriteBuffer buffer_;
  const std::string proxy_host_;
  const std::string user_name_;
  const std::string password_;
  const int proxy_port_;
  uint16_t local_udp_port_ = 0;
  std::string target_host_;
  uint32_t target_addr_ = 0;  // network byte order
  uint16_t target_port_ = 0;
  std::atomic<int> stage_{STAGE_UNKNOW};
  std::shared_ptr<AsynBaseSocket> control_;
  std::atomic<int> fd_{0};
  std::weak_ptr<AsynSocketCallback> callback_;
  std::weak_ptr<AsynTcpSocks5Callback> socks_callback_;
  std::atomic<bool> connected_{false};
  const SocketType socket_type_;
  std::weak_ptr<ZVCIOLooper> looper_;
  std::atomic<int> timeout_task_{0};
  const uint8_t family_;
};

}  // namespace zvmorvik::network

#endif  // KIVO_NET_SOCKS5_ASYN_TCP_SOCKS5_SOCKET_H_
