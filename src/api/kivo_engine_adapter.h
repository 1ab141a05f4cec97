// KIVOEngineAdapter: the one object through which the room core and the
// remote status producers report to a room object. It converts each report's
// arguments (string copies, user records, speed results, record addresses)
// and calls the matching method of the room object's KIVOCoreReportHandler
// on the reporting thread. It decides nothing and posts nothing; once the
// handler object is gone every report is dropped and query() is false.
//
// Threading: any thread; no lock beyond the weak reference's own. Own it
// through std::shared_ptr (setWeakKivoCloud registers a weak pointer to it).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/kivo_core_report_handler.h"
#include "base/sink/remote_av_status_listener.h"
#include "room/kivo_account_info.h"
#include "room/kivo_network.h"

namespace zvmorvik {

class KIVOEngineAdapter : public IRemoteAVStatusListener,
                          public std::enable_shared_from_this<KIVOEngineAdapter>,
                          public KIVONetwork::Delegate {
 public:
  KIVOEngineAdapter() = default;
  ~KIVOEngineAdapter() override = default;
  KIVOEngineAdapter(const KIVOEngineAdapter&) = delete;
  KIVOEngineAdapter& operator=(const KIVOEngineAdapter&) = delete;

  // Stores the handler weakly; a live one registers this adapter as the
  // remote-status sink (kind 10, "0xFFFFFFFFFFFFFFFF", stream 2^64-1), an
  // empty one removes exactly that registration.
  void setWeakKivoCloud(const std::shared_ptr<kivo::api::KIVOCoreReportHandler>& cloud);

  static std::shared_ptr<kivo::api::KIVOUserInfo> userInfo(const _KIVOAccountInfo& info);
  static kivo::api::UserInfoList userInfos(const std::vector<_KIVOAccountInfo>& infos);

  // IRemoteAVStatusListener
  void OnRemoteVideoStatusUpdated(std::string userId, KivoStreamType type, ZVEAVStatusType status,
                                  ZVEAVStatusChangeReason reason) override;
  void OnRemoteAudioStatusUpdated(std::string userId, ZVEAVStatusType status,
                                  ZVEAVStatusChangeReason reason) override;

  // KIVONetwork::Delegate
  void onRequestToken(int code, const std::string& message, uint64_t tinyId,
                      const ZVCopyOnWriteBuffer& token) override;
  void onRequestAccIP(int code, const std::string& message, bool isAcc) override;
  void onEnterRoom(int code, const std::string& message) override;
  void onExitRoom(int code, const std::string& message) override;
  void onKickOut(int code, const std::string& reason) override;
  void onConnectOtherRoom(const std::string& userId, int code, const std::string& message) override;
  void onDisConnectOtherRoom(int code, const std::string& message) override;
  void onSwitchRoom(int code, const std::string& message) override;
  void onReceiveCustomJsonCMD(int code, const std::string& json) override;
  void onAVUserListChange(const std::vector<_KIVOAccountInfo>& entered,
                          const std::vector<_KIVOAccountInfo>& exited,
                          const std::vector<_KIVOAccountInfo>& changed) override;
  void onWholeUserListChange(const std::vector<_KIVOAccountInfo>& entered,
                             const std::vector<_KIVOAccountInfo>& exited) override;
  void onAddUpStream(int code, const std::string& message, KivoStreamType type) override;
  void onRemoveUpStream(int code, const std::string& message, KivoStreamType type) override;
  void onRequestDownStream(int code, const std::string& message, uint64_t tinyId,
                           KivoStreamType type) override;
  void onCancelDownStream(int code, const std::string& message, uint64_t tinyId,
                          KivoStreamType type) override;
  void onNotify(uint64_t tinyId, KivoStreamType type, int code, const std::string& message) override;
  void onSpeedTest(const _KIVOSpeedInfo& info, uint32_t finished, uint32_t total) override;
  void onVideoQosChanged(const VideoQosPara& para) override;
  void onAudioQosChanged(const AudioQosPara& para) override;
  void onIdrFpsChanged(int fps) override;
  void onVideoBlockThresholdChanged(uint32_t threshold) override;
  void onVideoConfigChanged(const ZVVideoConfig& config) override;
  void onRecvFirstAudio(uint64_t tinyId) override;
  void onRecvFirstVideo(uint64_t tinyId, KivoStreamType type) override;
  void onConnectionLost() override;
  void onTryToReconnect() override;
  void onConnectionRecovery() override;
  void onSendCustomCmdMsgResult(uint32_t cmdId, uint32_t seq, int code,
                                const std::string& message) override;
  void onRecvCustomCmdMsg(const ZVSMsgItem& item) override;
  void onRecvSEIMsg(uint64_t tinyId, int type, const ZVCopyOnWriteBuffer& payload) override;
  void onStreamPublished(int code, const std::string& message) override;
  void onStreamUnpublished(int code, const std::string& message) override;
  void onTranscodingUpdated(int code, const std::string& message) override;
  void onCancelTranscoding(int code, const std::string& message) override;
  void onStartPublishing(int code, const std::string& message) override;
  void onStopPublishing(int code, const std::string& message) override;
  void onChangeRole(int code, const std::string& message) override;
  void onSendFirstLocalVideoFrame(int type) override;
  void onSendFirstLocalAudioFrame() override;
  void onRecvVideoServerConfig(const KIVOVideoServerConfig& config) override;
  void onRecvAudioServerConfig(const KIVOAudioServerConfig& config) override;
  void onRecvEnterRoomVideoConfig(bool hasConfig) override;
  void store(const std::string& key, const std::string& value) override;
  int query(const std::string& key, std::string* value) override;

 private:
  std::shared_ptr<kivo::api::KIVOCoreReportHandler> cloud() const { return cloud_.load().lock(); }

  // Stored and loaded atomically: reports may race with setWeakKivoCloud.
  std::atomic<std::weak_ptr<kivo::api::KIVOCoreReportHandler>> cloud_;
};

}  // namespace zvmorvik
