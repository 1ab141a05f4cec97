// A room object for the bridge tests: every operation of KIVOCloud exists
// and does nothing, except those the viewer bridge uses, which are written
// down in order as texts (e.g. "startLocalAudio(1)"). The test plays the
// room's side by calling the stored delegate. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_records.h"
#include "bridge/kivo_engine.h"

// Every method of the room object, empty (in the room object's namespace,
// where the method list's names resolve).
namespace kivo::api {
class EmptyCloud : public KIVOCloud {
 public:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define KIVO_CLOUD_METHOD(Ret, Name, Params, Args) \
  Ret Name Params override { return Ret(); }
#include "api/kivo_cloud_methods.inc"
#undef KIVO_CLOUD_METHOD
#pragma GCC diagnostic pop
};
}  // namespace kivo::api

namespace kivo::test {

using api::EmptyCloud;

class FakeCloud : public EmptyCloud {
 public:
  using EmptyCloud::startLocalAudio;

  void setDelegate(std::shared_ptr<api::KIVOCloudDelegate> delegate) override;
  void enterRoom(std::shared_ptr<api::KIVOParams> params, int64_t scene) override;
  void exitRoom() override;
  void startLocalAudio(int64_t quality) override;
  void stopLocalAudio() override;
  void muteLocalAudio(bool mute) override;
  void setAudioRoute(int64_t route) override;
  void setAudioCaptureVolume(int64_t volume) override;
  void setAudioPlayoutVolume(int64_t volume) override;
  void enableAudioVolumeEvaluation(uint64_t intervalMs) override;

  // The room's side: the delegate as set (held weakly, like the real one).
  std::shared_ptr<api::KIVOCloudDelegate> delegate() const;
  std::vector<std::string> Calls() const;
  void ClearCalls();
  std::shared_ptr<api::KIVOParams> lastParams() const;

  // A factory handing out this object as the shared room object; the
  // statics it stands for are written down as "setLogLevel(6)" and
  // "destroySharedIntance".
  static bridge::KIVOEngine::CloudFactory FactoryFor(const std::shared_ptr<FakeCloud>& cloud);

 private:
  void Record(std::string call);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::weak_ptr<api::KIVOCloudDelegate> delegate_;
  std::shared_ptr<api::KIVOParams> lastParams_;
};

}  // namespace kivo::test
