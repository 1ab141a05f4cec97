// KIVOSubCloud: a second room connection beside the main room object. It
// has its own room core, engine adapter, room and user records, delegate
// and statistics, but no capture: it receives and plays the remote users of
// its room, and publishes the main object's local streams only when it takes
// them over (unmuting local video or audio here moves the publication from
// the main object to this one).
//
// Threading: it runs on the main object's engine queue. Everything that
// configures local capture, encoding, music, effects, devices, custom
// capture, recording, speed test and logging is switched off; the mutes go
// to the main object, which it holds weakly. Host callbacks go to its own
// delegate queue.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/kivo_cloud_impl.h"

namespace Json {
class Value;
}  // namespace Json

namespace kivo::api {

class KIVOSubCloud : public KIVOCloudImpl {
 public:
  // Made only by the main object's createSubCloud: on `queue` (the main
  // object's engine queue), roles 21, no capture controllers.
  static std::shared_ptr<KIVOSubCloud> initInternal(const std::shared_ptr<KIVOCloudImpl>& mainCloud,
                                                    KIVODispatchQueuePtr queue);

  ~KIVOSubCloud() override;

  std::shared_ptr<KIVOCloudImpl> mainCloud() const { return _mainCloud.lock(); }
  void setMainCloud(const std::shared_ptr<KIVOCloudImpl>& cloud) { _mainCloud = cloud; }

  // Device and framework description of the reports (any thread).
  static void setFrameworkType(uint32_t framework, uint32_t appScene, uint32_t sdkAppId);

  // Logging belongs to the main room object: these hide the statics of
  // KIVOCloud and do nothing.
  static void setLogLevel(int64_t level);
  static void setConsoleEnabled(bool enabled);
  static void setLogCompressEnabled(bool enabled);
  static void setLogDirPath(const std::string& path);
  static void setLogDelegate(std::shared_ptr<KIVOLogDelegate> delegate);

  // The base's other forms of the names overridden below stay visible.
  using KIVOCloudImpl::muteLocalAudio;
  using KIVOCloudImpl::muteLocalVideo;
  using KIVOCloudImpl::onAudioQosChange;
  using KIVOCloudImpl::onIdrFpsChanged;
  using KIVOCloudImpl::onVideoConfigChanged;
  using KIVOCloudImpl::onVideoQosChange;
  using KIVOCloudImpl::snapshotVideo;

  // Room.
  void exitRoom() override;
  void exitRoomInternalWithStopCapture(bool stopCapture, bool reqExit,
                                       const std::string& reason) override;
  void enterRoomBlock(const std::shared_ptr<KIVOParams>& params, uint32_t callerRoomId,
                      const std::string& strRoomId, const std::optional<std::string>& bizInfo,
                      uint64_t enterTime, uint32_t appScene) override;
  std::shared_ptr<KIVOCloud> createSubCloud() override;
  void destroyClean() override;

  // Routed to the main object.
  void muteLocalVideo(bool mute) override;
  void muteLocalVideo(int64_t streamType, bool mute) override;
  void muteLocalAudio(bool mute) override;
  void onAudioQosChange(const zvmorvik::AudioQosPara* para) override;
  void onVideoQosChange(const zvmorvik::VideoQosPara* para) override;
  void onIdrFpsChanged(int fps) override;
  void onVideoConfigChanged(const zvmorvik::ZVVideoConfig* config) override;
  void onRecvVideoServerConfig(const zvmorvik::KIVOVideoServerConfig* config) override;
  void onRecvAudioServerConfig(const zvmorvik::KIVOAudioServerConfig* config) override;

  // Own behaviour.
  void snapshotVideo(std::optional<std::string> userId, int64_t streamType,
                     KIVOSnapshotCompletion completion) override;
  void volumeCallbackWithMicVolume(uint32_t micVolume, uint32_t totalVolume) override;
  void setAudioFrameDelegate(std::shared_ptr<KIVOAudioFrameDelegate> delegate) override;
  void callExperimentalAPI(std::optional<std::string> jsonStr) override;
  // Runs the request as callExperimentalAPI does. A "sendJsonCMD" sent in
  // the room is answered with the service's reply; every other request
  // answers -1 "not answered by a sub-room" (its outcome is in the log).
  void callExperimentalAPIWithResult(std::optional<std::string> jsonStr, KIVOExperimentalResult result) override;

  // Switched off: nothing happens.
  void startLocalPreview(bool frontCamera, std::shared_ptr<KIVOView> view) override;
  void stopLocalPreview() override;
  void setVideoEncoderParam(std::shared_ptr<KIVOVideoEncParam> param) override;
  void setNetworkQosParam(std::shared_ptr<KIVONetworkQosParam> param) override;
  void setLocalViewFillMode(int64_t mode) override;
  void setLocalViewRotation(int64_t rotation) override;
  void setVideoEncoderRotation(int64_t rotation) override;
  void setLocalViewMirror(uint64_t mirror) override;
  void setVideoEncoderMirror(bool mirror) override;
  void setGSensorMode(int64_t mode) override;
  void startLocalAudio() override;
  void startLocalAudio(int64_t quality) override;
  void stopLocalAudio() override;
  void setAudioRoute(int64_t route) override;
  void setAudioCaptureVolume(int64_t volume) override;
  void setAudioPlayoutVolume(int64_t volume) override;
  void stopAudioRecording() override;
  void setSystemVolumeType(int64_t type) override;
  void enableAudioEarMonitoring(bool enable) override;
  void switchCamera() override;
  void setZoom(double distance) override;
  void setFocusPosition(KIVOPoint touchPoint) override;
  void enableAutoFaceFoucs(bool enable) override;
  void setWatermark(std::shared_ptr<KIVOImage> image, int64_t streamType, KIVORect rect) override;
  void startScreenCaptureInApp(std::shared_ptr<KIVOVideoEncParam> encParams) override;
  void startScreenCaptureInApp(int64_t streamType, std::shared_ptr<KIVOVideoEncParam> encParams) override;
  void startScreenCaptureByReplaykit(std::shared_ptr<KIVOVideoEncParam> encParams,
                                     std::optional<std::string> appGroup) override;
  void startScreenCaptureByReplaykit(int64_t streamType, std::shared_ptr<KIVOVideoEncParam> encParams,
                                     std::optional<std::string> appGroup) override;
  void enableCustomVideoCapture(bool enable) override;
  void enableCustomVideoCapture(int64_t streamType, bool enable) override;
  void enableMixExternalAudioFrame(bool enablePublish, bool enablePlayout) override;
  void sendCustomVideoData(std::shared_ptr<KIVOVideoFrame> frame) override;
  void sendCustomVideoData(int64_t streamType, std::shared_ptr<KIVOVideoFrame> frame) override;
  void enableCustomAudioCapture(bool enable) override;
  void sendCustomAudioData(const KIVOAudioFrame& frame) override;
  void playBGM(const std::string& path, KIVOBGMBeginNotify beginNotify,
               KIVOBGMProgressNotify progressNotify, KIVOBGMCompleteNotify completeNotify) override;
  void stopBGM() override;
  void pauseBGM() override;
  void resumeBGM() override;
  void setBGMVolume(int64_t volume) override;
  void setBGMPlayoutVolume(int64_t volume) override;
  void setBGMPublishVolume(int64_t volume) override;
  void setReverbType(int64_t reverbType) override;
  void setVoiceChangerType(int64_t voiceChangerType) override;
  void playAudioEffect(std::shared_ptr<KIVOAudioEffectParam> effect) override;
  void setAudioEffectVolume(int32_t effectId, int32_t volume) override;
  void stopAudioEffect(int32_t effectId) override;
  void stopAllAudioEffects() override;
  void setAllAudioEffectsVolume(int32_t volume) override;
  void pauseAudioEffect(int32_t effectId) override;
  void resumeAudioEffect(int32_t effectId) override;
  void startSpeedTest(uint32_t sdkAppId, const std::string& userId, const std::string& userSig,
                      KIVOSpeedTestCompletion completion) override;
  void stopSpeedTest() override;
  void setMicVolumeOnMixing(int64_t volume) override;
  void setBeautyStyle(int64_t beautyStyle, int64_t beautyLevel, int64_t whitenessLevel,
                      int64_t ruddinessLevel) override;
  void selectMotionTmpl(const std::string& tmplPath) override;
  void setMotionMute(bool motionMute) override;
  void setFilter(std::shared_ptr<KIVOImage> image) override;
  void setFilterConcentration(float concentration) override;
  void setGreenScreenFile(std::optional<std::string> fileUrl) override;

  // Switched off: 0, false or null.
  int64_t getAudioCaptureVolume() override;
  int64_t getAudioPlayoutVolume() override;
  int64_t getBGMDuration(const std::string& path) override;
  bool isCameraZoomSupported() override;
  bool isCameraTorchSupported() override;
  bool enbaleTorch(bool enable) override;
  bool isCameraFocusPositionInPreviewSupported() override;
  bool isCameraAutoFocusFaceModeSupported() override;
  std::shared_ptr<KIVOBeautyManager> getBeautyManager() override;

  // Switched off: -1, or -3 for the external audio frame.
  int32_t enableEncSmallVideoStream(bool enable, std::shared_ptr<KIVOVideoEncParam> smallVideoEncParam) override;
  int64_t startAudioRecording(std::shared_ptr<KIVOAudioRecordingParams> params) override;
  int32_t stopScreenCapture() override;
  int32_t pauseScreenCapture() override;
  int32_t resumeScreenCapture() override;
  int32_t setLocalVideoRenderDelegate(std::shared_ptr<KIVOVideoRenderDelegate> delegate,
                                      int64_t pixelFormat, int64_t bufferType) override;
  int64_t setBGMPosition(int64_t pos) override;
  int32_t mixExternalAudioFrame(const KIVOAudioFrame& frame) override;

 private:
  // Engine queue: the experimental request `api` with its "params" object
  // (empty when absent; `jsonParams` the same as JsonCpp read it), the
  // request text and its masked form for the logs.
  void handleExperimentalAPI(const std::string& api, const json::Object& params,
                             const Json::Value& jsonParams, const std::string& request,
                             const std::string& logged);

  // Engine queue, at the tear-down and at release: the engine's settings
  // for every remote user are shared with the main room's members, so what
  // this sub room set there (the mute of everyone, the volume evaluation)
  // goes back to the main object's own choice.
  void giveAllUserSettingsBack();
  // Engine queue, when this sub room leaves its room, at the tear-down and
  // at release: the engine plays each remote user through one buffer shared
  // with the main room and remembers the host's choices for the user's next
  // one, so what this sub room chose for its users (mute, mute in the
  // speaker, volume) and its mute of everyone go back to the main object's
  // own choice.
  void giveUserChoicesBack();
  void giveMuteOfEveryoneBack();
  // The main object while it still owns the engine (null otherwise: the
  // engine's settings are then the next owner's, not ours to touch).
  std::shared_ptr<KIVOCloudImpl> mainOwningTheEngine();

  std::weak_ptr<KIVOCloudImpl> _mainCloud;
};

}  // namespace kivo::api
