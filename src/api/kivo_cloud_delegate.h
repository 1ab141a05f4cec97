// Host callback interfaces of the room object. Every method is optional:
// the bodies are empty, and a host says which ones it implements through
// implementedMethods() (all of them by default). Library code asks
// respondsTo() only where its behaviour depends on it (for example whether
// a frame is built at all). Callbacks arrive on the threads their comments
// name; hosts hand them to their own queues when needed.
#pragma once

#include <bitset>
#include <string>

#include "api/kivo_records.h"

namespace kivo::api {

// Receiver of PCM frames. Called on audio threads: return quickly, block
// nothing; `frame.data` is valid only during the call.
class KIVOAudioFrameDelegate {
 public:
  enum class Method {
    kOnCapturedRawAudioFrame,
    kOnLocalProcessedAudioFrame,
    kOnRemoteUserAudioFrame,
    kOnMixedPlayAudioFrame,
    kOnMixedAllAudioFrame,
    kCount
  };
  using MethodSet = std::bitset<static_cast<size_t>(Method::kCount)>;

  virtual ~KIVOAudioFrameDelegate() = default;
  virtual MethodSet implementedMethods() const { return MethodSet().set(); }
  bool respondsTo(Method m) const { return implementedMethods().test(static_cast<size_t>(m)); }

  virtual void onCapturedRawAudioFrame(KIVOAudioFrame& /*frame*/) {}
  virtual void onLocalProcessedAudioFrame(KIVOAudioFrame& /*frame*/) {}
  // One block of a remote user's decoded PCM, on that user's playout thread.
  virtual void onRemoteUserAudioFrame(KIVOAudioFrame& /*frame*/, const std::string& /*userId*/) {}
  virtual void onMixedPlayAudioFrame(KIVOAudioFrame& /*frame*/) {}
  virtual void onMixedAllAudioFrame(KIVOAudioFrame& /*frame*/) {}
};

}  // namespace kivo::api
