// The room session's view of signaling results: KIvoSignalSink, whose every
// callback has an empty default, and KIvoSingalProxySink, the packet layer's
// extension that only the signaling engine implements. Both are held weakly
// and called on the engine's work looper only. Record pointers are valid
// during the call only; a null record means no body was decoded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/buffer/zv_copy_on_write_buffer.h"
#include "signaling/interface/kivo_signal_send_task.h"
#include "signaling/records/jq_body_wrappers.h"
#include "signaling/records/jq_query_records.h"
#include "signaling/records/jq_server.h"

namespace zvmorvik {

// The signing-in account: application id, user id and user signature.
struct UserAccount {
  uint32_t sdkAppId = 0;
  std::string userId;
  std::string userSig;
};

class KIvoSignalSink {
 public:
  virtual ~KIvoSignalSink() = default;

  // Slots 2 to 36, in order.
  virtual void onRequestToken(int32_t, const std::string&, JQ_NetworkResult*) {}
  virtual void onRequestACCIP(int32_t, const std::string&, const JQ_GroupVideoQueryAccessBodyRes*,
                              const JQ_Server&, JQ_NetworkResult*) {}
  virtual void onRequestQueryConfig(int32_t, const std::string&,
                                    const JQ_GroupVideoQueryConfigBodyRes*) {}
  virtual void onRequestEnterRoom(int32_t, const std::string&, const JQ_CreateRoomAndInRes*,
                                  const JQ_Server&) {}
  virtual void onRequestVideoSeat(int32_t, const std::string&, uint32_t) {}
  virtual void onRequestVideoData(int32_t, const std::string&) {}
  virtual void onRequestHeartBeat(int32_t, const std::string&, uint32_t, const JQ_HeartBeatRes*) {}
  virtual void onRequestStatusReport(int32_t, const std::string&, const JQ_StatusReportRes*) {}
  virtual void onRequestChangeAbility(int32_t, const std::string&, const JQ_ChangeAbilityRes*) {}
  virtual void onRequestIFrame(int32_t, const std::string&,
                               const std::vector<JQ_VideoFastUpdateMsg>&) {}
  virtual void onRequestSendRpsAck(int32_t, const std::string&, const std::vector<JQ_RPSReportMsg>&) {}
  virtual void onRequestQuitRoom(int32_t, const std::string&) {}
  virtual void onRequestSendMonitorInfo(int32_t, const std::string&) {}
  virtual void onRequestARQ(int32_t, const std::string&, const std::vector<JQ_RegetDataResult>*) {}
  virtual void onReceiveQosPush(int32_t, const std::string&, const JQ_SelectAbilityReq*) {}
  virtual void onReceiveUserListPush(int32_t, const std::string&,
                                     const std::vector<JQ_AccountInfo>*) {}
  virtual void onReceiveRPSACKPush(int32_t, const std::string&, const std::vector<JQ_RPSReportMsg>*) {}
  virtual void onReceiveIFramePush(int32_t, const std::string&,
                                   const std::vector<JQ_VideoFastUpdateMsg>*) {}
  virtual void onReceiveARQPush(int32_t, const std::string&, uint32_t,
                                const std::vector<JQ_RegetDataInfo>*) {}
  virtual void onReceiveIncSyncUserStatusPush(int32_t, const std::string&, const JQ_SyncUserState*,
                                              const uint32_t&) {}
  virtual void onReceiveKickOutPush(const uint32_t&, const JQ_S2CKickOutReq*) {}
  virtual void onRequestConnectOtherRoom(const std::string&, int32_t, const std::string&) {}
  virtual void onRequestDisconnectOtherRoom(int32_t, const std::string&) {}
  virtual void onReceiveCustomJsonCMD(int32_t, const std::string&, const std::string&) {}
  virtual void onCloseVideo(int32_t, const std::string&) {}
  virtual void onSetVideoReceive(int32_t, const std::string&) {}
  virtual void onRequestChangeRole(int32_t, const std::string&) {}
  virtual void onRequestStartPublishCDN(int32_t, const std::string&) {}
  virtual void onRequestStopPublishCDN(int32_t, const std::string&) {}
  virtual void onRequestStartMCUMix(int32_t, const std::string&) {}
  virtual void onRequestStopMCUMix(int32_t, const std::string&) {}
  virtual void onRequestStartPublishing(int32_t, const std::string&) {}
  virtual void onRequestStopPublishing(int32_t, const std::string&) {}
  virtual void onRequestWholeSyncUserList(int32_t, const JQ_C2SWholeSyncRoomRes&) {}
  virtual void onReceivePingPush(const uint32_t&, const JQ_S2CPushPingReq*) {}
  // An access query or enter request of the current attempt timed out after
  // it saw an unsealed error answer (`code`, `msg`). Anyone who saw the
  // request may have forged it, so it decides nothing: the time-out that
  // follows is reported as such, and the room may name this code only when
  // it finally gives up on the enter.
  virtual void onUnsealedEnterError(int32_t, const std::string&) {}
};

class KIvoSingalProxySink : public KIvoSignalSink {
 public:
  using KIvoSignalSink::onRequestACCIP;
  using KIvoSignalSink::onRequestQueryConfig;
  using KIvoSignalSink::onRequestToken;

  // Slots 37 to 42, in order.
  virtual void onRequestToken(int32_t code, const std::string& msg,
                              std::shared_ptr<JQ_NetworkResult> result) = 0;
  virtual void onRequestACCIP(int32_t code, const std::string& msg,
                              const JQ_GroupVideoQueryAccessBodyRes* body,
                              const JQ_Server& from) = 0;
  // An error answer to an access query that came unsealed: it may have been
  // forged by anyone who saw the query, so it ends nothing; the query keeps
  // being asked and reports the code only if it times out.
  virtual void onAdvisoryACCIPError(int32_t, const std::string&, const JQ_Server&) {}
  virtual void onRequestQueryConfig(int32_t code, const std::string& msg,
                                    const JQ_GroupVideoQueryConfigBodyRes* body,
                                    const JQ_Server& from) = 0;
  // Sent once to the current access server; no task.
  virtual void onSendToACCServer(const ZVCopyOnWriteBuffer& packet) = 0;
  virtual void onSendToInfoServer(std::shared_ptr<SendTask> task) = 0;
  virtual void onSendToACCServer(std::shared_ptr<SendTask> task) = 0;
};

}  // namespace zvmorvik
