/*
 * Puts each audio session change to an optional delegate first and makes the system call only if
 * the delegate declines. Every setter follows the same path: take a strong reference to the
 * delegate, offer it the change, turn its answer into a bool, or else fall through to the session
 * behind System(). The delegate pointer is the only state held here, and a mutex guards it.
 */
#include "audio/device/zvc_audio_session.h"

#include "base/log/zvc_log.h"

namespace zvmorvik {

namespace {

kivo::platform::VirtualAudioSession& System() { return kivo::platform::VirtualAudioSession::sharedInstance(); }

// A macro rather than a function, so that the file, line and function logged are those of the
// setter.
#define KIVO_SESSION_LOG(text) zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "%s", text)

// Offers a change to the delegate: -1 when it did not handle it.
template <class F>
int Offer(const std::shared_ptr<ZVIAudioSessionDelegate>& delegate, F&& call) {
  // No delegate gives the same -1 as one that declines, so callers need a single test. The
  // caller's temporary shared pointer keeps the delegate alive until the call returns.
  return delegate ? call(*delegate) : -1;
}

}  // namespace

ZVCAudioSession& ZVCAudioSession::sharedInstance() {
  // Allocated once and never deleted, so it stays usable while other static objects are destroyed
  // at exit.
  static ZVCAudioSession* instance = new ZVCAudioSession();
  return *instance;
}

// Held weakly: the caller must keep the delegate alive. Once it expires, or an empty pointer is
// set, changes go straight to the system.
void ZVCAudioSession::setDelegate(std::weak_ptr<ZVIAudioSessionDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<ZVIAudioSessionDelegate> ZVCAudioSession::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lock covers only this upgrade and is released before the delegate is called, so a delegate
  // may call back into this class without deadlock.
  return delegate_.lock();
}

bool ZVCAudioSession::setActive(bool active, AudioSessionError* error) {
  const int r = Offer(delegate(), [&](ZVIAudioSessionDelegate& d) { return d.setActive(active, error); });
  // An answer of 1 returns true and 0 returns false, both without touching the system session;
  // only -1 goes on. Any other value counts as handled but failed.
  if (r != -1) return r == 1;
  const bool ok = System().setActive(active, error);
  // Logged after the call whether it succeeded or not, so the line shows that the system was
  // asked, not that it agreed.
  KIVO_SESSION_LOG("AudioEngine: Call AVAudioSession API: setActive:error:");
  return ok;
}

// Offered through a delegate method of its own, so a delegate that handles plain setActive must
// handle this one too or the change reaches the system.
bool ZVCAudioSession::setActiveWithOptions(bool active, unsigned options, AudioSessionError* error) {
  const int r = Offer(delegate(),
                      [&](ZVIAudioSessionDelegate& d) { return d.setActiveWithOptions(active, options, error); });
  if (r != -1) return r == 1;
  const bool ok = System().setActiveWithOptions(active, options, error);
  KIVO_SESSION_LOG("AudioEngine: Call AVAudioSession API: setActive:withOptions:error:");
  return ok;
}

bool ZVCAudioSession::setMode(const std::string& mode, AudioSessionError* error) {
  const int r = Offer(delegate(), [&](ZVIAudioSessionDelegate& d) { return d.setMode(mode, error); });
  if (r != -1) return r == 1;
  const bool ok = System().setMode(mode, error);
  KIVO_SESSION_LOG("AudioEngine: Call AVAudioSession API: setMode:error:");
  return ok;
}

bool ZVCAudioSession::setCategory(const std::string& category, AudioSessionError* error) {
  const int r = Offer(delegate(), [&](ZVIAudioSessionDelegate& d) { return d.setCategory(category, error); });
  if (r != -1) return r == 1;
  const bool ok = System().setCategory(category, error);
  KIVO_SESSION_LOG("AudioEngine: Call AVAudioSession API: setCategory:error:");
  return ok;
}

bool ZVCAudioSession::setCategoryWithOptions(const std::string& category, unsigned options,
                                             AudioSessionError* error) {
  // The lambda captures by reference, which is sound because Offer runs it before returning and
  // never stores it.
  const int r = Offer(delegate(), [&](ZVIAudioSessionDelegate& d) {
    return d.setCategoryWithOptions(category, options, error);
  });
  if (r != -1) return r == 1;
  const bool ok = System().setCategoryWithOptions(category, options, error);
  KIVO_SESSION_LOG("AudioEngine: Call AVAudioSession API: setCategory:withOptions:error:");
  return ok;
}

// Category, mode and options travel as one request. The delegate takes or declines all three
// together, and its separate setMode and setCategory are not consulted.
bool ZVCAudioSession::setCategoryMode(const std::string& category, const std::string& mode, unsigned options,
                                      AudioSessionError* error) {
  const int r = Offer(delegate(), [&](ZVIAudioSessionDelegate& d) {
    return d.setCategoryMode(category, mode, options, error);
  });
  if (r != -1) return r == 1;
  const bool ok = System().setCategoryMode(category, mode, options, error);
  KIVO_SESSION_LOG("AudioEngine: Call AVAudioSession API: setCategory:mode:options:error:");
  return ok;
}

// The value is in seconds, so 0.01 asks for 10 ms. As a preference in AVAudioSession terms, it may
// be accepted and still differ from the duration the hardware ends up using.
bool ZVCAudioSession::setPreferredIOBufferDuration(double seconds, AudioSessionError* error) {
  const int r = Offer(delegate(),
                      [&](ZVIAudioSessionDelegate& d) { return d.setPreferredIOBufferDuration(seconds, error); });
  if (r != -1) return r == 1;
  const bool ok = System().setPreferredIOBufferDuration(seconds, error);
  KIVO_SESSION_LOG("AudioEngine: Call AVAudioSession API: setPreferredIOBufferDuration:error:");
  return ok;
}

// Also a preference: true means the request was accepted, not that the hardware now runs at this
// rate.
bool ZVCAudioSession::setPreferredSampleRate(double hz, AudioSessionError* error) {
  const int r = Offer(delegate(), [&](ZVIAudioSessionDelegate& d) { return d.setPreferredSampleRate(hz, error); });
  if (r != -1) return r == 1;
  const bool ok = System().setPreferredSampleRate(hz, error);
  KIVO_SESSION_LOG("AudioEngine: Call AVAudioSession API: setPreferredSampleRate:error:");
  return ok;
}

bool ZVCAudioSession::setPreferredOutputNumberOfChannels(long count, AudioSessionError* error) {
  const int r = Offer(delegate(), [&](ZVIAudioSessionDelegate& d) {
    return d.setPreferredOutputNumberOfChannels(count, error);
  });
  if (r != -1) return r == 1;
  // The system's answer is returned directly, with no log line.
  return System().setPreferredOutputNumberOfChannels(count, error);
}

bool ZVCAudioSession::overrideOutputAudioPort(unsigned port_override, AudioSessionError* error) {
  const int r = Offer(delegate(), [&](ZVIAudioSessionDelegate& d) {
    // The override value is passed on unchecked to the delegate, and to the system if the delegate
    // returns -1.
    return d.overrideOutputAudioPort(port_override, error);
  });
  if (r != -1) return r == 1;
  const bool ok = System().overrideOutputAudioPort(port_override, error);
  KIVO_SESSION_LOG("AudioEngine: Call AVAudioSession API: overrideOutputAudioPort:error:");
  return ok;
}

}  // namespace zvmorvik
