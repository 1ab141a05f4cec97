// The room object's statistics and network-quality reports. While the
// object is in a room and its host wants them, a timer on the statistics
// queue (the utility global queue) fires at once and then every 2 s; each
// firing builds one report in four stages so that reading the status store
// never holds the engine queue:
//   1. statistics queue: room-level figures and the main local entry;
//   2. engine queue: the small and sub local entries, a copy of the users;
//   3. statistics queue: one or two entries and a grade per remote user;
//   4. delegate queue: delivery to the host.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_records.h"
#include "api/kivo_remote_render.h"
#include "api/kivo_room_info.h"
#include "base/log/zvc_log.h"
#include "base/status/zvc_status.h"
#include "base/status/zvc_status_recorder.h"
#include "base/util/zvc_system_util.h"
#include "platform/dispatch_queue.h"
#include "platform/dispatch_timer.h"

namespace kivo::api {
namespace {

using M = KIVOCloudDelegate::Method;
using zvmorvik::ZVCStatus;

constexpr int64_t kStatisticsIntervalMs = 2000;

// Status keys read by the reports.
constexpr int32_t kKeyRtt = 12002;
constexpr int32_t kKeyUpLoss = 12003;
constexpr int32_t kKeySentBytes = 12004;
constexpr int32_t kKeyLocalQuality = 12005;
constexpr int32_t kKeyGatewayRtt = 12008;
constexpr int32_t kKeyReceivedBytes = 16004;
constexpr int32_t kKeyUserDownLoss = 16002;
constexpr int32_t kKeyLocalVideoSize = 4003;
constexpr int32_t kKeyLocalSentFps = 4001;
constexpr int32_t kKeyLocalVideoBitrate = 13001;
constexpr int32_t kKeyLocalAudioSampleRate = 14003;
constexpr int32_t kKeyLocalAudioBitrate = 14002;
constexpr int32_t kKeyLocalCaptureState = 14032;
constexpr int32_t kKeyRemoteVideoLoss = 17011;
constexpr int32_t kKeyRemoteAudioLoss = 18014;
constexpr int32_t kKeyRemoteVideoSize = 5003;
constexpr int32_t kKeyRemoteFps = 17003;
constexpr int32_t kKeyRemoteVideoBitrate = 17002;
constexpr int32_t kKeyRemoteAudioSampleRate = 18003;
constexpr int32_t kKeyRemoteAudioBitrate = 18002;
constexpr int32_t kKeyJitterBufferDelay = 2007;
constexpr int32_t kKeyPoint2PointDelay = 18042;
constexpr int32_t kKeyAudioBlockTime = 18031;
constexpr int32_t kKeyAudioBlockReference = 18030;
constexpr int32_t kKeyVideoBlockTime = 6006;
constexpr int32_t kKeyVideoBlockReference = 6012;

uint32_t u32(int64_t value) { return static_cast<uint32_t>(value); }

// A video the host does not view is not drawn, so the time between drawn
// pictures says nothing about stalls: no block time for it.
void clearVideoBlock(KIVORemoteStatistics& entry) {
  entry.videoTotalBlockTime = 0;
  entry.videoBlockRate = 0;
}

// A frame rate rounded to nearest, halves away from zero; negative or
// non-finite readings count as 0.
uint32_t roundedFps(double fps) {
  if (!(fps > 0.0)) return 0;
  return static_cast<uint32_t>(std::lround(fps));
}

// The share of blocked time over a reference, in percent, rounded up from
// 0.1; 0 when there is no reference.
uint32_t blockRate(uint32_t blockTime, uint32_t reference) {
  if (reference == 0) return 0;
  return static_cast<uint32_t>(blockTime * 100.0 / reference + 0.9);
}

// A CPU share (0..1) in percent; the "cannot read" value -1 reads as 0.
uint32_t cpuPercent(float share) {
  const double percent = share * 100.0;
  return percent > 0.0 ? static_cast<uint32_t>(percent) : 0;
}

int64_t publicStreamType(int32_t streamType) {
  if (streamType == KivoStreamTypeSmallVideo) return 1;
  if (streamType == KivoStreamTypeSubVideo) return 2;
  return 0;
}

}  // namespace

void KIVOCloudImpl::tryStartStatistics() {
  std::shared_ptr<KIVOCloudDelegate> host = delegate();
  if (!host) return;
  if (!host->respondsTo(M::kOnStatistics) && !host->respondsTo(M::kOnNetworkQuality)) return;
  if (_roomState != 2) return;
  startStatistics();
}

void KIVOCloudImpl::startStatistics() {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "KIVOEngine startStatistics");
  if (_statisticTimer || !_statisticTimerQueue) return;
  auto timer = std::make_shared<platform::DispatchTimer>(_statisticTimerQueue);
  timer->SetEventHandler([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->_onStatisticsTimer();
  });
  timer->Start(0, kStatisticsIntervalMs);
  _statisticTimer = std::move(timer);
}

void KIVOCloudImpl::stopStatistics() {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "KIVOEngine stopStatistics. self:%p",
          static_cast<void*>(this));
  if (!_statisticTimer) return;
  _statisticTimer->Cancel();
  _statisticTimer.reset();
}

int64_t KIVOCloudImpl::calcNetworkQualityWithLoss(uint32_t loss, uint32_t rtt) {
  if (_connectLost) return 6;
  if (rtt <= 100 && loss <= 10) return 1;
  if (rtt <= 200 && loss <= 20) return 2;
  if (rtt <= 350 && loss <= 30) return 3;
  if (rtt <= 500 && loss <= 50) return 4;
  return 5;
}

std::shared_ptr<KIVOLocalStatistics> KIVOCloudImpl::locaStatisticsWithStreamType(int32_t streamType) {
  const std::string id = zvmorvik::kZVCStatusLocalID;
  const auto key2 = static_cast<uint16_t>(streamType);
  auto entry = std::make_shared<KIVOLocalStatistics>();
  const uint32_t size = u32(ZVCStatus::intValueForID(id, kKeyLocalVideoSize, key2));
  entry->width = size >> 16;
  entry->height = size & 0xFFFF;
  // The rate the stream's encoder put out, which is what peers get: the
  // capture rate (1001) stays at the camera's pace while the encoder drops
  // frames, and the small stream has no capture figure of its own.
  entry->frameRate = roundedFps(ZVCStatus::doubleValueForID(id, kKeyLocalSentFps, key2));
  entry->videoBitrate = u32(ZVCStatus::intValueForID(id, kKeyLocalVideoBitrate, key2));
  entry->audioSampleRate = u32(ZVCStatus::intValueForID(id, kKeyLocalAudioSampleRate));
  entry->audioBitrate = u32(ZVCStatus::intValueForID(id, kKeyLocalAudioBitrate));
  entry->streamType = publicStreamType(streamType);
  const uint32_t capture = u32(ZVCStatus::intValueForID(id, kKeyLocalCaptureState));
  entry->audioCaptureState = (capture & 1) ? 1 : (capture & 2) ? 2 : (capture & 4) ? 3 : 0;
  return entry;
}

std::shared_ptr<KIVORemoteStatistics> KIVOCloudImpl::remoteStatistcsWithStreamType(
    int32_t streamType, const std::string& tinyId) {
  const auto key2 = static_cast<uint16_t>(streamType);
  auto entry = std::make_shared<KIVORemoteStatistics>();
  // The down stream publishes its video loss under its stream type; the
  // audio loss has no stream key.
  entry->finalLoss = std::max(u32(ZVCStatus::intValueForID(tinyId, kKeyRemoteVideoLoss, key2)),
                              u32(ZVCStatus::intValueForID(tinyId, kKeyRemoteAudioLoss)));
  const uint32_t size = u32(ZVCStatus::intValueForID(tinyId, kKeyRemoteVideoSize, key2));
  entry->width = size >> 16;
  entry->height = size & 0xFFFF;
  entry->frameRate = roundedFps(ZVCStatus::doubleValueForID(tinyId, kKeyRemoteFps, key2));
  entry->videoBitrate = u32(ZVCStatus::intValueForID(tinyId, kKeyRemoteVideoBitrate, key2));
  entry->audioSampleRate = u32(ZVCStatus::intValueForID(tinyId, kKeyRemoteAudioSampleRate));
  entry->audioBitrate = u32(ZVCStatus::intValueForID(tinyId, kKeyRemoteAudioBitrate));
  entry->jitterBufferDelay = u32(ZVCStatus::intValueForID(tinyId, kKeyJitterBufferDelay));
  entry->point2PointDelay = u32(ZVCStatus::intValueForID(tinyId, kKeyPoint2PointDelay));
  entry->streamType = publicStreamType(streamType);
  entry->audioTotalBlockTime = u32(ZVCStatus::intValueForID(tinyId, kKeyAudioBlockTime));
  entry->audioBlockRate =
      blockRate(entry->audioTotalBlockTime, u32(ZVCStatus::intValueForID(tinyId, kKeyAudioBlockReference)));
  entry->videoTotalBlockTime = u32(ZVCStatus::intValueForID(tinyId, kKeyVideoBlockTime, key2));
  entry->videoBlockRate = blockRate(entry->videoTotalBlockTime,
                                    u32(ZVCStatus::intValueForID(tinyId, kKeyVideoBlockReference, key2)));
  return entry;
}

void KIVOCloudImpl::_onStatisticsTimer() {
  // Stage 1 (statistics queue).
  const std::string id = zvmorvik::kZVCStatusLocalID;
  auto statistics = std::make_shared<KIVOStatistics>();
  statistics->appCpu = cpuPercent(zvmorvik::ZVCSystemUtil::getAppCpuUsage());
  statistics->systemCpu = cpuPercent(zvmorvik::ZVCSystemUtil::getSysCpuUsage());
  statistics->rtt = u32(ZVCStatus::intValueForID(id, kKeyRtt));
  statistics->gatewayRtt = u32(ZVCStatus::intValueForID(id, kKeyGatewayRtt));
  statistics->receivedBytes = static_cast<uint64_t>(ZVCStatus::intValueForID(id, kKeyReceivedBytes));
  statistics->sentBytes = static_cast<uint64_t>(ZVCStatus::intValueForID(id, kKeySentBytes));
  statistics->upLoss = u32(ZVCStatus::intValueForID(id, kKeyUpLoss));
  statistics->localStatistics.reserve(3);
  statistics->remoteStatistics.reserve(3);
  statistics->localStatistics.push_back(locaStatisticsWithStreamType(KivoStreamTypeBigVideo));
  auto localQuality = std::make_shared<KIVOQualityInfo>();
  localQuality->quality = ZVCStatus::intValueForID(id, kKeyLocalQuality);
  statistics->downLoss = 0;

  asyncRun([this, statistics, localQuality] { statisticsEngineStage(statistics, localQuality); });
}

void KIVOCloudImpl::statisticsEngineStage(const std::shared_ptr<KIVOStatistics>& statistics,
                                          const std::shared_ptr<KIVOQualityInfo>& localQuality) {
  // Stage 2 (engine queue): only the optional local entries and a copy of
  // what stage 3 needs of each user, so the queue is held briefly and
  // stage 3 reads nothing the engine queue writes.
  if (_enableSmallVideo) {
    statistics->localStatistics.push_back(locaStatisticsWithStreamType(KivoStreamTypeSmallVideo));
  }
  // Without a picture source on the main streams the encoder's last
  // figures describe a stream that has stopped; while a sub-room publishes
  // them, this room sends none.
  if ((!_startedPreview && !_enableCustomVideoCapture && !_isScreenCapturing) ||
      !isPublishingInCloud(shared_from_this(), KivoStreamTypeBigVideo)) {
    for (const auto& entry : statistics->localStatistics) {
      entry->width = entry->height = entry->frameRate = entry->videoBitrate = 0;
    }
  }
  for (KivoStreamType type : _streamsTypes) {
    if (type == KivoStreamTypeSubVideo) {
      statistics->localStatistics.push_back(locaStatisticsWithStreamType(KivoStreamTypeSubVideo));
      break;
    }
  }
  std::vector<StatisticsUser> users;
  if (_roomInfo) {
    for (const auto& user : _roomInfo->allUsers()) {
      StatisticsUser copy;
      copy.userId = user->userId;
      copy.strTinyId = user->strTinyId;
      copy.videoState = user->videoState;
      copy.mainStreamType = user->render() ? user->render()->streamType() : 0;
      copy.mainViewed = user->startsRenderMainStream;
      copy.subViewed = user->startsRenderSubStream;
      users.push_back(std::move(copy));
    }
  }
  if (!_statisticTimerQueue) return;
  _statisticTimerQueue->Async(
      [weak = weak_from_this(), statistics, localQuality, users = std::move(users)] {
        if (auto self = weak.lock()) self->statisticsRemoteStage(statistics, localQuality, users);
      });
}

void KIVOCloudImpl::statisticsRemoteStage(const std::shared_ptr<KIVOStatistics>& statistics,
                                          const std::shared_ptr<KIVOQualityInfo>& localQuality,
                                          const std::vector<StatisticsUser>& users) {
  // Stage 3 (statistics queue).
  std::vector<std::shared_ptr<KIVOQualityInfo>> remoteQuality;
  remoteQuality.reserve(users.size());
  for (const StatisticsUser& user : users) {
    const bool big = (user.videoState & 1) != 0;
    const bool small = (user.videoState & 2) != 0;
    const bool sub = (user.videoState & 4) != 0;
    const bool audio = (user.videoState & 8) != 0;
    uint32_t loss = 0;
    if (big || (!small && !sub && audio)) {
      auto entry = remoteStatistcsWithStreamType(user.mainStreamType, user.strTinyId);
      entry->userId = user.userId;
      if (!user.mainViewed) clearVideoBlock(*entry);
      loss = entry->finalLoss;
      statistics->remoteStatistics.push_back(std::move(entry));
    }
    if (sub) {
      auto entry = remoteStatistcsWithStreamType(KivoStreamTypeSubVideo, user.strTinyId);
      entry->userId = user.userId;
      if (!user.subViewed) clearVideoBlock(*entry);
      if (loss == 0) loss = entry->finalLoss;
      statistics->remoteStatistics.push_back(std::move(entry));
    }
    const uint32_t downLoss = u32(ZVCStatus::intValueForID(user.strTinyId, kKeyUserDownLoss));
    if (downLoss > statistics->downLoss) statistics->downLoss = downLoss;
    auto quality = std::make_shared<KIVOQualityInfo>();
    quality->userId = user.userId;
    quality->quality = calcNetworkQualityWithLoss(loss, statistics->rtt);
    remoteQuality.push_back(std::move(quality));
  }
  asyncRunOnDelegateQueue([this, statistics, localQuality, remoteQuality = std::move(remoteQuality)] {
    statisticsDeliverStage(statistics, localQuality, remoteQuality);
  });
}

void KIVOCloudImpl::statisticsDeliverStage(
    const std::shared_ptr<KIVOStatistics>& statistics,
    const std::shared_ptr<KIVOQualityInfo>& localQuality,
    const std::vector<std::shared_ptr<KIVOQualityInfo>>& remoteQuality) {
  // Stage 4 (delegate queue). The room state and start flags may be a
  // moment old here; a report can therefore come one stage after a change.
  std::shared_ptr<KIVOCloudDelegate> host = delegate();
  if (!host) return;
  if (host->respondsTo(M::kOnStatistics)) {
    if (_roomState != 2) return;
    if (!_startedLocalAudio && !_startedPreview && !_isScreenCapturing &&
        !_enableCustomAudioCapture && !_enableCustomVideoCapture) {
      statistics->upLoss = 0;
    }
    host->onStatistics(statistics);
  }
  if (host->respondsTo(M::kOnNetworkQuality)) host->onNetworkQuality(localQuality, remoteQuality);
}

}  // namespace kivo::api
