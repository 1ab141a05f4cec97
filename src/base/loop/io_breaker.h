// ZVCIOBreaker: the wake-up pipe of an IO looper. Break() may be called from
// any thread; at most one wake-up byte waits in the pipe however often it is
// called. Its read end is served by the looper's listener, on the looper
// thread, which drains the byte.
// The pending flag is atomic: a Break that finds a byte pending returns
// without a lock, and the looper drains the byte without taking the mutex
// (which only orders the writes of Break against opening and closing the
// pipe), so a looper woken by a Break never blocks on the thread that is
// still inside its write.
#pragma once

#include <atomic>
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
  std::atomic<bool> is_break_{true};
  std::recursive_mutex mutex_;
  std::atomic<int> read_fd_{-1};
  std::atomic<int> write_fd_{-1};
};

}  // namespace zvmorvik
