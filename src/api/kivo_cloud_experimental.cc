// The room object's experimental entry point and the settings it reaches:
// encoder parameters given as a parameter object, the host's own 3A
// implementation, the repeated-enter check and the camera capture
// resolution.
//
// callExperimentalAPI parses and logs on the caller's thread; every
// operation but "setEncodedDataProcessingListener" then runs on the engine
// queue in call order. The parameter-object setters run on the thread that
// calls them (the engine queue when they come from the entry point).
#include <json/json.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include "api/kivo_cloud_impl.h"
#include "api/kivo_json_params.h"
#include "api/kivo_records.h"
#include "api/kivo_remote_render.h"
#include "api/kivo_room_info.h"
#include "api/kivo_util.h"
#include "audio/device/zvc_audio_device_apple_impl.h"
#include "audio/engine/audio_engine.h"
#include "audio/processing/audio_3a_interfaces.h"
#include "base/json/jsoncpp_parse.h"
#include "base/log/zvc_log.h"
#include "net/json/json.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "room/kivo_network.h"
#include "signaling/env/kivo_env.h"
#include "telemetry/online_log.h"

namespace kivo::api {
namespace {

// Members whose text values are secrets: logged as their length only.
constexpr const char* kSecretKeys[] = {"privateMapKey", "userSig"};

bool isSecretKey(const std::string& key) {
  for (const char* secret : kSecretKeys) {
    if (key == secret) return true;
  }
  return false;
}

// Replaces the text of every secret member, at any depth, by "<len:N>".
bool maskSecrets(Json::Value& value) {
  // The result tells whether anything was replaced, which lets maskExperimentalRequest hand back
  // the original text when nothing was.
  bool masked = false;
  if (value.isObject()) {
    // getMemberNames returns a list of its own, so the members can be changed inside the loop.
    for (const std::string& key : value.getMemberNames()) {
      Json::Value& member = value[key];
      // Only text is replaced here. A secret member holding an object or array is searched like
      // any other, and a number is left as it is.
      if (isSecretKey(key) && member.isString()) {
        // A value of "abc" is logged as "<len:3>", enough to tell an empty or cut-off value from a
        // full one.
        member = "<len:" + std::to_string(member.asString().size()) + ">";
        masked = true;
      } else {
        // The call stands on the left so that it runs even when masked is already true. The other
        // way round, the evaluation would stop early and leave later secrets readable.
        masked = maskSecrets(member) || masked;
      }
    }
  } else if (value.isArray()) {
    for (Json::Value& item : value) masked = maskSecrets(item) || masked;
  }
  return masked;
}

// Strict mode wants an object or array at the top and refuses comments, duplicate keys and
// trailing text. The parser's error text is dropped; callers learn only success or failure.
bool parseStrict(const std::string& text, Json::Value* root) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::istringstream in(text);
  std::string errors;
  return base::ParseJsonCpp(builder, in, root, &errors);
}

zvmorvik::audio::AudioEngine* audioEngine() { return zvmorvik::audio::AudioEngine::GetInstance(); }

// Used for an absent parameter and for one of the wrong type alike, as the readers return nothing
// in both cases.
void logLackParameter(const KIVOCloudImpl* self, const char* api, const char* key) {
  zvf_log(kLevelError, __FILE__, __LINE__, api, "%s[lack parameter or illegal type]: %s. self:%p", api, key,
          static_cast<const void*>(self));
}

// One request as the engine queue sees it.
struct ExperimentalRequest {
  // Stays empty when the request has no "params" object, so each operation then finds its
  // parameters missing instead of needing a check of its own.
  json::Object params;
  // Null when the request had no "params" object. sendJsonCMD uses this form to write its nested
  // command back out as text.
  Json::Value jsonParams;  // the same object as JsonCpp read it
  std::string text;        // as the host sent it
  std::string logText;     // with secrets masked
  KIVOExperimentalResult result;  // may be empty
  // Mutable because the operations receive a const request. When it stays false,
  // callExperimentalAPIWithResult sends the answer 0 once the operation returns.
  mutable bool answered = false;  // an operation answered (or will) itself
};

using ExperimentalHandler = void (*)(KIVOCloudImpl& self, const ExperimentalRequest& request);

// Reads one number parameter or logs its absence.
std::optional<int64_t> requireNumber(const KIVOCloudImpl& self, const ExperimentalRequest& r, const char* api,
                                     const char* key) {
  // Nothing comes back for an absent or unusable value, and the log line is already written, so an
  // operation only has to return.
  std::optional<int64_t> value = numberParam(r.params, key);
  if (!value) logLackParameter(&self, api, key);
  return value;
}

std::optional<std::string> requireText(const KIVOCloudImpl& self, const ExperimentalRequest& r, const char* api,
                                       const char* key) {
  std::optional<std::string> value = textParam(r.params, key);
  if (!value) logLackParameter(&self, api, key);
  return value;
}

void logSucceeded(const KIVOCloudImpl& self, const char* api, const char* key, int64_t value) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, api, "%s[succeeded]: %s(%lld) self:%p", api, key,
          static_cast<long long>(value), static_cast<const void*>(&self));
}

// Takes the masked text, never the host's own, as the line goes to the log. Besides the entry
// point, the two operations whose setters report unusable parameters use it.
void logLackApi(const KIVOCloudImpl& self, const std::string& logText) {
  zvf_log(kLevelError, __FILE__, __LINE__, "callExperimentalAPI",
          "callExperimentalAPI[lack api or illegal type]: %s self:%p", logText.c_str(),
          static_cast<const void*>(&self));
}

// Runs `apply` on the local stream controller with "<key>" != 0.
template <typename Apply>
void withFlag(KIVOCloudImpl& self, const ExperimentalRequest& r, const char* api, const char* key, Apply apply) {
  // The parameter is read before the controller is looked at, so a missing one is logged even when
  // there is no controller to apply it to.
  const std::optional<int64_t> value = requireNumber(self, r, api, key);
  if (value && self._capture) apply(*self._capture, *value != 0);
}

// The operations are lambdas without captures, which convert to plain function pointers. What they
// need must come through self and the request.
struct ExperimentalOperation {
  const char* api;
  ExperimentalHandler run;
};

// The operations in the order their names are compared.
const ExperimentalOperation kExperimentalOperations[] = {
    {"enableHevcEncode",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       // The setter returns false for parameters it cannot use, and this line is the only trace of
       // that; the host's answer comes from the entry point as for the other operations.
       if (!self.enableH265EncodeByParams(r.params)) logLackApi(self, r.logText);
     }},
    {"enableBlackStream",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       if (!self.enableBlackStreamByParams(r.params)) logLackApi(self, r.logText);
     }},
    {"setSEIPayloadType",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       const char* api = "setSEIPayloadType";
       const std::optional<int64_t> type = requireNumber(self, r, api, "payloadType");
       if (!type) return;
       const int32_t value = static_cast<int32_t>(*type);
       // Compared after the cut to 32 bits, on the same value that is passed on. Anything but 5
       // and 243 is refused and leaves the current type as it was.
       if (value != 5 && value != 243) {
         zvf_log(kLevelError, __FILE__, __LINE__, api, "setSEIPayloadType[invalid param]: payloadType[%d] self:%p",
                 value, static_cast<void*>(&self));
         return;
       }
       // The type is not stored anywhere here, so without a network object the request is logged
       // as failed and must be made again later.
       if (!self._kivoNetWork) {
         zvf_log(kLevelError, __FILE__, __LINE__, api, "setSEIPayloadType[failed]: %s(%d) self:%p", "payloadType",
                 value, static_cast<void*>(&self));
         return;
       }
       self._kivoNetWork->SetSEIPayloadType(value);
       zvf_log(kLevelInfo, __FILE__, __LINE__, api, "setSEIPayloadType[succeeded]: %s(%d) self:%p", "payloadType",
               value, static_cast<void*>(&self));
     }},
    {"setCustomRenderMode",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       const std::optional<int64_t> mode = requireNumber(self, r, "setCustomRenderMode", "mode");
       if (!mode) return;
       // Logged once the parameter has been read. The line does not depend on a controller being
       // there to take the mode.
       logSucceeded(self, "setCustomRenderMode", "mode", *mode);
       if (self._capture) self._capture->setEnableCustomProcess(static_cast<int32_t>(*mode) != 0);
     }},
    {"setVideoEncodeParamEx",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) { self.setVideoEncodeParamEx(r.params); }},
    {"setLocalAudioMuteMode",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       const std::optional<int64_t> mode = requireNumber(self, r, "setLocalAudioMuteMode", "mode");
       if (!mode) return;
       const int32_t value = static_cast<int32_t>(*mode);
       logSucceeded(self, "setLocalAudioMuteMode", "mode", value);
       // Only mode 1 sets the flag, and any other mode clears it. It is kept on the room object
       // even when there is no network object yet.
       self._enableAudioEosMode = value == 1;
       if (self._kivoNetWork) self._kivoNetWork->setAudioMuteMode(static_cast<zvmorvik::KivoAudioMuteMode>(value));
     }},
    {"setAudioSampleRate",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       const char* api = "setAudioSampleRate";
       const std::optional<int64_t> rate = requireNumber(self, r, api, "sampleRate");
       if (!rate) return;
       const bool started = self._startedLocalAudio.load();
       const bool custom = self._enableCustomAudioCapture.load();
       // The rate is fixed once audio is running, from the microphone or from the host's own
       // capture. This test comes before the range check, so even a valid rate is ignored then.
       if (started || custom) {
         zvf_log(kLevelWarn, __FILE__, __LINE__, api,
                 "setAudioSampleRate ignored, startedLocalAudio: %d, enableCustomAudioCapture: %d self:%p",
                 started ? 1 : 0, custom ? 1 : 0, static_cast<void*>(&self));
         return;
       }
       const int32_t value = static_cast<int32_t>(*rate);
       // Only 16000 and 48000 are accepted; a rate such as 44100 is logged as an error and changes
       // nothing.
       if (value != 16000 && value != 48000) {
         zvf_log(kLevelError, __FILE__, __LINE__, api, "setAudioSampleRate failed with invalid samplerate[%d] self:%p",
                 value, static_cast<void*>(&self));
         return;
       }
       if (self._capture) self._capture->setAudioSampleRate(value);
     }},
    {"muteRemoteAudioInSpeaker",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       const char* api = "muteRemoteAudioInSpeaker";
       const std::optional<std::string> userId = requireText(self, r, api, "userID");
       if (!userId) return;
       // Both parameters are required before anything changes, so a request without "mute" creates
       // no user record.
       const std::optional<int64_t> mute = requireNumber(self, r, api, "mute");
       if (!mute) return;
       const bool muted = static_cast<int32_t>(*mute) != 0;
       if (std::shared_ptr<KIVOUserInfo> user = self._roomInfo->userForId(*userId)) {
         // Kept in the user's record as well as in the running controller, since the user may have
         // no controller yet.
         user->audioMutedInSpeaker = muted;
         if (user->render()) user->render()->setMuteInSpeaker(muted);
         return;
       }
       // Kept for when the user arrives: its controller starts with it.
       auto user = std::make_shared<KIVOUserInfo>();
       user->userId = *userId;
       user->audioMutedInSpeaker = muted;
       // The new record takes over the room-wide mute settings. Without these lines a user first
       // named here would arrive unmuted in a room where all remote audio or video is muted.
       user->audioMuted = self._remoteAudioMute;
       user->mainVideoMuted = self._remoteVideoMute;
       user->smallVideoMuted = self._remoteVideoMute;
       user->subVideoMuted = self._remoteVideoMute;
       self._roomInfo->addUser(user, *userId);
     }},
    {"enableAudioAEC",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       // This switch and the two after it differ only in the setter. Any nonzero "enable" turns
       // the software processing on, and without a controller the request has no effect.
       withFlag(self, r, "enableAudioAEC", "enable",
                [](zvmorvik::ZVCCaptureAndEnc& c, bool on) { c.setEnableSoftAEC(on); });
     }},
    {"enableAudioANS",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       withFlag(self, r, "enableAudioANS", "enable",
                [](zvmorvik::ZVCCaptureAndEnc& c, bool on) { c.setEnableSoftANS(on); });
     }},
    {"enableAudioAGC",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       withFlag(self, r, "enableAudioAGC", "enable",
                [](zvmorvik::ZVCCaptureAndEnc& c, bool on) { c.setEnableSoftAGC(on); });
     }},
    {"sendJsonCMD",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       // Without parameters the shared null value stands in, so the object test below refuses both
       // cases in the same way.
       const Json::Value& command = r.jsonParams.isObject() ? r.jsonParams["jsonParam"] : Json::Value::nullSingleton();
       // Set before the first return, because every path below gives its own answer or queues the
       // callback for later. Left false, the entry point would add a second answer.
       r.answered = true;
       if (!command.isObject()) {
         logLackParameter(&self, "sendJsonCMD", "jsonParam");
         self.answerExperimental(r.result, -1, "sendJsonCMD needs the object jsonParam");
         return;
       }
       Json::StreamWriterBuilder writer;
       writer["indentation"] = "  ";
       writer["emitUTF8"] = true;
       const std::string text = Json::writeString(writer, command);
       if (text.empty()) {
         zvf_log(kLevelError, __FILE__, __LINE__, "sendJsonCMD", "callExperimentalAPI[sendJsonCMD]: error. self:%p",
                 static_cast<void*>(&self));
         self.answerExperimental(r.result, -1, "sendJsonCMD could not write jsonParam");
         return;
       }
       // Only a room's signaling carries the command; out of a room no answer
       // would ever come.
       if (!self._kivoNetWork || self._roomState != 2) {
         self.answerExperimental(r.result, -1, "sendJsonCMD needs an entered room");
         return;
       }
       // Queued even when the callback is empty. onCallExperimentalAPI takes one entry off for
       // each answer, so a skipped entry would pair later answers with the wrong callbacks.
       self._pendingJsonCommandResults.push_back(r.result);
       // The command goes out in its rewritten form, accompanied by the whole request text as the
       // host sent it.
       self._kivoNetWork->SendCustomJsonCMD(text, r.text);
     }},
    {"updatePrivateMapKey",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       const std::optional<std::string> key = requireText(self, r, "updatePrivateMapKey", "privateMapKey");
       // Without a network object the new key is dropped. It is not stored in the room's
       // parameters here.
       if (key && self._kivoNetWork) self._kivoNetWork->UpdatePrivateMapKey(*key);
     }},
    {"cameraPreviewOrientation",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       // Passed on unchecked: a missing value reads as 0.
       const int64_t orientation = numberParam(r.params, "orientation").value_or(0);
       if (self._capture) self._capture->setCameraPreviewOrientation(orientation);
     }},
    {"setNetEnv",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       const std::optional<int64_t> env = requireNumber(self, r, "setNetEnv", "env");
       // A static setting, so it is not tied to this room object.
       if (env) zvmorvik::KIVOEnv::setEnv(static_cast<int32_t>(*env));
     }},
    {"setFramework",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       const std::optional<int64_t> framework = requireNumber(self, r, "setFramework", "framework");
       // Lasts until the room is left: the exit path puts _originalFramework back.
       if (framework) self._framework = static_cast<int32_t>(*framework);
     }},
    {"forceCallbackMixedPlayAudioFrame",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       const char* api = "forceCallbackMixedPlayAudioFrame";
       const std::optional<int64_t> enable = requireNumber(self, r, api, "enable");
       if (!enable) return;
       logSucceeded(self, api, "enable", *enable);
       // The audio engine is one shared instance, so the switch is not limited to this room
       // object.
       audioEngine()->ForceCallbackMixedPlayAudioFrame(static_cast<int32_t>(*enable) != 0);
     }},
    {"setPerformanceMode",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       const std::optional<int64_t> mode = requireNumber(self, r, "setPerformanceMode", "mode");
       if (!mode || !self._kivoNetWork) return;
       const uint32_t value = static_cast<uint32_t>(*mode);
       // Mode 0 allows the change to high performance and mode 2 forbids it. Any other number, 1
       // included, leaves the setting as it is.
       if (value == 0) self._kivoNetWork->SetAllowSwitchToHighPerformanceMode(true);
       if (value == 2) self._kivoNetWork->SetAllowSwitchToHighPerformanceMode(false);
     }},
    {"setHeartBeatTimeoutSec",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) { self.setHeartBeatTimeoutSec(r.params); }},
    {"setKeepAVCaptureOption",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       const std::optional<int64_t> keep =
           requireNumber(self, r, "setKeepAVCaptureOption", "keepWhenEnterRoomFailed");
       // The exit path reads this flag too. When it is set, leaving while not in a room runs the
       // full exit instead of the short one that only resets the audio and the mute states.
       if (keep) self._enterRoomOptionKeepAVCapture = static_cast<int32_t>(*keep) != 0;
     }},
    {"exitRoomWhenTerminate",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       const std::optional<int64_t> enable = requireNumber(self, r, "exitRoomWhenTerminate", "enable");
       if (!enable) return;
       logSucceeded(self, "exitRoomWhenTerminate", "enable", *enable);
       // Read by onTerminate, which sends the quit request only when this is set.
       self.requestQuitRoomWhenTerminated = static_cast<int32_t>(*enable) != 0;
     }},
    {"SetAudioCacheParams",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       // Both limits must be there before either is applied, so the engine never gets a new
       // maximum with an old minimum.
       const std::optional<int64_t> maxMs = requireNumber(self, r, "SetAudioCacheParams", "max_cache_time");
       if (!maxMs) return;
       const std::optional<int64_t> minMs = requireNumber(self, r, "SetAudioCacheParams", "min_cache_time");
       if (!minMs) return;
       // The minimum goes first here, although the maximum is read first above.
       audioEngine()->SetCacheParams(static_cast<int32_t>(*minMs), static_cast<int32_t>(*maxMs));
     }},
    {"setRoomType",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       const std::optional<int64_t> type = requireNumber(self, r, "setRoomType", "type");
       // Goes through the signed 32-bit form first, so -1 is stored as 4294967295. Leaving the
       // room sets the type back to 0.
       if (type) self._roomType = static_cast<uint32_t>(static_cast<int32_t>(*type));
     }},
    {"setAVSyncPlaySources",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) { self.setAVSyncPlaySources(r.params); }},
    {"reportOnlineLog",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       const char* api = "reportOnlineLog";
       const std::optional<int64_t> level = requireNumber(self, r, api, "level");
       if (!level) return;
       const std::optional<std::string> msg = requireText(self, r, api, "msg");
       if (!msg) return;
       // "more_msg" is required as well: without it nothing is reported, even when level and
       // message are given.
       const std::optional<std::string> more = requireText(self, r, api, "more_msg");
       if (!more) return;
       morvik::monitor::OnlineLog(static_cast<int32_t>(*level), msg->c_str(), more->c_str(), 0, nullptr);
     }},
    {"setCustom3aImplement",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) { self.setCustom3aImplement(r.params); }},
    {"checkDuplicateEnterRoom",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) { self.checkDuplicateEnterRoom(r.params); }},
    {"disableAutoCleanupMuteImage",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       withFlag(self, r, "disableAutoCleanupMuteImage", "disable",
                [](zvmorvik::ZVCCaptureAndEnc& c, bool on) { c.setDisableAutoCleanupMuteImage(on); });
     }},
    {"setAudioQualityEx",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) { self.setAudioQualityEx(r.params); }},
    {"setExposureTargetBias",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) {
       // Read as a real number because the bias may have a fraction, which the whole-number reader
       // used by the other operations would not keep.
       const std::optional<double> bias = realParam(r.params, "bias");
       if (!bias) {
         logLackParameter(&self, "setExposureTargetBias", "bias");
         return;
       }
       if (self._capture) self._capture->setExposureTargetBias(static_cast<float>(*bias));
     }},
    {"setCaptureResolution",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) { self.setCaptureResolution(r.params); }},
    {"enableRealtimeChorus",
     [](KIVOCloudImpl& self, const ExperimentalRequest& r) { self.enableRealtimeChorus(r.params); }},
    {"preloadMusic", [](KIVOCloudImpl& self, const ExperimentalRequest& r) { self.preloadMusic(r.params); }},
    // Accepted for compatibility; the device follows its own strategy.
    {"setAudioDeviceSwitchStrategy", [](KIVOCloudImpl&, const ExperimentalRequest&) {}},
    {"setAudioCacheType", [](KIVOCloudImpl& self, const ExperimentalRequest& r) { self.setAudioCacheType(r.params); }},
};

}  // namespace

// ---- Entry point ----

std::string KIVOCloudImpl::maskExperimentalRequest(const std::string& text) {
  // There are three outcomes: readable text with secrets is written anew, readable text without
  // them is returned as it came, and unreadable text is kept only if it names no secret member.
  Json::Value root;
  if (!parseStrict(text, &root)) {
    // Unreadable text may still hold a secret: only its length is kept then.
    for (const char* secret : kSecretKeys) {
      // The bare member name is enough to withhold the text, wherever it stands, because the
      // position of its value cannot be known without a parse.
      if (text.find(secret) != std::string::npos) return "<len:" + std::to_string(text.size()) + ">";
    }
    return text;
  }
  // Returning the original keeps the host's own spacing and member order in the log.
  if (!maskSecrets(root)) return text;
  Json::StreamWriterBuilder writer;
  // An empty indentation puts the whole request on one line, so one call stays one log line.
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, root);
}

// The room core's answer to a custom JSON command. The host has no receiver
// for it, so it is only logged (the answer may carry server data: its length
// only).
void KIVOCloudImpl::onCallExperimentalAPI(int code, std::string json) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "custom command answered code:%d, %zu bytes", code,
          json.size());
  // Answers come in the order the commands went out.
  asyncRun([this, code, json = std::move(json)]() mutable {
    // Leaving the room has already answered and emptied the queue, so an answer that comes in
    // afterwards finds nothing to serve and is dropped.
    if (_pendingJsonCommandResults.empty()) return;
    // The oldest callback belongs to this answer. With commands A and B sent, the first answer
    // goes to A and the second to B. The callback is taken off before it is answered, so it cannot
    // be used twice.
    KIVOExperimentalResult result = std::move(_pendingJsonCommandResults.front());
    _pendingJsonCommandResults.pop_front();
    answerExperimental(result, code, std::move(json));
  });
}

void KIVOCloudImpl::answerExperimental(const KIVOExperimentalResult& result, int32_t code, std::string answer) {
  // An empty callback is normal, as callExperimentalAPI passes none. Testing it here spares every
  // caller the check.
  if (!result) return;
  // The block holds its own copies of callback and answer, since the request may be gone when the
  // delegate queue runs it.
  asyncRunOnDelegateQueue([result, code, answer = std::move(answer)] { result(code, answer); });
}

void KIVOCloudImpl::failPendingJsonCommands(const std::string& reason) {
  std::deque<KIVOExperimentalResult> pending;
  // Emptied in one step before the first answer goes out, so no callback stays behind to be
  // matched with an answer from the next room. The exit path calls this with its reason, and each
  // waiting command gets -1.
  pending.swap(_pendingJsonCommandResults);
  for (const KIVOExperimentalResult& result : pending) answerExperimental(result, -1, reason);
}

void KIVOCloudImpl::callExperimentalAPI(std::optional<std::string> jsonStr) {
  // The same path as the call with a result, only with every answer discarded.
  callExperimentalAPIWithResult(std::move(jsonStr), nullptr);
}

void KIVOCloudImpl::callExperimentalAPIWithResult(std::optional<std::string> jsonStr, KIVOExperimentalResult result) {
  if (!jsonStr) {
    answerExperimental(result, -1, "no request text");
    return;
  }
  const std::string& text = *jsonStr;
  // Masked before the request is parsed, because the refusals below log the text as well.
  const std::string logText = maskExperimentalRequest(text);
  Json::Value root;
  if (!parseStrict(text, &root)) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "callExperimentalAPI[json invalid]: %s self:%p",
            logText.c_str(), static_cast<void*>(this));
    answerExperimental(result, -1, "json invalid");
    return;
  }
  // A top-level array or plain value has no "api" to read.
  if (!root.isObject() || !root["api"].isString()) {
    logLackApi(*this, logText);
    answerExperimental(result, -1, "lack api or illegal type");
    return;
  }
  // From here on the request counts as well formed. Whether the name is known turns out only on
  // the engine queue, where an unknown one is answered with "illegal api".
  const std::string api = root["api"].asString();
  // reportOnlineLog is left out of this log line, as the operation writes a log entry of its own.
  if (api != "reportOnlineLog") apiLog(format("callExperimentalAPI:%s", logText.c_str()), true);

  // Shared, because the engine-queue block uses the request after this call has returned.
  auto request = std::make_shared<ExperimentalRequest>();
  request->text = text;
  request->logText = logText;
  request->result = std::move(result);
  if (root["params"].isObject()) {
    request->jsonParams = root["params"];
    // The text is read a second time with the other JSON library, because the setters take its
    // object type. jsonParams and params therefore describe the same members.
    json::Value whole = json::Deserialize(text);
    json::Value& params = whole["params"];
    // Checked again, as the two libraries parse separately; when this one finds no object, params
    // stays empty.
    if (params.GetType() == json::ObjectVal) request->params = params;
  }

  // Handled on the caller's thread, so the listener is set when the call returns. It can therefore
  // take effect before operations that were called earlier and still wait in the queue.
  if (api == "setEncodedDataProcessingListener") {
    setEncodedDataProcessingListener(request->params);
    answerExperimental(request->result, 0, "");
    return;
  }
  asyncRun([this, api, request] {
    // The list is searched from the top for an exact match, capitals included:
    // "SetAudioCacheParams" is found, "setAudioCacheParams" is not.
    for (const ExperimentalOperation& op : kExperimentalOperations) {
      if (api == op.api) {
        op.run(*this, *request);
        // Code 0 says that a known operation has run. Parameters it could not use show up in the
        // log, not in this answer.
        if (!request->answered) answerExperimental(request->result, 0, "");
        return;
      }
    }
    zvf_log(kLevelError, __FILE__, __LINE__, "callExperimentalAPI", "callExperimentalAPI[illegal api]: %s self:%p",
            request->logText.c_str(), static_cast<void*>(this));
    // Reached only when no name matched, since a match returns from inside the loop.
    answerExperimental(request->result, -1, "illegal api");
  });
}

void KIVOCloudImpl::setAudioCacheType(const json::Object& params) {
  const std::optional<int64_t> type = numberParam(params, "type");
  if (!type) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "SetAudioCacheType[lack parameter or illegal type]: type. self:%p", static_cast<void*>(this));
    return;
  }
  const int32_t value = static_cast<int32_t>(*type);
  apiLog(format("setAudioCacheType:[%d](0 nomal audience; 1 low delay audience;)", value));
  // The type is not stored here, so it takes effect only when a network object exists.
  if (_kivoNetWork) _kivoNetWork->SetAudioCacheType(value);
}

// ---- Encoder parameters ----

KIVOSize KIVOCloudImpl::fitVideoEncodeSize(uint32_t width, uint32_t height) {
  // Single precision, as the size was always fitted.
  const float ratio = static_cast<float>(width) / static_cast<float>(height);
  // A size with both sides from 90 to 1920 passes through unchanged.
  float w = static_cast<float>(width);
  float h = static_cast<float>(height);
  if (width < 90 || height < 90) {
    if (ratio < 1) {
      // Portrait: the width is the shorter side and is raised to 90. 60x120 has ratio 0.5 and
      // becomes 90x180.
      h = 90 / ratio;
      w = 90;
    } else {
      // Landscape or square: the height is raised to 90. 160x80 has ratio 2 and becomes 180x90.
      w = ratio * 90;
      h = 90;
    }
  } else if (width > 1920 || height > 1920) {
    if (ratio < 1) {
      // The longer side is brought down to 1920 and the other follows the ratio: 1920x3840 becomes
      // 960x1920.
      w = ratio * 1920;
      h = 1920;
    } else {
      // The landscape counterpart: 3840x1920 has ratio 2 and becomes 1920x960.
      h = 1920 / ratio;
      w = 1920;
    }
  }
  // The detour through whole numbers cuts off fractions of a pixel, although the size type holds
  // doubles.
  return KIVOSize{static_cast<double>(static_cast<uint32_t>(w)), static_cast<double>(static_cast<uint32_t>(h))};
}

void KIVOCloudImpl::setVideoEncodeParamEx(const json::Object& params) {
  const char* api = "setVideoEncodeParamEx";
  uint32_t required[4] = {};
  // The order is relied on below: entries 0 and 1 are the sides, which must not be zero, 2 is the
  // frame rate and 3 the bitrate.
  const char* keys[4] = {"videoWidth", "videoHeight", "videoFps", "videoBitrate"};
  for (int i = 0; i < 4; ++i) {
    const std::optional<int64_t> value = numberParam(params, keys[i]);
    // A zero side has no aspect ratio to fit by: refused like a missing one.
    if (!value || (i < 2 && static_cast<uint32_t>(*value) == 0)) {
      logLackParameter(this, api, keys[i]);
      return;
    }
    required[i] = static_cast<uint32_t>(*value);
  }
  uint32_t streamType = 0;
  if (const std::optional<int64_t> type = numberParam(params, "streamType")) {
    streamType = static_cast<uint32_t>(*type);
  } else {
    zvf_log(kLevelWarn, __FILE__, __LINE__, api,
            "setVideoEncodeParamEx[lack parameter streamType type. default big stream\xEF\xBC\x81\xEF\xBC\x81"
            "\xEF\xBC\x81] self:%p",
            static_cast<void*>(this));
  }
  auto param = std::make_shared<KIVOVideoEncParam>();
  param->videoFps = static_cast<int32_t>(required[2]);
  param->videoBitrate = static_cast<int32_t>(required[3]);
  param->minVideoBitrate = static_cast<int32_t>(numberParam(params, "minVideoBitrate").value_or(0));
  // The default depends on the stream: 2 for the sub stream and 1 for the others. A method given
  // in the request takes precedence.
  param->rcMethod = static_cast<int32_t>(numberParam(params, "rcMethod").value_or(streamType == 2 ? 2 : 1));
  const std::optional<int64_t> minQP = numberParam(params, "minQP");
  const std::optional<int64_t> maxQP = numberParam(params, "maxQP");
  // The limits are taken as a pair. One given alone is ignored, which leaves both unset.
  if (minQP && maxQP) {
    param->minQP = minQP;
    param->maxQP = maxQP;
  }
  // Left unset when absent, not set to 0, so that the encoder setup can tell "not given" from a
  // chosen value.
  if (const std::optional<int64_t> gop = numberParam(params, "gop")) param->gop = gop;
  if (const std::optional<int64_t> codec = numberParam(params, "codecType")) param->codecType = codec;

  // Fitted to the limits first and then passed through the shared size helper; all three streams
  // get the same result.
  const KIVOSize size = KIVOUtil::videoSizeBySize(fitVideoEncodeSize(required[0], required[1]));
  switch (streamType) {
    case 0:
      doSetVideoEncoderParam(param, size);
      break;
    case 1:
      doSetSmallVideoEncParam(param, true, size);
      break;
    case 2:
      // The sub stream's parameters are also kept on the room object, before they are applied. The
      // calls for the other two streams get them only as an argument.
      _subStreamVideoEncParam = param;
      dosetSubStreamEncoderParam(param, size);
      break;
    default:
      break;
  }
}

// ---- The host's 3A ----

void KIVOCloudImpl::setCustom3aImplement(const json::Object& params) {
  // The order matches the arguments of the device call below: creator and destroyer of the
  // processor, then creator and destroyer of the strategy.
  const char* keys[4] = {"Audio3aProcessorCreater", "Audio3aProcessorDestroyer", "Audio3aStrategyCreater",
                         "Audio3aStrategyDestroyer"};
  int64_t addresses[4] = {};
  for (int i = 0; i < 4; ++i) {
    const std::optional<int64_t> value = numberParam(params, keys[i]);
    // A zero address would install a factory that crashes on first use.
    if (!value || *value == 0) {
      logLackParameter(this, "setCustom3aImplement", keys[i]);
      return;
    }
    // Collected first and installed together after the loop, so a request lacking one function
    // changes nothing.
    addresses[i] = *value;
  }
  zvmorvik::audio::ZVCAudioDeviceAppleImpl::sharedInstance()->setCustom3aImplement(addresses[0], addresses[1],
                                                                                    addresses[2], addresses[3]);
}

int32_t KIVOCloudImpl::setCustom3aImplement(const zvmorvik::audio::Audio3aProcessingFactory& factory) {
  apiLog("setCustom3aImplement");
  // Same rule as for the parameter object: all four functions or none. Here the caller also learns
  // of the refusal, through the return value -1.
  if (!factory.processor_creater || !factory.processor_destroyer || !factory.strategy_creater ||
      !factory.strategy_destroyer) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "setCustom3aImplement: a function is missing. self:%p",
            static_cast<void*>(this));
    return -1;
  }
  // A generic lambda, because the function pointers differ in type. Each becomes an integer of
  // pointer size and then the 64-bit number the device call takes.
  auto address = [](auto function) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(function)); };
  zvmorvik::audio::ZVCAudioDeviceAppleImpl::sharedInstance()->setCustom3aImplement(
      address(factory.processor_creater), address(factory.processor_destroyer), address(factory.strategy_creater),
      address(factory.strategy_destroyer));
  return 0;
}

// ---- Repeated enter and capture resolution ----

void KIVOCloudImpl::checkDuplicateEnterRoom(const json::Object& params) {
  // A request without "check" leaves the current setting alone. The number is stored as given, not
  // reduced to on or off.
  if (const std::optional<int64_t> check = numberParam(params, "check")) {
    _checkDuplicateEnterRoom = static_cast<int32_t>(*check);
  }
}

void KIVOCloudImpl::setCaptureResolution(const json::Object& params) {
  // A missing side reads as 0, which the test below treats as a wish to drop the custom size.
  const int32_t width = static_cast<int32_t>(numberParam(params, "width").value_or(0));
  const int32_t height = static_cast<int32_t>(numberParam(params, "height").value_or(0));
  // Both sides must be at least 1. A request for 1280x0 therefore clears an earlier custom size
  // instead of keeping half of it.
  if (width >= 1 && height >= 1) {
    _customCaptureResolution = KIVOSize{static_cast<double>(width), static_cast<double>(height)};
  } else {
    _customCaptureResolution.reset();
  }
  // Asked for only after the change, so the controller is also updated when the custom size has
  // just been cleared.
  const KIVOSize resolution = captureResolution();
  if (_capture) _capture->setCaptureResolution(resolution.width, resolution.height);
}

}  // namespace kivo::api
