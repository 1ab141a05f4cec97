/*
 * Passes reports from the room core and the remote status sink on to one weakly held handler.
 * setWeakKivoCloud comes first, as it sets the handler and the sink registration together. Nearly
 * every other method locks the weak reference once, and the resulting shared pointer keeps the
 * handler alive until its call returns, even if its owner lets go meanwhile. Account records are
 * rebuilt as user objects on the way, while larger structures are passed by address. Calls are
 * direct, so a slow handler holds up the reporter.
 */
#include "api/kivo_engine_adapter.h"

#include <cinttypes>
#include <cstdio>

#include "base/sink/zvc_sink_manager.h"

namespace zvmorvik {

using kivo::api::KIVOSpeedTestResult;
using kivo::api::KIVOUserInfo;
using kivo::api::UserInfoList;

namespace {
// Registration and removal both use this constant and the same user id, so that the removal names
// the very entry that was added.
constexpr unsigned long long kAllStreams = ~0ULL;
}  // namespace

void KIVOEngineAdapter::setWeakKivoCloud(
    const std::shared_ptr<kivo::api::KIVOCoreReportHandler>& cloud) {
  // The handler is stored before the sink changes. A report that arrives as soon as Reg has run
  // already finds it, and when the handler is being cleared, a report that slips in before Unreg
  // finds none and is dropped.
  cloud_.store(cloud);
  // Throws std::bad_weak_ptr when no shared_ptr owns the adapter, so this method can't be called
  // from a constructor or on a stack object, not even to clear the handler.
  std::shared_ptr<KIVOEngineAdapter> self = shared_from_this();
  // The registry's listener type is IRemoteAVStatusListener: register that
  // base's address so producers can cast what they get back to it.
  std::shared_ptr<IRemoteAVStatusListener> listener = self;
  // The choice rests on the argument, not on the stored reference. A handler that merely expires
  // leaves the registration in place; only a call with an empty pointer removes it.
  if (cloud) {
    ZVCSinkManager::Instance()->Reg(SINK_REMOTE_AV_STATUS, listener, kSinkLocalUserID, kAllStreams, 0);
  } else {
    ZVCSinkManager::Instance()->Unreg(SINK_REMOTE_AV_STATUS, listener, kSinkLocalUserID, kAllStreams);
  }
}

// Each call makes a new record that shares nothing with the core's, so the handler may keep it
// after the report returns.
std::shared_ptr<KIVOUserInfo> KIVOEngineAdapter::userInfo(const _KIVOAccountInfo& info) {
  auto user = std::make_shared<KIVOUserInfo>();
  user->userId = info.userId;
  user->tinyId = info.tinyId;
  // The largest 64-bit value, 18446744073709551615, has 20 digits; with the closing zero that is
  // 21 characters, so 24 can't cut an id short.
  char text[24];
  snprintf(text, sizeof(text), "%" PRIu64, info.tinyId);
  user->strTinyId = text;
  user->videoState = static_cast<int32_t>(info.state);
  user->exitReason = info.exitReason;
  return user;
}

// Keeps order and duplicates: three infos give three separate records, and an empty list gives an
// empty one.
UserInfoList KIVOEngineAdapter::userInfos(const std::vector<_KIVOAccountInfo>& infos) {
  UserInfoList users;
  users.reserve(infos.size());
  for (const _KIVOAccountInfo& info : infos) users.push_back(userInfo(info));
  return users;
}

void KIVOEngineAdapter::OnRemoteVideoStatusUpdated(std::string userId, KivoStreamType type,
                                                   ZVEAVStatusType status,
                                                   ZVEAVStatusChangeReason reason) {
  // The parameter is already this method's own copy, so moving it saves a second one.
  if (auto c = cloud()) c->OnRemoteVideoStatusUpdated(std::move(userId), type, status, reason);
}

void KIVOEngineAdapter::OnRemoteAudioStatusUpdated(std::string userId, ZVEAVStatusType status,
                                                   ZVEAVStatusChangeReason reason) {
  if (auto c = cloud()) c->OnRemoteAudioStatusUpdated(std::move(userId), status, reason);
}

void KIVOEngineAdapter::onRequestToken(int code, const std::string& message, uint64_t tinyId,
                                       const ZVCopyOnWriteBuffer& token) {
  // The handler gets the address of the reporter's buffer, not a copy. It must copy whatever it
  // needs after the call returns, and the same holds for the other methods that pass the address
  // of a reference.
  if (auto c = cloud()) c->onRequestToken(code, message, tinyId, &token);
}

void KIVOEngineAdapter::onRequestAccIP(int code, const std::string& message, bool isAcc) {
  if (auto c = cloud()) c->onRequestAccIP(code, message, isAcc);
}

void KIVOEngineAdapter::onEnterRoom(int code, const std::string& message) {
  // Success and failure take the same path: the code is passed on unread, so telling them apart is
  // left to the handler.
  if (auto c = cloud()) c->onEnterRoom(code, message);
}

void KIVOEngineAdapter::onExitRoom(int code, const std::string& message) {
  if (auto c = cloud()) c->onExitRoom(code, message);
}

void KIVOEngineAdapter::onKickOut(int code, const std::string& reason) {
  if (auto c = cloud()) c->onKickOut(code, reason);
}

void KIVOEngineAdapter::onConnectOtherRoom(const std::string& userId, int code,
                                           const std::string& message) {
  if (auto c = cloud()) c->onConnectOtherRoom(userId, code, message);
}

void KIVOEngineAdapter::onDisConnectOtherRoom(int code, const std::string& message) {
  if (auto c = cloud()) c->onDisconnectOtherRoom(code, message);
}

void KIVOEngineAdapter::onSwitchRoom(int code, const std::string& message) {
  if (auto c = cloud()) c->onSwitchRoom(code, message);
}

void KIVOEngineAdapter::onReceiveCustomJsonCMD(int code, const std::string& json) {
  // The two interfaces use different names for this report, so a search for its path has to follow
  // both.
  if (auto c = cloud()) c->onCallExperimentalAPI(code, json);
}

void KIVOEngineAdapter::onAVUserListChange(const std::vector<_KIVOAccountInfo>& entered,
                                           const std::vector<_KIVOAccountInfo>& exited,
                                           const std::vector<_KIVOAccountInfo>& changed) {
  // Built in argument order even when nobody listens.
  const UserInfoList enter = userInfos(entered);
  // The lists are converted separately, so a user who appears in two of them is given two distinct
  // records.
  const UserInfoList exit = userInfos(exited);
  const UserInfoList change = userInfos(changed);
  if (auto c = cloud()) c->onAVUserListChange(enter, exit, change);
}

void KIVOEngineAdapter::onWholeUserListChange(const std::vector<_KIVOAccountInfo>& entered,
                                              const std::vector<_KIVOAccountInfo>& exited) {
  const UserInfoList all = userInfos(entered);
  const UserInfoList exit = userInfos(exited);
  if (auto c = cloud()) c->onWholeUserListChange(all, exit);
}

void KIVOEngineAdapter::onAddUpStream(int code, const std::string& message, KivoStreamType type) {
  if (auto c = cloud()) c->onAddUpStream(code, message, type);
}

void KIVOEngineAdapter::onRemoveUpStream(int code, const std::string& message,
                                         KivoStreamType type) {
  if (auto c = cloud()) c->onRemoveUpStream(code, message, type);
}

void KIVOEngineAdapter::onRequestDownStream(int code, const std::string& message, uint64_t tinyId,
                                            KivoStreamType type) {
  if (auto c = cloud()) c->onRequestDownStream(code, message, tinyId, type);
}

// Results of cancelling a down stream end here, whatever their code; the handler is not told.
void KIVOEngineAdapter::onCancelDownStream(int, const std::string&, uint64_t, KivoStreamType) {}

void KIVOEngineAdapter::onNotify(uint64_t tinyId, KivoStreamType type, int code,
                                 const std::string& message) {
  if (auto c = cloud()) c->onNotify(tinyId, type, code, message);
}

void KIVOEngineAdapter::onSpeedTest(const _KIVOSpeedInfo& info, uint32_t finished, uint32_t total) {
  // The record holds only the measured figures. The progress counts travel beside it as arguments,
  // and ownership moves to the handler.
  auto result = std::make_shared<KIVOSpeedTestResult>();
  result->ip = info.ip;
  result->upLostRate = info.upLostRate;
  result->downLostRate = info.downLostRate;
  result->rtt = info.rtt;
  if (auto c = cloud()) c->onNetworkTestCallback(std::move(result), finished, total);
}

void KIVOEngineAdapter::onVideoQosChanged(const VideoQosPara& para) {
  if (auto c = cloud()) c->onVideoQosChange(&para);
}

void KIVOEngineAdapter::onAudioQosChanged(const AudioQosPara& para) {
  if (auto c = cloud()) c->onAudioQosChange(&para);
}

void KIVOEngineAdapter::onIdrFpsChanged(int fps) {
  if (auto c = cloud()) c->onIdrFpsChanged(fps);
}

void KIVOEngineAdapter::onVideoBlockThresholdChanged(uint32_t threshold) {
  if (auto c = cloud()) c->onVideoBlockThresholdChanged(threshold);
}

void KIVOEngineAdapter::onVideoConfigChanged(const ZVVideoConfig& config) {
  if (auto c = cloud()) c->onVideoConfigChanged(&config);
}

void KIVOEngineAdapter::onRecvFirstAudio(uint64_t tinyId) {
  // This address is of the by-value parameter, which is gone once this method returns, so the
  // handler must read the id during the call.
  if (auto c = cloud()) c->onRecvFirstAudio(&tinyId);
}

void KIVOEngineAdapter::onRecvFirstVideo(uint64_t tinyId, KivoStreamType type) {
  if (auto c = cloud()) c->onRecvFirstVideo(&tinyId, type);
}

void KIVOEngineAdapter::onConnectionLost() {
  // Nothing is queued here, so loss, retry and recovery reach the handler in the order in which
  // one thread reports them.
  if (auto c = cloud()) c->onConnectionLost();
}

void KIVOEngineAdapter::onTryToReconnect() {
  if (auto c = cloud()) c->onTryToReconnect();
}

void KIVOEngineAdapter::onConnectionRecovery() {
  if (auto c = cloud()) c->onConnectionRecovery();
}

void KIVOEngineAdapter::onSendCustomCmdMsgResult(uint32_t cmdId, uint32_t seq, int code,
                                                 const std::string& message) {
  if (auto c = cloud()) c->onSendCustomCmdMsgResult(cmdId, seq, code, message);
}

void KIVOEngineAdapter::onRecvCustomCmdMsg(const ZVSMsgItem& item) {
  // The item still belongs to the reporter; a handler that defers its work needs its own copy.
  if (auto c = cloud()) c->onRecvCustomCmdMsg(&item);
}

void KIVOEngineAdapter::onRecvSEIMsg(uint64_t tinyId, int type, const ZVCopyOnWriteBuffer& payload) {
  if (auto c = cloud()) c->onRecvSEIMsg(tinyId, type, &payload);
}

void KIVOEngineAdapter::onStreamPublished(int code, const std::string& message) {
  if (auto c = cloud()) c->onStreamPublished(code, message);
}

void KIVOEngineAdapter::onStreamUnpublished(int code, const std::string& message) {
  if (auto c = cloud()) c->onStreamUnpublished(code, message);
}

void KIVOEngineAdapter::onTranscodingUpdated(int code, const std::string& message) {
  if (auto c = cloud()) c->onTranscodingUpdated(code, message);
}

void KIVOEngineAdapter::onCancelTranscoding(int code, const std::string& message) {
  if (auto c = cloud()) c->onCancelTranscoding(code, message);
}

void KIVOEngineAdapter::onStartPublishing(int code, const std::string& message) {
  if (auto c = cloud()) c->onStartPublishing(code, message);
}

void KIVOEngineAdapter::onStopPublishing(int code, const std::string& message) {
  if (auto c = cloud()) c->onStopPublishing(code, message);
}

void KIVOEngineAdapter::onChangeRole(int code, const std::string& message) {
  if (auto c = cloud()) c->onChangeRole(code, message);
}

void KIVOEngineAdapter::onSendFirstLocalVideoFrame(int type) {
  if (auto c = cloud()) c->onSendFirstLocalVideoFrame(type);
}

void KIVOEngineAdapter::onSendFirstLocalAudioFrame() {
  if (auto c = cloud()) c->onSendFirstLocalAudioFrame();
}

void KIVOEngineAdapter::onRecvVideoServerConfig(const KIVOVideoServerConfig& config) {
  if (auto c = cloud()) c->onRecvVideoServerConfig(&config);
}

void KIVOEngineAdapter::onRecvAudioServerConfig(const KIVOAudioServerConfig& config) {
  if (auto c = cloud()) c->onRecvAudioServerConfig(&config);
}

void KIVOEngineAdapter::onRecvEnterRoomVideoConfig(bool hasConfig) {
  if (auto c = cloud()) c->onRecvEnterRoomVideoConfig(hasConfig);
}

void KIVOEngineAdapter::store(const std::string& key, const std::string& value) {
  // With the handler gone the value is dropped, and the void return gives the caller no sign of
  // it.
  if (auto c = cloud()) c->store(&key, &value);
}

int KIVOEngineAdapter::query(const std::string& key, std::string* value) {
  auto c = cloud();
  // The pointer is tested first, so a lost handler gives 0 and leaves the output string untouched.
  // A caller can't tell that 0 from a query the handler itself answered with false.
  return c && c->query(&key, value) ? 1 : 0;
}

}  // namespace zvmorvik
