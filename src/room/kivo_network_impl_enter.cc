// The enter road: enter, re-enter and retry, and the token, access and enter answers. Filled by the
// enter stage; empty until then.
#include "room/kivo_network_impl.h"

namespace zvmorvik {

int KIVONetworkImpl::EnterRoom(const _KIVONetworkEnterRoomParam&) { return 0; }
void KIVONetworkImpl::UpdatePrivateMapKey(const std::string&) {}
void KIVONetworkImpl::ReenterRoom(int, bool) {}
void KIVONetworkImpl::SetAudioCacheType(int) {}
void KIVONetworkImpl::onRequestToken(int32_t, const std::string&, JQ_NetworkResult*) {}
void KIVONetworkImpl::onRequestACCIP(int32_t, const std::string&, const JQ_GroupVideoQueryAccessBodyRes*,
                                     const JQ_Server&, JQ_NetworkResult*) {}
void KIVONetworkImpl::onRequestQueryConfig(int32_t, const std::string&,
                                           const JQ_GroupVideoQueryConfigBodyRes*) {}
void KIVONetworkImpl::onRequestEnterRoom(int32_t, const std::string&, const JQ_CreateRoomAndInRes*,
                                         const JQ_Server&) {}

}  // namespace zvmorvik
