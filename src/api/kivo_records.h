// Public records exchanged between the host and the room object: the
// enter-room parameters, encoder, QoS, render, recording, effect, CDN and
// mix-transcoding parameters, the statistics and quality reports, and the
// audio frame. Plain values with no thread rule of their own; they travel
// as std::shared_ptr, and copy() makes an independent record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/kivo_cloud_types.h"

namespace kivo::api {

// Enter-room parameters. `roomId` 0 means `strRoomId` names the room;
// 4294967295 means the text id is the "strGroupId" member of `bussInfo`.
class KIVOParams {
 public:
  uint32_t sdkAppId = 0;
  std::string userId;
  std::string userSig;
  uint32_t roomId = 0;
  std::optional<std::string> strRoomId;
  int64_t role = 20;  // 20 anchor, 21 audience
  std::optional<std::string> streamId;
  std::optional<std::string> userDefineRecordId;
  std::optional<std::string> privateMapKey = std::string();
  std::optional<std::string> bussInfo = std::string();

  // Every field except `strRoomId`, which a copy never carries.
  std::shared_ptr<KIVOParams> copy() const;
};

// The host's video encoder parameters.
class KIVOVideoEncParam {
 public:
  int64_t videoResolution = 108;
  int64_t resMode = 1;
  int32_t videoFps = 15;
  int32_t videoBitrate = 500;    // kbps
  int32_t minVideoBitrate = 0;   // kbps
  bool enableAdjustRes = false;
  int32_t rcMethod = 0;
  std::optional<int64_t> gop;
  std::optional<int64_t> minQP;
  std::optional<int64_t> maxQP;
  std::optional<int64_t> codecType;

  std::shared_ptr<KIVOVideoEncParam> copy() const;
  // "resolution: 108, resMode: 1, fps: 15, bitrate: 500, AdjustRes: 0"
  std::string description() const;
};

class KIVONetworkQosParam {
 public:
  int64_t preference = 2;
  int64_t controlMode = 1;
  std::shared_ptr<KIVONetworkQosParam> copy() const;
};

class KIVORenderParams {
 public:
  int64_t rotation = 0;
  int64_t fillMode = 0;
  uint64_t mirrorType = 0;
  std::shared_ptr<KIVORenderParams> copy() const;
  // "fillMode: 0, rotation: 0, mirrorType: 0"
  std::string description() const;
};

class KIVOQualityInfo {
 public:
  std::optional<std::string> userId;
  int64_t quality = 0;
  std::shared_ptr<KIVOQualityInfo> copy() const;
};

class KIVOVolumeInfo {
 public:
  std::optional<std::string> userId;
  uint64_t volume = 0;
  std::shared_ptr<KIVOVolumeInfo> copy() const;
};

class KIVOLocalStatistics {
 public:
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frameRate = 0;
  uint32_t videoBitrate = 0;     // kbps
  uint32_t audioSampleRate = 0;  // Hz
  uint32_t audioBitrate = 0;     // kbps
  int64_t streamType = 0;
  uint32_t audioCaptureState = 0;
  std::shared_ptr<KIVOLocalStatistics> copy() const;
  std::string description() const;
};

class KIVORemoteStatistics {
 public:
  std::optional<std::string> userId;
  uint32_t finalLoss = 0;  // percent
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frameRate = 0;
  uint32_t videoBitrate = 0;     // kbps
  uint32_t audioSampleRate = 0;  // Hz
  uint32_t audioBitrate = 0;     // kbps
  uint32_t jitterBufferDelay = 0;
  uint32_t point2PointDelay = 0;
  uint32_t audioTotalBlockTime = 0;
  uint32_t audioBlockRate = 0;
  uint32_t videoTotalBlockTime = 0;
  uint32_t videoBlockRate = 0;
  int64_t streamType = 0;
  std::shared_ptr<KIVORemoteStatistics> copy() const;
  std::string description() const;
};

class KIVOStatistics {
 public:
  uint32_t appCpu = 0;
  uint32_t systemCpu = 0;
  uint32_t upLoss = 0;
  uint32_t downLoss = 0;
  uint32_t rtt = 0;
  uint32_t gatewayRtt = 0;
  uint64_t sentBytes = 0;
  uint64_t receivedBytes = 0;
  std::vector<std::shared_ptr<KIVOLocalStatistics>> localStatistics;
  std::vector<std::shared_ptr<KIVORemoteStatistics>> remoteStatistics;
  std::shared_ptr<KIVOStatistics> copy() const;
  std::string description() const;
};

// One measured server of the network speed test. The loss rates are
// fractions (0.25 is 25 %); `quality` is the grade the room object assigns.
class KIVOSpeedTestResult {
 public:
  std::optional<std::string> ip;
  int64_t quality = 0;
  float upLostRate = 0.0f;
  float downLostRate = 0.0f;
  uint32_t rtt = 0;

  std::shared_ptr<KIVOSpeedTestResult> copy() const;
  // "ip: <ip>, quality: <q>, upLostRate: <up*100 with 2 decimals>%, ..."
  std::string description() const;
};

// One block of PCM. `data` views the caller's samples and is valid only
// during the callback that hands the frame out (audio threads allocate
// nothing for it); `extraData` may be written by the host.
struct KIVOAudioFrame {
  std::span<const uint8_t> data;
  int64_t sampleRate = 48000;
  int32_t channels = 1;
  uint64_t timestamp = 0;
  std::vector<uint8_t> extraData;
};

class KIVOAudioFrameDelegateFormat {
 public:
  int64_t sampleRate = 0;
  int32_t channels = 0;
  int32_t samplesPerCall = 0;
  std::shared_ptr<KIVOAudioFrameDelegateFormat> copy() const;
};

class KIVOAudioRecordingParams {
 public:
  std::optional<std::string> filePath;
  uint64_t recordingContent = 0;
  std::shared_ptr<KIVOAudioRecordingParams> copy() const;
};

class KIVOLocalRecordingParams {
 public:
  std::optional<std::string> filePath;
  uint64_t recordType = 2;
  int32_t interval = -1;
  std::shared_ptr<KIVOLocalRecordingParams> copy() const;
};

class KIVOAudioEffectParam {
 public:
  KIVOAudioEffectParam() = default;
  // Effect `effectId` from `path`: no loop, not published, volume 100.
  KIVOAudioEffectParam(int32_t effectId, std::optional<std::string> path);
  int32_t effectId = 0;
  std::optional<std::string> path;
  int32_t loopCount = 0;
  bool publish = false;
  int32_t volume = 0;
  std::shared_ptr<KIVOAudioEffectParam> copy() const;
};

class KIVOPublishCDNParam {
 public:
  int32_t appId = 0;
  int32_t bizId = 0;
  std::optional<std::string> url = std::string();
  std::shared_ptr<KIVOPublishCDNParam> copy() const;
};

// One picture of a mixed stream.
class KIVOMixUser {
 public:
  std::optional<std::string> streamId;
  std::optional<std::string> userId = std::string();
  std::optional<std::string> roomID;
  KIVORect rect;
  int32_t zOrder = 1;
  int64_t streamType = 0;
  bool pureAudio = false;
  uint64_t inputType = 0;
  std::shared_ptr<KIVOMixUser> copy() const;
};

class KIVOTranscodingConfig {
 public:
  std::optional<std::string> backgroundImageUrl;
  std::optional<std::string> mixExtraInfo;
  int64_t mode = 0;
  int32_t appId = 0;
  int32_t bizId = 0;
  int32_t videoWidth = 0;
  int32_t videoHeight = 0;
  int32_t videoBitrate = 0;  // kbps
  int32_t videoFramerate = 15;
  int32_t videoGOP = 2;
  int32_t backgroundColor = 0;
  std::optional<std::string> backgroundImage;
  int32_t audioSampleRate = 48000;
  int32_t audioBitrate = 64;  // kbps
  int32_t audioChannels = 1;
  std::vector<std::shared_ptr<KIVOMixUser>> mixUsers;  // empty, never null
  std::optional<std::string> streamId;
  // A copy holds copies of the mix users (the list is copied, not shared).
  std::shared_ptr<KIVOTranscodingConfig> copy() const;
};

class KIVOSwitchRoomConfig {
 public:
  uint32_t roomId = 0;
  std::optional<std::string> strRoomId;
  std::optional<std::string> userSig;
  std::optional<std::string> privateMapKey;
  std::shared_ptr<KIVOSwitchRoomConfig> copy() const;
};

}  // namespace kivo::api
