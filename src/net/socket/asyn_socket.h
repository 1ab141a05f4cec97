// AsynSocket: the plain socket handed out by AsynSocketInterface::CreateSocket,
// a thin owner of one AsynBaseSocket. Same threading rules as the interface.
#pragma once

#include <memory>

#include "net/socket/asyn_socket_interface.h"

namespace zvmorvik::network {

class AsynBaseSocket;

class AsynSocket : public AsynSocketInterface {
 public:
  AsynSocket(SocketType type, uint8_t family, std::weak_ptr<ZVCIOLooper> looper);
  ~AsynSocket() override;

  bool Connected() const override;
  void SetAsynSocketCallback(std::weak_ptr<AsynSocketCallback> callback) override;
  int GetSocketFD() override;
  bool Connect(const std::string& host, int port, int timeoutMs) override;
  long SendData(const void* data, size_t len, const sockaddr* to) override;
  bool Close() override;

  const std::shared_ptr<AsynBaseSocket>& base() const { return base_; }

 private:
  std::shared_ptr<AsynBaseSocket> base_;
};

}  // namespace zvmorvik::network
