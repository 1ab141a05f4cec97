// ZVCIOListener: the readiness listener of one IO looper, over epoll
// (level-triggered unless a dispatcher asks otherwise, at most 20 events per
// wait). It holds dispatchers weakly, keyed by descriptor. Everything except
// construction runs on the looper thread: the map and the epoll set are not
// locked.
//
// Per event it runs, in this order and only while the dispatcher still owns
// the descriptor: HandleError (EPOLLERR, with the descriptor's SO_ERROR),
// HandleEof (EPOLLHUP/EPOLLRDHUP), HandleWriteEvent (EPOLLOUT),
// HandleReadEvent (EPOLLIN). A peer's orderly close shows as readability
// (EPOLLRDHUP is not requested), so the owner reads what is left first.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

namespace zvmorvik {

class ZVCIOEventDispatcher;

class ZVCIOListener : public std::enable_shared_from_this<ZVCIOListener> {
 public:
  static constexpr int kMaxEvents = 20;

  // Opens the epoll set at once.
  ZVCIOListener();
  virtual ~ZVCIOListener();
  ZVCIOListener(const ZVCIOListener&) = delete;
  ZVCIOListener& operator=(const ZVCIOListener&) = delete;

  bool CreateListener();
  void CloseListener();

  // Registers a live dispatcher under its GetEventFD() with its filter bits.
  // A descriptor held by another live dispatcher is refused; an entry whose
  // dispatcher no longer exists or no longer has that descriptor is replaced.
  void AddEventDispatcher(std::weak_ptr<ZVCIOEventDispatcher> dispatcher);
  // Unregisters the dispatcher (found by `fd`, or by a search when it moved).
  // With a dispatcher that no longer exists, drops a stale entry under `fd`.
  void RemoveEventDispatcher(std::weak_ptr<ZVCIOEventDispatcher> dispatcher, int64_t fd);
  // Called by a dispatcher's EnableEvents/DisableEvents with notify.
  virtual void updateEventFilter(ZVCIOEventDispatcher* dispatcher, uint32_t old_filter,
                                 uint32_t new_filter);
  // Waits up to timeout_ms (negative: no limit) and dispatches the events.
  // `waiting`, when given, is cleared as soon as the wait ends, before any
  // handler runs.
  void Listen(int timeout_ms, std::atomic<bool>* waiting = nullptr);
  // Live registrations (stale entries are dropped first).
  size_t GetEventDispatcherCount();
  void OnIdle();

 private:
  struct Entry {
    std::weak_ptr<ZVCIOEventDispatcher> dispatcher;
    uint32_t mask = 0;  // filter bits currently in the epoll set
    bool edge_triggered = false;
  };

  // Moves the kernel registration of `fd` to `want`; false (errno set) on a
  // failed epoll call.
  bool ApplyMask(int64_t fd, Entry& entry, uint32_t want);
  void DropStaleEntries();
  bool StillServes(int64_t fd, ZVCIOEventDispatcher* dispatcher) const;

  int kq_ = -1;
  std::map<int64_t, Entry> dispatchers_;
  std::array<epoll_event, kMaxEvents> events_{};
};

}  // namespace zvmorvik
