// AsynUdpSocks5Socket: a UDP socket behind a SOCKS5 proxy (UDP ASSOCIATE):
// a TCP control connection that stays open and a local UDP socket whose
// datagrams go to the relay the proxy named, each behind the SOCKS5 UDP
// header, which is removed again from what the relay sends back. Only
// datagrams from the relay's own address and port are taken. Events arrive
// on the looper thread; Connect, SendData and Close are serialised by the
// owner (sends of one socket share one buffer). Used as a shared object.
#ifndef KIVO_NET_SOCKS5_ASYN_UDP_SOCKS5_SOCKET_H_
#define KIVO_NET_SOCKS5_ASYN_UDP_SOCKS5_SOCKET_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/socket/asyn_socket_interface.h"
#include "net/socks5/asyn_tcp_socks5_socket.h"

namespace zvmorvik::network {

class AsynBaseSocket;

class AsynUdpSocks5Socket : public AsynSocketCallback,
                            public AsynTcpSocks5Callback,
                            public std::enable_shared_from_this<AsynUdpSocks5Socket> {
 public:
  static constexpr size_t kSendBufferSize = 6144;
  static constexpr size_t kHeaderSize = 10;

  AsynUdpSocks5Socket(std::weak_ptr<ZVCIOLooper> looper, uint8_t family, const std::string& proxyHost,
                      int proxyPort, const std::string& userName, const std::string& password);
  ~AsynUdpSocks5Socket() override;
  AsynUdpSocks5Socket(const AsynUdpSocks5Socket&) = delete;
  AsynUdpSocks5Socket& operator=(const AsynUdpSocks5Socket&) = delete;

  void SetAsynSocketCallback(std::weak_ptr<AsynSocketCallback> callback);
  // `host` and `port` are not used: destinations come with every send.
  bool Connect(const std::string& host, int port, int timeoutMs);
  // Header and payload to the relay; bytes sent (header included) or an
  // AsynSocketError: -2 before the relay is known, -3 for a missing or
  // foreign-family destination or a payload over 6,134 bytes.
  long SendData(const void* data, size_t len, const sockaddr* to);
  bool Close();
  bool Connected() const { return connected_; }
  int SocketFD() const { return static_cast<int>(relay_fd_.load()); }
  std::string RelayAddress();
  uint16_t RelayPort() const { return relay_port_; }

  void OnReceiveUDPServerInfo(const std::string& ip, uint32_t port) override;
  // Strips the header of a relayed datagram; false when it must be dropped.
  bool OnRecvParseSock5Header(void*& data, size_t& len, const sockaddr_storage& from,
                              sockaddr_storage& sender);

  // AsynSocketCallback of the control and the relay socket (looper thread).
  void OnConnect(long id, bool ok) override;
  void OnSendEvent(long id) override;
  void OnRecvData(long id, void* data, size_t len, const sockaddr_storage& from) override;
  void OnClose(long id, AsynSocketError reason) override;

 private:
  bool FromRelay(const sockaddr_storage& from);

  std::vector<uint8_t> send_buffer_;
  const std::string proxy_host_;
  const std::string user_name_;
  const std::string password_;
  const int proxy_port_;
  std::atomic<uint16_t> relay_port_{0};
  std::mutex relay_mutex_;  // guards relay_addr_ and relay_sockaddr_
  std::string relay_addr_;
  sockaddr_storage relay_sockaddr_{};
  uint16_t local_port_ = 0;
  std::shared_ptr<AsynTcpSocks5Socket> control_;
  std::shared_ptr<AsynBaseSocket> relay_;
  std::atomic<int64_t> control_fd_{0};
  std::atomic<int64_t> relay_fd_{0};
  std::weak_ptr<AsynSocketCallback> callback_;
  std::atomic<bool> connected_{false};
  const SocketType socket_type_ = UDP;
  const uint8_t family_;
};

}  // namespace zvmorvik::network

#endif  // KIVO_NET_SOCKS5_ASYN_UDP_SOCKS5_SOCKET_H_
