// ZVCIOEventDispatcher: base of every object whose descriptor an IO looper
// serves. The listener holds it weakly; its handlers run on the looper thread
// only, and EnableEvents/DisableEvents with notify belong on that thread too.
#pragma once

#include <cstdint>
#include <memory>

namespace zvmorvik {

class ZVCIOListener;

// Filter bits of a dispatcher.
enum DispatcherEventFilter : uint32_t {
  kDispatcherEventNone = 0,
  kDispatcherEventRead = 1,
  kDispatcherEventWrite = 2,
};

class ZVCIOEventDispatcher {
 public:
  ZVCIOEventDispatcher() = default;
  virtual ~ZVCIOEventDispatcher();
  ZVCIOEventDispatcher(const ZVCIOEventDispatcher&) = delete;
  ZVCIOEventDispatcher& operator=(const ZVCIOEventDispatcher&) = delete;

  virtual void HandleReadEvent() {}
  virtual void HandleWriteEvent() {}
  // Never called by the listener.
  virtual void HandleConnectEvent(int) {}
  // `error` is the descriptor's pending error (SO_ERROR).
  virtual void HandleError(int error) = 0;
  virtual void HandleEof() {}
  virtual int64_t GetEventFD() = 0;
  virtual void OnIdle() {}
  // True: the listener reports each new readiness once (edge-triggered), for
  // a descriptor whose owner does not read it empty. Read once, when the
  // dispatcher is registered.
  virtual bool EdgeTriggered() const { return false; }

  // Set or clear filter bits; with notify, tell a live listener the old and
  // new filter so that it changes the kernel registration.
  void EnableEvents(uint32_t filter, bool notify);
  void DisableEvents(uint32_t filter, bool notify);

  uint32_t GetEventFilter() const { return filter_; }

 private:
  friend class ZVCIOListener;

  uint32_t filter_ = kDispatcherEventNone;
  std::weak_ptr<ZVCIOListener> listener_;
};

}  // namespace zvmorvik
