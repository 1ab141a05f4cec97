/*
 * Sends and receives datagrams through a SOCKS5 relay, using two sockets: relay_ carries the
 * datagrams and control_ does the TCP handshake. Connect opens the relay first, because its local
 * port goes into the request made by control_. The control connection then calls
 * OnReceiveUDPServerInfo with the relay's address, followed by OnConnect, which tells the user the
 * result. After that SendData puts a header in front of each payload and OnRecvData removes it. A
 * nonzero relay_port_ marks the relay as known, and a descriptor of 0 marks a socket as not open.
 */
#include "net/socks5/asyn_udp_socks5_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/log/zvc_log.h"
#include "net/socket/asyn_base_socket.h"
#include "net/socks5/socks5_log_pacer.h"

#define SOCKS_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik::network {
namespace {

constexpr uint64_t kSendLogIntervalMs = 10000;
constexpr uint64_t kErrorLogIntervalMs = 3000;
// Each kind of message has its own pacing state, so a frequent one does not silence the others.
// They are shared by all UDP proxy sockets in the process.
std::atomic<uint64_t> g_send_fail_log{0};
std::atomic<uint64_t> g_not_connected_log{0};
std::atomic<uint64_t> g_recv_error_log{0};
std::atomic<uint64_t> g_foreign_sender_log{0};
std::atomic<uint64_t> g_oversize_log{0};

unsigned Hex(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

AsynUdpSocks5Socket::AsynUdpSocks5Socket(std::weak_ptr<ZVCIOLooper> looper, uint8_t family,
                                         const std::string& proxyHost, int proxyPort,
                                         const std::string& userName, const std::string& password)
    : send_buffer_(kSendBufferSize),
      proxy_host_(proxyHost),
      user_name_(userName),
      password_(password),
      proxy_port_(proxyPort),
      control_(std::make_shared<AsynTcpSocks5Socket>(UDP, family, looper, proxyHost, proxyPort, userName,
                                                     password)),
      relay_(std::make_shared<AsynBaseSocket>(UDP, family, looper)),
      family_(family) {
  SOCKS_LOG(kLevelInfo, "AsynUdpSocks5Socket Construction %X |ufd:%d|tfd:%d|type:UDP|host:%s|port:%d|",
            Hex(this), relay_->GetSocketFD(), control_->SocketFD(), proxy_host_.c_str(), proxy_port_);
}

AsynUdpSocks5Socket::~AsynUdpSocks5Socket() { Close(); }

void AsynUdpSocks5Socket::SetAsynSocketCallback(std::weak_ptr<AsynSocketCallback> callback) {
  callback_ = std::move(callback);
  control_->SetAsynTcpSocks5Callback(weak_from_this());
}

// Returns a copy made under the lock, so the caller can use the text while Close or a new
// handshake changes the member.
std::string AsynUdpSocks5Socket::RelayAddress() {
  std::lock_guard<std::mutex> lock(relay_mutex_);
  return relay_addr_;
}

// Here `host` and `port` are only logged: the destination comes with each SendData. True means the
// handshake was started or is already under way; its result comes through OnConnect.
bool AsynUdpSocks5Socket::Connect(const std::string& host, int port, int timeoutMs) {
  if (connected_) {
    if (auto cb = callback_.lock()) cb->OnConnect(relay_fd_, true);
    return true;
  }
  control_->SetAsynSocketCallback(weak_from_this());
  control_->SetAsynTcpSocks5Callback(weak_from_this());
  relay_->SetAsynSocketCallback(weak_from_this());
  if (relay_fd_ == 0) {
    // Opens and registers the relay socket; its immediate OnConnect comes
    // before the control descriptor is known and is ignored.
    relay_->Connect("", 0, timeoutMs);
    // The local port exists only once the relay socket is open, and control_->Connect below needs
    // it for UDP ASSOCIATE.
    relay_fd_ = relay_->GetSocketFD();
    local_port_ = relay_->LocalPort();
  }
  if (control_fd_ == 0) {
    if (!control_->Connect("", local_port_, timeoutMs)) {
      // Without a control connection the relay is of no use. Setting relay_fd_ to 0 makes the next
      // Connect open it again.
      relay_->Close();
      relay_fd_ = 0;
      return false;
    }
    // From here on OnConnect accepts events of the control connection; while this is 0 it ignores
    // them all.
    control_fd_ = control_->SocketFD();
  }
  SOCKS_LOG(kLevelInfo, "AsynUdpSocks5Socket connect do |ufd:%d|tfd:%d|host:%s|port:%d|local_udp_port_:%d|",
            static_cast<int>(relay_fd_.load()), static_cast<int>(control_fd_.load()), host.c_str(), port,
            local_port_);
  return true;
}

namespace {

bool IsUnspecified(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(addr).sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (addr.ss_family == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr);
  }
  return false;
}

}  // namespace

void AsynUdpSocks5Socket::OnReceiveUDPServerInfo(const std::string& ip, uint32_t port) {
  SOCKS_LOG(kLevelInfo, "AsynUdpSocks5Socket OnUdpServerInfo |ufd:%d|tfd:%d|udp_ip:%s|udp_port:%d",
            static_cast<int>(relay_fd_.load()), static_cast<int>(control_fd_.load()), ip.c_str(), port);
  sockaddr_storage addr{};
  // A colon occurs in IPv6 text but not in dotted IPv4 text, so it decides the family.
  if (ip.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &in4->sin_addr);
  }
  std::string relay_ip = ip;
  if (IsUnspecified(addr)) {
    // "Any address" names the proxy itself: send to and accept from the
    // address the control connection reached.
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof(peer);
    if (::getpeername(static_cast<int>(control_fd_.load()), reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 &&
        (peer.ss_family == AF_INET || peer.ss_family == AF_INET6)) {
      char text[INET6_ADDRSTRLEN] = {0};
      if (peer.ss_family == AF_INET) {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&peer);
        // getpeername returns the port of the control connection; it is replaced with the relay
        // port from the reply.
        in4->sin_port = htons(static_cast<uint16_t>(port));
        inet_ntop(AF_INET, &in4->sin_addr, text, sizeof(text));
      } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
      }
      addr = peer;
      relay_ip = text;
      SOCKS_LOG(kLevelInfo, "AsynUdpSocks5Socket relay %s is the proxy itself: %s:%u", ip.c_str(), text, port);
    }
  }
  {
    // SendData uses the text and FromRelay the binary form. They are changed under one lock so
    // that both name the same relay.
    std::lock_guard<std::mutex> lock(relay_mutex_);
    relay_addr_ = relay_ip;
    relay_sockaddr_ = addr;
  }
  // Set after the address, because OnConnect, SendData and the header parser take a nonzero port
  // as the sign that the relay is known.
  relay_port_ = static_cast<uint16_t>(port);
}

void AsynUdpSocks5Socket::OnConnect(long id, bool ok) {
  // Both inner sockets report here, but only the control connection decides the result. The second
  // test rejects an id of 0 while no control connection is recorded.
  if (id != control_fd_ || control_fd_ == 0) return;
  bool result = false;
  if (ok) {
    connected_ = control_->Connected();
    // A handshake that succeeded but gave relay port 0 counts as a failure, as there would be
    // nowhere to send.
    result = connected_ && relay_port_ != 0;
  }
  SOCKS_LOG(kLevelInfo,
            "AsynUdpSocks5Socket OnConnect |ufd:%d|tfd:%d|connected:%d|udp_ip:%s|udp_port:%d|bSuccess:%d|"
            "bConnect:%d|",
            static_cast<int>(relay_fd_.load()), static_cast<int>(control_fd_.load()), connected_.load(),
            RelayAddress().c_str(), relay_port_.load(), ok, result);
  // Both sockets are closed before the user hears of the failure, so Connected() is already false
  // and a new Connect can start from the callback.
  if (!result) Close();
  if (auto cb = callback_.lock()) cb->OnConnect(id, result);
}

// Only events of the relay can arrive here, since the control connection passes OnSendEvent on for
// TCP tunnels alone.
void AsynUdpSocks5Socket::OnSendEvent(long id) { (void)id; }

// Address and port must both match; each side is in network byte order, so no conversion is
// needed. After Close the stored family is 0, and no IPv4 or IPv6 sender matches.
bool AsynUdpSocks5Socket::FromRelay(const sockaddr_storage& from) {
  std::lock_guard<std::mutex> lock(relay_mutex_);
  if (from.ss_family != relay_sockaddr_.ss_family) return false;
  if (from.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(from);
    const auto& b = reinterpret_cast<const sockaddr_in&>(relay_sockaddr_);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  if (from.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(relay_sockaddr_);
    return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

// Checks a relay datagram and strips its header in place: on success `data` and `len` describe the
// payload alone and `sender` is the remote host named in the header. On failure `data` and `len`
// are unchanged and the caller drops the datagram.
bool AsynUdpSocks5Socket::OnRecvParseSock5Header(void*& data, size_t& len, const sockaddr_storage& from,
                                                 sockaddr_storage& sender) {
  sender = from;
  // Only what the relay the proxy named sends is taken, and only whole
  // headers of an IPv4 sender: other address types would reach the user
  // with their header still in front of the payload.
  if (relay_port_ == 0 || !FromRelay(from)) {
    if (PaceLog(g_foreign_sender_log, kErrorLogIntervalMs, true)) {
      SOCKS_LOG(kLevelWarn, "AsynUdpSocks5Socket: datagram from an unexpected sender dropped");
    }
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The length is tested first, so bytes[3] is read only when a whole header is there.
  if (len < kHeaderSize || bytes[3] != 0x01) {
    if (PaceLog(g_recv_error_log, kErrorLogIntervalMs, false)) {
      SOCKS_LOG(kLevelError, "AsynUdpSocks5Socket: RecvBuffInternal error");
    }
    return false;
  }
  sender = sockaddr_storage{};
  auto* in4 = reinterpret_cast<sockaddr_in*>(&sender);
  in4->sin_family = AF_INET;
  // Address and port are in network order in the header and in sockaddr_in alike, so they are
  // copied as they are.
  std::memcpy(&in4->sin_addr, bytes + 4, 4);
  std::memcpy(&in4->sin_port, bytes + 8, 2);
  data = static_cast<uint8_t*>(data) + kHeaderSize;
  len -= kHeaderSize;
  return true;
}

void AsynUdpSocks5Socket::OnRecvData(long id, void* data, size_t len, const sockaddr_storage& from) {
  // The control connection shares this callback; only datagrams of the relay socket may reach the
  // header parser.
  if (id != relay_fd_ || relay_fd_ == 0) return;
  sockaddr_storage sender;
  if (!OnRecvParseSock5Header(data, len, from, sender)) return;
  if (auto cb = callback_.lock()) cb->OnRecvData(id, data, len, sender);
}

// Losing either socket ends the association, so both are closed. The user gets the relay's
// descriptor whichever one failed, and it is saved first because Close sets it to 0.
void AsynUdpSocks5Socket::OnClose(long id, AsynSocketError reason) {
  SOCKS_LOG(kLevelInfo, "AsynUdpSocks5Socket OnClose  |ufd:%d|tfd:%d|socketId:%d|errCode:%d|",
            static_cast<int>(relay_fd_.load()), static_cast<int>(control_fd_.load()), static_cast<int>(id),
            reason);
  const long relay_fd = static_cast<long>(relay_fd_.load());
  Close();
  if (auto cb = callback_.lock()) cb->OnClose(relay_fd, reason);
}

long AsynUdpSocks5Socket::SendData(const void* data, size_t len, const sockaddr* to) {
  if (!connected_) return kAsynSocketWouldBlock;
  const bool ipv4 = family_ == AF_INET;
  const size_t header = ipv4 ? kHeaderSize : 6;
  // An oversized payload is refused whole, not cut. The limit is written as a subtraction because
  // header + len could wrap around for a huge len.
  if (to == nullptr || (ipv4 && to->sa_family != AF_INET) || (!ipv4 && to->sa_family != AF_INET6) ||
      len > kSendBufferSize - header || (len > 0 && data == nullptr)) {
    if (PaceLog(g_oversize_log, kErrorLogIntervalMs, true)) {
      SOCKS_LOG(kLevelError, "AsynUdpSocks5Socket: SendData refused |len:%zu|to:%d|", len,
                to == nullptr ? -1 : to->sa_family);
    }
    return kAsynSocketOtherError;
  }
  // The one send buffer is reused for every datagram, so two overlapping SendData calls would
  // overwrite each other; the owner has to serialise them.
  uint8_t* buf = send_buffer_.data();
  buf[0] = 0x00;
  buf[1] = 0x00;
  buf[2] = 0x00;
  buf[3] = 0x01;
  size_t pos = 4;
  uint16_t port_be = 0;
  if (ipv4) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(to);
    std::memcpy(buf + pos, &in4->sin_addr, 4);
    pos += 4;
    port_be = in4->sin_port;
  } else {
    port_be = reinterpret_cast<const sockaddr_in6*>(to)->sin6_port;
  }
  std::memcpy(buf + pos, &port_be, 2);
  pos += 2;
  if (len > 0) std::memcpy(buf + pos, data, len);

  // The port is read once, so the test and the send use the same value even if Close resets the
  // member in between.
  const uint16_t relay_port = relay_port_;
  const std::string relay_addr = RelayAddress();
  if (relay_port != 0 && (!relay_addr.empty() || !proxy_host_.empty())) {
    // With no relay address stored, the proxy's own host is used as the destination.
    const std::string& dest = relay_addr.empty() ? proxy_host_ : relay_addr;
    const long sent = relay_->SendData(buf, pos + len, dest, relay_port);
    if (sent > 0) return sent;
    if (PaceLog(g_send_fail_log, kSendLogIntervalMs, true)) {
      char server_ip[INET6_ADDRSTRLEN] = "";
      inet_ntop(to->sa_family,
                ipv4 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(to)->sin_addr)
                     : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(to)->sin6_addr),
                server_ip, sizeof(server_ip));
      SOCKS_LOG(kLevelInfo,
                "AsynUdpSocks5Socket: SendData to |ufd:%d|tfd:%d|proxy.ip:%s|proxy.port:%d|server.ip:%s|"
                "server.port:%d|",
                static_cast<int>(relay_fd_.load()), static_cast<int>(control_fd_.load()), dest.c_str(),
                relay_port, server_ip, ntohs(port_be));
    }
    return sent;
  }
  if (PaceLog(g_not_connected_log, kErrorLogIntervalMs, false)) {
    SOCKS_LOG(kLevelError, "AsynUdpSocks5Socket: SendData error, socks5 not connect");
  }
  return kAsynSocketWouldBlock;
}

// Can be called again at any time: with both descriptors at 0 the inner sockets are left alone.
// They are reset last because the tests above depend on them.
bool AsynUdpSocks5Socket::Close() {
  if (relay_fd_ != 0 || control_fd_ != 0) {
    SOCKS_LOG(kLevelInfo, "AsynUdpSocks5Socket Close |ufd:%d|tfd:%d|", static_cast<int>(relay_fd_.load()),
              static_cast<int>(control_fd_.load()));
  }
  if (control_fd_ != 0) control_->Close();
  if (relay_fd_ != 0) relay_->Close();
  connected_ = false;
  // The relay's port and address are forgotten too; otherwise OnConnect could accept a later
  // handshake on the strength of the old port.
  relay_port_ = 0;
  {
    std::lock_guard<std::mutex> lock(relay_mutex_);
    relay_addr_.clear();
    relay_sockaddr_ = sockaddr_storage{};
  }
  control_fd_ = 0;
  relay_fd_ = 0;
  return true;
}

}  // namespace zvmorvik::network
