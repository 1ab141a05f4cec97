// The room object's queues as a host feels them. First, what a host waits
// for when the shared room object enters a room: the
// elapsed time onEnterRoom reports (from the enterRoom call to the room
// service's answer, engine-queue wait included), on loopback against the
// local room service, entering by the cached access token. One warm-up
// enter agrees the key and stores the token; then 20 enters, each by a
// fresh shared object, give the counters "enter_ms_p50" and "enter_ms_max".
// Then, with a room core that does nothing: a step posted to
// "KIVOEngineQueue" and from there to the delegate queue (when each runs,
// p50 and p99 in µs), a connection-lost report from the core's thread to
// the host's callback, and one zvf_log call with and without a log
// delegate installed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_records.h"
#include "api/kivo_room_core.h"
#include "base/log/zvc_log.h"
#include "net/env/zv_global_env_config.h"
#include "platform/data_root.h"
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

// ---- queue hops with a core that does nothing ----

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

// One signalled event at a time.
class Signal {
 public:
  void Notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool ok = cv_.wait_for(lock, std::chrono::seconds(5), [&] { return done_; });
    done_ = false;
    return ok;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// A room object over a room core that does nothing, its host callbacks on
// its own queue; released (and the factory restored) at the end.
class QuietRoom {
 public:
  QuietRoom() {
    old_ = kivo::api::KIVORoomCore::SetFactory(
        [](zvmorvik::KivoTerminalType, uint32_t) { return std::make_shared<kivo::api::KIVORoomCore>(nullptr); });
    cloud = kivo::api::KIVOCloudImpl::initInternal(kivo::api::KIVOCloudImpl::createQueue());
    cloud->setDelegateQueueValue(kivo::platform::DispatchQueue::Create("BenchHostQueue"));
  }
  ~QuietRoom() {
    cloud->destroyClean();
    cloud.reset();
    kivo::api::KIVORoomCore::SetFactory(old_);
  }
  std::shared_ptr<kivo::api::KIVOCloudImpl> cloud;

 private:
  kivo::api::KIVORoomCore::Factory old_;
};

constexpr int kHops = 2000;

void BM_EngineQueueThenDelegateQueue(benchmark::State& state) {
  kivo::test::TempDir dir;
  kivo::platform::SetDataRoot(dir.path());
  QuietRoom room;
  auto& cloud = room.cloud;
  Signal delivered;
  std::vector<double> engine, delivery;
  for (auto _ : state) {
    for (int i = 0; i < kHops; ++i) {
      const Clock::time_point called = Clock::now();
      Clock::time_point ran, arrived;
      cloud->asyncRun([&] {
        ran = Clock::now();
        cloud->asyncRunOnDelegateQueue([&] {
          arrived = Clock::now();
          delivered.Notify();
        });
      });
      if (!delivered.Wait()) {
        state.SkipWithError("a step never reached the delegate queue");
        return;
      }
      engine.push_back(Micros(ran - called));
      delivery.push_back(Micros(arrived - called));
    }
  }
  state.counters["engine_us_p50"] = Percentile(engine, 0.5);
  state.counters["engine_us_p99"] = Percentile(engine, 0.99);
  state.counters["delivery_us_p50"] = Percentile(delivery, 0.5);
  state.counters["delivery_us_p99"] = Percentile(delivery, 0.99);
  printf("call -> KIVOEngineQueue: p50 %.1f us, p99 %.1f us; -> delegate queue: p50 %.1f us, p99 %.1f us\n",
         Percentile(engine, 0.5), Percentile(engine, 0.99), Percentile(delivery, 0.5),
         Percentile(delivery, 0.99));
}
BENCHMARK(BM_EngineQueueThenDelegateQueue)->Iterations(1)->Unit(benchmark::kMillisecond);

class LostHost : public kivo::api::KIVOCloudDelegate {
 public:
  void onConnectionLost() override {
    at = Clock::now();
    signal.Notify();
  }
  Clock::time_point at;
  Signal signal;
};

void BM_ConnectionReportToHost(benchmark::State& state) {
  kivo::test::TempDir dir;
  kivo::platform::SetDataRoot(dir.path());
  QuietRoom room;
  auto host = std::make_shared<LostHost>();
  room.cloud->setDelegateValue(host);
  std::vector<double> latency;
  for (auto _ : state) {
    for (int i = 0; i < kHops; ++i) {
      const Clock::time_point reported = Clock::now();
      room.cloud->onConnectionLost();  // as the core reports it, on this thread
      if (!host->signal.Wait()) {
        state.SkipWithError("the host never heard of the loss");
        return;
      }
      latency.push_back(Micros(host->at - reported));
    }
  }
  state.counters["report_us_p50"] = Percentile(latency, 0.5);
  state.counters["report_us_p99"] = Percentile(latency, 0.99);
  printf("connection lost -> host: p50 %.1f us, p99 %.1f us\n", Percentile(latency, 0.5),
         Percentile(latency, 0.99));
}
BENCHMARK(BM_ConnectionReportToHost)->Iterations(1)->Unit(benchmark::kMillisecond);

class CountingLogDelegate : public kivo::api::KIVOLogDelegate {
 public:
  void onLog(const std::string& log, int64_t, const std::string&) override { bytes += log.size(); }
  size_t bytes = 0;
};

// One log line that no level lets through to the file or console; with a
// delegate installed (argument 1) the delegate still receives it.
void BM_LogCall(benchmark::State& state) {
  KIVOCloud::setLogLevel(6);
  auto delegate = std::make_shared<CountingLogDelegate>();
  if (state.range(0) != 0) KIVOCloud::setLogDelegate(delegate);
  int i = 0;
  for (auto _ : state) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "bench line %d", ++i);
  }
  KIVOCloud::setLogDelegate(nullptr);
  state.SetItemsProcessed(state.iterations());
  state.counters["delegate_bytes"] = static_cast<double>(delegate->bytes);
}
BENCHMARK(BM_LogCall)->Arg(0)->Arg(1);

}  // namespace
