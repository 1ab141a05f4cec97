// What a host waits for when the shared room object enters a room: the
// elapsed time onEnterRoom reports (from the enterRoom call to the room
// service's answer, engine-queue wait included), on loopback against the
// local room service, entering by the cached access token. One warm-up
// enter agrees the key and stores the token; then 20 enters, each by a
// fresh shared object, give the counters "enter_ms_p50" and "enter_ms_max".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_records.h"
#include "platform/dispatch_queue.h"
#include "support/local_room.h"

namespace {

using kivo::api::KIVOCloud;

class EnterWaiter : public kivo::api::KIVOCloudDelegate {
 public:
  void onEnterRoom(int64_t result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = result;
    done_ = true;
    cv_.notify_all();
  }
  // The reported result, or -1000000 when none came within 10 s.
  int64_t Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done_; })) return -1000000;
    return result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  int64_t result_ = 0;
};

int64_t EnterOnce(const kivo::api::KIVODispatchQueuePtr& hostQueue) {
  auto waiter = std::make_shared<EnterWaiter>();
  auto cloud = KIVOCloud::sharedInstance();
  cloud->setDelegateQueue(hostQueue);
  cloud->setDelegate(waiter);
  auto params = std::make_shared<kivo::api::KIVOParams>();
  params->sdkAppId = 1400000001;
  params->userId = "bench";
  params->userSig = "signature-of-bench";
  params->roomId = 4321;
  cloud->enterRoom(params, 2);
  int64_t elapsed = waiter->Wait();
  KIVOCloud::destroySharedIntance();
  return elapsed;
}

void BM_EnterElapsedByCachedToken(benchmark::State& state) {
  kivo_bench::LocalRoom local;
  if (!local.Start(state)) return;
  auto hostQueue = kivo::platform::DispatchQueue::Create("BenchHostQueue");
  if (EnterOnce(hostQueue) < 0) {
    state.SkipWithError("the warm-up enter failed");
    return;
  }
  std::vector<double> elapsed;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      int64_t ms = EnterOnce(hostQueue);
      if (ms < 0) {
        state.SkipWithError("an enter failed");
        break;
      }
      elapsed.push_back(static_cast<double>(ms));
    }
  }
  local.room->stop();
  if (elapsed.empty()) return;
  std::sort(elapsed.begin(), elapsed.end());
  const double median = elapsed[elapsed.size() / 2];
  state.counters["enter_ms_p50"] = median;
  state.counters["enter_ms_max"] = elapsed.back();
  printf("enter elapsed by cached token: median %.0f ms, max %.0f ms over %zu enters\n", median,
         elapsed.back(), elapsed.size());
}
BENCHMARK(BM_EnterElapsedByCachedToken)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
