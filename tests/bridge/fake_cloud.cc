/*
 * Turns the calls the bridge makes on the room object into lines of text, kept in call order so
 * that a test can compare a whole sequence. The operations and the factory's statics all end in
 * Record, which appends under the mutex. setDelegate and enterRoom also store their argument,
 * which a test fetches again through delegate() and lastParams().
 */
#include "bridge/fake_cloud.h"

namespace kivo::test {

// Takes the lock itself, and std::mutex is not recursive, so a caller must have let go of mutex_
// first. That is why setDelegate and enterRoom store their argument in an inner block.
void FakeCloud::Record(std::string call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

void FakeCloud::setDelegate(std::shared_ptr<api::KIVOCloudDelegate> delegate) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = delegate;
  }
  Record(delegate ? "setDelegate(set)" : "setDelegate(none)");
}

void FakeCloud::enterRoom(std::shared_ptr<api::KIVOParams> params, int64_t scene) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastParams_ = params;
  }
  Record("enterRoom(sdkAppId=" + std::to_string(params->sdkAppId) + " userId=" + params->userId +
         " strRoomId=" + params->strRoomId.value_or("<none>") + " roomId=" +
         std::to_string(params->roomId) + " role=" + std::to_string(params->role) +
         " scene=" + std::to_string(scene) + ")");
}

void FakeCloud::exitRoom() { Record("exitRoom"); }
void FakeCloud::startLocalAudio(int64_t quality) {
  Record("startLocalAudio(" + std::to_string(quality) + ")");
}
void FakeCloud::stopLocalAudio() { Record("stopLocalAudio"); }
void FakeCloud::muteLocalAudio(bool mute) {
  Record(std::string("muteLocalAudio(") + (mute ? "true" : "false") + ")");
}
void FakeCloud::setAudioRoute(int64_t route) { Record("setAudioRoute(" + std::to_string(route) + ")"); }
void FakeCloud::setAudioCaptureVolume(int64_t volume) {
  Record("setAudioCaptureVolume(" + std::to_string(volume) + ")");
}
void FakeCloud::setAudioPlayoutVolume(int64_t volume) {
  Record("setAudioPlayoutVolume(" + std::to_string(volume) + ")");
}
void FakeCloud::enableAudioVolumeEvaluation(uint64_t intervalMs) {
  Record("enableAudioVolumeEvaluation(" + std::to_string(intervalMs) + ")");
}

std::shared_ptr<api::KIVOCloudDelegate> FakeCloud::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Null when no delegate was set or when the last owner has let go of it.
  return delegate_.lock();
}

std::vector<std::string> FakeCloud::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void FakeCloud::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

std::shared_ptr<api::KIVOParams> FakeCloud::lastParams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastParams_;
}

bridge::KIVOEngine::CloudFactory FakeCloud::FactoryFor(const std::shared_ptr<FakeCloud>& cloud) {
  bridge::KIVOEngine::CloudFactory factory;
  // Each lambda holds a share of the fake, so it lives at least as long as the factory or a copy
  // of it.
  factory.sharedInstance = [cloud]() -> std::shared_ptr<api::KIVOCloud> { return cloud; };
  // Destroying is only written down: the object stays usable, so a test can check that no call
  // follows. The engine tests compare this text letter for letter.
  factory.destroySharedInstance = [cloud] { cloud->Record("destroySharedIntance"); };
  factory.setLogLevel = [cloud](int64_t level) { cloud->Record("setLogLevel(" + std::to_string(level) + ")"); };
  return factory;
}

}  // namespace kivo::test
