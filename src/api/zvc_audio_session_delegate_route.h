// The app's hook into audio-session changes, and the route that offers it
// every change the device layer wants to make.
//
// ZVLiveAudioSessionDelegate: implemented by a host that manages the audio
// session itself. Each method answers -1 ("not handled": the library then
// changes the session itself) by default, 1 for done successfully and
// anything else for done and failed; `error` may be null.
//
// ZVCAudioSessionDelegateRoute: one process-wide object. While an app
// delegate is set it is the session wrapper's delegate and forwards each
// call to the app delegate unchanged; without one the wrapper has no
// delegate. Threading: no lock of its own; each call runs on the thread
// that changes the session and calls the app delegate on that same thread.
// setDelegate may be called from any thread; the weak reference is read
// fresh for every call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/device/zvc_audio_session.h"

namespace kivo::api {

using AudioSessionError = kivo::platform::AudioSessionError;

class ZVLiveAudioSessionDelegate {
 public:
  virtual ~ZVLiveAudioSessionDelegate() = default;
  virtual int32_t setActive(bool /*active*/, AudioSessionError* /*error*/) { return -1; }
  virtual int32_t setActiveWithOptions(bool /*active*/, uint64_t /*options*/, AudioSessionError* /*error*/) {
    return -1;
  }
  virtual int32_t setMode(const std::string& /*mode*/, AudioSessionError* /*error*/) { return -1; }
  virtual int32_t setCategory(const std::string& /*category*/, AudioSessionError* /*error*/) { return -1; }
  virtual int32_t setCategoryWithOptions(const std::string& /*category*/, uint64_t /*options*/,
                                         AudioSessionError* /*error*/) {
    return -1;
  }
  virtual int32_t setCategoryMode(const std::string& /*category*/, const std::string& /*mode*/,
                                  uint64_t /*options*/, AudioSessionError* /*error*/) {
    return -1;
  }
  virtual int32_t setPreferredIOBufferDuration(double /*seconds*/, AudioSessionError* /*error*/) { return -1; }
  virtual int32_t setPreferredSampleRate(double /*hz*/, AudioSessionError* /*error*/) { return -1; }
  virtual int32_t setPreferredOutputNumberOfChannels(int64_t /*count*/, AudioSessionError* /*error*/) {
    return -1;
  }
  virtual int32_t overrideOutputAudioPort(uint64_t /*portOverride*/, AudioSessionError* /*error*/) {
    return -1;
  }
};

class ZVCAudioSessionDelegateRoute : public zvmorvik::ZVIAudioSessionDelegate,
                                     public std::enable_shared_from_this<ZVCAudioSessionDelegateRoute> {
 public:
  // The one route, made with no app delegate.
  static std::shared_ptr<ZVCAudioSessionDelegateRoute> sharedInstance();

  // Stores the app delegate weakly and makes the route the session
  // wrapper's delegate (null: the wrapper gets none).
  void setDelegate(const std::shared_ptr<ZVLiveAudioSessionDelegate>& delegate);
  std::shared_ptr<ZVLiveAudioSessionDelegate> delegate() const;

  // ZVIAudioSessionDelegate: -1 without an app delegate, else its answer.
  int setActive(bool active, AudioSessionError* error) override;
  int setActiveWithOptions(bool active, unsigned options, AudioSessionError* error) override;
  int setMode(const std::string& mode, AudioSessionError* error) override;
  int setCategory(const std::string& category, AudioSessionError* error) override;
  int setCategoryWithOptions(const std::string& category, unsigned options, AudioSessionError* error) override;
  int setCategoryMode(const std::string& category, const std::string& mode, unsigned options,
                      AudioSessionError* error) override;
  int setPreferredIOBufferDuration(double seconds, AudioSessionError* error) override;
  int setPreferredSampleRate(double hz, AudioSessionError* error) override;
  int setPreferredOutputNumberOfChannels(long count, AudioSessionError* error) override;
  int overrideOutputAudioPort(unsigned portOverride, AudioSessionError* error) override;

  ZVCAudioSessionDelegateRoute(const ZVCAudioSessionDelegateRoute&) = delete;
  ZVCAudioSessionDelegateRoute& operator=(const ZVCAudioSessionDelegateRoute&) = delete;

 private:
  ZVCAudioSessionDelegateRoute() = default;

  std::atomic<std::weak_ptr<ZVLiveAudioSessionDelegate>> delegate_;
};

}  // namespace kivo::api
