// PlenarManager: the viewer bridge's one object for the host. The host
// hands it a web view showing its page; the manager registers the page
// channel on it, attaches an engine wrapper to the shared room object, turns
// the page's actions into room operations and reports room events to the
// page (window.WQMessageListener) and to the host (PlenarStateDelegate).
// The room is audio-only.
//
// Threading: every field is touched on the main queue only. Host calls made
// on another thread run through DispatchQueue::Main().SyncRun (inline when
// already there); page actions arrive there; room events that arrive on
// another thread are posted there in order. Host deliveries run at once on
// the main queue, or are posted there in order.
#ifndef KIVO_BRIDGE_PLENAR_MANAGER_H_
#define KIVO_BRIDGE_PLENAR_MANAGER_H_

#include <json/value.h>

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/plenar_web_message_handler.h"
#include "bridge/rtc_engine.h"
#include "platform/web_view.h"

namespace kivo::bridge {

// The host's listener. Every method is optional: the bodies are empty and
// implementedMethods() says which ones the host implements (all by
// default). Called on the main queue.
class PlenarStateDelegate {
 public:
  enum class Method {
    kOnEnterRoom,
    kOnExitRoom,
    kOnError,
    kOnRemoteUserEnterRoom,
    kOnRemoteUserLeaveRoom,
    kOnFirstAudioFrame,
    kOnNetworkQuality,
    kOnExitVR,
    kCount
  };
  using MethodSet = std::bitset<static_cast<size_t>(Method::kCount)>;

  virtual ~PlenarStateDelegate() = default;
  virtual MethodSet implementedMethods() const { return MethodSet().set(); }
  bool respondsTo(Method m) const { return implementedMethods().test(static_cast<size_t>(m)); }

  // The room's enter result, or -900001 for a page request the bridge
  // refused.
  virtual void onEnterRoom(int64_t /*result*/) {}
  virtual void onExitRoom(int64_t /*reason*/) {}
  virtual void onError(int64_t /*errCode*/, const std::string& /*errMsg*/,
                       const std::optional<Json::Value>& /*extInfo*/) {}
  virtual void onRemoteUserEnterRoom(const std::string& /*userId*/) {}
  virtual void onRemoteUserLeaveRoom(const std::string& /*userId*/, int64_t /*reason*/) {}
  virtual void onFirstAudioFrame(const std::string& /*userId*/) {}
  // The local user's report has an empty id.
  virtual void onNetworkQuality(const std::string& /*userId*/, int64_t /*quality*/) {}
  virtual void onExitVR() {}
};

class PlenarManager : public RTCEngineDelegate,
                      public PlenarWebMessageHandlerDelegate,
                      public std::enable_shared_from_this<PlenarManager> {
 public:
  static constexpr int64_t kInvalidParams = -900001;

  // The single manager; never destroyed.
  static PlenarManager& shared();
  PlenarManager(const PlenarManager&) = delete;
  PlenarManager& operator=(const PlenarManager&) = delete;

  // Host calls.
  std::shared_ptr<PlenarStateDelegate> viewerStateDelegate();
  void setViewerStateDelegate(std::weak_ptr<PlenarStateDelegate> delegate);
  void openViewer(const std::shared_ptr<platform::WebView>& webView);
  void destroyViewer();
  void setAudioCaptureVolume(int64_t volume);
  void setAudioPlayoutVolume(int64_t volume);
  // Hosts whose frames may post to the page channel besides the main frame
  // and frames of its origin; applies to the open viewer and later ones.
  void setAllowedOrigins(std::vector<std::string> hosts);

  // Testing: how the engine wrapper is made (a KIVOEngine over the shared
  // room object unless set; null restores that), and the user id of the
  // last accepted enter request.
  void setEngineFactoryForTesting(std::function<std::shared_ptr<RTCEngineProtocol>()> factory);
  std::optional<std::string> lastEnteredRoomUserIdForTesting();

  // PlenarWebMessageHandlerDelegate (main queue).
  void messageHandlerDidReceiveEnterRoom(PlenarWebMessageHandler& handler,
                                         const Json::Value& params) override;
  void messageHandlerDidReceiveExitRoom(PlenarWebMessageHandler& handler) override;
  void messageHandlerDidReceiveExitVR(PlenarWebMessageHandler& handler) override;
  void messageHandlerDidReceiveMuteLocalAudio(PlenarWebMessageHandler& handler, bool mute) override;
  void messageHandlerDidReceiveSetAudioRoute(PlenarWebMessageHandler& handler, int64_t route) override;

  // RTCEngineDelegate (room events).
  void onEnterRoom(int64_t result) override;
  void onExitRoom(int64_t reason) override;
  void onError(int64_t errCode, const std::string& errMsg,
               const std::optional<Json::Value>& extInfo) override;
  void onRemoteUserEnterRoom(const std::string& userId) override;
  void onRemoteUserLeaveRoom(const std::string& userId, int64_t reason) override;
  void onFirstAudioFrame(const std::string& userId) override;
  void onNetworkQuality(const std::string& userId, int64_t quality) override;
  void onWarning(int64_t errCode, const std::string& errMsg) override;
  void onConnectionLost() override;
  void onTryToReconnect() override;
  void onConnectionRecovery() override;
  void onUserAudioAvailable(const std::string& userId, bool available) override;
  void onSendFirstLocalAudioFrame() override;
  void onMicDidReady() override;

  // A page value as the text the engine takes: trimmed text, or a number's
  // decimal integer (unsigned for sdkAppId); nullopt when absent, blank or
  // of another kind.
  static std::optional<std::string> normalizedSdkAppIdString(const Json::Value* value,
                                                             bool asUnsigned);
  // `text` without white space and line breaks at either end.
  static std::string trimmedWhitespaceAndNewlines(const std::string& text);

 private:
  PlenarManager() = default;

  void openViewerInternal(const std::shared_ptr<platform::WebView>& webView);
  void destroyViewerInternal();
  // Runs `event` now when on the main queue, else posts it there.
  void onMainQueue(std::function<void(PlenarManager&)> event);
  void callPage(const std::string& name, const std::string& args);
  void deliverToHost(std::string line, PlenarStateDelegate::Method method,
                     std::function<void(PlenarStateDelegate&)> call);

  std::weak_ptr<PlenarStateDelegate> viewerStateDelegate_;
  std::shared_ptr<RTCEngineProtocol> rtcEngine_;
  std::shared_ptr<PlenarWebMessageHandler> messageHandler_;
  std::weak_ptr<platform::WebView> webView_;
  std::optional<std::string> lastEnteredRoomUserId_;
  std::vector<std::string> allowedHosts_;
  std::function<std::shared_ptr<RTCEngineProtocol>()> engineFactory_;
};

}  // namespace kivo::bridge

#endif  // KIVO_BRIDGE_PLENAR_MANAGER_H_
