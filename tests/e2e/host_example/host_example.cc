// host_example: a whole host program written against the one public
// include, api/kivo.h, and nothing else of the library. It reaches the room
// service named by the JSON its --env-file holds, enters a room, publishes
// its microphone (the WAV of --mic-wav), waits to hear the peer --peer (the
// peer's decoded PCM, its frequency measured by zero crossings), sends the
// peer a message, records the call to --record (an MP4) for --seconds,
// leaves and shuts down. Each step prints one JSON line on standard output;
// the exit status is 0 only when every step succeeded.
//
//   host_example --env-file PATH --data-root DIR --room N --user ID --peer ID
//                --mic-wav PATH --record PATH.mp4 [--seconds S]
//
// Threading: callbacks arrive on the program's delegate queue and only
// record what they saw under one lock; main() waits on a condition
// variable with a deadline for each step.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/kivo.h"

namespace {

using kivo::api::KIVOCloud;
constexpr auto kStepTimeout = std::chrono::seconds(25);
constexpr uint32_t kAppId = 1400000001;
constexpr int64_t kSceneAudioCall = 2;

void Print(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  fprintf(stdout, "%s\n", line.c_str());
  fflush(stdout);
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out + "\"";
}

// What the callbacks saw.
class Host : public kivo::api::KIVOCloudDelegate, public kivo::api::KIVOAudioFrameDelegate {
 public:
  explicit Host(std::string peer) : peer_(std::move(peer)) {}

  void onEnterRoom(int64_t result) override { Set([&] { enterResult_ = result; }); }
  void onExitRoom(int64_t reason) override { Set([&] { exitReason_ = reason; }); }
  void onError(int32_t code, const std::string& message, const json::Object&) override {
    Print("{\"event\":\"error\",\"code\":" + std::to_string(code) + ",\"message\":" + Quoted(message) + "}");
  }
  void onLocalRecordBegin(int32_t code, const std::string&) override { Set([&] { recordBegin_ = code; }); }
  void onLocalRecordComplete(int32_t code, const std::string& path) override {
    Set([&] {
      recordCode_ = code;
      recordPath_ = path;
    });
  }
  // Decoded PCM of one remote user, first channel; one second of the peer is
  // enough to tell its tone.
  void onRemoteUserAudioFrame(kivo::api::KIVOAudioFrame& frame, const std::string& userId) override {
    if (userId != peer_ || frame.channels < 1) return;
    const auto* samples = reinterpret_cast<const int16_t*>(frame.data.data());
    const size_t frames = frame.data.size() / 2 / static_cast<size_t>(frame.channels);
    Set([&] {
      rate_ = frame.sampleRate;
      for (size_t i = 0; i < frames && peerPcm_.size() < static_cast<size_t>(rate_) * 2; ++i) {
        peerPcm_.push_back(samples[i * static_cast<size_t>(frame.channels)]);
      }
    });
  }

  // Waits until `ready` holds (false after the step's deadline).
  bool Wait(const std::function<bool()>& ready) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kStepTimeout, ready);
  }
  std::mutex& mutex() { return mutex_; }

  std::optional<int64_t> enterResult_, exitReason_;
  std::optional<int32_t> recordBegin_, recordCode_;
  std::string recordPath_;
  std::vector<int16_t> peerPcm_;
  int64_t rate_ = 0;

 private:
  void Set(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change();
    }
    cv_.notify_all();
  }
  const std::string peer_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

// The frequency of a steady tone from its zero crossings (the second of
// the two collected, past the start-up).
double ToneHz(const std::vector<int16_t>& pcm, int64_t rate) {
  if (rate <= 0 || pcm.size() < static_cast<size_t>(rate) * 2) return 0;
  size_t crossings = 0;
  for (size_t i = static_cast<size_t>(rate) + 1; i < pcm.size(); ++i) {
    crossings += (pcm[i - 1] < 0) != (pcm[i] < 0);
  }
  return crossings / 2.0;
}

struct Options {
  std::string envFile, dataRoot, user, peer, micWav, record;
  uint32_t room = 0;
  int seconds = 2;
};

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--env-file") o->envFile = value;
    else if (key == "--data-root") o->dataRoot = value;
    else if (key == "--room") o->room = static_cast<uint32_t>(std::stoul(value));
    else if (key == "--user") o->user = value;
    else if (key == "--peer") o->peer = value;
    else if (key == "--mic-wav") o->micWav = value;
    else if (key == "--record") o->record = value;
    else if (key == "--seconds") o->seconds = std::stoi(value);
    else return false;
  }
  return !o->envFile.empty() && !o->dataRoot.empty() && o->room != 0 && !o->user.empty() && !o->peer.empty() &&
         !o->record.empty();
}

[[noreturn]] void Fail(const std::string& step) {
  Print("{\"event\":\"failed\",\"step\":" + Quoted(step) + "}");
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, &options)) {
    fprintf(stderr, "usage: host_example --env-file PATH --data-root DIR --room N --user ID --peer ID "
                    "--mic-wav PATH --record PATH.mp4 [--seconds S]\n");
    return 2;
  }
  // Process-wide choices come first: the library's files, the sound card
  // (read when it is first used) and the room service.
  setenv("XDG_DATA_HOME", options.dataRoot.c_str(), 1);
  if (!options.micWav.empty()) setenv("KIVO_MIC_WAV", options.micWav.c_str(), 1);
  unsetenv("KIVO_SPEAKER_WAV");
  std::ifstream envIn(options.envFile);
  const std::string env((std::istreambuf_iterator<char>(envIn)), std::istreambuf_iterator<char>());
  if (kivo::api::ZVLiveBase::setGlobalEnv(env.c_str()) != 0) Fail("setGlobalEnv");
  KIVOCloud::setConsoleEnabled(false);

  auto host = std::make_shared<Host>(options.peer);
  auto cloud = KIVOCloud::sharedInstance();
  cloud->setDelegateQueue(kivo::platform::DispatchQueue::Create("HostExample"));
  cloud->setDelegate(host);
  cloud->setAudioFrameDelegate(host);

  // Enter and publish the microphone.
  auto params = std::make_shared<kivo::api::KIVOParams>();
  params->sdkAppId = kAppId;
  params->userId = options.user;
  params->userSig = "host-example-" + options.user;
  params->roomId = options.room;
  cloud->startLocalAudio(1);
  cloud->enterRoom(params, kSceneAudioCall);
  if (!host->Wait([&] { return host->enterResult_.has_value(); }) || *host->enterResult_ < 0) Fail("enterRoom");
  Print("{\"event\":\"entered\",\"ms\":" + std::to_string(*host->enterResult_) + "}");

  // Hear the peer.
  if (!host->Wait([&] { return host->rate_ > 0 && host->peerPcm_.size() >= static_cast<size_t>(host->rate_) * 2; })) {
    Fail("hear the peer");
  }
  {
    std::lock_guard<std::mutex> lock(host->mutex());
    Print("{\"event\":\"heard\",\"user\":" + Quoted(options.peer) +
          ",\"hz\":" + std::to_string(static_cast<int>(ToneHz(host->peerPcm_, host->rate_) + 0.5)) + "}");
  }

  // Send the peer a message.
  const std::string text = "hello from " + options.user;
  const bool sent = cloud->sendCustomCmdMsg(1, std::vector<uint8_t>(text.begin(), text.end()), true, true);
  Print(std::string("{\"event\":\"sent\",\"ok\":") + (sent ? "true" : "false") + "}");
  if (!sent) Fail("sendCustomCmdMsg");

  // Record the call.
  auto record = std::make_shared<kivo::api::KIVOLocalRecordingParams>();
  record->filePath = options.record;
  cloud->startLocalRecording(record);
  if (!host->Wait([&] { return host->recordBegin_.has_value(); }) || *host->recordBegin_ != 0) Fail("record begin");
  std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
  cloud->stopLocalRecording();
  if (!host->Wait([&] { return host->recordCode_.has_value(); })) Fail("record complete");
  Print("{\"event\":\"recorded\",\"code\":" + std::to_string(*host->recordCode_) +
        ",\"path\":" + Quoted(host->recordPath_) + "}");
  if (*host->recordCode_ != 0) Fail("record");

  // Leave, then shut down as kivo.h describes.
  cloud->exitRoom();
  if (!host->Wait([&] { return host->exitReason_.has_value(); })) Fail("exitRoom");
  Print("{\"event\":\"exited\",\"reason\":" + std::to_string(*host->exitReason_) + "}");
  cloud->setAudioFrameDelegate(nullptr);
  cloud.reset();
  KIVOCloud::destroySharedIntance();
  Print("{\"event\":\"done\"}");
  // The library's threads finish the release on their own and may outlive
  // main(): end without running static destructors under them.
  fflush(stdout);
  _exit(0);
}
