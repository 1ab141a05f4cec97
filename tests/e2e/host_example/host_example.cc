// host_example: a whole host program written against the one public include,
// api/kivo.h, and nothing else of the library; it links libkivo.so alone, so
// the build fails when a public type it uses stops linking (and, through
// public_surface.cc, when any public method a host may call stops compiling
// or linking). It reaches the room service named by the JSON its --env-file
// holds, enters a room (after using the device and audio-effect managers and
// checking what they answer), publishes its microphone (the WAV of
// --mic-wav), waits to hear the peer --peer (the peer's decoded PCM, its frequency
// measured by zero crossings), then runs video both ways: it sends eight
// colour bars as custom video, shows them in a local preview view and gets
// them back through a local render receiver, and shows the peer's video in a
// remote view and through a remote render receiver (the last pictures of both
// views go to --video-dir as local.png and remote.png). With --await-line 1
// it then waits for one line on standard input (the test's go-ahead, so the
// peer can look at its video first). It sends the peer a message, records the
// call to --record (an MP4) for --seconds while it measures each second of
// the peer it hears (tone and level, one "listened" line), leaves and shuts
// down. Each step
// prints one JSON line on standard output; the exit status is 0 only when
// every step succeeded.
//
//   host_example --env-file PATH --data-root DIR --room N --user ID --peer ID
//                --mic-wav PATH --record PATH.mp4 --video-dir DIR
//                [--seconds S] [--await-line 0|1] [--ans 0|1]
//   host_example --lifecycle DIR
//
// --lifecycle needs no room service: it re-creates the room object from
// inside a PCM callback and a delegate callback and after a storm of mute
// calls, and checks that the next object always comes and captures (see
// RunLifecycle).
//
// Threading: callbacks arrive on the program's delegate queue (the render
// receivers on the video threads) and only record what they saw under one
// lock; main() waits on a condition variable with a deadline for each step.
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/kivo.h"
#include "e2e/host_example/public_surface.h"

namespace {

using kivo::api::KIVOCloud;
constexpr auto kStepTimeout = std::chrono::seconds(25);
constexpr uint32_t kAppId = 1400000001;
constexpr int64_t kSceneVideoCall = 0;
// The custom video: I420, 15 pictures a second.
constexpr int kVideoWidth = 640;
constexpr int kVideoHeight = 360;
constexpr int kBars = 8;
constexpr auto kFramePeriod = std::chrono::milliseconds(66);
// Public numbers of the render receivers' and custom frames' formats.
constexpr int64_t kPixelI420 = 1;
constexpr int64_t kBufferBytes = 2;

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

// The bars in BT.601 video-range YUV, left to right: RGB away from the ends
// of the range.
std::array<std::array<int, 3>, kBars> BarsYuv() {
  constexpr int rgb[kBars][3] = {{200, 200, 200}, {200, 200, 40}, {40, 200, 200}, {40, 200, 40},
                                 {200, 40, 200},  {200, 40, 40},  {40, 40, 200},  {40, 40, 40}};
  std::array<std::array<int, 3>, kBars> yuv{};
  for (int i = 0; i < kBars; ++i) {
    const double r = rgb[i][0], g = rgb[i][1], b = rgb[i][2];
    yuv[i] = {static_cast<int>(std::lround(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255)),
              static_cast<int>(std::lround(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255)),
              static_cast<int>(std::lround(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255))};
  }
  return yuv;
}

// One I420 picture of the bars.
std::vector<uint8_t> BarsI420(int width, int height) {
  const auto yuv = BarsYuv();
  std::vector<uint8_t> data(static_cast<size_t>(width) * height * 3 / 2);
  uint8_t* y = data.data();
  uint8_t* u = y + static_cast<size_t>(width) * height;
  uint8_t* v = u + static_cast<size_t>(width / 2) * (height / 2);
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) y[static_cast<size_t>(row) * width + x] = static_cast<uint8_t>(yuv[x * kBars / width][0]);
  }
  for (int row = 0; row < height / 2; ++row) {
    for (int x = 0; x < width / 2; ++x) {
      const auto& bar = yuv[x * 2 * kBars / width];
      u[static_cast<size_t>(row) * (width / 2) + x] = static_cast<uint8_t>(bar[1]);
      v[static_cast<size_t>(row) * (width / 2) + x] = static_cast<uint8_t>(bar[2]);
    }
  }
  return data;
}

// Whether an I420 byte frame shows the bars: the mean luma of the middle
// of each bar (half its width, the middle rows) within 8 of the bar's.
bool BarsMatch(const kivo::api::KIVOVideoFrame& frame) {
  const int width = static_cast<int>(frame.width), height = static_cast<int>(frame.height);
  if (frame.pixelFormat != kPixelI420 || !frame.data || width < kBars * 4 || height < 10 ||
      frame.data->size() < static_cast<size_t>(width) * height) {
    return false;
  }
  const auto yuv = BarsYuv();
  const int barWidth = width / kBars;
  for (int bar = 0; bar < kBars; ++bar) {
    long sum = 0, n = 0;
    for (int row = height / 2 - 5; row < height / 2 + 5; ++row) {
      for (int x = bar * barWidth + barWidth / 4; x < (bar + 1) * barWidth - barWidth / 4; ++x, ++n) {
        sum += (*frame.data)[static_cast<size_t>(row) * width + x];
      }
    }
    if (std::abs(sum / n - yuv[bar][0]) > 8) return false;
  }
  return true;
}

// The render view the library inserted into `view` that holds a drawn
// picture (layerContents, writePNG), or null before one was drawn.
auto DrawnInto(const std::shared_ptr<kivo::api::KIVOView>& view) -> decltype(view->subviews())::value_type {
  for (const auto& child : view->subviews()) {
    if (child->layerContents()) return child;
  }
  return nullptr;
}

// What the callbacks saw.
class Host : public kivo::api::KIVOCloudDelegate,
             public kivo::api::KIVOAudioFrameDelegate,
             public kivo::api::KIVOVideoRenderDelegate,
             public kivo::api::ZVAudioEffectManagerDelegate,
             public kivo::api::ZVDeviceManagerDelegate {
 public:
  explicit Host(std::string peer) : peer_(std::move(peer)) {}

  void onEnterRoom(int64_t result) override { Set([&] { enterResult_ = result; }); }
  void onUserVideoAvailable(const std::string& userId, bool available) override {
    if (userId == peer_) Set([&] { peerVideo_ = available; });
  }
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
      if (listening_) Listen(samples, frames, static_cast<size_t>(frame.channels));
    });
  }
  // What one second of the peer's PCM held: its tone (zero crossings) and
  // its level (RMS).
  struct Second {
    int hz = 0;
    int rms = 0;
  };
  // While listening_, every full second of the peer is measured.
  bool listening_ = false;
  std::vector<Second> heard_;

  // The managers' receivers.
  void onSwitchVoiceEarMonitor(bool enable) override { Set([&] { earMonitor_.push_back(enable); }); }
  void onSwitchCamera(bool front) override { Set([&] { cameraSwitches_.push_back(front); }); }
  void onSetSystemVolumeType(int64_t type) override { Set([&] { volumeTypes_.push_back(type); }); }

  // Local (no user) and the peer's pictures handed to the render receiver.
  void onRenderVideoFrame(std::shared_ptr<kivo::api::KIVOVideoFrame> frame, std::optional<std::string> userId,
                          int64_t) override {
    if (!frame) return;
    const bool local = !userId.has_value();
    if (!local && *userId != peer_) return;
    const bool bars = local && BarsMatch(*frame);
    Set([&] {
      RenderSeen& seen = local ? localFrames_ : remoteFrames_;
      ++seen.count;
      seen.width = frame->width;
      seen.height = frame->height;
      seen.format = frame->pixelFormat;
      seen.bars = seen.bars || bars;
    });
  }

  // Waits until `ready` holds (false after the step's deadline).
  bool Wait(const std::function<bool()>& ready) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kStepTimeout, ready);
  }
  std::mutex& mutex() { return mutex_; }

  struct RenderSeen {
    int count = 0;
    uint32_t width = 0, height = 0;
    int64_t format = 0;
    bool bars = false;  // a picture that was the bars sent
  };
  std::optional<int64_t> enterResult_, exitReason_;
  bool peerVideo_ = false;
  RenderSeen localFrames_, remoteFrames_;
  std::optional<int32_t> recordBegin_, recordCode_;
  std::string recordPath_;
  std::vector<int16_t> peerPcm_;
  int64_t rate_ = 0;
  std::vector<bool> earMonitor_, cameraSwitches_;
  std::vector<int64_t> volumeTypes_;

 private:
  void Set(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change();
    }
    cv_.notify_all();
  }
  void Listen(const int16_t* samples, size_t frames, size_t channels) {
    for (size_t i = 0; i < frames; ++i) {
      const int16_t sample = samples[i * channels];
      crossings_ += (sample < 0) != (last_ < 0);
      energy_ += static_cast<double>(sample) * sample;
      last_ = sample;
      if (++count_ < static_cast<size_t>(rate_)) continue;
      heard_.push_back({static_cast<int>(crossings_ / 2), static_cast<int>(std::sqrt(energy_ / count_))});
      crossings_ = count_ = 0;
      energy_ = 0;
    }
  }
  const std::string peer_;
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t crossings_ = 0, count_ = 0;
  double energy_ = 0;
  int16_t last_ = 0;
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
  std::string envFile, dataRoot, user, peer, micWav, record, videoDir;
  uint32_t room = 0;
  int seconds = 2;
  bool awaitLine = false;
  bool ans = true;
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
    else if (key == "--video-dir") o->videoDir = value;
    else if (key == "--await-line") o->awaitLine = value == "1";
    else if (key == "--ans") o->ans = value != "0";
    else return false;
  }
  return !o->envFile.empty() && !o->dataRoot.empty() && o->room != 0 && !o->user.empty() && !o->peer.empty() &&
         !o->record.empty() && !o->videoDir.empty();
}

[[noreturn]] void Fail(const std::string& step) {
  Print("{\"event\":\"failed\",\"step\":" + Quoted(step) + "}");
  _exit(1);
}

// The device and audio-effect managers as a host uses them before a call:
// each command's answer, its receiver's notice and the queries that follow
// it. Prints one "managers" line with the microphone file's duration as
// the music player reads it; fails the step on a wrong answer.
void UseManagers(KIVOCloud& cloud, const std::shared_ptr<Host>& host, const std::string& micWav) {
  auto devices = cloud.getDeviceManager();
  auto effects = cloud.getAudioEffectManager();
  if (!devices || !effects) Fail("managers");
  devices->setDelegate(host);
  effects->setDelegate(host);

  if (devices->switchCamera(false) != 0 || devices->isFrontCamera()) Fail("switchCamera(back)");
  if (devices->switchCamera(true) != 0 || !devices->isFrontCamera()) Fail("switchCamera(front)");
  if (devices->setSystemVolumeType(0) != 0 || devices->setAudioRoute(0) != 0) Fail("device commands");
  if (!host->Wait([&] {
        return host->cameraSwitches_ == std::vector<bool>{false, true} && !host->volumeTypes_.empty();
      })) {
    Fail("device receiver");
  }

  // Voice settings that leave the published microphone as it is (no
  // reverb, no changer, full volume), and ear monitoring on and off again.
  effects->setVoiceReverbType(0);
  effects->setVoiceChangerType(0);
  effects->setVoiceVolume(100);
  effects->setVoiceEarMonitorVolume(100);
  effects->enableVoiceEarMonitor(true);
  effects->enableVoiceEarMonitor(false);
  if (!host->Wait([&] { return host->earMonitor_ == std::vector<bool>{true, false}; })) Fail("ear monitor receiver");

  if (effects->getMusicDurationInMS(std::nullopt) != -1) Fail("music duration without a path");
  const int64_t micMs = micWav.empty() ? -1 : effects->getMusicDurationInMS(micWav);
  Print("{\"event\":\"managers\",\"front\":" + std::string(devices->isFrontCamera() ? "true" : "false") +
        ",\"micWavMs\":" + std::to_string(micMs) + "}");
  devices->setDelegate({});
  effects->setDelegate({});
}

// ---- The room object's life (--lifecycle DIR) ----

// Destroys the shared object and asks for the next one from inside one
// callback; whether the handle it got is a live object (a destroyed or
// refused one answers every getter with 0).
class Recreating : public kivo::api::KIVOCloudDelegate, public std::enable_shared_from_this<Recreating> {
 public:
  void Recreate() {
    if (fired_.exchange(true)) return;
    KIVOCloud::destroySharedIntance();
    const bool live = KIVOCloud::sharedInstance()->getAudioCaptureVolume() == 100;
    std::lock_guard<std::mutex> lock(mutex_);
    live_ = live;
    cv_.notify_all();
  }
  // The answer, or nothing when the callback has not returned in time.
  std::optional<bool> Await() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, kStepTimeout, [&] { return live_.has_value(); });
    return live_;
  }
  void onEnterRoom(int64_t) override { Recreate(); }

 private:
  std::atomic<bool> fired_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<bool> live_;
};

class RecreatingFrames : public kivo::api::KIVOAudioFrameDelegate {
 public:
  explicit RecreatingFrames(std::shared_ptr<Recreating> r) : r_(std::move(r)) {}
  void onLocalProcessedAudioFrame(kivo::api::KIVOAudioFrame&) override {
    frames_.fetch_add(1);
    if (armed_.load()) r_->Recreate();
  }
  std::atomic<bool> armed_{true};
  std::atomic<int> frames_{0};

 private:
  std::shared_ptr<Recreating> r_;
};

// The next object from the program's own thread: live, and its microphone
// delivers processed frames.
void NextObjectPublishes(const std::string& after) {
  auto cloud = KIVOCloud::sharedInstance();
  auto frames = std::make_shared<RecreatingFrames>(std::make_shared<Recreating>());
  frames->armed_ = false;
  cloud->setAudioFrameDelegate(frames);
  cloud->startLocalAudio(1);
  const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
  while (frames->frames_.load() < 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool live = cloud->getAudioCaptureVolume() == 100;
  Print("{\"event\":\"next\",\"after\":" + Quoted(after) + ",\"live\":" + (live ? "true" : "false") +
        ",\"frames\":" + std::to_string(frames->frames_.load()) + "}");
  cloud->stopLocalAudio();
  cloud->setAudioFrameDelegate(nullptr);
  if (!live || frames->frames_.load() < 10) Fail("next object after " + after);
}

// Re-creates the room object from a PCM callback (refused, inert handle)
// and from a delegate-queue callback (made there), then after a storm of a
// million mute calls from eight threads; the next object made from this
// thread always comes and publishes. Two of these may run on one data
// folder at once.
[[noreturn]] void RunLifecycle(const std::string& dataRoot) {
  setenv("XDG_DATA_HOME", dataRoot.c_str(), 1);
  unsetenv("KIVO_MIC_WAV");
  unsetenv("KIVO_SPEAKER_WAV");
  KIVOCloud::setConsoleEnabled(false);
  const auto queue = kivo::platform::DispatchQueue::Create("HostLifecycle");
  {
    auto recreating = std::make_shared<Recreating>();
    auto frames = std::make_shared<RecreatingFrames>(recreating);
    auto cloud = KIVOCloud::sharedInstance();
    cloud->setDelegateQueue(queue);
    cloud->setAudioFrameDelegate(frames);
    cloud->startLocalAudio(1);
    cloud.reset();
    const std::optional<bool> live = recreating->Await();
    Print("{\"event\":\"recreate\",\"callback\":\"processed\",\"returned\":" +
          std::string(live ? "true" : "false") + ",\"live\":" + (live && *live ? "true" : "false") + "}");
    if (!live || *live) Fail("recreate from the processed PCM callback");
  }
  NextObjectPublishes("processed");
  {
    auto recreating = std::make_shared<Recreating>();
    auto cloud = KIVOCloud::sharedInstance();
    cloud->setDelegateQueue(queue);
    cloud->setDelegate(recreating);
    cloud->enterRoom(std::make_shared<kivo::api::KIVOParams>(), 0);  // refused: onEnterRoom(<0)
    cloud.reset();
    const std::optional<bool> live = recreating->Await();
    Print("{\"event\":\"recreate\",\"callback\":\"onEnterRoom\",\"returned\":" +
          std::string(live ? "true" : "false") + ",\"live\":" + (live && *live ? "true" : "false") + "}");
    if (!live || !*live) Fail("recreate from onEnterRoom");
  }
  NextObjectPublishes("onEnterRoom");
  {
    auto cloud = KIVOCloud::sharedInstance();
    cloud->startLocalAudio(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([cloud] {
        for (int i = 0; i < 125000; ++i) cloud->muteLocalAudio(true);
      });
    }
    for (auto& thread : threads) thread.join();
    cloud.reset();
    KIVOCloud::destroySharedIntance();
    Print("{\"event\":\"storm\",\"calls\":1000000}");
  }
  NextObjectPublishes("storm");
  KIVOCloud::destroySharedIntance();
  Print("{\"event\":\"done\"}");
  fflush(stdout);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--lifecycle") RunLifecycle(argv[2]);
  Options options;
  if (!Parse(argc, argv, &options)) {
    fprintf(stderr, "usage: host_example --env-file PATH --data-root DIR --room N --user ID --peer ID "
                    "--mic-wav PATH --record PATH.mp4 --video-dir DIR [--seconds S] [--await-line 0|1] "
                    "[--ans 0|1]\n");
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
  host_example::TouchPublicSurface();
  UseManagers(*cloud, host, options.micWav);

  // Enter and publish the microphone.
  auto params = std::make_shared<kivo::api::KIVOParams>();
  params->sdkAppId = kAppId;
  params->userId = options.user;
  params->userSig = "host-example-" + options.user;
  params->roomId = options.room;
  cloud->startLocalAudio(1);
  // The noise suppressor learns a steady test tone as noise within two
  // seconds; a test that listens for the tone through the call turns it off.
  if (!options.ans) cloud->callExperimentalAPI("{\"api\":\"enableAudioANS\",\"params\":{\"enable\":0}}");
  cloud->enterRoom(params, kSceneVideoCall);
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

  // Video both ways: the bars as custom video, shown in a local preview and
  // handed back to the local render receiver; the peer's video in a remote
  // view and through the remote render receiver.
  auto localView = std::make_shared<kivo::api::KIVOView>(kivo::platform::CGRectMake(0, 0, 320, 180));
  auto remoteView = std::make_shared<kivo::api::KIVOView>(kivo::platform::CGRectMake(0, 0, 320, 180));
  if (cloud->setLocalVideoRenderDelegate(host, kPixelI420, kBufferBytes) != 0 ||
      cloud->setRemoteVideoRenderDelegate(options.peer, host, kPixelI420, kBufferBytes) != 0) {
    Fail("render receivers");
  }
  // Landscape 640 x 360 (resolution 108, landscape mode), the bars' size.
  auto encoder = std::make_shared<kivo::api::KIVOVideoEncParam>();
  encoder->videoResolution = 108;
  encoder->resMode = 0;
  encoder->videoFps = 15;
  encoder->videoBitrate = 800;
  cloud->setVideoEncoderParam(encoder);
  cloud->enableCustomVideoCapture(true);
  cloud->startLocalPreview(true, localView);
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    const std::vector<uint8_t> bars = BarsI420(kVideoWidth, kVideoHeight);
    auto next = std::chrono::steady_clock::now();
    while (sending.load()) {
      auto frame = std::make_shared<kivo::api::KIVOVideoFrame>();
      frame->pixelFormat = kPixelI420;
      frame->bufferType = kBufferBytes;
      frame->data = bars;
      frame->width = kVideoWidth;
      frame->height = kVideoHeight;
      frame->timestamp = cloud->generateCustomPTS();
      cloud->sendCustomVideoData(frame);
      next += kFramePeriod;
      std::this_thread::sleep_until(next);
    }
  });
  if (!host->Wait([&] { return host->peerVideo_; })) Fail("peer video available");
  cloud->startRemoteView(options.peer, 0, remoteView);
  // Both views drawn and both receivers fed; the receivers' frames wake the
  // wait often enough to look at the views again.
  if (!host->Wait([&] {
        return host->localFrames_.bars && host->remoteFrames_.count >= 5 && DrawnInto(localView) &&
               DrawnInto(remoteView);
      })) {
    std::lock_guard<std::mutex> lock(host->mutex());
    Print("{\"event\":\"video\",\"localFrames\":" + std::to_string(host->localFrames_.count) +
          ",\"localWidth\":" + std::to_string(host->localFrames_.width) +
          ",\"localHeight\":" + std::to_string(host->localFrames_.height) +
          ",\"localFormat\":" + std::to_string(host->localFrames_.format) +
          ",\"remoteFrames\":" + std::to_string(host->remoteFrames_.count) +
          ",\"localDrawn\":" + (DrawnInto(localView) ? "true" : "false") +
          ",\"remoteDrawn\":" + (DrawnInto(remoteView) ? "true" : "false") + "}");
    Fail("video both ways");
  }
  {
    const std::string localPng = options.videoDir + "/local.png", remotePng = options.videoDir + "/remote.png";
    const auto local = DrawnInto(localView), remote = DrawnInto(remoteView);
    if (!local->writePNG(localPng) || !remote->writePNG(remotePng)) Fail("write the views");
    std::lock_guard<std::mutex> lock(host->mutex());
    Print("{\"event\":\"video\",\"localFrames\":" + std::to_string(host->localFrames_.count) +
          ",\"localWidth\":" + std::to_string(host->localFrames_.width) +
          ",\"localHeight\":" + std::to_string(host->localFrames_.height) +
          ",\"remoteFrames\":" + std::to_string(host->remoteFrames_.count) +
          ",\"remoteWidth\":" + std::to_string(host->remoteFrames_.width) +
          ",\"remoteHeight\":" + std::to_string(host->remoteFrames_.height) + ",\"local\":" + Quoted(localPng) +
          ",\"remote\":" + Quoted(remotePng) + "}");
  }
  if (options.awaitLine) {
    std::string line;
    std::getline(std::cin, line);
  }
  sending.store(false);
  sender.join();
  cloud->stopRemoteView(options.peer, 0);
  cloud->stopLocalPreview();
  cloud->enableCustomVideoCapture(false);
  cloud->setLocalVideoRenderDelegate(nullptr, kPixelI420, kBufferBytes);
  cloud->setRemoteVideoRenderDelegate(options.peer, nullptr, kPixelI420, kBufferBytes);
  Print("{\"event\":\"videoStopped\"}");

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
  {
    std::lock_guard<std::mutex> lock(host->mutex());
    host->listening_ = true;
  }
  std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
  {
    // Each second of the peer heard while recording: tone and level.
    std::lock_guard<std::mutex> lock(host->mutex());
    host->listening_ = false;
    std::string hz, rms;
    for (const Host::Second& second : host->heard_) {
      hz += (hz.empty() ? "" : ",") + std::to_string(second.hz);
      rms += (rms.empty() ? "" : ",") + std::to_string(second.rms);
    }
    Print("{\"event\":\"listened\",\"seconds\":" + std::to_string(host->heard_.size()) + ",\"hz\":[" + hz +
          "],\"rms\":[" + rms + "]}");
  }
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
