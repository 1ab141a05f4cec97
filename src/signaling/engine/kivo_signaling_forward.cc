// The request operations the room session calls (handed to the request
// builder) and the answers and pushes passed on to the room session's sink.
#include "base/log/zvc_log.h"
#include "signaling/engine/kivo_signaling_impl.h"
#include "signaling/protocol/kivo_protocol_process.h"
#include "telemetry/key_point_report.h"

// Requests from the room session go down and answers come back up through this layer. A request
// checks that init has made process_, hands its arguments on and returns what process_ returns.
// The callbacks travel the other way: each locks the sink for the length of one call and repeats
// its arguments to the sink method of the same name. This layer keeps no queue of its own. Two
// requests do more: quitting steers a running access query through quit_requested_ and abandoned_,
// and the config query reads para_, which the last enterroom stored.
#define ENGINE_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {
// Result of the int requests while process_ is still null, that is before init. Quitting, the
// config query and an empty receive list return 0 even then.
constexpr int kNotInitialised = -1;
}  // namespace

// ---- requests ----

int KIvoSignalingImpl::requestVideoSeat(uint32_t value) {
  // uninit closes the channels but leaves process_ in place, so this test tells whether init has
  // run, not whether the channels are open.
  return process_ ? process_->requestVideoSeat(value) : kNotInitialised;
}

// Goes out as requestVideo. The list is not checked here, so an empty one reaches process_ too,
// unlike in requestSetVideoReceive.
int KIvoSignalingImpl::requestVideoData(uint32_t assist, const std::vector<JQ_RecVideoInfo>& infos) {
  return process_ ? process_->requestVideo(assist, infos) : kNotInitialised;
}

int KIvoSignalingImpl::requestChangeAbility(const JQ_ChangeAbilityReq& req) {
  return process_ ? process_->requestChangeAbility(req) : kNotInitialised;
}

int KIvoSignalingImpl::requestIFrame(const std::vector<JQ_VideoFastUpdateMsg>& msgs) {
  return process_ ? process_->requestIFrame(msgs) : kNotInitialised;
}

int KIvoSignalingImpl::requestSendRPSAck(const std::vector<JQ_RPSReportMsg>& reports) {
  return process_ ? process_->requestSendRPSAck(reports) : kNotInitialised;
}

int KIvoSignalingImpl::requestARQ(const std::vector<JQ_RegetDataInfo>& infos) {
  return process_ ? process_->requestARQ(infos) : kNotInitialised;
}

int KIvoSignalingImpl::requestHeartBeat(const std::vector<JQ_VideoStatReport>& video,
                                        const JQ_AudioStatReport& audio, const JQ_NetStatReport& net,
                                        const JQ_BandwidthEst& bandwidth,
                                        const JQ_SystemLoadReport& load) {
  return process_ ? process_->requestHeartBeat(video, audio, net, bandwidth, load) : kNotInitialised;
}

int KIvoSignalingImpl::requestStatusReport(const JQ_StatusReport& report) {
  return process_ ? process_->requestStatusReport(report) : kNotInitialised;
}

// The result is unsigned, so kNotInitialised would turn into 4294967295, which a caller could take
// for a real value; a null process_ gives 0 instead.
uint32_t KIvoSignalingImpl::requestSendCustomCmdMsg(uint32_t cmdId, const std::string& data,
                                                    bool reliable, bool ordered) {
  return process_ ? process_->requestSendCustomCmdMsg(cmdId, data, reliable, ordered) : 0;
}

// Answers a push that came through onReceiveARQPush. The seq is passed on unchanged, so the caller
// has to hand back the one it received with that push.
int KIvoSignalingImpl::reponseARQPush(uint32_t seq, const std::vector<JQ_RegetDataResult>& results) {
  return process_ ? process_->reponseARQPush(seq, results) : kNotInitialised;
}

// Takes one of two roads, chosen by whether an access server is known. If so, the quit request is
// handed to process_ and the outcome arrives in onRequestQuitRoom. If not, there is no server to
// tell, and the attempt is marked so that the next access answer ends it. The result is 0 on both
// roads, even when process_ is null.
int KIvoSignalingImpl::requestQuitRoom(int retries, int intervalMs, JQ_QuitRoomReason reason) {
  // Drops a mark set by notifyQuitRoom; from here on the next access answer is judged by
  // abandoned_ alone.
  quit_requested_ = 0;
  // Key point 31002 opened here is closed by onRequestQuitRoom with the code of the answer, or
  // below with 5101 when the access list is empty.
  ZVCKeyPointReportModule::getInstance()->tagKeyPointStart(31002, -1);
  // The list is filled by the first good access answer and emptied by the next enterroom, so it
  // also tells how far the attempt has come.
  if (!acc_servers_.empty()) {
    if (process_) {
      // The casts do not check the sign: a retry count of -1 would go out as 4294967295.
      process_->requestQuitRoom(static_cast<uint32_t>(retries), static_cast<uint32_t>(intervalMs), reason);
    }
    return 0;
  }
  // With reason 3 the attempt is not abandoned, so an access answer that arrives later still leads
  // into the room.
  if (reason != 3) {
    ENGINE_LOG(kLevelInfo, "Signal: requestQuitRoom m_ACCServers empty");
    ZVCKeyPointReportModule::getInstance()->tagKeyPointEnd(31002, 5101);
    // An access answer still on its way must not admit a user who left.
    abandoned_ = true;
  }
  return 0;
}

int KIvoSignalingImpl::requestCloseVideo() {
  return process_ ? process_->requestCloseVideo() : kNotInitialised;
}

// An empty list is answered with 0 before process_ is looked at, so it succeeds even before init
// and sends nothing.
int KIvoSignalingImpl::requestSetVideoReceive(const std::vector<JQ_AccountInfo>& accounts, int retries,
                                              int intervalMs) {
  if (accounts.empty()) return 0;
  for (const JQ_AccountInfo& account : accounts) {
    // The cast gives the argument the width that %llu reads, whatever integer type the field has
    // on the platform.
    ENGINE_LOG(kLevelInfo, "Signal: requestSetVideoReceive %llu-0x%X",
               static_cast<unsigned long long>(account.uint64_tinyid), account.uint32_stream_bits);
  }
  return process_ ? process_->requestSetVideoReceive(accounts, static_cast<uint32_t>(retries),
                                                     static_cast<uint32_t>(intervalMs))
                  : kNotInitialised;
}

// Wraps the account in a list of one and takes the road above, so logging and the process_ check
// stay in one place.
int KIvoSignalingImpl::requestSetVideoReceive(const JQ_AccountInfo& account, int retries,
                                              int intervalMs) {
  return requestSetVideoReceive(std::vector<JQ_AccountInfo>{account}, retries, intervalMs);
}

// The int is what process_ returns at once; the outcome is reported separately through
// onRequestConnectOtherRoom.
int KIvoSignalingImpl::requestConnectOtherRoom(const JQ_ConnRoomReq& req) {
  return process_ ? process_->requestConnectOtherRoom(req) : kNotInitialised;
}

int KIvoSignalingImpl::requestDisconnectOtherRoom() {
  return process_ ? process_->requestDisconnectOtherRoom() : kNotInitialised;
}

int KIvoSignalingImpl::requestChangeRole(uint32_t role) {
  return process_ ? process_->requestChangeRole(role) : kNotInitialised;
}

// Only str_json of the request is filled; the text travels beside it as an argument of its own,
// and the other fields keep their defaults.
int KIvoSignalingImpl::requestSendCustomJsonCMD(const std::string& json, const std::string& text) {
  JQ_AbstractCmdReq req;
  req.str_json = json;
  return process_ ? process_->requestSendCustomJsonCMD(req, text) : kNotInitialised;
}

// The server is taken by value because its port and type are overwritten; the caller's copy stays
// as it was. fromServer accepts kConfigPort as a source port of an information server, so an
// answer from there is let in only if the address is also in info_servers_.
int KIvoSignalingImpl::requestQueryConfig(JQ_Server server, uint32_t value) {
  server.port = kConfigPort;
  server.type = 0;
  // Scene and solution come from the last enterroom, so a query made before the first one carries
  // the defaults of para_. The result of process_ is dropped and the caller gets 0 either way.
  if (process_) process_->requestQueryConfig(server, value, para_.uint32_scene, para_.uint32_solution);
  return 0;
}

int KIvoSignalingImpl::requestStartPublishCDN(const JQ_PublishCDNParam& param) {
  return process_ ? process_->requestStartPublishCDN(param) : kNotInitialised;
}

int KIvoSignalingImpl::requestStopPublishCDN(const JQ_PublishCDNParam& param) {
  return process_ ? process_->requestStopPublishCDN(param) : kNotInitialised;
}

int KIvoSignalingImpl::requestStartMCUMix(const JQ_StartMcuMixReq& req) {
  return process_ ? process_->requestStartMCUMix(req) : kNotInitialised;
}

int KIvoSignalingImpl::requestStopMCUMix(const JQ_StopMcuMixReq& req) {
  return process_ ? process_->requestStopMCUMix(req) : kNotInitialised;
}

int KIvoSignalingImpl::requestStartPublishing(const JQ_StartPublishingReq& req) {
  return process_ ? process_->requestStartPublishing(req) : kNotInitialised;
}

int KIvoSignalingImpl::requestStopPublishing(const JQ_StopPublishingReq& req) {
  return process_ ? process_->requestStopPublishing(req) : kNotInitialised;
}

// The protocol side calls this requestC2SWholeSyncUserList; the answer comes back through
// onRequestWholeSyncUserList.
int KIvoSignalingImpl::requestWholeSyncUserList(const uint32_t& seq) {
  return process_ ? process_->requestC2SWholeSyncUserList(seq) : kNotInitialised;
}

// ---- answers and pushes passed on ----

#define FORWARD(call)                        \
  do {                                       \
    if (auto sink = lockSink()) sink->call;  \
  } while (0)

// FORWARD pastes the whole call behind the locked sink, so the sink cannot vanish in the middle of
// it. If the room session is already gone the callback does nothing, and process_ is not told.
void KIvoSignalingImpl::onRequestVideoSeat(int32_t code, const std::string& msg, uint32_t value) {
  FORWARD(onRequestVideoSeat(code, msg, value));
}
void KIvoSignalingImpl::onRequestVideoData(int32_t code, const std::string& msg) {
  FORWARD(onRequestVideoData(code, msg));
}
// The result pointer is passed up without a null check, here and in the other callbacks that take
// one, so the sink has to test it before use.
void KIvoSignalingImpl::onRequestHeartBeat(int32_t code, const std::string& msg, uint32_t rtt,
                                           const JQ_HeartBeatRes* res) {
  FORWARD(onRequestHeartBeat(code, msg, rtt, res));
}
void KIvoSignalingImpl::onRequestStatusReport(int32_t code, const std::string& msg,
                                              const JQ_StatusReportRes* res) {
  FORWARD(onRequestStatusReport(code, msg, res));
}
void KIvoSignalingImpl::onRequestChangeAbility(int32_t code, const std::string& msg,
                                               const JQ_ChangeAbilityRes* res) {
  FORWARD(onRequestChangeAbility(code, msg, res));
}
void KIvoSignalingImpl::onRequestIFrame(int32_t code, const std::string& msg,
                                        const std::vector<JQ_VideoFastUpdateMsg>& msgs) {
  FORWARD(onRequestIFrame(code, msg, msgs));
}
void KIvoSignalingImpl::onRequestSendRpsAck(int32_t code, const std::string& msg,
                                            const std::vector<JQ_RPSReportMsg>& reports) {
  FORWARD(onRequestSendRpsAck(code, msg, reports));
}
// The sink hears the answer first, then the key point opened by requestQuitRoom is closed with the
// same code. The closing does not depend on the sink, so it also happens when the room session has
// gone.
void KIvoSignalingImpl::onRequestQuitRoom(int32_t code, const std::string& msg) {
  FORWARD(onRequestQuitRoom(code, msg));
  ZVCKeyPointReportModule::getInstance()->tagKeyPointEnd(31002, code);
}
void KIvoSignalingImpl::onRequestSendMonitorInfo(int32_t code, const std::string& msg) {
  FORWARD(onRequestSendMonitorInfo(code, msg));
}
void KIvoSignalingImpl::onRequestARQ(int32_t code, const std::string& msg,
                                     const std::vector<JQ_RegetDataResult>* results) {
  FORWARD(onRequestARQ(code, msg, results));
}
void KIvoSignalingImpl::onReceiveQosPush(int32_t code, const std::string& msg,
                                         const JQ_SelectAbilityReq* req) {
  FORWARD(onReceiveQosPush(code, msg, req));
}
void KIvoSignalingImpl::onReceiveUserListPush(int32_t code, const std::string& msg,
                                              const std::vector<JQ_AccountInfo>* accounts) {
  FORWARD(onReceiveUserListPush(code, msg, accounts));
}
void KIvoSignalingImpl::onReceiveRPSACKPush(int32_t code, const std::string& msg,
                                            const std::vector<JQ_RPSReportMsg>* reports) {
  FORWARD(onReceiveRPSACKPush(code, msg, reports));
}
void KIvoSignalingImpl::onReceiveIFramePush(int32_t code, const std::string& msg,
                                            const std::vector<JQ_VideoFastUpdateMsg>* msgs) {
  FORWARD(onReceiveIFramePush(code, msg, msgs));
}
// The seq has to reach the sink unchanged, because reponseARQPush needs it for the reply.
void KIvoSignalingImpl::onReceiveARQPush(int32_t code, const std::string& msg, uint32_t seq,
                                         const std::vector<JQ_RegetDataInfo>* infos) {
  FORWARD(onReceiveARQPush(code, msg, seq, infos));
}
void KIvoSignalingImpl::onReceiveIncSyncUserStatusPush(int32_t code, const std::string& msg,
                                                       const JQ_SyncUserState* state,
                                                       const uint32_t& seq) {
  FORWARD(onReceiveIncSyncUserStatusPush(code, msg, state, seq));
}
// There is no code or message here: the room number and the request pointer are all the sink gets,
// and the same holds for onReceivePingPush.
void KIvoSignalingImpl::onReceiveKickOutPush(const uint32_t& roomnum, const JQ_S2CKickOutReq* req) {
  FORWARD(onReceiveKickOutPush(roomnum, req));
}
// Here the text comes before the code, unlike in onReceiveCustomJsonCMD, where it is last. Both
// are strings next to a message, so a swap of text and msg would still compile.
void KIvoSignalingImpl::onRequestConnectOtherRoom(const std::string& text, int32_t code,
                                                  const std::string& msg) {
  FORWARD(onRequestConnectOtherRoom(text, code, msg));
}
void KIvoSignalingImpl::onRequestDisconnectOtherRoom(int32_t code, const std::string& msg) {
  FORWARD(onRequestDisconnectOtherRoom(code, msg));
}
void KIvoSignalingImpl::onReceiveCustomJsonCMD(int32_t code, const std::string& msg,
                                               const std::string& text) {
  FORWARD(onReceiveCustomJsonCMD(code, msg, text));
}
void KIvoSignalingImpl::onCloseVideo(int32_t code, const std::string& msg) {
  FORWARD(onCloseVideo(code, msg));
}
void KIvoSignalingImpl::onSetVideoReceive(int32_t code, const std::string& msg) {
  FORWARD(onSetVideoReceive(code, msg));
}
void KIvoSignalingImpl::onRequestChangeRole(int32_t code, const std::string& msg) {
  FORWARD(onRequestChangeRole(code, msg));
}
void KIvoSignalingImpl::onRequestStartPublishCDN(int32_t code, const std::string& msg) {
  FORWARD(onRequestStartPublishCDN(code, msg));
}
void KIvoSignalingImpl::onRequestStopPublishCDN(int32_t code, const std::string& msg) {
  FORWARD(onRequestStopPublishCDN(code, msg));
}
void KIvoSignalingImpl::onRequestStartMCUMix(int32_t code, const std::string& msg) {
  FORWARD(onRequestStartMCUMix(code, msg));
}
void KIvoSignalingImpl::onRequestStopMCUMix(int32_t code, const std::string& msg) {
  FORWARD(onRequestStopMCUMix(code, msg));
}
void KIvoSignalingImpl::onRequestStartPublishing(int32_t code, const std::string& msg) {
  FORWARD(onRequestStartPublishing(code, msg));
}
void KIvoSignalingImpl::onRequestStopPublishing(int32_t code, const std::string& msg) {
  FORWARD(onRequestStopPublishing(code, msg));
}
// The result is a reference rather than a pointer, so the sink gets an object even when the code
// reports an error and has to look at the code first.
void KIvoSignalingImpl::onRequestWholeSyncUserList(int32_t code, const JQ_C2SWholeSyncRoomRes& res) {
  FORWARD(onRequestWholeSyncUserList(code, res));
}
void KIvoSignalingImpl::onReceivePingPush(const uint32_t& roomnum, const JQ_S2CPushPingReq* req) {
  FORWARD(onReceivePingPush(roomnum, req));
}

#undef FORWARD

}  // namespace zvmorvik
