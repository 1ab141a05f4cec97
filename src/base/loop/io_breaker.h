// ZVCIOBreaker: the wake-up channel of an IO looper. Break() may be called
// from any thread; at most one wake-up waits however often it is called. It
// is served by the looper's listener, on the looper thread.
// The channel is an event counter registered edge-triggered: every write is
// reported once, so the looper never has to read it back (one system call
// less per wake-up). The counter only grows, by one per wake-up; it would
// take longer than any process runs to fill.
// The pending flag is atomic: a Break that finds a wake-up pending returns
// without a lock, and the looper clears it without taking the mutex (which
// only orders the writes of Break against opening and closing the channel),
// so a looper woken by a Break never blocks on the thread that is still
// inside its write.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/loop/io_event_dispatcher.h"

namespace zvmorvik {

class ZVCIOBreaker : public ZVCIOEventDispatcher {
 public:
  // Opens the non-blocking channel at once and asks for the read filter.
  ZVCIOBreaker();
  ~ZVCIOBreaker() override;

  bool CreateBreaker();
  void CloseBreaker();
  // Signals the channel unless a wake-up is already pending; false on a
  // failed write.
  bool Break();
  bool IsBreak();

  void HandleReadEvent() override;
  void HandleError(int error) override;
  int64_t GetEventFD() override;
  bool EdgeTriggered() const override { return true; }

 private:
  std::atomic<bool> is_break_{true};
  std::recursive_mutex mutex_;
  std::atomic<int> fd_{-1};
};

}  // namespace zvmorvik
