/*
 * Drives a repeating timer on a message loop and checks when its callback runs. Most tests use a
 * hand-moved clock: advancing it makes runs due, flushing the loop lets them happen on the loop's
 * thread, and the test thread then compares the recorded times. Recorded times are offsets from
 * the clock's start, so each expected number is the sum of the advances made so far. The last two
 * tests cover a timer whose loop is gone and one on the system clock.
 */
#include "base/loop/task_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/loop/message_loop.h"
#include "base/loop/message_loop_test_clock.h"
#include "support/test_support.h"

namespace {

using kivo::test::FlushLoop;
using kivo::test::LoopTestClock;
using kivo::test::WaitUntil;
using zvmorvik::MessageLoop;
using zvmorvik::TaskTimer;

// Clock readings (ms after the start) of each run of one callback.
class Runs {
 public:
  // Called on the loop's thread while the test thread polls Count or At, hence the lock. At
  // returns a copy, so a comparison never sees a vector that is still growing.
  void Add(int64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    at_.push_back(ms);
  }
  std::vector<int64_t> At() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return at_;
  }
  size_t Count() const { return At().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<int64_t> at_;
};

class TaskTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { loop_ = MessageLoop::CreateWithClockForTesting("TimerLoop", clock_.Source()); }
  // Needs a non-null loop_, so a test that drops the loop has to put another in its place.
  void TearDown() override { loop_->Quit(); }

  int64_t Elapsed() const { return clock_.NowMs() - LoopTestClock::kStartMs; }
  std::function<void()> Recorder(Runs& runs) {
    // The callback refers to runs and the fixture without owning them, so both must outlive the
    // last run.
    return [this, &runs] { runs.Add(Elapsed()); };
  }
  // Moves the clock and lets the loop run everything that became due.
  void Advance(int64_t ms) {
    // The clock moves first; a flush before it would find nothing newly due.
    clock_.AdvanceMs(ms);
    // Due delayed tasks run one per pass, each pass after the immediate
    // batch: a few flushes let a back-to-back chain settle.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(FlushLoop(*loop_));
  }

  LoopTestClock clock_;
  std::shared_ptr<MessageLoop> loop_;
};

TEST_F(TaskTimerTest, RunsOnAnAbsoluteScheduleAndCatchesUpAfterASlowRun) {
  auto timer = TaskTimer::Create(loop_);
  Runs runs;
  timer->Start(100, [&] {
    runs.Add(Elapsed());
    // Only the first run is slow: it moves the clock from 100 to 350, past the due times 200 and
    // 300.
    if (runs.Count() == 1) clock_.AdvanceMs(250);  // the run due at 100 ends at 350
  });
  Advance(99);
  EXPECT_EQ(runs.Count(), 0u);
  Advance(1);
  // Polls because the catch-up runs may need more passes than the flushes in Advance give them.
  ASSERT_TRUE(WaitUntil([&] { return runs.Count() == 3; }));
  // The runs due at 200 and 300 follow back to back at 350.
  EXPECT_EQ(runs.At(), (std::vector<int64_t>{100, 350, 350}));
  // 350 + 49 = 399, one short of 400. A timer that counted from the end of the last run would next
  // fire at 450 instead.
  Advance(49);
  EXPECT_EQ(runs.Count(), 3u);
  Advance(1);
  ASSERT_TRUE(WaitUntil([&] { return runs.Count() == 4; }));
  Advance(100);
  ASSERT_TRUE(WaitUntil([&] { return runs.Count() == 5; }));
  EXPECT_EQ(runs.At(), (std::vector<int64_t>{100, 350, 350, 400, 500}));
  timer->Stop();
}

TEST_F(TaskTimerTest, StartWithoutIntervalOrTaskChangesNothing) {
  auto timer = TaskTimer::Create(loop_);
  Runs first;
  Runs other;
  timer->Start(0, Recorder(other));
  timer->Start(-5, Recorder(other));
  timer->Start(100, std::function<void()>());
  // Five intervals of 100 pass, so a timer started by mistake would have shown up by now. The
  // clock now stands at 500.
  Advance(500);
  EXPECT_EQ(other.Count(), 0u);

  timer->Start(100, Recorder(first));
  // Rejected calls must also leave the chain that is already running as it was, with its callback
  // and its schedule.
  timer->Start(0, Recorder(other));
  timer->Start(50, std::function<void()>());
  Advance(100);
  Advance(100);
  // Started at 500 with interval 100, hence 600 and 700.
  EXPECT_EQ(first.At(), (std::vector<int64_t>{600, 700}));
  EXPECT_EQ(other.Count(), 0u);
  timer->Stop();
}

TEST_F(TaskTimerTest, SecondStartLeavesOnlyTheNewChain) {
  auto timer = TaskTimer::Create(loop_);
  Runs old_runs;
  Runs new_runs;
  timer->Start(100, Recorder(old_runs));
  Advance(50);
  timer->Start(100, Recorder(new_runs));
  Advance(50);   // the old chain's run is due: it ends without running
  Advance(50);
  Advance(100);
  EXPECT_EQ(old_runs.Count(), 0u);
  // The new chain counts from its own start at 50, so it runs at 150 and 250; the old one would
  // have run at 100 and 200.
  EXPECT_EQ(new_runs.At(), (std::vector<int64_t>{150, 250}));
  timer->Stop();
}

TEST_F(TaskTimerTest, StopEndsTheChainAndStartBeginsANewOne) {
  auto timer = TaskTimer::Create(loop_);
  Runs first;
  Runs second;
  timer->Start(100, Recorder(first));
  Advance(100);
  timer->Stop();
  Advance(100);
  Advance(100);
  EXPECT_EQ(first.At(), (std::vector<int64_t>{100}));

  timer->Start(100, Recorder(second));
  Advance(100);
  Advance(100);
  EXPECT_EQ(first.Count(), 1u);
  // The clock stood at 300 when the timer was started again, so the stopped time is not caught up.
  EXPECT_EQ(second.At(), (std::vector<int64_t>{400, 500}));
  timer->Stop();
}

TEST_F(TaskTimerTest, StopFromItsOwnCallbackEndsAfterThatRun) {
  auto timer = TaskTimer::Create(loop_);
  std::atomic<int> count{0};
  timer->Start(100, [&] {
    ++count;
    // Runs on the loop's thread in the middle of the callback, so Stop cannot wait for the current
    // run to end.
    timer->Stop();
  });
  Advance(100);
  Advance(100);
  Advance(100);
  EXPECT_EQ(count.load(), 1);
}

TEST_F(TaskTimerTest, PendingRunKeepsTheTimerAliveUntilTheLoopQuits) {
  auto timer = TaskTimer::Create(loop_);
  std::weak_ptr<TaskTimer> weak = timer;
  Runs runs;
  timer->Start(100, Recorder(runs));
  // Drops the test's only strong reference; from here the queued run alone holds the timer.
  timer.reset();
  Advance(100);
  EXPECT_EQ(runs.Count(), 1u);
  EXPECT_FALSE(weak.expired());

  std::weak_ptr<MessageLoop> weak_loop = loop_;
  loop_->Quit();
  // Quitting must let go of the pending run, and with it the timer. Otherwise the timer would stay
  // alive through its own queued task.
  ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
  loop_.reset();
  ASSERT_TRUE(WaitUntil([&] { return weak_loop.expired(); }));
  loop_ = MessageLoop::Create("TimerLoopAfter");  // for TearDown
}

TEST(TaskTimerNoLoopTest, StartWithoutALoopRunsNothing) {
  std::weak_ptr<MessageLoop> gone;
  {
    auto loop = MessageLoop::Create("GoneLoop");
    gone = loop;
    loop->Quit();
  }
  ASSERT_TRUE(WaitUntil([&] { return gone.expired(); }));
  auto timer = TaskTimer::Create(gone);
  std::weak_ptr<TaskTimer> weak = timer;
  timer->Start(1, [] { FAIL() << "ran without a loop"; });
  timer->Stop();
  timer.reset();
  EXPECT_TRUE(weak.expired());  // nothing was posted that would hold it
}

TEST(TaskTimerRealClockTest, RepeatsOnTheSystemClock) {
  auto loop = MessageLoop::Create("TimerRealLoop");
  auto timer = TaskTimer::Create(loop);
  std::atomic<int> count{0};
  timer->Start(1, [&] { ++count; });
  // A lower bound only, as the number of runs on a real clock depends on scheduling.
  EXPECT_TRUE(WaitUntil([&] { return count.load() >= 5; }));
  timer->Stop();
  // The callback writes to the local count, so a run already under way has to finish before the
  // test returns.
  ASSERT_TRUE(FlushLoop(*loop));
  loop->Quit();
}

}  // namespace
