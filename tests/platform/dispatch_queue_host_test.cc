// A host that runs the main queue on its own thread. Under ctest each test
// runs in a process of its own, so nothing has started the main queue yet.
// Run together with other tests, the main queue may already have its own
// thread (the host is then refused), or stopping it would take it from the
// tests that follow (the test then skips).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/dispatch_queue.h"
#include "support/test_support.h"

namespace kivo::platform {
namespace {

TEST(MainQueueHost, HostThreadRunsTheMainQueueUntilStopped) {
  DispatchQueue& main = DispatchQueue::Main();
  const bool had_runner = main.HasRunner();
  if (!had_runner && ::testing::UnitTest::GetInstance()->test_to_run_count() > 1) {
    GTEST_SKIP() << "stopping the main queue would break the tests that follow";
  }
  std::atomic<int> result{-1};
  std::thread::id host_id;
  std::thread host([&] {
    host_id = std::this_thread::get_id();
    result = DispatchQueue::RunMainQueueOnCurrentThread() ? 1 : 0;
  });
  if (had_runner) {
    host.join();
    EXPECT_EQ(result.load(), 0);
    return;
  }
  // The host has taken the queue once it has a runner and has not returned.
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return main.HasRunner(); }));
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(main.Sync([] { return std::this_thread::get_id(); }).get(), host_id);
  main.Stop();
  host.join();
  EXPECT_EQ(result.load(), 1);
}

}  // namespace
}  // namespace kivo::platform
