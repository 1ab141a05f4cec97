// ZVDeviceManager: the public facade of the local devices (KIVODeviceManager
// is its public face). Camera questions and commands go to the main local
// stream controller, audio commands to the audio engine singleton.
//
// Threading: queries and switchCamera act on the caller's thread; the other
// commands log on the caller's thread and run on the room object's engine
// queue in call order (a command still queued when the manager is released
// is dropped). The host delegate is held weakly and called on the caller's
// thread. Setters of the held objects are for the room object, before use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/kivo_cloud_types.h"
#include "api/kivo_device_manager.h"

namespace zvmorvik {
class ZVCCaptureAndEnc;
namespace audio {
class AudioEngine;
}  // namespace audio
}  // namespace zvmorvik

namespace kivo::api {

class ZVAudioEffectManager;
class ZVCAudioVolumeEvaluator;

class ZVDeviceManager : public KIVODeviceManager,
                        public std::enable_shared_from_this<ZVDeviceManager> {
 public:
  ZVDeviceManager(KIVODispatchQueuePtr queue, KIVODispatchQueuePtr delegateQueue);
  ZVDeviceManager(const ZVDeviceManager&) = delete;
  ZVDeviceManager& operator=(const ZVDeviceManager&) = delete;

  bool isFrontCamera() override;
  bool isCameraZoomSupported() override;
  double getCameraZoomMaxRatio() override;
  // Whether the camera supports face-mode auto focus, not the setting.
  bool isAutoFocusEnabled() override;
  bool isCameraTorchSupported() override;

  int64_t switchCamera(bool frontCamera) override;
  int64_t setCameraZoomRatio(double ratio) override;
  int64_t enableCameraAutoFocus(bool enable) override;
  int64_t setCameraFocusPosition(KIVOPoint position) override;
  int64_t enableCameraTorch(bool enable) override;
  int64_t setSystemVolumeType(int64_t type) override;
  int64_t setAudioRoute(int64_t route) override;

  void setDelegate(std::weak_ptr<ZVDeviceManagerDelegate> delegate) override;
  void setCapture(std::shared_ptr<zvmorvik::ZVCCaptureAndEnc> capture);
  void setAudioEngine(zvmorvik::audio::AudioEngine* engine);
  void setVolumeEvaluator(std::shared_ptr<ZVCAudioVolumeEvaluator> evaluator);
  void setAudioEffectManager(std::shared_ptr<ZVAudioEffectManager> manager);

  std::shared_ptr<zvmorvik::ZVCCaptureAndEnc> capture();
  zvmorvik::audio::AudioEngine* audioEngine();
  const KIVODispatchQueuePtr& delegateQueue() const { return delegateQueue_; }

  // Runs `block` with the manager: at once on the caller's thread when there
  // is no queue, else on the queue (asynchronously or waited for) only if
  // the manager still exists then.
  void dispatchOnQueue(std::function<void(ZVDeviceManager&)> block, bool isAsync);

  void apiLog(const std::string& line);
  // With toKibana the line goes to the online log instead of the local log.
  void apiLog(const std::string& line, bool toKibana);

 private:
  std::shared_ptr<ZVDeviceManagerDelegate> delegate();

  const KIVODispatchQueuePtr queue_;
  const KIVODispatchQueuePtr delegateQueue_;
  std::mutex mutex_;
  std::shared_ptr<zvmorvik::ZVCCaptureAndEnc> capture_;           // guarded by mutex_
  zvmorvik::audio::AudioEngine* audioEngine_ = nullptr;           // guarded by mutex_
  std::shared_ptr<ZVCAudioVolumeEvaluator> volumeEvaluator_;      // guarded by mutex_
  std::shared_ptr<ZVAudioEffectManager> audioEffectManager_;      // guarded by mutex_
  std::weak_ptr<ZVDeviceManagerDelegate> delegate_;               // guarded by mutex_
};

}  // namespace kivo::api
