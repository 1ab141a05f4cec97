/*
 * Audio-session changes are offered to the app's delegate, and its answer is returned to the
 * session wrapper. setDelegate stores the app delegate and registers or removes the route at the
 * wrapper; after that the wrapper's calls arrive at the overrides. Each override takes a strong
 * reference through delegate(), forwards its arguments and returns the app's result, or -1 when
 * there is no app delegate.
 */
#include "api/zvc_audio_session_delegate_route.h"

#include <mutex>

#include "base/log/zvc_log.h"

namespace kivo::api {

std::shared_ptr<ZVCAudioSessionDelegateRoute> ZVCAudioSessionDelegateRoute::sharedInstance() {
  static std::once_flag once;
  static std::shared_ptr<ZVCAudioSessionDelegateRoute>* instance = nullptr;
  std::call_once(once, [] {
    // Never deleted, so the route remains usable while the process shuts down.
    instance = new std::shared_ptr<ZVCAudioSessionDelegateRoute>(new ZVCAudioSessionDelegateRoute());
  });
  return *instance;
}

void ZVCAudioSessionDelegateRoute::setDelegate(const std::shared_ptr<ZVLiveAudioSessionDelegate>& delegate) {
  // Stored before the route is registered, so the wrapper's first call already finds the app
  // delegate. When clearing, a call that slips in before the wrapper is updated gets -1.
  delegate_.store(delegate);
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "set audio session delegate to %p", static_cast<void*>(delegate.get()));
  std::weak_ptr<zvmorvik::ZVIAudioSessionDelegate> route;
  // Left empty for a null delegate, which leaves the wrapper with none.
  if (delegate) route = shared_from_this();
  zvmorvik::ZVCAudioSession::sharedInstance().setDelegate(route);
}

std::shared_ptr<ZVLiveAudioSessionDelegate> ZVCAudioSessionDelegateRoute::delegate() const {
  // load() copies the weak reference atomically; lock() then yields a strong one, or null if the
  // app object is gone.
  return delegate_.load().lock();
}

int ZVCAudioSessionDelegateRoute::setActive(bool active, AudioSessionError* error) {
  auto app = delegate();
  // An app object destroyed without setDelegate(null) leaves the route registered; calls then
  // answer -1 and leave `error` untouched, as if no delegate had been set. The other overrides
  // follow the same pattern.
  return app ? app->setActive(active, error) : -1;
}

// `options` widens from unsigned to the app interface's uint64_t, so the flags arrive unchanged.
int ZVCAudioSessionDelegateRoute::setActiveWithOptions(bool active, unsigned options, AudioSessionError* error) {
  auto app = delegate();
  return app ? app->setActiveWithOptions(active, options, error) : -1;
}

int ZVCAudioSessionDelegateRoute::setMode(const std::string& mode, AudioSessionError* error) {
  auto app = delegate();
  return app ? app->setMode(mode, error) : -1;
}

int ZVCAudioSessionDelegateRoute::setCategory(const std::string& category, AudioSessionError* error) {
  auto app = delegate();
  return app ? app->setCategory(category, error) : -1;
}

int ZVCAudioSessionDelegateRoute::setCategoryWithOptions(const std::string& category, unsigned options,
                                                         AudioSessionError* error) {
  auto app = delegate();
  return app ? app->setCategoryWithOptions(category, options, error) : -1;
}

int ZVCAudioSessionDelegateRoute::setCategoryMode(const std::string& category, const std::string& mode,
                                                  unsigned options, AudioSessionError* error) {
  auto app = delegate();
  return app ? app->setCategoryMode(category, mode, options, error) : -1;
}

int ZVCAudioSessionDelegateRoute::setPreferredIOBufferDuration(double seconds, AudioSessionError* error) {
  auto app = delegate();
  return app ? app->setPreferredIOBufferDuration(seconds, error) : -1;
}

int ZVCAudioSessionDelegateRoute::setPreferredSampleRate(double hz, AudioSessionError* error) {
  auto app = delegate();
  return app ? app->setPreferredSampleRate(hz, error) : -1;
}

int ZVCAudioSessionDelegateRoute::setPreferredOutputNumberOfChannels(long count, AudioSessionError* error) {
  auto app = delegate();
  return app ? app->setPreferredOutputNumberOfChannels(count, error) : -1;
}

int ZVCAudioSessionDelegateRoute::overrideOutputAudioPort(unsigned portOverride, AudioSessionError* error) {
  auto app = delegate();
  return app ? app->overrideOutputAudioPort(portOverride, error) : -1;
}

}  // namespace kivo::api
