// The sub-room's experimental entry point: a JSON request {"api": name,
// "params": object}. The sub-room knows a shorter list than the main room
// object: some names act on its own room core or user records, some concern
// the main object's capture and are accepted without effect, and every other
// name is refused with a log line. Also the device and framework
// description of the reports.
#include <json/json.h>

#include <sstream>
#include <string>

#include "api/kivo_request_log.h"
#include "api/kivo_room_info.h"
#include "api/kivo_remote_render.h"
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

// The host's boxed numbers include booleans.
bool isNumber(const Json::Value& v) { return v.isNumeric() || v.isBool(); }

int64_t numberOf(const Json::Value& v) {
  if (v.isBool()) return v.asBool() ? 1 : 0;
  if (v.isInt64()) return v.asInt64();
  if (v.isUInt64()) return static_cast<int64_t>(v.asUInt64());
  return static_cast<int64_t>(v.asDouble());
}

// The same object in the room object's own JSON records.
json::Object toObject(const Json::Value& params) {
  if (!params.isObject()) return json::Object();
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return json::Deserialize(Json::writeString(writer, params));
}

const Json::Value* findMember(const Json::Value& object, const std::string& key) {
  return object.isObject() ? object.find(key.data(), key.data() + key.size()) : nullptr;
}

// `text` is followed by " self:%p" in the line.
void logError(const char* text, const void* self) {
  zvf_log(kLevelError, __FILE__, __LINE__, "callExperimentalAPI", "%s self:%p", text, self);
}

}  // namespace

void KIVOSubCloud::callExperimentalAPI(std::optional<std::string> jsonStr) {
  if (!jsonStr) return;
  // Secrets of the request never reach a log, only their length.
  const std::string logged = MaskSecretsInRequest(*jsonStr);
  apiLog(format("callExperimentalAPI:%s", logged.c_str()), true);

  Json::CharReaderBuilder reader;
  Json::CharReaderBuilder::strictMode(&reader.settings_);
  Json::Value root;
  std::string errors;
  std::istringstream in(*jsonStr);
  if (!kivo::base::ParseJsonCpp(reader, in, &root, &errors)) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "callExperimentalAPI[json invalid]: %s self:%p",
            logged.c_str(), static_cast<void*>(this));
    return;
  }
  const Json::Value* api = findMember(root, "api");
  if (!api || !api->isString()) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "callExperimentalAPI[lack api or illegal type]: %s self:%p", logged.c_str(),
            static_cast<void*>(this));
    return;
  }
  const Json::Value* found = findMember(root, "params");
  const Json::Value params = found && found->isObject() ? *found : Json::Value();
  const std::string name = api->asString();
  if (name == "setEncodedDataProcessingListener") {
    setEncodedDataProcessingListener(toObject(params));
    return;
  }
  asyncRun([this, name, params, request = *jsonStr] { handleExperimentalAPI(name, params, request); });
}

void KIVOSubCloud::handleExperimentalAPI(const std::string& api, const Json::Value& params,
                                         const std::string& request) {
  const void* self = this;
  auto member = [&params](const char* key) { return findMember(params, key); };
  for (const char* ignored : kIgnoredApis) {
    if (api == ignored) return;
  }
  if (api == "setSEIPayloadType") {
    const Json::Value* type = member("payloadType");
    if (!type || !isNumber(*type)) {
      logError("setSEIPayloadType[lack parameter or illegal type]: payloadType", self);
      return;
    }
    const int value = static_cast<int>(numberOf(*type));
    if (value != 5 && value != 243) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__,
              "setSEIPayloadType[invalid param]: payloadType[%d] self:%p", value, self);
      return;
    }
    if (!_kivoNetWork) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__, "setSEIPayloadType[failed]: %s(%d) self:%p",
              api.c_str(), value, self);
      return;
    }
    _kivoNetWork->SetSEIPayloadType(value);
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "setSEIPayloadType[succeeded]: %s(%d) self:%p",
            api.c_str(), value, self);
  } else if (api == "muteRemoteAudioInSpeaker") {
    const Json::Value* userId = member("userID");
    if (!userId || !userId->isString()) {
      logError("callExperimentalAPI[lack parameter or illegal type]: userID", self);
      return;
    }
    const Json::Value* mute = member("mute");
    if (!mute || !isNumber(*mute)) {
      logError("muteRemoteAudioInSpeaker[lack parameter or illegal type]: mute", self);
      return;
    }
    const bool muted = numberOf(*mute) != 0;
    if (std::shared_ptr<KIVOUserInfo> user = _roomInfo->userForId(userId->asString())) {
      if (user->render()) user->render()->setMuteInSpeaker(muted);
      return;
    }
    // Kept for when the user enters, with the choices made for all users.
    std::shared_ptr<KIVOUserInfo> user = createDefaultUserInfo(userId->asString());
    user->audioMutedInSpeaker = muted;
    _roomInfo->addUser(user, user->userId);
  } else if (api == "sendJsonCMD") {
    const Json::Value* command = member("jsonParam");
    if (!command || !command->isObject()) {
      logError("callExperimentalAPI[lack parameter or illegal type]: sendJsonCMD", self);
      return;
    }
    Json::StreamWriterBuilder writer;
    writer["emitUTF8"] = true;
    const std::string text = Json::writeString(writer, *command);
    if (text.empty()) {
      logError("callExperimentalAPI[sendJsonCMD]: error", self);
      return;
    }
    if (_kivoNetWork) _kivoNetWork->SendCustomJsonCMD(text, request);
  } else if (api == "updatePrivateMapKey") {
    const Json::Value* key = member("privateMapKey");
    if (!key || !key->isString()) {
      logError("callExperimentalAPI[lack parameter or illegal type]: key", self);
      return;
    }
    if (_kivoNetWork) _kivoNetWork->UpdatePrivateMapKey(key->asString());
  } else if (api == "setRoomType") {
    const Json::Value* type = member("type");
    if (!type || !isNumber(*type)) {
      logError("setRoomType[lack parameter or illegal type]: type.", self);
      return;
    }
    _roomType = static_cast<uint32_t>(numberOf(*type));
  } else if (api == "checkDuplicateEnterRoom") {
    const Json::Value* check = member("check");
    if (check && isNumber(*check)) _checkDuplicateEnterRoom = static_cast<int32_t>(numberOf(*check));
  } else if (api == "setFramework") {
    for (const char* key : {"framework", "appscene", "sdkappid"}) {
      const Json::Value* value = member(key);
      if (!value || !isNumber(*value)) {
        zvf_log(kLevelError, __FILE__, __LINE__, __func__,
                "setFramework[lack parameter or illegal type]: %s", key);
        return;
      }
    }
    setFrameworkType(static_cast<uint32_t>(numberOf(*member("framework"))),
                     static_cast<uint32_t>(numberOf(*member("appscene"))),
                     static_cast<uint32_t>(numberOf(*member("sdkappid"))));
  } else if (api == "setAudioCacheType") {
    const Json::Value* type = member("type");
    if (!type || !isNumber(*type)) {
      logError("SetAudioCacheType[lack parameter or illegal type]: type.", self);
      return;
    }
    const int value = static_cast<int>(numberOf(*type));
    apiLog(format("setAudioCacheType:[%d](0 nomal audience; 1 low delay audience;)", value));
    if (_kivoNetWork) _kivoNetWork->SetAudioCacheType(value);
  } else if (api == "enableBlackStream") {
    if (!enableBlackStreamByParams(toObject(params))) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__,
              "callExperimentalAPI[lack api or illegal type]: %s self:%p",
              MaskSecretsInRequest(request).c_str(), self);
    }
  } else {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "callExperimentalAPI[illegal api]: %s self:%p",
            api.c_str(), self);
  }
}

void KIVOSubCloud::setFrameworkType(uint32_t framework, uint32_t appScene, uint32_t sdkAppId) {
  reportDeviceInfo(sdkAppId, framework, appScene);
}

}  // namespace kivo::api
