// ZVCIOBreaker: the wake-up pipe of an IO looper. Break() may be called from
// any thread; at most one wake-up byte waits in the pipe however often it is
// called. Its read end is served by the looper's listener, on the looper
// thread, which drains the byte.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/loop/io_event_dispatcher.h"

namespace zvmorvik {

class ZVCIOBreaker : public ZVCIOEventDispatcher {
 public:
  // Opens the non-blocking pipe at once and asks for the read filter.
  ZVCIOBreaker();
  ~ZVCIOBreaker() override;

  bool CreateBreaker();
  void CloseBreaker();
  // Writes one byte unless one is already pending; false on a failed write.
  bool Break();
  bool IsBreak();

  void HandleReadEvent() override;
  void HandleError(int error) override;
  int64_t GetEventFD() override;

 private:
  bool is_break_ = true;
  std::recursive_mutex mutex_;
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace zvmorvik
