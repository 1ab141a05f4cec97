#include "base/loop/message_loop.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/loop/message_loop_test_clock.h"
#include "base/log/zvc_log.h"
#include "support/test_support.h"
#include "telemetry/online_log.h"

namespace {

using kivo::test::FlushLoop;
using kivo::test::Gate;
using kivo::test::LoopTestClock;
using kivo::test::WaitUntil;
using zvmorvik::MessageLoop;

// Records the order in which tasks ran, from any thread.
class Journal {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  size_t Size() const { return Entries().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

std::string KernelThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

std::string HandleText(pthread_t handle) {
  std::ostringstream os;
  os << reinterpret_cast<void*>(handle);
  return os.str();
}

TEST(MessageLoopTest, RunsImmediateTasksInPostingOrderOnItsThread) {
  auto loop = MessageLoop::Create("OrderLoop");
  Journal journal;
  std::atomic<bool> on_loop{true};
  for (int i = 0; i < 50; ++i) {
    loop->PostTask([&, i] {
      if (!loop->BelongsToCurrentThread()) on_loop = false;
      journal.Add(std::to_string(i));
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return journal.Size() == 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(journal.Entries()[i], std::to_string(i));
  EXPECT_TRUE(on_loop);
  EXPECT_FALSE(loop->BelongsToCurrentThread());
  loop->Quit();
}

// A shared task runs in its turn among ordinary ones, once per post, and
// not at all once its owner has dropped it.
TEST(MessageLoopTest, SharedTasksRunInOrderAndNotAfterTheirOwnerDropsThem) {
  auto loop = MessageLoop::Create("SharedLoop");
  Journal journal;
  auto shared = std::make_shared<const std::function<void()>>([&] { journal.Add("shared"); });
  loop->PostTask([&] { journal.Add("a"); });
  loop->PostSharedTask(shared);
  loop->PostTask([&] { journal.Add("b"); });
  loop->PostSharedTask(shared);
  ASSERT_TRUE(WaitUntil([&] { return journal.Size() == 4; }));
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"a", "shared", "b", "shared"}));

  // Dropped while queued behind a blocked task: skipped.
  std::atomic<bool> release{false};
  std::atomic<bool> blocked{false};
  loop->PostTask([&] {
    blocked = true;
    while (!release) std::this_thread::yield();
  });
  ASSERT_TRUE(WaitUntil([&] { return blocked.load(); }));
  loop->PostSharedTask(shared);
  loop->PostTask([&] { journal.Add("after"); });
  shared.reset();
  release = true;
  ASSERT_TRUE(WaitUntil([&] { return journal.Size() == 5; }));
  EXPECT_EQ(journal.Entries().back(), "after");
  loop->Quit();
}

TEST(MessageLoopTest, TaskPostedFromATaskRunsInALaterPass) {
  // One pass runs its whole immediate batch, then one due delayed task; a
  // task posted from the batch waits for the next pass, after the delayed
  // one.
  auto loop = MessageLoop::Create("PassLoop");
  Journal journal;
  // A and B are queued from a task on the loop, so both are waiting when the
  // next pass takes its batch, however the threads are scheduled.
  loop->PostTask([&] {
    loop->PostTask([&] {
      journal.Add("A");
      loop->PostTask([&] { journal.Add("C"); });
      loop->PostDelayTask(0, [&] { journal.Add("D"); });
    });
    loop->PostTask([&] { journal.Add("B"); });
  });
  ASSERT_TRUE(WaitUntil([&] { return journal.Size() == 4; }));
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"A", "B", "D", "C"}));
  loop->Quit();
}

TEST(MessageLoopTest, EmptyTasksAreSkipped) {
  auto loop = MessageLoop::Create("EmptyLoop");
  loop->PostTask(std::function<void()>());
  loop->PostDelayTask(0, std::function<void()>());
  EXPECT_TRUE(FlushLoop(*loop));
  loop->Quit();
}

class MessageLoopClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    morvik::monitor::ClearOnlineLogForTesting();
    loop_ = MessageLoop::CreateWithClockForTesting(kName, clock_.Source());
  }
  void TearDown() override { loop_->Quit(); }

  // Busy reports of this test's loop only.
  std::vector<morvik::monitor::OnlineLogLine> Reports() const {
    std::vector<morvik::monitor::OnlineLogLine> mine;
    for (auto& line : morvik::monitor::OnlineLogLinesForTesting()) {
      if (line.message == "MessageLoop Busy" &&
          line.extra_message.find(std::string("thread_name:[") + kName + "]") == 0) {
        mine.push_back(line);
      }
    }
    return mine;
  }

  static constexpr const char* kName = "ClockLoop";
  LoopTestClock clock_;
  std::shared_ptr<MessageLoop> loop_;
};

TEST_F(MessageLoopClockTest, DelayedTasksRunWhenDue) {
  Journal journal;
  loop_->PostDelayTask(100, [&] { journal.Add("late"); });
  loop_->PostDelayTask(50, [&] { journal.Add("early1"); });
  loop_->PostDelayTask(50, [&] { journal.Add("early2"); });
  // An immediate task is not held up by the delayed ones.
  loop_->PostTask([&] { journal.Add("now"); });
  ASSERT_TRUE(WaitUntil([&] { return journal.Size() == 1; }));
  clock_.AdvanceMs(49);
  ASSERT_TRUE(FlushLoop(*loop_));
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"now"}));

  clock_.AdvanceMs(1);
  ASSERT_TRUE(WaitUntil([&] { return journal.Size() == 3; }));
  ASSERT_TRUE(FlushLoop(*loop_));
  auto entries = journal.Entries();
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_TRUE((entries[1] == "early1" && entries[2] == "early2") ||
              (entries[1] == "early2" && entries[2] == "early1"));

  clock_.AdvanceMs(50);
  ASSERT_TRUE(WaitUntil([&] { return journal.Size() == 4; }));
  EXPECT_EQ(journal.Entries().back(), "late");
}

TEST_F(MessageLoopClockTest, EarlierDelayedTaskPostedDuringAWaitRunsOnTime) {
  Journal journal;
  loop_->PostDelayTask(10000, [&] { journal.Add("far"); });
  ASSERT_TRUE(FlushLoop(*loop_));  // the loop now waits for the far task
  loop_->PostDelayTask(100, [&] { journal.Add("near"); });
  clock_.AdvanceMs(100);
  ASSERT_TRUE(WaitUntil([&] { return journal.Size() == 1; }));
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"near"}));
}

TEST(MessageLoopTest, EarlierDelayedTaskPostedDuringARealWaitRunsOnTime) {
  // With the system clock the loop sleeps until the far deadline unless it
  // takes the new front after the wake-up.
  auto loop = MessageLoop::Create("DeadlineLoop");
  std::atomic<bool> ran{false};
  loop->PostDelayTask(600000, [] {});
  ASSERT_TRUE(FlushLoop(*loop));
  loop->PostDelayTask(1, [&] { ran = true; });
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
  loop->Quit();
}

TEST(MessageLoopTest, QuitFromATaskDropsTheRestOfItsBatchAndLaterPosts) {
  auto loop = MessageLoop::Create("QuitLoop");
  std::weak_ptr<MessageLoop> weak = loop;
  Journal journal;
  Gate gate;
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;

  loop->PostTask([&] { gate.Wait(); });
  loop->PostTask([&, loop_raw = loop.get()] {
    loop_raw->Quit();
    journal.Add("quitter");
  });
  loop->PostTask([&, sentinel] { journal.Add("same batch"); });
  loop->PostDelayTask(0, [&, sentinel] { journal.Add("delayed"); });
  sentinel.reset();
  gate.Open();

  // The loop clears its queues and releases itself once its thread ends.
  loop.reset();
  ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"quitter"}));
}

TEST(MessageLoopTest, PostsAfterQuitAreDroppedAndTheRunningTaskCompletes) {
  auto loop = MessageLoop::Create("QuitLoop2");
  Gate gate;
  std::atomic<bool> started{false};
  std::atomic<bool> completed{false};
  std::atomic<bool> late_ran{false};
  loop->PostTask([&] {
    started = true;
    gate.Wait();
    completed = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  loop->Quit();

  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  loop->PostTask([&, sentinel] { late_ran = true; });
  loop->PostDelayTask(0, [&, sentinel] { late_ran = true; });
  sentinel.reset();
  EXPECT_TRUE(watch.expired());  // dropped at the post

  std::weak_ptr<MessageLoop> weak = loop;
  loop.reset();
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
  EXPECT_TRUE(completed);
  EXPECT_FALSE(late_ran);
}

std::mutex g_log_mutex;
std::vector<std::string> g_log_lines;

void CaptureLog(ZVELogLevel, const char*, const char* message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_lines.push_back(message);
}

bool Logged(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  for (auto& l : g_log_lines)
    if (l == line) return true;
  return false;
}

TEST(MessageLoopTest, UnnamedLoopRunsUnderItsThreadHandle) {
  zvf_log_set_hooker(&CaptureLog);
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    auto loop = MessageLoop::Create(name);
    pthread_t handle = 0;
    std::string kernel_name;
    std::atomic<bool> done{false};
    loop->PostTask([&] {
      handle = pthread_self();
      kernel_name = KernelThreadName();
      done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    const std::string expected = "MessageLoop_" + HandleText(handle);
    EXPECT_EQ(expected.rfind("MessageLoop_0x", 0), 0u);
    EXPECT_TRUE(Logged("MessageLoop running: " + expected)) << expected;
    EXPECT_EQ(kernel_name, expected.substr(0, 15));
    std::weak_ptr<MessageLoop> weak = loop;
    loop->Quit();
    loop.reset();
    ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
    EXPECT_TRUE(Logged("MessageLoop finished: " + expected));
  }
  zvf_log_set_hooker(nullptr);
}

TEST(MessageLoopTest, KernelGetsTheFirst15BytesOfTheName) {
  auto loop = MessageLoop::Create("LocalAudioStreamThread");
  std::string kernel_name;
  std::atomic<bool> done{false};
  loop->PostTask([&] {
    kernel_name = KernelThreadName();
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_EQ(kernel_name, "LocalAudioStrea");
  loop->Quit();
}

// One busy case: how long the task waits in the queue (the loop is held by
// a blocker meanwhile) and how long it runs, on the test clock.
struct BusyCase {
  const char* label;
  bool delayed;
  int64_t queued_ms;
  int64_t run_ms;
  bool reported;
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.label; }

class MessageLoopBusyTest : public MessageLoopClockTest,
                            public ::testing::WithParamInterface<BusyCase> {};

TEST_P(MessageLoopBusyTest, ReportsOnlyOverThreshold) {
  const BusyCase& c = GetParam();
  // A high run threshold keeps the blocker, which runs while the clock
  // moves, out of the reports.
  if (c.queued_ms > 0 && !c.delayed) loop_->SetAbnormalThreshold(100, 100000);

  Gate gate;  // outlives the blocker below
  std::atomic<bool> ran{false};
  if (c.delayed) {
    loop_->PostDelayTask(static_cast<int>(c.queued_ms), [&] {
      clock_.AdvanceMs(c.run_ms);
      ran = true;
    });
    ASSERT_TRUE(FlushLoop(*loop_));
    clock_.AdvanceMs(c.queued_ms);
    // A marker may run in the same pass just before the delayed task: wait
    // for the task itself, then for its report.
    ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
  } else {
    std::atomic<bool> blocked{false};
    loop_->PostTask([&] {
      blocked = true;
      gate.Wait();
    });
    ASSERT_TRUE(WaitUntil([&] { return blocked.load(); }));
    loop_->PostTask([&] { clock_.AdvanceMs(c.run_ms); });
    clock_.AdvanceMs(c.queued_ms);
    gate.Open();
  }
  ASSERT_TRUE(FlushLoop(*loop_));
  EXPECT_EQ(Reports().size(), c.reported ? 1u : 0u) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageLoopBusyTest,
    ::testing::Values(BusyCase{"run 61", false, 0, 61, true}, BusyCase{"run 60", false, 0, 60, false},
                      BusyCase{"queued 101", false, 101, 0, true},
                      BusyCase{"queued 100", false, 100, 0, false},
                      BusyCase{"delayed run 61", true, 500, 61, true},
                      BusyCase{"delayed waits 500", true, 500, 0, false}),
    [](const ::testing::TestParamInfo<BusyCase>& info) {
      std::string name = info.param.label;
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

TEST_F(MessageLoopClockTest, BusyReportCarriesTheLoopState) {
  // The slow task runs while two immediate and one delayed task wait.
  Gate gate;
  std::atomic<bool> blocked{false};
  loop_->PostDelayTask(5000, [] {});
  loop_->PostTask([&] {
    blocked = true;
    gate.Wait();
  });
  ASSERT_TRUE(WaitUntil([&] { return blocked.load(); }));
  loop_->PostTask([&] {
    clock_.AdvanceMs(70);
    loop_->PostTask([] {});
    loop_->PostTask([] {});
  });
  gate.Open();
  // No marker is posted here: it would count among the waiting tasks.
  ASSERT_TRUE(WaitUntil([&] { return !Reports().empty(); }));
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].level, 2);
  EXPECT_EQ(reports[0].sub_code, 0);
  EXPECT_FALSE(reports[0].has_extra);
  EXPECT_EQ(reports[0].extra_message,
            "thread_name:[ClockLoop] task_size:[2] delay_task_size:[1], current task: is_delay[0] "
            "queuing_elapsed[0] schedule_elapsed[70] queue_tasks[0]");
}

TEST_F(MessageLoopClockTest, ReportsAreAtLeast2000MsApart) {
  auto busy = [&] {
    loop_->PostTask([&] { clock_.AdvanceMs(61); });
    ASSERT_TRUE(FlushLoop(*loop_));
  };
  busy();  // reported at its end, T
  busy();  // ends at T + 61
  EXPECT_EQ(Reports().size(), 1u);
  clock_.AdvanceMs(2000 - 2 * 61 - 1);
  busy();  // ends at T + 1999
  EXPECT_EQ(Reports().size(), 1u);
  busy();  // ends at T + 2060
  EXPECT_EQ(Reports().size(), 2u);
}

TEST_F(MessageLoopClockTest, TwelfthBusyCaseOfALoopIsNotReported) {
  for (int i = 0; i < 12; ++i) {
    loop_->PostTask([&] { clock_.AdvanceMs(61); });
    ASSERT_TRUE(FlushLoop(*loop_));
    EXPECT_EQ(Reports().size(), i < 11 ? static_cast<size_t>(i + 1) : 11u) << i;
    clock_.AdvanceMs(2000);
  }
}

}  // namespace
