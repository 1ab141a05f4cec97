// Custom command messages between two hosts on the local room service: A is
// the shared room object of this process, B the room_peer program, both in
// room 4321. A sends 41 commands at once; the rate window lets 40 through,
// and B hears exactly those, in order.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/kivo_cloud.h"
#include "e2e/cloud_host.h"
#include "e2e/cloud_room_fixture.h"
#include "e2e/room_peer_process.h"
#include "platform/dispatch_queue.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

using kivo::test::RoomPeerProcess;
using kivo::test::WaitUntil;
using std::chrono::seconds;

// Sends a burst of commands from the in-process room object to a separate peer process, then
// compares the number accepted with the texts the peer prints. MessageHost collects callbacks
// while the test thread polls it, and the peer's side is read as JSON lines from its output. The
// delegate queue and delegate are set before entering, and sending starts only once each side has
// reported the other.
constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = seconds(20);

class MessageHost : public RecordingCloudHost {
 public:
  void onRemoteUserEnterRoom(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    entered_.push_back(id);
  }
  // Polled by the test while callbacks may still be adding names, so it scans under the same lock
  // that onRemoteUserEnterRoom takes.
  bool Sees(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entered_) {
      if (e == id) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entered_;
};

class CloudMessagesE2ETest : public test::CloudRoomFixture {
 protected:
  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("E2EHostQueue");
};

TEST_F(CloudMessagesE2ETest, PeerReceivesTheFortyCommandsTheWindowLetsThrough) {
  auto host = std::make_shared<MessageHost>();
  auto a = KIVOCloud::sharedInstance();
  a->setDelegateQueue(hostQueue_);
  a->setDelegate(host);
  a->enterRoom(Alice(kRoom), 2);
  // Entered() stays at -1 until an enter succeeds, so a failed enter ends in a timeout here.
  ASSERT_TRUE(WaitUntil([&] { return host->Entered() >= 0; }, kDeadline));

  RoomPeerProcess b(KIVO_ROOM_PEER,
                    {"--room", std::to_string(kRoom), "--user", "bob", "--scene", "2", "--env-file", envFile(),
                     "--data-root", dir_.path() + "/peer"},
                    dir_.path() + "/peer.log");
  ASSERT_TRUE(b.Running());
  ASSERT_TRUE(b.WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
  // Both sides know each other before anything is sent.
  ASSERT_TRUE(WaitUntil([&] { return host->Sees("bob"); }, kDeadline));
  ASSERT_TRUE(b.WaitFor({"\"event\":\"onRemoteUserEnterRoom\"", "alice"}, kDeadline));

  int accepted = 0;
  for (int i = 1; i <= 41; ++i) {
    const std::string text = "m" + std::to_string(i);
    // Adds one for each accepted send. The total alone does not show which command was refused;
    // the comparison with m1 to m40 further down does.
    accepted += a->sendCustomCmdMsg(1, std::vector<uint8_t>(text.begin(), text.end()), true, true) ? 1 : 0;
  }
  EXPECT_EQ(40, accepted);

  ASSERT_TRUE(b.WaitFor({"\"event\":\"onRecvCustomCmdMsgUserId\"", "\"message\":\"m40\""}, kDeadline))
      << ::testing::PrintToString(b.Lines());
  std::vector<std::string> received;
  for (const auto& line : b.Lines()) {
    if (line.find("\"event\":\"onRecvCustomCmdMsgUserId\"") == std::string::npos) continue;
    EXPECT_NE(std::string::npos, line.find("\"userId\":\"alice\"")) << line;
    // The trailing comma keeps an id such as 10 or 12 from matching.
    EXPECT_NE(std::string::npos, line.find("\"cmdID\":1,")) << line;
    const size_t at = line.find("\"message\":\"");
    ASSERT_NE(std::string::npos, at) << line;
    // The marker "message":" is 11 characters long, so from points at the text itself. For
    // "message":"m40" the next quote lies three characters on, giving m40.
    const size_t from = at + 11;
    received.push_back(line.substr(from, line.find('"', from) - from));
  }
  std::vector<std::string> expected;
  for (int i = 1; i <= 40; ++i) expected.push_back("m" + std::to_string(i));
  EXPECT_EQ(expected, received);
  EXPECT_EQ(-1, b.Find({"onMissCustomCmdMsgUserId"}));
}

}  // namespace
}  // namespace kivo::api
