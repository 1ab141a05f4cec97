// IO looper costs: post-to-run latency, tasks per second through one looper,
// idle wake-ups per second (voluntary context switches of the looper thread
// while nothing is posted), and the CPU one hand-off costs at a call's pace
// (an empty task posted every 20 ms: the looper sleeps between tasks, as the
// call's send and receive loops do once per packet).
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "base/loop/io_looper.h"
#include "benchmark/benchmark.h"

namespace {

using zvmorvik::ZVCIOLooper;

std::shared_ptr<ZVCIOLooper> StartLooper(bool network) {
  auto looper = std::make_shared<ZVCIOLooper>("BenchLooper", network);
  looper->Start();
  return looper;
}

void BM_PostToRunLatency(benchmark::State& state) {
  auto looper = StartLooper(state.range(0) != 0);
  for (auto _ : state) {
    std::promise<void> ran;
    auto future = ran.get_future();
    // The wait below keeps a single task outstanding, so one iteration covers the post, the
    // looper's wake-up, the task and the wake-up of this waiting thread.
    looper->PostTask(ZV_FROM_HERE, [&] { ran.set_value(); });
    future.wait();
  }
  looper->Stop();
}
// Real time is needed because this thread is blocked in the wait for much of an iteration, which
// its own CPU time would not show.
BENCHMARK(BM_PostToRunLatency)->Arg(0)->Arg(1)->UseRealTime();

void BM_TasksPerSecond(benchmark::State& state) {
  auto looper = StartLooper(false);
  const int batch = 10000;
  for (auto _ : state) {
    std::atomic<int> done{0};
    std::promise<void> all;
    std::future<void> all_done = all.get_future();
    for (int i = 0; i < batch; ++i) {
      looper->PostTask(ZV_FROM_HERE, [&] {
        // The atomic increment gives each task a different count, so exactly one sees 10000 and
        // fulfils the promise; a second set_value would throw.
        if (++done == batch) all.set_value();
      });
    }
    all_done.wait();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  looper->Stop();
}
BENCHMARK(BM_TasksPerSecond)->UseRealTime();

long VoluntarySwitches(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Matching at position 0 keeps out the nonvoluntary_ctxt_switches line, which contains the
    // same text. The prefix is 24 characters long, and stol skips the blank before the number.
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  // An unreadable status file, such as that of a thread that has ended, also gives 0.
  return 0;
}

// Arguments: network looper (0/1); a period task 60 s away (0/1), as the
// call's idle loopers have their report and upload timers seconds away.
void BM_IdleWakeupsPerSecond(benchmark::State& state) {
  auto looper = StartLooper(state.range(0) != 0);
  if (state.range(1) != 0) looper->PostPeriodTask(ZV_FROM_HERE, 60000, [] {}, false);
  std::promise<long> tid;
  std::future<long> tid_future = tid.get_future();
  // gettid names its calling thread, so it has to run on the looper to give the id that
  // /proc/self/task uses.
  looper->PostTask(ZV_FROM_HERE, [&] { tid.set_value(syscall(SYS_gettid)); });
  const long looper_tid = tid_future.get();
  long wakeups = 0;
  double seconds = 0;
  for (auto _ : state) {
    const long before = VoluntarySwitches(looper_tid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The sleep may overrun, so the measured time is the divisor: 3 switches over 2.0 s give 1.5
    // per second.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    wakeups += VoluntarySwitches(looper_tid) - before;
  }
  state.counters["wakeups_per_s"] = seconds > 0 ? wakeups / seconds : 0;
  looper->Stop();
}
BENCHMARK(BM_IdleWakeupsPerSecond)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Iterations(2)->UseRealTime();

double ThreadCpuUs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

void BM_PacedHandOffCpu(benchmark::State& state) {
  auto looper = StartLooper(state.range(0) != 0);
  std::promise<clockid_t> clock;
  std::future<clockid_t> clock_future = clock.get_future();
  looper->PostTask(ZV_FROM_HERE, [&] {
    clockid_t id{};
    pthread_getcpuclockid(pthread_self(), &id);
    clock.set_value(id);
  });
  // This clock can be read from the posting thread, but only while the looper thread lives, so
  // Stop comes after the last reading.
  const clockid_t looper_clock = clock_future.get();
  clockid_t poster_clock{};
  pthread_getcpuclockid(pthread_self(), &poster_clock);
  constexpr int kPosts = 100;
  double looper_us = 0, poster_us = 0;
  int64_t posts = 0;
  for (auto _ : state) {
    std::atomic<int> ran{0};
    const double looper_before = ThreadCpuUs(looper_clock);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kPosts; ++i) {
      // Deadlines advance from the previous deadline, not from the current time, so a late wake-up
      // does not add up: 100 posts span about 2 s.
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
      const double before = ThreadCpuUs(poster_clock);
      looper->PostTask(ZV_FROM_HERE, [&] { ran.fetch_add(1, std::memory_order_relaxed); });
      poster_us += ThreadCpuUs(poster_clock) - before;
    }
    while (ran.load() < kPosts) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Read once all 100 tasks have run, so the looper's wake-ups and dequeuing are counted too.
    // The polling above falls outside the poster's readings.
    looper_us += ThreadCpuUs(looper_clock) - looper_before;
    posts += kPosts;
  }
  state.counters["looper_cpu_us_per_handoff"] = posts > 0 ? looper_us / posts : 0;
  state.counters["poster_cpu_us_per_post"] = posts > 0 ? poster_us / posts : 0;
  looper->Stop();
}
// The count is fixed because the pacing alone makes an iteration last about 2 s; two iterations
// average over 200 posts.
BENCHMARK(BM_PacedHandOffCpu)->Arg(0)->Arg(1)->Iterations(2)->UseRealTime();

}  // namespace
