// The room core's reports about the room's connection and the local
// streams: connection lost, reconnecting and recovered; custom command and
// SEI messages of other members; speed-test results; the QoS control's
// decisions and the server's video settings, applied to the stream
// controllers of the room object that publishes the stream; the first local
// frames sent.
//
// Reports arrive on the room core's thread. Custom messages, SEI and
// first-frame reports go straight to the delegate queue; every other change
// is made on the engine queue from a copy of the report.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_config.h"
#include "api/kivo_dash_board.h"
#include "api/kivo_remote_render.h"
#include "api/kivo_room_info.h"
#include "base/log/zvc_log.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "room/kivo_network_records.h"
#include "signaling/msgchannel/kivo_msg_channel_delegate.h"
#include "transport/qos_para.h"

namespace kivo::api {
namespace {

using M = KIVOCloudDelegate::Method;

// Passed as the code with each report of missed messages; the number missed travels separately, as
// the last argument.
constexpr int64_t kMissedCustomCmdCode = -1;

}  // namespace

// ---- connection state ----

void KIVOCloudImpl::onConnectionLost() {
  apiLog(format("onConnectionLost self:%p", static_cast<void*>(this)));
  asyncRun([this] {
    // Written on the engine queue like the rest of this state. onTryToReconnect leaves the flag as
    // it is; onConnectionRecovery clears it.
    _connectLost = true;
    // The delegate is looked up inside the task, so the callback goes to whichever host is set
    // when the delegate queue gets to it, not the one set when the report arrived.
    asyncRunOnDelegateQueue([this] {
      auto host = delegate();
      if (host && host->respondsTo(M::kOnConnectionLost)) host->onConnectionLost();
    });
    resetFeelingBlockReport();
    dashboardLog("Network abnormal.");
  });
}

void KIVOCloudImpl::onTryToReconnect() {
  apiLog(format("onTryToReconnect self:%p", static_cast<void*>(this)));
  // The flag _connectLost is not touched here: an attempt to reconnect says nothing yet about its
  // outcome.
  asyncRun([this] {
    asyncRunOnDelegateQueue([this] {
      auto host = delegate();
      if (host && host->respondsTo(M::kOnTryToReconnect)) host->onTryToReconnect();
    });
    resetFeelingBlockReport();
    dashboardLog("Retry entering room.");
  });
}

void KIVOCloudImpl::onConnectionRecovery() {
  apiLog(format("onConnectionRecovery self:%p", static_cast<void*>(this)));
  asyncRun([this] {
    _connectLost = false;
    asyncRunOnDelegateQueue([this] {
      auto host = delegate();
      if (host && host->respondsTo(M::kOnConnectionRecovery)) host->onConnectionRecovery();
    });
    resetFeelingBlockReport();
    dashboardLog("Network recovered. Successfully re-enter room");
  });
}

// Called by the three connection handlers from their engine-queue tasks. Restarts the period
// statistics of the listed users' renders, so figures gathered before a change of connection state
// do not run on into the period after it.
void KIVOCloudImpl::resetFeelingBlockReport() {
  if (!_roomInfo) return;
  for (const auto& user : _roomInfo->allUsers()) {
    if (!user) continue;
    // The main and the sub render are tested separately, since a user may have one without the
    // other.
    if (const auto& render = user->render()) render->resetPeriodFeelingStatistics();
    if (user->subRender) user->subRender->resetPeriodFeelingStatistics();
  }
}

// ---- custom command and SEI messages ----

void KIVOCloudImpl::onSendCustomCmdMsgResult(uint32_t streamId, uint32_t seq, int errCode,
                                             std::string errMsg) {
  // The parameter named streamId holds the command id: it is logged and handed to the host as
  // cmdId.
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__,
          "onSendCustomCmdMsgResult cmdId:%u seq:%u errCode:%d errMsg:%s self:%p", streamId, seq,
          errCode, errMsg.c_str(), static_cast<void*>(this));
  // A message refused or failed after sendCustomCmdMsg answered true: the
  // host hears of it.
  if (errCode != 0) {
    json::Object info;
    info["cmdId"] = json::Value(static_cast<int>(streamId));
    info["seq"] = json::Value(static_cast<int>(seq));
    sendErrorToDelegate(errCode, "custom message not delivered: " + errMsg, info);
  }
}

void KIVOCloudImpl::onRecvCustomCmdMsg(const zvmorvik::ZVSMsgItem* item) {
  if (!item) return;
  // Payloads are other members' application data: only their length is
  // logged.
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__,
          "onRecvCustomCmdMsg userId:%s tinyId:%llu cmdId:%u seq:%u recvTime:%llu "
          "payload length:%zu self:%p",
          item->userId.c_str(), static_cast<unsigned long long>(item->tinyId), item->cmdId,
          item->msgSeq, static_cast<unsigned long long>(item->recvTime), item->data.size(),
          static_cast<void*>(this));
  // The item is only borrowed for this call, so the delegate task must capture copies of its
  // fields and payload and never the pointer itself.
  const int64_t cmdId = static_cast<int64_t>(item->cmdId);
  const uint32_t seq = item->msgSeq;
  // A gap counts only for ordered messages. An ordered item with lostCount 3 gives missed 3; an
  // unordered one with the same lostCount gives 0 and causes no report of a miss.
  const uint32_t missed = item->ordered ? item->lostCount : 0;
  asyncRunOnDelegateQueue([this, userId = item->userId, cmdId, seq, missed,
                           data = std::vector<uint8_t>(item->data.begin(), item->data.end())] {
    auto host = delegate();
    // The message is delivered before the report of the gap that preceded it. The two callbacks
    // are checked separately, so a host that implements just one of them still gets that one.
    if (host && host->respondsTo(M::kOnRecvCustomCmdMsg)) {
      host->onRecvCustomCmdMsgUserId(userId, cmdId, seq, data);
    }
    if (missed < 1) return;
    zvf_log(kLevelInfo, __FILE__, __LINE__, "onRecvCustomCmdMsg",
            "onMissCustomCmdMsg missed:%u seq:%u self:%p", missed, seq, static_cast<void*>(this));
    if (host && host->respondsTo(M::kOnMissCustomCmdMsg)) {
      host->onMissCustomCmdMsgUserId(userId, cmdId, kMissedCustomCmdCode, missed);
    }
  });
}

void KIVOCloudImpl::onRecvSEIMsg(uint64_t tinyId, int /*streamType*/,
                                 const zvmorvik::ZVCopyOnWriteBuffer* msg) {
  std::vector<uint8_t> data;
  // The bytes are copied because msg is borrowed. A null or empty message leaves data empty and is
  // still passed on, so the host can receive an SEI callback with no bytes.
  if (msg && msg->size() > 0) data.assign(msg->cdata(), msg->cdata() + msg->size());
  asyncRunOnDelegateQueue([this, tinyId, data = std::move(data)] {
    auto host = delegate();
    if (!host || !host->respondsTo(M::kOnRecvSEIMsg) || !_roomInfo) return;
    std::shared_ptr<KIVOUserInfo> sender;
    // Turns the numeric tinyId into the userId that the host knows. The loop has no early exit, so
    // if two entries shared a tinyId the later one would be used.
    for (const auto& user : _roomInfo->allUsers()) {
      if (user && user->tinyId == tinyId) sender = user;
    }
    // A sender who is not in the user list when this task runs cannot be named, and the message is
    // dropped without a callback.
    if (sender) host->onRecvSEIMsg(sender->userId, data);
  });
}

// ---- speed test ----

uint32_t KIVOCloudImpl::speedTestLossPercent(float upLostRate, float downLostRate) {
  // fmax ignores a NaN if the other operand is a number, so one unusable direction does not hide
  // the other: 0.034 up and NaN down gives 0.034, which ends as 3 percent.
  const float larger = std::fmax(upLostRate, downLostRate);
  // Reached with NaN only when both rates are NaN; the loss then counts as 0.
  if (std::isnan(larger)) return 0;
  // Clamped before the conversion, which is undefined for a negative or
  // too large value of a malformed result.
  const float percent = std::round(larger * 100.0f);
  // Rates of 0.034 and 0.12 give 12. A rate of 1.5 becomes 150 and is held to 100, and when the
  // larger rate is -0.2 the result is 0.
  return static_cast<uint32_t>(std::clamp(percent, 0.0f, 100.0f));
}

void KIVOCloudImpl::onNetworkTestCallback(std::shared_ptr<KIVOSpeedTestResult> result,
                                          uint32_t finishedCount, uint32_t totalCount) {
  if (!result) return;
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__,
          "onNetworkTestCallback finishedCount:%u, totalCount:%u, quality:%u, upLostRate:%.2f, "
          "downLostRate:%.2f, rtt:%u self:%p",
          finishedCount, totalCount, static_cast<unsigned>(result->quality),
          static_cast<double>(result->upLostRate), static_cast<double>(result->downLostRate),
          result->rtt, static_cast<void*>(this));
  // The task works on its own copy because it overwrites quality below; the caller's object keeps
  // the value it came with, which is also the one logged above.
  asyncRun([this, result = result->copy(), finishedCount, totalCount] {
    // Taken into a local so that the delegate task owns the completion it calls, even if the
    // member is replaced or cleared before that task runs.
    KIVOSpeedTestCompletion completion = _speedTestCompletion;
    if (!completion) return;
    const uint32_t loss = speedTestLossPercent(result->upLostRate, result->downLostRate);
    // Replaces the reported quality with one worked out from the worse direction's loss and the
    // round-trip time.
    result->quality = calcNetworkQualityWithLoss(loss, result->rtt);
    asyncRunOnDelegateQueue([completion = std::move(completion), result, finishedCount, totalCount] {
      completion(result, finishedCount, totalCount);
    });
  });
}

// ---- QoS and the server's video settings ----

bool KIVOCloudImpl::isStreamForScreenShare(int32_t streamType) {
  // The sub stream counts as screen sharing whatever the flags say. The big stream does so only
  // while it is set to publish the screen and screen capture has started.
  if (streamType == KivoStreamTypeSubVideo) return true;
  return streamType == KivoStreamTypeBigVideo && _publishesScreenInBigStream && _startedScreenCapture;
}

void KIVOCloudImpl::onAudioQosChange(const zvmorvik::AudioQosPara* para) {
  // The pointer overload names this object as the candidate publisher and passes the report on by
  // reference. shared_from_this() requires that a shared_ptr already owns the object.
  if (para) onAudioQosChange(shared_from_this(), *para);
}

void KIVOCloudImpl::onAudioQosChange(const std::shared_ptr<KIVOCloudImpl>& cloud,
                                     const zvmorvik::AudioQosPara& para) {
  // Checked on the calling thread before anything is queued; the task then captures para by value,
  // since the reference may not outlive the call.
  if (!isPublishingInCloud(cloud, KivoStreamTypeAudio)) return;
  asyncRun([this, para] {
    if (_capture) {
      _capture->setAudioQosWithFrameLen(para.frame_len, para.bitrate, static_cast<float>(para.fec));
    }
  });
}

void KIVOCloudImpl::onVideoQosChange(const zvmorvik::VideoQosPara* para) {
  if (para) onVideoQosChange(shared_from_this(), *para);
}

void KIVOCloudImpl::onVideoQosChange(const std::shared_ptr<KIVOCloudImpl>& cloud,
                                     const zvmorvik::VideoQosPara& para) {
  if (!isPublishingInCloud(cloud, static_cast<uint32_t>(para.stream_type))) return;
  asyncRun([this, para] {
    // The main controller hears every decision, the sub stream's too.
    if (_capture) {
      // The decision's own stream type goes along, because this controller also receives decisions
      // made for other streams.
      _capture->setVideoQosWithFps(para.fps, para.video_gop, para.bitrate,
                                   static_cast<int32_t>(para.total_bitrate), para.width,
                                   para.height, static_cast<uint32_t>(para.stream_type));
    }
    // A sub-stream decision therefore reaches both controllers, the main one first.
    if (para.stream_type == KivoStreamTypeSubVideo && _subStreamCapture) {
      _subStreamCapture->setVideoQosWithFps(para.fps, para.video_gop, para.bitrate,
                                            static_cast<int32_t>(para.total_bitrate), para.width,
                                            para.height, KivoStreamTypeSubVideo);
    }
    // The reference mode is applied only to a big stream that carries no screen; with a shared
    // screen in it, the controller keeps its previous mode.
    if (para.stream_type == KivoStreamTypeBigVideo && !isStreamForScreenShare(para.stream_type) &&
        _capture) {
      _capture->enableNearestRPS(para.rps_nearest_mode);
    }
    // The QoS path can only switch H.265 off; the host hears of a change.
    if (para.enable_hevc_enc == 0) {
      zvf_log(kLevelInfo, __FILE__, __LINE__, "onVideoQosChange", "onVideoQosCloseH265,enableH265 %d", 0);
      // The host is notified only if the call returns true. The value sent is read back from the
      // controller after the switch: 1 if it still encodes H.265, 0 if it does not or if there is
      // no controller.
      if (setupH265EnabledByServerConfig(false)) {
        sendNotifyEventWithCurrentEncodeType(_capture && _capture->enableH265Encode() ? 1 : 0);
      }
    }
  });
}

void KIVOCloudImpl::onIdrFpsChanged(int fps) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "onIdrFpsChanged. idrFps:%d self:%p", fps,
          static_cast<void*>(this));
  onIdrFpsChanged(shared_from_this(), fps);
}

void KIVOCloudImpl::onIdrFpsChanged(const std::shared_ptr<KIVOCloudImpl>& cloud, int32_t idrFps) {
  // Publishing either video stream is enough to go on; the report is dropped only when neither is
  // published.
  if (!isPublishingInCloud(cloud, KivoStreamTypeBigVideo) &&
      !isPublishingInCloud(cloud, KivoStreamTypeSubVideo)) {
    return;
  }
  // Only the big stream's encoder takes the key-frame interval.
  asyncRun([this, idrFps] {
    if (_capture) _capture->setVideoQosWithIDRFps(idrFps);
  });
}

void KIVOCloudImpl::onVideoBlockThresholdChanged(uint32_t threshold) {
  asyncRun([this, threshold] {
    if (!_roomInfo) return;
    // Reaches the users listed when the task runs, and of those only the ones with a main render.
    for (const auto& user : _roomInfo->allUsers()) {
      if (user && user->render()) user->render()->setVideoBlockThreshold(threshold);
    }
  });
}

void KIVOCloudImpl::onVideoConfigChanged(const zvmorvik::ZVVideoConfig* config) {
  if (config) onVideoConfigChanged(shared_from_this(), *config);
}

void KIVOCloudImpl::onVideoConfigChanged(const std::shared_ptr<KIVOCloudImpl>& cloud,
                                         const zvmorvik::ZVVideoConfig& config) {
  if (!isPublishingInCloud(cloud, config.stream_type)) return;
  asyncRun([this, config] {
    // Settings for another stream, or for a big stream that currently carries the screen, leave
    // both the controller and the dashboard as they were.
    if (config.stream_type != KivoStreamTypeBigVideo ||
        isStreamForScreenShare(KivoStreamTypeBigVideo)) {
      return;
    }
    // Both sides must agree: the scene and the current encode size must allow it, and the server
    // must have enabled it. The same result goes to the controller and the dashboard, so the
    // display matches the setting applied.
    const bool rps = rpsAvailableWithScene(_config->appScene, getEncVideoSize()) && config.enable_rps != 0;
    if (_capture) _capture->setEnableRPS(rps);
    if (_dashBoard) _dashBoard->setEnableRPS(rps);
  });
}

// ---- first local frames ----

void KIVOCloudImpl::onSendFirstLocalVideoFrame(int streamType) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "onSendFirstLocalVideoFrame streamType:%d self:%p",
          streamType, static_cast<void*>(this));
  // Numbers for the host: small is 1, sub is 2, and the big stream or any other value is 0.
  const int64_t publicType = streamType == KivoStreamTypeSmallVideo ? 1
                             : streamType == KivoStreamTypeSubVideo ? 2
                                                                    : 0;
  // Unlike in the connection callbacks, the host is fetched on the reporting thread and captured,
  // so the delegate task does not use this object.
  auto host = delegate();
  asyncRunOnDelegateQueue([host, publicType] {
    if (host && host->respondsTo(M::kOnSendFirstLocalVideoFrame)) {
      host->onSendFirstLocalVideoFrame(publicType);
    }
  });
  // The dashboard line is written from the engine queue, separately from the host's callback, and
  // shows the public number rather than the internal stream type.
  asyncRun([this, publicType] {
    dashboardLog(format("onSendFirstLocalVideoFrame:%d", static_cast<int>(publicType)));
  });
}

void KIVOCloudImpl::onSendFirstLocalAudioFrame() {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "onSendFirstLocalAudioFrame self:%p",
          static_cast<void*>(this));
  auto host = delegate();
  asyncRunOnDelegateQueue([host] {
    if (host && host->respondsTo(M::kOnSendFirstLocalAudioFrame)) host->onSendFirstLocalAudioFrame();
  });
  asyncRun([this] { dashboardLog("onSendFirstLocalAudioFrame"); });
}

}  // namespace kivo::api
