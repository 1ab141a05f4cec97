// The cloud mix's room-core side: empty until the cloud-mix stage lands.
#include "room/kivo_network_impl.h"

namespace zvmorvik {

void KIVONetworkImpl::setMixTranscodingConfig(const KIVOTranscodingConfigInternal*) {}
void KIVONetworkImpl::onRequestStartMCUMix(int32_t, const std::string&) {}
void KIVONetworkImpl::onRequestStopMCUMix(int32_t, const std::string&) {}
void KIVONetworkImpl::onTranscodingUpdated(int, const std::string&) {}
void KIVONetworkImpl::onCancelTranscoding(int, const std::string&) {}
void KIVONetworkImpl::onMixTranscodingConfigUpdate(const KIVOTranscodingConfigInternal*) {}

}  // namespace zvmorvik
