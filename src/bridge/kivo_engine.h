// KIVOEngine: the viewer bridge's one contact with the room object. It
// attaches itself to the shared room object as its delegate, turns the
// viewer manager's requests into room-object calls with the bridge's fixed
// choices (speech quality, volume evaluation every 2000 ms, anchor role 20,
// audio-call scene 2), and forwards the fourteen room events it implements
// to its own delegate. Each negative enter result reaches the delegate at
// most once per enter attempt; error extra information is rebuilt as a
// JsonCpp object with text keys.
//
// Threading: operations are called on the main queue; room events arrive on
// the room object's delegate queue (the main queue by default). No lock is
// taken: the result set is touched only on these paths.
#ifndef KIVO_BRIDGE_KIVO_ENGINE_H_
#define KIVO_BRIDGE_KIVO_ENGINE_H_

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_delegate.h"
#include "bridge/rtc_engine.h"

namespace kivo::bridge {

class KIVOEngine : public RTCEngineProtocol,
                   public api::KIVOCloudDelegate,
                   public std::enable_shared_from_this<KIVOEngine> {
 public:
  // Where the room object comes from; tests hand in a fake one.
  struct CloudFactory {
    std::function<std::shared_ptr<api::KIVOCloud>()> sharedInstance;
    std::function<void()> destroySharedInstance;
    std::function<void(int64_t)> setLogLevel;
    // KIVOCloud's own statics.
    static CloudFactory Default();
  };

  static constexpr int64_t kRole = 20;
  static constexpr int64_t kScene = 2;
  static constexpr int64_t kSpeechQuality = 1;
  static constexpr uint64_t kVolumeEvaluationMs = 2000;
  static constexpr int64_t kLogLevelNone = 6;
  static constexpr int64_t kExitTimeoutCode = -3325;

  static std::shared_ptr<KIVOEngine> create(CloudFactory factory = CloudFactory::Default());
  KIVOEngine(const KIVOEngine&) = delete;
  KIVOEngine& operator=(const KIVOEngine&) = delete;

  // RTCEngineProtocol
  void setDelegate(std::weak_ptr<RTCEngineDelegate> delegate) override;
  std::shared_ptr<RTCEngineDelegate> delegate() const override;
  void initialize() override;
  void destroy() override;
  void enterRoom(const std::string& sdkAppId, const std::string& userId, const std::string& roomId,
                 const std::string& userSig) override;
  void exitRoom() override;
  void startLocalAudio(int64_t quality) override;
  void stopLocalAudio() override;
  void muteLocalAudio(bool mute) override;
  void setAudioRoute(int64_t route) override;
  void setAudioCaptureVolume(int64_t volume) override;
  void setAudioPlayoutVolume(int64_t volume) override;

  // api::KIVOCloudDelegate: exactly these fourteen.
  MethodSet implementedMethods() const override;
  void onEnterRoom(int64_t result) override;
  void onExitRoom(int64_t reason) override;
  void onError(int32_t errCode, const std::string& errMsg, const json::Object& extInfo) override;
  void onWarning(int32_t warningCode, const std::string& warningMsg,
                 const json::Object& extInfo) override;
  void onRemoteUserEnterRoom(const std::string& userId) override;
  void onRemoteUserLeaveRoom(const std::string& userId, int64_t reason) override;
  void onFirstAudioFrame(const std::string& userId) override;
  void onNetworkQuality(std::shared_ptr<api::KIVOQualityInfo> localQuality,
                        const std::vector<std::shared_ptr<api::KIVOQualityInfo>>& remoteQuality) override;
  void onUserAudioAvailable(const std::string& userId, bool available) override;
  void onConnectionLost() override;
  void onTryToReconnect() override;
  void onConnectionRecovery() override;
  void onSendFirstLocalAudioFrame() override;
  void onMicDidReady() override;

  // The extra information as an object with text keys (nested to any
  // depth); nullopt when there is none or it is empty.
  static std::optional<Json::Value> serializableExtInfo(const json::Object& extInfo);
  // An optional "+" then decimal digits that fit 32 bits; 0 otherwise.
  static uint32_t sdkAppIdFromText(const std::string& text);
  // The room object's enter failures that also count as enter results.
  static bool isEnterFailureCode(int64_t code);

 private:
  explicit KIVOEngine(CloudFactory factory);

  const CloudFactory factory_;
  std::weak_ptr<RTCEngineDelegate> delegate_;
  std::shared_ptr<api::KIVOCloud> kivoCloud_;
  std::set<int64_t> deliveredNegativeEnterResults_;
};

}  // namespace kivo::bridge

#endif  // KIVO_BRIDGE_KIVO_ENGINE_H_
