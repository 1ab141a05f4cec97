/*
 * Passes events, errors, warnings and audio device changes to the registered callbacks, on the
 * thread that reports them. Callbacks are held as weak pointers, so registering does not keep one
 * alive. Each notification takes a list of the live ones under mutex_ and calls them in order of
 * registration after the lock is released. A callback may therefore add or remove callbacks
 * without a deadlock.
 */
#include "base/event/event_dispatcher.h"

#include <cstdarg>
#include <cstdio>

namespace zvmorvik::basic {

namespace {

// Building a std::string from a null pointer is undefined, so null becomes an empty text.
std::string textOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// The attribute lets the compiler check format strings; its 0 says that the arguments come as a
// va_list and cannot be checked here.
std::string formatParams(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
std::string formatParams(const char* format, va_list args) {
  if (format == nullptr || format[0] == '\0') return std::string();
  char buffer[EventDispatcher::kMaxParamsLength + 1] = {0};
  // Longer text is cut to kMaxParamsLength characters, and the result is still terminated.
  vsnprintf(buffer, sizeof(buffer), format, args);
  return std::string(buffer);
}

}  // namespace

void EventDispatcher::AddCallback(std::weak_ptr<EventCallback> cb) {
  const auto target = cb.lock();
  if (target == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& weak : callbacks_) {
    // Neither ordered before the other means the same owner, so adding an object twice still gives
    // one call per event.
    if (!weak.owner_before(cb) && !cb.owner_before(weak)) return;
  }
  callbacks_.push_back(std::move(cb));
}

void EventDispatcher::RemoveCallback(std::weak_ptr<EventCallback> cb) {
  const bool expired = cb.expired();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    // An expired argument removes the first expired entry, whichever object it was for. That is
    // harmless, since expired entries are not called and the next notification drops them.
    const bool match =
        expired ? it->expired() : (!it->owner_before(cb) && !cb.owner_before(*it));
    if (match) {
      callbacks_.erase(it);
      return;
    }
  }
}

// The returned shared pointers keep each callback alive until its call is done. One that is
// removed during a notification can still get that event, because the list was taken before.
std::vector<std::shared_ptr<EventCallback>> EventDispatcher::liveCallbacks() {
  std::vector<std::shared_ptr<EventCallback>> live;
  std::lock_guard<std::mutex> lock(mutex_);
  live.reserve(callbacks_.size());
  for (auto it = callbacks_.begin(); it != callbacks_.end();) {
    if (auto cb = it->lock()) {
      live.push_back(std::move(cb));
      ++it;
    } else {
      // erase returns the next entry, so only the other branch advances the iterator.
      it = callbacks_.erase(it);
    }
  }
  return live;
}

// A macro because va_start must run in the variadic function itself. It relies on the parameter
// names id, code, msg and format. The texts are built once, before the loop, and shared by the
// callbacks.
#define KIVO_DISPATCH_TEXT_EVENT(method)                                  \
  va_list args;                                                           \
  va_start(args, format);                                                 \
  const std::string params = formatParams(format, args);                  \
  va_end(args);                                                           \
  const std::string id_text = textOf(id);                                 \
  const std::string msg_text = textOf(msg);                               \
  for (const auto& cb : liveCallbacks()) cb->method(id_text, code, msg_text, params)

// format is read as a printf pattern, so text that may hold a percent sign belongs in an argument
// for "%s". A null or empty format gives empty params.
void EventDispatcher::NotifyEvent(const char* id, int code, const char* msg, const char* format,
                                  ...) {
  KIVO_DISPATCH_TEXT_EVENT(OnEvent);
}

void EventDispatcher::NotifyError(const char* id, int code, const char* msg, const char* format,
                                  ...) {
  KIVO_DISPATCH_TEXT_EVENT(OnError);
}

void EventDispatcher::NotifyWarning(const char* id, int code, const char* msg,
                                    const char* format, ...) {
  KIVO_DISPATCH_TEXT_EVENT(OnWarning);
}

#undef KIVO_DISPATCH_TEXT_EVENT

// The references go straight through to each callback; one that needs the texts after it returns
// must copy them.
void EventDispatcher::NotifyMicDeviceAdded(const int& type, const std::string& id,
                                           const std::string& name) {
  for (const auto& cb : liveCallbacks()) cb->OnMicDeviceAdd(type, id, name);
}

void EventDispatcher::NotifyMicDeviceRemoved(const int& type, const std::string& id,
                                             const std::string& name) {
  for (const auto& cb : liveCallbacks()) cb->OnMicDeviceRemove(type, id, name);
}

void EventDispatcher::NotifySpeakerDeviceAdded(const int& type, const std::string& id,
                                               const std::string& name) {
  for (const auto& cb : liveCallbacks()) cb->OnSpeakerDeviceAdd(type, id, name);
}

void EventDispatcher::NotifySpeakerDeviceRemoved(const int& type, const std::string& id,
                                                 const std::string& name) {
  for (const auto& cb : liveCallbacks()) cb->OnSpeakerDeviceRemove(type, id, name);
}

// volume and muted are passed on as given, with no range check or scaling.
void EventDispatcher::NotifyCurrentCapDeviceVolumeChange(const int& type, const std::string& id,
                                                         int volume, bool muted) {
  for (const auto& cb : liveCallbacks()) cb->OnCurrentCapDeviceVolumeChange(type, id, volume, muted);
}

void EventDispatcher::NotifyCurrentPlayDeviceVolumeChange(const int& type, const std::string& id,
                                                          int volume, bool muted) {
  for (const auto& cb : liveCallbacks()) {
    cb->OnCurrentPlayDeviceVolumeChange(type, id, volume, muted);
  }
}

}  // namespace zvmorvik::basic
