/*
 * Keeps a map from descriptor to dispatcher in step with an epoll set and turns reported events
 * into handler calls. Registration, removal and filter updates go through ApplyMask, which
 * compares the wanted bits with those the kernel holds and picks the epoll call. Listen looks up
 * each event's descriptor in the map and asks StillServes before each handler, since an earlier
 * one may have changed either. Entries hold weak pointers, so an entry can outlast its dispatcher
 * until a later add, removal or count drops it.
 */
#include "base/loop/io_listener.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "base/loop/io_event_dispatcher.h"
#include "base/log/zvc_log.h"

#define LISTENER_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

uint32_t EpollEventsOf(uint32_t filter) {
  uint32_t events = 0;
  if (filter & kDispatcherEventRead) events |= EPOLLIN;
  if (filter & kDispatcherEventWrite) events |= EPOLLOUT;
  return events;
}

}  // namespace

ZVCIOListener::ZVCIOListener() { CreateListener(); }

ZVCIOListener::~ZVCIOListener() { CloseListener(); }

bool ZVCIOListener::CreateListener() {
  CloseListener();
  kq_ = epoll_create1(EPOLL_CLOEXEC);
  if (kq_ < 0) {
    const int err = errno;
    LISTENER_LOG(kLevelError, "create listener failed|error:%d|info:%s", err, strerror(err));
    return false;
  }
  events_ = {};
  return true;
}

void ZVCIOListener::CloseListener() {
  if (kq_ >= 0 && close(kq_) != 0) {
    const int err = errno;
    LISTENER_LOG(kLevelError, "close listener failed|error:%d|info:%s", err, strerror(err));
  }
  kq_ = -1;
  dispatchers_.clear();
}

// The recorded mask and the wanted one decide the call: 0 to 1 adds, 1 to 3 modifies, 3 to 0
// deletes. After a failed add or modify the mask keeps its old value, so a later call can try
// again.
bool ZVCIOListener::ApplyMask(int64_t fd, Entry& entry, uint32_t want) {
  if (want == entry.mask) return true;
  if (kq_ < 0) {
    errno = EBADF;
    return false;
  }
  epoll_event ev{};
  ev.events = EpollEventsOf(want);
  // A modify replaces the whole event set, so the edge-triggered flag has to be given each time.
  if (entry.edge_triggered) ev.events |= EPOLLET;
  ev.data.fd = static_cast<int>(fd);
  int op = EPOLL_CTL_MOD;
  if (want == 0) {
    // An fd left in the set with no filter would still report errors and
    // hang-ups; with no filter bits it must not report anything.
    op = EPOLL_CTL_DEL;
  } else if (entry.mask == 0) {
    op = EPOLL_CTL_ADD;
  }
  const int rc = epoll_ctl(kq_, op, static_cast<int>(fd), &ev);
  if (rc == 0 || op == EPOLL_CTL_DEL) {
    // A failed delete leaves nothing to track: the descriptor is gone.
    const int saved = errno;
    entry.mask = want;
    errno = saved;
  }
  return rc == 0;
}

// Settles who owns the slot first, then registers bit by bit. A bit the kernel refuses is taken
// out of the dispatcher's filter as well.
void ZVCIOListener::AddEventDispatcher(std::weak_ptr<ZVCIOEventDispatcher> dispatcher) {
  auto d = dispatcher.lock();
  if (!d) return;
  const int64_t fd = d->GetEventFD();
  auto it = dispatchers_.find(fd);
  if (it != dispatchers_.end()) {
    auto registered = it->second.dispatcher.lock();
    if (registered == d) {
      LISTENER_LOG(kLevelWarn, "add event dispatcher | already add fd:%lld",
                   static_cast<long long>(fd));
      return;
    }
    if (registered && registered->GetEventFD() == fd) {
      LISTENER_LOG(kLevelError,
                   "add event dispatcher | different ZVCIOEventDispatcher has same FD ? add fd:%lld "
                   "%p %p",
                   static_cast<long long>(fd), static_cast<void*>(d.get()),
                   static_cast<void*>(registered.get()));
      LISTENER_LOG(kLevelWarn, "add event dispatcher | already add fd:%lld",
                   static_cast<long long>(fd));
      return;
    }
    // The owner of this entry is gone (or has closed this descriptor) and its
    // removal has not run yet, while the kernel has handed the number to a new
    // descriptor: the new one takes the slot.
    LISTENER_LOG(kLevelWarn, "add event dispatcher | replace expired dispatcher fd:%lld",
                 static_cast<long long>(fd));
    // The result does not matter, as the kernel may have dropped a closed descriptor already. If
    // it is still open and registered, adding it again without this delete would fail.
    ApplyMask(fd, it->second, 0);
    dispatchers_.erase(it);
  }
  Entry& entry = dispatchers_[fd];
  entry.dispatcher = d;
  entry.edge_triggered = d->EdgeTriggered();
  // Empty unless a shared_ptr owns this listener; later filter changes reach the listener only
  // through this pointer.
  d->listener_ = weak_from_this();
  LISTENER_LOG(kLevelInfo, "add event dispatcher :%p filter:%u fd:%lld",
               static_cast<void*>(d.get()), d->filter_, static_cast<long long>(fd));
  // One bit at a time, so a failure costs only that bit: filter 3 adds with mask 1, then modifies
  // to 3. If the read step fails, the mask is still 0 and the write step becomes the add.
  if (d->filter_ & kDispatcherEventRead) {
    if (!ApplyMask(fd, entry, entry.mask | kDispatcherEventRead)) {
      const int err = errno;
      LISTENER_LOG(kLevelError, "add event failed|EVFILT_READ fd:%lld|error:%d|info:%s",
                   static_cast<long long>(fd), err, strerror(err));
      d->filter_ &= ~kDispatcherEventRead;
    }
  }
  if (d->filter_ & kDispatcherEventWrite) {
    if (!ApplyMask(fd, entry, entry.mask | kDispatcherEventWrite)) {
      const int err = errno;
      LISTENER_LOG(kLevelError, "add event failed|EVFILT_WRITE fd:%lld|error:%d|info:%s",
                   static_cast<long long>(fd), err, strerror(err));
      d->filter_ &= ~kDispatcherEventWrite;
    }
  }
  // Reached with an empty filter from the start or after each requested bit failed. The removal
  // erases the entry, so the reference to it ends here.
  if (d->filter_ == kDispatcherEventNone) {
    LISTENER_LOG(kLevelError, "add event failed| disp request nothing, remove it.");
    RemoveEventDispatcher(d, fd);
  }
}

void ZVCIOListener::RemoveEventDispatcher(std::weak_ptr<ZVCIOEventDispatcher> dispatcher,
                                          int64_t fd) {
  auto d = dispatcher.lock();
  if (!d) {
    // The owner is already gone: drop its entry if it is still there, so the
    // number can be registered again and a stopping looper can end.
    auto it = dispatchers_.find(fd);
    if (it != dispatchers_.end() && it->second.dispatcher.expired()) {
      ApplyMask(fd, it->second, 0);
      dispatchers_.erase(it);
      LISTENER_LOG(kLevelInfo, "remove expired event dispatcher fd:%lld",
                   static_cast<long long>(fd));
    }
    return;
  }
  auto it = dispatchers_.find(fd);
  if (it != dispatchers_.end() && it->second.dispatcher.lock() != d &&
      !it->second.dispatcher.expired()) {
    // The number now belongs to another live dispatcher: leave its entry.
    it = dispatchers_.end();
  }
  if (it == dispatchers_.end()) {
    LISTENER_LOG(kLevelWarn, "remove event dispatcher | did not find fd:%lld %p",
                 static_cast<long long>(fd), static_cast<void*>(d.get()));
    // The dispatcher's descriptor may have changed since registration, so it is looked for under
    // the other keys.
    for (auto search = dispatchers_.begin(); search != dispatchers_.end(); ++search) {
      if (search->second.dispatcher.lock() == d) {
        LISTENER_LOG(kLevelWarn,
                     "remove event dispatcher | same dispatcher %p with different fd:%lld %lld?",
                     static_cast<void*>(d.get()), static_cast<long long>(fd),
                     static_cast<long long>(search->first));
        it = search;
        break;
      }
    }
    if (it == dispatchers_.end()) return;
  }
  // After a search this differs from the fd argument; the kernel knows the registration by the map
  // key.
  const int64_t entry_fd = it->first;
  // Read before ApplyMask, which sets the mask to 0 even when epoll refuses the delete.
  const bool had_read = it->second.mask & kDispatcherEventRead;
  const bool had_write = it->second.mask & kDispatcherEventWrite;
  if (!ApplyMask(entry_fd, it->second, 0)) {
    const int err = errno;
    if (had_read) {
      LISTENER_LOG(kLevelError, "del event failed|EVFILT_READ fd:%lld|error:%d|info:%s",
                   static_cast<long long>(entry_fd), err, strerror(err));
    }
    if (had_write) {
      LISTENER_LOG(kLevelError, "Del event failed:EVFILT_WRITE fd:%lld|error:%d|info:%s",
                   static_cast<long long>(entry_fd), err, strerror(err));
    }
  }
  LISTENER_LOG(kLevelInfo, "remove event dispatcher :%p filter:%u fd:%lld",
               static_cast<void*>(d.get()), d->filter_, static_cast<long long>(entry_fd));
  // With no bits left, StillServes turns false and the rest of a running event is skipped. To be
  // added again, the dispatcher needs its bits enabled first.
  d->filter_ &= ~(kDispatcherEventRead | kDispatcherEventWrite);
  dispatchers_.erase(it);
}

// The dispatcher has already stored the new filter; this carries the difference to the kernel.
// From 1 to 3 only write is added, from 3 to 2 only read is removed. Clearing the last bit deletes
// the registration but keeps the entry, so a later enable can add it again.
void ZVCIOListener::updateEventFilter(ZVCIOEventDispatcher* dispatcher, uint32_t old_filter,
                                      uint32_t new_filter) {
  if (!dispatcher) return;
  const int64_t fd = dispatcher->GetEventFD();
  auto it = dispatchers_.find(fd);
  if (it == dispatchers_.end() || it->second.dispatcher.lock().get() != dispatcher) return;
  Entry& entry = it->second;
  LISTENER_LOG(kLevelInfo, "updateEventFilter fd:%lld oldFilter:%u newFilter:%u",
               static_cast<long long>(fd), old_filter, new_filter);
  const auto added = [&](uint32_t bit) { return (new_filter & bit) && !(old_filter & bit); };
  const auto removed = [&](uint32_t bit) { return (old_filter & bit) && !(new_filter & bit); };
  if (added(kDispatcherEventRead) && !ApplyMask(fd, entry, entry.mask | kDispatcherEventRead)) {
    const int err = errno;
    LISTENER_LOG(kLevelError, "updateEventFilter add event failed|EVFILT_READ fd:%lld|error:%d|info:%s",
                 static_cast<long long>(fd), err, strerror(err));
    // Takes the bit back, so that the filter does not claim an event the kernel will not report.
    dispatcher->filter_ &= ~kDispatcherEventRead;
  }
  if (added(kDispatcherEventWrite) && !ApplyMask(fd, entry, entry.mask | kDispatcherEventWrite)) {
    const int err = errno;
    LISTENER_LOG(kLevelError,
                 "updateEventFilter add event failed|EVFILT_WRITE fd:%lld|error:%d|info:%s",
                 static_cast<long long>(fd), err, strerror(err));
    dispatcher->filter_ &= ~kDispatcherEventWrite;
  }
  if (removed(kDispatcherEventRead) && !ApplyMask(fd, entry, entry.mask & ~kDispatcherEventRead)) {
    const int err = errno;
    LISTENER_LOG(kLevelError, "updateEventFilter del event failed|EVFILT_READ fd:%lld|error:%d|info:%s",
                 static_cast<long long>(fd), err, strerror(err));
  }
  if (removed(kDispatcherEventWrite) &&
      !ApplyMask(fd, entry, entry.mask & ~kDispatcherEventWrite)) {
    const int err = errno;
    LISTENER_LOG(kLevelError, "updateEventFilter Del event failed:EVFILT_WRITE fd:%lld|error:%d|info:%s",
                 static_cast<long long>(fd), err, strerror(err));
  }
}

// True while the entry, the filter and the descriptor all still match. A handler that removes its
// dispatcher, clears its filter or changes its descriptor makes this false for the handlers after
// it.
bool ZVCIOListener::StillServes(int64_t fd, ZVCIOEventDispatcher* dispatcher) const {
  auto it = dispatchers_.find(fd);
  if (it == dispatchers_.end()) return false;
  auto d = it->second.dispatcher.lock();
  return d.get() == dispatcher && dispatcher->filter_ != kDispatcherEventNone &&
         dispatcher->GetEventFD() == fd;
}

void ZVCIOListener::Listen(int timeout_ms, std::atomic<bool>* waiting) {
  if (kq_ < 0) {
    // The flag must not stay up after a return, even when there was no set to wait on.
    if (waiting) waiting->store(false, std::memory_order_seq_cst);
    return;
  }
  const int n = epoll_wait(kq_, events_.data(), kMaxEvents, timeout_ms < 0 ? -1 : timeout_ms);
  if (waiting) waiting->store(false, std::memory_order_seq_cst);
  if (n < 0) {
    const int err = errno;
    // A signal handled on this thread (a profiler's, a debugger's, the
    // host's) ends the wait early: not a failure, the loop simply waits again.
    if (err == EINTR) return;
    LISTENER_LOG(kLevelError, "listen failed|error:%d|info:%s", err, strerror(err));
    return;
  }
  for (int i = 0; i < n; ++i) {
    const int64_t fd = events_[i].data.fd;
    const uint32_t ev = events_[i].events;
    // Looked up afresh for each event: a handler earlier in the batch may have removed this
    // descriptor, and its event is then skipped.
    auto it = dispatchers_.find(fd);
    if (it == dispatchers_.end()) continue;
    // This strong reference keeps the dispatcher alive through its handlers, even if one of them
    // drops the last other owner.
    auto d = it->second.dispatcher.lock();
    if (!d) continue;
    // A handler may close the descriptor or remove the dispatcher; the
    // remaining handlers of this event then no longer apply to it.
    if ((ev & EPOLLERR) && StillServes(fd, d.get())) {
      // Reading SO_ERROR also clears it in the socket, so it is read once and passed on. On a
      // descriptor that is not a socket the call fails, and its errno is passed instead.
      int error = 0;
      socklen_t len = sizeof(error);
      if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
      d->HandleError(error);
    }
    if ((ev & (EPOLLHUP | EPOLLRDHUP)) && StillServes(fd, d.get())) d->HandleEof();
    // One event can carry both readiness bits; write then runs first, and a dispatcher that gave
    // up its descriptor there gets no read call.
    if ((ev & EPOLLOUT) && StillServes(fd, d.get())) d->HandleWriteEvent();
    if ((ev & EPOLLIN) && StillServes(fd, d.get())) d->HandleReadEvent();
  }
}

void ZVCIOListener::DropStaleEntries() {
  for (auto it = dispatchers_.begin(); it != dispatchers_.end();) {
    if (it->second.dispatcher.expired()) {
      // The result is ignored, since closing a descriptor normally takes it out of the set anyway.
      ApplyMask(it->first, it->second, 0);
      LISTENER_LOG(kLevelInfo, "remove expired event dispatcher fd:%lld",
                   static_cast<long long>(it->first));
      it = dispatchers_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t ZVCIOListener::GetEventDispatcherCount() {
  DropStaleEntries();
  return dispatchers_.size();
}

// Collects strong references before calling anyone, because a handler may add or remove
// dispatchers and change the map under the loop. One removed by an earlier handler in the same
// pass is still called.
void ZVCIOListener::OnIdle() {
  std::vector<std::shared_ptr<ZVCIOEventDispatcher>> live;
  for (auto& [fd, entry] : dispatchers_) {
    if (auto d = entry.dispatcher.lock()) live.push_back(std::move(d));
  }
  for (auto& d : live) d->OnIdle();
}

}  // namespace zvmorvik
