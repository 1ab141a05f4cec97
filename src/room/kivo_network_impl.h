// KIVONetworkImpl: the room core behind the facade. It owns the three loops
// of a room ("KivoWorkThread" for every room operation, timer and delegate
// call; "KivoUpThread" for the send path; "KivoNetThread" for the UDP
// sockets), the UDP channel, the signaling object, the ping tool and the
// speed test, and implements the callback interfaces those report through.
// Threads: the public operations may be called from any thread and run on
// the work loop (at once when called there, else posted); the channel
// callbacks run on the network loop and only log or post; everything else
// is touched only on the work loop, except the members guarded by the three
// recursive mutexes. Posted bodies hold the core weakly and do nothing once
// it is gone; a task that holds it keeps it alive until it returns, so the
// destructor may run on the work or the network loop.
// Always owned by a std::shared_ptr (the facade's).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine/audio_encoder_config.h"
#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/sink/encoder_sinks.h"
#include "base/event/kivo_stream_type.h"
#include "base/status/zvc_status_module.h"
#include "net/speedtest/kivo_speed_test.h"
#include "room/com/kivo_transcoding_config.h"
#include "room/com/live_transcoding_adapter.h"
#include "room/com/mix_template_mgr.h"
#include "room/kivo_account_info.h"
#include "room/kivo_network.h"
#include "room/kivo_network_records.h"
#include "room/kivo_user_list_manager.h"
#include "signaling/interface/kivo_signal_sink.h"
#include "signaling/interface/kivo_signaling.h"
#include "signaling/msgchannel/kivo_msg_channel_delegate.h"
#include "signaling/records/jq_publish_records.h"
#include "signaling/records/jq_server.h"
#include "room/sink_hook.h"
#include "transport/kivo_down_stream_callback.h"
#include "transport/kivo_play_config.h"
#include "transport/qos_bitrate_statis.h"
#include "transport/replay_window.h"
#include "transport/qos/kivo_qos_def.h"
#include "transport/udp_channel.h"

namespace morvik::basic {
class ZVCodecDataProcessingCallback;
}

namespace zvmorvik {

class PingTool;
class ZVCIOLooper;
// Parts of the room session that later stages build; held through shared
// pointers that stay empty until then.
class KIVOQos;
class KIVOUpStream;
class KIVODownStream;
class BbrBandwidthEst;
struct PendingFrame;
class ZVSAudioFrame;

class KIVONetworkImpl : public KIVOUDPChannel::Delegate,
                        public std::enable_shared_from_this<KIVONetworkImpl>,
                        public KIvoSignalSink,
                        public KIVOIMsgChannelDelegate,
                        public IKIVOSpeedTestCallback,
                        public IKIVODownStreamCallback,
                        public KIVOUserListManager::Delegate,
                        public Observer,
                        public REvuzTrancodingDelegate,
                        public MixTemplateMgr::Delegate {
 public:
  using SignalingFactory = KIVONetwork::SignalingFactory;
  using Delegate = KIVONetwork::Delegate;

  // Room states.
  enum : uint32_t {
    Statu_Idle = 0,
    Statu_Retrying = 1,
    Statu_RequestingTokon = 2,
    Statu_RequestedTokon = 3,
    Statu_RequestingAccIP = 4,
    Statu_EnteringRoom = 5,
    Statu_InRoom = 6,
  };

  // A remote member as the core keeps it: the reported record, the video
  // type last asked for (2 big, 3 small, 0 after a cancellation) and which
  // of its streams are received (0x1 big, 0x2 small, 0x4 sub, 0x8 audio; at
  // most one of 0x1 and 0x2).
  struct _UserInfo : _KIVOAccountInfo {
    uint32_t reqVideoType = 2;
    uint32_t recvBits = 0;
  };

  static constexpr uint32_t kStatusCollectPeriodMs = 1000;
  static constexpr uint64_t kUnknownPacketLogIntervalMs = 5000;
  static constexpr uint64_t kDefaultStatusReportInterval = 4;
  // The local user's key in the sink registry.
  static constexpr const char* kLocalSinkUserId = "0xFFFFFFFFFFFFFFFF";
  // Prefix of the persisted anycast address list; the host name follows.
  static constexpr const char* kAnycastStoreKey = "kivo.anycastip.";

  // Creates and starts the loops (work, up, network), the UDP channel on the
  // network loop, the ping tool and the speed test. `factory` makes the
  // signaling object of each Init (empty: the signaling engine).
  KIVONetworkImpl(const KivoTerminalType& terminalType, const uint32_t& version,
                  SignalingFactory factory = {});
  ~KIVONetworkImpl() override;
  KIVONetworkImpl(const KIVONetworkImpl&) = delete;
  KIVONetworkImpl& operator=(const KIVONetworkImpl&) = delete;

  // ---- lifecycle (any thread; runs on the work loop) ----
  int Init(std::weak_ptr<Delegate> delegate, const _KIVONetworkInitParam& param);
  int Uninit();
  // The room clean-up and the stop of the periodic tasks (work loop only).
  void CleanAllInfo();
  void StopAllPeriodTask();
  // The anycast resolver's result (any thread): persisted through the
  // delegate's store on the work loop.
  void OnAnycastResolved(const std::vector<JQ_Server>& servers, const std::string& host);

  static std::string State2String(uint32_t state);
  std::string GetStrRoomId() const;

  // ---- KIVOUDPChannel::Delegate (network loop) ----
  // Closes the UDP channel on purpose (a new enter, a retry, the end): the
  // disconnected status that the close reports is then no error.
  void CloseChannel();
  void OnStatus(KIVOUDPChannel::Status status, KIVOUDPChannel::Error error) override;
  void OnRecvPb(ZVCopyOnWriteBuffer buffer, const sockaddr_storage& from, uint64_t recvMs) override;
  void OnRecvUDT(ZVCopyOnWriteBuffer buffer, const sockaddr_storage& from, uint64_t tinyId,
                 KivoStreamType type, uint64_t recvMs) override;
  void OnRecv(ZVCopyOnWriteBuffer buffer, const sockaddr_storage& from, uint64_t recvMs) override;

  // ---- KIvoSignalSink (work loop) ----
  void onRequestToken(int32_t code, const std::string& msg, JQ_NetworkResult* result) override;
  void onRequestACCIP(int32_t code, const std::string& msg, const JQ_GroupVideoQueryAccessBodyRes* body,
                      const JQ_Server& server, JQ_NetworkResult* result) override;
  void onRequestQueryConfig(int32_t code, const std::string& msg,
                            const JQ_GroupVideoQueryConfigBodyRes* body) override;
  void onRequestEnterRoom(int32_t code, const std::string& msg, const JQ_CreateRoomAndInRes* result,
                          const JQ_Server& from) override;
  void onRequestVideoSeat(int32_t code, const std::string& msg, uint32_t type) override;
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
  void onReceiveQosPush(int32_t code, const std::string& msg, const JQ_SelectAbilityReq* req) override;
  void onReceiveUserListPush(int32_t code, const std::string& msg,
                             const std::vector<JQ_AccountInfo>* accounts) override;
  void onReceiveRPSACKPush(int32_t code, const std::string& msg,
                           const std::vector<JQ_RPSReportMsg>* reports) override;
  void onReceiveIFramePush(int32_t code, const std::string& msg,
                           const std::vector<JQ_VideoFastUpdateMsg>* msgs) override;
  void onReceiveARQPush(int32_t code, const std::string& msg, uint32_t seq,
                        const std::vector<JQ_RegetDataInfo>* infos) override;
  void onRequestARQ(int32_t code, const std::string& msg,
                    const std::vector<JQ_RegetDataResult>* results) override;
  void onRequestConnectOtherRoom(const std::string& userId, int32_t code,
                                 const std::string& msg) override;
  void onRequestDisconnectOtherRoom(int32_t code, const std::string& msg) override;
  void onReceiveCustomJsonCMD(int32_t code, const std::string& msg, const std::string& text) override;
  void onReceiveIncSyncUserStatusPush(int32_t code, const std::string& msg,
                                      const JQ_SyncUserState* state, const uint32_t& seq) override;
  void onReceiveKickOutPush(const uint32_t& roomnum, const JQ_S2CKickOutReq* req) override;
  void onReceivePingPush(const uint32_t& seq, const JQ_S2CPushPingReq* req) override;
  void onRequestChangeRole(int32_t code, const std::string& msg) override;
  void onRequestStartPublishCDN(int32_t code, const std::string& msg) override;
  void onRequestStopPublishCDN(int32_t code, const std::string& msg) override;
  void onRequestStartMCUMix(int32_t code, const std::string& msg) override;
  void onRequestStopMCUMix(int32_t code, const std::string& msg) override;
  void onRequestStartPublishing(int32_t code, const std::string& msg) override;
  void onRequestStopPublishing(int32_t code, const std::string& msg) override;
  void onRequestWholeSyncUserList(int32_t code, const JQ_C2SWholeSyncRoomRes& res) override;
  void onUnsealedEnterError(int32_t code, const std::string& msg) override;

  // ---- IKIVODownStreamCallback (the remote streams' receive loops) ----
  void OnSendAudioARQRequest(std::string streamKey, const std::vector<uint32_t>& seqs) override;
  void OnSendVideoARQRequest(std::string streamKey, const std::vector<uint32_t>& seqs) override;
  void OnSendRPSAckInfo(std::string streamKey, uint32_t gopIndex, uint32_t frameIndex, uint32_t count,
                        uint16_t bitmap) override;
  void OnSendVideoKeyFrameRequest(std::string streamKey) override;
  void OnReceiveSEIMessage(std::string streamKey, ZVCopyOnWriteBuffer payload) override;
  void OnRecvFirstIFrame(std::string streamKey) override;

  // ---- remote streams: dispatch and the down-stream maps ----
  // Lock order: user_list_mutex_ before down_stream_mutex_. Streams and
  // receive loops are stopped only after down_stream_mutex_ is released
  // (stopping a loop joins its thread). No audio-engine call is made with a
  // room-core mutex held.
  // Key of the down-stream map.
  struct _StreamAccount {
    uint64_t tinyId = 0;
    uint16_t streamType = 0;
    bool operator<(const _StreamAccount& o) const {
      return tinyId != o.tinyId ? tinyId < o.tinyId : streamType < o.streamType;
    }
  };
  struct _DownStreamInfo {
    std::shared_ptr<KIVODownStream> stream;
    uint64_t reqTick = 0;        // when last requested with setReqTick; 0: not requested
    uint64_t lastRecvTick = 0;   // last packet; 0 until the first
    uint64_t firstDataTick = 0;  // first audio packet or first key frame
    uint32_t state = 0;          // the user's state bits when added
  };
  // Streams made by packets of non-members (no request, not in the member
  // list) are capped per room core; beyond it unknown senders make nothing.
  static constexpr size_t kMaxStrangerDownStreams = 32;
  static constexpr uint64_t kRoleChangeSenderFilterMs = 3000;
  static constexpr uint64_t kPreEntryLogIntervalMs = 10001;
  static constexpr uint64_t kRejectedSenderLogIntervalMs = 5000;
  static constexpr const char* kDownStreamThreadName = "KIVODownStreamThread";
  // Work loop.
  void AddDownStreamInternal(const uint64_t& tinyId, const KivoStreamType& type, bool setReqTick);
  uint64_t RemoveDownStreamInternal(const uint64_t& tinyId, const KivoStreamType& type);
  void setRemoteCodecDataProcessingCallback(std::shared_ptr<KIVODownStream> stream, const KivoStreamType& type,
                                            const uint64_t& tinyId);
  void setRemoteCodecDataProcessingCallback(const std::vector<_KIVOAccountInfo>& users);
  // Read-only views for tests and benchmarks (any thread).
  std::shared_ptr<KIVODownStream> downStreamOf(uint64_t tinyId, KivoStreamType type);
  bool downStreamInfoOf(uint64_t tinyId, KivoStreamType type, _DownStreamInfo* info);
  size_t downStreamCount();
  size_t receiveLoopCount();
  uint64_t rejectedSenderCount() const { return rejected_senders_.load(); }
  uint64_t replayedPacketCount() const { return replayed_packets_.load(); }
  uint64_t otherRoomPacketCount() const { return other_room_packets_.load(); }
  uint32_t playConfigSwitchFactorByNumber();
  std::pair<std::string, std::string> avSyncPlaySources() const { return {av_sync_audio_user_, av_sync_video_user_}; }
  struct MemberForTesting {
    uint64_t tinyId = 0;
    std::string userId;
    uint32_t state = 0;
  };
  // Replaces the member list (reqVideoType 2, recvBits 0).
  void setMembersForTesting(const std::vector<MemberForTesting>& members);
  void setLocalTinyIdForTesting(uint64_t tinyId) { local_tiny_id_ = tinyId; }
  // Process-wide: the writers of room cores made from now on start their
  // sender sequence at slot x 2^30 + `offset` (below 2^29) instead of a
  // random point; a negative value restores the random start.
  static void setSenderSequenceOffsetForTesting(int64_t offset);
  void setAccessServerForTesting(const JQ_Server& server) { SetAccessServer(server); }
  void setAccessListForTesting(const std::vector<JQ_Server>& servers) { SetReceiveAccessList(servers); }
  void setPlayConfigForTesting(const _KIVOCommonPlayConfigParam& config);

  // ---- remote members and subscriptions (work loop) ----
  // Lock order: user_list_mutex_, then down_stream_mutex_. Down streams are
  // added, removed and stopped with neither mutex held (a merge changes a
  // member's recvBits under user_list_mutex_ and subscribes after releasing
  // it). Stopping a receive loop joins its thread, so no task of a down
  // stream or of a receive loop may ever take user_list_mutex_ or
  // down_stream_mutex_: keep it so (the receive path posts to the work loop
  // instead).
  // Merges a complete audio/video member list (enter answer or push).
  void MergeAVUserList(const std::vector<JQ_AccountInfo>& list, bool fromEnterRoom);
  // Swaps between big and small video following the user's state; a
  // request carries over (force: subscribe even when nothing is published).
  void AddBigSmallDownStream(const uint64_t& tinyId, const KivoStreamType& type, const uint32_t& state, bool force);
  // The receive mask of one member for the set-video-receive list.
  JQ_AccountInfo GetVideoReceive(const uint64_t& tinyId, const uint32_t& state, const uint32_t& recvBits);
  // Sends the set-video-receive list after `delayMs`; a pending one is replaced.
  void RequestVideoFullList(uint32_t delayMs);
  // Drops streams that carry nothing or were never asked for and re-asks
  // for requested video that does not arrive (every heartbeat tick).
  void CheckRequestVideoTimeout();
  // A template mix follows the remote streams the local user receives.
  void updateTranscodingConfig();
  static constexpr uint64_t kOwnStateFixIntervalMs = 5000;
  static constexpr int kFirstVideoReportDelayMs = 1000;
  static constexpr size_t kMaxLoggedUsers = 100;
  static constexpr uint64_t kUnrequestedSilenceMs = 10000;
  static constexpr uint64_t kUnrequestedDataMs = 5000;
  static constexpr uint64_t kRequestedSilenceMs = 3000;
  static constexpr uint64_t kRequestedNeverMs = 45000;
  static constexpr uint64_t kVideoRetryIntervalMs = 2000;
  // Read-only views for tests (any thread).
  std::vector<_UserInfo> membersSnapshot();
  _KIVOAccountInfo selfAccount();
  const std::shared_ptr<KIVOUserListManager>& userListManager() const { return user_list_manager_; }
  uint32_t priorRemoteVideoStreamType() const { return prior_remote_video_type_; }
  uint64_t lastVideoRetryMs() const { return last_video_retry_ms_; }

  // ---- QoS (work loop) ----
  // Observer: applies a decision to the up stream of its type, reports it
  // to the delegate and records it as status values.
  void OnVideoQosChanged(const VideoQosPara& para) override;
  void OnAudioQosChanged(const AudioQosPara& para) override;
  void OnIdrFpsChanged(int fps) override;
  // A new QoS facade for the stay (the enter answer's success step).
  void MakeQos();
  // Gives the facade its targets from the encode configurations.
  void ApplyQosSetting();
  // Publishes the QoS mode (status 15001, event 6001) for call and live scenes.
  void reportQosMode();
  // Records a video decision as status values and keeps it in the entry.
  void setVideoQoSStatus(const VideoQosPara& para);
  // Decides whether big video uses reference picture selection and tells
  // the delegate and the QoS facade; other types only log a missing entry.
  void EnableRps(int type);
  bool rpsEnabled() const { return rps_enabled_; }
  const std::shared_ptr<KIVOQos>& qos() const { return qos_; }
  uint32_t qosControlMode() const { return qos_control_mode_; }
  uint32_t serverQosFlag() const { return server_qos_flag_; }
  uint32_t lastPushedBigFps() const { return last_pushed_big_fps_; }

  // ---- KIVOIMsgChannelDelegate (work loop) ----
  void onSendCustomCmdMsgResult(uint32_t cmdId, uint32_t msgSeq, int32_t code,
                                const std::string& message) override;
  void onRecvCustomCmdMsg(const ZVSMsgItem& item) override;

  // ---- IKIVOSpeedTestCallback (the speed test's worker) ----
  void onSpeedTestProgress(const _KIVOSpeedInfo& info, uint32_t finished, uint32_t total) override;

  // ---- live-transcoding, user-list and mix-template results ----
  // REvuzTrancodingDelegate: the live-transcoding client calls from its
  // worker; every report reaches the delegate on the work loop.
  void onStreamPublished(int code, const std::string& message) override;
  void onStreamUnpublished(int code, const std::string& message) override;
  void onTranscodingUpdated(int code, const std::string& message) override;
  void onCancelTranscoding(int code, const std::string& message) override;
  void onStartPublishing(int code, const std::string& message) override;
  void onStopPublishing(int code, const std::string& message) override;
  void onUserListChange(const std::vector<_KIVOAccountInfo>& entered,
                        const std::vector<_KIVOAccountInfo>& exited) override;
  // MixTemplateMgr::Delegate (work loop): an expanded template goes out.
  void onMixTranscodingConfigUpdate(const KIVOTranscodingConfigInternal* config) override;

  // ---- facade operations of the later stages (enter, exit, heartbeat,
  // streams and services); each runs on the work loop ----
  void SetSEIPayloadType(int type);
  void SetAudioCacheType(int type);
  int EnterRoom(const _KIVONetworkEnterRoomParam& param);
  void UpdatePrivateMapKey(const std::string& key);
  // Leaves with quit reason 1 at once (see ExitRoomInternal).
  int ExitRoom();
  // The app's own quit: the online-log line on the caller's thread, the
  // quit command on the work loop; nothing else changes.
  int requestQuitRoom(JQ_QuitRoomReason reason);
  void StartSpeedTest(uint32_t sdkAppId, const std::string& userId, const std::string& userSig,
                      std::weak_ptr<Delegate> delegate);
  void StopSpeedTest();
  void SetVideoQuality(int controlMode, KivoVideoQuality quality);
  void FlushVideoEncodeConfig(KivoStreamType type, const _KIVOEncodeConfigParam& param);
  void FlushC2SVideoCodecConfig(uint32_t supportedCodecs, uint32_t currentCodec);
  void SetAudioEncodeConfig(const _KIVOAudioEncodeConfigParam& param);
  void RequestKeyFrame(uint64_t tinyId, KivoStreamType type);
  uint32_t sendCustomCmdMsg(uint32_t cmdId, const std::string& data, bool reliable, bool ordered);
  int sendSEIMessage(const ZVCopyOnWriteBuffer& payload, int repeatCount);
  void AddUpStream(const std::vector<KivoStreamType>& types);
  void RemoveUpStream(KivoStreamType type);
  void MuteUpStream(KivoStreamType type, bool mute, bool sendBlack);
  void enableBlackStream(bool enable);
  void enableSmallStream(bool enable);
  void RequestDownStream(uint64_t tinyId, KivoStreamType type, bool flag);
  void RequestDownStream(const std::vector<std::pair<uint64_t, KivoStreamType>>& streams, bool flag);
  void CancelDownStream(uint64_t tinyId, KivoStreamType type, bool flag);
  void CancelDownStream(const std::vector<std::pair<uint64_t, KivoStreamType>>& streams, bool flag);
  void PushVideo(const ZVSVideoFrame& frame);
  void ConnectOtherRoom(const std::string& param);
  void DisconnectOtherRoom();
  void SwitchRoom(const SwitchRoomConfig& config);
  void SendCustomJsonCMD(const std::string& json, const std::string& userData);
  void setMixTranscodingConfig(const KIVOTranscodingConfigInternal* config);
  void startPublishCDNStream(const KIVOPublishCDNParamInternal& param);
  void stopPublishCDNStream();
  void startPublishing(const std::string& streamId, KivoStreamType type);
  void stopPublishing();
  void ChangeRole(uint32_t role);
  void SetPriorRemoteVideoStreamType(KivoStreamType type);
  void ReenterRoom(int delayMs, bool isBgp);
  void SetAllowSwitchToHighPerformanceMode(bool allow);
  void setEncodedDataProcessingListener(void* listener);
  // Forgets the host's listener (as setEncodedDataProcessingListener with
  // none does); nothing when the core holds none.
  void DropEncodedDataListener();
  void setHeartBeatTimeoutSec(uint32_t seconds);
  void setAVSyncPlaySources(const std::string& audioUserId, const std::string& videoUserId);
  void setAudioMuteMode(KivoAudioMuteMode mode);
  // The status collection of one 1000 ms tick.
  void CollectStatus();

  // ---- leaving, switching room and changing role (work loop) ----
  // Exits with `reason` after `delayMs` (0: now, or posted from another
  // thread): from states 0 and 6 the full exit, else the exit waits for the
  // running enter's next answer. Any thread; the core stays alive for at
  // least kExitKeepAliveMs after the call.
  void ExitRoomInternal(JQ_QuitRoomReason reason, int delayMs);
  static constexpr int kExitKeepAliveMs = 1000;
  static constexpr int kKickOutDelayMs = 100;
  bool exitPending() const { return exit_pending_; }
  bool switchPending() const { return switch_pending_; }
  bool roleChangePending() const { return role_change_pending_; }

  // ---- server configuration (work loop) ----
  // Loads the role's defaults, hands them to every remote stream and asks
  // the information server for its configuration. Any thread.
  void requestQueryConfig();
  // A copy of the play configuration (any thread).
  _KIVOCommonPlayConfigParam playConfig();
  int32_t audioCacheType() const { return audio_cache_type_; }

  // ---- heartbeat, network quality and status report (work loop) ----
  // The worst loss sample of one stream type in the current 1800 ms window.
  struct _UpLossData {
    uint32_t lost = 0;
    uint32_t expected = 0;
    uint32_t finalLoss = 0;
    uint32_t lossRatio = 0;
    uint64_t windowStart = 0;
  };
  static constexpr int kHeartBeatPeriodMs = 500;
  static constexpr uint64_t kHeartBeatFreshMs = 1000;
  static constexpr uint32_t kDefaultHeartBeatMissLimit = 16;
  static constexpr uint64_t kLossWindowMs = 1800;
  static constexpr uint32_t kOverloadTicks = 13;
  static constexpr int kHeartBeatRetryMs = 3000;
  static constexpr size_t kDownReportBatch = 8;
  static constexpr size_t kMaxDownReportUsers = 17;
  void StartHeartBeat();
  void StopHeartBeat();
  // One 500 ms tick: heartbeat, status report, video seat and time-outs.
  void HeartBeatTick();
  void DoHeartBeat();
  void CheckNetworkQuality();
  uint32_t calcNetworkQuality();
  void maxLossRatioInReportPeriod(uint32_t lost, uint32_t expected, uint32_t finalLoss, KivoStreamType type);
  void switchToHighPerformanceMode();
  void DoDataReport(bool force);
  // The tick's seat check: applies for or releases the sub-video seat as
  // sub frames flow or stop, and re-announces the own state when the server
  // lists camera video that is not sent (kivo_network_seat.cc).
  void CheckRequestVideoSeat();
  // Types 1..4, each at most once per kSeatRequestIntervalMs.
  void RequestVideoSeat(int type);
  static constexpr uint64_t kSeatRequestIntervalMs = 2000;
  static constexpr uint64_t kSubActiveMs = 10000;
  static constexpr uint64_t kCameraIdleMs = 3000;
  static constexpr uint64_t kCameraFixIntervalMs = 2000;
  void setOwnStateForTesting(uint32_t bits);
  void setVideoActivityForTesting(uint64_t cameraMs, uint64_t subMs) {
    video_active_ms_ = cameraMs;
    sub_video_active_ms_ = subMs;
  }
  // Read-only views and hooks for tests (work loop, or once it settled).
  uint32_t heartbeatMissLimit() const { return heartbeat_miss_limit_; }
  uint32_t currentRtt() const { return current_rtt_; }
  uint32_t upstreamLoss() const { return upstream_loss_; }
  uint32_t answerAgeGrade() const { return answer_age_grade_; }
  uint32_t overloadCount() const { return overload_count_; }
  bool highPerformanceDone() const { return high_performance_done_; }
  uint32_t supportRps() const { return support_rps_; }
  uint64_t lastHeartBeatAnswerMs() const { return last_answer_ms_; }
  void setLastHeartBeatAnswerForTesting(uint64_t ms) { last_answer_ms_ = ms; }
  uint64_t reportTickCount() const { return report_tick_count_; }
  bool collectingUpStatus() const { return collect_up_status_ != 0; }
  const std::map<int, _UpLossData>& upLossWindows() const { return up_loss_windows_; }
  const QosBitrateStatis& lastQosStatistics() const { return qos_statis_; }
  uint64_t lastQosStatisticsTick() const { return qos_statis_tick_; }
  // Replaces the audio engine's RTT call (tests prove it runs unlocked).
  void setEngineRttHookForTesting(std::function<void(int)> hook) { engine_rtt_hook_ = std::move(hook); }
  // Whether the calling thread could take the down-stream mutex now (tests).
  bool tryDownStreamMutexForTesting();

  // ---- local up streams and encoded-frame intake ----
  // The encode configuration of one local video stream type.
  struct _UpStreamInfo {
    uint32_t bitrate = 0;  // kbps
    uint32_t fps = 0;
    uint32_t width = 640;
    uint32_t height = 368;
    uint32_t codecMode = 0;
    uint32_t minBitrate = 0;
    bool enableAdjustRes = false;
    uint8_t secondFlag = 0;
    uint32_t qosValues[2] = {0, 0};
    uint32_t serverRpsSwitch = 1;
  };
  using _UpFrameData = PendingFrame;
  using VideoSinkHook = SinkHook<KIVONetworkImpl, IVideoEncodeComplete, const ZVSVideoFrame&>;
  using AudioSinkHook = SinkHook<KIVONetworkImpl, IAudioEncodeComplete, const ZVSAudioFrame&>;
  // Pending-list bounds: 5 s of 20 ms audio and of 30 fps video.
  static constexpr size_t kMaxPendingAudioFrames = 250;
  static constexpr size_t kMaxPendingVideoFrames = 150;
  // Audio kept pending across a re-entry, ms: what was encoded while the
  // room was entered again is the past of a live call.
  static constexpr uint32_t kReenterPendingAudioMs = 100;
  // The 10-byte key of a (user, stream) pair.
  static std::string StreamKey(uint64_t tinyId, KivoStreamType type);
  // The tiny id and stream type of a stream key; false when it is too short.
  static bool DecodeStreamKey(const std::string& key, uint64_t* tinyId, int* type);
  static const char* StreamTypeName(int type);
  bool keepAudioUpStreamOnMute() const;
  bool AddUpStreamInternal(KivoStreamType type);
  // The bodies of AddUpStream and RemoveUpStream, run at once (work loop).
  void AddUpStreamNow(const std::vector<KivoStreamType>& types);
  void RemoveUpStreamNow(KivoStreamType type);
  // Encoder sink hooks: made by Init, unregistered and unhooked by Uninit.
  void MakeEncoderSinkHooks();
  void DropEncoderSinkHooks();
  // Clears the first-sent flags and the pending-list overflow note.
  void ResetIntakeState();
  bool RemoveUpStreamInternal(KivoStreamType type);
  // Encoder entries (encoder threads).
  void onVideoEnc(const ZVSVideoFrame& frame);
  void onAudioEnc(const ZVSAudioFrame& frame);
  void SendAllCache();
  // At every accepted enter: drops the pending audio older than
  // kReenterPendingAudioMs before the newest pending audio frame.
  void DropStalePendingAudio();
  // At every accepted enter: drops the pending video (pictures encoded
  // while away or before the first enter, seconds old by now) and asks the
  // encoders of the types it held for a key frame, so that receivers go on
  // from a fresh picture.
  void DropPendingVideo();
  void onStreamFirstSent(int streamType);
  // The up stream of `type` (1, 2, 3, 7), or empty; any thread.
  std::shared_ptr<KIVOUpStream> UpStreamOf(int type) const;
  // Drops every up stream, saving its counters for the next stay (work loop).
  void DropAllUpStreams();
  // The first sender number of a writer of `slot` in this room core: a
  // block claimed under the token key (a fresh random start without a key).
  uint64_t ClaimSenderSequence(int slot);
  // The token key changed: writers already numbering claim again under it.
  void KeepSenderSequenceKey(const std::string& key);
  // Claims the next block for each running writer past half of its block.
  void KeepSenderSequenceBlocks();
  // Abilities (kivo_network_ability.cc): the option built from the current
  // state, and its announcement 500 ms after the last of a burst of calls
  // (remembered as pending outside state 6, sent by the cached-signaling
  // step after the enter).
  JQ_AbilityOption MakeAbility();
  void RequestChangeAbility();
  static constexpr int kChangeAbilityDelayMs = 500;
  static constexpr int kSelfStateDelayMs = 300;
  bool abilityPending() const { return change_ability_cached_; }
  // The listener StartSpeedTest would store, without starting a test.
  void setSpeedTestListenerForTesting(std::weak_ptr<Delegate> listener) {
    std::lock_guard<std::mutex> lock(speed_test_mutex_);
    speed_test_listener_ = std::move(listener);
  }
  // Stand-ins for the stages that collect up-stream status and update the
  // mix templates.
  // Anchors only: 300 ms later, tells the server the local streams and mute
  // bits (0x2015 with the own account); a newer call replaces a pending one.
  void setSelfBitState(uint32_t videoOff, uint32_t subVideoOff);
  // The key-frame and reference-picture relay (kivo_network_encoder_relay.cc):
  // the local encoder's RPS-control sink of `type` (2 or 7), refilled from
  // the sink registry when its handle is empty; null when none registered.
  std::shared_ptr<IVideoRPSCtrl> RpsCtrlSink(KivoStreamType type);
  // The same through any handle: locks it, refilling it from the registry.
  static std::shared_ptr<IVideoRPSCtrl> LockRpsCtrl(std::weak_ptr<void>* holder, KivoStreamType type);
  const _KIVOAudioEncodeConfigParam& audioEncodeConfig() const { return audio_encode_config_; }
  uint32_t supportedVideoCodecs() const { return supported_video_codecs_; }
  uint32_t currentVideoCodec() const { return current_video_codec_; }
  void CheckIfCollectUpStreamsStatus();
  // A template mix follows the local up streams (work loop).
  void UpdateMixLocalStreamState();
  void ResetTranscodingAdapter();
  void UpdateTranscodingInputMainStreamId(const std::string& streamId);

  // ---- CDN relay and stream publishing (work loop) ----
  // A request goes out only with a signaling object, after a successful
  // enter and as anchor; otherwise a start is remembered for the enter.
  bool CanSendPublishRequest() const;
  // The request time of publishing and cloud-mix requests: the UTC ms
  // clock, or the last value + 1 when the clock is not beyond it.
  uint64_t GetMCURequestTime();
  // Hex MD5 of "<room id text>_<user id>_main" (type 2) or "..._aux".
  std::string GetMCUSessionId(KivoStreamType type) const;
  // Once after each successful enter, after the cached signaling went out:
  // the success reports still owed for remembered requests (anchor only).
  void CheckAdditionalCallback();
  void ReportRememberedPublishRequests();
  // Read-only views for tests (work loop, or once it has settled).
  const KIVOPublishCDNParamInternal& cdnParam() const { return cdn_param_; }
  bool publishingPending() const { return publishing_cached_; }
  bool publishingReportPending() const { return publishing_report_pending_; }
  bool cdnPending() const { return cdn_relay_cached_; }
  bool cdnReportPending() const { return cdn_report_pending_; }
  uint32_t cdnKeyPointSeq() const { return cdn_key_point_seq_; }
  uint64_t lastMcuRequestTime() const { return m_lastMcuRequestTime; }
  void setRunningMixSessionForTesting(const std::string& sessionId) {
    m_stopMcuMixReq.uint64_session_id = sessionId;
  }
  void UninitMixTemplates();

  // ---- cloud mix (kivo_network_mix.cc) ----
  // Layout check of modes 1 and 3: every user that is not pure audio lies
  // inside the output picture; false with the reason in errInfo.
  bool checkMixTranscodingConfig(std::string& errInfo, const KIVOTranscodingConfigInternal* config);
  // Sends a concrete configuration (null: a stop) over the route chosen by
  // m_mcuMix at this moment.
  void setMixTranscodingConfigInternal(const KIVOTranscodingConfigInternal* config);
  // The local user's own stream bits (0x8 audio, 0x1 big, 0x4 sub video).
  void getSelfStreamState(_KIVOAccountInfo& info);
  // Makes the core the adapter's delegate and gives it the account (Init).
  void InitTranscodingAdapter(uint32_t sdkAppId, const std::string& userSig, const std::string& userId);
  // After a successful enter: the template manager and the adapter learn
  // the room (work loop).
  void InitMixForRoom();
  // After a successful enter as anchor: a wanted server mix goes out again
  // under a fresh session.
  void ResendPendingMix();
  const KIVOTranscodingConfigInternal& mixConfig() const { return m_mixConfig; }
  bool mixPending() const { return m_mixPending; }
  const JQ_StopMcuMixReq& runningMix() const { return m_stopMcuMixReq; }
  const std::shared_ptr<LiveTranscodingAdapter>& transcodingAdapter() const { return transcoding_adapter_; }
  const std::shared_ptr<MixTemplateMgr>& mixTemplateMgr() const { return mix_template_mgr_; }
  void setMcuMixForTesting(bool mcuMix) { m_mcuMix = mcuMix; }
  // Read-only views for tests (work loop, or once it has settled).
  uint32_t mutedStreamBits() const { return muted_bits_; }
  uint32_t audioMuteMode() const { return audio_mute_mode_; }
  const std::vector<KivoStreamType>& requestedUpStreams() const { return requested_up_streams_; }
  uint64_t senderSequenceTable(int type) const { return sender_seq_table_[type & 31]; }
  void setUpStreamInfoForTesting(int type, const _UpStreamInfo& info) { up_stream_infos_[type] = info; }
  const std::map<int, _UpStreamInfo>& upStreamInfos() const { return up_stream_infos_; }
  void setUpstreamLossForTesting(uint32_t loss) { upstream_loss_ = loss; }
  size_t pendingFrameCount();
  std::vector<int> pendingFrameTypes();
  uint64_t bigVideoActiveMs() const { return video_active_ms_.load(); }
  uint64_t subVideoActiveMs() const { return sub_video_active_ms_.load(); }
  bool hasEncodedDataBridge() const { return codec_bridge_.load() != nullptr; }

  // ---- reaching the work loop ----
  // Runs `body` with the core on the work loop: at once when called there,
  // else posted. Nothing when the core is gone by then.
  void RunOnWork(std::function<void(KIVONetworkImpl&)> body);
  // Always posted, even from the work loop.
  void PostOnWork(std::function<void(KIVONetworkImpl&)> body);
  // Once after `delayMs` on the work loop; the period task id (-1 when the
  // loop has stopped).
  int DelayOnWork(int delayMs, std::function<void(KIVONetworkImpl&)> body);
  // Every `periodMs` on the work loop; the task cancels itself when it
  // finds the core gone.
  int RepeatOnWork(int periodMs, std::function<void(KIVONetworkImpl&)> body);
  // Calls the delegate on the work loop (posted when called elsewhere);
  // dropped when the core or the delegate is gone.
  void CallDelegate(std::function<void(Delegate&)> call);

  // ---- read-only views (work loop, or after it has settled in tests) ----
  uint32_t state() const { return state_; }
  void setStateForTesting(uint32_t state) { state_ = state; }
  uint32_t roomNum() const { return room_num_; }
  uint32_t location() const { return location_; }
  void setRoomForTesting(uint32_t roomNum, uint32_t location) {
    room_num_ = roomNum;
    location_ = location;
  }
  uint64_t statusReportInterval() const { return status_report_interval_; }
  void setStatusReportIntervalForTesting(uint64_t interval) { status_report_interval_ = interval; }
  uint32_t statusCollectTaskId() const { return status_task_id_; }
  // heartbeat, video full list, change ability, retry, self bit state.
  std::vector<uint32_t> periodTaskIds() const;
  void setPeriodTaskIdsForTesting(const std::vector<uint32_t>& ids, uint32_t missCount);
  uint32_t heartbeatMissCount() const { return heartbeat_miss_count_; }
  const std::shared_ptr<ZVCIOLooper>& workLooper() const { return work_looper_; }
  const std::shared_ptr<ZVCIOLooper>& netLooper() const { return net_looper_; }
  const std::shared_ptr<ZVCIOLooper>& upLooper() const { return up_looper_; }
  const std::shared_ptr<KIVOUDPChannel>& channel() const { return channel_; }
  const std::shared_ptr<KIvoSignaling>& signaling() const { return signaling_; }
  const _KIVONetworkEnterRoomParam& enterParam() const { return enter_param_; }
  void setEnterParamForTesting(const _KIVONetworkEnterRoomParam& param) {
    enter_param_ = param;
    PublishEnterRole();
  }
  uint32_t enterCount() const { return enter_count_; }
  uint32_t roomMode() const { return room_mode_; }
  uint32_t mediaKind() const { return media_kind_; }
  bool mcuMix() const { return m_mcuMix; }
  const std::string& mainStreamId() const { return main_stream_id_; }
  const std::string& subStreamId() const { return sub_stream_id_; }
  bool pureAudio() const { return pure_audio_; }
  const JQ_Server& accessServer() const { return access_server_; }
  // The destination last given to the channel by an enter answer.
  const sockaddr_storage& channelDestination() const { return channel_destination_; }
  bool reenterDisabled() const { return reenter_disabled_.load(); }
  void setRoleChangeForTesting(bool pending, uint64_t startMs) {
    role_change_pending_ = pending;
    role_change_start_ms_ = startMs;
  }
  void setSwitchPendingForTesting(bool pending) { switch_pending_ = pending; }
  // Told of every key and switch the core gives the UDP channel
  // ("SetEncryptParam(<key bytes>,<tag>)", "SetEncrypt(<0|1>)"); tests only.
  void setChannelKeyTraceForTesting(std::function<void(const std::string&)> trace) {
    channel_key_trace_ = std::move(trace);
  }

  // ---- the enter road (work loop) ----
  // Posts the enter step with `param` (runs it at once on the work loop).
  void EnterRoomInternal(const _KIVONetworkEnterRoomParam& param);
  // The only guarded state change; false when the state is not `expected`.
  bool StepNext(int expected);
  // Maps `code` to the public enter result and reports it (onEnterRoom, or
  // onSwitchRoom while a switch is pending).
  void NotifyEnterRoomResult(int32_t code, const std::string& message);
  // Business information: the stream ids and pure-audio flag it carries.
  void ParseBussInfo(const std::string& bussInfo);
  // Sets `key` in the "Str_uc_params" object of the stored business
  // information (creates it when the information is empty).
  void SetOrUpdateBussinfo(const std::string& key, const std::string& value);
  // True for an empty text or one of ASCII letters, digits, "-", "_" (and
  // "." with `allowDot`).
  static bool IsURLEncoded(const std::string& text, bool allowDot);
  bool CheckStreamId();
  // The text reported with a role change: the message, then the role.
  std::string ChangeRoleMsg(const std::string& message) const;

  // ---- errors and retry (work loop) ----
  void HandleEnterRoomError(int32_t code, const std::string& message);
  void onHandleSignalError(int32_t code, const std::string& message);
  // Goes to state 1 and enters again with the stored parameters after
  // `delayMs`; at most one retry waits.
  void StepToRetry(int delayMs);
  // Retry delays.
  static constexpr int kRoleChangeRetryMs = 100;
  static constexpr int kSignalRetryMs = 3000;
  // A first enter gives up on time-outs this long after EnterRoom.
  static constexpr uint64_t kFirstEnterTimeoutMs = 20000;
  // A role change pending this long fails on a time-out.
  static constexpr uint64_t kRoleChangeTimeoutMs = 15000;
  const std::string& localUserId() const { return local_account_.userId; }
  const std::string& userSig() const { return user_sig_; }
  uint32_t terminalType() const { return terminal_type_; }
  uint32_t sdkVersion() const { return sdk_version_; }

 private:
  void InitInternal(std::weak_ptr<Delegate> delegate, const _KIVONetworkInitParam& param);
  // Leaving (work loop).
  void ExitBody(JQ_QuitRoomReason reason);
  void FullExit(JQ_QuitRoomReason reason);
  void SwitchRoomBody(const SwitchRoomConfig& config);
  void ChangeRoleBody(uint32_t role);
  // Server configuration (work loop).
  void QueryConfigBody();
  // Every live remote stream gets a copy of the play configuration (taken
  // under down_stream_mutex_, handed on after releasing it).
  void PushPlayConfigToStreams();
  static void SetVideoBlockStatus(uint32_t videoBlock);
  // Fields 0 and 1 from the audience or the anchor pair; caller holds
  // down_stream_mutex_.
  void SelectCacheBoundsLocked(bool audience);
  void UninitInternal();
  std::shared_ptr<Delegate> LockDelegate() const { return delegate_.lock(); }

  // The enter road's parts (work loop).
  void PrepareEnter(const _KIVONetworkEnterRoomParam& param, uint64_t startMs);
  void EnterStep(const _KIVONetworkEnterRoomParam& param);
  EnterRoomPara BuildEnterPara();
  void AddAnycastServers(EnterRoomPara* para);
  void updateToken(const JQ_NetworkResult* record);
  void HandleEnterRoomSuccess(const JQ_CreateRoomAndInRes& answer, const JQ_Server& server);
  void SendCacheSignaling();
  // An answer that arrives while an exit waits: the exit happens now; true
  // when it did (the answer is then ignored).
  bool HandlePendingExit();
  void ReportFailedEnter(int32_t code, const std::string& message);
  void HandleSignalTimeout(int32_t code, const std::string& message);
  // Falls back to audience after a failed role change.
  void FailRoleChange(int32_t code, const std::string& message);
  void SetChannelEncryptParam(const std::string& key, uint32_t tagLength);
  void SetChannelEncrypt(bool encrypt);
  // The access server that media may come from (work loop; mirrored for
  // the network loop's sender check).
  void SetAccessServer(const JQ_Server& server);
  // The access list of the current attempt: media senders while entering.
  void SetReceiveAccessList(const std::vector<JQ_Server>& servers);
  // The sender rules of OnRecvUDT (network loop).
  bool AcceptSender(const sockaddr_storage& from, uint64_t now);
  // The replay rule of OnRecvUDT (network loop): false for a repeat of a
  // packet of that sender's stream, or one older than its window.
  bool AcceptNotReplayed(const ZVCopyOnWriteBuffer& packet, uint64_t tinyId, KivoStreamType type, uint64_t now);
  // False (and logged, paced) for a packet whose head names another room
  // than the current one.
  bool AcceptRoomOf(const ZVCopyOnWriteBuffer& packet, uint64_t tinyId, uint64_t now);
  // Forgets the windows of `tinyId` (0: of everyone); any thread.
  void ForgetReplayWindows(uint64_t tinyId);
  // True in the room; else logs that a roster push of `kind` is dropped.
  bool RosterPushTaken(const char* kind);
  // Finds or makes the down stream of a packet (network loop); false drops.
  bool DispatchToDownStream(uint64_t tinyId, KivoStreamType type, uint64_t now, bool* first, uint64_t* reqTick,
                            std::shared_ptr<KIVODownStream>* stream, std::shared_ptr<KIVODownStream>* made);
  // The shared creation step: a new entry, its stream and (when missing)
  // the user's receive loop. Caller holds down_stream_mutex_.
  std::shared_ptr<KIVODownStream> CreateDownStreamLocked(uint64_t tinyId, KivoStreamType type, uint64_t reqTick,
                                                         uint32_t state);
  // Takes the entry out (caller holds down_stream_mutex_); the stream and,
  // when the user has none left, the loop go to the out-parameters.
  void EraseDownStreamLocked(uint64_t tinyId, KivoStreamType type, std::shared_ptr<KIVODownStream>* stream,
                             std::shared_ptr<ZVCIOLooper>* loop, uint64_t* reqTick);
  bool IsMember(uint64_t tinyId);
  void ApplyAVSyncPlaySources();
  // Member helpers (work loop; callers hold user_list_mutex_ where noted).
  _UserInfo* FindMemberLocked(uint64_t tinyId);
  // Subscribes one entered or changed member by the receive mode (merge
  // steps 7 and 8); true when its recvBits changed.
  void SubscribeEnteredMember(uint64_t tinyId);
  bool ResubscribeChangedMember(uint64_t tinyId, uint32_t requestedType);
  // onRecvFirstVideo for a member that publishes video, 1000 ms later.
  void ReportFirstVideoLater(const _KIVOAccountInfo& user);
  // Asks the local encoder of stream `type` for a key frame; `holder`
  // caches its sink.
  static void RequestLocalKeyFrame(std::weak_ptr<void>* holder, KivoStreamType type);
  // Dump lines and the three online-log texts of a merge.
  void LogMerge(const std::vector<JQ_AccountInfo>& list, const std::vector<_KIVOAccountInfo>& entered,
                const std::vector<_KIVOAccountInfo>& exited, const std::vector<_KIVOAccountInfo>& changed);
  void DumpMembersLocked(const std::vector<JQ_AccountInfo>& list);
  static std::string UserListText(const char* prefix, const std::vector<_KIVOAccountInfo>& users);
  void SendVideoFullList();
  // One request or cancellation (work loop); true when the member's
  // recvBits changed.
  bool RequestOneDownStream(uint64_t tinyId, KivoStreamType type, bool setReqTick);
  bool CancelOneDownStream(uint64_t tinyId, KivoStreamType type, bool muteStream, bool listForm);
  // Stops every down stream and receive loop (after the mutex is released).
  void DropAllDownStreams();

  // Construction values.
  const uint32_t terminal_type_;
  const uint32_t sdk_version_;
  const SignalingFactory signaling_factory_;

  // Loops, channel and helpers; live from construction to destruction.
  std::shared_ptr<ZVCIOLooper> work_looper_;
  std::shared_ptr<ZVCIOLooper> up_looper_;
  std::shared_ptr<ZVCIOLooper> net_looper_;
  std::shared_ptr<KIVOUDPChannel> channel_;
  std::shared_ptr<KIVOSpeedTest> speed_test_;
  std::shared_ptr<PingTool> ping_tool_;
  std::shared_ptr<BbrBandwidthEst> bandwidth_est_;
  std::shared_ptr<LiveTranscodingAdapter> transcoding_adapter_;
  std::shared_ptr<MixTemplateMgr> mix_template_mgr_;

  // Made by Init, dropped by Uninit.
  std::shared_ptr<KIvoSignaling> signaling_;
  std::shared_ptr<KIVOUserListManager> user_list_manager_;
  std::shared_ptr<VideoSinkHook> video_sink_hook_;
  std::shared_ptr<AudioSinkHook> audio_sink_hook_;
  std::weak_ptr<Delegate> delegate_;

  // Local user.
  std::atomic<uint64_t> local_tiny_id_{0};  // read by the network loop
  std::string local_user_id_text_;
  struct LocalAccount {
    std::string userId;
  } local_account_;
  std::string user_sig_;
  uint32_t sdk_app_id_ = 0;

  // Room.
  std::shared_ptr<KIVOQos> qos_;
  uint32_t qos_control_mode_ = 2;
  uint32_t server_qos_flag_ = 1;
  uint32_t last_pushed_big_fps_ = 0;
  // The audio encoder configuration last announced; QoS reads entries 0 and 1.
  _KIVOAudioEncodeConfigParam audio_encode_config_;
  uint64_t status_report_interval_ = kDefaultStatusReportInterval;
  // Stream types 1, 2, 3, 7: replaced on the work loop, read by the encoder
  // threads' intake.
  std::atomic<std::shared_ptr<KIVOUpStream>> up_streams_[4];
  // Work loop: the up-stream rules.
  std::vector<KivoStreamType> requested_up_streams_;
  uint64_t sender_seq_table_[32] = {};
  uint64_t fec_seq_table_[32] = {};
  uint64_t raw_seq_table_[32] = {};
  bool sender_seq_seeded_[4] = {};
  // The token key the seeded slots claimed their sender numbers under, and
  // the end of each slot's claimed block (0: none to keep).
  std::string sender_seq_key_;
  uint64_t sender_seq_block_end_[4] = {};
  uint32_t muted_bits_ = 0;
  uint32_t audio_mute_mode_ = 0;
  bool black_stream_ = false;
  bool small_stream_ = false;
  uint32_t upstream_loss_ = 0;
  std::map<int, _UpStreamInfo> up_stream_infos_;
  std::weak_ptr<void> big_rps_sink_;
  std::weak_ptr<void> sub_rps_sink_;
  // Written by AddUpStream and the intake.
  std::atomic<uint64_t> video_active_ms_{0};
  std::atomic<uint64_t> sub_video_active_ms_{0};
  // Big, small, sub video, audio: set once the first frame was handed on.
  std::atomic<bool> first_sent_[4] = {};
  // The encoded-data bridge; replaced on the API thread, read by encoders.
  std::atomic<std::shared_ptr<morvik::basic::ZVCodecDataProcessingCallback>> codec_bridge_;
  std::atomic<uint32_t> room_num_{0};  // read by the network loop
  std::atomic<uint32_t> location_{0};  // read by the encoder threads' intake
  _KIVONetworkEnterRoomParam enter_param_;
  // enter_param_.role as the encoder and API threads read it (frame intake,
  // SEI): enter_param_ itself belongs to the work loop, which republishes the
  // role after every change.
  std::atomic<uint32_t> intake_role_{0};
  void PublishEnterRole() { intake_role_.store(enter_param_.role, std::memory_order_relaxed); }
  ZVCStatusModule status_module_;
  uint32_t status_task_id_ = 0;
  std::atomic<uint32_t> state_{Statu_Idle};  // read by the network loop
  uint32_t heartbeat_task_id_ = 0;
  uint32_t video_full_list_task_id_ = 0;
  uint32_t change_ability_task_id_ = 0;
  uint32_t retry_task_id_ = 0;
  uint32_t self_bit_state_task_id_ = 0;
  uint32_t heartbeat_miss_count_ = 0;
  uint32_t heartbeat_miss_limit_ = kDefaultHeartBeatMissLimit;
  uint64_t last_answer_ms_ = 0;
  uint32_t current_rtt_ = 0;
  uint32_t answer_age_grade_ = 1;
  uint32_t overload_count_ = 0;
  bool high_performance_done_ = false;
  bool allow_switch_high_perf_ = true;
  uint32_t support_rps_ = 1;
  uint32_t last_network_type_ = 0;
  std::map<int, _UpLossData> up_loss_windows_;
  QosBitrateStatis qos_statis_;
  uint64_t qos_statis_tick_ = 0;
  uint64_t report_tick_count_ = 0;
  uint32_t collect_up_status_ = 0;
  std::function<void(int)> engine_rtt_hook_;
  uint32_t enter_count_ = 0;
  uint64_t enter_start_ms_ = 0;
  // The last unsealed error answer a timed-out access query or enter
  // request of this first enter saw: named only when the first enter gives
  // up, never a reason to stop retrying (anyone may have sent it).
  int32_t unsealed_enter_code_ = 0;
  uint64_t first_enter_ms_ = 0;
  JQ_Server access_answer_server_;
  sockaddr_storage channel_destination_{};
  bool m_mcuMix = true;
  uint32_t room_mode_ = 1;
  uint32_t media_kind_ = 1;
  bool low_latency_ = false;
  uint32_t supported_video_codecs_ = 3;
  uint32_t current_video_codec_ = 0;
  std::function<void(const std::string&)> channel_key_trace_;
  std::atomic<uint64_t> unknown_log_ms_{0};  // network loop
  JQ_Server access_server_;
  std::string main_stream_id_;
  std::string sub_stream_id_;
  bool pure_audio_ = false;
  int32_t access_server_kind_ = -1;
  bool role_change_pending_ = false;
  std::atomic<uint64_t> role_change_start_ms_{0};  // read by the network loop
  bool switch_pending_ = false;
  bool exit_pending_ = false;
  int32_t audio_cache_type_ = 0;
  // Written on the work loop, read by ReenterRoom on the API thread.
  std::atomic<bool> reenter_disabled_{false};
  bool publishing_cached_ = false;
  bool m_mixPending = false;
  bool change_ability_cached_ = false;
  // Abilities: reported as they are.
  uint8_t adjust_res_support_ = 0;
  bool rps_enabled_ = false;
  // The sub-video seat: last request per seat type 1..4, the last
  // correction of a camera state the server lists but nobody sends.
  uint64_t seat_request_ms_[4] = {};
  uint64_t camera_state_fix_ms_ = 0;
  // The listener of the last StartSpeedTest; set on the caller's thread,
  // read on the work loop.
  std::mutex speed_test_mutex_;
  std::weak_ptr<Delegate> speed_test_listener_;
  bool cdn_relay_cached_ = false;
  // Success reports owed for starts remembered before the enter.
  bool publishing_report_pending_ = false;
  bool cdn_report_pending_ = false;
  // The last started CDN relay; zero and empty after a stop.
  KIVOPublishCDNParamInternal cdn_param_;
  uint32_t cdn_key_point_seq_ = 0;
  // Shared by publishing and cloud-mix requests: strictly rising.
  uint64_t m_lastMcuRequestTime = 0;
  // The stop request of the running server mix (session id empty: none).
  JQ_StopMcuMixReq m_stopMcuMixReq;
  // The last configuration taken by setMixTranscodingConfig (empty after a stop).
  KIVOTranscodingConfigInternal m_mixConfig;
  // The local account of the template manager (work loop).
  _KIVOAccountInfo MixSelfAccount();
  std::vector<_KIVOAccountInfo> MixMemberAccounts(bool receivedOnly);
  void SendMcuMix(bool stop, const KIVOTranscodingConfigInternal& config);
  void ReportNoRunningMix();

  // Guarded by down_stream_mutex_: down streams, receive loops and the play
  // configuration handed to every new stream.
  std::recursive_mutex down_stream_mutex_;
  std::map<_StreamAccount, _DownStreamInfo> down_streams_;
  std::map<uint64_t, std::shared_ptr<ZVCIOLooper>> receive_loops_;
  _KIVOCommonPlayConfigParam play_config_;
  // The network loop's sender rules: guarded by recv_gate_mutex_.
  std::mutex recv_gate_mutex_;
  JQ_Server recv_access_server_;
  std::vector<JQ_Server> recv_access_list_;
  std::atomic<uint64_t> self_packet_log_ms_{0};
  std::atomic<uint64_t> rejected_sender_log_ms_{0};
  std::atomic<uint64_t> stranger_log_ms_{0};
  std::atomic<uint64_t> rejected_senders_{0};
  // Sender-sequence windows by (tiny id, stream type), under replay_mutex_.
  std::mutex replay_mutex_;
  std::map<std::pair<uint64_t, int>, MediaReplayWindow> replay_windows_;
  std::atomic<uint64_t> replay_log_ms_{0};
  std::atomic<uint64_t> replayed_packets_{0};
  std::atomic<uint64_t> other_room_log_ms_{0};
  std::atomic<uint64_t> other_room_packets_{0};
  // Work loop: the audio/video sync sources.
  std::string av_sync_audio_user_;
  std::string av_sync_video_user_;
  // Guarded by user_list_mutex_ (taken before down_stream_mutex_).
  std::recursive_mutex user_list_mutex_;
  std::vector<_UserInfo> members_;
  _KIVOAccountInfo self_account_;
  uint64_t own_state_fix_ms_ = 0;
  // Work loop.
  uint32_t prior_remote_video_type_ = 2;
  uint64_t last_video_retry_ms_ = 0;
  bool user_list_pushed_ = false;  // the first push of a stay tags its key point
  // Guarded by pending_frame_mutex_.
  std::recursive_mutex pending_frame_mutex_;
  std::list<std::shared_ptr<PendingFrame>> pending_frames_;
  bool pending_overflow_logged_ = false;
};

}  // namespace zvmorvik
