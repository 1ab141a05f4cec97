/*
 * Passes room calls from the API layer to the core in impl_. The work sits behind that pointer:
 * results return directly from the core call, and the bodies here check no argument and keep none.
 * Outcomes that take time come back later through the delegate handed to Init. The speed test is
 * given a delegate of its own, and the custom message size check goes to the protocol layer
 * without touching the core.
 */
#include "room/kivo_network.h"

#include <utility>

#include "room/kivo_network_impl.h"
#include "signaling/protocol/kivo_protocol_process.h"

namespace zvmorvik {

// Hands on an empty factory, which selects the signaling engine, so both constructors build the
// core along one path.
KIVONetwork::KIVONetwork(const KivoTerminalType& terminalType, const uint32_t& version)
    : KIVONetwork(terminalType, version, SignalingFactory()) {}

// The core must be owned by a shared pointer from the start: it calls shared_from_this to register
// itself as the speed test's callback, and that needs an existing shared owner. The factory is
// moved because this by-value copy is not used again.
KIVONetwork::KIVONetwork(const KivoTerminalType& terminalType, const uint32_t& version,
                         SignalingFactory signalingFactory)
    : impl_(std::make_shared<KIVONetworkImpl>(terminalType, version, std::move(signalingFactory))) {}

// Releases only the facade's own reference. Whoever copied the pointer returned by impl() keeps
// the core alive beyond this point, and Uninit is not called from here.
KIVONetwork::~KIVONetwork() = default;

// Moving the weak pointer hands it over without extending the delegate's life, so the caller must
// hold a shared pointer to the delegate for as long as it wants reports.
int KIVONetwork::Init(std::weak_ptr<Delegate> delegate, const _KIVONetworkInitParam& param) {
  return impl_->Init(std::move(delegate), param);
}

int KIVONetwork::Uninit() { return impl_->Uninit(); }

void KIVONetwork::SetSEIPayloadType(int type) {
  impl_->SetSEIPayloadType(type);
}

void KIVONetwork::SetAudioCacheType(int type) {
  impl_->SetAudioCacheType(type);
}

// The role and low-latency setting in this record matter after the enter too: the core announces
// stream state bits only for role 20, and in-band FEC only when enableLowLatencyMode is 0.
int KIVONetwork::EnterRoom(const _KIVONetworkEnterRoomParam& param) {
  return impl_->EnterRoom(param);
}

void KIVONetwork::UpdatePrivateMapKey(const std::string& key) {
  impl_->UpdatePrivateMapKey(key);
}

int KIVONetwork::ExitRoom() {
  return impl_->ExitRoom();
}

int KIVONetwork::requestQuitRoom(JQ_QuitRoomReason reason) {
  return impl_->requestQuitRoom(reason);
}

// This delegate is stored apart from the one given to Init and receives only the speed test's
// progress. It is also held weakly, so progress that finds it gone is dropped.
void KIVONetwork::StartSpeedTest(uint32_t sdkAppId, const std::string& userId, const std::string& userSig,
                                 std::weak_ptr<Delegate> delegate) {
  impl_->StartSpeedTest(sdkAppId, userId, userSig, std::move(delegate));
}

void KIVONetwork::StopSpeedTest() {
  impl_->StopSpeedTest();
}

void KIVONetwork::SetVideoQuality(int controlMode, KivoVideoQuality quality) {
  impl_->SetVideoQuality(controlMode, quality);
}

void KIVONetwork::FlushVideoEncodeConfig(KivoStreamType type, const _KIVOEncodeConfigParam& param) {
  impl_->FlushVideoEncodeConfig(type, param);
}

void KIVONetwork::FlushC2SVideoCodecConfig(uint32_t supportedCodecs, uint32_t currentCodec) {
  impl_->FlushC2SVideoCodecConfig(supportedCodecs, currentCodec);
}

void KIVONetwork::SetAudioEncodeConfig(const _KIVOAudioEncodeConfigParam& param) {
  impl_->SetAudioEncodeConfig(param);
}

void KIVONetwork::RequestKeyFrame(uint64_t tinyId, KivoStreamType type) {
  impl_->RequestKeyFrame(tinyId, type);
}

uint32_t KIVONetwork::sendCustomCmdMsg(uint32_t cmdId, std::string data, bool reliable, bool ordered) {
  return impl_->sendCustomCmdMsg(cmdId, data, reliable, ordered);
}

// Static and independent of impl_, so a caller can test a size before a room object exists.
bool KIVONetwork::CustomCmdMsgFits(size_t bytes) { return KIVOProtocolProcess::customCmdMsgFits(bytes); }

int KIVONetwork::sendSEIMessage(ZVCopyOnWriteBuffer payload, int repeatCount) {
  return impl_->sendSEIMessage(payload, repeatCount);
}

// Takes several streams at once, while onAddUpStream carries a single stream type, so one report
// does not speak for the whole list.
void KIVONetwork::AddUpStream(const std::vector<KivoStreamType>& types) {
  impl_->AddUpStream(types);
}

void KIVONetwork::RemoveUpStream(KivoStreamType type) {
  impl_->RemoveUpStream(type);
}

void KIVONetwork::MuteUpStream(KivoStreamType type, bool mute, bool sendBlack) {
  impl_->MuteUpStream(type, mute, sendBlack);
}

void KIVONetwork::enableBlackStream(bool enable) {
  impl_->enableBlackStream(enable);
}

void KIVONetwork::enableSmallStream(bool enable) {
  impl_->enableSmallStream(enable);
}

void KIVONetwork::RequestDownStream(uint64_t tinyId, KivoStreamType type, bool flag) {
  impl_->RequestDownStream(tinyId, type, flag);
}

void KIVONetwork::RequestDownStream(std::vector<std::pair<uint64_t, KivoStreamType>> streams, bool flag) {
  impl_->RequestDownStream(streams, flag);
}

void KIVONetwork::CancelDownStream(uint64_t tinyId, KivoStreamType type, bool flag) {
  impl_->CancelDownStream(tinyId, type, flag);
}

void KIVONetwork::CancelDownStream(std::vector<std::pair<uint64_t, KivoStreamType>> streams, bool flag) {
  impl_->CancelDownStream(streams, flag);
}

void KIVONetwork::PushVideo(const ZVSVideoFrame& frame) {
  impl_->PushVideo(frame);
}

void KIVONetwork::ConnectOtherRoom(const std::string& param) {
  impl_->ConnectOtherRoom(param);
}

void KIVONetwork::DisconnectOtherRoom() {
  impl_->DisconnectOtherRoom();
}

void KIVONetwork::SwitchRoom(const SwitchRoomConfig& config) {
  impl_->SwitchRoom(config);
}

// The one virtual operation of the class, so a subclass can replace it. Such a subclass still has
// to be destroyed through a shared pointer created for its own type, as the destructor is not
// virtual.
void KIVONetwork::SendCustomJsonCMD(const std::string& json, const std::string& userData) {
  impl_->SendCustomJsonCMD(json, userData);
}

// The pointer goes on as it is, null included, and no copy is made here.
void KIVONetwork::setMixTranscodingConfig(const KIVOTranscodingConfigInternal* config) {
  impl_->setMixTranscodingConfig(config);
}

void KIVONetwork::startPublishCDNStream(const KIVOPublishCDNParamInternal& param) {
  impl_->startPublishCDNStream(param);
}

void KIVONetwork::stopPublishCDNStream() {
  impl_->stopPublishCDNStream();
}

void KIVONetwork::startPublishing(const std::string& streamId, KivoStreamType type) {
  impl_->startPublishing(streamId, type);
}

void KIVONetwork::stopPublishing() {
  impl_->stopPublishing();
}

void KIVONetwork::ChangeRole(uint32_t role) {
  impl_->ChangeRole(role);
}

void KIVONetwork::SetPriorRemoteVideoStreamType(KivoStreamType type) {
  impl_->SetPriorRemoteVideoStreamType(type);
}

void KIVONetwork::ReenterRoom(int delayMs, bool isBgp) {
  impl_->ReenterRoom(delayMs, isBgp);
}

void KIVONetwork::SetAllowSwitchToHighPerformanceMode(bool allow) {
  impl_->SetAllowSwitchToHighPerformanceMode(allow);
}

// An untyped pointer: the compiler cannot check what is passed, and the facade takes no ownership
// of it.
void KIVONetwork::setEncodedDataProcessingListener(void* listener) {
  impl_->setEncodedDataProcessingListener(listener);
}

void KIVONetwork::setHeartBeatTimeoutSec(uint32_t seconds) {
  impl_->setHeartBeatTimeoutSec(seconds);
}

void KIVONetwork::setAVSyncPlaySources(const std::string& audioUserId, const std::string& videoUserId) {
  impl_->setAVSyncPlaySources(audioUserId, videoUserId);
}

void KIVONetwork::setAudioMuteMode(KivoAudioMuteMode mode) {
  impl_->setAudioMuteMode(mode);
}

}  // namespace zvmorvik
