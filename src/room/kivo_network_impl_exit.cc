// Leaving: exit, quit, kick-out, switch of room and role change. Filled by the exit stage; empty
// until then.
#include "room/kivo_network_impl.h"

namespace zvmorvik {

int KIVONetworkImpl::ExitRoom() { return 0; }
int KIVONetworkImpl::requestQuitRoom(JQ_QuitRoomReason) { return 0; }
void KIVONetworkImpl::SwitchRoom(const SwitchRoomConfig&) {}
void KIVONetworkImpl::ChangeRole(uint32_t) {}
void KIVONetworkImpl::onRequestQuitRoom(int32_t, const std::string&) {}
void KIVONetworkImpl::onReceiveKickOutPush(const uint32_t&, const JQ_S2CKickOutReq*) {}
void KIVONetworkImpl::onRequestChangeRole(int32_t, const std::string&) {}

}  // namespace zvmorvik
