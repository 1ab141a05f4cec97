// Room services: custom messages, cross-room connection, ability announcement, speed test, ping
// push, CDN relay, publishing and cloud mix. Filled by the service stages; empty until then.
#include "room/kivo_network_impl.h"

namespace zvmorvik {

void KIVONetworkImpl::StartSpeedTest(uint32_t, const std::string&, const std::string&, std::weak_ptr<Delegate>) {}
void KIVONetworkImpl::StopSpeedTest() {}
void KIVONetworkImpl::setMixTranscodingConfig(const KIVOTranscodingConfigInternal*) {}
void KIVONetworkImpl::onRequestChangeAbility(int32_t, const std::string&, const JQ_ChangeAbilityRes*) {}
void KIVONetworkImpl::onReceivePingPush(const uint32_t&, const JQ_S2CPushPingReq*) {}
void KIVONetworkImpl::onRequestStartMCUMix(int32_t, const std::string&) {}
void KIVONetworkImpl::onRequestStopMCUMix(int32_t, const std::string&) {}
void KIVONetworkImpl::onTranscodingUpdated(int, const std::string&) {}
void KIVONetworkImpl::onCancelTranscoding(int, const std::string&) {}
void KIVONetworkImpl::onMixTranscodingConfigUpdate(const KIVOTranscodingConfigInternal*) {}

}  // namespace zvmorvik
