/*
 * Runs non-blocking listeners and connections through one class, whose role_ decides what a read
 * event means. Public calls hand work on the descriptor and the queues to the looper, so those
 * fields need no lock; the delegate pointer has its own mutex. A listener's read event accepts
 * waiting clients, wraps them in new sockets and gives them to the delegate. On a connection,
 * queued reads and writes are pumped at once and again on later events, until the kernel has
 * nothing more to give or take. A live socket closes through closeWithError, which resets the
 * state before telling the delegate.
 */
#include "platform/async_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "base/loop/location.h"

namespace kivo::platform {
namespace {

// Tested after a chunk is appended, so held_ can pass this mark by just under one 4096-byte chunk.
constexpr size_t kMaxHeldBytes = 1 << 20;

std::string ErrnoText(int err) { return std::string(std::strerror(err)) + " (" + std::to_string(err) + ")"; }

}  // namespace

std::shared_ptr<ZVAsyncSocket> ZVAsyncSocket::Create(std::weak_ptr<ZVAsyncSocketDelegate> delegate,
                                                     std::shared_ptr<zvmorvik::ZVCIOLooper> looper) {
  // make_shared needs a public constructor; the Passkey argument steers creation through here, so
  // a shared_ptr owns the object, as weak_from_this and shared_from_this require.
  return std::make_shared<ZVAsyncSocket>(Passkey{}, std::move(delegate), std::move(looper));
}

ZVAsyncSocket::ZVAsyncSocket(Passkey, std::weak_ptr<ZVAsyncSocketDelegate> delegate,
                             std::shared_ptr<zvmorvik::ZVCIOLooper> looper)
    : looper_(std::move(looper)), delegate_(std::move(delegate)), expectedUid_(getuid()) {}

ZVAsyncSocket::~ZVAsyncSocket() {
  if (fd_ >= 0) {
    // weak_from_this() has already expired in a destructor, so an empty pointer goes with the
    // descriptor. The delegate is not told of this close.
    if (looper_) looper_->RemoveIODispatcher({}, fd_);
    close(fd_);
  }
  if (!unlinkPath_.empty()) unlink(unlinkPath_.c_str());
}

void ZVAsyncSocket::setDelegate(std::weak_ptr<ZVAsyncSocketDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<ZVAsyncSocketDelegate> ZVAsyncSocket::delegate() {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  // Returns a strong pointer and releases the mutex, so callers run the callback unlocked and a
  // delegate may call setDelegate from inside it.
  return delegate_.lock();
}

void ZVAsyncSocket::setRequireSameUserPeer(bool require) { requireSameUser_.store(require); }
void ZVAsyncSocket::setExpectedPeerUid(uid_t uid) { expectedUid_.store(uid); }

void ZVAsyncSocket::runOnLooper(std::function<void()> task) {
  std::weak_ptr<ZVAsyncSocket> weak = weak_from_this();
  looper_->RunTask(ZV_FROM_HERE, [weak, task = std::move(task)] {
    // Holding self for the length of the task keeps the raw `this` captured by the callers'
    // lambdas valid; if the socket is already gone, the task is skipped.
    if (auto self = weak.lock()) task();
  });
}

void ZVAsyncSocket::performBlock(const std::function<void(int fd)>& block) {
  // Waiting here on the looper's own thread would block the very thread that has to run the task.
  if (looper_->IsCurrentThread()) {
    block(fd_);
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::weak_ptr<ZVAsyncSocket> weak = weak_from_this();
  looper_->PostTask(ZV_FROM_HERE, [weak, block, done] {
    if (auto self = weak.lock()) block(self->fd_);
    done->set_value();
  });
  // A task dropped by a stopped looper breaks the promise, which ends the wait.
  finished.wait();
}

// Takes over `fd`: it is closed here on failure and belongs to fd_ on success.
bool ZVAsyncSocket::listenOn(int fd, const void* addr, size_t addrLen, std::string* error) {
  if (bind(fd, static_cast<const sockaddr*>(addr), static_cast<socklen_t>(addrLen)) != 0 || listen(fd, 8) != 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    close(fd);
    if (error) *error = ErrnoText(err);
    return false;
  }
  bool ok = false;
  std::weak_ptr<ZVAsyncSocket> weak = weak_from_this();
  performBlock([&](int) {
    // The descriptor, role and read interest are set before registration, so the first event finds
    // them in place.
    fd_ = fd;
    role_ = Role::kListening;
    EnableEvents(zvmorvik::kDispatcherEventRead, false);
    looper_->AddIODispatcher(std::weak_ptr<zvmorvik::ZVCIOEventDispatcher>(weak));
    ok = true;
  });
  if (!ok) {
    close(fd);
    if (error) *error = "socket queue stopped";
  }
  return ok;
}

bool ZVAsyncSocket::acceptOnUrl(const std::string& path, std::string* error) {
  sockaddr_un addr{};
  // sun_path must also hold the terminating NUL: with Linux's 108 bytes, a path of 107 fits and
  // one of 108 is refused. The copy below takes size() + 1 bytes for that reason.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    if (error) *error = "socket path too long";
    return false;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = ErrnoText(errno);
    return false;
  }
  // bind() fails with EADDRINUSE if the name already exists, even when no process listens on it
  // any more.
  unlink(path.c_str());
  if (!listenOn(fd, &addr, sizeof(addr), error)) return false;
  performBlock([&](int) {
    unixDomain_ = true;
    unlinkPath_ = path;
  });
  return true;
}

bool ZVAsyncSocket::acceptOnInterface(const std::string& interface, uint16_t port, std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, interface.c_str(), &addr.sin_addr) != 1) {
    if (error) *error = "invalid interface " + interface;
    return false;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = ErrnoText(errno);
    return false;
  }
  const int on = 1;
  // Must precede bind(): it allows listening again on a port whose old connections are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  return listenOn(fd, &addr, sizeof(addr), error);
}

uint16_t ZVAsyncSocket::localPort() {
  uint16_t port = 0;
  performBlock([&](int fd) {
    if (fd < 0 || unixDomain_) return;
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    // Asking the kernel gives the real port even after listening on port 0. The family test also
    // yields 0 for accepted Unix-domain sockets, whose own unixDomain_ stays false.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET) {
      port = ntohs(addr.sin_port);
    }
  });
  return port;
}

bool ZVAsyncSocket::isConnected() {
  bool connected = false;
  performBlock([&](int fd) { connected = fd >= 0 && role_ == Role::kConnected; });
  return connected;
}

bool ZVAsyncSocket::isListening() {
  bool listening = false;
  performBlock([&](int fd) { listening = fd >= 0 && role_ == Role::kListening; });
  return listening;
}

// Runs on the looper thread and takes ownership of `fd`. Read interest starts at once, so data or
// a close arriving before the first queued read is noticed.
void ZVAsyncSocket::adoptConnected(int fd) {
  fd_ = fd;
  role_ = Role::kConnected;
  EnableEvents(zvmorvik::kDispatcherEventRead, false);
  looper_->AddIODispatcher(std::weak_ptr<zvmorvik::ZVCIOEventDispatcher>(weak_from_this()));
}

void ZVAsyncSocket::readDataToLength(size_t length, long tag) {
  if (length == 0) return;
  runOnLooper([this, length, tag] {
    reads_.push_back(Read{length, tag, nullptr, 0});
    // Pumped without waiting for an event, since held_ may already contain the bytes.
    pumpReads();
  });
}

void ZVAsyncSocket::writeData(std::vector<uint8_t> data, long tag) {
  // Shared so that copying the task does not copy the bytes.
  auto shared = std::make_shared<std::vector<uint8_t>>(std::move(data));
  runOnLooper([this, shared, tag] {
    // Such a write is dropped silently: socketDidWriteData is not called for it.
    if (fd_ < 0 || role_ != Role::kConnected || shared->empty()) return;
    writes_.push_back(Write{std::move(*shared), 0, tag});
    pumpWrites();
  });
}

void ZVAsyncSocket::disconnect() {
  runOnLooper([this] { closeWithError(""); });
}

void ZVAsyncSocket::disconnectAfterWriting() {
  // Held strongly: an owner may drop the socket right after asking.
  std::shared_ptr<ZVAsyncSocket> self = shared_from_this();
  looper_->RunTask(ZV_FROM_HERE, [this, self] {
    if (writes_.empty()) {
      closeWithError("");
    } else {
      // pumpWrites closes once the queue is empty, so writes added before then are still sent.
      disconnectWhenWritten_ = true;
    }
  });
}

void ZVAsyncSocket::acceptPending() {
  for (;;) {
    const int client = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Usually EAGAIN, meaning no client is waiting; other failures also just end this round and
    // leave the listener open.
    if (client < 0) return;
    if (unixDomain_ && requireSameUser_.load()) {
      ucred cred{};
      socklen_t len = sizeof(cred);
      // The credentials are those the kernel recorded at connect time. A refused client is closed
      // before a socket object or delegate call exists for it.
      if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != expectedUid_.load()) {
        zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "refused a peer of another user (uid %u)",
                static_cast<unsigned>(cred.uid));
        close(client);
        continue;
      }
    }
    auto accepted = Create(delegate(), looper_);
    {
      // The mutex guards the listener's delegate_; the new socket is not yet visible to other
      // threads.
      std::lock_guard<std::mutex> lock(delegateMutex_);
      accepted->delegate_ = delegate_;
    }
    accepted->adoptConnected(client);
    // The local reference ends with this pass, so the delegate must keep newSocket for the
    // connection to live on.
    if (auto d = delegate()) d->socketDidAcceptNewSocket(this, accepted);
    if (fd_ < 0) return;
  }
}

void ZVAsyncSocket::HandleReadEvent() {
  // A delegate callback may drop the owner's last reference; this one keeps the object alive until
  // return.
  auto keep = shared_from_this();
  if (role_ == Role::kListening) {
    acceptPending();
    return;
  }
  if (role_ != Role::kConnected || fd_ < 0) return;
  if (!reads_.empty()) {
    pumpReads();
    return;
  }
  // Nothing asked for: hold what arrives (bounded) so a close is still seen.
  uint8_t chunk[4096];
  const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
  if (n > 0) {
    held_.insert(held_.end(), chunk, chunk + n);
    updateReadInterest();
  } else if (n == 0) {
    closeWithError("Socket closed by remote peer");
  } else if (errno != EAGAIN && errno != EINTR) {
    closeWithError(ErrnoText(errno));
  }
}

void ZVAsyncSocket::pumpReads() {
  auto keep = shared_from_this();
  while (!reads_.empty() && fd_ >= 0) {
    Read& read = reads_.front();
    // Allocated only when the read reaches the front, so reads waiting behind it cost no buffer
    // memory.
    if (!read.buffer) read.buffer = std::make_shared<std::vector<uint8_t>>(read.length);
    if (!held_.empty()) {
      // Held bytes arrived first, so they go first. With 10 held, a read of 4 leaves 6; a
      // following read of 8 takes those 6 and receives 2 more.
      const size_t take = std::min(held_.size(), read.length - read.filled);
      std::memcpy(read.buffer->data() + read.filled, held_.data(), take);
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(take));
      read.filled += take;
    }
    while (read.filled < read.length) {
      // Never asks for more than this read lacks, so the next read's bytes stay in the kernel.
      const ssize_t n = recv(fd_, read.buffer->data() + read.filled, read.length - read.filled, 0);
      if (n > 0) {
        read.filled += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) {
        closeWithError("Socket closed by remote peer");
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The partly filled read stays at the front, and `filled` tells the next event where to
        // continue.
        updateReadInterest();
        return;
      }
      closeWithError(ErrnoText(errno));
      return;
    }
    // Taken off the queue before the callback, which may queue more reads or close the socket and
    // so change reads_.
    Read done = std::move(reads_.front());
    reads_.pop_front();
    if (auto d = delegate()) d->socketDidReadData(this, std::move(done.buffer), done.tag);
  }
  updateReadInterest();
}

void ZVAsyncSocket::updateReadInterest() {
  if (fd_ < 0 || role_ != Role::kConnected) return;
  // While paused, new bytes stay in the kernel's buffer, which in time holds the sender back. A
  // queued read lifts the pause even if held_ is full.
  if (reads_.empty() && held_.size() >= kMaxHeldBytes) {
    DisableEvents(zvmorvik::kDispatcherEventRead, true);
  } else {
    EnableEvents(zvmorvik::kDispatcherEventRead, true);
  }
}

void ZVAsyncSocket::pumpWrites() {
  auto keep = shared_from_this();
  while (!writes_.empty() && fd_ >= 0) {
    Write& write = writes_.front();
    // MSG_NOSIGNAL turns a write to a vanished peer into EPIPE; otherwise SIGPIPE would by default
    // end the process.
    const ssize_t n =
        send(fd_, write.data.data() + write.sent, write.data.size() - write.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        EnableEvents(zvmorvik::kDispatcherEventWrite, true);
        return;
      }
      closeWithError(ErrnoText(errno));
      return;
    }
    write.sent += static_cast<size_t>(n);
    // After a partial send the rest is tried at once: if 6000 of 10000 bytes went out, the next
    // call offers 4000 from offset 6000.
    if (write.sent < write.data.size()) continue;
    // Copied because `write` refers to the element that pop_front destroys.
    const long tag = write.tag;
    writes_.pop_front();
    if (auto d = delegate()) d->socketDidWriteData(this, tag);
  }
  if (fd_ < 0) return;
  // An idle socket is nearly always writable, so leaving this on could bring events with nothing
  // to send.
  DisableEvents(zvmorvik::kDispatcherEventWrite, true);
  if (disconnectWhenWritten_) closeWithError("");
}

void ZVAsyncSocket::HandleWriteEvent() { pumpWrites(); }

void ZVAsyncSocket::HandleError(int error) { closeWithError(ErrnoText(error)); }

void ZVAsyncSocket::HandleEof() {
  auto keep = shared_from_this();
  // Read what is still queued in the kernel before reporting the close.
  if (role_ == Role::kConnected && !reads_.empty()) pumpReads();
  // pumpReads may already have closed the socket; this covers the case where the reads completed
  // first or none were queued.
  if (fd_ >= 0) closeWithError("Socket closed by remote peer");
}

void ZVAsyncSocket::closeWithError(const std::string& error) {
  // Makes a repeated close harmless, so the delegate hears of one disconnect per connection.
  if (fd_ < 0) return;
  auto keep = shared_from_this();
  // Interest and registration go before close(), because the kernel may give the same number to
  // the next descriptor opened.
  DisableEvents(zvmorvik::kDispatcherEventRead | zvmorvik::kDispatcherEventWrite, true);
  looper_->RemoveIODispatcher(std::weak_ptr<zvmorvik::ZVCIOEventDispatcher>(weak_from_this()), fd_);
  close(fd_);
  fd_ = -1;
  role_ = Role::kNone;
  // Unfinished reads and writes get no callback of their own; the disconnect is their only sign.
  reads_.clear();
  writes_.clear();
  held_.clear();
  disconnectWhenWritten_ = false;
  if (!unlinkPath_.empty()) {
    unlink(unlinkPath_.c_str());
    unlinkPath_.clear();
  }
  // Comes last, so the delegate sees a socket that is already closed and may release it.
  if (auto d = delegate()) d->socketDidDisconnect(this, error);
}

}  // namespace kivo::platform
