// The shared test helpers are fixtures every other test relies on.
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace kivo::test {
namespace {

// Checks three shared helpers against real files and threads: a temporary directory, a polling
// wait and a loopback address.
TEST(TestSupport, TempDirIsRemovedWithItsContents) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    std::ofstream(dir.file("a.txt")) << "x";
    struct stat st{};
    ASSERT_EQ(0, stat(dir.file("a.txt").c_str(), &st));
  }
  struct stat st{};
  EXPECT_NE(0, stat(path.c_str(), &st));
}

TEST(TestSupport, WaitUntilSeesAConditionSetByAnotherThread) {
  std::atomic<bool> done{false};
  std::thread t([&] { done = true; });
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  t.join();
  // A condition that stays false must end in a false result once the 5 ms limit passes, not block.
  EXPECT_FALSE(WaitUntil([] { return false; }, std::chrono::milliseconds(5)));
}

TEST(TestSupport, LoopbackAddressIsStableAndNotTheDefault) {
  const std::string& a = ExclusiveLoopbackAddress();
  EXPECT_EQ(a, ExclusiveLoopbackAddress());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(0u, a.rfind("127.0.", 0));
  EXPECT_NE("127.0.0.1", a);
}

}  // namespace
}  // namespace kivo::test
