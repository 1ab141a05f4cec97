// Glass-to-glass video delay of a call on loopback: a sender party (this
// program started again with --sender, its own process, as a second room
// object needs) pushes 640 x 360 I420 pictures at 30 fps through custom
// capture into a room of the local room service, which runs inside this
// program; the receiving party, the room object of this process, watches
// the sender through a render delegate. Each picture carries the moment it
// was pushed: 16 bits of the machine's monotonic clock (ms), drawn as
// 32-pixel black and white blocks, once as they are and once inverted (a
// picture whose two copies disagree is not counted). The render delegate
// reads the mark back and takes the delay to its own monotonic clock, so
// the figure spans capture, preprocessing, encoding, pacing, the service,
// the jitter buffer, decoding and the hand-over to the renderer.
// Arg 0: video only; 1: the sender also speaks (a tone on its virtual
// microphone) and the receiver plays it, so the video waits for audio
// synchronisation as in a call.
// Counters (pictures of the last 20 of 30 s, once the start-up is over):
// "delay_median_ms", "delay_p95_ms", "delay_min_ms", "pictures_per_s"
// (pictures rendered with a readable mark), "unreadable" (pictures without
// one).
// BM_VideoUnderLoss: the same call, video only, with the service losing
// 0, 10 or 30 % of the media it sends down to the receiver (seeded), at
// 640 x 360 and 1280 x 720, with the service's loss-driven QoS push on (1)
// or off (0: the sender keeps its start values and only resends and key
// frame requests repair). Counters besides
// the delays: "distinct_per_s" (distinct pictures shown a second, by their
// marks), "sent_per_s" (pictures the sender sent, counted by the service), "keys_per_min" (key
// pictures the sender sent, counted by the service) and "frozen_pct" (the
// share of the recorded time spent in gaps of more than 200 ms between
// distinct pictures).
// Timings on a shared machine are noisy: compare runs taken side by side.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_records.h"
#include "api/kivo_video_frame.h"
#include "api/kivo_view.h"
#include "net/env/zv_global_env_config.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "support/child_process.h"
#include "support/local_room.h"

namespace {

using namespace std::chrono_literals;
using kivo::api::KIVOCloud;

// The mark's layout is given for 640 x 360 and scaled to the picture.
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 30;
constexpr int kSeconds = 30;
constexpr int kWarmUpSeconds = 10;
constexpr uint32_t kRoom = 5150;
// The mark: 16 blocks of kBlock x kBlock luma from (kMarkX, kMarkY), the
// inverted copy kBlock rows lower. Kept away from the edges the encoder's
// size alignment may crop.
constexpr int kBlock = 32;
constexpr int kMarkX = 64;
constexpr int kMarkY = 48;

uint16_t SteadyMs16() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint16_t>(ms.count());
}

void DrawMark(std::vector<uint8_t>* i420, uint16_t value, int width, int height) {
  const int bx = kBlock * width / kWidth, by = kBlock * height / kHeight;
  for (int copy = 0; copy < 2; ++copy) {
    for (int bit = 0; bit < 16; ++bit) {
      const bool one = ((value >> (15 - bit)) & 1) != (copy == 1);
      const uint8_t level = one ? 235 : 16;
      const int x0 = (kMarkX + bit * kBlock) * width / kWidth;
      const int y0 = (kMarkY + copy * kBlock) * height / kHeight;
      for (int y = 0; y < by; ++y) {
        uint8_t* row = i420->data() + static_cast<size_t>(y0 + y) * width;
        std::memset(row + x0, level, static_cast<size_t>(bx));
      }
    }
  }
}

// The mark of a picture of any size (the sender's coordinates scaled to
// it), or nothing when a block is unclear or the copies disagree.
std::optional<uint16_t> ReadMark(const uint8_t* luma, int stride, int width, int height) {
  if (width < kWidth / 2 || height < kHeight / 2) return std::nullopt;
  uint16_t copies[2] = {0, 0};
  for (int copy = 0; copy < 2; ++copy) {
    for (int bit = 0; bit < 16; ++bit) {
      const int cx = (kMarkX + bit * kBlock + kBlock / 2) * width / kWidth;
      const int cy = (kMarkY + copy * kBlock + kBlock / 2) * height / kHeight;
      int sum = 0;
      for (int dy = -4; dy < 4; ++dy) {
        for (int dx = -4; dx < 4; ++dx) sum += luma[static_cast<size_t>(cy + dy) * stride + cx + dx];
      }
      const int mean = sum / 64;
      if (mean > 90 && mean < 160) return std::nullopt;
      copies[copy] = static_cast<uint16_t>((copies[copy] << 1) | (mean >= 128 ? 1 : 0));
    }
  }
  if (copies[0] != static_cast<uint16_t>(~copies[1])) return std::nullopt;
  return copies[0];
}

// A moving picture with detail, so the encoder has real work.
void DrawScene(std::vector<uint8_t>* i420, int i, int width, int height) {
  uint8_t* y = i420->data();
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const int u = col + 3 * i, v = row + i;
      y[row * width + col] = static_cast<uint8_t>(40 + ((u * 7) ^ (v * 5)) % 150 + ((u / 16 + v / 16) % 2) * 20);
    }
  }
  std::memset(y + width * height, 120, static_cast<size_t>(width) * height / 2);
}

class EnterHost : public kivo::api::KIVOCloudDelegate {
 public:
  void onEnterRoom(int64_t result) override { entered = result >= 0 ? 1 : -1; }
  std::atomic<int> entered{0};
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::shared_ptr<kivo::api::KIVOParams> Member(const std::string& user, int role) {
  auto p = std::make_shared<kivo::api::KIVOParams>();
  p->sdkAppId = 1400000001;
  p->userId = user;
  p->userSig = "signature-of-" + user;
  p->roomId = kRoom;
  p->role = role;
  return p;
}

// The sender: enters, pushes marked pictures for `seconds` and leaves.
int RunSender(const std::string& env, const std::string& dataRoot, int seconds, bool audio, int width, int height) {
  kivo::platform::SetDataRoot(dataRoot);
  std::ifstream in(env);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  zvmorvik::ZVGlobalEnvConfig::setGlobalEnv("default");
  if (zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(text.c_str()) != 0) return 2;
  auto& card = kivo::platform::VirtualAudioHardware::Instance();
  kivo::platform::MicGeneratorConfig tone;
  tone.kind = kivo::platform::MicGeneratorConfig::Kind::kSine;
  tone.hz = 440;
  card.SetMicrophoneGenerator(tone);
  card.SetSpeakerNowhere();

  auto host = std::make_shared<EnterHost>();
  auto cloud = KIVOCloud::sharedInstance();
  cloud->setDelegateQueue(kivo::platform::DispatchQueue::Create("VideoDelaySender"));
  cloud->setDelegate(host);
  auto enc = std::make_shared<kivo::api::KIVOVideoEncParam>();
  enc->videoResolution = width >= 1280 ? 112 : 108;
  enc->resMode = 0;
  enc->videoFps = kFps;
  enc->videoBitrate = width >= 1280 ? 1800 : 900;
  cloud->setVideoEncoderParam(enc);
  cloud->enableCustomVideoCapture(0, true);
  cloud->enterRoom(Member("tx", 20), 0);
  if (!WaitFor([&] { return host->entered.load() != 0; }, 30s) || host->entered.load() < 0) return 3;
  if (audio) cloud->startLocalAudio(1);

  std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 3 / 2);
  // How long each call holds the host's thread: the library should only
  // check, copy and hand the picture on.
  std::vector<double> callMs;
  callMs.reserve(static_cast<size_t>(seconds * kFps));
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < seconds * kFps; ++i) {
    DrawScene(&picture, i, width, height);
    DrawMark(&picture, SteadyMs16(), width, height);
    auto frame = std::make_shared<kivo::api::KIVOVideoFrame>();
    frame->pixelFormat = 1;
    frame->bufferType = 2;
    frame->width = static_cast<uint32_t>(width);
    frame->height = static_cast<uint32_t>(height);
    frame->data = picture;
    const auto callStart = std::chrono::steady_clock::now();
    cloud->sendCustomVideoData(frame);
    callMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - callStart).count());
    next += std::chrono::microseconds(1000000 / kFps);
    std::this_thread::sleep_until(next);
  }
  std::sort(callMs.begin(), callMs.end());
  if (!callMs.empty()) {
    std::ofstream out(dataRoot + "/send_calls.txt");
    out << callMs[callMs.size() / 2] << ' ' << callMs[callMs.size() * 9 / 10] << ' ' << callMs.back() << '\n';
  }
  cloud->enableCustomVideoCapture(0, false);
  if (audio) cloud->stopLocalAudio();
  cloud->exitRoom();
  std::this_thread::sleep_for(500ms);
  return 0;
}

// The receiver's render delegate: the delay of each picture with a mark.
class DelayRecorder : public kivo::api::KIVOVideoRenderDelegate {
 public:
  void onRenderVideoFrame(std::shared_ptr<kivo::api::KIVOVideoFrame> frame, std::optional<std::string>,
                          int64_t) override {
    const uint16_t now = SteadyMs16();
    std::optional<uint16_t> mark;
    if (frame && frame->data && frame->data->size() >= static_cast<size_t>(frame->width) * frame->height) {
      mark = ReadMark(frame->data->data(), static_cast<int>(frame->width), static_cast<int>(frame->width),
                      static_cast<int>(frame->height));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!recording_) return;
    if (!mark) {
      ++unreadable_;
      return;
    }
    delays_.push_back(static_cast<uint16_t>(now - *mark));
    if (marks_.empty() || marks_.back().first != *mark) marks_.emplace_back(*mark, now);
  }
  // Distinct marks in arrival order, with the 16-bit ms they were shown at.
  std::vector<std::pair<uint16_t, uint16_t>> Marks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return marks_;
  }
  void Record(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = on;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delays_.size();
  }
  std::vector<double> Delays() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<double>(delays_.begin(), delays_.end());
  }
  int Unreadable() {
    std::lock_guard<std::mutex> lock(mutex_);
    return unreadable_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    delays_.clear();
    marks_.clear();
    unreadable_ = 0;
  }

 private:
  std::mutex mutex_;
  bool recording_ = true;
  std::vector<uint16_t> delays_;
  std::vector<std::pair<uint16_t, uint16_t>> marks_;
  int unreadable_ = 0;
};

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

std::string SelfPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  return path;
}

// Starts the service, writes the sender's environment file and enters the
// receiving party; null (the benchmark marked) on failure.
std::shared_ptr<KIVOCloud> EnterReceiver(benchmark::State& state, kivo_bench::LocalRoom* local, std::string* env,
                                         const std::shared_ptr<EnterHost>& host) {
  if (!local->Start(state)) return nullptr;
  *env = local->dir.file("env.json");
  kivo::test::WriteText(*env, local->room->envOverrideJson() + "\n");
  kivo::platform::VirtualAudioHardware::Instance().SetMicrophoneSilence();
  kivo::platform::VirtualAudioHardware::Instance().SetSpeakerNowhere();
  auto rx = KIVOCloud::sharedInstance();
  rx->setDelegateQueue(kivo::platform::DispatchQueue::Create("VideoDelayReceiver"));
  rx->setDelegate(host);
  rx->enterRoom(Member("rx", 20), 0);
  if (!WaitFor([&] { return host->entered.load() != 0; }, 30s) || host->entered.load() < 0) {
    state.SkipWithError("the receiver did not enter");
    return nullptr;
  }
  return rx;
}

// The receiving side of a video benchmark: a local room service, a viewer
// entered in it with a view of the given size, and the recorder its render
// delegate feeds.
struct Viewer {
  Viewer(benchmark::State& state, int viewWidth, int viewHeight)
      : rx(EnterReceiver(state, &local, &env, host)),
        view(std::make_shared<kivo::api::KIVOView>(kivo::platform::CGRectMake(0, 0, viewWidth, viewHeight))) {}

  // Starts a sender process of the given picture size and views its video;
  // false (with the benchmark skipped) when the sender does not start.
  bool StartSender(benchmark::State& state, kivo::test::ChildProcess* sender, bool audio, int width, int height) {
    recorder->Clear();
    recorder->Record(false);
    if (!sender->Start({SelfPath(), "--sender", env, local.dir.file("sender"), std::to_string(kSeconds),
                        audio ? "1" : "0", std::to_string(width), std::to_string(height)},
                       local.dir.file("sender.out"), local.dir.file("sender.err"))) {
      state.SkipWithError("the sender did not start");
      return false;
    }
    rx->setRemoteVideoRenderDelegate("tx", recorder, 1, 2);
    rx->startRemoteView("tx", 0, view);
    return true;
  }

  kivo_bench::LocalRoom local;
  std::string env;
  std::shared_ptr<EnterHost> host = std::make_shared<EnterHost>();
  std::shared_ptr<DelayRecorder> recorder = std::make_shared<DelayRecorder>();
  std::shared_ptr<KIVOCloud> rx;
  std::shared_ptr<kivo::api::KIVOView> view;
};

// Waits for the sender to finish its run, ending it when it hangs, and
// reports how long its sendCustomVideoData calls held its thread.
void EndSender(benchmark::State& state, Viewer& viewer, kivo::test::ChildProcess* sender) {
  if (!sender->Wait(60s)) {
    sender->Signal(SIGKILL);
    sender->Wait(10s);
  }
  std::ifstream in(viewer.local.dir.file("sender") + "/send_calls.txt");
  double median = 0, p90 = 0, longest = 0;
  if (in >> median >> p90 >> longest) {
    state.counters["send_call_median_ms"] = median;
    state.counters["send_call_p90_ms"] = p90;
    state.counters["send_call_max_ms"] = longest;
  }
}

void BM_VideoGlassToGlass(benchmark::State& state) {
  const bool audio = state.range(0) == 1;
  Viewer viewer(state, kWidth, 368);
  if (!viewer.rx) return;
  for (auto _ : state) {
    kivo::test::ChildProcess sender;
    if (!viewer.StartSender(state, &sender, audio, kWidth, kHeight)) break;
    std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds));
    viewer.recorder->Record(true);
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds - kWarmUpSeconds));
    viewer.recorder->Record(false);
    viewer.rx->stopRemoteView("tx", 0);
    EndSender(state, viewer, &sender);
    const std::vector<double> delays = viewer.recorder->Delays();
    if (delays.empty()) {
      state.SkipWithError("no marked picture was rendered");
      break;
    }
    state.counters["delay_median_ms"] = Quantile(delays, 0.5);
    state.counters["delay_p95_ms"] = Quantile(delays, 0.95);
    state.counters["delay_min_ms"] = Quantile(delays, 0.0);
    state.counters["pictures_per_s"] = static_cast<double>(delays.size()) / (kSeconds - kWarmUpSeconds);
    state.counters["unreadable"] = viewer.recorder->Unreadable();
  }
  viewer.rx->exitRoom();
  std::this_thread::sleep_for(500ms);
}
BENCHMARK(BM_VideoGlassToGlass)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_VideoUnderLoss(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  const int width = static_cast<int>(state.range(1));
  const int height = width >= 1280 ? 720 : 360;
  Viewer viewer(state, width, height);
  if (!viewer.rx) return;
  viewer.local.room->setLossDrivenQos(state.range(2) != 0);
  for (auto _ : state) {
    kivo::test::ChildProcess sender;
    if (!viewer.StartSender(state, &sender, false, width, height)) break;
    std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds / 2));
    testroom::Impairment impairment;
    impairment.loss = loss;
    impairment.media = true;
    impairment.signaling = false;
    impairment.seed = 4242;
    viewer.local.room->setImpairment(testroom::Direction::kDownlink, impairment);
    std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds / 2));
    const uint64_t tx = viewer.local.room->tinyIdFor("tx");
    const auto keysBefore = viewer.local.room->bigVideoFramesFrom(tx);
    const auto start = std::chrono::steady_clock::now();
    viewer.recorder->Record(true);
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds - kWarmUpSeconds));
    viewer.recorder->Record(false);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto keysAfter = viewer.local.room->bigVideoFramesFrom(tx);
    viewer.local.room->setImpairment(testroom::Direction::kDownlink, testroom::Impairment{});
    viewer.rx->stopRemoteView("tx", 0);
    EndSender(state, viewer, &sender);
    const std::vector<double> delays = viewer.recorder->Delays();
    const auto marks = viewer.recorder->Marks();
    if (delays.empty() || marks.empty()) {
      state.SkipWithError("no marked picture was rendered");
      break;
    }
    // Frozen: gaps of more than 200 ms between distinct pictures, by the
    // receiver's clock, over the recorded time.
    double frozenMs = 0;
    for (size_t i = 1; i < marks.size(); ++i) {
      const uint16_t gap = static_cast<uint16_t>(marks[i].second - marks[i - 1].second);
      if (gap > 200) frozenMs += gap;
    }
    state.counters["delay_median_ms"] = Quantile(delays, 0.5);
    state.counters["delay_p95_ms"] = Quantile(delays, 0.95);
    state.counters["distinct_per_s"] = static_cast<double>(marks.size()) / seconds;
    state.counters["sent_per_s"] = static_cast<double>(keysAfter.pictures - keysBefore.pictures) / seconds;
    state.counters["keys_per_min"] = static_cast<double>(keysAfter.keys - keysBefore.keys) * 60.0 / seconds;
    state.counters["frozen_pct"] = 100.0 * frozenMs / (seconds * 1000.0);
    state.counters["unreadable"] = viewer.recorder->Unreadable();
  }
  viewer.rx->exitRoom();
  std::this_thread::sleep_for(500ms);
}
BENCHMARK(BM_VideoUnderLoss)
    ->ArgsProduct({{0, 10, 30}, {640, 1280}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::strcmp(argv[1], "--sender") == 0) {
    return RunSender(argv[2], argv[3], std::atoi(argv[4]), std::strcmp(argv[5], "1") == 0, std::atoi(argv[6]),
                     std::atoi(argv[7]));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
