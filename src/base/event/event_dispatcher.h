// EventDispatcher: fans out events, warnings, errors and device changes to
// a list of weakly held EventCallback listeners. Any thread may notify or
// change the list; listeners run on the notifying thread, in registration
// order, outside the dispatcher's lock and kept alive for their call (so a
// listener may add or remove listeners from inside it).
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zvmorvik::basic {

// OnEvent and OnError must be implemented; the rest do nothing by default.
class EventCallback {
 public:
  virtual void OnEvent(const std::string& id, int code, const std::string& msg,
                       const std::string& params) = 0;
  virtual void OnError(const std::string& id, int code, const std::string& msg,
                       const std::string& params) = 0;
  virtual void OnWarning(const std::string& /*id*/, int /*code*/, const std::string& /*msg*/,
                         const std::string& /*params*/) {}
  virtual void OnMicDeviceAdd(const int& /*type*/, const std::string& /*id*/,
                              const std::string& /*name*/) {}
  virtual void OnMicDeviceRemove(const int& /*type*/, const std::string& /*id*/,
                                 const std::string& /*name*/) {}
  virtual void OnSpeakerDeviceAdd(const int& /*type*/, const std::string& /*id*/,
                                  const std::string& /*name*/) {}
  virtual void OnSpeakerDeviceRemove(const int& /*type*/, const std::string& /*id*/,
                                     const std::string& /*name*/) {}
  virtual void OnCurrentCapDeviceVolumeChange(const int& /*type*/, const std::string& /*id*/,
                                              int /*volume*/, bool /*muted*/) {}
  virtual void OnCurrentPlayDeviceVolumeChange(const int& /*type*/, const std::string& /*id*/,
                                               int /*volume*/, bool /*muted*/) {}
  virtual ~EventCallback() = default;
};

class EventDispatcher {
 public:
  // Params longer than this are cut.
  static constexpr size_t kMaxParamsLength = 4095;

  EventDispatcher() = default;
  virtual ~EventDispatcher() = default;
  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  // Ignores an expired listener and one already in the list.
  void AddCallback(std::weak_ptr<EventCallback> cb);
  // Removes the listener (an expired one removes the first expired entry).
  void RemoveCallback(std::weak_ptr<EventCallback> cb);

  // params = `format` applied to the arguments (empty for a null or empty
  // format), at most kMaxParamsLength characters. Null texts pass as empty.
  void NotifyEvent(const char* id, int code, const char* msg, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void NotifyError(const char* id, int code, const char* msg, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void NotifyWarning(const char* id, int code, const char* msg, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

  void NotifyMicDeviceAdded(const int& type, const std::string& id, const std::string& name);
  void NotifyMicDeviceRemoved(const int& type, const std::string& id, const std::string& name);
  void NotifySpeakerDeviceAdded(const int& type, const std::string& id, const std::string& name);
  void NotifySpeakerDeviceRemoved(const int& type, const std::string& id,
                                  const std::string& name);
  void NotifyCurrentCapDeviceVolumeChange(const int& type, const std::string& id, int volume,
                                          bool muted);
  void NotifyCurrentPlayDeviceVolumeChange(const int& type, const std::string& id, int volume,
                                           bool muted);

 private:
  // The live listeners in order; expired entries are dropped from the list.
  std::vector<std::shared_ptr<EventCallback>> liveCallbacks();

  std::mutex mutex_;
  std::list<std::weak_ptr<EventCallback>> callbacks_;  // guarded by mutex_
};

}  // namespace zvmorvik::basic
