// KIvoSignalingImpl: the signaling engine. It chooses the information
// servers, keys its two information channels (cached token or ECDH), asks
// for access addresses and token, sends enter-room to the access servers
// over the room's channel, and queues, resends and times out every request.
// Threads: every operation, every proxy-sink call, every timer and every
// call into the room session's sink runs on the work loop (the runner);
// OnRecvPb of the information channels arrives on the network looper and is
// posted there. The loopers, the room channel and the sink are held weakly;
// posted tasks hold the engine weakly and do nothing once it is gone.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/buffer/zv_copy_on_write_buffer.h"
#include "signaling/interface/kivo_signal_send_task.h"
#include "signaling/interface/kivo_signal_sink.h"
#include "signaling/interface/kivo_signaling.h"
#include "signaling/msgchannel/kivo_msg_channel_runner.h"
#include "signaling/records/jq_server.h"
#include "transport/udp_channel.h"

namespace zvmorvik {

class KIVOProtocolProcess;
class ZVCIOLooper;

// One information server of an attempt.
struct MyRequestServer {
  JQ_Server server;
  uint32_t state = 0;   // 0 not answered, 1 answered with a list, 2 failed
  uint32_t source = 0;  // 1 built-in or anycast, 2 resolved from the host name
  uint8_t requested = 0;
};

class KIvoSignalingImpl : public KIvoSignaling,
                          public KIvoSingalProxySink,
                          public KIVOUDPChannel::Delegate {
 public:
  // UTC ms stamps of one attempt.
  struct Statis {
    uint64_t start = 0;
    uint64_t token = 0;
    uint64_t enter_call = 0;
    uint64_t access = 0;
    uint64_t enter = 0;
    std::string toString() const;
  };

  static constexpr size_t kMaxPendingTasks = 129;
  static constexpr uint32_t kConfigPort = 9000;
  // Requests sealed under one room key before it must be renewed: the nonce
  // holds the low 21 bits of the sequence number, so a key stops before
  // that window could repeat (with a margin for requests in flight).
  static constexpr uint32_t kRoomKeySeqWindow = (1u << 21) - (1u << 12);
  // Sequence numbers reserved in the settings store at a time.
  static constexpr uint32_t kRoomKeySeqReserve = 1024;

  // The work looper runs all engine logic, the network looper the engine's
  // information channels; `media` is the room's channel; nothing is sent
  // until enterroom.
  static std::shared_ptr<KIvoSignalingImpl> create(std::weak_ptr<ZVCIOLooper> work,
                                                   std::weak_ptr<ZVCIOLooper> network,
                                                   std::weak_ptr<KIVOUDPChannel> media,
                                                   std::weak_ptr<KIvoSignalSink> sink);
  // The same over any work-loop runner (tests drive a virtual clock).
  static std::shared_ptr<KIvoSignalingImpl> create(std::shared_ptr<KIVOMsgChannelRunner> work,
                                                   std::weak_ptr<ZVCIOLooper> network,
                                                   std::weak_ptr<KIVOUDPChannel> media,
                                                   std::weak_ptr<KIvoSignalSink> sink);
  ~KIvoSignalingImpl() override;
  KIvoSignalingImpl(const KIvoSignalingImpl&) = delete;
  KIvoSignalingImpl& operator=(const KIvoSignalingImpl&) = delete;

  // ---- KIvoSignaling ----
  int init(const UserAccount& account, const JQ_SdkCommInfo& commInfo,
           const JQ_NetworkResult& cachedToken,
           std::weak_ptr<KIVOIMsgChannelDelegate> msgDelegate) override;
  int uninit() override;
  int forceTokenInvalid() override;
  int enterroom(const EnterRoomPara& para) override;
  int requestVideoSeat(uint32_t value) override;
  int requestVideoData(uint32_t assist, const std::vector<JQ_RecVideoInfo>& infos) override;
  int requestChangeAbility(const JQ_ChangeAbilityReq& req) override;
  int requestIFrame(const std::vector<JQ_VideoFastUpdateMsg>& msgs) override;
  int requestSendRPSAck(const std::vector<JQ_RPSReportMsg>& reports) override;
  int requestARQ(const std::vector<JQ_RegetDataInfo>& infos) override;
  int requestHeartBeat(const std::vector<JQ_VideoStatReport>& video, const JQ_AudioStatReport& audio,
                       const JQ_NetStatReport& net, const JQ_BandwidthEst& bandwidth,
                       const JQ_SystemLoadReport& load) override;
  int requestStatusReport(const JQ_StatusReport& report) override;
  uint32_t requestSendCustomCmdMsg(uint32_t cmdId, const std::string& data, bool reliable,
                                   bool ordered) override;
  int reponseARQPush(uint32_t seq, const std::vector<JQ_RegetDataResult>& results) override;
  int requestQuitRoom(int retries, int intervalMs, JQ_QuitRoomReason reason) override;
  int requestCloseVideo() override;
  int requestSetVideoReceive(const std::vector<JQ_AccountInfo>& accounts, int retries,
                             int intervalMs) override;
  int requestSetVideoReceive(const JQ_AccountInfo& account, int retries, int intervalMs) override;
  int requestConnectOtherRoom(const JQ_ConnRoomReq& req) override;
  int requestDisconnectOtherRoom() override;
  int requestChangeRole(uint32_t role) override;
  int requestSendCustomJsonCMD(const std::string& json, const std::string& text) override;
  int incomming(ZVCopyOnWriteBuffer packet, const sockaddr_storage& from, uint64_t recvMs) override;
  int requestQueryConfig(JQ_Server server, uint32_t value) override;
  int requestStartPublishCDN(const JQ_PublishCDNParam& param) override;
  int requestStopPublishCDN(const JQ_PublishCDNParam& param) override;
  int requestStartMCUMix(const JQ_StartMcuMixReq& req) override;
  int requestStopMCUMix(const JQ_StopMcuMixReq& req) override;
  int requestStartPublishing(const JQ_StartPublishingReq& req) override;
  int requestStopPublishing(const JQ_StopPublishingReq& req) override;
  int requestWholeSyncUserList(const uint32_t& seq) override;
  int prepareDNSInfoIp() override;
  int notifyQuitRoom() override;

  // ---- KIvoSingalProxySink (slots 37 to 42) ----
  void onRequestToken(int32_t code, const std::string& msg,
                      std::shared_ptr<JQ_NetworkResult> result) override;
  void onRequestACCIP(int32_t code, const std::string& msg, const JQ_GroupVideoQueryAccessBodyRes* body,
                      const JQ_Server& from) override;
  void onRequestQueryConfig(int32_t code, const std::string& msg,
                            const JQ_GroupVideoQueryConfigBodyRes* body, const JQ_Server& from) override;
  void onAdvisoryACCIPError(int32_t code, const std::string& msg, const JQ_Server& from) override;
  void onSendToACCServer(const ZVCopyOnWriteBuffer& packet) override;
  void onSendToInfoServer(std::shared_ptr<SendTask> task) override;
  void onSendToACCServer(std::shared_ptr<SendTask> task) override;

  // ---- KIvoSignalSink slots 5 to 36: passed on to the room session ----
  void onRequestEnterRoom(int32_t code, const std::string& msg, const JQ_CreateRoomAndInRes* result,
                          const JQ_Server& from) override;
  void onRequestVideoSeat(int32_t code, const std::string& msg, uint32_t value) override;
  void onRequestVideoData(int32_t code, const std::string& msg) override;
  void onRequestHeartBeat(int32_t code, const std::string& msg, uint32_t rtt,
                          const JQ_HeartBeatRes* res) override;
  void onRequestStatusReport(int32_t code, const std::string& msg,
                             const JQ_StatusReportRes* res) override;
  void onRequestChangeAbility(int32_t code, const std::string& msg,
                              const JQ_ChangeAbilityRes* res) override;
  void onRequestIFrame(int32_t code, const std::string& msg,
                       const std::vector<JQ_VideoFastUpdateMsg>& msgs) override;
  void onRequestSendRpsAck(int32_t code, const std::string& msg,
                           const std::vector<JQ_RPSReportMsg>& reports) override;
  void onRequestQuitRoom(int32_t code, const std::string& msg) override;
  void onRequestSendMonitorInfo(int32_t code, const std::string& msg) override;
  void onRequestARQ(int32_t code, const std::string& msg,
                    const std::vector<JQ_RegetDataResult>* results) override;
  void onReceiveQosPush(int32_t code, const std::string& msg, const JQ_SelectAbilityReq* req) override;
  void onReceiveUserListPush(int32_t code, const std::string& msg,
                             const std::vector<JQ_AccountInfo>* accounts) override;
  void onReceiveRPSACKPush(int32_t code, const std::string& msg,
                           const std::vector<JQ_RPSReportMsg>* reports) override;
  void onReceiveIFramePush(int32_t code, const std::string& msg,
                           const std::vector<JQ_VideoFastUpdateMsg>* msgs) override;
  void onReceiveARQPush(int32_t code, const std::string& msg, uint32_t seq,
                        const std::vector<JQ_RegetDataInfo>* infos) override;
  void onReceiveIncSyncUserStatusPush(int32_t code, const std::string& msg,
                                      const JQ_SyncUserState* state, const uint32_t& seq) override;
  void onReceiveKickOutPush(const uint32_t& roomnum, const JQ_S2CKickOutReq* req) override;
  void onRequestConnectOtherRoom(const std::string& text, int32_t code, const std::string& msg) override;
  void onRequestDisconnectOtherRoom(int32_t code, const std::string& msg) override;
  void onReceiveCustomJsonCMD(int32_t code, const std::string& msg, const std::string& text) override;
  void onCloseVideo(int32_t code, const std::string& msg) override;
  void onSetVideoReceive(int32_t code, const std::string& msg) override;
  void onRequestChangeRole(int32_t code, const std::string& msg) override;
  void onRequestStartPublishCDN(int32_t code, const std::string& msg) override;
  void onRequestStopPublishCDN(int32_t code, const std::string& msg) override;
  void onRequestStartMCUMix(int32_t code, const std::string& msg) override;
  void onRequestStopMCUMix(int32_t code, const std::string& msg) override;
  void onRequestStartPublishing(int32_t code, const std::string& msg) override;
  void onRequestStopPublishing(int32_t code, const std::string& msg) override;
  void onRequestWholeSyncUserList(int32_t code, const JQ_C2SWholeSyncRoomRes& res) override;
  void onReceivePingPush(const uint32_t& roomnum, const JQ_S2CPushPingReq* req) override;

  // ---- KIVOUDPChannel::Delegate (information channels, network looper) ----
  void OnRecvPb(ZVCopyOnWriteBuffer packet, const sockaddr_storage& from, uint64_t recvMs) override;

  // ---- engine road (work loop) ----
  void batchRequestAccIP(uint32_t source);
  int requestACCIP(const JQ_Server& server, const std::vector<uint32_t>& ports, uint32_t retries);
  // Enter-room to the next access server of type 0; -1 when none is left.
  int requestEnterRoom();
  void prepareDefaultInfoIp(const std::vector<JQ_Server>& servers);
  // 2 access server, 1 information server, 0 unknown.
  int fromServer(const JQ_Server& server) const;
  bool isFailedOnRequestAccIPByDefaultIP() const;
  bool isFailedOnRequestAccIPByAllIp() const;
  // Family and type equal, then the IPv4 address (AF_INET) or the IPv6
  // bytes; the port is not compared.
  static bool compareWithoutPort(const JQ_Server& a, const JQ_Server& b);

  // ---- send tasks (work loop) ----
  void onSendTaskToServer(std::shared_ptr<SendTask> task);
  // `seq` only marks the observer's record.
  void onSendToServer(const ZVCopyOnWriteBuffer& packet, const JQ_Server& server, uint32_t cmd,
                      uint32_t seq);
  void retrySend(uint32_t seq);
  void retrySerialSend(uint32_t seq);
  // `unsealedCode`/`unsealedMsg`: the unsealed error the request saw (0: none).
  void handleTimeout(uint32_t cmd, const JQ_Server& server, const SendTask::UserPara& para,
                     int32_t unsealedCode = 0, const std::string& unsealedMsg = std::string());

  // ---- views for the room session and tests ----
  const std::vector<JQ_Server>& accessServers() const { return acc_servers_; }
  const std::vector<MyRequestServer>& infoServers() const { return info_servers_; }
  const JQ_Server& currentAccessServer() const { return current_acc_; }
  const JQ_NetworkResult& cachedToken() const { return token_; }
  const ZVCopyOnWriteBuffer& ownPublicKey() const { return own_key_; }
  const SendTaskQueue& pendingQueue() const { return pending_; }
  const SendTaskQueue& serialQueue() const { return serial_; }
  const Statis& statis() const { return statis_; }
  const std::shared_ptr<KIVOProtocolProcess>& protocol() const { return process_; }
  const std::shared_ptr<KIVOUDPChannel>& infoChannel(bool ipv6) const { return ipv6 ? ch6_ : ch4_; }

  // Test hook: sees every datagram handed to a channel (command, sequence
  // number, destination), on the work loop.
  using SendObserver =
      std::function<void(uint32_t cmd, uint32_t seq, const ZVCopyOnWriteBuffer&, const JQ_Server&)>;
  void setSendObserverForTesting(SendObserver observer) { send_observer_ = std::move(observer); }

 private:
  KIvoSignalingImpl(std::shared_ptr<KIVOMsgChannelRunner> work, std::weak_ptr<ZVCIOLooper> network,
                    std::weak_ptr<KIVOUDPChannel> media, std::weak_ptr<KIvoSignalSink> sink);

  std::shared_ptr<KIvoSignalSink> lockSink() const { return sink_.lock(); }
  std::weak_ptr<KIvoSignalingImpl> weakSelf() const { return weak_self_; }
  // Runs `task` with the engine after `delayMs` (0: posted now) on the work loop.
  void postTask(int64_t delayMs, std::function<void(KIvoSignalingImpl&)> task);
  void openInfoChannels();
  void setInfoKey(const ZVCopyOnWriteBuffer& key, uint32_t tagLength);
  void addEvent5002(unsigned param);
  // Ends the access stage of the attempt with `code` (a time-out stays one).
  void accessTotalFailure(int32_t code, const std::string& msg,
                          const JQ_GroupVideoQueryAccessBodyRes* body, const JQ_Server& from);
  // Makes sure the attempt ends even when no query can be sent.
  void checkSomethingAsked();
  void armRetry(uint32_t seq, uint32_t interval, bool serial);
  bool sendAllowedUnderRoomKey();
  // Takes up the cached key's sequence record (or starts one) before the
  // first request sealed under the token key, and reserves numbers ahead.
  void claimRoomKeySeq();
  void reserveRoomKeySeq();

  std::shared_ptr<KIVOMsgChannelRunner> runner_;
  std::weak_ptr<ZVCIOLooper> net_looper_;
  std::weak_ptr<KIVOUDPChannel> media_;
  std::weak_ptr<KIvoSignalSink> sink_;
  std::weak_ptr<KIvoSignalingImpl> weak_self_;

  std::shared_ptr<KIVOProtocolProcess> process_;
  EnterRoomPara para_;
  JQ_NetworkResult token_;
  ZVCopyOnWriteBuffer own_key_;
  std::vector<JQ_Server> acc_servers_;
  std::vector<MyRequestServer> info_servers_;
  JQ_Server current_acc_;
  uint32_t acc_index_ = 0;
  uint8_t force_token_invalid_ = 0;
  uint8_t answered_ = 0;
  uint8_t quit_requested_ = 0;
  // Set when the user left before any access list came (reason other than
  // 3); an access answer of this attempt then admits nobody.
  bool abandoned_ = false;
  // Counts enterroom calls; delayed requests of an older attempt are void.
  uint64_t attempt_ = 0;
  // Access queries sent in this attempt.
  uint32_t queries_sent_ = 0;
  // The sequence number of the first request sent under the room key (the
  // token's), counted from its first use.
  uint32_t room_key_seq_start_ = 0;
  bool room_key_used_ = false;
  // Numbers before this one are reserved in the settings store.
  uint32_t room_key_mark_ = 0;
  SendTaskQueue pending_;
  SendTaskQueue serial_;
  std::shared_ptr<KIVOUDPChannel> ch4_;
  std::shared_ptr<KIVOUDPChannel> ch6_;
  Statis statis_;
  SendObserver send_observer_;
};

}  // namespace zvmorvik
