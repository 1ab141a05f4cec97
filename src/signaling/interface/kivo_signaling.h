// KIvoSignaling: the room session's signaling object. Every operation must be
// called on the signaling work looper; results arrive through the weakly held
// KIvoSignalSink on that looper. The implementation hands out weak
// references to itself, hence shared-from-this; the room session holds it
// through a shared pointer. Unless noted, an operation returns the request
// builder's result (0 sent or queued, negative refused).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/buffer/zv_copy_on_write_buffer.h"
#include "signaling/interface/kivo_signal_sink.h"
#include "signaling/msgchannel/kivo_msg_channel_delegate.h"
#include "signaling/records/jq_body_wrappers.h"
#include "signaling/records/jq_enter_room.h"
#include "signaling/records/jq_query_records.h"

namespace zvmorvik {

// Reason sent with the quit command: 1 exit or switch of room, 2 the app
// terminates, 3 a role change re-entering while in the room, 4 kick-out.
using JQ_QuitRoomReason = uint32_t;

class KIVOUDPChannel;
class KIvoSignalSink;
class ZVCIOLooper;

class KIvoSignaling : public std::enable_shared_from_this<KIvoSignaling> {
 public:
  virtual ~KIvoSignaling() = default;

  // A new engine on the work looper (all logic and sink calls), the network
  // looper (its own channels), the room's media channel and the sink; it
  // only stores them: nothing is sent until enterroom. Any thread.
  static std::shared_ptr<KIvoSignaling> create(std::weak_ptr<ZVCIOLooper> work,
                                               std::weak_ptr<ZVCIOLooper> network,
                                               std::weak_ptr<KIVOUDPChannel> media,
                                               std::weak_ptr<KIvoSignalSink> sink);

  // Slots 2 to 34, in order.
  virtual int init(const UserAccount& account, const JQ_SdkCommInfo& commInfo,
                   const JQ_NetworkResult& cachedToken,
                   std::weak_ptr<KIVOIMsgChannelDelegate> msgDelegate) = 0;
  virtual int uninit() = 0;
  virtual int forceTokenInvalid() = 0;
  // 2 when the cached token is reused, 1 when a new key was agreed.
  virtual int enterroom(const EnterRoomPara& para) = 0;
  virtual int requestVideoSeat(uint32_t value) = 0;
  virtual int requestVideoData(uint32_t assist, const std::vector<JQ_RecVideoInfo>& infos) = 0;
  virtual int requestChangeAbility(const JQ_ChangeAbilityReq& req) = 0;
  virtual int requestIFrame(const std::vector<JQ_VideoFastUpdateMsg>& msgs) = 0;
  virtual int requestSendRPSAck(const std::vector<JQ_RPSReportMsg>& reports) = 0;
  virtual int requestARQ(const std::vector<JQ_RegetDataInfo>& infos) = 0;
  virtual int requestHeartBeat(const std::vector<JQ_VideoStatReport>& video,
                               const JQ_AudioStatReport& audio, const JQ_NetStatReport& net,
                               const JQ_BandwidthEst& bandwidth,
                               const JQ_SystemLoadReport& load) = 0;
  virtual int requestStatusReport(const JQ_StatusReport& report) = 0;
  // The message's sequence number, 0 when refused.
  virtual uint32_t requestSendCustomCmdMsg(uint32_t cmdId, const std::string& data, bool reliable,
                                           bool ordered) = 0;
  virtual int reponseARQPush(uint32_t seq, const std::vector<JQ_RegetDataResult>& results) = 0;
  virtual int requestQuitRoom(int retries, int intervalMs, JQ_QuitRoomReason reason) = 0;
  virtual int requestCloseVideo() = 0;
  virtual int requestSetVideoReceive(const std::vector<JQ_AccountInfo>& accounts, int retries,
                                     int intervalMs) = 0;
  virtual int requestSetVideoReceive(const JQ_AccountInfo& account, int retries,
                                     int intervalMs) = 0;
  virtual int requestConnectOtherRoom(const JQ_ConnRoomReq& req) = 0;
  virtual int requestDisconnectOtherRoom() = 0;
  virtual int requestChangeRole(uint32_t role) = 0;
  virtual int requestSendCustomJsonCMD(const std::string& json, const std::string& text) = 0;
  virtual int incomming(ZVCopyOnWriteBuffer packet, const sockaddr_storage& from,
                        uint64_t recvMs) = 0;
  virtual int requestQueryConfig(JQ_Server server, uint32_t value) = 0;
  virtual int requestStartPublishCDN(const JQ_PublishCDNParam& param) = 0;
  virtual int requestStopPublishCDN(const JQ_PublishCDNParam& param) = 0;
  virtual int requestStartMCUMix(const JQ_StartMcuMixReq& req) = 0;
  virtual int requestStopMCUMix(const JQ_StopMcuMixReq& req) = 0;
  virtual int requestStartPublishing(const JQ_StartPublishingReq& req) = 0;
  virtual int requestStopPublishing(const JQ_StopPublishingReq& req) = 0;
  virtual int requestWholeSyncUserList(const uint32_t& seq) = 0;
  virtual int prepareDNSInfoIp() = 0;
  virtual int notifyQuitRoom() = 0;
};

}  // namespace zvmorvik
