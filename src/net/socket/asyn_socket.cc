/*
 * Decides whether a new socket connects directly or through a SOCKS5 proxy, and holds the
 * process-wide settings behind that choice. CreateSocket reads the settings at each call, so
 * SetSocks5Proxy has to run before the sockets it should affect are made. The direct kind,
 * AsynSocket, only forwards to an AsynBaseSocket.
 */
#include "net/socket/asyn_socket.h"

#include <errno.h>
#include <string.h>

#include "net/socket/asyn_base_socket.h"
#include "net/socks5/asyn_socks5_socket.h"

namespace zvmorvik::network {

// Never destroyed: sockets may still be made on the library's threads while
// the process exits.
std::string& g_socks5_proxy_ip_ = *new std::string;
int32_t g_socks5_proxy_port_ = 0;
std::string& g_socks5_proxy_author_username_ = *new std::string;
std::string& g_socks5_proxy_author_password_ = *new std::string;

const char* SocketTypeName(SocketType type) { return type == TCP ? "TCP" : "UDP"; }

std::shared_ptr<AsynSocketInterface> AsynSocketInterface::CreateSocket(
    SocketType type, uint8_t family, std::weak_ptr<ZVCIOLooper> looper, bool noProxy) {
  // An address with port 0, or a port without an address, counts as no proxy.
  if (!g_socks5_proxy_ip_.empty() && g_socks5_proxy_port_ != 0 && !noProxy) {
    return std::make_shared<AsynSocks5Socket>(type, family, std::move(looper), g_socks5_proxy_ip_,
                                              g_socks5_proxy_port_, g_socks5_proxy_author_username_,
                                              g_socks5_proxy_author_password_);
  }
  return std::make_shared<AsynSocket>(type, family, std::move(looper));
}

void AsynSocketInterface::SetSocks5Proxy(const std::string& ip, int port,
                                         const std::string& userName,
                                         const std::string& password) {
  // An empty ip or port 0 switches the proxy off for sockets created afterwards.
  g_socks5_proxy_ip_ = ip;
  g_socks5_proxy_port_ = port;
  g_socks5_proxy_author_username_ = userName;
  g_socks5_proxy_author_password_ = password;
}

std::string AsynSocketInterface::GetErrorInfo(int errnum) { return strerror(errnum); }

// errno belongs to the calling thread and later calls may overwrite it, so ask right after the
// failure, on the same thread.
int AsynSocketInterface::GetLastError() const { return errno; }

std::string AsynSocketInterface::GetLastErrorInfo() const { return GetErrorInfo(GetLastError()); }

AsynSocket::AsynSocket(SocketType type, uint8_t family, std::weak_ptr<ZVCIOLooper> looper)
    : AsynSocketInterface(type),
      base_(std::make_shared<AsynBaseSocket>(type, family, std::move(looper))) {}

AsynSocket::~AsynSocket() = default;

bool AsynSocket::Connected() const { return base_->Connected(); }

void AsynSocket::SetAsynSocketCallback(std::weak_ptr<AsynSocketCallback> callback) {
  base_->SetAsynSocketCallback(std::move(callback));
}

int AsynSocket::GetSocketFD() { return base_->GetSocketFD(); }

bool AsynSocket::Connect(const std::string& host, int port, int timeoutMs) {
  return base_->Connect(host, port, timeoutMs);
}

long AsynSocket::SendData(const void* data, size_t len, const sockaddr* to) {
  return base_->SendData(data, len, to);
}

// The object stays usable: a later Connect opens a new descriptor.
bool AsynSocket::Close() { return base_->Close(); }

}  // namespace zvmorvik::network
