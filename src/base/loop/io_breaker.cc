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
  for (int* fd : {&read_fd_, &write_fd_}) {
    if (*fd < 0) continue;
    if (close(*fd) != 0) {
      const int err = errno;
      BREAKER_LOG(kLevelError, "close breaker failed|error:%d|info:%s", err, strerror(err));
    }
    *fd = -1;
  }
}

bool ZVCIOBreaker::Break() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (is_break_) return true;
  const char byte = '1';
  if (write(write_fd_, &byte, 1) == 1) {
    is_break_ = true;
    return true;
  }
  const int err = errno;
  BREAKER_LOG(kLevelError, "break failed|error:%d|info:%s", err, strerror(err));
  return false;
}

bool ZVCIOBreaker::IsBreak() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return is_break_;
}

void ZVCIOBreaker::HandleReadEvent() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!is_break_) return;
  char bytes[128];
  if (read(read_fd_, bytes, sizeof(bytes)) < 0) {
    const int err = errno;
    BREAKER_LOG(kLevelError, "clear breaker failed|error:%d|info:%s", err, strerror(err));
  } else {
    is_break_ = false;
  }
}

void ZVCIOBreaker::HandleError(int error) {
  const int err = errno;
  BREAKER_LOG(kLevelError, "ZVCIOBreaker::HandleError|error:%d|info:[%d]%s", error, err,
              strerror(err));
}

int64_t ZVCIOBreaker::GetEventFD() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return read_fd_;
}

}  // namespace zvmorvik
