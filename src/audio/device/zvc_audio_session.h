// ZVCAudioSession: the one door through which the device layer changes the
// audio session. Each change is first offered to the host's delegate (held
// weakly); only when the delegate does not handle it (answers -1, or is
// gone) is it made on the platform session. Reads of the session go to
// the platform session directly.
//
// Threading: called on the audio device's control loop; the delegate runs
// on the caller's thread. The delegate pointer is guarded by a mutex so the
// host may set it from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/audio/virtual_audio_session.h"

namespace zvmorvik {

using AudioSessionError = kivo::platform::AudioSessionError;

// The host's hook into session changes. Every method answers -1 (not
// handled) by default; 1 means handled successfully, anything else handled
// and failed. `error` may be null.
class ZVIAudioSessionDelegate {
 public:
  virtual ~ZVIAudioSessionDelegate() = default;
  virtual int setActive(bool /*active*/, AudioSessionError* /*error*/) { return -1; }
  virtual int setActiveWithOptions(bool /*active*/, unsigned /*options*/, AudioSessionError* /*error*/) {
    return -1;
  }
  virtual int setMode(const std::string& /*mode*/, AudioSessionError* /*error*/) { return -1; }
  virtual int setCategory(const std::string& /*category*/, AudioSessionError* /*error*/) { return -1; }
  virtual int setCategoryWithOptions(const std::string& /*category*/, unsigned /*options*/,
                                     AudioSessionError* /*error*/) {
    return -1;
  }
  virtual int setCategoryMode(const std::string& /*category*/, const std::string& /*mode*/,
                              unsigned /*options*/, AudioSessionError* /*error*/) {
    return -1;
  }
  virtual int setPreferredIOBufferDuration(double /*seconds*/, AudioSessionError* /*error*/) { return -1; }
  virtual int setPreferredSampleRate(double /*hz*/, AudioSessionError* /*error*/) { return -1; }
  virtual int setPreferredOutputNumberOfChannels(long /*count*/, AudioSessionError* /*error*/) { return -1; }
  virtual int overrideOutputAudioPort(unsigned /*port_override*/, AudioSessionError* /*error*/) { return -1; }
};

class ZVCAudioSession {
 public:
  static ZVCAudioSession& sharedInstance();

  ZVCAudioSession(const ZVCAudioSession&) = delete;
  ZVCAudioSession& operator=(const ZVCAudioSession&) = delete;

  void setDelegate(std::weak_ptr<ZVIAudioSessionDelegate> delegate);
  // The live delegate, or null.
  std::shared_ptr<ZVIAudioSessionDelegate> delegate() const;

  // Each returns true on success; false with `error` (may be null) filled
  // by the session or the delegate.
  bool setActive(bool active, AudioSessionError* error);
  bool setActiveWithOptions(bool active, unsigned options, AudioSessionError* error);
  bool setMode(const std::string& mode, AudioSessionError* error);
  bool setCategory(const std::string& category, AudioSessionError* error);
  bool setCategoryWithOptions(const std::string& category, unsigned options, AudioSessionError* error);
  bool setCategoryMode(const std::string& category, const std::string& mode, unsigned options,
                       AudioSessionError* error);
  bool setPreferredIOBufferDuration(double seconds, AudioSessionError* error);
  bool setPreferredSampleRate(double hz, AudioSessionError* error);
  bool setPreferredOutputNumberOfChannels(long count, AudioSessionError* error);
  bool overrideOutputAudioPort(unsigned port_override, AudioSessionError* error);

 private:
  ZVCAudioSession() = default;  // initPrivate: no delegate

  mutable std::mutex mutex_;
  std::weak_ptr<ZVIAudioSessionDelegate> delegate_;  // guarded by mutex_
};

}  // namespace zvmorvik
