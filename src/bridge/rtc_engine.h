// The viewer bridge's view of a room engine: the operations the viewer
// manager asks for (RTCEngineProtocol) and the room events it receives back
// (RTCEngineDelegate). KIVOEngine implements the first over the room object.
//
// Threading: operations are called on the main queue; events arrive on the
// room object's delegate queue, which is the main queue unless a host
// changed it.
#ifndef KIVO_BRIDGE_RTC_ENGINE_H_
#define KIVO_BRIDGE_RTC_ENGINE_H_

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kivo::bridge {

class RTCEngineDelegate {
 public:
  virtual ~RTCEngineDelegate() = default;
  virtual void onEnterRoom(int64_t result) = 0;
  virtual void onExitRoom(int64_t reason) = 0;
  // `extInfo` is an object with text keys, or nullopt.
  virtual void onError(int64_t errCode, const std::string& errMsg,
                       const std::optional<Json::Value>& extInfo) = 0;
  virtual void onRemoteUserEnterRoom(const std::string& userId) = 0;
  virtual void onRemoteUserLeaveRoom(const std::string& userId, int64_t reason) = 0;
  virtual void onFirstAudioFrame(const std::string& userId) = 0;
  virtual void onNetworkQuality(const std::string& userId, int64_t quality) = 0;
  virtual void onWarning(int64_t errCode, const std::string& errMsg) = 0;
  virtual void onConnectionLost() = 0;
  virtual void onTryToReconnect() = 0;
  virtual void onConnectionRecovery() = 0;
  virtual void onUserAudioAvailable(const std::string& userId, bool available) = 0;
  virtual void onSendFirstLocalAudioFrame() = 0;
  virtual void onMicDidReady() = 0;
};

class RTCEngineProtocol {
 public:
  virtual ~RTCEngineProtocol() = default;
  // Held weakly.
  virtual void setDelegate(std::weak_ptr<RTCEngineDelegate> delegate) = 0;
  virtual std::shared_ptr<RTCEngineDelegate> delegate() const = 0;
  virtual void initialize() = 0;
  virtual void destroy() = 0;
  virtual void enterRoom(const std::string& sdkAppId, const std::string& userId,
                         const std::string& roomId, const std::string& userSig) = 0;
  virtual void exitRoom() = 0;
  virtual void startLocalAudio(int64_t quality) = 0;
  virtual void stopLocalAudio() = 0;
  virtual void muteLocalAudio(bool mute) = 0;
  virtual void setAudioRoute(int64_t route) = 0;
  virtual void setAudioCaptureVolume(int64_t volume) = 0;
  virtual void setAudioPlayoutVolume(int64_t volume) = 0;
};

}  // namespace kivo::bridge

#endif  // KIVO_BRIDGE_RTC_ENGINE_H_
