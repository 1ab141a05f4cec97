// PCM frames and audio-engine events to the host: the frame callbacks of
// the local controller, the member records and the engine adapters; the
// engine's events, warnings and errors (exit handshake, route changes, key
// points, host warnings); the frame receiver and its formats; the device
// auto-restart and in-band FEC switches.
//
// The frame callbacks run on the audio threads that produce the frames and
// build a frame only when the host's frame delegate answers the method; the
// mixed-all frame alone is copied and delivered on the delegate queue.
#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/kivo_audio_adapters.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_records.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_frame.h"
#include "base/event/zvc_event_recorder_proxy.h"
#include "base/json/jsoncpp_parse.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"

namespace kivo::api {
namespace {

using FM = KIVOAudioFrameDelegate::Method;

// The largest unsigned 64-bit value written in decimal; it fills the id argument when the
// microphone permission failure is recorded.
constexpr const char* kLocalStatusId = "18446744073709551615";
// The key point ends in two places: with 0 on engine event 2027, and with the error code itself on
// the four capture errors handled in onAudioEngineError.
constexpr int32_t kKeyPointAudioCapture = 30002;
constexpr int32_t kEventMicPermission = 2002;
// Largest extra data the host may attach to the next encoded audio frame.
constexpr size_t kMaxAudioExtraData = 99;

zvmorvik::audio::AudioEngine* engine() { return zvmorvik::audio::AudioEngine::GetInstance(); }

// Hands a member's PCM to the room object while the host's frame delegate
// takes per-user frames; otherwise the member record builds no frame.
class RemoteUserAudioFrameForwarder : public KIVOAudioFrameDelegate {
 public:
  // The room object stores this forwarder, so the forwarder holds it weakly; a strong pointer
  // would form a cycle and keep both alive.
  explicit RemoteUserAudioFrameForwarder(std::weak_ptr<KIVOCloudImpl> cloud) : cloud_(std::move(cloud)) {}
  // The answer is worked out on every call, so a host delegate set, replaced or released later
  // takes effect without rebuilding the forwarder. With no room or no host the set is empty.
  MethodSet implementedMethods() const override {
    MethodSet set;
    auto cloud = cloud_.lock();
    if (!cloud) return set;
    // The receiver is loaded as a weak pointer and locked, which keeps the host alive for the
    // length of this query only.
    auto host = cloud->_audioFrameReceiver.load().lock();
    if (host && host->respondsTo(FM::kOnRemoteUserAudioFrame)) {
      set.set(static_cast<size_t>(FM::kOnRemoteUserAudioFrame));
    }
    return set;
  }
  // The room can go away between the method query and the delivery, so it is locked again here and
  // the frame is dropped when it is gone.
  void onRemoteUserAudioFrame(KIVOAudioFrame& frame, const std::string& userId) override {
    if (auto cloud = cloud_.lock()) cloud->onRemoteUserAudioFrame(frame, userId);
  }

 private:
  std::weak_ptr<KIVOCloudImpl> cloud_;
};

// The event's "isChangedToHeadset" flag; nothing when the text is not a
// JSON object carrying it as a boolean or number.
std::optional<bool> headsetFlag(const std::string& params) {
  if (params.empty()) return std::nullopt;
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::istringstream in(params);
  Json::Value root;
  std::string errors;
  if (!base::ParseJsonCpp(builder, in, &root, &errors) || !root.isObject()) return std::nullopt;
  const Json::Value* flag = root.find("isChangedToHeadset", "isChangedToHeadset" + 18);
  if (flag == nullptr) return std::nullopt;
  if (flag->isBool()) return flag->asBool();
  // Any non-zero number counts as true, fractions included, because the comparison is made on the
  // double.
  if (flag->isNumeric()) return flag->asDouble() != 0;
  return std::nullopt;
}

// Counted per thread, so a callback running on one audio thread does not make another thread look
// as if it were inside one.
thread_local int tAudioThreadCallbackDepth = 0;

}  // namespace

// A depth rather than a flag lets scopes nest: entering twice gives 2, leaving the inner scope
// gives 1, and active() stays true until the outer one ends.
AudioThreadCallbackScope::AudioThreadCallbackScope() { ++tAudioThreadCallbackDepth; }
AudioThreadCallbackScope::~AudioThreadCallbackScope() { --tAudioThreadCallbackDepth; }
bool AudioThreadCallbackScope::active() { return tAudioThreadCallbackDepth > 0; }

// Creates the forwarder on first use, and call_once keeps threads that race here from making two.
// The first call must come when a shared_ptr already owns the room object: before that,
// weak_from_this() is empty and the stored forwarder would stay without a room for good.
std::shared_ptr<KIVOAudioFrameDelegate> KIVOCloudImpl::remoteUserAudioFrameReceiver() {
  std::call_once(_remoteUserAudioFrameReceiverOnce, [this] {
    _remoteUserAudioFrameReceiver = std::make_shared<RemoteUserAudioFrameForwarder>(weak_from_this());
  });
  return _remoteUserAudioFrameReceiver;
}

// ---- Frames (audio threads) ----

void KIVOCloudImpl::onRecordRawPcmData(const uint8_t* data, size_t length, uint64_t timeStamp,
                                       int32_t sampleRate, int32_t channels, bool /*withBgm*/) {
  std::shared_ptr<KIVOAudioFrameDelegate> host = _audioFrameReceiver.load().lock();
  // Checked before anything is built, so a host that does not take this method costs no frame and
  // no count.
  if (!host || !host->respondsTo(FM::kOnCapturedRawAudioFrame)) return;
  KIVOAudioFrame frame;
  // The span borrows the caller's bytes, so the host must copy what it wants to keep past the
  // callback. Null data gives an empty span whatever length says.
  frame.data = std::span<const uint8_t>(data, data != nullptr ? length : 0);
  frame.sampleRate = sampleRate;
  frame.channels = channels;
  frame.timestamp = timeStamp;
  // Relaxed order is enough because the counter is a plain tally and publishes no other data.
  AudioFramesBuiltCounter().fetch_add(1, std::memory_order_relaxed);
  {
    AudioThreadCallbackScope scope;
    host->onCapturedRawAudioFrame(frame);
  }
}

// Works like the raw capture callback, but reads the frame back afterwards: the host can fill
// extraData during the call.
void KIVOCloudImpl::onRecordPcmData(const uint8_t* data, size_t length, uint64_t timeStamp,
                                    int32_t sampleRate, int32_t channels) {
  std::shared_ptr<KIVOAudioFrameDelegate> host = _audioFrameReceiver.load().lock();
  if (!host || !host->respondsTo(FM::kOnLocalProcessedAudioFrame)) return;
  KIVOAudioFrame frame;
  frame.data = std::span<const uint8_t>(data, data != nullptr ? length : 0);
  frame.sampleRate = sampleRate;
  frame.channels = channels;
  frame.timestamp = timeStamp;
  AudioFramesBuiltCounter().fetch_add(1, std::memory_order_relaxed);
  {
    // The inner block ends the scope before the extra data goes to the engine, so active() covers
    // just the host's code.
    AudioThreadCallbackScope scope;
    host->onLocalProcessedAudioFrame(frame);
  }
  // The host's bytes travel with the next encoded frame; the engine copies
  // them, so the host's buffer never becomes engine memory.
  const size_t extra = frame.extraData.size();
  // Sizes 1 to 99 are passed on. A larger block, say 100 bytes, is left out whole rather than cut,
  // and nothing is logged.
  if (extra > 0 && extra <= kMaxAudioExtraData) {
    engine()->SetAudioFrameExtraData(frame.extraData.data(), static_cast<unsigned>(extra));
  }
}

// The frame arrives already built, so it is not counted here. The host is looked up afresh because
// it may have changed since the forwarder reported its methods.
void KIVOCloudImpl::onRemoteUserAudioFrame(KIVOAudioFrame& frame, const std::string& userId) {
  std::shared_ptr<KIVOAudioFrameDelegate> host = _audioFrameReceiver.load().lock();
  if (!host || !host->respondsTo(FM::kOnRemoteUserAudioFrame)) return;
  AudioThreadCallbackScope scope;
  host->onRemoteUserAudioFrame(frame, userId);
}

void KIVOCloudImpl::onPlayData(std::span<const uint8_t> data, uint64_t timestamp, int32_t sampleRate,
                               int32_t channels) {
  std::shared_ptr<KIVOAudioFrameDelegate> host = _audioFrameReceiver.load().lock();
  if (!host || !host->respondsTo(FM::kOnMixedPlayAudioFrame)) return;
  KIVOAudioFrame frame;
  // The span is passed through as received, so it stays valid only as long as the caller's buffer.
  frame.data = data;
  frame.sampleRate = sampleRate;
  frame.channels = channels;
  frame.timestamp = timestamp;
  AudioFramesBuiltCounter().fetch_add(1, std::memory_order_relaxed);
  {
    AudioThreadCallbackScope scope;
    host->onMixedPlayAudioFrame(frame);
  }
}

void KIVOCloudImpl::onAudioEngineMixedAllAudioFrame(zvmorvik::AudioFrame* frame) {
  if (frame == nullptr) return;
  // The engine's buffer is gone by the time the delegate queue runs: the
  // frame owns a copy of the bytes.
  const size_t length = frame->data != nullptr && frame->length > 0 ? static_cast<size_t>(frame->length) : 0;
  // Null data or a length of zero or less has been turned into length 0, so the range is empty and
  // the vector holds nothing.
  auto bytes = std::make_shared<std::vector<uint8_t>>(frame->data, frame->data + length);
  auto built = std::make_shared<KIVOAudioFrame>();
  built->sampleRate = frame->sample_rate;
  built->channels = static_cast<int32_t>(frame->channels);
  built->timestamp = frame->timestamp_ms;
  built->data = std::span<const uint8_t>(*bytes);
  AudioFramesBuiltCounter().fetch_add(1, std::memory_order_relaxed);
  // The span in built points into bytes, so the closure must hold both; without bytes captured,
  // the span would dangle when the task runs.
  asyncRunOnDelegateQueue([this, bytes, built] {
    // The host is looked up when the task runs, so a delegate changed in the meantime gets the
    // frame, or nobody does. The copy and the count have happened by then even if no host takes
    // it.
    std::shared_ptr<KIVOAudioFrameDelegate> host = _audioFrameReceiver.load().lock();
    if (host && host->respondsTo(FM::kOnMixedAllAudioFrame)) host->onMixedAllAudioFrame(*built);
  });
}

void KIVOCloudImpl::onLocalAudioWriteFail() {
  sendWarningToDelegate(7001, "write file failed when recording audio", std::nullopt);
}

void KIVOCloudImpl::onAudioDeviceListChanged(const std::string& /*deviceId*/, bool /*isAdded*/,
                                             bool /*isInput*/) {}

// ---- Engine events (engine notifier thread) ----

void KIVOCloudImpl::onAudioEngineEvent(const std::string& id, int32_t code, const std::string& message,
                                       const std::string& params) {
  morvik::monitor::OnlineLog(2, message.c_str(), params.c_str(), code, nullptr);
  onAudioEngineEventInternal(id, code, message, params);
}

// Warnings share the event path after logging, so their codes go through the same exit, route and
// filter steps; just the log's first argument differs.
void KIVOCloudImpl::onAudioEngineWarning(const std::string& id, int32_t code,
                                         const std::string& message, const std::string& params) {
  morvik::monitor::OnlineLog(4, message.c_str(), params.c_str(), code, nullptr);
  onAudioEngineEventInternal(id, code, message, params);
}

// Splits the work over two queues: the exit handshake goes through asyncRun, everything the host
// sees goes to the delegate queue. Codes 2029 and 10047 take both ways, with no order between the
// two tasks.
void KIVOCloudImpl::onAudioEngineEventInternal(const std::string& id, int32_t code,
                                               const std::string& message, const std::string& params) {
  // A capture-stopped report that arrives after local audio started again
  // (a late report of an earlier stop) leaves the running capture counted.
  if (code == 2029 || code == 10047) {
    asyncRun([this] {
      if (_startedLocalAudio) return;
      finishExitAfterCaptureStopped(false);
    });
  }
  // The strings are captured by value because the references belong to the notifier's call, which
  // may be over when the task runs.
  asyncRunOnDelegateQueue([this, id, code, message, params] {
    if (code == 2030) {
      std::optional<bool> headset = headsetFlag(params);
      if (!headset) {
        zvf_log(kLevelWarn, __FILE__, __LINE__, "onAudioEngineEventInternal",
                "route change without a readable headset flag, dropped self:%p",
                static_cast<void*>(this));
        // Leaves the whole task, so an unreadable route change is not offered to the event filter
        // either.
        return;
      }
      // A change to the headset is reported as route 1 from 0, a change away from it as route 0
      // from 1.
      onAudioRouteChanged(*headset ? 1 : 0, *headset ? 0 : 1);
    } else if (code == 2027) {
      zvmorvik::ZVCKeyPointReportModule::getInstance()->tagKeyPointEnd(kKeyPointAudioCapture, 0);
    }
    // Codes for which needFilter answers false stop here; a true answer is what lets the event be
    // translated and reach the host.
    if (!zvmorvik::ZVCAudioEventFilter::needFilter(code)) return;
    json::Object event = zvmorvik::ZVCAudioEventFilter::filter(id, code, message, params);
    // The id is read from the translated event and can differ from the engine's code, so the
    // choice below must use it and not code.
    const int32_t eventId = event["EVT_ID"].ToInt();
    if (eventId == 1204 || eventId == 1205) {
      // These two ids reach the host as warnings instead of notify events, with the message text
      // alone.
      sendWarningToDelegate(eventId, message, std::nullopt);
    } else {
      onNotifyEvent(eventId, event);
    }
  });
}

void KIVOCloudImpl::onAudioEngineError(const std::string& id, int32_t code, const std::string& message,
                                       const std::string& params) {
  morvik::monitor::OnlineLog(3, message.c_str(), params.c_str(), code, nullptr);
  asyncRunOnDelegateQueue([this, id, code, message, params] {
    // These four codes end the audio capture key point as failed, with the engine's code as the
    // result; -1317 also records a microphone permission event.
    if (code == -1319 || code == -1318 || code == -1317 || code == -1302) {
      zvmorvik::ZVCKeyPointReportModule::getInstance()->tagKeyPointEnd(kKeyPointAudioCapture, code);
      if (code == -1317) {
        zvmorvik::ZVCEventRecorderProxy::addEventMsg(kLocalStatusId, kEventMicPermission, 4,
                                                     static_cast<uint32_t>(-1), "", 1);
      }
    }
    // Goes back through asyncRun so that the exit flags are changed the same way as for a normal
    // capture stop.
    if (code == -1320) asyncRun([this] { finishExitAfterCaptureStopped(true); });
    json::Object event;
    event["EVT_USERID"] = json::Value(id);
    event["EVT_ID"] = json::Value(static_cast<int>(code));
    event["EVT_TIME"] = Uint64Value(zvf_getutctick());
    // Message and params are joined by a comma: "open failed" and "{}" become "open failed,{}".
    // Empty params still leave the comma at the end.
    event["EVT_MSG"] = json::Value(message + "," + params);
    // Errors skip the event filter, so each code is passed on under its own number.
    onNotifyEvent(code, event);
  });
}

// One half of the exit handshake: the exit is announced once the room has been left and capture no
// longer runs. Both callers reach it through asyncRun.
void KIVOCloudImpl::finishExitAfterCaptureStopped(bool stopFailed) {
  exitedRoomFlags &= ~kExitedCaptureRunning;
  // If capture stops while the room is not yet left, the call ends with just the capture bit
  // cleared and no notification from here.
  if ((exitedRoomFlags & (kExitedRoomLeft | kExitedCaptureRunning)) != kExitedRoomLeft) return;
  if (stopFailed) {
    apiLog(format("notify exiting room after stopping audio capture failed! self:%p", static_cast<void*>(this)));
  } else {
    apiLog(format("notify exiting room after stopping audio capture! self:%p", static_cast<void*>(this)));
  }
  // The exit reason sits above the state bits in the same word. The cast to unsigned makes the
  // shift fill with zeros instead of the sign bit.
  notifyExitIfDone(static_cast<int32_t>(static_cast<uint64_t>(exitedRoomFlags) >> kExitedReasonShift));
}

void KIVOCloudImpl::onAudioRouteChanged(int32_t route, int32_t fromRoute) {
  // Taken once into a local, so the check and the call act on the same delegate and it stays alive
  // during the call.
  std::shared_ptr<KIVOCloudDelegate> host = delegate();
  if (host && host->respondsTo(KIVOCloudDelegate::Method::kOnAudioRouteChanged)) {
    host->onAudioRouteChanged(route, fromRoute);
  }
}

// ---- Frame receiver, formats and switches ----

void KIVOCloudImpl::setAudioFrameDelegate(std::shared_ptr<KIVOAudioFrameDelegate> delegate) {
  // Takes effect when the posted task runs, so frames can still go to the former delegate for a
  // short time after this returns.
  asyncRun([this, delegate] {
    _audioFrameDelegate = delegate;
    // Stored before the engine callbacks are set, so the first playout or mixed frame already
    // finds its receiver.
    _audioFrameReceiver.store(delegate);
    if (delegate) {
      engine()->SetAudioEnginePlayoutDataCallback(audioPlayoutCallback);
      engine()->SetMixedAllDataCallback(_audioEngineCallbackAdapter);
    } else {
      // Only the playout and mixed-all callbacks are switched off here; the capture and per-user
      // callbacks stop by finding no receiver.
      engine()->SetAudioEnginePlayoutDataCallback({});
      engine()->SetMixedAllDataCallback({});
    }
  });
}

namespace {

// A null request yields the default-constructed format, which is then sent to the engine like any
// other.
zvmorvik::audio::DataCallbackFormat callbackFormat(const std::shared_ptr<KIVOAudioFrameDelegateFormat>& f) {
  zvmorvik::audio::DataCallbackFormat format;
  if (f) {
    format.sample_rate = static_cast<int32_t>(f->sampleRate);
    format.channels = f->channels;
    format.length = f->samplesPerCall;
  }
  return format;
}

}  // namespace

namespace {

using FormatSetter = void (zvmorvik::audio::AudioEngine::*)(const zvmorvik::audio::DataCallbackFormat&);

// The three setters hand the values on unchanged: the engine keeps any
// property whose value it does not support.
int32_t postFrameFormat(KIVOCloudImpl& cloud, const char* name,
                        const std::shared_ptr<KIVOAudioFrameDelegateFormat>& requested, FormatSetter setter) {
  // Values are copied on the caller's thread, so the host may change or release its format object
  // once the call returns.
  const zvmorvik::audio::DataCallbackFormat f = callbackFormat(requested);
  cloud.apiLog(KIVOCloudImpl::format("%s sampleRate:%d channel:%d samplesPerCall:%d", name, f.sample_rate,
                                     f.channels, f.length));
  cloud.asyncRun([f, setter] { (engine()->*setter)(f); });
  // Zero means the request was posted; whether the engine took the values is not reported back.
  return 0;
}

}  // namespace

int32_t KIVOCloudImpl::setCapturedRawAudioFrameDelegateFormat(
    std::shared_ptr<KIVOAudioFrameDelegateFormat> requested) {
  // The logged name is shorter than the method's, so search the log for
  // "setCaptureAudioFrameDelegateFormat".
  return postFrameFormat(*this, "setCaptureAudioFrameDelegateFormat", requested,
                         &zvmorvik::audio::AudioEngine::SetCaptureDataCallbackFormat);
}

int32_t KIVOCloudImpl::setLocalProcessedAudioFrameDelegateFormat(
    std::shared_ptr<KIVOAudioFrameDelegateFormat> requested) {
  return postFrameFormat(*this, "setLocalProcessedAudioFrameDelegateFormat", requested,
                         &zvmorvik::audio::AudioEngine::SetLocalProcessedDataCallbackFormat);
}

int32_t KIVOCloudImpl::setMixedPlayAudioFrameDelegateFormat(
    std::shared_ptr<KIVOAudioFrameDelegateFormat> requested) {
  return postFrameFormat(*this, "setMixedPlayAudioFrameDelegateFormat", requested,
                         &zvmorvik::audio::AudioEngine::SetPlayoutDataCallbackFormat);
}

// Acts on the engine directly in the caller's thread, unlike the format setters. Only 0 and 1 are
// accepted; 2, for example, returns silently and leaves the current setting.
void KIVOCloudImpl::enableAudioDeviceAutoRestart(uint32_t enable) {
  if (enable > 1) return;
  engine()->EnableAutoRestartDevice(enable == 1);
}

void KIVOCloudImpl::enableAudioInbandFEC(uint32_t enable) {
  // Values above 1 are ignored rather than treated as true, so the comparison below sees just 0 or
  // 1.
  if (enable > 1) return;
  engine()->EnableInbandFEC(enable == 1);
}

}  // namespace kivo::api
