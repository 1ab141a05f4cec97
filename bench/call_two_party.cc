// What a two-party voice call costs: two room objects of one process (the
// shared one and a sub-room object as the second user) enter one room of
// the in-process local room service, both send the virtual microphone's
// chirp and play what they receive, for 30 s of call. Counters:
// "cpu_per_call_s" (user + system CPU seconds of the whole process per
// second of call, room service included), "relayed_pps" (media packets the
// service relayed per second) and "call_s".
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_records.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/dispatch_queue.h"
#include "support/local_room.h"

namespace {

using kivo::api::KIVOCloud;
constexpr int kCallSeconds = 30;
constexpr uint32_t kRoom = 2024;

class Party : public kivo::api::KIVOCloudDelegate {
 public:
  void onEnterRoom(int64_t result) override { Set(&entered_, result >= 0 ? 1 : -1); }
  void onExitRoom(int64_t) override { Set(&exited_, 1); }
  // 1 entered, -1 failed, 0 nothing within the time-out.
  int WaitEntered() { return Wait(&entered_, std::chrono::seconds(25)); }
  bool WaitExited() { return Wait(&exited_, std::chrono::seconds(10)) == 1; }

 private:
  void Set(int* flag, int v) {
    std::lock_guard<std::mutex> lock(mutex_);
    *flag = v;
    cv_.notify_all();
  }
  int Wait(int* flag, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return *flag != 0; });
    return *flag;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  int entered_ = 0;
  int exited_ = 0;
};

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

std::shared_ptr<kivo::api::KIVOParams> Params(const std::string& user) {
  auto p = std::make_shared<kivo::api::KIVOParams>();
  p->sdkAppId = 1400000001;
  p->userId = user;
  p->userSig = "signature-of-" + user;
  p->roomId = kRoom;
  return p;
}

void BM_TwoPartyCall(benchmark::State& state) {
  kivo_bench::LocalRoom local;
  if (!local.Start(state)) return;
  testroom::TestRoom& room = *local.room;
  auto& card = kivo::platform::VirtualAudioHardware::Instance();
  kivo::platform::MicGeneratorConfig chirp;
  chirp.kind = kivo::platform::MicGeneratorConfig::Kind::kChirp;
  chirp.hz = 200;
  chirp.hz_end = 4000;
  chirp.level_dbfs = -12;
  card.SetMicrophoneGenerator(chirp);
  card.SetSpeakerNowhere();

  auto queue = kivo::platform::DispatchQueue::Create("BenchCallHost");
  auto alice = std::make_shared<Party>();
  auto bob = std::make_shared<Party>();
  auto a = KIVOCloud::sharedInstance();
  auto b = a->createSubCloud();
  if (!b) {
    state.SkipWithError("no second room object in one process (createSubCloud gave none)");
    KIVOCloud::destroySharedIntance();
    return;
  }
  for (auto& [cloud, party] : {std::pair{a, alice}, std::pair{b, bob}}) {
    cloud->setDelegateQueue(queue);
    cloud->setDelegate(party);
  }
  a->startLocalAudio();
  a->enterRoom(Params("alice"), 2);
  b->enterRoom(Params("bob"), 2);
  if (alice->WaitEntered() != 1 || bob->WaitEntered() != 1) {
    state.SkipWithError("a party could not enter");
  } else {
    for (auto _ : state) {
      const uint64_t relayed0 = room.relayedTotal();
      const double cpu0 = CpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(kCallSeconds));
      const double call_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      state.counters["call_s"] = call_s;
      state.counters["cpu_per_call_s"] = (CpuSeconds() - cpu0) / call_s;
      state.counters["relayed_pps"] = static_cast<double>(room.relayedTotal() - relayed0) / call_s;
      printf("two-party call: %.1f s, CPU %.3f s per call-second, %.0f relayed packets per second\n", call_s,
             (CpuSeconds() - cpu0) / call_s, static_cast<double>(room.relayedTotal() - relayed0) / call_s);
    }
  }
  b->exitRoom();
  a->exitRoom();
  alice->WaitExited();
  bob->WaitExited();
  a->destroySubCloud(b);
  b.reset();
  a.reset();
  KIVOCloud::destroySharedIntance();
}
BENCHMARK(BM_TwoPartyCall)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
