// The room object's member path and its periodic ticks, with 8 members:
// one onAVUserListChange of 8 entering members (engine-queue time until
// every host post is made, controllers included), one status-collection
// tick, and one volume tick (allocations per tick reported: the result list
// only).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_remote_render.h"
#include "api/kivo_room_core.h"
#include "api/kivo_room_info.h"
#include "platform/dispatch_queue.h"
#include "support/alloc_counter.h"

namespace {

using kivo::api::KIVOCloudImpl;
using kivo::api::KIVORoomCore;
using kivo::api::KIVOUserInfo;

constexpr int kMembers = 8;

class QuietHost : public kivo::api::KIVOCloudDelegate {};

// A controller that only answers with a level.
class LevelRender : public kivo::api::KIVORemoteStreamRender {
 public:
  void setAudioPlayDataDelegate(std::weak_ptr<kivo::api::KIVOAudioPlayDataDelegate>) override {}
  uint32_t volumeLevel() override { return 40; }
};

struct Room {
  Room() {
    old = KIVORoomCore::SetFactory(
        [](zvmorvik::KivoTerminalType, uint32_t) { return std::make_shared<KIVORoomCore>(nullptr); });
    cloud = KIVOCloudImpl::initInternal();
    cloud->setDelegateQueueValue(hostQueue);
    cloud->setDelegateValue(host);
    Sync([&] { cloud->_roomState = 2; });
  }
  ~Room() {
    cloud->destroyClean();
    Sync([] {});
    cloud.reset();
    KIVORoomCore::SetFactory(old);
  }
  void Sync(std::function<void()> f) { cloud->_queue->Sync(std::move(f)).wait(); }
  static kivo::api::UserInfoList Members() {
    kivo::api::UserInfoList list;
    for (int i = 0; i < kMembers; ++i) {
      auto u = std::make_shared<KIVOUserInfo>();
      u->userId = "user" + std::to_string(i);
      u->tinyId = 1000 + static_cast<uint64_t>(i);
      u->strTinyId = std::to_string(u->tinyId);
      u->videoState = 8 + 1;
      list.push_back(u);
    }
    return list;
  }

  KIVORoomCore::Factory old;
  std::shared_ptr<KIVOCloudImpl> cloud;
  kivo::api::KIVODispatchQueuePtr hostQueue = kivo::platform::DispatchQueue::Create("BenchHostQueue");
  std::shared_ptr<QuietHost> host = std::make_shared<QuietHost>();
};

// ms per enter report of 8 members, until the engine queue has run it.
void BM_MembersEnter8(benchmark::State& state) {
  Room room;
  for (auto _ : state) {
    state.PauseTiming();
    kivo::api::UserInfoList members = Room::Members();
    state.ResumeTiming();
    room.cloud->onAVUserListChange(members, {}, {});
    room.Sync([] {});
    state.PauseTiming();
    room.Sync([&] {
      for (const auto& u : members) room.cloud->stopRemoteRenderInternal(u->userId, false);
    });
    room.hostQueue->Sync([] {}).wait();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MembersEnter8)->Unit(benchmark::kMillisecond)->UseRealTime();

// µs per status-collection tick with 8 members (engine-queue work).
void BM_StatusTick8(benchmark::State& state) {
  Room room;
  room.Sync([&] {
    for (auto& u : Room::Members()) {
      u->setRender(std::make_shared<LevelRender>());
      room.cloud->_roomInfo->addUser(u, u->userId);
    }
  });
  for (auto _ : state) {
    room.cloud->collectStatus();
    room.Sync([] {});
  }
}
BENCHMARK(BM_StatusTick8)->Unit(benchmark::kMicrosecond)->UseRealTime();

// µs and allocations per volume tick with 8 speaking members.
void BM_VolumeTick8(benchmark::State& state) {
  Room room;
  room.Sync([&] {
    for (auto& u : Room::Members()) {
      u->setRender(std::make_shared<LevelRender>());
      room.cloud->_roomInfo->addUser(u, u->userId);
    }
  });
  int64_t allocations = 0;
  for (auto _ : state) {
    kivo_bench::SetCountingThisThread(true);
    const int64_t before = kivo_bench::g_allocations.load();
    room.cloud->volumeCallbackWithMicVolume(30, 60);
    allocations += kivo_bench::g_allocations.load() - before;
    kivo_bench::SetCountingThisThread(false);
  }
  room.hostQueue->Sync([] {}).wait();
  state.counters["allocs/tick"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_VolumeTick8)->Unit(benchmark::kMicrosecond);

}  // namespace
