// KIVOCoreReportHandler: the room object's side of every room-core report,
// one method per report, called by KIVOEngineAdapter on the reporting
// thread (the room core's work loop, or a status producer's thread).
// Implementations copy what they keep (records passed by address are valid
// only during the call) and move their work to their own queues.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/kivo_records.h"
#include "api/kivo_room_info.h"
#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/event/kivo_stream_type.h"

namespace zvmorvik {
struct VideoQosPara;
struct AudioQosPara;
struct ZVVideoConfig;
struct ZVSMsgItem;
struct KIVOVideoServerConfig;
struct KIVOAudioServerConfig;
}  // namespace zvmorvik

namespace kivo::api {

using UserInfoList = std::vector<std::shared_ptr<KIVOUserInfo>>;

class KIVOCoreReportHandler {
 public:
  virtual ~KIVOCoreReportHandler() = default;

  virtual void onRequestToken(int code, std::string errMsg, uint64_t tinyId,
                              const zvmorvik::ZVCopyOnWriteBuffer* token) = 0;
  virtual void onRequestAccIP(int code, std::string errMsg, bool isAcc) = 0;
  virtual void onEnterRoom(int code, std::string errMsg) = 0;
  virtual void onExitRoom(int code, std::string errMsg) = 0;
  virtual void onKickOut(int code, std::string errMsg) = 0;
  virtual void onConnectOtherRoom(std::string userId, int errCode, std::string errMsg) = 0;
  virtual void onDisconnectOtherRoom(int code, std::string errMsg) = 0;
  virtual void onSwitchRoom(int code, std::string errMsg) = 0;
  // The result of a custom JSON command: its code and answer text.
  virtual void onCallExperimentalAPI(int code, std::string json) = 0;
  virtual void onAVUserListChange(const UserInfoList& userEnter, const UserInfoList& userExit,
                                  const UserInfoList& userChange) = 0;
  virtual void onWholeUserListChange(const UserInfoList& userList,
                                     const UserInfoList& userExit) = 0;
  virtual void onAddUpStream(int code, std::string errMsg, KivoStreamType type) = 0;
  virtual void onRemoveUpStream(int code, std::string errMsg, KivoStreamType type) = 0;
  virtual void onRequestDownStream(int code, std::string errMsg, uint64_t tinyId,
                                   KivoStreamType type) = 0;
  virtual void onNotify(uint64_t tinyId, KivoStreamType type, int errCode,
                        std::string errMsg) = 0;
  virtual void onNetworkTestCallback(std::shared_ptr<KIVOSpeedTestResult> result,
                                     uint32_t finishedCount, uint32_t totalCount) = 0;
  virtual void onVideoQosChange(const zvmorvik::VideoQosPara* para) = 0;
  virtual void onAudioQosChange(const zvmorvik::AudioQosPara* para) = 0;
  virtual void onIdrFpsChanged(int fps) = 0;
  virtual void onVideoBlockThresholdChanged(uint32_t threshold) = 0;
  virtual void onVideoConfigChanged(const zvmorvik::ZVVideoConfig* config) = 0;
  virtual void onRecvFirstAudio(const uint64_t* tinyId) = 0;
  virtual void onRecvFirstVideo(const uint64_t* tinyId, KivoStreamType type) = 0;
  virtual void onConnectionLost() = 0;
  virtual void onTryToReconnect() = 0;
  virtual void onConnectionRecovery() = 0;
  virtual void onSendCustomCmdMsgResult(uint32_t streamId, uint32_t seq, int errCode,
                                        std::string errMsg) = 0;
  virtual void onRecvCustomCmdMsg(const zvmorvik::ZVSMsgItem* item) = 0;
  virtual void onRecvSEIMsg(uint64_t tinyId, int streamType,
                            const zvmorvik::ZVCopyOnWriteBuffer* msg) = 0;
  virtual void onStreamPublished(int code, std::string msg) = 0;
  virtual void onStreamUnpublished(int code, std::string msg) = 0;
  virtual void onTranscodingUpdated(int code, std::string msg) = 0;
  virtual void onCancelTranscoding(int code, std::string msg) = 0;
  virtual void onStartPublishing(int code, std::string msg) = 0;
  virtual void onStopPublishing(int code, std::string msg) = 0;
  virtual void onChangeRole(int code, std::string msg) = 0;
  virtual void onSendFirstLocalVideoFrame(int streamType) = 0;
  virtual void onSendFirstLocalAudioFrame() = 0;
  virtual void onRecvVideoServerConfig(const zvmorvik::KIVOVideoServerConfig* config) = 0;
  virtual void onRecvAudioServerConfig(const zvmorvik::KIVOAudioServerConfig* config) = 0;
  virtual void onRecvEnterRoomVideoConfig(bool enableH265) = 0;
  // Persists a small value of the room core; an empty value removes it.
  virtual void store(const std::string* key, const std::string* value) = 0;
  // Copies the stored value into `value` and returns true, or false (and
  // `value` untouched) when the key is absent.
  virtual bool query(const std::string* key, std::string* value) = 0;

  virtual void OnRemoteVideoStatusUpdated(std::string userId, int32_t streamType,
                                          int32_t streamStatus, int32_t reason) = 0;
  virtual void OnRemoteAudioStatusUpdated(std::string userId, int32_t streamStatus,
                                          int32_t reason) = 0;
};

}  // namespace kivo::api
