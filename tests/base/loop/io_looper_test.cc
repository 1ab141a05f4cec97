#include "base/loop/io_looper.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/loop/io_event_dispatcher.h"
#include "gtest/gtest.h"
#include "base/loop/log_line_recorder.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

using kivo::test::LogLineRecorder;
using kivo::test::WaitUntil;
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Runs `f` on the looper thread and waits for it.
void RunOn(const std::shared_ptr<ZVCIOLooper>& looper, std::function<void()> f) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  looper->PostTask(ZV_FROM_HERE, [f, done] {
    f();
    done->set_value();
  });
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A dispatcher serving the read end of a pipe of its own.
class PipeDispatcher : public ZVCIOEventDispatcher {
 public:
  PipeDispatcher() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    read_fd = fds[0];
    write_fd = fds[1];
    EnableEvents(kDispatcherEventRead, false);
  }
  ~PipeDispatcher() override {
    close(read_fd);
    close(write_fd);
  }
  void HandleReadEvent() override {
    char buf[64];
    while (read(read_fd, buf, sizeof(buf)) > 0) {
    }
    reads++;
  }
  void HandleError(int) override {}
  int64_t GetEventFD() override { return read_fd; }

  int read_fd = -1;
  int write_fd = -1;
  std::atomic<int> reads{0};
};

class IOLooperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    looper_ = std::make_shared<ZVCIOLooper>("LooperTest", false);
    ASSERT_TRUE(looper_->Start());
  }
  void TearDown() override {
    if (looper_) looper_->Stop();
  }

  LogLineRecorder log_;
  std::shared_ptr<ZVCIOLooper> looper_;
};

TEST_F(IOLooperTest, PostedTaskRunsOnLooperThreadAndKnowsItsLooper) {
  std::atomic<bool> ran{false};
  std::atomic<bool> same_thread{false};
  std::shared_ptr<ZVCIOLooper> current;
  looper_->PostTask(ZV_FROM_HERE, [&] {
    same_thread = pthread_equal(pthread_self(), looper_->GetWorkThreadID());
    current = ZVCIOLooper::GetCurrentThreadLooper();
    ran = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
  EXPECT_TRUE(same_thread);
  EXPECT_EQ(current, looper_);
  EXPECT_EQ(ZVCIOLooper::GetCurrentThreadLooper(), nullptr);
  EXPECT_FALSE(looper_->IsCurrentThread());
  char name[16] = {};
  pthread_getname_np(looper_->GetWorkThreadID(), name, sizeof(name));
  EXPECT_STREQ(name, "LooperTest");
}

TEST_F(IOLooperTest, RunTaskIsInlineOnLooperThreadAndPostedElsewhere) {
  std::atomic<bool> inline_ran{false};
  RunOn(looper_, [&] {
    bool ran = false;
    looper_->RunTask(ZV_FROM_HERE, [&] { ran = true; });
    inline_ran = ran;
  });
  EXPECT_TRUE(inline_ran);

  std::atomic<bool> on_looper{false};
  looper_->RunTask(ZV_FROM_HERE, [&] { on_looper = looper_->IsCurrentThread(); });
  EXPECT_TRUE(WaitUntil([&] { return on_looper.load(); }));
}

TEST_F(IOLooperTest, TaskPostedFromTaskRunsInALaterStepInOrder) {
  std::mutex mutex;
  std::vector<int> order;
  bool second_ran_early = true;
  RunOn(looper_, [&] {
    looper_->PostTask(ZV_FROM_HERE, [&] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(2);
    });
    looper_->PostTask(ZV_FROM_HERE, [&] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(3);
    });
    std::lock_guard<std::mutex> lock(mutex);
    second_ran_early = !order.empty();
    order.push_back(1);
  });
  EXPECT_FALSE(second_ran_early);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(IOLooperTest, PostCurrentTaskRequeuesAndOffThreadCallsFail) {
  EXPECT_FALSE(looper_->PostCurrentTask());
  EXPECT_FALSE(looper_->PostCurrentPeriodTask(10, true));
  EXPECT_FALSE(looper_->CancelCurrentPeriodTask());
  std::atomic<int> runs{0};
  looper_->PostTask(ZV_FROM_HERE, [&] {
    if (++runs < 3) {
      EXPECT_TRUE(looper_->PostCurrentTask());
    }
  });
  EXPECT_TRUE(WaitUntil([&] { return runs.load() == 3; }));
  bool in_task_result = true;
  RunOn(looper_, [&] { in_task_result = looper_->CancelCurrentPeriodTask(); });
  EXPECT_FALSE(in_task_result);
  EXPECT_EQ(log_.Count("IOLooper: period task not exists|id:current|action:cancel"), 1);
}

TEST_F(IOLooperTest, LatePeriodTaskKeepsItsGrid) {
  const auto t0 = Clock::now();
  std::mutex mutex;
  std::vector<int64_t> starts;
  looper_->PostPeriodTask(ZV_FROM_HERE, 100, [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      starts.push_back(MsSince(t0));
    }
    if (starts.size() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }, true);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return starts.size() >= 2;
  }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_GE(starts[0], 99);
  // Due at 200 and 300 while the first run lasts until about 350: both are
  // skipped and the next run waits for the 400 grid point rather than
  // running at once at 350. (How late a loaded machine wakes the looper is
  // not bounded, so no upper limit is asserted.)
  EXPECT_GE(starts[1], 399);
}

TEST_F(IOLooperTest, PeriodTasksRunInDueOrder) {
  std::mutex mutex;
  std::vector<int> order;
  auto record = [&](int tag) {
    return [&, tag] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(tag);
    };
  };
  RunOn(looper_, [&] {
    looper_->PostPeriodTask(ZV_FROM_HERE, 60, record(60), false);
    looper_->PostPeriodTask(ZV_FROM_HERE, 20, record(20), false);
    looper_->PostPeriodTask(ZV_FROM_HERE, 40, record(40), false);
    looper_->PostPeriodTask(ZV_FROM_HERE, 20, record(21), false);
  });
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return order.size() == 4;
  }));
  EXPECT_EQ(order, (std::vector<int>{20, 21, 40, 60}));
}

TEST_F(IOLooperTest, IdsStartAtOneAndCancelWorksFromInsideAndOutside) {
  std::atomic<int> runs{0};
  std::atomic<int> cancel_result{-1};
  int id = 0;
  id = looper_->PostPeriodTask(ZV_FROM_HERE, 10, [&] {
    if (++runs == 2) cancel_result = looper_->CancelPeriodTask(id);
  }, true);
  EXPECT_EQ(id, 1);
  const int idle_id = looper_->PostPeriodTask(ZV_FROM_HERE, 100000, [] {}, true);
  EXPECT_EQ(idle_id, 2);
  // A sentinel well after the cancel shows the cancelled task stayed stopped.
  std::atomic<bool> sentinel{false};
  looper_->PostPeriodTask(ZV_FROM_HERE, 200, [&] { sentinel = true; }, false);
  ASSERT_TRUE(WaitUntil([&] { return sentinel.load(); }));
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(cancel_result.load(), 1);
  EXPECT_TRUE(looper_->CancelPeriodTask(idle_id));
  EXPECT_FALSE(looper_->CancelPeriodTask(idle_id));
  EXPECT_FALSE(looper_->CancelPeriodTask(12345));
  EXPECT_FALSE(looper_->CancelPeriodTask(-1));
}

TEST_F(IOLooperTest, OneShotAndNonPositivePeriodsRunOnce) {
  struct Case {
    int period_ms;
    bool repeat;
  };
  const Case cases[] = {{30, false}, {0, true}, {-5, true}, {0, false}};
  std::atomic<int> runs[4] = {};
  const auto t0 = Clock::now();
  std::atomic<int64_t> first_zero_period_run{-1};
  for (int i = 0; i < 4; ++i) {
    looper_->PostPeriodTask(ZV_FROM_HERE, cases[i].period_ms, [&, i] {
      if (++runs[i] == 1 && i == 1) first_zero_period_run = MsSince(t0);
    }, cases[i].repeat);
  }
  std::atomic<bool> sentinel{false};
  looper_->PostPeriodTask(ZV_FROM_HERE, 250, [&] { sentinel = true; }, false);
  ASSERT_TRUE(WaitUntil([&] { return sentinel.load(); }));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(runs[i].load(), 1) << "case " << i;
  EXPECT_GE(first_zero_period_run.load(), 9);
}

TEST_F(IOLooperTest, PostCurrentPeriodTaskRearmsWithNewPeriod) {
  std::atomic<int> runs{0};
  std::atomic<bool> rearmed{false};
  looper_->PostPeriodTask(ZV_FROM_HERE, 10, [&] {
    if (++runs == 1) rearmed = looper_->PostCurrentPeriodTask(20, false);
  }, true);
  std::atomic<bool> sentinel{false};
  looper_->PostPeriodTask(ZV_FROM_HERE, 250, [&] { sentinel = true; }, false);
  ASSERT_TRUE(WaitUntil([&] { return sentinel.load(); }));
  EXPECT_TRUE(rearmed);
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(IOLooperTest, TwelfthPendingPeriodTaskLogsListCount) {
  for (int i = 0; i < 11; ++i) looper_->PostPeriodTask(ZV_FROM_HERE, 100000, [] {}, true);
  EXPECT_EQ(log_.Count("IOLooper: period task list count:"), 0);
  looper_->PostPeriodTask(ZV_FROM_HERE, 100000, [] {}, true);
  EXPECT_EQ(log_.Count("IOLooper: period task list count:11>10"), 1);
}

TEST_F(IOLooperTest, StopInsideTaskReturnsAtOnceAndThreadDetaches) {
  std::atomic<bool> returned{false};
  std::atomic<bool> later_ran{false};
  looper_->PostTask(ZV_FROM_HERE, [&] {
    EXPECT_TRUE(looper_->Stop());
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return !looper_->IsRunning(); }));
  EXPECT_TRUE(returned);
  EXPECT_TRUE(WaitUntil([&] { return log_.Count("IOLooper: looper end:LooperTest") == 1; }));
  EXPECT_EQ(log_.Count("IOLooper: looper detach name:LooperTest"), 1);

  looper_->PostTask(ZV_FROM_HERE, [&] { later_ran = true; });
  EXPECT_EQ(log_.Count("IOLooper: PostTask after looper has been stop"), 1);
  EXPECT_EQ(looper_->PostPeriodTask(ZV_FROM_HERE, 10, [] {}, true), -1);
  EXPECT_FALSE(looper_->Stop());
  EXPECT_FALSE(later_ran);
}

TEST_F(IOLooperTest, QueuedTasksStillRunAfterStopAndLaterPostsAreDropped) {
  std::atomic<int> ran{0};
  std::promise<void> gate;
  std::shared_future<void> gate_future = gate.get_future().share();
  looper_->PostTask(ZV_FROM_HERE, [gate_future] { gate_future.wait(); });
  for (int i = 0; i < 5; ++i) looper_->PostTask(ZV_FROM_HERE, [&] { ++ran; });
  auto stopped = std::async(std::launch::async, [&] { return looper_->Stop(); });
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("IOLooper: Stop LooperTest") == 1; }));
  looper_->PostTask(ZV_FROM_HERE, [&] { ran += 100; });
  gate.set_value();
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(ran.load(), 5);
  EXPECT_FALSE(looper_->IsRunning());
  EXPECT_EQ(log_.Count("IOLooper: looper detach"), 0);
}

TEST_F(IOLooperTest, StopFromOtherThreadWaitsForDispatchersToLeave) {
  auto dispatcher = std::make_shared<PipeDispatcher>();
  looper_->AddIODispatcher(dispatcher);
  ASSERT_EQ(write(dispatcher->write_fd, "x", 1), 1);
  ASSERT_TRUE(WaitUntil([&] { return dispatcher->reads.load() >= 1; }));

  auto stopped = std::async(std::launch::async, [&] { return looper_->Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(looper_->IsRunning());
  looper_->RemoveIODispatcher(dispatcher, dispatcher->read_fd);
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_FALSE(looper_->IsRunning());
}

TEST_F(IOLooperTest, DispatcherDestroyedWithoutRemovalDoesNotBlockStopOrItsFdNumber) {
  auto first = std::make_shared<PipeDispatcher>();
  const int64_t fd = first->read_fd;
  RunOn(looper_, [&] { looper_->AddIODispatcher(first); });
  first.reset();  // closes the descriptor, leaves the entry stale

  // The next descriptor gets the same number; its registration must work.
  auto second = std::make_shared<PipeDispatcher>();
  ASSERT_EQ(second->read_fd, fd);
  RunOn(looper_, [&] { looper_->AddIODispatcher(second); });
  ASSERT_EQ(write(second->write_fd, "x", 1), 1);
  EXPECT_TRUE(WaitUntil([&] { return second->reads.load() >= 1; }));
  EXPECT_EQ(log_.Count("different ZVCIOEventDispatcher has same FD"), 0);

  RunOn(looper_, [&] { looper_->RemoveIODispatcher(second, second->read_fd); });
  second.reset();
  auto third = std::make_shared<PipeDispatcher>();
  RunOn(looper_, [&] { looper_->AddIODispatcher(third); });
  third.reset();  // stale again: Stop must still end
  auto stopped = std::async(std::launch::async, [&] { return looper_->Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
}

// An idle running looper waits without a time limit; once stopping it
// looks again every 75 ms, so an owner that lets its dispatcher go without
// removing it (after the stop began) still lets the stop end.
TEST_F(IOLooperTest, StopEndsWhenADispatcherGoesWithoutRemovalAfterTheStopBegan) {
  auto dispatcher = std::make_shared<PipeDispatcher>();
  RunOn(looper_, [&] { looper_->AddIODispatcher(dispatcher); });
  auto stopped = std::async(std::launch::async, [&] { return looper_->Stop(); });
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("IOLooper: Stop LooperTest") >= 1; }));
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  dispatcher.reset();  // closes its descriptor; its entry is left behind
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_FALSE(looper_->IsRunning());
}

TEST_F(IOLooperTest, SecondLiveDispatcherOnSameFdIsRefused) {
  auto first = std::make_shared<PipeDispatcher>();
  // A second object that claims the same descriptor number.
  class Impostor : public ZVCIOEventDispatcher {
   public:
    explicit Impostor(int fd) : fd_(fd) { EnableEvents(kDispatcherEventRead, false); }
    void HandleReadEvent() override { reads++; }
    void HandleError(int) override {}
    int64_t GetEventFD() override { return fd_; }
    int fd_;
    std::atomic<int> reads{0};
  };
  auto impostor = std::make_shared<Impostor>(first->read_fd);
  RunOn(looper_, [&] {
    looper_->AddIODispatcher(first);
    looper_->AddIODispatcher(impostor);
    looper_->AddIODispatcher(first);
  });
  EXPECT_EQ(log_.Count("add event dispatcher | different ZVCIOEventDispatcher has same FD ? add fd:"),
            1);
  EXPECT_EQ(log_.Count("add event dispatcher | already add fd:"), 2);
  ASSERT_EQ(write(first->write_fd, "x", 1), 1);
  EXPECT_TRUE(WaitUntil([&] { return first->reads.load() >= 1; }));
  EXPECT_EQ(impostor->reads.load(), 0);
  // Removing the refused one must leave the registered one in place.
  RunOn(looper_, [&] { looper_->RemoveIODispatcher(impostor, impostor->fd_); });
  ASSERT_EQ(write(first->write_fd, "y", 1), 1);
  EXPECT_TRUE(WaitUntil([&] { return first->reads.load() >= 2; }));
  RunOn(looper_, [&] { looper_->RemoveIODispatcher(first, first->read_fd); });
}

TEST_F(IOLooperTest, RestartAfterStopRunsANewThread) {
  looper_->Stop();
  ASSERT_TRUE(looper_->Start());
  std::atomic<bool> ran{false};
  looper_->PostTask(ZV_FROM_HERE, [&] { ran = true; });
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
  EXPECT_EQ(looper_->PostPeriodTask(ZV_FROM_HERE, 1000, [] {}, true), 1);
}

// A post wakes the looper only while it waits; posts made while it is busy
// (from other threads, from its own tasks and handlers) are found before it
// waits again. None of them may be lost or run twice, and each poster's
// tasks keep their order.
TEST_F(IOLooperTest, PostsFromOtherThreadsTasksAndHandlersAllRunOnceInOrder) {
  constexpr int kPosters = 4;
  constexpr int kPerPoster = 3000;
  auto dispatcher = std::make_shared<PipeDispatcher>();
  looper_->AddIODispatcher(dispatcher);
  std::vector<std::vector<int>> seen(kPosters);  // looper thread only
  std::atomic<int> follow_ups{0};
  std::atomic<int> one_shots{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerPoster; ++i) {
        looper_->PostTask(ZV_FROM_HERE, [&, p, i] {
          seen[p].push_back(i);
          // From the looper's own thread, while it is busy.
          looper_->PostTask(ZV_FROM_HERE, [&] { ++follow_ups; });
          if (i % 500 == 0) looper_->PostPeriodTask(ZV_FROM_HERE, 1, [&] { ++one_shots; }, false);
        });
        if (i % 100 == 0) {
          // Readiness for the handler, which runs between task steps.
          EXPECT_EQ(write(dispatcher->write_fd, "x", 1), 1);
        }
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(WaitUntil([&] { return follow_ups.load() == kPosters * kPerPoster; },
                        std::chrono::seconds(60)));
  ASSERT_TRUE(WaitUntil([&] { return one_shots.load() == kPosters * kPerPoster / 500; },
                        std::chrono::seconds(60)));
  RunOn(looper_, [&] {
    for (int p = 0; p < kPosters; ++p) {
      ASSERT_EQ(seen[p].size(), static_cast<size_t>(kPerPoster)) << p;
      for (int i = 0; i < kPerPoster; ++i) ASSERT_EQ(seen[p][i], i) << p;
    }
  });
  EXPECT_GE(dispatcher->reads.load(), 1);
  RunOn(looper_, [&] { looper_->RemoveIODispatcher(dispatcher, dispatcher->read_fd); });
}

// A task posted by a socket handler runs in the pass after it (the handler
// runs once the wait has ended, so its post writes no wake-up).
TEST_F(IOLooperTest, TaskPostedFromAHandlerRuns) {
  class PostingDispatcher : public PipeDispatcher {
   public:
    explicit PostingDispatcher(std::shared_ptr<ZVCIOLooper> looper) : looper_(std::move(looper)) {}
    void HandleReadEvent() override {
      PipeDispatcher::HandleReadEvent();
      looper_->PostTask(ZV_FROM_HERE, [this] { ++ran; });
    }
    std::shared_ptr<ZVCIOLooper> looper_;
    std::atomic<int> ran{0};
  };
  auto dispatcher = std::make_shared<PostingDispatcher>(looper_);
  looper_->AddIODispatcher(dispatcher);
  for (int i = 1; i <= 20; ++i) {
    ASSERT_EQ(write(dispatcher->write_fd, "x", 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return dispatcher->ran.load() == i; })) << i;
  }
  RunOn(looper_, [&] { looper_->RemoveIODispatcher(dispatcher, dispatcher->read_fd); });
}

// Two loopers handing a token back and forth: every hand-off is a post to a
// looper that is (about to be) waiting. A post that failed to wake it would
// wait out the idle listen (75 ms) each time: 400 hand-offs would then take
// 30 s or more; woken, they take well under a second.
TEST_F(IOLooperTest, HandOffsBetweenLoopersEachWakeTheWaitingOne) {
  auto other = std::make_shared<ZVCIOLooper>("LooperPeer", false);
  ASSERT_TRUE(other->Start());
  constexpr int kHandOffs = 400;
  std::atomic<int> count{0};
  std::promise<void> finished;
  std::function<void(ZVCIOLooper*, ZVCIOLooper*)> hop = [&](ZVCIOLooper* here, ZVCIOLooper* there) {
    if (++count == kHandOffs) {
      finished.set_value();
      return;
    }
    there->PostTask(ZV_FROM_HERE, [&, here, there] { hop(there, here); });
  };
  looper_->PostTask(ZV_FROM_HERE, [&] { hop(looper_.get(), other.get()); });
  EXPECT_EQ(finished.get_future().wait_for(std::chrono::seconds(15)), std::future_status::ready)
      << count.load() << " hand-offs";
  ASSERT_TRUE(WaitUntil([&] { return count.load() >= kHandOffs; }, std::chrono::seconds(60)));
  other->Stop();
}

// The voluntary context switches of thread `tid` of this process so far:
// each time an idle looper's wait ended and it went back to sleep.
int64_t Wakeups(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoll(line.substr(24));
  }
  return -1;
}

// An idle looper whose next timed task is seconds away sleeps until then
// (every wake-up of an idle thread costs a party's CPU budget), and a task
// posted to it meanwhile still runs at once: the post wakes it.
class IdleLooperTest : public ::testing::TestWithParam<bool> {};

TEST_P(IdleLooperTest, SleepsUntilItsFarTaskYetRunsAPostAtOnce) {
  auto looper = std::make_shared<ZVCIOLooper>("IdleLooper", GetParam());
  ASSERT_TRUE(looper->Start());
  std::atomic<int> far_runs{0};
  looper->PostPeriodTask(ZV_FROM_HERE, 60000, [&] { ++far_runs; }, false);
  pid_t tid = 0;
  RunOn(looper, [&] { tid = static_cast<pid_t>(syscall(SYS_gettid)); });
  // A few rounds: each post finds the looper asleep on the far task and
  // must wake it; a missed wake-up would leave the task waiting for a
  // minute.
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> ran{false};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the looper goes back to sleep
    looper->PostTask(ZV_FROM_HERE, [&] { ran = true; });
    ASSERT_TRUE(WaitUntil([&] { return ran.load(); }, std::chrono::seconds(20))) << round;
  }
  // Idle for 600 ms: an idle pass that woke every 75 ms would show 8 or so
  // wake-ups here. (A window of time is what is measured, so this waits.)
  const int64_t before = Wakeups(tid);
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_LE(Wakeups(tid) - before, 2);
  EXPECT_EQ(far_runs.load(), 0);
  looper->Stop();
}

INSTANTIATE_TEST_SUITE_P(PlainAndNetwork, IdleLooperTest, ::testing::Bool());

// The scheduler state letter of thread `tid` of this process ('S': asleep).
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// A signal caught on the looper's thread (a profiler or debugger attaching,
// a host's handler) interrupts its wait: the looper waits again without
// logging a failure, and keeps serving tasks.
TEST_F(IOLooperTest, SignalDuringTheWaitIsNoFailure) {
  struct sigaction quiet {}, before {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &quiet, &before), 0);
  pid_t tid = 0;
  RunOn(looper_, [&] { tid = static_cast<pid_t>(syscall(SYS_gettid)); });
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(WaitUntil([&] { return ThreadState(tid) == 'S'; }, std::chrono::seconds(20))) << round;
    ASSERT_EQ(syscall(SYS_tgkill, getpid(), tid, SIGUSR2), 0);
    std::atomic<bool> ran{false};
    looper_->PostTask(ZV_FROM_HERE, [&] { ran = true; });
    ASSERT_TRUE(WaitUntil([&] { return ran.load(); }, std::chrono::seconds(20))) << round;
  }
  EXPECT_EQ(log_.Count("listen failed"), 0);
  sigaction(SIGUSR2, &before, nullptr);
}

TEST(IOLooperNameTest, UnnamedLooperIsNamedAfterItsThreadHandle) {
  auto looper = std::make_shared<ZVCIOLooper>(nullptr, true);
  ASSERT_TRUE(looper->Start());
  const std::string name = looper->GetName();
  EXPECT_EQ(name.rfind("IOLooper_0x", 0), 0u) << name;
  EXPECT_FALSE(looper->Start());
  EXPECT_TRUE(looper->Stop());
}

TEST(LocationTest, ToStringDropsDirectories) {
  EXPECT_EQ(Location("Fn", "a/b\\c/file.cc:12").ToString(), "Fn@file.cc:12");
  EXPECT_EQ(Location().ToString(), "Unknown@Unknown");
  const std::string long_name(400, 'x');
  EXPECT_EQ(Location(long_name.c_str(), "f:1").ToString().size(), 255u);
}

}  // namespace
}  // namespace zvmorvik
