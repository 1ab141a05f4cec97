// Mutex, spin lock, read/write lock and condition behaviour.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread/rw_lock.h"
#include "base/thread/zvc_condition.h"
#include "base/thread/zvc_mutex.h"
#include "base/thread/zvc_spin_lock.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

using kivo::test::WaitUntil;
using Clock = std::chrono::steady_clock;

// Probes from a second thread because the owner's own try_lock succeeds on a recursive mutex and
// would say nothing about exclusion. A lock gained here is released on the same thread, so the
// mutex is left as it was found. The join comes before got is read, so the plain bool needs no
// synchronisation.
bool TryLockFromOtherThread(ZVCMutex& mutex) {
  bool got = false;
  std::thread([&] {
    got = mutex.try_lock();
    if (got) mutex.unlock();
  }).join();
  return got;
}

// lock() and try_lock() bring the depth to 2, and other threads stay shut out until both are
// undone.
TEST(ZVCMutex, RecursiveMutexReentersOnItsOwnThreadOnly) {
  ZVCMutex mutex(true);
  EXPECT_TRUE(mutex.recursive());
  mutex.lock();
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_FALSE(TryLockFromOtherThread(mutex));
  mutex.unlock();
  EXPECT_FALSE(TryLockFromOtherThread(mutex));  // still held once
  mutex.unlock();
  EXPECT_TRUE(TryLockFromOtherThread(mutex));
}

TEST(ZVCMutex, PlainMutexExcludesOtherThreadsAndWorksWithUniqueLock) {
  ZVCMutex mutex;
  EXPECT_FALSE(mutex.recursive());
  {
    std::unique_lock<ZVCMutex> lock(mutex);
    EXPECT_FALSE(TryLockFromOtherThread(mutex));
  }
  EXPECT_TRUE(TryLockFromOtherThread(mutex));
}

// Unsynchronised increments stay exact only when the lock excludes.
template <class Lock, class Acquire, class Release>
void ExpectExclusion(Lock& lock, Acquire acquire, Release release) {
  constexpr int kThreads = 4, kRounds = 20000;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        acquire(lock);
        ++counter;
        release(lock);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads of 20000 rounds must give exactly 80000; overlapping increments would lose
  // updates and leave less.
  EXPECT_EQ(long{kThreads} * kRounds, counter);
}

TEST(ZVCSpinLock, ExcludesConcurrentWriters) {
  ZVCSpinLock lock;
  ExpectExclusion(lock, [](ZVCSpinLock& l) { l.lock(); }, [](ZVCSpinLock& l) { l.unlock(); });
}

TEST(RWLock, CreateGivesAPosixLockWhoseExclusiveSideExcludes) {
  auto lock = morvik::basic::RWLockWrapper::CreateRWLock();
  ASSERT_NE(nullptr, lock);
  // The factory returns the interface type, so the cast is what shows which implementation stands
  // behind it.
  EXPECT_NE(nullptr, dynamic_cast<morvik::basic::RWLockPosix*>(lock.get()));
  ExpectExclusion(
      *lock, [](morvik::basic::RWLockWrapper& l) { l.AcquireLockExclusive(); },
      [](morvik::basic::RWLockWrapper& l) { l.ReleaseLockExclusive(); });
}

TEST(RWLock, SharedHoldersDoNotExcludeEachOther) {
  auto lock = morvik::basic::RWLockPosix::Create();
  ASSERT_NE(nullptr, lock);
  // Held on this thread until the other reader has been in and out. If shared holders excluded
  // each other, that reader would block and the wait below would give up with false.
  lock->AcquireLockShared();
  std::atomic<bool> reader_in{false};
  std::thread other([&] {
    lock->AcquireLockShared();
    reader_in = true;
    lock->ReleaseLockShared();
  });
  EXPECT_TRUE(WaitUntil([&] { return reader_in.load(); }));
  other.join();
  lock->ReleaseLockShared();
  // Calling Init() again on a lock nobody holds must succeed and leave it usable, which the
  // exclusive pair after it exercises.
  EXPECT_TRUE(lock->Init());
  lock->AcquireLockExclusive();
  lock->ReleaseLockExclusive();
}

// notifyAll(true) with nobody waiting leaves a pending flag. The next wait consumes it and returns
// false, the same result as a timeout, so only elapsed time tells the two apart.
TEST(ZVCCondition, AnywayNotifyBeforeWaitReleasesOnlyTheNextTimedWait) {
  ZVCCondition cond;
  cond.notifyAll(true);
  const auto t0 = Clock::now();
  EXPECT_FALSE(cond.wait(60000L));  // returns at once, reporting no wake-up
  // Half of the 60 s timeout leaves a slow machine plenty of room and still proves that the wait
  // did not run its full length.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));

  const auto t1 = Clock::now();
  EXPECT_FALSE(cond.wait(30L));  // the flag was consumed: this one times out
  EXPECT_GE(Clock::now() - t1, std::chrono::milliseconds(30));
}

TEST(ZVCCondition, AnywayNotifyBeforeWaitReleasesAnUntimedWaitWithCallerLock) {
  ZVCCondition cond;
  ZVCMutex mutex;
  cond.notifyAll(true);
  {
    std::unique_lock<ZVCMutex> lock(mutex);
    cond.wait(lock);  // would block for ever without the pending flag
    const auto t0 = Clock::now();
    EXPECT_FALSE(cond.wait(lock, 20L));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(20));
  }
  // The first flag was used up by the untimed wait above, so a new one is needed or the next call
  // would block.
  cond.notifyAll(true);
  cond.wait();  // own-mutex overload
}

// Since wait() returns false both on timeout and on a pending flag, each check also requires the
// full 20 ms to pass, which shows that no flag was left.
TEST(ZVCCondition, PlainNotifyBeforeWaitIsLostAndCancelDropsAnAnywayFlag) {
  ZVCCondition cond;
  cond.notifyAll(false);
  cond.notifyOne();
  auto t0 = Clock::now();
  EXPECT_FALSE(cond.wait(20L));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(20));

  cond.notifyAll(true);
  cond.cancelAnyWayNotify();
  t0 = Clock::now();
  EXPECT_FALSE(cond.wait(20L));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(20));
}

TEST(ZVCCondition, NotifyWakesWaitersBlockedOnTheCallerLock) {
  // The first pass covers notifyOne, the second notifyAll.
  for (bool all : {false, true}) {
    ZVCCondition cond;
    ZVCMutex mutex;
    bool ready = false;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      std::unique_lock<ZVCMutex> lock(mutex);
      while (!ready) cond.wait(lock, 60000L);
      done = true;
    });
    {
      std::unique_lock<ZVCMutex> lock(mutex);
      // Set under the mutex that the waiter holds while testing it, so the change cannot slip in
      // between its test and its wait. If this runs first, the waiter finds ready true and never
      // waits; a spurious wake-up just goes round its loop again.
      ready = true;
      if (all) {
        cond.notifyAll(lock);
      } else {
        cond.notifyOne(lock);
      }
    }
    EXPECT_TRUE(WaitUntil([&] { return done.load(); })) << "notifyAll=" << all;
    waiter.join();
  }
}

TEST(ZVCCondition, AnywayNotifyFromAnotherThreadNeverGetsLost) {
  // Races the notification against the start of the wait many times; a
  // lost one would leave the waiter in its 60 s wait.
  for (int i = 0; i < 200; ++i) {
    // A new condition each round keeps a flag left pending in one round from releasing the waiter
    // of the next.
    ZVCCondition cond;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      cond.wait(60000L);
      done = true;
    });
    cond.notifyAll(true);
    ASSERT_TRUE(WaitUntil([&] { return done.load(); })) << "round " << i;
    waiter.join();
  }
}

TEST(ZVCCondition, NegativeAndHugeTimeoutsAreSafe) {
  ZVCCondition cond;
  EXPECT_FALSE(cond.wait(-5L));
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    // With a 64-bit long, this many milliseconds overflows a 64-bit nanosecond deadline if simply
    // added to the current time.
    cond.wait(std::numeric_limits<long>::max());
    done = true;
  });
  // Whether the waiter is already waiting or not, this reaches it.
  cond.notifyAll(true);
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  waiter.join();
}

}  // namespace
}  // namespace zvmorvik
