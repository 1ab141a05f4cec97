// Room services: custom messages, cross-room connection, ability announcement, speed test, ping
// push, CDN relay, publishing and cloud mix. Filled by the service stages; empty until then.
#include "room/kivo_network_impl.h"

namespace zvmorvik {

uint32_t KIVONetworkImpl::sendCustomCmdMsg(uint32_t, const std::string&, bool, bool) { return 0; }
void KIVONetworkImpl::ConnectOtherRoom(const std::string&) {}
void KIVONetworkImpl::DisconnectOtherRoom() {}
void KIVONetworkImpl::SendCustomJsonCMD(const std::string&, const std::string&) {}
void KIVONetworkImpl::setMixTranscodingConfig(const KIVOTranscodingConfigInternal*) {}
void KIVONetworkImpl::startPublishCDNStream(const KIVOPublishCDNParamInternal&) {}
void KIVONetworkImpl::stopPublishCDNStream() {}
void KIVONetworkImpl::startPublishing(const std::string&, KivoStreamType) {}
void KIVONetworkImpl::stopPublishing() {}
void KIVONetworkImpl::onRequestConnectOtherRoom(const std::string&, int32_t, const std::string&) {}
void KIVONetworkImpl::onRequestDisconnectOtherRoom(int32_t, const std::string&) {}
void KIVONetworkImpl::onReceiveCustomJsonCMD(int32_t, const std::string&, const std::string&) {}
void KIVONetworkImpl::onRequestStartPublishCDN(int32_t, const std::string&) {}
void KIVONetworkImpl::onRequestStopPublishCDN(int32_t, const std::string&) {}
void KIVONetworkImpl::onRequestStartMCUMix(int32_t, const std::string&) {}
void KIVONetworkImpl::onRequestStopMCUMix(int32_t, const std::string&) {}
void KIVONetworkImpl::onRequestStartPublishing(int32_t, const std::string&) {}
void KIVONetworkImpl::onRequestStopPublishing(int32_t, const std::string&) {}
void KIVONetworkImpl::onSendCustomCmdMsgResult(uint32_t, uint32_t, int32_t, const std::string&) {}
void KIVONetworkImpl::onRecvCustomCmdMsg(const ZVSMsgItem&) {}
void KIVONetworkImpl::onStreamPublished(int, const std::string&) {}
void KIVONetworkImpl::onStreamUnpublished(int, const std::string&) {}
void KIVONetworkImpl::onTranscodingUpdated(int, const std::string&) {}
void KIVONetworkImpl::onCancelTranscoding(int, const std::string&) {}
void KIVONetworkImpl::onStartPublishing(int, const std::string&) {}
void KIVONetworkImpl::onStopPublishing(int, const std::string&) {}
void KIVONetworkImpl::onMixTranscodingConfigUpdate(const KIVOTranscodingConfigInternal*) {}

}  // namespace zvmorvik
