/*
 * Puts one socket object in front of two kinds of proxy socket: the constructor builds either tcp_
 * or udp_, and later calls go to whichever exists. Events travel the other way: Connect registers
 * this object as the inner socket's callback, and the event methods pass what arrives to callback_
 * while its owner still lives. The object must already be held by a shared_ptr when Connect runs,
 * because it hands out weak_from_this().
 */
#include "net/socks5/asyn_socks5_socket.h"

#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "net/socks5/asyn_tcp_socks5_socket.h"
#include "net/socks5/asyn_udp_socks5_socket.h"
#include "net/socks5/socks5_log_pacer.h"

#define SOCKS_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik::network {
namespace {

constexpr uint64_t kConnectedLogIntervalMs = 10000;
// One pacing state for the whole process: many sockets polled through Connected() share it rather
// than each having its own.
std::atomic<uint64_t> g_not_connected_log{0};

}  // namespace

AsynSocks5Socket::AsynSocks5Socket(SocketType type, uint8_t family, std::weak_ptr<ZVCIOLooper> looper,
                                   const std::string& proxyHost, int proxyPort,
                                   const std::string& userName, const std::string& password)
    : AsynSocketInterface(type) {
  // The inner sockets are given only a weak_ptr, so a looper made here must be kept in
  // own_looper_; it is started before they are built on it.
  if (!looper.lock()) {
    own_looper_ = std::make_shared<ZVCIOLooper>("AsynBaseSocketThread", true);
    own_looper_->Start();
    looper = own_looper_;
  }
  if (type == TCP) {
    tcp_ = std::make_shared<AsynTcpSocks5Socket>(TCP, family, looper, proxyHost, proxyPort, userName,
                                                 password);
  } else {
    udp_ = std::make_shared<AsynUdpSocks5Socket>(looper, family, proxyHost, proxyPort, userName,
                                                 password);
  }
  SOCKS_LOG(kLevelInfo, "AsynSocks5Socket Construction %X |type:%s|host:%s|port:%d|",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)), SocketTypeName(type),
            proxyHost.c_str(), proxyPort);
}

AsynSocks5Socket::~AsynSocks5Socket() {
  // The inner sockets are closed and released first, while a private looper still runs; stopping
  // that looper comes last.
  Close();
  tcp_.reset();
  udp_.reset();
  if (own_looper_) own_looper_->Stop();
}

bool AsynSocks5Socket::Connected() const {
  const bool connected = tcp_ ? tcp_->Connected() : udp_->Connected();
  if (!connected && PaceLog(g_not_connected_log, kConnectedLogIntervalMs, true)) {
    SOCKS_LOG(kLevelInfo, "AsynSocks5Socket Connected error: |type:%d|Connected = false", Type());
  }
  return connected;
}

// The inner sockets never see the user's callback, so it can be replaced at any time before an
// event without touching them.
void AsynSocks5Socket::SetAsynSocketCallback(std::weak_ptr<AsynSocketCallback> callback) {
  callback_ = std::move(callback);
}

int AsynSocks5Socket::GetSocketFD() { return tcp_ ? tcp_->SocketFD() : udp_->SocketFD(); }

bool AsynSocks5Socket::Connect(const std::string& host, int port, int timeoutMs) {
  if (tcp_) {
    // This cannot move to the constructor: weak_from_this() stays empty until a shared_ptr owns
    // the object.
    tcp_->SetAsynSocketCallback(weak_from_this());
    return tcp_->Connect(host, port, timeoutMs);
  }
  udp_->SetAsynSocketCallback(weak_from_this());
  // Only exactly 0 is replaced. A TCP time-out of 0 goes through unchanged and starts no handshake
  // timer.
  return udp_->Connect(host, port, timeoutMs == 0 ? kDefaultUdpHandshakeTimeoutMs : timeoutMs);
}

long AsynSocks5Socket::SendData(const void* data, size_t len, const sockaddr* to) {
  if (tcp_) return tcp_->SendData(data, len, to);
  return udp_->SendData(data, len, to);
}

bool AsynSocks5Socket::Close() {
  if (tcp_) tcp_->Close();
  if (udp_) udp_->Close();
  return true;
}

void AsynSocks5Socket::OnConnect(long id, bool ok) {
  SOCKS_LOG(kLevelInfo, "AsynSocks5Socket OnConnect |type:%s|socketId:%d|bSuccess:%d|", SocketTypeName(Type()),
            static_cast<int>(id), ok);
  // lock() keeps the user's object alive for the length of the call; once it is gone the event is
  // dropped.
  if (auto cb = callback_.lock()) cb->OnConnect(id, ok);
}

void AsynSocks5Socket::OnSendEvent(long id) {
  SOCKS_LOG(kLevelInfo, "AsynSocks5Socket OnSendEvent |type:%s|socketId:%d|", SocketTypeName(Type()),
            static_cast<int>(id));
  if (auto cb = callback_.lock()) cb->OnSendEvent(id);
}

void AsynSocks5Socket::OnRecvData(long id, void* data, size_t len, const sockaddr_storage& from) {
  if (auto cb = callback_.lock()) cb->OnRecvData(id, data, len, from);
}

void AsynSocks5Socket::OnClose(long id, AsynSocketError reason) {
  SOCKS_LOG(kLevelInfo, "AsynSocks5Socket OnClose |type:%s|socketId:%d|errCode:%d|", SocketTypeName(Type()),
            static_cast<int>(id), reason);
  if (auto cb = callback_.lock()) cb->OnClose(id, reason);
}

}  // namespace zvmorvik::network
