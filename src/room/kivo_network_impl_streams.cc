// Streams (up streams, the frame intake, remote members, subscriptions, the receive dispatch and the
// retransmission relay live in their own files): encode configuration, key-frame and reference-picture
// relay. Filled by the stream stages; empty until then.
#include "room/kivo_network_impl.h"

namespace zvmorvik {

void KIVONetworkImpl::SetSEIPayloadType(int) {}
void KIVONetworkImpl::FlushVideoEncodeConfig(KivoStreamType, const _KIVOEncodeConfigParam&) {}
void KIVONetworkImpl::FlushC2SVideoCodecConfig(uint32_t, uint32_t) {}
void KIVONetworkImpl::SetAudioEncodeConfig(const _KIVOAudioEncodeConfigParam&) {}
void KIVONetworkImpl::RequestKeyFrame(uint64_t, KivoStreamType) {}
bool KIVONetworkImpl::sendSEIMessage(const ZVCopyOnWriteBuffer&, int) { return false; }
void KIVONetworkImpl::OnSendRPSAckInfo(std::string, uint32_t, uint32_t, uint32_t, uint16_t) {}
void KIVONetworkImpl::OnSendVideoKeyFrameRequest(std::string) {}
void KIVONetworkImpl::onRequestVideoSeat(int32_t, const std::string&, uint32_t) {}
void KIVONetworkImpl::onRequestIFrame(int32_t, const std::string&, const std::vector<JQ_VideoFastUpdateMsg>&) {}
void KIVONetworkImpl::onRequestSendRpsAck(int32_t, const std::string&, const std::vector<JQ_RPSReportMsg>&) {}
void KIVONetworkImpl::onReceiveRPSACKPush(int32_t, const std::string&, const std::vector<JQ_RPSReportMsg>*) {}
void KIVONetworkImpl::onReceiveIFramePush(int32_t, const std::string&,
                                          const std::vector<JQ_VideoFastUpdateMsg>*) {}

}  // namespace zvmorvik
