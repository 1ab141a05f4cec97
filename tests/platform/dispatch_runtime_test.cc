// The queue runtime beyond plain posting: SyncRun, cancelable and clock-
// driven tasks, timers, the main-thread test, global queues, queue-specific
// values, semaphores, the class registry and the will-terminate notice.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/time/zvc_clock.h"
#include "base/time/zvc_time.h"
#include "platform/application.h"
#include "platform/class_registry.h"
#include "platform/dispatch_queue.h"
#include "platform/dispatch_semaphore.h"
#include "platform/dispatch_timer.h"
#include "platform/notification_center.h"
#include "support/test_support.h"

namespace kivo::platform {
namespace {

// Counts warning lines that mention SyncRun.
class WarningCount {
 public:
  WarningCount() {
    count() = 0;
    zvf_log_set_hooker(&WarningCount::Hook);
  }
  ~WarningCount() { zvf_log_set_hooker(nullptr); }
  int value() const { return count().load(); }

 private:
  // The hook is a plain function with no user argument, so the count has to be static. The
  // constructor zeroes it, and two live objects would share it.
  static std::atomic<int>& count() {
    static std::atomic<int> n{0};
    return n;
  }
  static void Hook(ZVELogLevel level, const char*, const char* message) {
    if (level == kLevelWarn && std::string(message).find("SyncRun") != std::string::npos) ++count();
  }
};

// The gate opens just before SyncRun is called, so A and B may be pending, running or done by
// then. In each case C must come last, on the caller's own thread, with the queue counted as
// current there.
TEST(DispatchSyncRun, RunsAfterQueuedTasksOnTheCallerAsTheCurrentQueue) {
  auto queue = DispatchQueue::Create("SyncRunTest");
  std::recursive_mutex lock;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> guard(order_mutex);
    order.push_back(what);
  };
  DispatchSemaphore gate;
  queue->Async([&] {
    gate.Wait();  // keeps A queued work pending while SyncRun is called
    note("A");
  });
  queue->Async([&] { note("B"); });
  std::thread caller([&] {
    std::lock_guard<std::recursive_mutex> held(lock);
    gate.Signal();
    const auto caller_id = std::this_thread::get_id();
    queue->SyncRun([&] {
      EXPECT_EQ(caller_id, std::this_thread::get_id());
      EXPECT_TRUE(queue->IsCurrent());
      EXPECT_TRUE(lock.try_lock());  // re-entered: the caller holds it
      // Gives back only the extra level taken by try_lock, which would have failed on a thread
      // other than the holder's. The lock_guard outside keeps the first level.
      lock.unlock();
      note("C");
    });
    EXPECT_FALSE(queue->IsCurrent());
  });
  caller.join();
  EXPECT_EQ((std::vector<std::string>{"A", "B", "C"}), order);
}

TEST(DispatchSyncRun, OnItsOwnQueueRunsInlineWithOneWarning) {
  auto queue = DispatchQueue::Create("SyncRunSelf");
  WarningCount warnings;
  bool ran = false;
  // The outer Sync puts the inner call on the queue's own thread, where waiting for the queue to
  // get free would never end.
  queue->Sync([&] { queue->SyncRun([&] { ran = true; }); }).wait();
  EXPECT_TRUE(ran);
  EXPECT_EQ(1, warnings.value());
}

TEST(DispatchSyncRun, StoppedQueueRunsTheWorkAtOnce) {
  auto queue = DispatchQueue::Create("SyncRunStopped");
  queue->Stop();
  bool ran = false;
  // The flag is read right after the call without a lock: the work is finished when SyncRun
  // returns, although a stopped queue refuses posted tasks.
  queue->SyncRun([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(DispatchMainThread, FollowsTheMainQueueInsideSyncRun) {
  std::thread worker([] {
    EXPECT_FALSE(IsMainThread());
    EXPECT_NE(zvf_logger_tid(), zvf_logger_main_tid());  // no "*" marker
    // The worker counts as the main thread only while its work runs inside SyncRun. The logger's
    // two thread ids agree for that time and differ again afterwards.
    DispatchQueue::Main().SyncRun([] {
      EXPECT_TRUE(IsMainThread());
      EXPECT_EQ(zvf_logger_tid(), zvf_logger_main_tid());  // "*" marker
    });
    EXPECT_FALSE(IsMainThread());
    EXPECT_NE(zvf_logger_tid(), zvf_logger_main_tid());
  });
  worker.join();
  bool on_main = false;
  DispatchQueue::Main().Sync([&] { on_main = IsMainThread(); }).wait();
  EXPECT_TRUE(on_main);
}

// Runs a queue on a clock that moves only when a test calls AdvanceMs. The tests follow each step
// with Flush, so that work that came due has run before they read their counters.
class FakeClockTest : public ::testing::Test {
 protected:
  void SetUp() override { zvmorvik::SetClockSourceForTesting(&clock_); }
  void TearDown() override {
    // The queue stops before the real clock comes back, so its tasks do not see time jump, and
    // clock_ is no longer in use when the fixture is destroyed.
    queue_->Stop();
    zvmorvik::SetClockSourceForTesting(nullptr);
  }
  zvmorvik::FakeClock clock_;
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::Create("FakeClockQueue");
};

TEST_F(FakeClockTest, TimerFiresAtStartAndEveryInterval) {
  DispatchTimer timer(queue_);
  std::atomic<int> fired{0};
  timer.SetEventHandler([&] { ++fired; });
  // The firings are due at 0, 2000 and 4000 ms: at 1999 the count is still one, at 2000 it is two
  // and at 4000 three.
  ASSERT_TRUE(timer.Start(0, 2000));
  queue_->Flush();
  EXPECT_EQ(1, fired.load());
  clock_.AdvanceMs(1999);
  queue_->Flush();
  EXPECT_EQ(1, fired.load());
  clock_.AdvanceMs(1);
  queue_->Flush();
  EXPECT_EQ(2, fired.load());
  clock_.AdvanceMs(2000);
  queue_->Flush();
  EXPECT_EQ(3, fired.load());
  timer.Cancel();
  // Five more intervals pass here, none of which may fire after Cancel.
  clock_.AdvanceMs(10000);
  queue_->Flush();
  EXPECT_EQ(3, fired.load());
  EXPECT_FALSE(timer.IsRunning());
}

// A period that is not whole milliseconds keeps its rate: over 10 s the
// 23,219,954 ns period fires 431 times (k = 0..430, the last due at
// 9,984.58 ms), each gap 23 or 24 ms, not 23 ms every time.
TEST_F(FakeClockTest, NanosecondPeriodKeepsItsRateOnTheMillisecondClock) {
  DispatchTimer timer(queue_);
  std::vector<uint64_t> ticks;
  std::mutex mutex;
  timer.SetEventHandler([&] {
    std::lock_guard<std::mutex> lock(mutex);
    ticks.push_back(zvf_gettickcount());
  });
  const uint64_t start = zvf_gettickcount();
  ASSERT_TRUE(timer.StartNs(0, 23219954));
  // Moving one millisecond at a time lets the handler record the tick at which it became due. The
  // last Flush is at 10,001 ms, before the next firing (k = 431) at 10,007.80 ms.
  for (int ms = 0; ms <= 10000; ++ms) {
    queue_->Flush();
    clock_.AdvanceMs(1);
  }
  queue_->Flush();
  timer.Cancel();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(431u, ticks.size());
  EXPECT_EQ(start, ticks.front());
  EXPECT_EQ(start + 9984, ticks.back());
  for (size_t i = 1; i < ticks.size(); ++i) {
    const uint64_t gap = ticks[i] - ticks[i - 1];
    // Due times are cut down to a whole tick: k = 4 at 92.88 ms fires at 92 and k = 5 at 116.10 ms
    // fires at 116, a gap of 24.
    EXPECT_TRUE(gap == 23 || gap == 24) << i << ": " << gap;
  }
}

TEST_F(FakeClockTest, CancelFromTheHandlerStopsLaterFirings) {
  DispatchTimer timer(queue_);
  std::atomic<int> fired{0};
  timer.SetEventHandler([&] {
    // Cancel is called here from inside a firing, so it must not wait for the running handler to
    // end.
    if (++fired == 2) timer.Cancel();
  });
  ASSERT_TRUE(timer.Start(500, 1000));
  // Firings fall due at 500, 1500, 2500 ms and so on, one for each step, so without the Cancel the
  // count would reach six.
  for (int i = 0; i < 6; ++i) {
    clock_.AdvanceMs(1000);
    queue_->Flush();
  }
  EXPECT_EQ(2, fired.load());
}

TEST_F(FakeClockTest, IntervalOfZeroOrLessFiresOnce) {
  for (int64_t interval : {0, -5}) {
    DispatchTimer timer(queue_);
    std::atomic<int> fired{0};
    timer.SetEventHandler([&] { ++fired; });
    ASSERT_TRUE(timer.Start(100, interval));
    // The first step reaches the start time of 100 ms. The other three must add nothing, and the
    // timer then reports that it is not running without a call to Cancel.
    for (int i = 0; i < 4; ++i) {
      clock_.AdvanceMs(100);
      queue_->Flush();
    }
    EXPECT_EQ(1, fired.load()) << interval;
    EXPECT_FALSE(timer.IsRunning());
  }
}

TEST_F(FakeClockTest, CancelledTaskNeverRunsAndOthersKeepTheirTimes) {
  std::atomic<int> cancelled_runs{0};
  std::atomic<int> kept_runs{0};
  // Both tasks share one due time, so cancelling this one must neither drop nor move its
  // neighbour.
  auto token = queue_->AfterCancelable(1000, [&] { ++cancelled_runs; });
  queue_->After(1000, [&] { ++kept_runs; });
  queue_->Flush();
  EXPECT_EQ(0, kept_runs.load());  // not due on the test clock yet
  token.Cancel();
  EXPECT_TRUE(token.IsCancelled());
  clock_.AdvanceMs(1000);
  queue_->Flush();
  EXPECT_EQ(0, cancelled_runs.load());
  EXPECT_EQ(1, kept_runs.load());
}

TEST(DispatchGlobal, TasksOfAGlobalQueueMayOverlap) {
  auto global = DispatchQueue::Global(DispatchQueue::GlobalKind::kDefault);
  EXPECT_EQ(global, DispatchQueue::Global(DispatchQueue::GlobalKind::kDefault));
  EXPECT_NE(global, DispatchQueue::Global(DispatchQueue::GlobalKind::kUtility));
  // The first task waits for the second: that only ends if both run at once.
  DispatchSemaphore second_started;
  std::atomic<bool> first_done{false};
  global->Async([&] {
    // The limit keeps a failure from hanging: if the tasks ran one after the other, the wait would
    // time out and first_done would stay false.
    first_done = second_started.WaitFor(10000);
  });
  global->Async([&] { second_started.Signal(); });
  EXPECT_TRUE(test::WaitUntil([&] { return first_done.load(); }));
  bool inline_run = false;
  global->SyncRun([&] { inline_run = true; });
  EXPECT_TRUE(inline_run);
}

TEST(DispatchSpecific, ValuesBelongToTheirQueue) {
  // The address of this variable is the key; its content plays no part.
  static const char kKey = 0;
  int value = 7;
  auto a = DispatchQueue::Create("SpecificA");
  auto b = DispatchQueue::Create("SpecificB");
  a->SetSpecific(&kKey, &value);
  EXPECT_EQ(&value, a->GetSpecific(&kKey));
  EXPECT_EQ(nullptr, b->GetSpecific(&kKey));
  // The test thread is not running a task of either queue, so there is no current queue to look
  // the key up in.
  EXPECT_EQ(nullptr, DispatchQueue::CurrentSpecific(&kKey));
  void* seen_a = nullptr;
  // Starts as non-null, so the null expected at the end must have been written by the task on b.
  void* seen_b = &value;
  a->Sync([&] { seen_a = DispatchQueue::CurrentSpecific(&kKey); }).wait();
  b->Sync([&] { seen_b = DispatchQueue::CurrentSpecific(&kKey); }).wait();
  EXPECT_EQ(&value, seen_a);
  EXPECT_EQ(nullptr, seen_b);
}

TEST(DispatchSemaphoreTest, CountsSignalsAndTimesOut) {
  // The initial count of one pays for the first wait, and the second times out at once. Two
  // signals with nobody waiting are both kept and pay for two more waits.
  DispatchSemaphore semaphore(1);
  EXPECT_TRUE(semaphore.WaitFor(0));
  EXPECT_FALSE(semaphore.WaitFor(0));
  semaphore.Signal();
  semaphore.Signal();
  EXPECT_TRUE(semaphore.WaitFor(0));
  EXPECT_TRUE(semaphore.WaitFor(0));
  std::thread signaller([&] { semaphore.Signal(); });
  semaphore.Wait();
  signaller.join();
}

TEST(ClassRegistry, CreatesRegisteredClassesOnly) {
  EXPECT_FALSE(ZVClassRegistry::Has("ZVCopyrightedMedia"));
  EXPECT_EQ(nullptr, ZVClassRegistry::Create("ZVCopyrightedMedia"));
  ZVClassRegistry::Register("TestHostClass", [] { return std::make_shared<int>(42); });
  // Create returns a pointer without the type, and the static cast does not check it, so the
  // caller must name the type that the factory made.
  auto made = std::static_pointer_cast<int>(ZVClassRegistry::Create("TestHostClass"));
  ASSERT_NE(nullptr, made);
  EXPECT_EQ(42, *made);
  // A null factory takes the name out again, which also leaves the registry clean for other tests.
  ZVClassRegistry::Register("TestHostClass", nullptr);
  EXPECT_FALSE(ZVClassRegistry::Has("TestHostClass"));
}

TEST(Application, WillTerminateIsPostedOnTheMainQueue) {
  std::atomic<bool> seen{false};
  std::atomic<bool> on_main{false};
  auto owner = std::make_shared<int>(0);
  NotificationCenter::Default().AddObserver(kApplicationWillTerminateNotification, owner,
                                            [&](const auto&) {
                                              // Written before seen, so once the wait below finds
                                              // seen set, on_main holds its final value.
                                              on_main = IsMainThread();
                                              seen = true;
                                            });
  PostApplicationWillTerminate();
  EXPECT_TRUE(test::WaitUntil([&] { return seen.load(); }));
  EXPECT_TRUE(on_main.load());
  owner.reset();
}

}  // namespace
}  // namespace kivo::platform
