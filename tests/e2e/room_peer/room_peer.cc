// room_peer: a second party for end-to-end tests, written over the public
// room API plus a few test hooks inside the library (the server
// environment, the audio engine's noise suppressor, the virtual camera and
// microphone, the room core's loops), so it links the whole library
// (libkivo_internal.so); host_example is the program on the public library
// alone. It enters the room named on its command line on the
// virtual audio device, takes commands line by line on standard input and
// prints every host callback as one JSON line on standard output.
//
//   room_peer (--room N | --str-room TEXT) (--user ID | --user-json "JSON")
//             [--app-id N] [--scene N] [--role N]
//             [--env-file PATH] [--data-root DIR]
//             [--mic-wav PATH | --mic-tone HZ] [--speaker-wav PATH]
//             [--audio-before-enter QUALITY] [--ans 0|1] [--aec 0|1]
//             [--camera-y4m PATH]
//
// --str-room enters a room named by text; --user-json takes the user id as
// a JSON string literal (for ids with quotes, line breaks and the like).
// --audio-before-enter starts local audio with that quality before the
// program enters the room (a host may start its microphone first).
// --ans 0 switches the audio engine's noise suppressor off (a call
// past the public API): it learns a steady test tone as noise within two
// seconds, and tests that listen for the tone measure the path, not it.
// --aec 0 switches its echo canceller off.
// --camera-y4m makes the virtual camera replay that file (default: its
// moving test pattern).
// Commands: "startLocalAudio [quality]", "stopLocalAudio",
// "muteLocalAudio 0|1", "exitRoom", "quit"; video: "startLocalPreview",
// "stopLocalPreview", "muteLocalVideo 0|1", "startRemoteView USER [sub]"
// (a view of its own per user and stream), "stopRemoteView USER [sub]",
// "muteRemoteVideoStream USER TYPE 0|1", "setRemoteViewFillMode USER 0|1"
// (0 fill, 1 fit), "setVideoEncoderParam RESOLUTION
// FPS BITRATE [RESMODE]" (0 landscape, 1 portrait, the default) and "snapshot FILE.png [USER [sub]]" (the picture last drawn
// into that remote view, by default the first one started; answered by
// {"event":"snapshot","ok":...,"width":...,"height":...}). The program leaves the room and
// exits on "quit" or when its input closes. A line it does not understand
// gives {"event":"badCommand",...}; the program carries on.
//
// Threading: callbacks arrive on the program's own delegate queue; every
// output line is written whole under one lock and flushed.
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_records.h"
#include "api/kivo_view.h"
#include "audio/engine/audio_engine.h"
#include "e2e/room_core_loops.h"
#include "net/env/zv_global_env_config.h"
#include "net/json/json.h"
#include "platform/audio/mic_source.h"
#include "platform/camera/virtual_camera.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"

namespace {

using kivo::api::KIVOCloud;
using kivo::api::KIVOCloudDelegate;

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// One output line: {"event":NAME, key:value, ...}.
class Line {
 public:
  explicit Line(const std::string& event) { text_ = "{\"event\":" + Quote(event); }
  Line& Str(const std::string& key, const std::string& value) { return Raw(key, Quote(value)); }
  Line& Int(const std::string& key, int64_t value) { return Raw(key, std::to_string(value)); }
  Line& Bool(const std::string& key, bool value) { return Raw(key, value ? "true" : "false"); }
  Line& Raw(const std::string& key, const std::string& json) {
    text_ += "," + Quote(key) + ":" + json;
    return *this;
  }
  void Print() {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fputs((text_ + "}\n").c_str(), stdout);
    std::fflush(stdout);
  }

 private:
  std::string text_;
};

class PrintingHost : public KIVOCloudDelegate {
 public:
  void onError(int32_t code, const std::string& msg, const json::Object&) override {
    Line("onError").Int("code", code).Str("message", msg).Print();
  }
  void onWarning(int32_t code, const std::string& msg, const json::Object&) override {
    Line("onWarning").Int("code", code).Str("message", msg).Print();
  }
  void onEnterRoom(int64_t result) override { Line("onEnterRoom").Int("result", result).Print(); }
  void onExitRoom(int64_t reason) override {
    Line("onExitRoom").Int("reason", reason).Print();
    std::lock_guard<std::mutex> lock(mutex_);
    exited_ = true;
    cv_.notify_all();
  }
  void onSwitchRole(int32_t code, const std::string& msg) override {
    Line("onSwitchRole").Int("code", code).Str("message", msg).Print();
  }
  void onRemoteUserEnterRoom(const std::string& userId) override {
    Line("onRemoteUserEnterRoom").Str("userId", userId).Print();
  }
  void onRemoteUserLeaveRoom(const std::string& userId, int64_t reason) override {
    Line("onRemoteUserLeaveRoom").Str("userId", userId).Int("reason", reason).Print();
  }
  void onUserEnter(const std::string& userId) override { Line("onUserEnter").Str("userId", userId).Print(); }
  void onUserExit(const std::string& userId, int64_t reason) override {
    Line("onUserExit").Str("userId", userId).Int("reason", reason).Print();
  }
  void onUserVideoAvailable(const std::string& userId, bool available) override {
    Line("onUserVideoAvailable").Str("userId", userId).Bool("available", available).Print();
  }
  void onUserSubStreamAvailable(const std::string& userId, bool available) override {
    Line("onUserSubStreamAvailable").Str("userId", userId).Bool("available", available).Print();
  }
  void onUserAudioAvailable(const std::string& userId, bool available) override {
    Line("onUserAudioAvailable").Str("userId", userId).Bool("available", available).Print();
  }
  void onFirstVideoFrame(const std::string& userId, int64_t streamType, int32_t width, int32_t height) override {
    Line("onFirstVideoFrame").Str("userId", userId).Int("streamType", streamType).Int("width", width)
        .Int("height", height).Print();
  }
  void onFirstAudioFrame(const std::string& userId) override {
    Line("onFirstAudioFrame").Str("userId", userId).Print();
  }
  void onSendFirstLocalAudioFrame() override { Line("onSendFirstLocalAudioFrame").Print(); }
  void onSendFirstLocalVideoFrame(int64_t streamType) override {
    Line("onSendFirstLocalVideoFrame").Int("streamType", streamType).Print();
  }
  void onRemoteVideoStatusUpdated(const std::string& userId, int64_t streamType, int64_t status, int64_t reason,
                                  const json::Object&) override {
    Line("onRemoteVideoStatusUpdated").Str("userId", userId).Int("streamType", streamType).Int("status", status)
        .Int("reason", reason).Print();
  }
  void onNetworkQuality(std::shared_ptr<kivo::api::KIVOQualityInfo> local,
                        const std::vector<std::shared_ptr<kivo::api::KIVOQualityInfo>>& remote) override {
    std::string list = "[";
    for (const auto& q : remote) {
      if (!q) continue;
      if (list.size() > 1) list += ",";
      list += "{\"userId\":" + Quote(q->userId.value_or("")) + ",\"quality\":" + std::to_string(q->quality) + "}";
    }
    Line("onNetworkQuality").Int("quality", local ? local->quality : 0).Raw("remote", list + "]").Print();
  }
  void onStatistics(std::shared_ptr<kivo::api::KIVOStatistics> statistics) override {
    std::string list = "[";
    if (statistics) {
      for (const auto& r : statistics->remoteStatistics) {
        if (!r) continue;
        if (list.size() > 1) list += ",";
        list += "{\"userId\":" + Quote(r->userId.value_or("")) +
                ",\"audioSampleRate\":" + std::to_string(r->audioSampleRate) +
                ",\"streamType\":" + std::to_string(r->streamType) +
                ",\"frameRate\":" + std::to_string(r->frameRate) + "}";
      }
    }
    Line("onStatistics").Raw("remote", list + "]").Print();
  }
  void onConnectionLost() override { Line("onConnectionLost").Print(); }
  void onTryToReconnect() override { Line("onTryToReconnect").Print(); }
  void onConnectionRecovery() override { Line("onConnectionRecovery").Print(); }
  void onMicDidReady() override { Line("onMicDidReady").Print(); }
  void onCameraDidReady() override { Line("onCameraDidReady").Print(); }
  void onUserVoiceVolume(const std::vector<std::shared_ptr<kivo::api::KIVOVolumeInfo>>& volumes,
                         int64_t total) override {
    std::string list = "[";
    for (const auto& v : volumes) {
      if (!v) continue;
      if (list.size() > 1) list += ",";
      list += "{\"userId\":" + Quote(v->userId.value_or("")) + ",\"volume\":" + std::to_string(v->volume) + "}";
    }
    Line("onUserVoiceVolume").Int("totalVolume", total).Raw("volumes", list + "]").Print();
  }
  void onAudioRouteChanged(int64_t route, int64_t fromRoute) override {
    Line("onAudioRouteChanged").Int("route", route).Int("fromRoute", fromRoute).Print();
  }
  void onRecvCustomCmdMsgUserId(const std::string& userId, int64_t cmdID, uint32_t seq,
                                const std::vector<uint8_t>& message) override {
    Line("onRecvCustomCmdMsgUserId").Str("userId", userId).Int("cmdID", cmdID).Int("seq", seq)
        .Str("message", std::string(message.begin(), message.end())).Print();
  }
  void onMissCustomCmdMsgUserId(const std::string& userId, int64_t cmdID, int64_t errCode,
                                int64_t missed) override {
    Line("onMissCustomCmdMsgUserId").Str("userId", userId).Int("cmdID", cmdID).Int("errCode", errCode)
        .Int("missed", missed).Print();
  }
  void onRecvSEIMsg(const std::string& userId, const std::vector<uint8_t>& message) override {
    Line("onRecvSEIMsg").Str("userId", userId).Str("message", std::string(message.begin(), message.end())).Print();
  }

  // Waits up to `timeout` for onExitRoom.
  bool WaitExited(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return exited_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool exited_ = false;
};

struct Options {
  uint32_t room = 0;
  std::string strRoom;
  std::string user;
  uint32_t appId = 1400000001;
  int64_t scene = 2;
  int64_t role = 20;
  std::string envFile;
  std::string dataRoot;
  std::string micWav;
  double micTone = 0;
  std::string speakerWav;
  int64_t audioBeforeEnter = 0;  // quality; 0: local audio waits for a command
  bool ans = true;
  bool aec = true;
  std::string cameraY4m;
};

bool ParseNumber(const std::string& text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  return !text.empty() && end && *end == '\0';
}

bool Parse(int argc, char** argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (i + 1 >= argc) {
      *error = "missing value for " + key;
      return false;
    }
    const std::string value = argv[++i];
    double number = 0;
    const bool numeric = ParseNumber(value, &number);
    if (key == "--room" && numeric && number > 0) {
      o->room = static_cast<uint32_t>(number);
    } else if (key == "--str-room" && !value.empty()) {
      o->strRoom = value;
    } else if (key == "--user") {
      o->user = value;
    } else if (key == "--user-json") {
      const json::Value list = json::Deserialize("[" + value + "]");
      const json::Array items = list.ToArray();
      if (items.size() != 1 || items[0].GetType() != json::StringVal) {
        *error = "--user-json takes one JSON string";
        return false;
      }
      o->user = items[0].ToString();
    } else if (key == "--app-id" && numeric) {
      o->appId = static_cast<uint32_t>(number);
    } else if (key == "--scene" && numeric) {
      o->scene = static_cast<int64_t>(number);
    } else if (key == "--role" && numeric) {
      o->role = static_cast<int64_t>(number);
    } else if (key == "--env-file") {
      o->envFile = value;
    } else if (key == "--data-root") {
      o->dataRoot = value;
    } else if (key == "--mic-wav") {
      o->micWav = value;
    } else if (key == "--mic-tone" && numeric && number > 0) {
      o->micTone = number;
    } else if (key == "--speaker-wav") {
      o->speakerWav = value;
    } else if (key == "--ans" && (value == "0" || value == "1")) {
      o->ans = value == "1";
    } else if (key == "--aec" && (value == "0" || value == "1")) {
      o->aec = value == "1";
    } else if (key == "--camera-y4m") {
      o->cameraY4m = value;
    } else if (key == "--audio-before-enter" && numeric && number > 0) {
      o->audioBeforeEnter = static_cast<int64_t>(number);
    } else {
      *error = "bad option " + key + " " + value;
      return false;
    }
  }
  if ((o->room == 0 && o->strRoom.empty()) || o->user.empty()) {
    *error = "--room and --user are required (or --str-room, --user-json)";
    return false;
  }
  return true;
}

bool SetUpDevice(const Options& o, std::string* error) {
  auto& card = kivo::platform::VirtualAudioHardware::Instance();
  if (!o.micWav.empty()) {
    if (card.SetMicrophoneWav(o.micWav, kivo::platform::MicEndMode::kLoop) != 0) {
      *error = "cannot read microphone file " + o.micWav;
      return false;
    }
  } else if (o.micTone > 0) {
    kivo::platform::MicGeneratorConfig tone;
    tone.kind = kivo::platform::MicGeneratorConfig::Kind::kSine;
    tone.hz = o.micTone;
    card.SetMicrophoneGenerator(tone);
  } else {
    card.SetMicrophoneSilence();
  }
  if (!o.speakerWav.empty()) {
    if (!card.SetSpeakerWav(o.speakerWav)) {
      *error = "cannot write speaker file " + o.speakerWav;
      return false;
    }
  } else {
    card.SetSpeakerNowhere();
  }
  if (!o.cameraY4m.empty() && !kivo::platform::VirtualCamera::UseY4mFile(o.cameraY4m)) {
    *error = "cannot read camera file " + o.cameraY4m;
    return false;
  }
  return true;
}

bool SetUpEnvironment(const Options& o, std::string* error) {
  if (!o.dataRoot.empty()) kivo::platform::SetDataRoot(o.dataRoot);
  if (o.envFile.empty()) return true;
  std::ifstream in(o.envFile);
  if (!in) {
    *error = "cannot read environment file " + o.envFile;
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  zvmorvik::ZVGlobalEnvConfig::setGlobalEnv("default");
  if (zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(text.c_str()) != 0) {
    *error = "environment file refused " + o.envFile;
    return false;
  }
  return true;
}

// The views the program shows: its local preview and one view per remote
// user and stream, in portrait at the default encode size.
class Views {
 public:
  using View = std::shared_ptr<kivo::api::KIVOView>;
  static View Make() { return std::make_shared<kivo::api::KIVOView>(kivo::platform::CGRectMake(0, 0, 368, 640)); }
  View Local() {
    if (!local_) local_ = Make();
    return local_;
  }
  View Remote(const std::string& key) {
    View& view = remote_[key];
    if (!view) {
      view = Make();
      if (first_.empty()) first_ = key;
    }
    return view;
  }
  // The remote view of `key` ("" for the first one started), or null.
  View Find(const std::string& key) const {
    auto it = remote_.find(key.empty() ? first_ : key);
    return it == remote_.end() ? nullptr : it->second;
  }

 private:
  View local_;
  std::map<std::string, View> remote_;
  std::string first_;
};

// Writes what `view`'s render view drew last as a PNG.
void Snapshot(const Views::View& view, const std::string& path) {
  std::shared_ptr<const zvmorvik::ZVCImage> picture;
  if (view) {
    for (const auto& child : view->subviews()) {
      if (auto contents = child->layerContents()) picture = contents;
    }
  }
  const bool ok = picture && zvmorvik::ZVWritePNG(*picture, path);
  Line("snapshot").Str("file", path).Bool("ok", ok).Int("width", picture ? picture->width : 0)
      .Int("height", picture ? picture->height : 0).Print();
}

bool ParseInt(const std::string& text, int64_t* out) {
  double number = 0;
  if (!ParseNumber(text, &number)) return false;
  *out = static_cast<int64_t>(number);
  return true;
}

// The video commands; false when `command` is none of them or its
// arguments are wrong.
bool RunVideoCommand(const std::string& command, const std::vector<std::string>& args, KIVOCloud& cloud,
                     Views& views) {
  const size_t n = args.size();
  const bool sub = n == 2 && args[1] == "sub";
  if (command == "startLocalPreview" && n == 0) {
    cloud.startLocalPreview(true, views.Local());
  } else if (command == "stopLocalPreview" && n == 0) {
    cloud.stopLocalPreview();
  } else if (command == "muteLocalVideo" && n == 1 && (args[0] == "0" || args[0] == "1")) {
    cloud.muteLocalVideo(args[0] == "1");
  } else if (command == "startRemoteView" && (n == 1 || sub)) {
    cloud.startRemoteView(args[0], sub ? 2 : 0, views.Remote(args[0] + (sub ? "/sub" : "")));
  } else if (command == "stopRemoteView" && (n == 1 || sub)) {
    cloud.stopRemoteView(args[0], sub ? 2 : 0);
  } else if (command == "muteRemoteVideoStream" && n == 3 && (args[2] == "0" || args[2] == "1")) {
    int64_t type = 0;
    if (!ParseInt(args[1], &type)) return false;
    cloud.muteRemoteVideoStream(args[0], type, args[2] == "1");
  } else if (command == "setRemoteViewFillMode" && n == 2 && (args[1] == "0" || args[1] == "1")) {
    cloud.setRemoteViewFillMode(args[0], args[1] == "1" ? 1 : 0);
  } else if (command == "setVideoEncoderParam" && (n == 3 || n == 4)) {
    auto param = std::make_shared<kivo::api::KIVOVideoEncParam>();
    int64_t resolution = 0, fps = 0, bitrate = 0, resMode = param->resMode;
    if (!ParseInt(args[0], &resolution) || !ParseInt(args[1], &fps) || !ParseInt(args[2], &bitrate)) return false;
    if (n == 4 && !ParseInt(args[3], &resMode)) return false;
    param->resMode = resMode;
    param->videoResolution = resolution;
    param->videoFps = static_cast<int32_t>(fps);
    param->videoBitrate = static_cast<int32_t>(bitrate);
    cloud.setVideoEncoderParam(param);
  } else if (command == "snapshot" && n >= 1 && n <= 3 && (n < 3 || args[2] == "sub")) {
    Snapshot(views.Find(n >= 2 ? args[1] + (n == 3 ? "/sub" : "") : ""), args[0]);
  } else {
    return false;
  }
  return true;
}

// Runs one command line; false for "quit".
bool RunCommand(const std::string& line, KIVOCloud& cloud, Views& views) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  std::vector<std::string> args;
  for (std::string word; in >> word;) args.push_back(word);
  const bool hasArg = !args.empty();
  const std::string arg = hasArg ? args[0] : "";
  double number = 0;
  const bool numeric = args.size() == 1 && ParseNumber(arg, &number);
  if (command.empty()) return true;
  if (command == "startLocalAudio" && !hasArg) {
    cloud.startLocalAudio();
  } else if (command == "startLocalAudio" && numeric) {
    cloud.startLocalAudio(static_cast<int64_t>(number));
  } else if (command == "stopLocalAudio" && !hasArg) {
    cloud.stopLocalAudio();
  } else if (command == "muteLocalAudio" && args.size() == 1 && (arg == "0" || arg == "1")) {
    cloud.muteLocalAudio(arg == "1");
  } else if (command == "exitRoom" && !hasArg) {
    cloud.exitRoom();
  } else if (command == "quit" && !hasArg) {
    return false;
  } else if (!RunVideoCommand(command, args, cloud, views)) {
    Line("badCommand").Str("line", line).Print();
    return true;
  }
  Line("command").Str("line", line).Print();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!Parse(argc, argv, &options, &error) || !SetUpEnvironment(options, &error) ||
      !SetUpDevice(options, &error)) {
    Line("startFailed").Str("message", error).Print();
    return 2;
  }

  auto host = std::make_shared<PrintingHost>();
  auto queue = kivo::platform::DispatchQueue::Create("RoomPeerHost");
  auto cloud = KIVOCloud::sharedInstance();
  cloud->setDelegateQueue(queue);
  cloud->setDelegate(host);
  if (!options.ans) zvmorvik::audio::AudioEngine::GetInstance()->SetSoftANS(0);
  if (!options.aec) zvmorvik::audio::AudioEngine::GetInstance()->SetSoftAEC(0);
  auto params = std::make_shared<kivo::api::KIVOParams>();
  params->sdkAppId = options.appId;
  params->userId = options.user;
  params->userSig = "signature-of-" + options.user;
  params->roomId = options.room;
  if (!options.strRoom.empty()) params->strRoomId = options.strRoom;
  params->role = options.role;
  if (options.audioBeforeEnter > 0) cloud->startLocalAudio(options.audioBeforeEnter);
  cloud->enterRoom(params, options.scene);

  Views views;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!RunCommand(line, *cloud, views)) break;
  }

  cloud->exitRoom();
  host->WaitExited(std::chrono::seconds(3));
  const auto coreLoops = kivo::test::RoomCoreLoops();
  KIVOCloud::destroySharedIntance();
  queue->Sync([] {}).wait();
  kivo::test::WaitRoomCoreLoopsGone(coreLoops, std::chrono::seconds(10));
  kivo::platform::VirtualAudioHardware::Instance().Close();
  Line("quit").Print();
  return 0;
}
