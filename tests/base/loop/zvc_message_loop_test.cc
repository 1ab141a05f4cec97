/*
 * Checks a task loop that starts its worker thread on the first post and hands back a future for
 * each task. Tasks pass from the posting thread through a queue to that one worker, and results or
 * exceptions come back through the futures. Both stop and wait refuse later posts yet let queued
 * tasks finish; wait also joins the worker. The worker relies on the loop being held by a
 * shared_ptr, and the last test covers a loop that is not. Gates hold the worker inside a task
 * where a test needs others to be still queued.
 */
#include "base/loop/zvc_message_loop.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/loop/message_loop_test_clock.h"
#include "support/test_support.h"

namespace {

using kivo::test::Gate;
using kivo::test::WaitUntil;

// A zero timeout polls the state without blocking and leaves the future valid for a later get.
bool Ready(const std::future<int>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

TEST(ZVCMessageLoopTest, RunsTasksInPostingOrderOnOneLazyWorker) {
  auto loop = std::make_shared<ZVCMessageLoop>();
  EXPECT_EQ(loop->threadID(), pthread_t{0});

  std::vector<int> order;  // touched by the worker only
  std::vector<std::future<int>> futures;
  // Sized up front so that the worker writes to existing elements and the vector never reallocates
  // under it.
  std::vector<pthread_t> threads(20);
  for (int i = 0; i < 20; ++i) {
    futures.push_back(loop->PostTask(
        [&order, &threads](int value, int add) {
          order.push_back(value);
          threads[value] = pthread_self();
          return value + add;
        },
        i, 1000));
  }
  // Futures become ready in posting order: when one is ready, so are all
  // before it.
  for (int i = 0; i < 20; ++i) {
    futures[i].wait();
    for (int j = 0; j < i; ++j) EXPECT_TRUE(Ready(futures[j]));
  }
  // get uses up a future, so it comes after the Ready checks. Once all have returned, the worker's
  // writes to order and threads can be read here without a lock.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(futures[i].get(), i + 1000);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(threads[i], threads[0]);
  EXPECT_NE(threads[0], pthread_self());
  EXPECT_EQ(loop->threadID(), threads[0]);
  loop->wait();
}

TEST(ZVCMessageLoopTest, NeverPostedLoopHasNoThreadAndWaitReturnsAtOnce) {
  auto loop = std::make_shared<ZVCMessageLoop>();
  // Waiting closes the loop even though it had no worker: the post below gets an invalid future
  // and starts no thread.
  loop->wait();
  EXPECT_EQ(loop->threadID(), pthread_t{0});
  EXPECT_FALSE(loop->PostTask([] { return 1; }).valid());
  EXPECT_EQ(loop->threadID(), pthread_t{0});
}

TEST(ZVCMessageLoopTest, StopRunsTheQueuedTasksAndRefusesLaterPosts) {
  auto loop = std::make_shared<ZVCMessageLoop>();
  Gate gate;
  auto first = loop->PostTask([&gate] {
    // Keeps the worker busy, so the second and third tasks are still queued when stop is called.
    gate.Wait();
    return 1;
  });
  auto second = loop->PostTask([] { return 2; });
  auto third = loop->PostTask([] { return 3; });
  loop->stop();
  std::future<int> late = loop->PostTask([] { return 4; });
  EXPECT_FALSE(late.valid());
  loop->stop();  // a second stop changes nothing

  std::weak_ptr<ZVCMessageLoop> weak = loop;
  loop.reset();  // the detached worker keeps the loop until it ends
  gate.Open();
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(second.get(), 2);
  EXPECT_EQ(third.get(), 3);
  // The last future is ready slightly before the worker lets go of the loop, so expiry is polled
  // for.
  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
}

TEST(ZVCMessageLoopTest, WaitDrainsAndJoins) {
  auto loop = std::make_shared<ZVCMessageLoop>();
  Gate gate;
  std::atomic<int> ran{0};
  std::vector<std::future<int>> futures;
  futures.push_back(loop->PostTask([&] {
    gate.Wait();
    return ++ran;
  }));
  for (int i = 0; i < 5; ++i) futures.push_back(loop->PostTask([&] { return ++ran; }));
  // Must come before wait, which joins the worker; with the gate shut, neither thread could go on.
  gate.Open();
  loop->wait();
  EXPECT_EQ(ran.load(), 6);
  for (auto& f : futures) EXPECT_TRUE(Ready(f));
  loop->wait();  // joined already: returns at once
  loop->stop();
  EXPECT_FALSE(loop->PostTask([] { return 0; }).valid());
}

TEST(ZVCMessageLoopTest, ExceptionGoesToItsFutureAndTheWorkerGoesOn) {
  auto loop = std::make_shared<ZVCMessageLoop>();
  // The return type is spelled out because a body that only throws would be deduced as void.
  auto bad = loop->PostTask([]() -> int { throw std::runtime_error("task failed"); });
  auto good = loop->PostTask([] { return 7; });
  EXPECT_THROW(bad.get(), std::runtime_error);
  EXPECT_EQ(good.get(), 7);
  loop->wait();
}

TEST(ZVCMessageLoopTest, VoidTasksAndMoveOnlyArguments) {
  auto loop = std::make_shared<ZVCMessageLoop>();
  std::atomic<int> seen{0};
  // unique_ptr cannot be copied, so this compiles only if the argument is moved all the way into
  // the call.
  auto done = loop->PostTask([&seen](std::unique_ptr<int> value) { seen = *value; }, std::make_unique<int>(42));
  done.get();
  EXPECT_EQ(seen.load(), 42);
  loop->wait();
}

TEST(ZVCMessageLoopTest, WaitFromItsOwnTaskDoesNotJoinItself) {
  auto loop = std::make_shared<ZVCMessageLoop>();
  auto inner = loop->PostTask([&loop] {
    // This runs on the worker itself, where a join would be a thread waiting for its own end.
    loop->wait();
    return 5;
  });
  EXPECT_EQ(inner.get(), 5);
  loop->wait();
}

TEST(ZVCMessageLoopTest, LoopNotOwnedBySharedPointerIsDestroyedSafely) {
  // The worker finds no owner and ends at once; destroying the loop with
  // its thread object still attached must not end the process, and the
  // unrun task's future reports the broken promise.
  std::future<int> orphan;
  {
    ZVCMessageLoop loop;
    // The future lives outside the block so that it can be read after the loop is destroyed.
    orphan = loop.PostTask([] { return 1; });
    EXPECT_TRUE(orphan.valid());
  }
  try {
    orphan.get();
    ADD_FAILURE() << "the task ran without an owner";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

}  // namespace
