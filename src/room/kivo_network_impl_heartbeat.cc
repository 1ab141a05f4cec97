// QoS settings and decisions: empty until the QoS stage lands.
#include "room/kivo_network_impl.h"

namespace zvmorvik {

void KIVONetworkImpl::SetVideoQuality(int, KivoVideoQuality) {}
void KIVONetworkImpl::onReceiveQosPush(int32_t, const std::string&, const JQ_SelectAbilityReq*) {}
void KIVONetworkImpl::OnVideoQosChanged(const VideoQosPara&) {}
void KIVONetworkImpl::OnAudioQosChanged(const AudioQosPara&) {}
void KIVONetworkImpl::OnIdrFpsChanged(int) {}

}  // namespace zvmorvik
