// KIVOProtocolProcess: the signaling packet layer. It frames every request
// (0x7B, BE u32 head length, BE u32 body length, head, body, 0x7D) under the
// process-wide sequence number, hands packets and send tasks to the engine
// through the weakly held proxy sink, and parses every answer and push it is
// fed. Everything but getKIVOSignalSeq runs on the signaling engine's work
// looper only and takes no lock; the pending and serial queues are shared
// with the engine on that looper.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <deque>
#include <tuple>
#include <vector>

#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/buffer/zvc_buffer.h"
#include "base/status/zvc_status_module.h"
#include "signaling/interface/kivo_signal_send_task.h"
#include "signaling/interface/kivo_signal_sink.h"
#include "signaling/msgchannel/kivo_msg_channel.h"
#include "signaling/protocol/kivo_protocol_log.h"
#include "signaling/records/jq_body_wrappers.h"
#include "signaling/records/jq_enter_room.h"
#include "signaling/records/jq_heads.h"
#include "signaling/records/jq_query_records.h"
#include "signaling/records/jq_server.h"

namespace zvmorvik {

// The request sequence number shared by every packet layer of the process.
extern std::atomic<uint32_t> g_seq;
extern std::recursive_mutex g_seqMutex;
// Any thread. A random start + 1, then one more per call; a counter that
// wrapped to 0 is seeded again.
uint32_t getKIVOSignalSeq();
// Any thread. Moves the sequence on so that the next number lies after
// `mark` (a counter that is already past it stays).
void raiseKIVOSignalSeq(uint32_t mark);
// Test hook: the source of the seed (null restores the private generator).
void setKIVOSignalSeqSeederForTesting(std::function<uint32_t()> seeder);

// The clocks the packet layer reads; tests install their own.
struct KIVOProtocolClock {
  std::function<uint64_t()> tickMs;          // monotonic ms
  std::function<uint64_t()> utcMs;           // wall clock ms
  std::function<void(uint64_t)> initNtpTs;   // fixes the server clock
  static KIVOProtocolClock System();
};

class KIVOProtocolProcess : public std::enable_shared_from_this<KIVOProtocolProcess> {
 public:
  static constexpr uint32_t kEncodeBufferSize = 2048;
  static constexpr uint32_t kPacketBufferSize = 6144;
  static constexpr uint32_t kTaskSpareCapacity = 50;
  // Builder results besides 0.
  static constexpr int kRefusedOverload = 3;
  static constexpr int kRefusedEncode = -1;
  // Sub-packet groups: open groups kept, parts accepted per group.
  static constexpr size_t kMaxSubPacketGroups = 32;
  static constexpr uint32_t kMaxSubPacketParts = 64;
  // Push sequence numbers remembered per access server to drop replays.
  static constexpr size_t kPushReplayWindow = 256;
  // Heartbeats whose answers are still accepted.
  static constexpr size_t kOutstandingHeartbeats = 8;

  // Null queues are replaced by empty ones of its own; the runner carries the
  // custom-message channel's work (a null runner leaves the channel silent).
  KIVOProtocolProcess(std::weak_ptr<KIvoSingalProxySink> sink, SendTaskQueue pending,
                      SendTaskQueue serial, std::shared_ptr<KIVOMsgChannelRunner> runner);
  ~KIVOProtocolProcess();
  KIVOProtocolProcess(const KIVOProtocolProcess&) = delete;
  KIVOProtocolProcess& operator=(const KIVOProtocolProcess&) = delete;

  void init(const UserAccount& account, const JQ_SdkCommInfo& commInfo);
  void setMsgChannelDelegate(std::weak_ptr<KIVOIMsgChannelDelegate> delegate);
  // Forgets the access signature, room instance and location numbers, the
  // open sub-packet groups and the room text id.
  void clear();
  void setClockForTesting(KIVOProtocolClock clock);

  // ---- framing ----
  // Frames the head and body buffers into the packet buffer; 0, or
  // kRefusedEncode when a record of this packet did not encode.
  int packet_ACC_PBPacket();
  uint32_t packetACCReqPBHeader(uint32_t cmd);
  uint32_t packetACCReqPBHeader(uint32_t seq, uint32_t cmd);
  void packetACCResPBHeader(uint32_t seq, uint32_t cmd);
  uint32_t packetACCReqPBChannelHeader(uint32_t cmdId, bool reliable, bool ordered);
  void packetACCResPBChannelHeader(uint32_t cmdId, uint32_t seq, uint32_t msgSeq);
  void unpacketACCRspPBHeader(ZVCBuffer& reader, uint32_t headLength, JQ_GroupVideoHead& head);
  // Datagrams from an info server and from an access server.
  void incommingFromSignal(const ZVCopyOnWriteBuffer& packet, const JQ_Server& server,
                           uint64_t arrivalMs);
  void incommingFromACC(const ZVCopyOnWriteBuffer& packet, const JQ_Server& server,
                        uint64_t arrivalMs);
  void sendToInfoServer(std::shared_ptr<SendTask> task);
  void sendToACCServer(std::shared_ptr<SendTask> task);
  void sendToACCServer(const ZVCopyOnWriteBuffer& packet);
  // The packet built last.
  const ZVCopyOnWriteBuffer& packet() const { return packet_; }

  // ---- request building ----
  int requestACCIPandSign(const EnterRoomPara& para, const JQ_Server& server,
                          const ZVCopyOnWriteBuffer& ownPublicKey,
                          const std::vector<uint32_t>& pollingPorts, uint32_t retries);
  int requestQueryConfig(const JQ_Server& server, uint32_t role, uint32_t scene, uint32_t solution);
  int requestEnterRoom(const EnterRoomPara& para, const JQ_Server& server);
  int requestHeartBeat(const std::vector<JQ_VideoStatReport>& video, const JQ_AudioStatReport& audio,
                       const JQ_NetStatReport& net, const JQ_BandwidthEst& bandwidth,
                       const JQ_SystemLoadReport& load);
  int requestVideoSeat(uint32_t state);
  int requestVideo(uint32_t assist, const std::vector<JQ_RecVideoInfo>& infos);
  int requestChangeAbility(const JQ_ChangeAbilityReq& req);
  int requestIFrame(const std::vector<JQ_VideoFastUpdateMsg>& msgs);
  int requestSendRPSAck(const std::vector<JQ_RPSReportMsg>& reports);
  int requestARQ(const std::vector<JQ_RegetDataInfo>& infos);
  int requestStatusReport(const JQ_StatusReport& report);
  int requestQuitRoom(uint32_t retries, uint32_t intervalMs, uint32_t reason);
  int requestCloseVideo();
  int requestSetVideoReceive(const std::vector<JQ_AccountInfo>& accounts, uint32_t retries,
                             uint32_t intervalMs);
  int requestConnectOtherRoom(const JQ_ConnRoomReq& req);
  int requestDisconnectOtherRoom();
  int requestChangeRole(uint32_t role);
  int requestStartPublishCDN(const JQ_PublishCDNParam& param);
  int requestStopPublishCDN(const JQ_PublishCDNParam& param);
  int requestStartMCUMix(const JQ_StartMcuMixReq& req);
  int requestStopMCUMix(const JQ_StopMcuMixReq& req);
  int requestStartPublishing(const JQ_StartPublishingReq& req);
  int requestStopPublishing(const JQ_StopPublishingReq& req);
  int requestC2SWholeSyncUserList(uint32_t value);
  int requestSendCustomJsonCMD(const JQ_AbstractCmdReq& req, const std::string& text);
  // The packet's sequence number; 0 when refused (nothing sent, no message
  // sequence number taken).
  uint32_t requestSendCustomCmdMsg(uint32_t cmdId, const std::string& data, bool reliable,
                                   bool ordered);
  // True when a custom message of `bytes` fits the signaling body (checked
  // by encoding one in its longest form); any thread.
  static bool customCmdMsgFits(size_t bytes);
  int reponseARQPush(uint32_t seq, const std::vector<JQ_RegetDataResult>& results);
  // The server-tuned resend rule; retries and intervalMs are in-out.
  void queryRetryInterval(uint32_t cmd, uint32_t& retries, uint32_t& intervalMs, uint32_t attempt);

  void setTinyId(uint64_t tinyId) { tinyid_ = tinyId; }
  void setToken(const JQ_NetworkResult& result);
  void setAccessPointType(uint32_t type) { access_point_type_ = type; }

  // ---- answers and pushes ----
  int handleACC_C2S_Response(ZVCBuffer& reader, const JQ_AccessHeadRes& head, uint32_t bodyLength,
                             const JQ_Server& server);
  void handleACC_S2C_Request(ZVCBuffer& reader, const JQ_S2CHeadReq& head, uint32_t bodyLength,
                             const JQ_Server& server);
  void handleACC_Custom_Cmd_Message(ZVCBuffer& reader, const JQ_ChannelHead& head,
                                    uint32_t bodyLength, const JQ_Server& server);
  int handleResponseACCIPandSign(const ZVCopyOnWriteBuffer& packet, const JQ_Server& server);
  int handleResponseQueryConfig(const ZVCopyOnWriteBuffer& packet, const JQ_Server& server);
  // `channelHead` carries the command id, message sequence and result of a
  // custom-message acknowledgement (0x2402); null otherwise.
  void handleACC_C2S_Rsp_Error(uint32_t answerCmd, int32_t code, const std::string& msg,
                               const SendTask::UserPara& userPara, const JQ_Server& server,
                               const JQ_ChannelHead* channelHead = nullptr);

  // ---- read-only views for the engine and tests ----
  uint64_t tinyId() const { return tinyid_; }
  const std::string& token() const { return token_; }
  const std::string& signature() const { return sign_; }
  uint32_t groupId() const { return groupid_; }
  uint32_t roomNum() const { return roomnum_; }
  uint32_t locationId() const { return locationid_; }
  uint32_t clientIp() const { return client_ip_; }
  uint32_t accessPointType() const { return access_point_type_; }
  size_t openSubPacketGroups() const { return sub_packets_.size(); }
  const std::shared_ptr<KIVOMsgChannel>& msgChannel() const { return channel_; }

  // The process-wide overload deadlines (UTC ms) of roles 20 and 21.
  static uint64_t overloadDeadline(uint32_t role);
  static void setOverloadDeadline(uint32_t role, uint64_t deadline);

 private:
  struct SubPacketKey {
    uint32_t gid;
    uint32_t ip;
    uint32_t port;
    bool operator<(const SubPacketKey& o) const {
      return std::tie(gid, ip, port) < std::tie(o.gid, o.ip, o.port);
    }
  };
  struct SubPacketGroup {
    uint64_t created = 0;  // UTC ms
    std::vector<JQ_SubPacketReq> parts;  // by index
  };

  template <class T>
  bool encodeInto(std::vector<uint8_t>& storage, uint32_t& length, const T& record,
                  const char* what, uint32_t cmd) {
    zv_pb_buffer_t buf{storage.data(), static_cast<uint32_t>(storage.size()), 0};
    const bool ok = record.CodeStruct(&buf);
    length = buf.position;
    if (!ok) {
      logEncodeFailure(what, cmd);
      encode_failed_ = true;
    }
    return ok;
  }
  void logEncodeFailure(const char* what, uint32_t cmd);
  bool encodeHead(const JQ_GroupVideoHead& head, uint32_t cmd);
  bool encodeQueryHead(const JQ_GroupVideoQueryHead& head);
  template <class T>
  bool encodeBody(const T& body, uint32_t cmd) {
    return encodeInto(body_buf_, body_len_, body, "body", cmd);
  }
  // Frames, then sends the packet once; kRefusedEncode when it did not build.
  int sendOnce();
  // Frames, then queues a task: copies the packet, sets the values and hands
  // it to the access or info server road.
  int sendTask(uint32_t cmd, uint32_t seq, uint32_t retries, uint32_t interval,
               const SendTask::UserPara& para, const JQ_Server* server, bool infoServer,
               const std::vector<uint32_t>* pollingPorts = nullptr);
  std::shared_ptr<KIvoSingalProxySink> lockSink() const { return sink_.lock(); }
  JQ_AccessHeadReq requestHead(uint32_t seq, uint32_t cmd) const;
  static zv_pb_buffer_t bodyWindow(ZVCBuffer& reader, uint32_t bodyLength);

  // Answers.
  void dispatchResponse(const JQ_AccessHeadRes& head, JQ_GroupVideoBodyRes& body,
                        const SendTask::UserPara& para, const JQ_Server& server);
  void handleEnterRoomResponse(const JQ_AccessHeadRes& head, const JQ_CreateRoomAndInRes& res,
                               const JQ_Server& server);
  void handleHeartBeatResponse(const JQ_AccessHeadRes& head, const JQ_HeartBeatRes& res);
  // Takes the pending task of `seq`; with `from`, only when that task was
  // sent to exactly that address (an answer that is not sealed proves
  // nothing else about its sender).
  bool takePendingTask(uint32_t seq, SendTask::UserPara* para, const JQ_Server* from = nullptr);
  // The value a custom-message channel head leads with (its nonce) for the
  // signaling sequence number `seq`.
  static uint32_t channelNonceLead(uint32_t seq);
  // The pending or serial task of `seq` that was sent to exactly `from`.
  std::shared_ptr<SendTask> waitingTaskFor(uint32_t seq, const JQ_Server& from) const;
  // An unsealed error answer from an access server: kept on its task, if
  // one waits, for the task's time-out; nothing else changes.
  void noteUnsealedError(const JQ_AccessHeadRes& head, const JQ_Server& server);
  // The paced "The Packet is Timeout" line of `where`.
  void logTimeoutAnswer(const char* where, uint32_t seq, uint32_t cmd, const JQ_Server& server);
  // True when `seq` was seen from `server` before (then it is a replay);
  // otherwise it is remembered.
  bool isReplayedPush(uint32_t seq, const JQ_Server& server);
  // Pushes.
  void sendPushAnswer(uint32_t seq, JQ_GroupVideoBodyRes& body);
  void handleSubPacket(const JQ_S2CHeadReq& head, const JQ_SubPacketReq& part,
                       const JQ_Server& server);
  void sendACC_S2C_Rsp_Qos_Push(uint32_t seq);
  void sendACC_S2C_Rsp_UserList_Push(uint32_t seq);
  void sendACC_S2C_Rsp_IFrame_Push(uint32_t seq);
  void sendACC_S2C_Rsp_IncSyncUserStatus_Push(uint32_t seq);
  void sendACC_S2C_Rsp_KickOut_Push(uint32_t seq);
  void sendACC_S2C_Rsp_Ping_Push(uint32_t seq);
  void sendACC_S2C_Rsp_SubPacket_Push(uint32_t seq, uint32_t gid, uint32_t pindex);
  void sendACC_S2C_Rsp_Custom_Cmd_Message_Push(const JQ_ChannelHead& head);

  std::weak_ptr<KIvoSingalProxySink> sink_;
  SendTaskQueue pending_;
  SendTaskQueue serial_;
  std::shared_ptr<KIVOMsgChannel> channel_;
  ZVCStatusModule status_;
  KIVOProtocolClock clock_;

  // Per-room values.
  uint32_t sdkappid_ = 0;
  std::string userid_;
  std::string usersig_;
  JQ_SdkCommInfo comm_info_;
  uint32_t groupid_ = 0;
  std::string room_text_id_;
  uint64_t tinyid_ = 0;
  std::string token_;
  std::string sign_;
  uint32_t roomnum_ = 0;
  uint32_t locationid_ = 0;
  uint32_t client_ip_ = 0;
  uint32_t access_point_type_ = 0xFFFFFFFF;
  JQ_CmdRequestControl retry_control_;

  // Recent push sequence numbers per access server (ip, port), oldest first.
  std::map<std::pair<uint32_t, uint32_t>, std::deque<uint32_t>> seen_pushes_;
  // Sequence numbers of heartbeats not answered yet, oldest first.
  std::deque<uint32_t> outstanding_heartbeats_;
  // Lines about datagrams anyone can send (late, replayed or forged answers)
  // are paced, so a flood cannot flood the log.
  LogPacer stray_answer_log_;
  LogPacer unsealed_log_;

  // Heartbeat timing: the last answer's arrival and server stamp, and rtt.
  uint64_t last_heartbeat_arrival_ = 0;
  uint64_t last_heartbeat_server_ts_ = 0;
  uint32_t last_rtt_ = 0;

  // Encode buffers and the packet buffer, allocated once.
  std::vector<uint8_t> head_buf_;
  uint32_t head_len_ = 0;
  std::vector<uint8_t> body_buf_;
  uint32_t body_len_ = 0;
  bool encode_failed_ = false;
  ZVCopyOnWriteBuffer packet_;

  std::map<SubPacketKey, SubPacketGroup> sub_packets_;
};

}  // namespace zvmorvik
