// The custom-message channel on a real IO looper: posted work runs on the
// looper's thread and stops once the looper is gone.
#include "signaling/msgchannel/io_looper_msg_channel_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "signaling/msgchannel/kivo_msg_channel.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

// Records delivered messages from the looper thread for the test thread.
class LockedMsgDelegate : public KIVOIMsgChannelDelegate {
 public:
  // Called on the looper thread while the test thread may be inside items(), so the append takes
  // the same lock as the read.
  void onRecvCustomCmdMsg(const ZVSMsgItem& item) override {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(item);
  }
  void onSendCustomCmdMsgResult(uint32_t, uint32_t, int32_t, const std::string&) override {}
  std::vector<ZVSMsgItem> items() {
    // The list is copied while the lock is held, so the caller can walk its copy even if the
    // looper appends another message meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::vector<ZVSMsgItem> items_;
};

TEST(IOLooperMsgChannelRunner, DeliversPushesOnTheLooperThread) {
  auto looper = std::make_shared<ZVCIOLooper>("KivoWorkThread", false);
  ASSERT_TRUE(looper->Start());
  auto runner = std::make_shared<IOLooperMsgChannelRunner>(looper);
  EXPECT_TRUE(runner->IsAlive());
  EXPECT_FALSE(runner->IsCurrentThread());

  auto delegate = std::make_shared<LockedMsgDelegate>();
  auto channel = std::make_shared<KIVOMsgChannel>(runner);
  channel->setMsgChannelDelegate(delegate);

  JQ_ChannelHead head;
  head.uint32_cmd_id = 3;
  head.uint64_tinyid = 44;
  head.uint32_msg_seq = 10;
  head.bool_ordered = true;
  head.bool_reliable = true;
  JQ_UserDefMsgInfo info;
  info.str_data = "hello";
  channel->handleS2CPushMsg(head, info);  // from this thread: posted to the looper

  std::atomic<bool> on_looper{false};
  // The flag takes the answer IsCurrentThread() gives inside the task. A task run on any other
  // thread would leave it false, and the wait below would fail instead of passing by chance.
  runner->PostTask([&] { on_looper = runner->IsCurrentThread(); });
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return on_looper.load(); }));
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return !delegate->items().empty(); }));
  looper->Stop();
  // The wait above proves only that at least one message came. The list is read again after the
  // stop, and the count must then be exactly one.
  const auto items = delegate->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].data, "hello");
  EXPECT_EQ(items[0].msgSeq, 10u);
}

TEST(IOLooperMsgChannelRunner, DelayedTaskRunsOnceAndCanBeCancelled) {
  auto looper = std::make_shared<ZVCIOLooper>("RunnerTest", false);
  ASSERT_TRUE(looper->Start());
  IOLooperMsgChannelRunner runner(looper);
  std::atomic<int> runs{0};
  // Adds 100 where the live task adds 1, so a cancelled task that ran after all would show as 100
  // or 101 and could not be taken for the live one.
  const int cancelled = runner.PostDelayedTask(60000, [&] { runs += 100; });
  EXPECT_GT(cancelled, 0);
  runner.CancelDelayedTask(cancelled);
  // A delay of 0 is valid and still yields a positive id.
  EXPECT_GT(runner.PostDelayedTask(0, [&] { ++runs; }), 0);
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return runs.load() == 1; }));
  looper->Stop();
  EXPECT_EQ(runs.load(), 1);
}

TEST(IOLooperMsgChannelRunner, GoneLooperRefusesWork) {
  std::shared_ptr<IOLooperMsgChannelRunner> runner;
  {
    auto looper = std::make_shared<ZVCIOLooper>("GoneLooper", false);
    // The runner is declared outside the block and the looper inside it. IsAlive() being false
    // afterwards shows that the runner does not keep the looper alive.
    runner = std::make_shared<IOLooperMsgChannelRunner>(looper);
  }
  EXPECT_FALSE(runner->IsAlive());
  EXPECT_FALSE(runner->IsCurrentThread());
  EXPECT_EQ(runner->PostDelayedTask(10, [] {}), -1);
  runner->PostTask([] { FAIL() << "ran without a looper"; });
  // With no looper the id refers to nothing, and the call only has to return quietly.
  runner->CancelDelayedTask(1);
}

}  // namespace
}  // namespace zvmorvik
