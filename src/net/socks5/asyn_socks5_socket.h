// AsynSocks5Socket: the socket the factory hands out when a SOCKS5 proxy is
// configured. Same contract as a plain AsynSocketInterface socket: a TCP
// socket becomes a CONNECT tunnel, a UDP socket a UDP ASSOCIATE; callbacks
// arrive on the looper thread, and the owner serialises Connect, SendData
// and Close with the looper's work. Used only as a shared object.
#ifndef KIVO_NET_SOCKS5_ASYN_SOCKS5_SOCKET_H_
#define KIVO_NET_SOCKS5_ASYN_SOCKS5_SOCKET_H_

#include <memory>
#include <string>

#include "net/socket/asyn_socket_interface.h"

namespace zvmorvik::network {

class AsynTcpSocks5Socket;
class AsynUdpSocks5Socket;

class AsynSocks5Socket : public AsynSocketInterface,
                         public AsynSocketCallback,
                         public std::enable_shared_from_this<AsynSocks5Socket> {
 public:
  static constexpr int kDefaultUdpHandshakeTimeoutMs = 10000;

  // Builds the inner socket on `looper`, or on a looper
  // "AsynBaseSocketThread" of its own when that one is gone.
  AsynSocks5Socket(SocketType type, uint8_t family, std::weak_ptr<ZVCIOLooper> looper,
                   const std::string& proxyHost, int proxyPort, const std::string& userName,
                   const std::string& password);
  ~AsynSocks5Socket() override;

  bool Connected() const override;
  void SetAsynSocketCallback(std::weak_ptr<AsynSocketCallback> callback) override;
  int GetSocketFD() override;
  // UDP: a time-out of 0 stands for 10,000 ms of handshake.
  bool Connect(const std::string& host, int port, int timeoutMs) override;
  long SendData(const void* data, size_t len, const sockaddr* to) override;
  bool Close() override;

  // The inner socket's events, passed on to the user unchanged.
  void OnConnect(long id, bool ok) override;
  void OnSendEvent(long id) override;
  void OnRecvData(long id, void* data, size_t len, const sockaddr_storage& from) override;
  void OnClose(long id, AsynSocketError reason) override;

 private:
  std::weak_ptr<AsynSocketCallback> callback_;
  std::shared_ptr<AsynTcpSocks5Socket> tcp_;
  std::shared_ptr<AsynUdpSocks5Socket> udp_;
  std::shared_ptr<ZVCIOLooper> own_looper_;
};

}  // namespace zvmorvik::network

#endif  // KIVO_NET_SOCKS5_ASYN_SOCKS5_SOCKET_H_
