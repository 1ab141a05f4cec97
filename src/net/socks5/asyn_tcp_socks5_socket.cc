/*
 * Drives a SOCKS5 handshake over one TCP connection to the proxy and then either carries the
 * tunnel's data or keeps a UDP association open. stage_ is the shared state: OnSendSock5Handshake
 * writes the message of a SEND stage and moves to the matching RECV stage, and
 * OnRecvSock5Handshake reads the reply and picks the next SEND stage. Connect starts this with
 * STAGE_SEND_INIT and a timer; OnReceiveHandshake ends it, cancels the timer and reports the
 * result. Until STAGE_STREAM is reached, incoming bytes are treated as handshake replies and
 * SendData refuses the owner's data.
 */
#include "net/socks5/asyn_tcp_socks5_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "net/socket/asyn_base_socket.h"
#include "net/socks5/socks5_log_pacer.h"

#define SOCKS_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik::network {
namespace {

// Version 5, then a count of 3 and the three methods offered: 0 (no authentication), 1 (GSSAPI)
// and 2 (user name and password). The count must match the number of bytes after it.
constexpr uint8_t kGreeting[] = {0x05, 0x03, 0x00, 0x01, 0x02};
// The version byte, two length bytes and both credentials share this buffer. A 200-byte name with
// a 53-byte password fills it exactly (3 + 200 + 53 = 256); with a 54-byte password Connect
// refuses, although each is under 255.
constexpr size_t kAuthBufferSize = 256;
constexpr uint64_t kDropLogIntervalMs = 10000;
std::atomic<uint64_t> g_udp_control_data_log{0};

unsigned Hex(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// The control connection is TCP even when `type` is UDP. `type` selects the SOCKS command, the
// meaning of Connect's arguments and what happens to data after the handshake.
AsynTcpSocks5Socket::AsynTcpSocks5Socket(SocketType type, uint8_t family,
                                         std::weak_ptr<ZVCIOLooper> looper,
                                         const std::string& proxyHost, int proxyPort,
                                         const std::string& userName, const std::string& password)
    : proxy_host_(proxyHost),
      user_name_(userName),
      password_(password),
      proxy_port_(proxyPort),
      control_(std::make_shared<AsynBaseSocket>(TCP, family, looper)),
      socket_type_(type),
      looper_(looper),
      family_(family) {
  fd_ = control_->GetSocketFD();
  SOCKS_LOG(kLevelInfo, "AsynTcpSocks5Socket Construction  %X |fd:%d|type:%s|host:%s|port:%d|", Hex(this),
            fd_.load(), GetSocketType(), proxy_host_.c_str(), proxy_port_);
}

AsynTcpSocks5Socket::~AsynTcpSocks5Socket() {
  Close();
  control_.reset();
  SOCKS_LOG(kLevelInfo, "AsynTcpSocks5Socket Destruction %X", Hex(this));
}

void AsynTcpSocks5Socket::SetAsynSocketCallback(std::weak_ptr<AsynSocketCallback> callback) {
  callback_ = std::move(callback);
}

void AsynTcpSocks5Socket::SetAsynTcpSocks5Callback(std::weak_ptr<AsynTcpSocks5Callback> callback) {
  socks_callback_ = std::move(callback);
}

const char* AsynTcpSocks5Socket::GetSocketType() const { return socket_type_ == TCP ? "TCP" : "UDP"; }

const char* AsynTcpSocks5Socket::GetSock5HandshakeStatus(int stage) {
  switch (stage) {
    case STAGE_UNKNOW:
      return "STAGE_UNKNOW";
    case STAGE_SEND_INIT:
      return "STAGE_SEND_INIT";
    case STAGE_RECV_INIT:
      return "STAGE_RECV_INIT";
    case STAGE_SEND_AUTH:
      return "STAGE_SEND_AUTH";
    case STAGE_RECV_AUTH:
      return "STAGE_RECV_AUTH";
    case STAGE_SEND_HANDSHAKE:
      return "STAGE_SEND_HANDSHAKE";
    case STAGE_RECV_HANDSHAKE:
      return "STAGE_RECV_HANDSHAKE";
    case STAGE_STREAM:
      return "STAGE_STREAM";
    default:
      return "";
  }
}

// A negative descriptor from control_ leaves the last known one in place. Close stores 0 in fd_,
// so 0 means "none" to callers such as AsynUdpSocks5Socket.
int AsynTcpSocks5Socket::SocketFD() {
  int fd = control_->GetSocketFD();
  if (fd >= 0) fd_ = fd;
  return fd_;
}

void AsynTcpSocks5Socket::ReportConnect(bool ok) {
  if (auto cb = callback_.lock()) cb->OnConnect(fd_, ok);
}

// exchange(0) hands the task id to one caller only, so a timer is cancelled at most once even if
// the time-out and Close meet.
void AsynTcpSocks5Socket::CancelTimeoutTask() {
  const int id = timeout_task_.exchange(0);
  if (id == 0) return;
  if (auto looper = looper_.lock()) looper->CancelPeriodTask(id);
}

bool AsynTcpSocks5Socket::Connect(const std::string& host, int port, int timeoutMs) {
  // A finished handshake is not repeated; the owner still gets its OnConnect, here on the calling
  // thread.
  if (connected_) {
    ReportConnect(true);
    return true;
  }
  // The authentication message carries each credential behind a one-byte
  // length in a 256-byte buffer: longer ones cannot be sent.
  if (user_name_.size() > kMaxCredentialLength || password_.size() > kMaxCredentialLength ||
      3 + user_name_.size() + password_.size() > kAuthBufferSize) {
    SOCKS_LOG(kLevelError, "AsynTcpSocks5Socket credentials too long |user:%zu|password:%zu|",
              user_name_.size(), password_.size());
    return false;
  }
  // The TCP target goes into the request as four raw address bytes, so a host name fails here,
  // before anything is sent. A UDP socket passes an empty host and skips the check.
  in_addr target{};
  if (socket_type_ == TCP && inet_pton(AF_INET, host.c_str(), &target) != 1) {
    SOCKS_LOG(kLevelError, "AsynTcpSocks5Socket target is not an IPv4 address |host:%s|", host.c_str());
    return false;
  }
  // The target is in place before the proxy can answer.
  if (socket_type_ == UDP) {
    local_udp_port_ = static_cast<uint16_t>(port);
  } else {
    target_host_ = host;
    target_addr_ = target.s_addr;
    target_port_ = static_cast<uint16_t>(port);
  }
  control_->SetAsynSocketCallback(weak_from_this());
  // Set before control_->Connect, because OnConnect sends the greeting only in STAGE_SEND_INIT.
  stage_ = STAGE_SEND_INIT;
  if (!control_->Connect(proxy_host_, proxy_port_, timeoutMs)) return false;
  fd_ = control_->GetSocketFD();
  SOCKS_LOG(kLevelInfo, "AsynTcpSocks5Socket connect do|fd:%d|type:%s|host:%s|port:%d|local_udp_port_:%d|",
            fd_.load(), GetSocketType(), host.c_str(), port, local_udp_port_);
  // Drops a timer left by an earlier Connect, which could otherwise report a failure for this
  // attempt.
  CancelTimeoutTask();
  if (timeoutMs >= 1) {
    if (auto looper = looper_.lock()) {
      // The task holds only a weak reference, so a pending timer does not keep the socket alive,
      // and it does nothing if the socket has gone.
      std::weak_ptr<AsynTcpSocks5Socket> weak = weak_from_this();
      const int id = looper->PostPeriodTask(
          ZV_FROM_HERE, timeoutMs,
          [weak] {
            auto self = weak.lock();
            if (!self) return;
            SOCKS_LOG(kLevelError, "AsynTcpSocks5Socket socket connect timeout|fd:%d|type:%s|",
                      self->fd_.load(), self->GetSocketType());
            self->CancelTimeoutTask();
            self->ReportConnect(false);
          },
          true);
      if (id > 0) timeout_task_ = id;
    }
  }
  return true;
}

long AsynTcpSocks5Socket::SendData(const void* data, size_t len, const sockaddr* to) {
  // Data sent before the handshake ends would land between the handshake messages and be read by
  // the proxy as part of them.
  if (!connected_) return kAsynSocketWouldBlock;
  return control_->SendData(data, len, to);
}

// Brings the object back to its starting state, so repeated calls are allowed: the destructor and
// OnClose both come through here. The timer goes first, so it cannot report a failure for a
// connection that was closed on purpose.
bool AsynTcpSocks5Socket::Close() {
  CancelTimeoutTask();
  if (fd_ >= 1) {
    SOCKS_LOG(kLevelInfo, "AsynTcpSocks5Socket tcp socks5 close do |fd:%d|type:%s|", fd_.load(),
              GetSocketType());
  }
  if (control_ && control_->GetSocketFD() >= 0) control_->Close();
  connected_ = false;
  stage_ = STAGE_UNKNOW;
  fd_ = 0;
  return true;
}

// Writes the message due in the current stage. In RECV stages and in STAGE_STREAM it sends
// nothing, so OnSendEvent may call it at any point of the handshake.
void AsynTcpSocks5Socket::OnSendSock5Handshake() {
  SOCKS_LOG(kLevelInfo, "OnSendSock5Handshake |fd:%d|type:%s|stage:%s|", fd_.load(), GetSocketType(),
            GetSock5HandshakeStatus(stage_));
  switch (stage_) {
    case STAGE_SEND_INIT:
      control_->SendData(kGreeting, sizeof(kGreeting), nullptr);
      stage_ = STAGE_RECV_INIT;
      break;
    // User "bob" with password "pw" gives 01 03 'b' 'o' 'b' 02 'p' 'w': n runs 1, 2, 5, 6, 8, and
    // 8 bytes are sent. Connect has checked the lengths, so the copies stay inside msg and the
    // one-byte casts lose nothing.
    case STAGE_SEND_AUTH: {
      uint8_t msg[kAuthBufferSize];
      size_t n = 0;
      msg[n++] = 0x01;
      msg[n++] = static_cast<uint8_t>(user_name_.size());
      std::memcpy(msg + n, user_name_.data(), user_name_.size());
      n += user_name_.size();
      msg[n++] = static_cast<uint8_t>(password_.size());
      std::memcpy(msg + n, password_.data(), password_.size());
      n += password_.size();
      control_->SendData(msg, n, nullptr);
      std::memset(msg, 0, sizeof(msg));
      stage_ = STAGE_RECV_AUTH;
      break;
    }
    case STAGE_SEND_HANDSHAKE: {
      uint8_t msg[10] = {0x05, static_cast<uint8_t>(socket_type_ == TCP ? 0x01 : 0x03), 0x00, 0x01};
      const uint32_t addr = socket_type_ == TCP ? target_addr_ : 0;
      const uint16_t port = htons(socket_type_ == TCP ? target_port_ : local_udp_port_);
      // target_addr_ came from inet_pton and is already in network order; only the port needed
      // htons.
      std::memcpy(msg + 4, &addr, 4);
      std::memcpy(msg + 8, &port, 2);
      control_->SendData(msg, sizeof(msg), nullptr);
      stage_ = STAGE_RECV_HANDSHAKE;
      SOCKS_LOG(kLevelInfo, "OnSendSock5Handshake |fd:%d|type:%s|udp_port:%d|ip:%d|port:%d|", fd_.load(),
                GetSocketType(), local_udp_port_, static_cast<int>(ntohl(target_addr_)), target_port_);
      break;
    }
    default:
      break;
  }
}

void AsynTcpSocks5Socket::OnRecvSock5Handshake(const uint8_t* data, size_t len) {
  SOCKS_LOG(kLevelInfo, "OnRecvSock5Handshake |fd:%d|type:%s|stage:%s|", fd_.load(), GetSocketType(),
            GetSock5HandshakeStatus(stage_));
  switch (stage_) {
    case STAGE_RECV_INIT:
      if (len != 2) {
        SOCKS_LOG(kLevelError, "OnRecvSock5Handshake recv size not 2 |fd:%d|stage:%s|", fd_.load(),
                  GetSock5HandshakeStatus(stage_));
        return;
      }
      SOCKS_LOG(kLevelInfo, "OnRecvSock5Handshake STAGE_RECV_INIT |fd:%d|ver:%d|method:%d|", fd_.load(),
                data[0], data[1]);
      // Method 0 goes straight to the request; method 2 puts the credential exchange in between.
      if (data[1] == 0x00) {
        stage_ = STAGE_SEND_HANDSHAKE;
      } else if (data[1] == 0x02) {
        stage_ = STAGE_SEND_AUTH;
      }
      // Any other method sends nothing: the handshake time-out ends it.
      OnSendSock5Handshake();
      break;
    case STAGE_RECV_AUTH:
      if (len != 2) {
        SOCKS_LOG(kLevelError, "OnRecvSock5Handshake recv size not 2 |fd:%d|stage:%s|", fd_.load(),
                  GetSock5HandshakeStatus(stage_));
        return;
      }
      // Status 0 accepts the credentials; any other value is a refusal.
      if (data[1] == 0x00) {
        stage_ = STAGE_SEND_HANDSHAKE;
        OnSendSock5Handshake();
      } else {
        // Refused: reported once; the time-out has nothing left to report.
        CancelTimeoutTask();
        ReportConnect(false);
      }
      break;
    case STAGE_RECV_HANDSHAKE:
      OnReceiveHandshake(data, len);
      break;
    default:
      break;
  }
}

// Reads the proxy's final reply. A TCP tunnel needs only the result code and address type; a UDP
// socket also needs the relay address and port, either as four IPv4 bytes or as a name to look up.
void AsynTcpSocks5Socket::OnReceiveHandshake(const uint8_t* data, size_t len) {
  // The bytes at index 1 and 3 are read below. A shorter reply returns before the cancel, so a
  // running timer can still report the failure.
  if (len < 4) {
    SOCKS_LOG(kLevelError, "OnRecvSock5Handshake recv size < 4 |fd:%d|stage:%s|", fd_.load(),
              GetSock5HandshakeStatus(stage_));
    return;
  }
  // From here the outcome is reported in this call, whether good or bad, so the timer must not
  // report a second one.
  CancelTimeoutTask();
  const uint8_t rep = data[1];
  const uint8_t atyp = data[3];
  bool ok = rep == 0 && (atyp == 0x01 || atyp == 0x03);
  std::string relay_ip;
  uint16_t relay_port = 0;
  if (ok && socket_type_ == UDP) {
    if (atyp == 0x01) {
      // 4 leading bytes, 4 address bytes and 2 port bytes make exactly 10.
      if (len != 10) {
        SOCKS_LOG(kLevelError, "OnRecvSock5Handshake atyp == 0x01 recv size not 10 |fd:%d|stage:%s|",
                  fd_.load(), GetSock5HandshakeStatus(stage_));
        ok = false;
      } else {
        char text[32];
        std::snprintf(text, sizeof(text), "%u.%u.%u.%u", data[4], data[5], data[6], data[7]);
        relay_ip = text;
        // The port arrives high byte first: 0x1F 0x90 becomes 0x1F90, which is 8080.
        relay_port = static_cast<uint16_t>((data[8] << 8) | data[9]);
      }
    } else if (len < 5) {
      SOCKS_LOG(kLevelError, "OnRecvSock5Handshake atyp == 0x03 recv size < 5 |fd:%d|stage:%s|", fd_.load(),
                GetSock5HandshakeStatus(stage_));
      ok = false;
    } else if (len < static_cast<size_t>(data[4]) + 7) {
      SOCKS_LOG(kLevelError,
                "OnRecvSock5Handshake atyp == 0x03 recv size < 5 + hostname_size |fd:%d|stage:%s|",
                fd_.load(), GetSock5HandshakeStatus(stage_));
      ok = false;
    } else {
      // A name of 10 bytes needs 4 + 1 + 10 + 2 = 17 bytes in all, with the port at index 15 and
      // 16. The length check above covers both reads.
      const size_t n = data[4];
      const std::string name(reinterpret_cast<const char*>(data + 5), n);
      relay_port = static_cast<uint16_t>((data[5 + n] << 8) | data[6 + n]);
      SOCKS_LOG(kLevelInfo, "STAGE_RECV_HANDSHAKE hostname_str:%s, port:%d", name.c_str(), relay_port);
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_DGRAM;
      hints.ai_flags = AI_ADDRCONFIG;
      addrinfo* result = nullptr;
      // c_str() would end at an embedded zero byte and a shorter, different name would be looked
      // up; such a name is treated as unknown instead.
      const int rc = name.find('\0') == std::string::npos
                         ? getaddrinfo(name.c_str(), nullptr, &hints, &result)
                         : EAI_NONAME;
      if (rc != 0) {
        SOCKS_LOG(kLevelError, "GetAddrInfo failed|info:%s", gai_strerror(rc));
        ok = false;
      } else {
        // Takes the first result that can be written as a numeric address. The list is freed only
        // on this path, since a failed lookup returns none.
        for (addrinfo* ai = result; ai != nullptr && relay_ip.empty(); ai = ai->ai_next) {
          char host[1025];
          if (getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) == 0) {
            relay_ip = host;
          }
        }
        freeaddrinfo(result);
        if (relay_ip.empty()) {
          SOCKS_LOG(kLevelError, "GetAddrInfo ip_adress is empty");
          ok = false;
        }
      }
    }
  }
  if (ok) {
    // The relay address must be delivered and connected_ set before ReportConnect:
    // AsynUdpSocks5Socket::OnConnect checks both and closes everything if either is missing.
    if (socket_type_ == UDP) {
      if (auto socks = socks_callback_.lock()) socks->OnReceiveUDPServerInfo(relay_ip, relay_port);
    }
    stage_ = STAGE_STREAM;
    connected_ = true;
  }
  ReportConnect(ok);
  SOCKS_LOG(kLevelInfo, "OnRecvSock5Handshake |fd:%d|rep:%d|atyp:%d|ip:%s|port:%d|", fd_.load(), rep, atyp,
            relay_ip.c_str(), relay_port);
}

void AsynTcpSocks5Socket::OnConnect(long id, bool ok) {
  (void)id;
  SOCKS_LOG(kLevelInfo, "AsynTcpSocks5Socket OnConnect |fd:%d|type:%s|stage:%s|bSuccess:%d|", fd_.load(),
            GetSocketType(), GetSock5HandshakeStatus(stage_), ok);
  if (!ok) {
    CancelTimeoutTask();
    ReportConnect(false);
    return;
  }
  // The TCP connection to the proxy is up, which is not yet success for the owner; the greeting
  // goes out and the owner hears only after the final reply.
  if (stage_ == STAGE_SEND_INIT) OnSendSock5Handshake();
}

void AsynTcpSocks5Socket::OnSendEvent(long id) {
  // Before STAGE_STREAM the owner has nothing it may send, so a write event then serves the
  // handshake alone.
  if (stage_ == STAGE_STREAM && socket_type_ == TCP) {
    if (auto cb = callback_.lock()) cb->OnSendEvent(fd_);
  }
  if (id == fd_ && stage_ != STAGE_STREAM) OnSendSock5Handshake();
}

void AsynTcpSocks5Socket::OnRecvData(long id, void* data, size_t len, const sockaddr_storage& from) {
  if (stage_ != STAGE_STREAM) {
    // One read is one proxy message; nothing is reassembled or kept.
    if (len > 0) OnRecvSock5Handshake(static_cast<const uint8_t*>(data), len);
    return;
  }
  if (socket_type_ == TCP) {
    if (auto cb = callback_.lock()) cb->OnRecvData(id, data, len, from);
    return;
  }
  // After UDP ASSOCIATE the payload travels through the relay socket. Bytes on the control
  // connection are dropped, with a paced log line.
  if (PaceLog(g_udp_control_data_log, kDropLogIntervalMs, true)) {
    SOCKS_LOG(kLevelInfo, "AsynTcpSocks5Socket recv data error: |fd:%d|type:%s|recvBytes:%d|", fd_.load(),
              GetSocketType(), static_cast<int>(len));
  }
}

void AsynTcpSocks5Socket::OnClose(long id, AsynSocketError reason) {
  (void)id;
  SOCKS_LOG(kLevelInfo, "AsynTcpSocks5Socket OnClose |fd:%d|errCode:%d|", fd_.load(), reason);
  // Close sets fd_ to 0, so the descriptor is saved for the owner's callback. Closing first means
  // Connected() is already false when that callback runs.
  const int fd = fd_;
  Close();
  if (auto cb = callback_.lock()) cb->OnClose(fd, reason);
}

}  // namespace zvmorvik::network
