// Cost of the message loop: one post→run round trip, and throughput of a
// stream of small tasks through one loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/loop/message_loop.h"

namespace {

using zvmorvik::MessageLoop;

// One task posted, the poster blocks until it has run: latency of the
// wake-up and hand-over.
void BM_PostToRunLatency(benchmark::State& state) {
  auto loop = MessageLoop::Create("BenchLatency");
  std::mutex mutex;
  std::condition_variable ran;
  bool done = false;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = false;
    }
    loop->PostTask([&] {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      ran.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    ran.wait(lock, [&] { return done; });
  }
  loop->Quit();
}
BENCHMARK(BM_PostToRunLatency)->UseRealTime();

// A batch of small tasks posted at once; reports tasks per second.
void BM_TaskThroughput(benchmark::State& state) {
  auto loop = MessageLoop::Create("BenchThroughput");
  const int64_t batch = state.range(0);
  std::atomic<int64_t> counter{0};
  std::mutex mutex;
  std::condition_variable finished;
  for (auto _ : state) {
    counter = 0;
    for (int64_t i = 0; i < batch; ++i) {
      loop->PostTask([&] {
        if (++counter == batch) {
          std::lock_guard<std::mutex> lock(mutex);
          finished.notify_one();
        }
      });
    }
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&] { return counter.load() == batch; });
  }
  state.SetItemsProcessed(state.iterations() * batch);
  loop->Quit();
}
BENCHMARK(BM_TaskThroughput)->Arg(1000)->Arg(10000)->UseRealTime();

}  // namespace
