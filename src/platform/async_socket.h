// ZVAsyncSocket: a stream socket served by an IO looper (the "socket
// queue"): listening on a Unix-domain path or on an interface and port,
// accepting, exact-length reads that hand over the bytes together with their
// memory owner, tagged writes in order, and disconnecting at once or after
// the pending writes.
//
// Threading: every public method may be called from any thread; the work
// runs on the looper. Delegate calls run on the looper thread, the delegate
// held weakly. An accepted socket shares the listener's delegate and looper.
// The owner keeps the socket in a shared_ptr; disconnect() before dropping it
// so the looper can stop.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/loop/io_event_dispatcher.h"

namespace zvmorvik {
class ZVCIOLooper;
}

namespace kivo::platform {

class ZVAsyncSocket;

// Keeps the bytes of a read alive; the read's bytes are the whole vector.
using ZVMemoryOwner = std::shared_ptr<std::vector<uint8_t>>;

class ZVAsyncSocketDelegate {
 public:
  virtual ~ZVAsyncSocketDelegate() = default;
  virtual void socketDidAcceptNewSocket(ZVAsyncSocket* /*sock*/, const std::shared_ptr<ZVAsyncSocket>& /*newSocket*/) {}
  virtual void socketDidReadData(ZVAsyncSocket* /*sock*/, ZVMemoryOwner /*data*/, long /*tag*/) {}
  virtual void socketDidWriteData(ZVAsyncSocket* /*sock*/, long /*tag*/) {}
  // `error` is empty for a disconnect asked for by the owner.
  virtual void socketDidDisconnect(ZVAsyncSocket* /*sock*/, const std::string& /*error*/) {}
};

class ZVAsyncSocket : public zvmorvik::ZVCIOEventDispatcher, public std::enable_shared_from_this<ZVAsyncSocket> {
  struct Passkey {};

 public:
  static std::shared_ptr<ZVAsyncSocket> Create(std::weak_ptr<ZVAsyncSocketDelegate> delegate,
                                               std::shared_ptr<zvmorvik::ZVCIOLooper> looper);
  ZVAsyncSocket(Passkey, std::weak_ptr<ZVAsyncSocketDelegate> delegate, std::shared_ptr<zvmorvik::ZVCIOLooper> looper);
  ~ZVAsyncSocket() override;

  void setDelegate(std::weak_ptr<ZVAsyncSocketDelegate> delegate);
  const std::shared_ptr<zvmorvik::ZVCIOLooper>& looper() const { return looper_; }

  // Accepted Unix-domain peers must run as this user (checked with the
  // peer's credentials; others are closed at once with a log line). On by
  // default; TCP peers carry no credentials and are not checked.
  void setRequireSameUserPeer(bool require);
  // The uid peers must have (default: this process's uid).
  void setExpectedPeerUid(uid_t uid);

  // Listens on `path` (a file left there earlier is removed first). False
  // with `error` filled on failure.
  bool acceptOnUrl(const std::string& path, std::string* error);
  // Listens on `interface` (numeric IPv4) and `port`.
  bool acceptOnInterface(const std::string& interface, uint16_t port, std::string* error);
  // The listening port; 0 when not listening on TCP.
  uint16_t localPort();

  // Queues an exact read of `length` bytes (more than 0); the delegate gets
  // them with `tag`. Reads complete in order and never time out.
  void readDataToLength(size_t length, long tag);
  // Queues `data` for sending; the delegate hears socketDidWriteData once
  // all of it is out. Nothing happens without a connection.
  void writeData(std::vector<uint8_t> data, long tag);
  void disconnect();
  void disconnectAfterWriting();
  // Runs `block` with the descriptor on the looper and waits for it (runs
  // at once on the looper thread).
  void performBlock(const std::function<void(int fd)>& block);

  bool isConnected();
  bool isListening();

  // ZVCIOEventDispatcher (looper thread).
  void HandleReadEvent() override;
  void HandleWriteEvent() override;
  void HandleError(int error) override;
  void HandleEof() override;
  int64_t GetEventFD() override { return fd_; }

 private:
  enum class Role { kNone, kListening, kConnected };
  struct Read {
    size_t length = 0;
    long tag = 0;
    ZVMemoryOwner buffer;  // filled so far: filled bytes
    size_t filled = 0;
  };
  struct Write {
    std::vector<uint8_t> data;
    size_t sent = 0;
    long tag = 0;
  };

  std::shared_ptr<ZVAsyncSocketDelegate> delegate();
  void runOnLooper(std::function<void()> task);
  bool listenOn(int fd, const void* addr, size_t addrLen, std::string* error);
  void adoptConnected(int fd);
  void acceptPending();
  void pumpReads();
  void pumpWrites();
  void updateReadInterest();
  void closeWithError(const std::string& error);

  std::shared_ptr<zvmorvik::ZVCIOLooper> looper_;
  std::mutex delegateMutex_;
  std::weak_ptr<ZVAsyncSocketDelegate> delegate_;  // guarded by delegateMutex_

  // Looper thread only after creation.
  int fd_ = -1;
  Role role_ = Role::kNone;
  bool unixDomain_ = false;
  std::atomic<bool> requireSameUser_{true};
  std::atomic<uid_t> expectedUid_;
  bool disconnectWhenWritten_ = false;
  std::string unlinkPath_;
  std::deque<Read> reads_;
  std::deque<Write> writes_;
  // Bytes that arrived while no read was queued (bounded; reading pauses
  // when full, and resumes with the next queued read).
  std::vector<uint8_t> held_;
};

}  // namespace kivo::platform
