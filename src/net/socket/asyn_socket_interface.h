// AsynSocketInterface: a non-blocking TCP or UDP socket that lives on an IO
// looper and reports to a weakly held AsynSocketCallback. Sockets are shared
// objects (std::shared_ptr). Owners call Connect/SendData/Close on the
// socket's looper thread or otherwise serialise them with the looper's work;
// OnRecvData, OnSendEvent, OnClose and TCP's OnConnect arrive on the looper
// thread, UDP's OnConnect on the thread that called Connect.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zvmorvik {
class ZVCIOLooper;
}

namespace zvmorvik::network {

enum SocketType : uint32_t {
  TCP = 0,
  UDP = 1,
};

// Negative results of send and receive, and the reason given to OnClose.
enum AsynSocketError : int32_t {
  kAsynSocketInterrupted = -1,  // EINTR
  kAsynSocketWouldBlock = -2,   // EAGAIN, or not connected
  kAsynSocketOtherError = -3,   // anything else; TCP counts as disconnected
  kAsynSocketReset = -4,        // ECONNRESET, or (OnClose) the peer closed the stream
};

const char* SocketTypeName(SocketType type);

// The process-wide SOCKS5 proxy setting; empty (port 0) at start. Never
// destroyed: sockets may still be made while the process exits.
extern std::string& g_socks5_proxy_ip_;
extern int32_t g_socks5_proxy_port_;
extern std::string& g_socks5_proxy_author_username_;
extern std::string& g_socks5_proxy_author_password_;

// Implemented by a socket's owner; held weakly by the socket. `id` is the
// socket's descriptor; `data` is valid only during the call.
class AsynSocketCallback {
 public:
  virtual ~AsynSocketCallback() = default;
  virtual void OnConnect(long id, bool ok) = 0;
  virtual void OnSendEvent(long id) = 0;
  virtual void OnRecvData(long id, void* data, size_t len, const sockaddr_storage& from) = 0;
  virtual void OnClose(long id, AsynSocketError reason) = 0;
};

class AsynSocketInterface {
 public:
  // A socket on `looper` (or on a looper of its own when that one is gone):
  // a SOCKS5 one when a proxy is set and `noProxy` is false, else a plain
  // one. `family` is AF_INET or AF_INET6.
  static std::shared_ptr<AsynSocketInterface> CreateSocket(SocketType type, uint8_t family,
                                                           std::weak_ptr<ZVCIOLooper> looper,
                                                           bool noProxy);
  // Sets the process-wide proxy variables; existing sockets keep their kind.
  static void SetSocks5Proxy(const std::string& ip, int port, const std::string& userName,
                             const std::string& password);
  // The system's text for an error number.
  static std::string GetErrorInfo(int errnum);

  explicit AsynSocketInterface(SocketType type) : type_(type) {}
  virtual ~AsynSocketInterface() = default;
  AsynSocketInterface(const AsynSocketInterface&) = delete;
  AsynSocketInterface& operator=(const AsynSocketInterface&) = delete;

  virtual SocketType Type() const { return type_; }
  // The calling thread's errno and its text.
  virtual int GetLastError() const;
  virtual std::string GetLastErrorInfo() const;
  virtual bool Connected() const = 0;
  virtual void SetAsynSocketCallback(std::weak_ptr<AsynSocketCallback> callback) = 0;
  virtual int GetSocketFD() = 0;
  // TCP: connects to host:port (name lookup, first address only), with a
  // time-out report after timeoutMs when >= 1. UDP: fixes the default
  // destination (numeric address); an empty host only opens and registers.
  virtual bool Connect(const std::string& host, int port, int timeoutMs) = 0;
  // Bytes sent, or an AsynSocketError. Never blocks, never queues.
  virtual long SendData(const void* data, size_t len, const sockaddr* to) = 0;
  // Closes without calling OnClose; true when there was nothing to close.
  virtual bool Close() = 0;

 private:
  SocketType type_;
};

}  // namespace zvmorvik::network
