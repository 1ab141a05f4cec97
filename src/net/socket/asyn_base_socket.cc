/*
 * Drives non-blocking TCP and UDP sockets from an IO looper and turns readiness events into
 * connect, receive, send and close callbacks. Connect stores the remote address, opens a
 * descriptor of the matching family if needed and registers it; after that the looper calls the
 * Handle methods. UDP counts as connected at once, while TCP stays in kConnecting until a write
 * event, an error or a close. Failures travel as kAsynSocket codes, by which the read path chooses
 * between waiting for the next event and closing. Teardown removes the looper's entry before the
 * descriptor is closed.
 */
#include "net/socket/asyn_base_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "base/loop/io_looper.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"

#define SOCKET_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik::network {
namespace {

constexpr socklen_t kIPv4AddrLen = sizeof(sockaddr_in);   // 16
constexpr socklen_t kIPv6AddrLen = sizeof(sockaddr_in6);  // 28
constexpr uint64_t kRecvErrorLogIntervalMs = 5000;

// One time stamp for all sockets: receive errors are logged at most once
// per interval for the whole process.
std::atomic<uint64_t> g_last_recv_error_log{0};

// Interrupted and would-block leave a connection usable; for TCP, the send and receive paths clear
// connected_ on the other two codes.
long ClassifyErrno(int err) {
  switch (err) {
    case EINTR:
      return kAsynSocketInterrupted;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have one value, as on Linux, a second case label would not compile.
    case EWOULDBLOCK:
#endif
      return kAsynSocketWouldBlock;
    case ECONNRESET:
      return kAsynSocketReset;
    default:
      return kAsynSocketOtherError;
  }
}

// Parses a numeric address text into `out` (IPv6 when it holds ':').
bool ParseNumericAddress(const std::string& host, int port, sockaddr_storage* out) {
  // Filled locally and copied out only on success, so a failed parse leaves the caller's address
  // untouched.
  sockaddr_storage addr{};
  if (host.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) return false;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1) return false;
  }
  *out = addr;
  return true;
}

// Closes its descriptor when the last task holding it has run or was
// dropped.
struct DeferredClose {
  explicit DeferredClose(int descriptor) : fd(descriptor) {}
  ~DeferredClose() {
    if (close(fd) != 0) SOCKET_LOG(kLevelError, "AsynBaseSocket socket close failed|fd:%d|error:%d", fd, errno);
  }
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // in between.
  DeferredClose(const DeferredClose&) = delete;
  DeferredClose& operator=(const DeferredClose&) = delete;
  const int fd;
};

// The looper whose queued removal must come before the close: none when the
// removal already ran inline (on its own thread) or no thread serves it.
ZVCIOLooper* DeferTo(const std::shared_ptr<ZVCIOLooper>& looper) {
  // The raw pointer is valid only while the caller keeps its shared_ptr; a null result makes
  // CloseSocket close at once.
  if (!looper || looper->IsCurrentThread() || !looper->IsRunning()) return nullptr;
  return looper.get();
}

}  // namespace

AsynBaseSocket::AsynBaseSocket(SocketType type, uint8_t family, std::weak_ptr<ZVCIOLooper> looper)
    : type_(type), family_(family) {
  if (looper.lock()) {
    // Kept weakly, so a socket does not prolong the life of a looper that belongs to someone else.
    looper_ = looper;
  } else {
    own_looper_ = std::make_shared<ZVCIOLooper>("AsynBaseSocketThread", true);
    own_looper_->Start();
    // looper_ points at the private looper too, so the other methods need not tell the two cases
    // apart.
    looper_ = own_looper_;
  }
  // Only the descriptor is made here. Registration waits for Connect, because weak_from_this() is
  // empty until a shared_ptr owns the object.
  const bool new_ret = NewSocket(family_);
  const bool nonblock_ret = MakeNonblocking();
  SOCKET_LOG(kLevelInfo, "AsynBaseSocket Construction:%X |bNewRet:%d|bNoblockRet:%d|fd:%d|type:%s|",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)), new_ret, nonblock_ret, fd_.load(),
             SocketTypeName(type_));
}

AsynBaseSocket::~AsynBaseSocket() {
  const int fd = fd_;
  const bool was_registered = registered_ && fd >= 0;
  // The listener holds sockets weakly, but an entry left behind would refuse
  // the next descriptor with this number and keep a stopping looper alive.
  std::shared_ptr<ZVCIOLooper> looper = was_registered ? looper_.lock() : nullptr;
  // weak_from_this() has already expired during destruction, so the entry is named by its
  // descriptor number alone.
  if (looper) looper->RemoveIODispatcher({}, fd);
  CloseSocket(DeferTo(looper));
  // Stopped after CloseSocket, which may just have queued the deferred close on this looper. If
  // that task is dropped instead of run, DeferredClose still closes the descriptor.
  if (own_looper_) {
    own_looper_->Stop();
    own_looper_.reset();
  }
  SOCKET_LOG(kLevelInfo, "AsynBaseSocket Destruction %X",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
}

void AsynBaseSocket::SetAsynSocketCallback(std::weak_ptr<AsynSocketCallback> callback) {
  callback_ = std::move(callback);
}

bool AsynBaseSocket::NewSocket(uint8_t family) {
  CloseSocket();
  // SOCK_CLOEXEC takes effect together with the creation, leaving no gap in which another thread's
  // fork and exec could inherit the descriptor.
  fd_ = socket(family, (type_ == TCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  SOCKET_LOG(kLevelInfo, "AsynBaseSocket NewSocket done|fd:%d|error:%d|", fd_.load(), fd_.load() < 0 ? errno : 0);
  if (fd_ < 0) return false;
  family_ = family;
  // Buffer sizes are requested before any connect because TCP agrees on its window scale during
  // the handshake. The results are ignored: a refused size leaves the kernel's default, and the
  // socket still works.
  int value = static_cast<int>(recv_buf_size_);
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value));
  value = static_cast<int>(send_buf_size_);
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &value, sizeof(value));
  // No SO_NOSIGPIPE here: every send passes MSG_NOSIGNAL instead.
  if (type_ == UDP) {
    // Port 0 lets the kernel pick a free port now, so an IPv4 socket has a local port before its
    // first send.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    // Not checked: an IPv6 descriptor is bound by the kernel at its first send.
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof(any));
  } else {
    // TCP_NODELAY turns Nagle's algorithm off, so small writes are not held back to be merged with
    // later ones.
    value = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value));
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value));
  }
  // With keep-alive off the kernel sends no probes, so a peer that vanishes silently from an idle
  // TCP connection raises no event here.
  value = 0;
  setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof(value));
  return true;
}

bool AsynBaseSocket::MakeNonblocking() {
  // The read loops run until the kernel reports would-block; on a blocking descriptor the last
  // receive would stall the looper thread.
  int on = 1;
  if (fd_ < 0 || ioctl(fd_, FIONBIO, &on) != 0) {
    SOCKET_LOG(kLevelError, "AsynBaseSocket socket make nonblocking failed|fd:%d|error:%d", fd_.load(),
               errno);
    return false;
  }
  flags_ = MSG_DONTWAIT;
  return true;
}

AsynBaseSocket::AddrInfoList AsynBaseSocket::GetAddrInfo(const std::string& host, int port) {
  // The deleter, freeaddrinfo, releases the whole result chain, so callers must copy what they
  // need before the list goes out of scope.
  AddrInfoList none(nullptr, freeaddrinfo);
  if (port == 0 || host.empty()) return none;
  addrinfo hints{};
  // Either address family is welcome; the stream hint keeps the resolver from repeating each
  // address for every socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  // A name lookup can block here, on the thread that called Connect and before the connect
  // time-out has been started.
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result);
  if (rc != 0) {
    SOCKET_LOG(kLevelError, "GetAddrInfo failed|info:%s", gai_strerror(rc));
    return none;
  }
  return AddrInfoList(result, freeaddrinfo);
}

// An empty host skips the address step and reuses the stored remote address. For TCP, true means
// only that an attempt is under way; its outcome arrives through OnConnect.
bool AsynBaseSocket::Connect(const std::string& host, int port, int timeoutMs) {
  if (!host.empty()) {
    sockaddr_storage target{};
    socklen_t target_len = sizeof(sockaddr_storage);
    if (type_ == UDP) {
      // A text that does not convert must not become the all-zero address:
      // on Linux that is this host, so datagrams would reach local services.
      if (!ParseNumericAddress(host, port, &target)) {
        SOCKET_LOG(kLevelError, "AsynBaseSocket connect invalid address|type:%s|ip:%s|port:%d|",
                   SocketTypeName(type_), host.c_str(), port);
        return false;
      }
    } else {
      // Only the first result is used; the other addresses of a name are not tried.
      AddrInfoList list = GetAddrInfo(host, port);
      if (!list) {
        SOCKET_LOG(kLevelError, "GetAddrInfo failed! host:%s, port:%d", host.c_str(), port);
        return false;
      }
      if (list->ai_family == AF_UNSPEC || list->ai_addrlen > sizeof(target)) {
        SOCKET_LOG(kLevelError, "GetAddrInfo failed with AF_UNSPEC family! host:%s, port:%d",
                   host.c_str(), port);
        return false;
      }
      // Copied because the list frees its nodes at the end of this block; the length check above
      // keeps the copy inside target.
      memcpy(&target, list->ai_addr, list->ai_addrlen);
      target_len = list->ai_addrlen;
    }
    remote_addr_ = target;
    remote_len_ = target_len;
    // A descriptor is tied to one family: an AF_INET socket given "::1" is closed here, and the
    // block below opens an AF_INET6 one.
    if (remote_addr_.ss_family != family_) {
      Close();
      family_ = static_cast<uint8_t>(remote_addr_.ss_family);
    }
  }
  if (fd_ < 0) {
    NewSocket(family_);
    MakeNonblocking();
  }
  if (fd_ < 0) return false;  // no descriptor: nothing can connect

  const std::string ip = RemoteHost();
  // Already connected: no second attempt is made. The status is posted rather than reported
  // directly, with the descriptor and flag captured now, so the task reports the values of this
  // moment.
  if (connected_) {
    state_ = kConnected;
    SOCKET_LOG(kLevelError,
               "AsynBaseSocket socket connect status error |fd:%d|type:%s|connected_:%d|ip:%s|port:%d|",
               fd_.load(), SocketTypeName(type_), connected_.load(), ip.c_str(), port);
    if (auto looper = looper_.lock()) {
      std::weak_ptr<AsynBaseSocket> weak = weak_from_this();
      const long id = fd_;
      const bool ok = connected_;
      looper->PostTask(ZV_FROM_HERE, [weak, id, ok] {
        auto self = weak.lock();
        if (!self) return;
        if (auto cb = self->callback()) cb->OnConnect(id, ok);
      });
    }
    return true;
  }

  if (type_ == TCP) {
    // The kernel call and the time-out come before the registration: on
    // Linux a TCP socket that has not connected yet reads as hung up, and
    // the looper may serve the socket as soon as it is registered.
    const int rc = connect(fd_, reinterpret_cast<const sockaddr*>(&remote_addr_), remote_len_);
    SOCKET_LOG(kLevelInfo, "AsynBaseSocket socket connect do|fd:%d|type:%s|nRet:%d|ip:%s|port:%d|",
               fd_.load(), SocketTypeName(type_), rc == 0 ? 1 : 0, ip.c_str(), port);
    // Set before Register, because HandleWriteEvent reports a finished handshake only when it
    // finds kConnecting.
    state_ = kConnecting;
    CancelTimeoutTask();
    // Below 1 no timer is started, and the attempt lasts until the kernel gives up or the socket
    // is closed.
    if (timeoutMs >= 1) {
      if (auto looper = looper_.lock()) {
        std::weak_ptr<AsynBaseSocket> weak = weak_from_this();
        const int id = looper->PostPeriodTask(ZV_FROM_HERE, timeoutMs, [weak] {
          if (auto self = weak.lock()) self->OnConnectTimeout();
        }, true);
        // 0 marks "no timer" for CancelTimeoutTask, so a negative id is stored as 0 as well.
        timeout_task_ = id < 0 ? 0 : id;
      }
    }
    Register();
    return true;
  }

  Register();
  state_ = kConnected;
  connected_ = true;
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&remote_addr_);
  if (remote_addr_.ss_family == AF_INET && in4->sin_addr.s_addr == htonl(INADDR_BROADCAST)) {
    int on = 1;
    connected_ = setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) == 0;
  }
  // For UDP this callback runs inside Connect, before it returns.
  if (auto cb = callback()) cb->OnConnect(fd_, connected_);
  SOCKET_LOG(kLevelInfo, "AsynBaseSocket socket connect do |fd:%d|type:%s|connected_:%d|ip:%s|port:%d|",
             fd_.load(), SocketTypeName(type_), connected_.load(), ip.c_str(), port);
  return true;
}

void AsynBaseSocket::Register() {
  // Close clears this flag, so the next Connect registers the new descriptor.
  if (registered_) return;
  if (auto looper = looper_.lock()) {
    std::weak_ptr<AsynBaseSocket> weak = weak_from_this();
    const bool tcp = type_ == TCP;
    looper->RunTask(ZV_FROM_HERE, [weak, tcp] {
      auto self = weak.lock();
      if (!self) return;
      self->EnableEvents(kDispatcherEventRead, true);
      // For TCP, write readiness is what signals the end of the handshake; UDP has none to wait
      // for.
      if (tcp) self->EnableEvents(kDispatcherEventWrite, true);
    });
    looper->AddIODispatcher(std::weak_ptr<ZVCIOEventDispatcher>(weak_from_this()));
  }
  // Counts as registered even when the looper was gone.
  registered_ = true;
}

void AsynBaseSocket::OnConnectTimeout() {
  SOCKET_LOG(kLevelError, "AsynBaseSocket socket connect timeout|fd:%d|type:%s|", fd_.load(),
             SocketTypeName(type_));
  // The descriptor stays open and the state stays kConnecting. Unless the callback closes the
  // socket, a handshake that completes later is still reported by HandleWriteEvent.
  if (auto cb = callback()) cb->OnConnect(fd_, false);
  CancelTimeoutTask();
}

void AsynBaseSocket::CancelTimeoutTask() {
  // The exchange hands the id to a single caller, so repeated or simultaneous calls cancel a timer
  // once.
  const int32_t id = timeout_task_.exchange(0);
  if (id == 0) return;
  if (auto looper = looper_.lock()) looper->CancelPeriodTask(id);
}

long AsynBaseSocket::SendData(const void* data, size_t len, const sockaddr* to) {
  // Before the connection is up, callers get the same answer as for a full send buffer: try again
  // later.
  if (!connected_) return kAsynSocketWouldBlock;
  ssize_t n;
  if (type_ == UDP) {
    const sockaddr* dest = to ? to : reinterpret_cast<const sockaddr*>(&remote_addr_);
    // The length follows the socket's family, 16 bytes for IPv4 and 28 otherwise, so `to` must
    // point to an address of that family.
    const socklen_t dest_len = family_ == AF_INET ? kIPv4AddrLen : kIPv6AddrLen;
    n = sendto(fd_, data, len, flags_ | MSG_NOSIGNAL, dest, dest_len);
  } else {
    n = send(fd_, data, len, flags_ | MSG_NOSIGNAL);
  }
  // On TCP this can be less than len; the caller has to send the rest itself.
  if (n >= 0) return n;
  const long code = ClassifyErrno(errno);
  if (type_ == TCP) {
    if (code == kAsynSocketOtherError || code == kAsynSocketReset) connected_ = false;
    // HandleWriteEvent switches write interest off, so it is switched on again here; OnSendEvent
    // then tells the owner when to retry.
    if (code == kAsynSocketInterrupted || code == kAsynSocketWouldBlock) {
      if (auto looper = looper_.lock()) {
        std::weak_ptr<AsynBaseSocket> weak = weak_from_this();
        looper->RunTask(ZV_FROM_HERE, [weak] {
          if (auto self = weak.lock()) self->EnableEvents(kDispatcherEventWrite, true);
        });
      }
    }
  }
  return code;
}

long AsynBaseSocket::SendData(const void* data, size_t len, const std::string& ip, uint16_t port) {
  sockaddr_storage dest{};
  if (family_ == AF_INET || family_ == AF_INET6) {
    const bool v6 = ip.find(':') != std::string::npos;
    // "::1" on an AF_INET socket is refused here, as the send would take only 16 bytes of the
    // address.
    if (v6 != (family_ == AF_INET6) || !ParseNumericAddress(ip, port, &dest)) {
      SOCKET_LOG(kLevelError, "AsynBaseSocket send invalid address|fd:%d|ip:%s|port:%d|", fd_.load(),
                 ip.c_str(), port);
      return kAsynSocketOtherError;
    }
  }
  // On TCP the address has been checked but plays no part in the send.
  return SendData(data, len, reinterpret_cast<const sockaddr*>(&dest));
}

// 0 means the peer ended the stream on TCP, but merely an empty datagram on UDP. A non-null `from`
// needs room for 28 bytes on an IPv6 socket.
long AsynBaseSocket::RecvData(void* buf, size_t len, sockaddr* from) {
  if (!connected_) return kAsynSocketWouldBlock;
  ssize_t n;
  if (type_ == UDP) {
    socklen_t addr_len = kIPv4AddrLen;
    if (family_ == AF_INET6) {
      addr_len = kIPv6AddrLen;
    } else if (family_ != AF_INET) {
      SOCKET_LOG(kLevelError, "AsynBaseSocket: unknown address family with %d", family_.load());
    }
    n = recvfrom(fd_, buf, len, flags_, from ? from : reinterpret_cast<sockaddr*>(&last_src_addr_),
                 &addr_len);
  } else {
    n = recv(fd_, buf, len, flags_);
  }
  if (n >= 0) return n;
  return RecvError(errno);
}

long AsynBaseSocket::RecvError(int err) {
  const long code = ClassifyErrno(err);
  if (type_ == TCP && (code == kAsynSocketOtherError || code == kAsynSocketReset)) {
    connected_ = false;
  }
  // Would-block is the normal end of a read loop, so it is not logged.
  if (code == kAsynSocketWouldBlock) return code;
  const uint64_t now = zvf_gettickcount();
  uint64_t last = g_last_recv_error_log.load();
  // With a last stamp of 10000, an error at 14000 stays silent and one at 15001 is logged. If two
  // threads read the same stamp, the exchange lets only one of them log.
  if (now - last > kRecvErrorLogIntervalMs &&
      g_last_recv_error_log.compare_exchange_strong(last, now)) {
    SOCKET_LOG(kLevelInfo, "AsynBaseSocket socket recv packet error|fd:%d|type:%s|error:%d|result_err:%d|",
               fd_.load(), SocketTypeName(type_), err, static_cast<int>(code));
  }
  return code;
}

long AsynBaseSocket::RecvDatagrams() {
  mmsghdr messages[kRecvBatch];
  iovec vectors[kRecvBatch];
  sockaddr_storage sources[kRecvBatch];
  const socklen_t addr_len = family_ == AF_INET6 ? kIPv6AddrLen : kIPv4AddrLen;
  if (family_ != AF_INET && family_ != AF_INET6) {
    SOCKET_LOG(kLevelError, "AsynBaseSocket: unknown address family with %d", family_.load());
  }
  for (;;) {
    if (!connected_) return kAsynSocketWouldBlock;
    // The headers are rebuilt for each round because the kernel overwrites the name lengths and
    // message sizes.
    for (size_t i = 0; i < kRecvBatch; ++i) {
      // Slot 2, for example, starts at byte 131072. Each slot is larger than the 65535 bytes an
      // ordinary IP packet can hold, so such datagrams are not cut.
      vectors[i].iov_base = recv_buffer_.get() + i * kRecvBufferSize;
      vectors[i].iov_len = kRecvBufferSize;
      sources[i] = sockaddr_storage{};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &sources[i];
      messages[i].msg_hdr.msg_namelen = addr_len;
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // Without a wait the kernel takes datagrams until it has no more or the
    // batch is full: a short batch says the queue is empty, so a wake-up
    // with one datagram costs one call, not a second one that finds nothing.
    const int n = recvmmsg(fd_, messages, kRecvBatch, flags_, nullptr);
    if (n < 0) return RecvError(errno);
    for (int i = 0; i < n; ++i) {
      // An empty datagram closes nothing.
      if (messages[i].msg_len == 0) continue;
      if (auto cb = callback()) {
        cb->OnRecvData(fd_, vectors[i].iov_base, messages[i].msg_len, sources[i]);
      }
      // The rest of the batch is dropped. HandleReadEvent checks fd_ before it looks at this
      // value.
      if (fd_ < 0) return 1;  // the callback closed the socket
    }
    // With 11 datagrams queued, the first call takes 8 and the second 3, which ends the loop
    // without a third call.
    if (static_cast<size_t>(n) < kRecvBatch) return kAsynSocketWouldBlock;
  }
}

long AsynBaseSocket::ReadStream() {
  for (;;) {
    sockaddr_storage source{};
    // The TCP branch of RecvData fills in no source, so OnRecvData gets a zeroed address for
    // stream data.
    const long n = RecvData(recv_buffer_.get(), kRecvBufferSize, reinterpret_cast<sockaddr*>(&source));
    if (n <= 0) return n;
    // The next round overwrites this buffer, so a callback that needs the bytes later must copy
    // them.
    if (auto cb = callback()) cb->OnRecvData(fd_, recv_buffer_.get(), static_cast<size_t>(n), source);
    if (fd_ < 0) return n;  // the callback closed the socket
  }
}

void AsynBaseSocket::HandleReadEvent() {
  // Allocated at the first read event and then kept: 524288 bytes for UDP, 65536 for TCP. If the
  // allocation fails, the event is left unread and the socket stays open.
  const size_t buffer_size = type_ == UDP ? kRecvBatch * kRecvBufferSize : kRecvBufferSize;
  if (!recv_buffer_) {
    recv_buffer_.reset(new (std::nothrow) uint8_t[buffer_size]);
    if (!recv_buffer_) {
      SOCKET_LOG(kLevelError, "AsynBaseSocket: alloc buffer failed  |fd:%d|type:%s|", fd_.load(),
                 SocketTypeName(type_));
      return;
    }
  }
  if (fd_ < 0) return;
  long n;
  if (type_ == UDP) {
    n = RecvDatagrams();
    if (fd_ < 0) return;
  } else {
    n = ReadStream();
    if (fd_ < 0) return;
  }
  // Saved because Close sets fd_ to -1, while OnClose should still name the old descriptor.
  const long id = fd_;
  if (n == 0) {
    SOCKET_LOG(kLevelError, "AsynBaseSocket HandleReadEvent socket passive close|fd:%d|type:%s|",
               fd_.load(), SocketTypeName(type_));
    // Closed before the callback, so OnClose finds the socket idle and can call Connect again from
    // inside it.
    Close();
    if (auto cb = callback()) cb->OnClose(id, kAsynSocketReset);
    return;
  }
  if (n == kAsynSocketInterrupted || n == kAsynSocketWouldBlock) return;
  SOCKET_LOG(kLevelError, "AsynBaseSocket HandleReadEvent error|fd:%d|type:%s|recvBytes:%d|", fd_.load(),
             SocketTypeName(type_), static_cast<int>(n));
  Close();
  if (auto cb = callback()) cb->OnClose(id, kAsynSocketOtherError);
}

void AsynBaseSocket::HandleWriteEvent() {
  // The first write event during kConnecting is taken as the end of the handshake.
  if (state_ == kConnecting && type_ == TCP && fd_ >= 0) {
    CancelTimeoutTask();
    connected_ = true;
    state_ = kConnected;
    SOCKET_LOG(kLevelInfo, "AsynBaseSocket::HandleWriteEvent-HandleConnectEvent |fd:%d|type:%s|connected_:%d|",
               fd_.load(), SocketTypeName(type_), connected_.load());
    if (auto cb = callback()) cb->OnConnect(fd_, true);
  }
  // Tested again because OnConnect may have closed the socket.
  if (connected_) {
    // An idle socket is nearly always writable, so the interest is dropped once served. This must
    // precede the callback: a send inside OnSendEvent that fills the buffer enables it again, and
    // disabling afterwards would undo that.
    DisableEvents(kDispatcherEventWrite, true);
    if (auto cb = callback()) cb->OnSendEvent(fd_);
  }
}

void AsynBaseSocket::HandleError(int error) {
  SOCKET_LOG(kLevelError, "AsynBaseSocket::HandleError |fd:%d|type:%s|err:%d", fd_.load(),
             SocketTypeName(type_), error);
  const long id = fd_;
  // A failed TCP attempt produces two callbacks, OnConnect with false and then OnClose.
  if (state_ == kConnecting && type_ == TCP) {
    CancelTimeoutTask();
    SOCKET_LOG(kLevelInfo, "AsynBaseSocket::HandleError-HandleConnectEvent |fd:%d|type:%s|err:%d",
               fd_.load(), SocketTypeName(type_), error);
    connected_ = false;
    state_ = kIdle;
    if (auto cb = callback()) cb->OnConnect(id, false);
  }
  // Does nothing if the OnConnect callback has already closed the socket; OnClose follows either
  // way.
  Close();
  if (auto cb = callback()) cb->OnClose(id, kAsynSocketOtherError);
}

void AsynBaseSocket::HandleEof() {
  SOCKET_LOG(kLevelError, "AsynBaseSocket::HandleEof |fd:%d|type:%s|", fd_.load(), SocketTypeName(type_));
  const long id = fd_;
  if (state_ == kConnecting && type_ == TCP) {
    if (auto cb = callback()) cb->OnConnect(id, false);
  }
  // Close also cancels a connect timer that is still pending.
  Close();
  if (auto cb = callback()) cb->OnClose(id, kAsynSocketOtherError);
}

bool AsynBaseSocket::Close() {
  if (fd_ < 0) return true;
  SOCKET_LOG(kLevelInfo, "AsynBaseSocket::Close done |fd:%d|type:%s|", fd_.load(), SocketTypeName(type_));
  if (registered_) {
    if (auto looper = looper_.lock()) {
      std::weak_ptr<AsynBaseSocket> weak = weak_from_this();
      looper->RunTask(ZV_FROM_HERE, [weak] {
        if (auto self = weak.lock()) {
          self->DisableEvents(kDispatcherEventRead | kDispatcherEventWrite, true);
        }
      });
      // The removal is requested before the close; otherwise the kernel could give the number to a
      // new descriptor while the looper still has the old entry.
      looper->RemoveIODispatcher(std::weak_ptr<ZVCIOEventDispatcher>(weak_from_this()), fd_);
      registered_ = false;
      return CloseSocket(DeferTo(looper));
    }
    registered_ = false;
  }
  return CloseSocket();
}

bool AsynBaseSocket::CloseSocket(ZVCIOLooper* after_removal) {
  // Comes before the descriptor check, so a pending timer is cancelled even when nothing is open.
  CancelTimeoutTask();
  if (fd_ < 0) return true;
  SOCKET_LOG(kLevelInfo, "AsynBaseSocket socket close done|fd:%d|", fd_.load());
  connected_ = false;
  bool ok = true;
  if (after_removal) {
    auto closer = std::make_shared<DeferredClose>(fd_);
    // The empty task only carries the closer; destroying it closes the descriptor. The caller gets
    // true at once, and a later failure is only logged.
    after_removal->PostTaskInternal(ZV_FROM_HERE, [closer] {}, true);
  } else {
    ok = close(fd_) == 0;
    if (!ok) SOCKET_LOG(kLevelError, "AsynBaseSocket socket close failed|fd:%d|error:%d", fd_.load(), errno);
  }
  // Set even while the real close is still queued, because the read loops and Close take a
  // negative value as closed.
  fd_ = -1;
  state_ = kIdle;
  return ok;
}

std::string AsynBaseSocket::GetAddrHost(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!addr) return "";
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof(text));
  } else if (addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text,
              sizeof(text));
  }
  // A family other than IPv4 or IPv6 leaves the text empty, as for RemoteHost before an address
  // was stored.
  return text;
}

uint16_t AsynBaseSocket::GetAddrPort(const sockaddr* addr) {
  if (!addr) return 0;
  if (addr->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  if (addr->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  }
  return 0;
}

std::string AsynBaseSocket::RemoteHost() const {
  return GetAddrHost(reinterpret_cast<const sockaddr*>(&remote_addr_));
}

uint16_t AsynBaseSocket::RemotePort() const {
  return GetAddrPort(reinterpret_cast<const sockaddr*>(&remote_addr_));
}

std::string AsynBaseSocket::LocalHost() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    SOCKET_LOG(kLevelError, "AsynBaseSocket socket get local host failed|fd:%d|error:%d", fd_.load(), errno);
    return "";
  }
  return GetAddrHost(reinterpret_cast<const sockaddr*>(&addr));
}

uint16_t AsynBaseSocket::LocalPort() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    SOCKET_LOG(kLevelError, "AsynBaseSocket socket get local port failed|fd:%d|error:%d", fd_.load(), errno);
    return 0;
  }
  return GetAddrPort(reinterpret_cast<const sockaddr*>(&addr));
}

int64_t AsynBaseSocket::SendBufSize() {
  int value = 0;
  socklen_t len = sizeof(value);
  // Linux doubles the requested size for its own bookkeeping, so this can differ from what
  // NewSocket asked for. If the query fails, the last stored value is returned.
  if (getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &value, &len) == 0) send_buf_size_ = value;
  return send_buf_size_;
}

int64_t AsynBaseSocket::RecvBufSize() {
  int value = 0;
  socklen_t len = sizeof(value);
  if (getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &value, &len) == 0) recv_buf_size_ = value;
  return recv_buf_size_;
}

int64_t AsynBaseSocket::UnsentSize() const {
  int value = 0;
  // For TCP this includes bytes already sent but not yet acknowledged by the peer.
  return ioctl(fd_, SIOCOUTQ, &value) == 0 ? value : 0;
}

int64_t AsynBaseSocket::UnrecvSize() const {
  int value = 0;
  // For UDP Linux reports only the size of the next datagram, not the sum of all that are queued.
  return ioctl(fd_, FIONREAD, &value) == 0 ? value : 0;
}

}  // namespace zvmorvik::network
