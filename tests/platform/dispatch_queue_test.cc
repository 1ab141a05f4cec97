// Serial queues: order, delays, results by future, stop semantics, queue
// identity and the lazily started main queue.
#include "platform/dispatch_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace kivo::platform {
namespace {

using kivo::test::WaitUntil;

std::string CurrentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(DispatchQueue, RunsTasksInPostingOrderOnItsNamedThread) {
  DispatchQueue queue("ZvDispatchQueueLongName");
  std::mutex mutex;
  std::vector<int> order;
  std::string thread_name;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(queue.Async([&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
      if (i == 0) thread_name = CurrentThreadName();
    }));
  }
  queue.Sync([] {}).wait();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(thread_name, "ZvDispatchQueue");  // first 15 bytes
  EXPECT_EQ(queue.name(), "ZvDispatchQueueLongName");
}

// A Sync is a barrier: once its future is ready, every task whose post
// returned before the Sync was posted has run, on a queue just made (its
// thread may not have reached its loop yet) and with posts from several
// threads racing on a shared clock tick.
TEST(DispatchQueue, SyncWaitsForEveryTaskPostedBeforeIt) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    auto queue = DispatchQueue::Create("barrier");
    std::atomic<int> ran{0};
    ASSERT_TRUE(queue->Async([&] { ran.fetch_add(1); }));
    queue->Sync([] {}).wait();
    ASSERT_EQ(1, ran.load()) << "the first task on a fresh queue ran after the barrier";
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&] {
        for (int i = 0; i < 25; ++i) queue->Async([&] { ran.fetch_add(1); });
      });
    }
    for (std::thread& poster : posters) poster.join();
    queue->Sync([] {}).wait();
    ASSERT_EQ(101, ran.load());
  }
}

TEST(DispatchQueue, DelayedTasksRunByDueTimeAfterImmediateOnes) {
  DispatchQueue queue("delays");
  std::mutex mutex;
  std::vector<std::string> order;
  auto record = [&](const char* what) {
    return [&, what] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(what);
    };
  };
  const auto start = std::chrono::steady_clock::now();
  queue.After(60, record("late"));
  queue.After(30, record("early"));
  queue.Async(record("now"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return order.size() == 3;
  }));
  // Due times count whole ticks of the millisecond clock, so the wait may
  // come out up to one millisecond short of the delay in real time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(59));
  EXPECT_EQ(order, (std::vector<std::string>{"now", "early", "late"}));
}

TEST(DispatchQueue, SyncReturnsTheResultAndRunsInlineOnItself) {
  DispatchQueue queue("sync");
  EXPECT_EQ(queue.Sync([] { return 42; }).get(), 42);
  EXPECT_FALSE(queue.IsCurrent());
  EXPECT_TRUE(queue.Sync([&] { return queue.IsCurrent(); }).get());
  // From a task of the queue itself Sync must not wait for itself.
  auto nested = queue.Sync([&] { return queue.Sync([] { return 7; }).get(); });
  EXPECT_EQ(nested.get(), 7);
}

TEST(DispatchQueue, StopDropsPendingTasksAndRefusesNewOnes) {
  auto queue = std::make_unique<DispatchQueue>("stop");
  std::atomic<int> ran{0};
  std::atomic<bool> release{false};
  std::atomic<bool> running{false};
  queue->Async([&] {
    running = true;
    while (!release) std::this_thread::yield();
    ran++;
  });
  queue->Async([&] { ran += 100; });
  auto dropped = queue->Sync([] { return 1; });
  ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
  std::thread stopper([&] { queue->Stop(); });
  ASSERT_TRUE(WaitUntil([&] { return queue->IsStopped(); }));
  release = true;
  stopper.join();  // Stop waited for the running task
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(queue->Async([&] { ran++; }));
  EXPECT_FALSE(queue->Sync([] { return 1; }).valid());
  EXPECT_THROW(dropped.get(), std::future_error);  // its task was dropped
  queue->Stop();                                    // idempotent
}

TEST(DispatchQueue, TaskMayDestroyItsOwnQueue) {
  auto* queue = new DispatchQueue("selfdelete");
  std::atomic<bool> done{false};
  queue->Async([&] {
    delete queue;
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
}

TEST(DispatchQueue, EmptyTaskIsRefused) {
  DispatchQueue queue("empty");
  EXPECT_FALSE(queue.Async(nullptr));
  EXPECT_FALSE(queue.After(5, DispatchQueue::Task()));
}

TEST(DispatchQueue, MainQueueStartsItsOwnThreadOnFirstUse) {
  DispatchQueue& main = DispatchQueue::Main();
  EXPECT_EQ(&main, &DispatchQueue::Main());
  EXPECT_EQ(main.Sync([] { return CurrentThreadName(); }).get(), "KivoMainQueue");
  EXPECT_FALSE(DispatchQueue::RunMainQueueOnCurrentThread());  // it has its thread
}

}  // namespace
}  // namespace kivo::platform
