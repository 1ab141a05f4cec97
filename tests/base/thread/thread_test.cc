// ZVCThread: starts, delays, periods, cancel, join and naming.
#include "base/thread/zvc_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace zvmorvik {
namespace {

using kivo::test::WaitUntil;

// A gate a run() blocks on until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
};

TEST(ZVCThread, StartRunsOnceOnANewThreadNamedWithTheFirst15Bytes) {
  std::atomic<int> runs{0};
  std::string os_name;
  pthread_t seen{};
  ZVCThread thread(
      [&] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        os_name = name;
        seen = pthread_self();
        ++runs;
      },
      "KivoVeryLongThreadName");
  EXPECT_STREQ("KivoVeryLongThreadName", thread.thread_name());
  EXPECT_FALSE(thread.isruning());
  bool started = false;
  ASSERT_TRUE(thread.start(&started));
  EXPECT_TRUE(started);
  EXPECT_TRUE(thread.join());
  EXPECT_EQ(1, runs.load());
  EXPECT_EQ("KivoVeryLongThr", os_name);
  EXPECT_FALSE(pthread_equal(seen, pthread_self()));
  EXPECT_FALSE(thread.isruning());
  EXPECT_TRUE(thread.join());  // after the end: true at once
}

TEST(ZVCThread, SecondStartWhileRunningFailsAndLeavesStartedFalse) {
  Gate gate;
  std::atomic<int> runs{0};
  ZVCThread thread(
      [&] {
        ++runs;
        gate.Wait();
      },
      "gate");
  ASSERT_TRUE(thread.start());
  EXPECT_TRUE(thread.isruning());
  EXPECT_NE(pthread_t{}, thread.tid());

  bool started = false;
  EXPECT_FALSE(thread.start(&started));
  EXPECT_FALSE(started);
  started = true;  // a failed start reports false even over a stale true
  EXPECT_FALSE(thread.start(&started));
  EXPECT_FALSE(started);
  EXPECT_FALSE(thread.start_after(0));
  EXPECT_FALSE(thread.start_periodic(0, 1));

  gate.Open();
  EXPECT_TRUE(thread.join());
  EXPECT_EQ(1, runs.load());

  // Once ended it can start again with the same work.
  ASSERT_TRUE(thread.start());
  EXPECT_TRUE(thread.join());
  EXPECT_EQ(2, runs.load());
}

TEST(ZVCThread, CancelRightAfterLongDelayedStartEndsWithoutRunning) {
  for (int i = 0; i < 50; ++i) {
    std::atomic<int> runs{0};
    ZVCThread thread([&] { ++runs; }, "delayed");
    ASSERT_TRUE(thread.start_after(10000));
    thread.cancel_after();
    ASSERT_TRUE(WaitUntil([&] { return !thread.isruning(); })) << "round " << i;
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(0, runs.load());
  }
}

TEST(ZVCThread, ShortDelayedStartRunsOnceAndCanBeStartedAgain) {
  std::atomic<int> runs{0};
  ZVCThread thread([&] { ++runs; }, "delayed");
  ASSERT_TRUE(thread.start_after(1));
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1 && !thread.isruning(); }));
  EXPECT_TRUE(thread.join());

  // A cancel of the previous run does not stick to the next one.
  ASSERT_TRUE(thread.start_after(10000));
  thread.cancel_after();
  ASSERT_TRUE(thread.join());
  ASSERT_TRUE(thread.start_after(0));
  ASSERT_TRUE(thread.join());
  EXPECT_EQ(2, runs.load());
}

TEST(ZVCThread, PeriodicStartRepeatsUntilCancelled) {
  std::atomic<int> runs{0};
  ZVCThread thread([&] { ++runs; }, "periodic");
  ASSERT_TRUE(thread.start_periodic(0, 1));
  ASSERT_TRUE(WaitUntil([&] { return runs.load() >= 3; }));
  thread.cancel_periodic();
  EXPECT_TRUE(thread.join());
  const int after_join = runs.load();
  EXPECT_FALSE(thread.isruning());
  thread.cancel_periodic();  // nothing runs: no effect
  EXPECT_EQ(after_join, runs.load());
}

TEST(ZVCThread, PeriodicWithLongDelaysCancelsDuringTheFirstWait) {
  std::atomic<int> runs{0};
  ZVCThread thread([&] { ++runs; }, "periodic");
  ASSERT_TRUE(thread.start_periodic(10000, 10000));
  thread.cancel_periodic();
  EXPECT_TRUE(thread.join());
  EXPECT_EQ(0, runs.load());
}

TEST(ZVCThread, JoinFromInsideRunIsFalse) {
  ZVCThread* self = nullptr;
  std::atomic<int> result{-1};
  ZVCThread thread([&] { result = self->join() ? 1 : 0; }, "selfjoin");
  self = &thread;
  ASSERT_TRUE(thread.start());
  EXPECT_TRUE(WaitUntil([&] { return result.load() != -1; }));
  EXPECT_EQ(0, result.load());
  EXPECT_TRUE(WaitUntil([&] { return !thread.isruning(); }));
}

// True once the kernel reports thread `tid` of this process as sleeping.
bool IsSleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S';
}

TEST(ZVCThread, SeveralJoinersAllReturnWhenTheThreadEnds) {
  Gate gate;
  // Leaked when a joiner hangs, so the stuck joiners never see it destroyed.
  auto* thread = new ZVCThread([&] { gate.Wait(); }, "joinedtwice");
  ASSERT_TRUE(thread->start());
  constexpr int kJoiners = 3;
  std::atomic<int> returned{0};
  std::atomic<int> joined_true{0};
  std::vector<std::atomic<pid_t>> tids(kJoiners);
  for (int i = 0; i < kJoiners; ++i) {
    std::thread([thread, &returned, &joined_true, &tids, i] {
      tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
      if (thread->join()) ++joined_true;
      ++returned;
    }).detach();
  }
  // Every joiner is blocked inside join() before the thread may end.
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& tid : tids) {
      if (tid.load() == 0 || !IsSleeping(tid.load())) return false;
    }
    return true;
  }));
  EXPECT_EQ(0, returned.load());
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return returned.load() == kJoiners; }));
  EXPECT_EQ(kJoiners, joined_true.load());
  EXPECT_FALSE(thread->isruning());
  EXPECT_TRUE(thread->join());
  // The handle starts again once every joiner is out.
  ASSERT_TRUE(thread->start());
  EXPECT_TRUE(thread->join());
  delete thread;
}

TEST(ZVCThread, NeverStartedThreadJoinsAtOnceAndHasNoHandle) {
  ZVCThread thread("idle");
  EXPECT_FALSE(thread.isruning());
  EXPECT_TRUE(thread.join());
  EXPECT_EQ(pthread_t{}, thread.tid());
  EXPECT_STREQ("idle", thread.thread_name());
  // A thread without work starts and ends without calling anything.
  ASSERT_TRUE(thread.start());
  EXPECT_TRUE(thread.join());
}

TEST(ZVCThread, NameIsKeptUpTo127BytesAndEmptyNameIsAllowed) {
  const std::string long_name(300, 'n');
  ZVCThread a(long_name.c_str());
  EXPECT_EQ(std::string(127, 'n'), a.thread_name());
  ZVCThread b([] {}, nullptr);
  EXPECT_STREQ("", b.thread_name());
  ASSERT_TRUE(b.start());
  EXPECT_TRUE(b.join());
}

TEST(ZVCThread, RunningThreadKeepsItsWorkAliveAfterTheHandleIsGone) {
  Gate gate;
  std::atomic<bool> finished{false};
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> watch = token;
  {
    auto thread = std::make_unique<ZVCThread>(
        [&gate, &finished, token] {
          gate.Wait();
          finished = *token == 7;
        },
        "orphan");
    token.reset();
    ASSERT_TRUE(thread->start());
  }  // handle destroyed while run() is blocked
  EXPECT_FALSE(watch.expired());
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));
  EXPECT_TRUE(finished.load());
}

TEST(ZVCThread, OutsideJoinedThreadIsStillReclaimed) {
  std::atomic<int> runs{0};
  {
    ZVCThread thread([&] { ++runs; }, "outside");
    thread.outside_join();
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(WaitUntil([&] { return !thread.isruning(); }));
    ASSERT_TRUE(thread.start());  // the earlier, undetached thread is joined
    ASSERT_TRUE(thread.join());
  }  // and destroying the handle must not end the process
  EXPECT_EQ(2, runs.load());
}

}  // namespace
}  // namespace zvmorvik
