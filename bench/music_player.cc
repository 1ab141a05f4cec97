// Background music player: the cost of one publish step (one 20 ms frame
// from the decode ring through the effect chain into both tracks) with the
// chain empty and with test effectors in every slot, and its allocations;
// the latency from StartPlay to OnPlayStart for a local WAV and MP3; the
// player thread's wake-ups per second in cached (1 ms timers) and normal
// (10 ms timers) mode; and the heap bytes one player holds.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "audio/effects/effect_chain_test_effectors.h"
#include "audio/effects/music/audio_bgm_player.h"
#include "audio/engine/audio_track.h"
#include "support/alloc_counter.h"
#include "support/music_files.h"
#include "support/test_support.h"

namespace {

using kivo::test::MusicFormat;
using zvmorvik::AudioBGMParams;
using zvmorvik::AudioFrame;
using zvmorvik::audio::AudioBGMNotifyCallback;
using zvmorvik::audio::AudioBGMPlayer;
using zvmorvik::audio::AudioEffectorProcessor;

// Returns a generated clip, written only when its file can't yet be opened, so repeated runs reuse
// it and the encoding stays out of the timed loops. The name holds the format number and whole
// seconds, so 10.0 and 10.9 would share one file. The TempDir pointer is never deleted, so the
// object outlives every benchmark.
std::string MusicPath(MusicFormat format, double seconds) {
  static kivo::test::TempDir* dir = new kivo::test::TempDir();
  const std::string path = dir->file("m" + std::to_string(static_cast<int>(format)) + "_" +
                                     std::to_string(static_cast<int>(seconds)) +
                                     kivo::test::MusicExtension(format));
  std::ifstream probe(path);
  if (!probe.good()) {
    kivo::test::MusicParams file;
    file.format = format;
    file.seconds = seconds;
    kivo::test::WriteMusicFile(path, file);
  }
  return path;
}

// Good for one start only: a second OnPlayStart would make set_value throw, and get_future can
// also be called just once. Each player therefore gets its own waiter.
class StartWaiter : public AudioBGMNotifyCallback {
 public:
  void OnPlayStart(int64_t, int32_t, const std::string&) override { started.set_value(); }
  std::promise<void> started;
};

std::shared_ptr<AudioBGMPlayer> StartPlayer(const std::string& path, int loops,
                                            std::shared_ptr<AudioEffectorProcessor> effects,
                                            std::shared_ptr<StartWaiter> waiter) {
  auto player = std::make_shared<AudioBGMPlayer>(std::move(effects));
  player->Initialize();
  // Registered before StartPlay, so the notification can't come before there is a waiter to
  // receive it.
  player->SetNotifyCallback(1, waiter);
  AudioBGMParams params;
  params.path = path;
  params.loopCount = loops;
  params.publish = true;
  player->StartPlay(params);
  // Blocks with no timeout until OnPlayStart arrives, so callers get a player that has already
  // reported its start.
  waiter->started.get_future().wait();
  return player;
}

// Runs `f` on the player's thread and waits for it.
template <class F>
void OnPlayerThread(AudioBGMPlayer& player, F&& f) {
  // The lambda captures this promise and `f` by reference; the wait below keeps both alive until
  // the posted work has finished. It also makes values written by `f`, such as the step time,
  // visible to the caller.
  std::promise<void> done;
  player.RunOnPlayerThreadForTesting([&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

void BM_PublishStep(benchmark::State& state) {
  // Stays null for argument 0, which is the empty chain case. Argument 1 fills the reverb, changer
  // and speed slots.
  std::shared_ptr<AudioEffectorProcessor> effects;
  if (state.range(0) != 0) {
    auto chain = std::make_shared<zvmorvik::audio::test::TestProcessor>();
    chain->reverb_recipe.add = 1;
    chain->changer_recipe.mul = 2;
    chain->speed_recipe.add = 3;
    effects = chain;
    effects->SetReverbType(static_cast<zvmorvik::ReverbType>(1), 48000, 2);
    effects->SetChangerType(static_cast<zvmorvik::AudioChangerType>(1), 48000, 2);
    effects->SetSpeedRate(1.25f, 48000, 2);
  }
  // A looping 10 s clip: cached, so the ring always holds data.
  auto player = StartPlayer(MusicPath(MusicFormat::kWav16, 10.0), -1, effects, std::make_shared<StartWaiter>());
  auto playout = player->GetPlayoutAudioTrack();
  auto publish = player->GetPublishAudioTrack();
  AudioFrame format;
  format.sample_rate = 48000;
  format.channels = 2;
  format.bits_per_sample = 16;
  int64_t allocations = 0;
  int64_t steps = 0;
  for (auto _ : state) {
    // Filled in on the player's thread around the step alone, so the thread hand-over and the
    // track reads don't count towards the reported time.
    double seconds = 0;
    OnPlayerThread(*player, [&] {
      // Room for exactly one frame, as after one 20 ms engine pull.
      playout->ReadData(&format, nullptr);
      publish->ReadData(&format, nullptr);
      // Read after the two track reads, so whatever they allocate is left out of the step's count.
      const int64_t before = kivo_bench::g_allocations.load();
      const auto t0 = std::chrono::steady_clock::now();
      player->RunPublishStepForTesting();
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // Steps 0 to 100 are warm-up and not counted. A run of 150 steps adds up steps 101 to 149,
      // which is 49 steps and matches the divisor 150 - 101 below. Runs of 101 steps or fewer
      // report 0.
      if (steps++ > 100) allocations += kivo_bench::g_allocations.load() - before;
    });
    state.SetIterationTime(seconds);
  }
  state.counters["allocs_per_step"] = steps > 101 ? static_cast<double>(allocations) / (steps - 101) : 0;
  player->Uninitialize();
}
BENCHMARK(BM_PublishStep)->Arg(0)->Arg(1)->ArgNames({"effects"})->UseManualTime()->Unit(benchmark::kMicrosecond);

// Times StartPlay until this thread wakes from the wait. Writing the clip, Initialize and
// Uninitialize fall outside the clock, and each iteration uses a new player and waiter.
void BM_StartToOnPlayStart(benchmark::State& state) {
  const auto format = state.range(0) == 0 ? MusicFormat::kWav16 : MusicFormat::kMp3;
  const std::string path = MusicPath(format, 10.0);
  for (auto _ : state) {
    auto player = std::make_shared<AudioBGMPlayer>();
    player->Initialize();
    auto waiter = std::make_shared<StartWaiter>();
    player->SetNotifyCallback(1, waiter);
    AudioBGMParams params;
    params.path = path;
    const auto t0 = std::chrono::steady_clock::now();
    player->StartPlay(params);
    waiter->started.get_future().wait();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    player->Uninitialize();
  }
}
BENCHMARK(BM_StartToOnPlayStart)->Arg(0)->Arg(1)->ArgNames({"mp3"})->UseManualTime()->Unit(benchmark::kMillisecond);

// Voluntary context switches of the newest player thread (its wake-ups).
long PlayerWakeups(const std::string& tid) {
  std::ifstream status("/proc/self/task/" + tid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The match must be at position 0, which keeps out the nonvoluntary_ctxt_switches line. The
    // prefix is 24 characters long, and stol skips the whitespace before the number.
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return 0;
}

// Finds threads by their kernel name. Linux keeps at most 15 characters of it, exactly the length
// of the string compared here, so a longer name would never match.
std::set<std::string> PlayerThreads() {
  std::set<std::string> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "AudioBGMPlayerT") ids.insert(entry->d_name);
    }
    closedir(dir);
  }
  return ids;
}

void BM_TimerWakeupsPerSecond(benchmark::State& state) {
  // 10 s fits the ring (cached, 1 ms timers); 30 s does not (10 ms timers).
  const double seconds = state.range(0) != 0 ? 10.0 : 30.0;
  // Taken before the player exists, so the thread id that appears only afterwards is the new
  // player's, even if other players' threads are still around.
  const auto before = PlayerThreads();
  auto player = StartPlayer(MusicPath(MusicFormat::kWav16, seconds), -1, nullptr, std::make_shared<StartWaiter>());
  std::string tid;
  for (const auto& id : PlayerThreads()) {
    if (before.count(id) == 0) tid = id;
  }
  // A 20 ms engine pull keeps the music moving.
  std::atomic<bool> stop{false};
  // Uses the player by reference, so it must be joined before the player is uninitialized and
  // released.
  std::thread drain([&] {
    AudioFrame format;
    format.sample_rate = 48000;
    format.channels = 2;
    format.bits_per_sample = 16;
    auto playout = player->GetPlayoutAudioTrack();
    auto publish = player->GetPublishAudioTrack();
    while (!stop.load()) {
      playout->ReadData(&format, nullptr);
      publish->ReadData(&format, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  double wakeups = 0;
  double elapsed = 0;
  for (auto _ : state) {
    // The kernel's count is cumulative, so only the difference across the window matters. For
    // example, 500 more switches in 0.5 s give 1000 per second. Dividing by measured time rather
    // than the nominal 500 ms absorbs a late wake-up of this thread.
    const long w0 = PlayerWakeups(tid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    wakeups += static_cast<double>(PlayerWakeups(tid) - w0);
  }
  stop.store(true);
  drain.join();
  state.counters["wakeups_per_s"] = elapsed > 0 ? wakeups / elapsed : 0;
  // Reports the mode the player really chose, not the one the argument asked for, so a clip that
  // lands in the other mode shows up in the results.
  state.counters["cached"] = player->IsCachedMode() ? 1 : 0;
  player->Uninitialize();
}
BENCHMARK(BM_TimerWakeupsPerSecond)->Arg(1)->Arg(0)->ArgNames({"cached"})->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_BytesHeldPerPlayer(benchmark::State& state) {
  for (auto _ : state) {
    const int64_t before = kivo_bench::g_bytes.load();
    auto player = std::make_shared<AudioBGMPlayer>();
    player->Initialize();
    // Read while the player is still initialized, so it covers construction plus Initialize, with
    // no file opened or playback started. Each iteration overwrites the value, leaving the last
    // one.
    state.counters["bytes"] = static_cast<double>(kivo_bench::g_bytes.load() - before);
    player->Uninitialize();
  }
}
BENCHMARK(BM_BytesHeldPerPlayer)->Iterations(3);

}  // namespace
