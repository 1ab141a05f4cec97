// The room object's queue helpers, its shut-down step and small helpers
// that every other operation builds on.
#include <atomic>
#include <memory>
#include <utility>

#include "api/kivo_cloud_impl.h"
#include "api/kivo_config.h"
#include "api/kivo_room_core.h"
#include "api/zv_audio_effect_manager.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_play_manager.h"
#include "base/log/zvc_log.h"
#include "platform/dispatch_queue.h"
#include "platform/notification_center.h"

namespace kivo::api {

namespace {

// The generation of the room object the audio engine belongs to.
std::atomic<uint64_t> gEngineOwner{0};
std::atomic<uint64_t> gEngineGenerations{0};

}  // namespace

uint64_t KIVOCloudImpl::claimAudioEngine() {
  const uint64_t generation = gEngineGenerations.fetch_add(1) + 1;
  gEngineOwner.store(generation);
  return generation;
}

bool KIVOCloudImpl::ownsAudioEngine() const {
  const uint64_t generation = _engineGeneration.load();
  return generation == 0 || generation == gEngineOwner.load();
}

void KIVOCloudImpl::asyncRun(Task task) {
  if (!_queue || !task) return;
  std::lock_guard<std::mutex> lock(_pendingSettersMutex);
  ++_postCount;
  _queue->Async([weak = weak_from_this(), task = std::move(task)] {
    auto self = weak.lock();
    if (self && self->ownsAudioEngine()) task();
  });
}

void KIVOCloudImpl::asyncSet(const std::string& kind, Task task) {
  if (!_queue || !task) return;
  {
    std::lock_guard<std::mutex> lock(_pendingSettersMutex);
    auto [slot, fresh] = _pendingSetters.try_emplace(kind);
    slot->second = std::move(task);
    if (!fresh) return;  // the waiting task runs this value
    ++_postCount;
  }
  _queue->Async([weak = weak_from_this(), kind] {
    auto self = weak.lock();
    if (!self) return;
    Task latest;
    {
      std::lock_guard<std::mutex> lock(self->_pendingSettersMutex);
      auto slot = self->_pendingSetters.find(kind);
      if (slot == self->_pendingSetters.end()) return;
      latest = std::move(slot->second);
      self->_pendingSetters.erase(slot);
    }
    if (self->ownsAudioEngine()) latest();
  });
}

void KIVOCloudImpl::asyncMute(const std::string& kind, Task task) {
  if (!_queue || !task) return;
  std::lock_guard<std::mutex> lock(_pendingSettersMutex);
  if (_tailMute && _tailMute->kind == kind && _tailMute->posted == _postCount) {
    _tailMute->task = std::move(task);  // the waiting mute runs this state
    return;
  }
  auto slot = std::make_shared<PendingMute>();
  slot->kind = kind;
  slot->task = std::move(task);
  slot->posted = ++_postCount;
  _tailMute = slot;
  // Posted under the mutex, so the count's order is the queue's order.
  _queue->Async([weak = weak_from_this(), slot] {
    auto self = weak.lock();
    if (!self) return;
    Task latest;
    {
      std::lock_guard<std::mutex> held(self->_pendingSettersMutex);
      latest = std::move(slot->task);
      if (self->_tailMute == slot) self->_tailMute.reset();
    }
    if (latest && self->ownsAudioEngine()) latest();
  });
}

void KIVOCloudImpl::syncRun(Task task) {
  if (!_queue || !task) return;
  std::weak_ptr<KIVOCloudImpl> weak = weak_from_this();
  _queue->SyncRun([&weak, &task] {
    auto self = weak.lock();
    if (self && self->ownsAudioEngine()) task();
  });
}

void KIVOCloudImpl::runAfter(int32_t delayMs, Task task) {
  if (!_queue || !task) return;
  _queue->After(delayMs, [weak = weak_from_this(), task = std::move(task)] {
    auto self = weak.lock();
    if (self && self->ownsAudioEngine()) task();
  });
}

KIVODispatchQueuePtr KIVOCloudImpl::delegateQueue() {
  std::lock_guard<std::mutex> lock(_delegateQueueMutex);
  return _delegateQueue;
}

void KIVOCloudImpl::setDelegateQueueValue(KIVODispatchQueuePtr queue) {
  std::lock_guard<std::mutex> lock(_delegateQueueMutex);
  _delegateQueue = std::move(queue);
}

std::shared_ptr<KIVOCloudDelegate> KIVOCloudImpl::delegate() {
  std::lock_guard<std::mutex> lock(_delegateQueueMutex);
  return _delegate.lock();
}

void KIVOCloudImpl::setDelegateValue(const std::shared_ptr<KIVOCloudDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(_delegateQueueMutex);
  _delegate = delegate;
}

void KIVOCloudImpl::asyncRunOnDelegateQueue(Task task) {
  KIVODispatchQueuePtr queue = delegateQueue();
  if (!queue || !task) return;
  queue->Async([weak = weak_from_this(), task = std::move(task)] {
    if (auto self = weak.lock()) task();
  });
}

void KIVOCloudImpl::destroyClean() {
  for (uint64_t token : _notificationTokens) {
    platform::NotificationCenter::Default().RemoveObserver(token);
  }
  _notificationTokens.clear();
  if (!_queue) return;
  // Held strongly: the tear-down must run even when the caller dropped the
  // last other reference, else the room would never be left and the core
  // never uninitialised. The object is released on the engine queue.
  _queue->Async([self = shared_from_this()] {
    zvf_log(kLevelWarn, __FILE__, __LINE__, "destroyClean", "KIVOEngine destroyClean self:%p",
            static_cast<void*>(self.get()));
    // When the next object already took the engine over (it stopped
    // waiting for this queue), the engine's music, volume and microphone
    // are its own: only this object's room and video are ended.
    const bool ownsEngine = self->ownsAudioEngine();
    if (ownsEngine) {
      self->audioEffectManager()->stopAll();
      zvmorvik::audio::AudioEngine::GetInstance()->SetMixingPlayoutVolume(100);
    }
    std::shared_ptr<zvmorvik::ZVCCaptureAndEnc> capture = self->_capture;
    if (self->_enableCustomVideoCapture && capture) capture->stopCustomCapture();
    if (self->_startedPreview) {
      self->stopPreviewInternal();
      if (capture && capture->isPushing()) capture->stop();
    }
    // The microphone (or the host's PCM) this object publishes stops with
    // it: the process-wide engine goes to the next room object without a
    // capture nobody owns (the next object waits for this queue).
    if (capture && ownsEngine) capture->stopAudioRecord();
    if (self->_roomCore) {
      if (self->_roomState != 0) self->_roomCore->ExitRoom();
      self->_roomCore->Uninit();
    }
    self->releaseEncodedDataProcessingListener();
    std::vector<std::weak_ptr<KIVOCloudImpl>> subClouds = std::move(self->_subClouds);
    self->_subClouds.clear();
    for (const auto& weak : subClouds) {
      if (auto sub = weak.lock()) sub->destroyClean();
    }
    self->_currentPublishClouds.clear();
    zvmorvik::audio::AudioPlayManager::GetInstance()->StopRemoteAudioBySessionId(
        static_cast<int64_t>(reinterpret_cast<intptr_t>(self.get())));
    // The engine goes back to its defaults here, in order before the next
    // object takes it over, and not in the destructor, which runs whenever
    // the last holder lets go (a callback in flight may be the last).
    if (ownsEngine && !self->_isSubRoom) self->releaseAudioCapture();
    self->_engineReleased = true;
  });
}

namespace {

int32_t capped(int64_t fps, uint32_t maxFps) {
  if (maxFps != 0 && fps > static_cast<int64_t>(maxFps)) return static_cast<int32_t>(maxFps);
  return static_cast<int32_t>(fps);
}

}  // namespace

int32_t KIVOCloudImpl::getBigStreamVideoFPS() {
  return capped(_config ? _config->videoFps : 0, _cameraMaxCaptureFps);
}

int32_t KIVOCloudImpl::getSmallStreamVideoFPS() {
  return capped(_smallVideoEncParam ? _smallVideoEncParam->videoFps : 0, _cameraMaxCaptureFps);
}

int32_t KIVOCloudImpl::getSubStreamVideoFPS() {
  return capped(_subStreamConfig ? _subStreamConfig->videoFps : 0, _cameraMaxCaptureFps);
}

void KIVOCloudImpl::startPushingForSubCloud() {
  asyncRun([this] {
    if (_capture) _capture->startPush();
  });
}

void KIVOCloudImpl::startAudioDeviceStatusCheckTimer() {}
void KIVOCloudImpl::stopAudioDeviceStatusCheckTimer() {}

}  // namespace kivo::api
