// KIVONetwork: the room facade the public API layer owns, one per room
// object. Every operation forwards unchanged to the room core
// (KIVONetworkImpl), which runs it on its work loop "KivoWorkThread"; the
// facade adds no locking and no state besides the core. Results come back
// through KIVONetwork::Delegate, held weakly by the core and called on
// "KivoWorkThread" only (a call that finds the delegate gone is dropped).
// The facade may be called from any one thread at a time (the API layer's
// serial queue). Own it through a shared pointer of its own type: its
// destructor is not virtual.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine/audio_encoder_config.h"
#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/event/kivo_stream_type.h"
#include "net/speedtest/kivo_speed_test.h"
#include "signaling/msgchannel/kivo_msg_channel_delegate.h"

namespace zvmorvik {

class KIVONetworkImpl;
class KIvoSignaling;
class KIvoSignalSink;
class KIVOUDPChannel;
class ZVCIOLooper;

// Records of later stages of the room session (QoS, encoder configuration,
// user list, publishing, cloud mix, server configuration). They are taken
// by reference only, so the interfaces are complete before the records are;
// the switch-room and server-configuration records are in
// room/kivo_network_records.h.
struct _KIVOAccountInfo;
struct VideoQosPara;
struct AudioQosPara;
struct ZVVideoConfig;
struct KIVOVideoServerConfig;
struct KIVOAudioServerConfig;
struct _KIVOEncodeConfigParam;
struct ZVSVideoFrame;
struct SwitchRoomConfig;
struct KIVOTranscodingConfigInternal;
struct KIVOPublishCDNParamInternal;

// The client's terminal type; the public API passes 2.
using KivoTerminalType = uint32_t;
// Video quality preset of SetVideoQuality.
using KivoVideoQuality = uint32_t;
// Audio mute mode of setAudioMuteMode.
using KivoAudioMuteMode = uint32_t;
// Reason sent with the quit command (see KIvoSignaling).
using JQ_QuitRoomReason = uint32_t;

// Filled by the API layer before Init. A default record is all zero with an
// empty token.
struct _KIVONetworkInitParam {
  uint32_t sdkAppId = 0;
  std::string userId;
  std::string userSig;
  // The cached access-token record (a JQ_NetworkResult in its protobuf
  // form) exactly as onRequestToken last handed it out; empty for none.
  // It holds a key: never log it, only its size.
  ZVCopyOnWriteBuffer token;
};

// Filled by the API layer for every enter; the core keeps one copy of it
// until the room is left. The defaults are those the core restores when it
// clears its room information.
struct _KIVONetworkEnterRoomParam {
  uint32_t roomId = 0;  // 0 and 4294967295: no numeric id, strRoomId is used
  std::string strRoomId;
  uint32_t role = 0;  // 20 anchor, 21 audience; anything else enters as 20
  uint32_t appScene = 0;
  uint32_t performanceMode = 0;
  uint32_t recvMode = 4;
  uint8_t enterOption = 0;
  uint32_t enterMask = 0;
  std::string userSig;  // empty: the signature given to Init
  std::string privateMapKey;
  std::string bussInfo;
  bool isRetry = false;
  uint32_t rpsSupported = 1;
  std::string deviceName;
  std::string osVersion;
  std::string userDefineRecordId;
  std::string streamId;
  uint32_t isBgp = 0;
  uint32_t reenterReason = 1;
  uint32_t roomType = 0;
  uint32_t supportedVideoCodecs = 3;
  uint32_t currentVideoCodec = 0;
  uint8_t enableLowLatencyMode = 0;
};

class KIVONetwork {
 public:
  // Everything the room session reports to the API layer, in this order.
  // Every call arrives on "KivoWorkThread"; the implementation must not
  // block it. No call returns a result except query.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void onRequestToken(int code, const std::string& message, uint64_t tinyId,
                                const ZVCopyOnWriteBuffer& token) = 0;
    virtual void onRequestAccIP(int code, const std::string& message, bool isAcc) = 0;
    virtual void onEnterRoom(int code, const std::string& message) = 0;
    virtual void onExitRoom(int code, const std::string& message) = 0;
    virtual void onKickOut(int code, const std::string& reason) = 0;
    virtual void onConnectOtherRoom(const std::string& userId, int code,
                                    const std::string& message) = 0;
    virtual void onDisConnectOtherRoom(int code, const std::string& message) = 0;
    virtual void onSwitchRoom(int code, const std::string& message) = 0;
    virtual void onReceiveCustomJsonCMD(int code, const std::string& json) = 0;
    virtual void onAVUserListChange(const std::vector<_KIVOAccountInfo>& entered,
                                    const std::vector<_KIVOAccountInfo>& exited,
                                    const std::vector<_KIVOAccountInfo>& changed) = 0;
    virtual void onWholeUserListChange(const std::vector<_KIVOAccountInfo>& entered,
                                       const std::vector<_KIVOAccountInfo>& exited) = 0;
    virtual void onAddUpStream(int code, const std::string& message, KivoStreamType type) = 0;
    virtual void onRemoveUpStream(int code, const std::string& message, KivoStreamType type) = 0;
    virtual void onRequestDownStream(int code, const std::string& message, uint64_t tinyId,
                                     KivoStreamType type) = 0;
    virtual void onCancelDownStream(int code, const std::string& message, uint64_t tinyId,
                                    KivoStreamType type) = 0;
    virtual void onNotify(uint64_t tinyId, KivoStreamType type, int code,
                          const std::string& message) = 0;
    virtual void onSpeedTest(const _KIVOSpeedInfo& info, uint32_t finished, uint32_t total) = 0;
    virtual void onVideoQosChanged(const VideoQosPara& para) = 0;
    virtual void onAudioQosChanged(const AudioQosPara& para) = 0;
    virtual void onIdrFpsChanged(int fps) = 0;
    virtual void onVideoBlockThresholdChanged(uint32_t threshold) = 0;
    virtual void onVideoConfigChanged(const ZVVideoConfig& config) = 0;
    virtual void onRecvFirstAudio(uint64_t tinyId) = 0;
    virtual void onRecvFirstVideo(uint64_t tinyId, KivoStreamType type) = 0;
    virtual void onConnectionLost() = 0;
    virtual void onTryToReconnect() = 0;
    virtual void onConnectionRecovery() = 0;
    virtual void onSendCustomCmdMsgResult(uint32_t cmdId, uint32_t seq, int code,
                                          const std::string& message) = 0;
    virtual void onRecvCustomCmdMsg(const ZVSMsgItem& item) = 0;
    virtual void onRecvSEIMsg(uint64_t tinyId, int type, const ZVCopyOnWriteBuffer& payload) = 0;
    virtual void onStreamPublished(int code, const std::string& message) = 0;
    virtual void onStreamUnpublished(int code, const std::string& message) = 0;
    virtual void onTranscodingUpdated(int code, const std::string& message) = 0;
    virtual void onCancelTranscoding(int code, const std::string& message) = 0;
    virtual void onStartPublishing(int code, const std::string& message) = 0;
    virtual void onStopPublishing(int code, const std::string& message) = 0;
    virtual void onChangeRole(int code, const std::string& message) = 0;
    virtual void onSendFirstLocalVideoFrame(int type) = 0;
    virtual void onSendFirstLocalAudioFrame() = 0;
    virtual void onRecvVideoServerConfig(const KIVOVideoServerConfig& config) = 0;
    virtual void onRecvAudioServerConfig(const KIVOAudioServerConfig& config) = 0;
    virtual void onRecvEnterRoomVideoConfig(bool hasConfig) = 0;
    // Persist `value` under `key`.
    virtual void store(const std::string& key, const std::string& value) = 0;
    // Nonzero and `value` filled when `key` was stored.
    virtual int query(const std::string& key, std::string* value) = 0;
  };

  // Makes the signaling object of each Init; the core passes its work loop,
  // its network loop, its UDP channel and itself as sink. Empty: the
  // signaling engine.
  using SignalingFactory = std::function<std::shared_ptr<KIvoSignaling>(
      std::weak_ptr<ZVCIOLooper> work, std::weak_ptr<ZVCIOLooper> network,
      std::weak_ptr<KIVOUDPChannel> channel, std::weak_ptr<KIvoSignalSink> sink)>;

  // `version` packs major (bits 31-24), minor (23-20) and patch (15-0).
  KIVONetwork(const KivoTerminalType& terminalType, const uint32_t& version);
  // The same with another signaling object (tests).
  KIVONetwork(const KivoTerminalType& terminalType, const uint32_t& version,
              SignalingFactory signalingFactory);
  ~KIVONetwork();
  KIVONetwork(const KIVONetwork&) = delete;
  KIVONetwork& operator=(const KIVONetwork&) = delete;

  int Init(std::weak_ptr<Delegate> delegate, const _KIVONetworkInitParam& param);
  int Uninit();
  void SetSEIPayloadType(int type);
  void SetAudioCacheType(int type);
  int EnterRoom(const _KIVONetworkEnterRoomParam& param);
  void UpdatePrivateMapKey(const std::string& key);
  int ExitRoom();
  int requestQuitRoom(JQ_QuitRoomReason reason);
  void StartSpeedTest(uint32_t sdkAppId, const std::string& userId, const std::string& userSig,
                      std::weak_ptr<Delegate> delegate);
  void StopSpeedTest();
  void SetVideoQuality(int controlMode, KivoVideoQuality quality);
  void FlushVideoEncodeConfig(KivoStreamType type, const _KIVOEncodeConfigParam& param);
  void FlushC2SVideoCodecConfig(uint32_t supportedCodecs, uint32_t currentCodec);
  void SetAudioEncodeConfig(const _KIVOAudioEncodeConfigParam& param);
  void RequestKeyFrame(uint64_t tinyId, KivoStreamType type);
  // Sent on "KivoWorkThread"; a message that cannot be sent is reported
  // through onSendCustomCmdMsgResult with a non-zero code.
  uint32_t sendCustomCmdMsg(uint32_t cmdId, std::string data, bool reliable, bool ordered);
  // True when a custom message of `bytes` fits one signaling packet; any thread.
  static bool CustomCmdMsgFits(size_t bytes);
  int sendSEIMessage(ZVCopyOnWriteBuffer payload, int repeatCount);
  void AddUpStream(const std::vector<KivoStreamType>& types);
  void RemoveUpStream(KivoStreamType type);
  void MuteUpStream(KivoStreamType type, bool mute, bool sendBlack);
  void enableBlackStream(bool enable);
  void enableSmallStream(bool enable);
  void RequestDownStream(uint64_t tinyId, KivoStreamType type, bool flag);
  void RequestDownStream(std::vector<std::pair<uint64_t, KivoStreamType>> streams, bool flag);
  void CancelDownStream(uint64_t tinyId, KivoStreamType type, bool flag);
  void CancelDownStream(std::vector<std::pair<uint64_t, KivoStreamType>> streams, bool flag);
  void PushVideo(const ZVSVideoFrame& frame);
  void ConnectOtherRoom(const std::string& param);
  void DisconnectOtherRoom();
  void SwitchRoom(const SwitchRoomConfig& config);
  virtual void SendCustomJsonCMD(const std::string& json, const std::string& userData);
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
  void setHeartBeatTimeoutSec(uint32_t seconds);
  void setAVSyncPlaySources(const std::string& audioUserId, const std::string& videoUserId);
  void setAudioMuteMode(KivoAudioMuteMode mode);

  // The core, for tests and for layers that need its read-only views.
  const std::shared_ptr<KIVONetworkImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<KIVONetworkImpl> impl_;
};

}  // namespace zvmorvik
