// The room object's internal events: numbered events of its stream
// controllers, encoders and audio callbacks become host callbacks, errors,
// warnings, codec fall-backs and dashboard lines; the periodic volume
// report; and the one-second status collection.
//
// onNotifyEvent and volumeCallbackWithMicVolume run on any thread: the
// error and warning steps run there, everything that reads or writes the
// room object's state on the engine queue, host callbacks on the delegate
// queue. The status timer fires on the default global queue and works on
// the engine queue.
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_dash_board.h"
#include "api/kivo_encode_type_decision.h"
#include "api/kivo_records.h"
#include "api/kivo_remote_render.h"
#include "api/kivo_room_core.h"
#include "api/kivo_room_info.h"
#include "base/event/zvc_event_recorder.h"
#include "base/log/zvc_log.h"
#include "base/status/zvc_status_module.h"
#include "base/time/zvc_time.h"
#include "base/util/zvc_system_util.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "platform/dispatch_queue.h"
#include "platform/dispatch_timer.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"
#include "video/codec/zvc_video_codec_utils.h"

namespace kivo::api {
namespace {

using M = KIVOCloudDelegate::Method;

// The largest unsigned 64-bit value written as text. It stands for the local user in the event
// recorder, and appendDashboardLogForUID accepts it as well as the user's real id.
constexpr const char* kLocalUserId = "18446744073709551615";

constexpr int32_t kEventCameraReady = 1003;
constexpr int32_t kEventMicReady = 2027;
constexpr int32_t kEventFirstVideoFrame = 2003;
constexpr int32_t kEventFirstAudioPlayed = 2026;
constexpr int32_t kWarnEncodeType = 1104;
constexpr int32_t kWarnNotOnline = 2105;
constexpr uint32_t kEventEncodeTypeRecord = 4016;
// Shares the number 1003 with kEventCameraReady, but the two are never compared: that one is an id
// arriving at onNotifyEvent, this one an id written to the event recorder.
constexpr uint32_t kEventNetworkType = 1003;
constexpr int32_t kKeyPointFirstAudioPlayed = 32006;
constexpr int32_t kQualityNetworkType = 40039;

// Status keys of the local user.
constexpr int kStatusCustomCaptureFps = 1001;
constexpr int kStatusAppCpu = 11001;
constexpr int kStatusSysCpu = 11002;
constexpr int kStatusAppMemory = 11003;
constexpr int kStatusNetworkType = 11006;

// Codec support bits.
constexpr uint32_t kBitH265Encode = 2;  // value 4
constexpr uint32_t kBitH265Decode = 3;  // value 8

// The ranges are inclusive, so 1109 is a warning and 1110 is not. onNotifyEvent asks only after
// the negative ids have been taken as errors; an id outside both groups gets no error or warning
// step.
bool isWarning(int32_t id) {
  return (id >= 1101 && id <= 1109) || (id >= 2101 && id <= 2109) || (id >= 3002 && id <= 3010) ||
         (id >= 5101 && id <= 5103);
}

// Each of these ids also lies within the ranges of isWarning, which is tested first. An id added
// here but not there would never be recorded.
bool isRecordedWarning(int32_t id) {
  return id == 1103 || id == 1109 || id == 2101 || id == 2102 || id == 2106 || id == 2109;
}

// A member of the parameters as text: strings as they are, numbers as
// unsigned decimal; none when absent.
std::optional<std::string> textOf(json::Object& params, const char* key) {
  if (!params.HasKey(key)) return std::nullopt;
  const json::Value& v = params[key];
  if (v.GetType() == json::StringVal) return v.ToString();
  if (v.IsNull()) return std::nullopt;
  // Whatever is neither text nor null is read as unsigned, which suits the stream ids and times
  // looked up here but not signed values.
  return std::to_string(v.ToUInt64());
}

void onlineLog(int level, const std::string& line, const char* extra = nullptr) {
  morvik::monitor::OnlineLog(level, line.c_str(), extra, 0, nullptr);
}

}  // namespace

// ---- Event dispatch ----

void KIVOCloudImpl::onNotifyEvent(int32_t eventId, const json::Object& eventParams) {
  // The delegate is taken once, on the calling thread, and the shared pointer travels with the
  // posted blocks that use it. It stays alive until they have run, even if the room gets another
  // delegate meanwhile.
  std::shared_ptr<KIVOCloudDelegate> host = delegate();
  // A copy of its own, because the engine-queue block below reads and changes the parameters after
  // this call has returned.
  json::Object params = eventParams;
  const std::optional<std::string> msg = textOf(params, "EVT_MSG");
  const std::string text = msg.value_or("");
  const void* self = this;

  if (eventId == kEventMicReady || eventId == kEventCameraReady) {
    const bool mic = eventId == kEventMicReady;
    // The log line is written on the delegate queue too, after the callback, and also when no host
    // implements the method.
    asyncRunOnDelegateQueue([this, host, mic] {
      if (host && host->respondsTo(mic ? M::kOnMicDidReady : M::kOnCameraDidReady)) {
        if (mic) {
          host->onMicDidReady();
        } else {
          host->onCameraDidReady();
        }
      }
      apiLog(mic ? "onMicDidReady" : "onCameraDidReady", true);
    });
  } else if (eventId < 0) {
    // Recorded before the cases are told apart, so the codec fall-backs, which are not passed to
    // sendErrorToDelegate, still count as errors in the report.
    zvmorvik::ZVCKeyPointReportModule::getInstance()->setErrorCode(eventId);
    const std::string line = format("onError event:%d msg:%s self:%p", eventId, text.c_str(), self);
    apiLog(line);
    onlineLog(3, line);
    if (eventId == -2304 || eventId == -2312) {
      // The peer cannot decode H.265: encode H.264 and stop offering it.
      if (_mEncodeDecision) _mEncodeDecision->setEnableH265EncodeByH265DecodeFail(false);
      // Takes the position of the bit, 3, and not its value, 8. The resulting set is handed to
      // flushVideoCodec below, also when H.265 encoding was already off.
      const uint64_t bits = zvmorvik::ZVCVideoCodecUtils::disableVideoOptionsBit(
          kBitH265Decode, zvmorvik::ZVCVideoCodecUtils::currentVidcodecSupportState());
      // Only a controller that still encodes H.265 is switched, so a repeated event sends no
      // second encoder-type warning.
      if (_capture && _capture->enableH265Encode()) {
        _capture->setEnableH265Encode(false);
        // The setting is read back after the switch, so the warning carries what the controller
        // now holds rather than what was asked for.
        sendNotifyEventWithCurrentEncodeType(_capture->enableH265Encode() ? 1 : 0);
      }
      flushVideoCodec(bits, 0);
    } else if (eventId == -2311 || eventId == -2310) {
      // Here the encode bit is dropped, and neither the decision object nor the controller's
      // setting is touched. The current type is reported each time; without a controller it counts
      // as 0, H264.
      const uint64_t bits = zvmorvik::ZVCVideoCodecUtils::disableVideoOptionsBit(
          kBitH265Encode, zvmorvik::ZVCVideoCodecUtils::currentVidcodecSupportState());
      flushVideoCodec(bits, 0);
      sendNotifyEventWithCurrentEncodeType(_capture && _capture->enableH265Encode() ? 1 : 0);
    } else {
      sendErrorToDelegate(eventId, text, std::nullopt);
    }
  } else if (isWarning(eventId)) {
    zvf_log(kLevelWarn, __FILE__, __LINE__, "onNotifyEvent", "kivo_api onWarning:%d msg:[%s] self:%p", eventId,
            text.c_str(), self);
    // Warning 2105 is kept out of the online log only; it still goes to the local log above and to
    // the host below.
    if (eventId != kWarnNotOnline) onlineLog(4, format("onWarning event:%d msg:%s self:%p", eventId, text.c_str(), self));
    // Arriving as an event, 1104 is only recorded, with its "type" (0 when absent) as the value.
    // The host learns of the encoder type through sendNotifyEventWithCurrentEncodeType, which
    // sends the same id directly.
    if (eventId == kWarnEncodeType) {
      const unsigned type = params.HasKey("type") ? static_cast<unsigned>(params["type"].ToInt()) : 0;
      zvmorvik::ZVCEventRecorder::getInstance()->addEventMsg(
          kLocalUserId, static_cast<zvmorvik::ZVEEventID>(kEventEncodeTypeRecord), type,
          zvmorvik::ZVCEventRecorder::kNoParam, text, KivoStreamTypeBigVideo);
    } else {
      sendWarningToDelegate(eventId, text, std::nullopt);
      if (isRecordedWarning(eventId)) zvmorvik::ZVCKeyPointReportModule::getInstance()->setErrorCode(eventId);
    }
  }

  // Runs for every event id, whichever branch was taken above, because errors and warnings get a
  // dashboard line as well. The block is mutable since the first-audio step rewrites its copy of
  // the parameters.
  asyncRun([this, eventId, params, host]() mutable {
    if (eventId == kEventFirstVideoFrame) {
      const std::optional<std::string> uid = textOf(params, "EVT_UID");
      const int32_t width = params["EVT_WIDTH"].ToInt();
      const int32_t height = params["EVT_HEIGHT"].ToInt();
      const int32_t streamType = params["EVT_STREAM_TYPE"].ToInt();
      // An id that is absent or not known leaves userId empty; the host is then still called, with
      // an empty user id.
      const std::optional<std::string> userId = uid ? _userIDFromTinyID(*uid) : std::nullopt;
      std::shared_ptr<KIVOUserInfo> user = userId ? _roomInfo->userForId(*userId) : nullptr;
      int64_t publicType = 0;
      // The host's numbering is 0 for the main picture, 1 for the small one and 2 for the sub
      // stream. The event's type is taken as it is for an unknown user; a known user must also
      // have that stream. A sub-stream event for a user without one is reported as 0.
      if (streamType == KivoStreamTypeSubVideo && (!user || user->hasSubVideoStream())) publicType = 2;
      if (streamType == KivoStreamTypeSmallVideo && (!user || user->hasSmallVideoStream())) publicType = 1;
      const std::string id = userId.value_or("");
      asyncRunOnDelegateQueue([host, id, publicType, width, height] {
        if (host && host->respondsTo(M::kOnFirstVideoFrame)) host->onFirstVideoFrame(id, publicType, width, height);
      });
    }

    // This is the member "ID", not the "EVT_UID" read above. It decides whether the event belongs
    // to a remote user; an absent or unmapped id makes it local.
    const std::optional<std::string> tinyId = textOf(params, "ID");
    std::optional<std::string> userId = tinyId ? _userIDFromTinyID(*tinyId) : std::nullopt;
    const bool local = !userId;
    if (!local && eventId == kEventFirstAudioPlayed) {
      const std::string id = *userId;
      asyncRunOnDelegateQueue([host, id] {
        if (host && host->respondsTo(M::kOnFirstAudioFrame)) host->onFirstAudioFrame(id);
      });
      // Message and time are replaced before the dashboard line is built, so the line shows this
      // text at the present time instead of the event's own.
      params["EVT_MSG"] = "Audio playback starts";
      params["EVT_TIME"] = static_cast<double>(zvf_getutctick());
      // tinyId holds a value here, because userId can only have been set from it.
      zvmorvik::ZVCKeyPointReportModule::getInstance()->tagKeyPointAudio(*tinyId, kKeyPointFirstAudioPlayed);
    }

    const std::string line =
        dashboardLine(params.HasKey("EVT_TIME") ? params["EVT_TIME"].ToUInt64() : 0, textOf(params, "EVT_MSG").value_or(""));
    // Tested only now, because the host callbacks above must go out with or without a dashboard.
    if (!_dashBoard) return;
    // Without room parameters even a remote user's line falls through to the local branch and its
    // filter.
    if (_param && !local) {
      _dashBoard->appendRemoteLog(*userId, line);
    } else if (line.find("UNKNOWN event") == std::string::npos && eventId != 0) {
      // Event 0 and lines holding "UNKNOWN event" are dropped here; the remote branch has no such
      // filter.
      _dashBoard->appendLocalLog(line);
    }
  });
}

// Type 1 is reported as H265 and any other value as H264. The number itself goes along in the
// extra data under "type".
void KIVOCloudImpl::sendNotifyEventWithCurrentEncodeType(uint32_t type) {
  json::Object extra;
  extra["type"] = static_cast<int>(type);
  sendWarningToDelegate(kWarnEncodeType, format("Current encoder type is %s", type == 1 ? "H265" : "H264"), extra);
}

// ---- Dashboard ----

std::string KIVOCloudImpl::dashboardLine(uint64_t timeMs, const std::string& message) {
  const time_t seconds = static_cast<time_t>(timeMs / 1000);
  const int millis = static_cast<int>(timeMs % 1000);
  // localtime_r fills a buffer of the caller's own. Lines are built on the engine queue and on the
  // threads that call appendDashboardLogForUID, so the shared buffer of localtime could be
  // overwritten midway.
  struct tm local {};
  // Stays as the clock text when the time cannot be converted.
  char clock[16] = "00:00:00";
  if (localtime_r(&seconds, &local)) strftime(clock, sizeof(clock), "%I:%M:%S", &local);
  return format("[%s.%03d] %s", clock, millis, message.c_str());
}

void KIVOCloudImpl::appendDashboardLogForUID(const std::string& userId, int32_t /*errCode*/, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The text is formatted before posting, as the variable arguments are gone once the call
  // returns. Anything beyond 1023 characters is cut off.
  char buf[1024];
  vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  // Stamped at the call, so time spent waiting in the engine queue does not show in the line.
  const std::string line = dashboardLine(zvf_getutctick(), buf);
  asyncRun([this, userId, line] {
    if (!_dashBoard) return;
    // The local user goes by two names, the fixed id and the user id of the current room. After
    // the exit path has reset _param only the fixed id is recognised.
    const bool local = userId == kLocalUserId || (_param && userId == _param->userId);
    if (local) {
      _dashBoard->appendLocalLog(line);
    } else {
      _dashBoard->appendRemoteLog(userId, line);
    }
  });
}

// ---- Volume report ----

void KIVOCloudImpl::volumeCallbackWithMicVolume(uint32_t micVolume, uint32_t totalVolume) {
  std::vector<std::shared_ptr<KIVOVolumeInfo>> volumes;
  // A silent microphone gets no entry. The local entry has no userId assigned, which sets it apart
  // from the remote ones below.
  if (micVolume != 0) {
    auto local = std::make_shared<KIVOVolumeInfo>();
    local->volume = micVolume;
    volumes.push_back(std::move(local));
  }
  if (_roomInfo) {
    for (const std::shared_ptr<KIVOUserInfo>& user : _roomInfo->allUsers()) {
      const std::shared_ptr<KIVORemoteStreamRender>& render = user->render();
      if (!render) continue;
      const uint32_t level = render->volumeLevel();
      // Silent users are left out as well, so the list may be empty; the host is still called and
      // gets the total.
      if (level == 0) continue;
      auto info = std::make_shared<KIVOVolumeInfo>();
      info->userId = user->userId;
      info->volume = level;
      volumes.push_back(std::move(info));
    }
  }
  std::shared_ptr<KIVOCloudDelegate> host = delegate();
  asyncRunOnDelegateQueue([host, volumes = std::move(volumes), totalVolume] {
    if (host && host->respondsTo(M::kOnUserVoiceVolume)) host->onUserVoiceVolume(volumes, totalVolume);
  });
}

// ---- Status collection ----

void KIVOCloudImpl::startCollectStatus() {
  // A second start does nothing until stopCollectStatus has cancelled the timer and cleared the
  // flag; otherwise two timers would run at once.
  if (_isCollecting) return;
  auto timer = std::make_shared<platform::DispatchTimer>(
      platform::DispatchQueue::Global(platform::DispatchQueue::GlobalKind::kDefault));
  // The room owns the timer and the timer owns this handler. A strong pointer here would close the
  // circle and keep the room alive for good.
  std::weak_ptr<KIVOCloudImpl> weak = weak_from_this();
  timer->SetEventHandler([weak] {
    if (auto self = weak.lock()) self->collectStatus();
  });
  timer->Start(0, 1000);
  _timer = std::move(timer);
  _isCollecting = true;
}

void KIVOCloudImpl::collectStatus() {
  asyncRun([this] {
    // The values of this tick are gathered first and the dashboard is updated last.
    collectDeviceInfo();
    if (_roomInfo) {
      for (const auto& user : _roomInfo->allUsers()) {
        if (user->render()) user->render()->updateLoadInfo();
      }
    }
    collectCustomCaptureFps();
    if (_dashBoard) _dashBoard->updateStatus();
  });
}

void KIVOCloudImpl::collectCustomCaptureFps() {
  if (!_enableCustomVideoCapture) return;
  const uint64_t now = zvf_gettickcount();
  const uint64_t elapsed = now - _lastCaptureCalculateTS;
  // Shorter spans are left to add up until a later tick, because neither baseline has moved. The
  // check also keeps the division below away from zero.
  if (elapsed < 1000) return;
  // Frames since the last calculation, scaled to one second: 45 frames in 1500 ms give 45 * 1000 /
  // 1500 = 30.
  const double fps = static_cast<double>(_captureFrameCount - _lastCaptureFrameCount) * 1000.0 /
                     static_cast<double>(elapsed);
  if (_selfIDStatusModule) _selfIDStatusModule->setDoubleStatus(kStatusCustomCaptureFps, 2, fps);
  _lastCaptureFrameCount = _captureFrameCount;
  _lastCaptureCalculateTS = now;
}

void KIVOCloudImpl::collectDeviceInfo() {
  // A source set on the room object takes the place of the system query.
  const int netType = _networkTypeSource ? _networkTypeSource() : zvmorvik::ZVCSystemUtil::getNetworkType();
  const float appCpu = zvmorvik::ZVCSystemUtil::getAppCpuUsage();
  const float sysCpu = zvmorvik::ZVCSystemUtil::getSysCpuUsage();
  const float memory = zvmorvik::ZVCSystemUtil::getAppMemoryUsage();
  // A load of 0.5 becomes 50; the remaining fraction is cut off, not rounded.
  const auto appPercent = static_cast<int64_t>(appCpu * 100);
  const auto sysPercent = static_cast<int64_t>(sysCpu * 100);
  if (_selfIDStatusModule) {
    _selfIDStatusModule->setIntStatus(kStatusNetworkType, netType);
    _selfIDStatusModule->setIntStatus(kStatusAppCpu, appPercent);
    _selfIDStatusModule->setIntStatus(kStatusSysCpu, sysPercent);
    _selfIDStatusModule->setIntStatus(kStatusAppMemory, static_cast<int64_t>(memory * 1024));
  }
  if (netType != _netType) {
    // The room is re-entered only when there is a network now and an earlier reading existed. The
    // first reading, from a negative _netType, and a change to 0 are recorded below without
    // re-entering.
    if (netType >= 1 && _netType >= 0) {
      // The second argument is false when the previous type was 0 and true for a change from one
      // network to another.
      if (_roomCore) _roomCore->ReenterRoom(100, _netType != 0);
      resetFeelingBlockReport();
    }
    zvmorvik::ZVCEventRecorder::getInstance()->addEventMsg(
        kLocalUserId, static_cast<zvmorvik::ZVEEventID>(kEventNetworkType), static_cast<unsigned>(netType),
        zvmorvik::ZVCEventRecorder::kNoParam, "", static_cast<KivoStreamType>(0));
    onlineLog(2, format("network switch from:%d to %d. self:%p", _netType, netType, static_cast<void*>(this)),
              "1:wifi/2:4G/3:3G/4:2G/5:Cable");
    // Assigned only after the re-entry and the log line, which both need the previous type.
    _netType = netType;
    zvmorvik::ZVCKeyPointReportModule::getInstance()->setLocalQuality(kQualityNetworkType,
                                                                     static_cast<uint32_t>(netType),
                                                                     static_cast<KivoStreamType>(0));
  }
  auto* keyPoints = zvmorvik::ZVCKeyPointReportModule::getInstance();
  // Negative readings become 0 first; cast directly, -1 would turn into 4294967295.
  keyPoints->setCpu(static_cast<uint32_t>(appPercent < 0 ? 0 : appPercent),
                    static_cast<uint32_t>(sysPercent < 0 ? 0 : sysPercent));
  // Sent at each tick, whether or not the network has changed.
  keyPoints->sendCacheReport();
}

}  // namespace kivo::api
