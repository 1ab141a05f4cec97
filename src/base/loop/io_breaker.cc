#include "base/loop/io_breaker.h"

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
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
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    BREAKER_LOG(kLevelError, "create breaker failed|error:%d|info:%s", err, strerror(err));
    return false;
  }
  fd_ = fd;
  is_break_ = false;
  return true;
}

void ZVCIOBreaker::CloseBreaker() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  is_break_ = true;
  const int open_fd = fd_.exchange(-1);
  if (open_fd < 0) return;
  if (close(open_fd) != 0) {
    const int err = errno;
    BREAKER_LOG(kLevelError, "close breaker failed|error:%d|info:%s", err, strerror(err));
  }
}

bool ZVCIOBreaker::Break() {
  // A wake-up is pending: the looper will wake anyway.
  if (is_break_.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Set before the write: the looper can only be woken with the flag set,
  // so the flag it clears is never one a later Break still relies on.
  if (is_break_.exchange(true, std::memory_order_acq_rel)) return true;
  const uint64_t one = 1;
  if (write(fd_.load(std::memory_order_relaxed), &one, sizeof(one)) == sizeof(one)) return true;
  is_break_.store(false, std::memory_order_release);
  const int err = errno;
  BREAKER_LOG(kLevelError, "break failed|error:%d|info:%s", err, strerror(err));
  return false;
}

bool ZVCIOBreaker::IsBreak() { return is_break_.load(std::memory_order_acquire); }

void ZVCIOBreaker::HandleReadEvent() {
  // Nothing to read back: the edge-triggered registration reports each
  // write once. A Break from here on writes again, and the task it
  // announces was queued before it, so the pass that follows this event
  // runs it either way.
  is_break_.store(false, std::memory_order_release);
}

void ZVCIOBreaker::HandleError(int error) {
  const int err = errno;
  BREAKER_LOG(kLevelError, "ZVCIOBreaker::HandleError|error:%d|info:[%d]%s", error, err,
              strerror(err));
}

// The listener asks for it at every event of this looper, also while a
// poster holds the mutex inside its write: read without the lock.
int64_t ZVCIOBreaker::GetEventFD() { return fd_.load(std::memory_order_acquire); }

}  // namespace zvmorvik
