// The sub-room's experimental entry point: a JSON request {"api": name,
// "params": object}. The sub-room knows a shorter list than the main room
// object: some names act on its own room core or user records, some concern
// the main object's capture and are accepted without effect, and every other
// name is refused with a log line. Also the device and framework
// description of the reports.
#include <json/json.h>

#include <sstream>
#include <string>

#include "api/kivo_json_params.h"
#include "api/kivo_remote_render.h"
#include "api/kivo_room_info.h"
#include "api/kivo_sub_cloud.h"
#include "base/json/jsoncpp_parse.h"
#include "base/log/zvc_log.h"
#include "net/json/json.h"
#include "room/kivo_network.h"

namespace kivo::api {
namespace {

// Accepted and ignored: they configure capture, which the main object owns.
constexpr const char* kIgnoredApis[] = {
    "setCustomRenderMode",   "setVideoEncodeParamEx", "setLocalAudioMuteMode", "setAudioSampleRate",
    "enableAudioAEC",        "enableAudioANS",        "enableAudioAGC",        "keepCameraPreviewOrientation",
    "setNetEnv",             "setKeepAVCaptureOption", "setCaptureResolution"};

// `text` is followed by " self:%p" in the line.
void logError(const char* text, const void* self) {
  // The log tag is fixed to callExperimentalAPI whichever request failed, so `text` has to name
  // the request or the parameter itself.
  zvf_log(kLevelError, __FILE__, __LINE__, "callExperimentalAPI", "%s self:%p", text, self);
}

}  // namespace

// Parses and checks the request on the caller's thread, then hands the work to the engine queue,
// where handleExperimentalAPI picks the action by name. A refused request leaves only a log line,
// and a null one leaves nothing. Callers that need an answer use callExperimentalAPIWithResult,
// which ends by calling this method.
void KIVOSubCloud::callExperimentalAPI(std::optional<std::string> jsonStr) {
  if (!jsonStr) return;
  // Secrets of the request never reach a log, only their length.
  const std::string logged = maskExperimentalRequest(*jsonStr);
  apiLog(format("callExperimentalAPI:%s", logged.c_str()), true);

  Json::CharReaderBuilder reader;
  // Strict mode makes JsonCpp refuse comments, duplicate keys and text after the closing brace, so
  // such a request counts as invalid JSON.
  Json::CharReaderBuilder::strictMode(&reader.settings_);
  Json::Value root;
  std::string errors;
  std::istringstream in(*jsonStr);
  if (!kivo::base::ParseJsonCpp(reader, in, &root, &errors)) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "callExperimentalAPI[json invalid]: %s self:%p",
            logged.c_str(), static_cast<void*>(this));
    return;
  }
  // The object test has to come first, because looking up a string key in a JSON array or number
  // is an error in JsonCpp. A missing "api" reads as null and so fails the string test.
  if (!root.isObject() || !root["api"].isString()) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "callExperimentalAPI[lack api or illegal type]: %s self:%p", logged.c_str(),
            static_cast<void*>(this));
    return;
  }
  const std::string api = root["api"].asString();
  // The parameters in the room object's own records; JsonCpp's copy is
  // kept for the command written back to text.
  json::Object params;
  Json::Value jsonParams;
  // Absent or non-object "params" is not refused here: both copies stay empty, and the branch that
  // needs a parameter logs what is missing.
  if (root["params"].isObject()) {
    jsonParams = root["params"];
    json::Value whole = json::Deserialize(*jsonStr);
    if (whole["params"].GetType() == json::ObjectVal) params = whole["params"];
  }
  // This one request is handled at once on the calling thread; the others wait for the engine
  // queue.
  if (api == "setEncodedDataProcessingListener") {
    setEncodedDataProcessingListener(params);
    return;
  }
  // The captures are copies because the handler can run after this call has returned and its
  // locals are gone. The handler's reference parameters point into these copies.
  asyncRun([this, api, params, jsonParams, request = *jsonStr, logged] {
    handleExperimentalAPI(api, params, jsonParams, request, logged);
  });
}

// Classifies the request first, then queues the answer, and last runs the request through
// callExperimentalAPI, which parses the text again. A null or unparsable request still gets its -1
// answer, since `command` stays false.
void KIVOSubCloud::callExperimentalAPIWithResult(std::optional<std::string> jsonStr, KIVOExperimentalResult result) {
  bool command = false;
  if (jsonStr) {
    Json::CharReaderBuilder reader;
    Json::CharReaderBuilder::strictMode(&reader.settings_);
    Json::Value root;
    std::string errors;
    std::istringstream in(*jsonStr);
    // These tests match those that callExperimentalAPI and handleExperimentalAPI make before
    // sending. A looser test here would store a result for a command that is then refused, and no
    // reply would come for it. For example, "jsonParam" given as a string makes `command` false
    // and is answered -1.
    command = kivo::base::ParseJsonCpp(reader, in, &root, &errors) && root.isObject() &&
              root["api"].isString() && root["api"].asString() == "sendJsonCMD" && root["params"].isObject() &&
              root["params"]["jsonParam"].isObject();
  }
  // The answer is queued before the send, on the same engine queue, so the
  // reply finds it.
  asyncRun([this, command, result = std::move(result)] {
    // The room core and the room state are read on the engine queue rather than in the caller, so
    // the decision reflects the room at the moment the request's turn comes.
    if (!command) {
      answerExperimental(result, -1, "not answered by a sub-room");
    } else if (!_kivoNetWork || _roomState != 2) {
      answerExperimental(result, -1, "sendJsonCMD needs an entered room");
    } else {
      _pendingJsonCommandResults.push_back(result);
    }
  });
  callExperimentalAPI(std::move(jsonStr));
}

// Runs on the engine queue because it touches the room core, the user records and the room type.
// Each branch that reads parameters here checks them before acting, so a bad request changes
// nothing.
void KIVOSubCloud::handleExperimentalAPI(const std::string& api, const json::Object& params,
                                         const Json::Value& jsonParams, const std::string& request,
                                         const std::string& logged) {
  const void* self = this;
  // Ignored names must be caught before the chain below, or they would fall through to its last
  // branch and be logged as illegal.
  for (const char* ignored : kIgnoredApis) {
    if (api == ignored) return;
  }
  if (api == "setSEIPayloadType") {
    const std::optional<int64_t> type = numberParam(params, "payloadType");
    if (!type) {
      logError("setSEIPayloadType[lack parameter or illegal type]: payloadType", self);
      return;
    }
    const int value = static_cast<int>(*type);
    // Just 5 and 243 are accepted; a payloadType of 100, for instance, is logged and dropped.
    if (value != 5 && value != 243) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__,
              "setSEIPayloadType[invalid param]: payloadType[%d] self:%p", value, self);
      return;
    }
    // The value is not stored for later: without a room core the request fails, and the host has
    // to repeat it once there is one.
    if (!_kivoNetWork) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__, "setSEIPayloadType[failed]: %s(%d) self:%p",
              api.c_str(), value, self);
      return;
    }
    _kivoNetWork->SetSEIPayloadType(value);
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "setSEIPayloadType[succeeded]: %s(%d) self:%p",
            api.c_str(), value, self);
  } else if (api == "muteRemoteAudioInSpeaker") {
    const std::optional<std::string> userId = textParam(params, "userID");
    if (!userId) {
      logError("callExperimentalAPI[lack parameter or illegal type]: userID", self);
      return;
    }
    // "mute" is read as a number: 0 unmutes, and any other value mutes.
    const std::optional<int64_t> mute = numberParam(params, "mute");
    if (!mute) {
      logError("muteRemoteAudioInSpeaker[lack parameter or illegal type]: mute", self);
      return;
    }
    if (std::shared_ptr<KIVOUserInfo> user = _roomInfo->userForId(*userId)) {
      if (user->render()) user->render()->setMuteInSpeaker(*mute != 0);
      return;
    }
    // Kept for when the user enters, with the choices made for all users.
    std::shared_ptr<KIVOUserInfo> user = createDefaultUserInfo(*userId);
    user->audioMutedInSpeaker = *mute != 0;
    _roomInfo->addUser(user, user->userId);
  } else if (api == "sendJsonCMD") {
    // `jsonParams` is const, so looking up a missing key yields null instead of inserting it. A
    // request without "params" therefore ends here too.
    if (!jsonParams["jsonParam"].isObject()) {
      logError("callExperimentalAPI[lack parameter or illegal type]: sendJsonCMD", self);
      return;
    }
    Json::StreamWriterBuilder writer;
    writer["emitUTF8"] = true;
    const std::string text = Json::writeString(writer, jsonParams["jsonParam"]);
    if (text.empty()) {
      logError("callExperimentalAPI[sendJsonCMD]: error", self);
      return;
    }
    // `text` is just the inner object, while `request` is the whole original request. For
    // {"api":"sendJsonCMD","params":{"jsonParam":{"a":1}}}, `text` holds only the object with "a".
    // Without a room core the command is dropped with no log line.
    if (_kivoNetWork) _kivoNetWork->SendCustomJsonCMD(text, request);
  } else if (api == "updatePrivateMapKey") {
    const std::optional<std::string> key = textParam(params, "privateMapKey");
    if (!key) {
      logError("callExperimentalAPI[lack parameter or illegal type]: key", self);
      return;
    }
    // The key is not kept here, so one that arrives before the room core exists has no effect.
    if (_kivoNetWork) _kivoNetWork->UpdatePrivateMapKey(*key);
  } else if (api == "setRoomType") {
    const std::optional<int64_t> type = numberParam(params, "type");
    if (!type) {
      logError("setRoomType[lack parameter or illegal type]: type.", self);
      return;
    }
    _roomType = static_cast<uint32_t>(*type);
  } else if (api == "checkDuplicateEnterRoom") {
    checkDuplicateEnterRoom(params);
  } else if (api == "setFramework") {
    // All three numbers are collected before anything is reported, and the first missing one ends
    // the request, so a partial description is never passed on.
    std::optional<int64_t> values[3];
    const char* keys[3] = {"framework", "appscene", "sdkappid"};
    for (int i = 0; i < 3; ++i) {
      values[i] = numberParam(params, keys[i]);
      if (!values[i]) {
        zvf_log(kLevelError, __FILE__, __LINE__, __func__,
                "setFramework[lack parameter or illegal type]: %s", keys[i]);
        return;
      }
    }
    setFrameworkType(static_cast<uint32_t>(*values[0]), static_cast<uint32_t>(*values[1]),
                     static_cast<uint32_t>(*values[2]));
  } else if (api == "setAudioCacheType") {
    setAudioCacheType(params);
  } else if (api == "enableBlackStream") {
    // The parameters are judged by the called method; a false result is logged with the masked
    // request, not the raw text.
    if (!enableBlackStreamByParams(params)) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__,
              "callExperimentalAPI[lack api or illegal type]: %s self:%p", logged.c_str(), self);
    }
  } else {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "callExperimentalAPI[illegal api]: %s self:%p",
            api.c_str(), self);
  }
}

// Needs no room or instance. The app id moves to the front here: reportDeviceInfo takes it first,
// while this method takes it last.
void KIVOSubCloud::setFrameworkType(uint32_t framework, uint32_t appScene, uint32_t sdkAppId) {
  reportDeviceInfo(sdkAppId, framework, appScene);
}

}  // namespace kivo::api
