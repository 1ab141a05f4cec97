// The room object's life as a host on libkivo.so lives it (host_example
// --lifecycle): re-created from inside a PCM callback (refused with an inert
// handle, no hang) and from onEnterRoom (made there), and after a storm of
// a million mute calls from eight threads; each time the next object comes
// and captures. Two such hosts run at once on one data folder, as two
// instances of one app do, and both end cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "e2e/room_peer_process.h"
#include "support/test_support.h"

namespace kivo::test {
namespace {

using std::chrono::seconds;

TEST(HostLifecycleE2ETest, TwoHostsOnOneDataFolderRecreateFromCallbacksAndAfterAMuteStorm) {
  TempDir dir;
  std::vector<std::unique_ptr<RoomPeerProcess>> hosts;
  for (const char* name : {"first", "second"}) {
    hosts.push_back(std::make_unique<RoomPeerProcess>(KIVO_HOST_EXAMPLE,
                                                      std::vector<std::string>{"--lifecycle", dir.path()},
                                                      dir.path() + "/" + name + ".log"));
    ASSERT_TRUE(hosts.back()->Running());
  }
  for (auto& host : hosts) {
    ASSERT_TRUE(host->WaitFor({"\"event\":\"done\""}, seconds(180))) << ::testing::PrintToString(host->Lines());
    int status = -1;
    ASSERT_TRUE(host->WaitExit(seconds(30), &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_GE(host->Find({"\"callback\":\"processed\"", "\"returned\":true", "\"live\":false"}), 0);
    EXPECT_GE(host->Find({"\"callback\":\"onEnterRoom\"", "\"returned\":true", "\"live\":true"}), 0);
    for (const char* after : {"processed", "onEnterRoom", "storm"}) {
      EXPECT_GE(host->Find({"\"event\":\"next\"", std::string("\"after\":\"") + after + "\"", "\"live\":true"}), 0)
          << after << ": " << ::testing::PrintToString(host->Lines());
    }
  }
}

}  // namespace
}  // namespace kivo::test
