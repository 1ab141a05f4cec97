// No experimental command outlives the room object that took it: every
// command the room object's and the sub room's experimental entry points
// dispatch (read from the dispatching code, with the JSON keys each
// handler reads) is sent to one object with every key set (before entering,
// after exitRoom and in a real room of the local room service; through a
// sub room also in the sub room's own room, the sub room then destroyed
// with or without destroySubCloud), the object is destroyed, and the
// process-wide state the next object runs on (audio engine, device, packet
// writer) must read as it did on a fresh object.
// Only what is process-wide by design may stay, and each such command says
// why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api/kivo_cloud_handover_fixture.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_room_core.h"
#include "api/source_text.h"
#include "audio/effects/music/audio_bgm_manager.h"
#include "room/kivo_network.h"
#include "signaling/env/kivo_env.h"
#include "transport/kivo_sei_message.h"
#include "transport/udt_pack_helper.h"
#include "video/codec/zv_codec_data_processing_callback.h"

namespace kivo::api {
namespace {

using kivo::test::AllUsers;
using kivo::test::BracedBlock;
using kivo::test::HandoverEngine;
using kivo::test::SourceText;
using kivo::test::WithoutComments;

// ---- What the entry points dispatch, read from their code ----------------

// The first group of every match of `re` in `text`.
std::set<std::string> FirstGroups(const std::string& text, const std::regex& re) {
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    found.insert((*it)[1].str());
  }
  return found;
}

const std::regex& QuotedName() {
  static const std::regex quoted(R"re("(\w+)")re");
  return quoted;
}

// The JSON keys a handler's text reads from its parameter object.
std::set<std::string> KeysIn(const std::string& text) {
  std::set<std::string> keys;
  const std::regex readers[] = {
      std::regex(R"re((?:numberParam|textParam|realParam|member)\(\s*(?:r\.)?params\s*,\s*"(\w+)")re"),
      std::regex(R"re(require(?:Number|Text)\(\s*self\s*,\s*r\s*,\s*(?:\w+|"\w+")\s*,\s*"(\w+)"\s*\))re"),
      std::regex(R"re(withFlag\(\s*self\s*,\s*r\s*,\s*"\w+"\s*,\s*"(\w+)")re"),
      std::regex(R"re(jsonParams\["(\w+)"\])re"),
  };
  for (const std::regex& reader : readers) keys.merge(FirstGroups(text, reader));
  // Keys read in a loop over a named list.
  for (const std::string& names : FirstGroups(text, std::regex(R"re(keys\[\d+\]\s*=\s*\{([^}]*)\})re"))) {
    keys.merge(FirstGroups(names, QuotedName()));
  }
  return keys;
}

// The bodies of the room objects' handlers that take the parameter object,
// by name, from every source of the api folder.
std::map<std::string, std::string> ParameterHandlers() {
  std::map<std::string, std::string> bodies;
  const std::regex head(R"re((?:KIVOCloudImpl|KIVOSubCloud)::(\w+)\(const json::Object& params\)[^{;]*\{)re");
  for (const auto& entry : std::filesystem::directory_iterator(KIVO_TESTS_SOURCE_DIR "/../src/api")) {
    if (entry.path().extension() != ".cc") continue;
    const std::string code = WithoutComments(SourceText("api/" + entry.path().filename().string()));
    for (auto it = std::sregex_iterator(code.begin(), code.end(), head); it != std::sregex_iterator(); ++it) {
      bodies[(*it)[1].str()] += BracedBlock(code, static_cast<size_t>(it->position(0) + it->length(0) - 1));
    }
  }
  return bodies;
}

// The keys of one handler's text, with those of the handlers it hands the
// parameter object to.
std::set<std::string> HandlerKeys(const std::string& text, const std::map<std::string, std::string>& handlers) {
  std::set<std::string> keys = KeysIn(text);
  for (const std::string& name : FirstGroups(text, std::regex(R"re((\w+)\(\s*(?:r\.|request->)?params\s*\))re"))) {
    const auto handler = handlers.find(name);
    if (handler == handlers.end()) continue;
    for (const std::string& key : KeysIn(handler->second)) keys.insert(key);
  }
  return keys;
}

// Splits `code` at each match of `start` (its first group the command) and
// gives each command the text up to the next one.
std::map<std::string, std::string> CommandTexts(const std::string& code, const std::regex& start) {
  std::map<std::string, std::string> texts;
  std::vector<std::pair<std::string, size_t>> at;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), start); it != std::sregex_iterator(); ++it) {
    at.emplace_back((*it)[1].str(), static_cast<size_t>(it->position(0)));
  }
  for (size_t i = 0; i < at.size(); ++i) {
    const size_t end = i + 1 < at.size() ? at[i + 1].second : code.size();
    texts[at[i].first] += code.substr(at[i].second, end - at[i].second);
  }
  return texts;
}

// The braced list that follows `marker` in `code`; empty, with a failure,
// when the marker is gone.
std::string ListAfter(const std::string& code, const std::string& marker) {
  const size_t at = code.find(marker);
  EXPECT_NE(std::string::npos, at) << "\"" << marker << "\" was not found";
  return at == std::string::npos ? std::string() : BracedBlock(code, code.find('{', at));
}

// Command → keys its handler reads, for the main room object.
std::map<std::string, std::set<std::string>> MainCommands() {
  const auto handlers = ParameterHandlers();
  const std::string code = WithoutComments(SourceText("api/kivo_cloud_experimental.cc"));
  std::map<std::string, std::set<std::string>> commands;
  const std::string operations = ListAfter(code, "kExperimentalOperations[] = {");
  for (const auto& [api, text] : CommandTexts(operations, std::regex(R"re(\{"(\w+)",)re"))) {
    commands[api] = HandlerKeys(text, handlers);
  }
  // Names the entry point answers itself, before the table.
  for (const std::string& api : FirstGroups(code, std::regex(R"re(api == "(\w+)")re"))) {
    const auto handler = handlers.find(api);
    commands[api] = handler == handlers.end() ? std::set<std::string>() : KeysIn(handler->second);
  }
  return commands;
}

// The same for the sub room's entry point: its ignored names and its chain
// of names it handles.
std::map<std::string, std::set<std::string>> SubCommands() {
  const auto handlers = ParameterHandlers();
  const std::string code = WithoutComments(SourceText("api/kivo_sub_cloud_experimental.cc"));
  std::map<std::string, std::set<std::string>> commands;
  for (const std::string& api : FirstGroups(ListAfter(code, "kIgnoredApis[] = {"), QuotedName())) commands[api];
  for (const auto& [api, text] : CommandTexts(code, std::regex(R"re(api == "(\w+)")re"))) {
    commands[api] = HandlerKeys(text, handlers);
  }
  return commands;
}

// ---- What the next object runs on -----------------------------------------

// Process-wide state a command could leave behind, read where it takes
// effect.
struct Reading {
  const char* name;
  std::function<int64_t()> read;
};


constexpr const char* kKeepPlayout = "playout kept for the mixed-play callback";
constexpr const char* kCacheBounds = "remote users' custom cache bounds";
constexpr const char* kEncoder = "speech encoder (rate, channels, bit rate)";
constexpr const char* kEncoderRate = "encoder sample rate";
constexpr const char* kVolumeType = "system volume type";
constexpr const char* kLowLatency = "low latency mode";
constexpr const char* kSeiType = "SEI payload type";
constexpr const char* kPacketMark = "custom-encryption packet mark";

const Reading kReadings[] = {
    {kKeepPlayout, [] { return int64_t{HandoverEngine()->keeps_playout_for_mixed_callback()}; }},
    {kCacheBounds, [] { return int64_t{AllUsers().custom_min_cache_ms} * 100000 + AllUsers().custom_max_cache_ms; }},
    {"remote users' jitter acceleration", [] { return int64_t{AllUsers().accelerate}; }},
    {"mute of every remote user", [] { return int64_t{AllUsers().mute_all}; }},
    {"remote volume evaluation", [] { return int64_t{AllUsers().volume_evaluation}; }},
    {kEncoder, kivo::test::EncoderKey},
    {kEncoderRate, [] { return static_cast<int64_t>(HandoverEngine()->GetEncoderSampleRate()); }},
    {kVolumeType, [] { return static_cast<int64_t>(HandoverEngine()->GetSystemVolumeTypeForTesting()); }},
    {kLowLatency, [] { return int64_t{HandoverEngine()->low_latency_mode()}; }},
    {"playout volume", [] { return int64_t{HandoverEngine()->GetMixingPlayoutVolume()}; }},
    {"capture volume", [] { return int64_t{HandoverEngine()->GetSoftwareCaptureVolume()}; }},
    {"microphone", [] { return int64_t{HandoverEngine()->local_audio_started()}; }},
    {"custom capture", [] { return int64_t{HandoverEngine()->custom_capture_enabled()}; }},
    {"custom rendering", [] { return int64_t{HandoverEngine()->custom_rendering_enabled()}; }},
    {"ear monitoring", [] { return int64_t{HandoverEngine()->ear_monitoring_enabled()}; }},
    {"play route", [] { return static_cast<int64_t>(HandoverEngine()->play_route()); }},
    {"publish mute", [] { return int64_t{HandoverEngine()->GetLocalAudioStream()->GetPublishMuteForTesting()}; }},
    {"volume of new music", [] { return int64_t{zvmorvik::audio::AudioBGMManager::GetInstance()->GetAllVolume()}; }},
    {kSeiType, [] { return int64_t{zvmorvik::SEI_MSG_PAYLOAD_ID.load()}; }},
    {kPacketMark, [] { return int64_t{zvmorvik::KIVOCustomUdtTlvHead::enableCustomEncryption.load()}; }},
};

std::map<std::string, int64_t> ProcessState() {
  std::map<std::string, int64_t> state;
  for (const Reading& r : kReadings) state[r.name] = r.read();
  return state;
}

// ---- The commands ---------------------------------------------------------

// A host's listener, alive for the whole process (the experimental form
// takes its address).
morvik::IZVMorvikEncodedDataProcessingListener& HostListener() {
  static auto* listener = new morvik::IZVMorvikEncodedDataProcessingListener();
  return *listener;
}

std::string ListenerParams() {
  return R"({"listener":)" + std::to_string(reinterpret_cast<uintptr_t>(&HostListener())) + "}";
}

// One command: its parameters (every key its handler reads), where it
// takes effect when that is process-wide state the test reads (`reaches`),
// and why it starts fresh in the next object, or why the state it reaches
// is process-wide by design (`stays`, sent back to `restore` after the
// check).
struct Command {
  std::string api;
  std::string params;
  const char* why;
  std::vector<std::string> reaches;
  std::vector<std::string> stays;
  std::string restore;
};

constexpr const char* kEngine = "the room object's setting in the audio engine, reset when the object is destroyed";
constexpr const char* kOwn = "kept by the room object";
constexpr const char* kOwnCore = "kept by the object's own room core";
constexpr const char* kOwnCapture = "the object's own capture and encoder";
constexpr const char* kOwnMembers = "the object's own member records";
constexpr const char* kAction = "an action, not a setting";
constexpr const char* kDeviceSwitch =
    "the audio device's processing strategy, reset by the device's clean "
    "(AudioDeviceSettingsStartFreshInTheNextObject)";
constexpr const char* kSeiWhy =
    "process-wide by design: one SEI payload type for every room core's writer and reader";
constexpr const char* kListenerWhy =
    "the object's own room core holds the listener; the packet mark it turns on ends with that core";
constexpr const char* kNoEffect = "accepted with no effect";

std::vector<Command> MainCommandTable() {
  const std::string env = R"({"env":)" + std::to_string(zvmorvik::KIVOEnv::currentEnv()) + "}";
  return {
      {"enableHevcEncode", R"({"enable":1})", kOwnCapture, {}, {}, ""},
      {"enableBlackStream", R"({"enable":1,"width":320,"height":240})", kOwnCapture, {}, {}, ""},
      {"setSEIPayloadType", R"({"payloadType":5})", kSeiWhy, {kSeiType}, {kSeiType}, R"({"payloadType":243})"},
      {"setCustomRenderMode", R"({"mode":1})", kOwnCapture, {}, {}, ""},
      {"setVideoEncodeParamEx",
       R"({"videoWidth":640,"videoHeight":360,"videoFps":15,"videoBitrate":600,"streamType":0,)"
       R"("minVideoBitrate":300,"rcMethod":1,"minQP":10,"maxQP":40,"gop":2,"codecType":0})",
       kOwnCapture, {}, {}, ""},
      {"setLocalAudioMuteMode", R"({"mode":1})", "kept by the room object and its room core", {}, {}, ""},
      {"setAudioSampleRate", R"({"sampleRate":16000})", kEngine, {kEncoderRate}, {}, ""},
      {"muteRemoteAudioInSpeaker", R"({"userID":"bob","mute":1})", kOwnMembers, {}, {}, ""},
      {"enableAudioAEC", R"({"enable":0})", kDeviceSwitch, {}, {}, ""},
      {"enableAudioANS", R"({"enable":0})", kDeviceSwitch, {}, {}, ""},
      {"enableAudioAGC", R"({"enable":0})", kDeviceSwitch, {}, {}, ""},
      {"sendJsonCMD", R"({"jsonParam":{"cmd":"ping"}})", kAction, {}, {}, ""},
      {"updatePrivateMapKey", R"({"privateMapKey":"key"})", kOwnCore, {}, {}, ""},
      {"cameraPreviewOrientation", R"({"orientation":90})", kOwnCapture, {}, {}, ""},
      // The process's current environment, so the check changes nothing.
      {"setNetEnv", env, "class-level by design: the process's server environment", {}, {}, ""},
      {"setFramework", R"({"framework":5})", kOwn, {}, {}, ""},
      {"forceCallbackMixedPlayAudioFrame", R"({"enable":1})", kEngine, {kKeepPlayout}, {}, ""},
      {"setPerformanceMode", R"({"mode":2})", kOwnCore, {}, {}, ""},
      {"setHeartBeatTimeoutSec", R"({"timeoutSec":5})", kOwnCore, {}, {}, ""},
      {"setKeepAVCaptureOption", R"({"keepWhenEnterRoomFailed":1})", kOwn, {}, {}, ""},
      {"exitRoomWhenTerminate", R"({"enable":0})", kOwn, {}, {}, ""},
      {"SetAudioCacheParams", R"({"max_cache_time":800,"min_cache_time":300})", kEngine, {kCacheBounds}, {}, ""},
      {"setRoomType", R"({"type":1})", kOwn, {}, {}, ""},
      {"setAVSyncPlaySources", R"({"audioSourceUserID":"bob","videoSourceUserID":"bob"})", kOwnCore, {}, {}, ""},
      {"reportOnlineLog", R"({"level":1,"msg":"m","more_msg":"more"})", kAction, {}, {}, ""},
      // Zero addresses are refused, so nothing is installed here.
      {"setCustom3aImplement",
       R"({"Audio3aProcessorCreater":0,"Audio3aProcessorDestroyer":0,"Audio3aStrategyCreater":0,)"
       R"("Audio3aStrategyDestroyer":0})",
       "the audio device's 3A factory, process-wide by design", {}, {}, ""},
      {"checkDuplicateEnterRoom", R"({"check":1})", kOwn, {}, {}, ""},
      {"disableAutoCleanupMuteImage", R"({"disable":1})", kOwnCapture, {}, {}, ""},
      {"setAudioQualityEx",
       R"({"sampleRate":48000,"channel":2,"bitrate":128000,"encodeMode":1,"systemVolumeType":1})", kEngine,
       {kEncoder}, {}, ""},
      {"setExposureTargetBias", R"({"bias":0.5})", kOwnCapture, {}, {}, ""},
      {"setCaptureResolution", R"({"width":640,"height":480})", kOwnCapture, {}, {}, ""},
      {"enableRealtimeChorus", R"({"enable":1})", kEngine, {kLowLatency}, {}, ""},
      {"preloadMusic", R"({"musicId":7,"path":"/nonexistent/music.mp3"})",
       "music of the object's effect manager, stopped when the object is destroyed", {}, {}, ""},
      {"setAudioDeviceSwitchStrategy", "{}", kNoEffect, {}, {}, ""},
      {"setAudioCacheType", R"({"type":1})", kOwnCore, {}, {}, ""},
      {"setEncodedDataProcessingListener", ListenerParams(), kListenerWhy, {kPacketMark}, {}, ""},
  };
}

std::vector<Command> SubCommandTable() {
  constexpr const char* kIgnored = "accepted with no effect by a sub room (the main object owns capture)";
  std::vector<Command> commands = {
      {"setSEIPayloadType", R"({"payloadType":5})", kSeiWhy, {kSeiType}, {kSeiType}, R"({"payloadType":243})"},
      {"muteRemoteAudioInSpeaker", R"({"userID":"bob","mute":1})", kOwnMembers, {}, {}, ""},
      {"sendJsonCMD", R"({"jsonParam":{"cmd":"ping"}})", kAction, {}, {}, ""},
      {"updatePrivateMapKey", R"({"privateMapKey":"key"})", kOwnCore, {}, {}, ""},
      {"setRoomType", R"({"type":1})", "kept by the sub room", {}, {}, ""},
      {"checkDuplicateEnterRoom", R"({"check":1})", "kept by the sub room", {}, {}, ""},
      {"setFramework", R"({"framework":5,"appscene":1,"sdkappid":1400000001})",
       "the reports' device record, process-wide, written again by every enter", {}, {}, ""},
      {"setAudioCacheType", R"({"type":1})", kOwnCore, {}, {}, ""},
      {"enableBlackStream", R"({"enable":1,"width":320,"height":240})", "kept by the sub room", {}, {}, ""},
      {"setEncodedDataProcessingListener", ListenerParams(), kListenerWhy, {kPacketMark}, {}, ""},
  };
  for (const char* api : {"setCustomRenderMode", "setVideoEncodeParamEx", "setLocalAudioMuteMode",
                          "setAudioSampleRate", "enableAudioAEC", "enableAudioANS", "enableAudioAGC",
                          "keepCameraPreviewOrientation", "setNetEnv", "setKeepAVCaptureOption",
                          "setCaptureResolution"}) {
    commands.push_back({api, "{}", kIgnored, {}, {}, ""});
  }
  return commands;
}

// Every dispatched command is in `table` once, with every key its handler
// reads in its parameters, and the table names no command the code dropped.
void ExpectTableCoversTheCode(const std::map<std::string, std::set<std::string>>& dispatched,
                              const std::vector<Command>& table) {
  std::map<std::string, const Command*> listed;
  for (const Command& c : table) {
    EXPECT_EQ(0u, listed.count(c.api)) << c.api << " is listed twice";
    listed[c.api] = &c;
  }
  for (const auto& [api, keys] : dispatched) {
    const auto it = listed.find(api);
    if (it == listed.end()) {
      ADD_FAILURE() << api << ": say how it starts fresh in the next room object (or why it is process-wide)";
      continue;
    }
    for (const std::string& key : keys) {
      EXPECT_NE(std::string::npos, it->second->params.find("\"" + key + "\""))
          << api << " reads \"" << key << "\": give it in the command's parameters";
    }
  }
  for (const Command& c : table) {
    EXPECT_EQ(1u, dispatched.count(c.api)) << c.api << " is not dispatched (renamed or removed?)";
  }
}

TEST(HandoverCommandTable, CoversEveryCommandTheEntryPointsDispatchWithEveryKey) {
  const auto main = MainCommands();
  const auto sub = SubCommands();
  // The reading found the handlers' keys where they are read in each form.
  ASSERT_EQ((std::set<std::string>{"enable"}), main.at("forceCallbackMixedPlayAudioFrame"));
  ASSERT_GT(main.at("setVideoEncodeParamEx").count("videoWidth"), 0u);
  ASSERT_GT(main.at("setVideoEncodeParamEx").count("codecType"), 0u);
  ASSERT_GT(main.at("setEncodedDataProcessingListener").count("listener"), 0u);
  ASSERT_GT(main.at("sendJsonCMD").count("jsonParam"), 0u);
  ASSERT_GT(sub.at("setFramework").count("sdkappid"), 0u);
  ASSERT_GT(sub.count("keepCameraPreviewOrientation"), 0u);
  {
    SCOPED_TRACE("room object");
    ExpectTableCoversTheCode(main, MainCommandTable());
  }
  {
    SCOPED_TRACE("sub room");
    ExpectTableCoversTheCode(sub, SubCommandTable());
  }
}

// The room objects here run on real room cores, whose packet settings the
// next object's streams would use, and enter real rooms of the local room
// service.
class HandoverCommandTest : public HandoverInRoomTest {
 protected:
  // When the host sends the command.
  enum class When { kBeforeEntering, kAfterExitRoom, kInTheRoomThenLeft, kInTheRoomNotLeft };
  static const char* WhenText(When when) {
    switch (when) {
      case When::kBeforeEntering:
        return ", sent before entering";
      case When::kAfterExitRoom:
        return ", sent after exitRoom";
      case When::kInTheRoomThenLeft:
        return ", sent in the room, left then destroyed";
      case When::kInTheRoomNotLeft:
        return ", sent in the room, destroyed without leaving";
    }
    return "";
  }
  static bool InTheRoom(When when) { return when == When::kInTheRoomThenLeft || when == When::kInTheRoomNotLeft; }

  void SetUp() override {
    // The process-wide packet settings as a process starts with them.
    zvmorvik::SEI_MSG_PAYLOAD_ID.store(zvmorvik::kDefaultSEIPayloadType);
    zvmorvik::KIVOCustomUdtTlvHead::enableCustomEncryption.store(false);
    HandoverInRoomTest::SetUp();
    fresh_ = ProcessState();
  }

  // `c` sent to `target` when `when` says so, `target` gone (through `drop`:
  // a sub room leaves its main object in place), and the state compared with
  // a fresh object's.
  void send(const Command& c, KIVOCloudImpl& target) {
    target.callExperimentalAPI(R"({"api":")" + c.api + R"(","params":)" + c.params + "}");
    settleAll();
    const std::map<std::string, int64_t> set = ProcessState();
    for (const std::string& reading : c.reaches) {
      EXPECT_NE(fresh_.at(reading), set.at(reading)) << c.api << " did not reach " << reading;
    }
  }
  void expectFresh(const Command& c, const char* after) { expectAsBefore(c, fresh_, after); }
  void expectAsBefore(const Command& c, const std::map<std::string, int64_t>& before, const char* after) {
    const std::map<std::string, int64_t> next = ProcessState();
    for (const auto& [reading, value] : before) {
      if (std::find(c.stays.begin(), c.stays.end(), reading) != c.stays.end()) continue;
      EXPECT_EQ(value, next.at(reading)) << c.api << ": " << reading << " outlived " << after;
    }
  }
  // Puts back what is process-wide by design; what one command left behind
  // is its failure alone, not the next's.
  void restore(const Command& c) {
    if (!c.restore.empty()) {
      cloud_->callExperimentalAPI(R"({"api":")" + c.api + R"(","params":)" + c.restore + "}");
      settleAll();
    }
    fresh_ = ProcessState();
  }

  void expectFreshAfter(const Command& c, When when) {
    SCOPED_TRACE(c.api + " " + c.params + WhenText(when));
    if (when == When::kAfterExitRoom) {
      cloud_->exitRoom();
      settleAll();
    }
    if (InTheRoom(when)) {
      ASSERT_TRUE(enter(*cloud_, kMainRoom)) << "the object did not enter the room";
    }
    send(c, *cloud_);
    replaceObject(when != When::kAfterExitRoom && when != When::kInTheRoomNotLeft);
    expectFresh(c, "the object");
    restore(c);
  }

  // The same through a sub room, which goes before its main object: by
  // destroySubCloud or by the host letting it go; the state must read fresh
  // with the main object still there, in a next sub room and in the next
  // object.
  void expectFreshAfterSubRoom(const Command& c, bool inTheRoom, bool destroySubCloud) {
    SCOPED_TRACE(c.api + " " + c.params + " through a sub room" + (inTheRoom ? " in its room" : " before entering") +
                 (destroySubCloud ? ", destroySubCloud" : ", let go"));
    if (inTheRoom) {
      ASSERT_TRUE(enter(*cloud_, kMainRoom)) << "the object did not enter the room";
    }
    settleAll();
    // The main object's own state in its room (entering sets the room's
    // audio configuration).
    const std::map<std::string, int64_t> mainState = ProcessState();
    auto sub = std::static_pointer_cast<KIVOCloudImpl>(cloud_->createSubCloud());
    ASSERT_TRUE(sub);
    settleAll();
    if (inTheRoom) {
      ASSERT_TRUE(enter(*sub, kSubRoom)) << "the sub room did not enter its room";
    }
    send(c, *sub);
    if (destroySubCloud) cloud_->destroySubCloud(sub);
    sub.reset();
    settleAll();
    expectAsBefore(c, mainState, "the sub room");
    auto next = std::static_pointer_cast<KIVOCloudImpl>(cloud_->createSubCloud());
    ASSERT_TRUE(next);
    settleAll();
    if (inTheRoom) {
      ASSERT_TRUE(enter(*next, kSubRoom)) << "the next sub room did not enter its room";
    }
    expectAsBefore(c, mainState, "the sub room (next sub room)");
    cloud_->destroySubCloud(next);
    next.reset();
    replaceObject(true);
    expectFresh(c, "the object");
    restore(c);
  }

  static constexpr uint32_t kMainRoom = 6101;
  static constexpr uint32_t kSubRoom = 6102;
  std::map<std::string, int64_t> fresh_;
};

TEST_F(HandoverCommandTest, NoRoomObjectCommandOutlivesTheObject) {
  for (const Command& c : MainCommandTable()) {
    for (const When when : {When::kBeforeEntering, When::kAfterExitRoom}) expectFreshAfter(c, when);
  }
}

// Sent while the object is in a room of the local room service, where the
// room core acts on what it keeps (and answers go to the service).
TEST_F(HandoverCommandTest, NoRoomObjectCommandSentInARoomOutlivesTheObject) {
  for (const Command& c : MainCommandTable()) {
    for (const When when : {When::kInTheRoomThenLeft, When::kInTheRoomNotLeft}) expectFreshAfter(c, when);
  }
}

TEST_F(HandoverCommandTest, NoSubRoomCommandOutlivesTheSubRoomOrTheObject) {
  for (const Command& c : SubCommandTable()) {
    for (const bool inTheRoom : {false, true}) {
      for (const bool destroySubCloud : {true, false}) expectFreshAfterSubRoom(c, inTheRoom, destroySubCloud);
    }
  }
}

// The typed form of the listener setter turns the same process-wide mark on.
TEST_F(HandoverCommandTest, TheEncodedDataListenersPacketMarkEndsWithTheObject) {
  auto listener = std::make_shared<morvik::IZVMorvikEncodedDataProcessingListener>();
  for (const bool leave : {true, false}) {
    SCOPED_TRACE(leave ? "left then destroyed" : "destroyed without leaving");
    cloud_->setEncodedDataProcessingListener(listener);
    settleAll();
    ASSERT_TRUE(kivo::test::WaitUntil([] { return zvmorvik::KIVOCustomUdtTlvHead::enableCustomEncryption.load(); },
                                      kivo::test::kHandoverDeadline))
        << "the listener did not reach the room core";
    replaceObject(leave);
    EXPECT_FALSE(zvmorvik::KIVOCustomUdtTlvHead::enableCustomEncryption.load())
        << "the next object's packets would carry the previous object's custom-encryption mark";
  }
}

}  // namespace
}  // namespace kivo::api
