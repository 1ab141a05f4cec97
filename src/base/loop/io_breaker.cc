#include "base/loop/io_breaker.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "base/log/zvc_log.h"

#define BREAKER_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

ZVCIOBreaker::ZVCIOBreaker() {
  CreateBreaker();
  EnableEvents(kDispatcherEventRead, true);
}

ZVCIOBreaker::~ZVCIOBreaker() { CloseBreaker(); }

bool ZVCIOBreaker::CreateBreaker() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CloseBreaker();
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    const int err = errno;
    BREAKER_LOG(kLevelError, "create breaker failed|error:%d|info:%s", err, strerror(err));
    return false;
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  is_break_ = false;
  return true;
}

void ZVCIOBreaker::CloseBreaker() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  is_break_ = true;
  for (std::atomic<int>* fd : {&read_fd_, &write_fd_}) {
    const int open_fd = fd->exchange(-1);
    if (open_fd < 0) continue;
    if (close(open_fd) != 0) {
      const int err = errno;
      BREAKER_LOG(kLevelError, "close breaker failed|error:%d|info:%s", err, strerror(err));
    }
  }
}

bool ZVCIOBreaker::Break() {
  // A byte is pending: the looper will wake anyway.
  if (is_break_.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Set before the write: the looper can only see the byte with the flag
  // set, so it never finds a byte it would not drain.
  if (is_break_.exchange(true, std::memory_order_acq_rel)) return true;
  const char byte = '1';
  if (write(write_fd_.load(std::memory_order_relaxed), &byte, 1) == 1) return true;
  is_break_.store(false, std::memory_order_release);
  const int err = errno;
  BREAKER_LOG(kLevelError, "break failed|error:%d|info:%s", err, strerror(err));
  return false;
}

bool ZVCIOBreaker::IsBreak() { return is_break_.load(std::memory_order_acquire); }

void ZVCIOBreaker::HandleReadEvent() {
  if (!is_break_.load(std::memory_order_acquire)) return;
  char bytes[128];
  if (read(read_fd_.load(std::memory_order_relaxed), bytes, sizeof(bytes)) < 0) {
    const int err = errno;
    BREAKER_LOG(kLevelError, "clear breaker failed|error:%d|info:%s", err, strerror(err));
  } else {
    // Cleared after the read: a Break between the two finds the flag set
    // and writes nothing, and the task it announces was queued before it,
    // so the pass that follows this event runs it.
    is_break_.store(false, std::memory_order_release);
  }
}

void ZVCIOBreaker::HandleError(int error) {
  const int err = errno;
  BREAKER_LOG(kLevelError, "ZVCIOBreaker::HandleError|error:%d|info:[%d]%s", error, err,
              strerror(err));
}

// The listener asks for it at every event of this looper, also while a
// poster holds the mutex inside its write: read without the lock.
int64_t ZVCIOBreaker::GetEventFD() { return read_fd_.load(std::memory_order_acquire); }

}  // namespace zvmorvik
