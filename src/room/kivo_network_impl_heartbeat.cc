// Holding the room: heartbeat, status collection and report, QoS settings and decisions. Filled by
// the heartbeat stage; empty until then.
#include "room/kivo_network_impl.h"

namespace zvmorvik {

void KIVONetworkImpl::CollectStatus() {}
void KIVONetworkImpl::setHeartBeatTimeoutSec(uint32_t) {}
void KIVONetworkImpl::SetAllowSwitchToHighPerformanceMode(bool) {}
void KIVONetworkImpl::SetVideoQuality(int, KivoVideoQuality) {}
void KIVONetworkImpl::onRequestHeartBeat(int32_t, const std::string&, uint32_t, const JQ_HeartBeatRes*) {}
void KIVONetworkImpl::onRequestStatusReport(int32_t, const std::string&, const JQ_StatusReportRes*) {}
void KIVONetworkImpl::onRequestSendMonitorInfo(int32_t, const std::string&) {}
void KIVONetworkImpl::onReceiveQosPush(int32_t, const std::string&, const JQ_SelectAbilityReq*) {}
void KIVONetworkImpl::OnVideoQosChanged(const VideoQosPara&) {}
void KIVONetworkImpl::OnAudioQosChanged(const AudioQosPara&) {}
void KIVONetworkImpl::OnIdrFpsChanged(int) {}

}  // namespace zvmorvik
