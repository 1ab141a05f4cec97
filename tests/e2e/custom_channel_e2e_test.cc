// The custom-message channel against the local room service: a message of
// the largest size one packet carries arrives, one byte more is reported
// to the sender as not sent (never dropped in silence), and a thousand
// messages of one command, with heartbeats between them, all arrive under
// nonces that never repeat under the sender's key.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/env/zv_global_env_config.h"
#include "room-service/test_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "support/test_support.h"
#include "e2e/room_client.h"
#include "e2e/silent_room_delegate.h"

namespace zvmorvik::e2e {
namespace {

using kivo::test::WaitUntil;

constexpr uint32_t kRoom = 4323;
constexpr auto kDeadline = std::chrono::seconds(30);

class ChannelDelegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override {
    Add("onEnterRoom(" + std::to_string(code) + "," + m + ")");
  }
  void onSendCustomCmdMsgResult(uint32_t cmd, uint32_t, int code, const std::string&) override {
    Add("sent(" + std::to_string(cmd) + "," + std::to_string(code) + ")");
  }
  void onRecvCustomCmdMsg(const ZVSMsgItem& item) override {
    Add("recv(" + std::to_string(item.cmdId) + "," + std::to_string(item.data.size()) + "," + item.data.substr(0, 8) +
        ")");
  }
  int CountPrefix(const std::string& prefix) {
    int n = 0;
    for (const auto& c : Calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::string> WithPrefix(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
};

using Client = RoomClient<ChannelDelegate>;

class CustomChannelE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
    a_ = EnterRoomClient<ChannelDelegate>("ann", kRoom, 20, 1);
    b_ = EnterRoomClient<ChannelDelegate>("bea", kRoom, 20, 1);
    ASSERT_TRUE(WaitUntil([&] { return Entered(a_) && Entered(b_); }, kDeadline));
    // B names A's messages only once A is in its member list.
    const uint64_t ida = room().tinyIdFor("ann");
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& m : b_.network->impl()->membersSnapshot()) {
            if (m.tinyId == ida) return true;
          }
          return false;
        },
        kDeadline));
  }
  static bool Entered(Client& c) { return c.delegate->Has("onEnterRoom(0,)"); }

  Client a_;
  Client b_;
};

TEST_F(CustomChannelE2ETest, TheLargestMessageArrivesAndOneByteMoreIsReportedNotSent) {
  ASSERT_TRUE(KIVONetwork::CustomCmdMsgFits(2035));
  ASSERT_FALSE(KIVONetwork::CustomCmdMsgFits(2036));
  a_.network->sendCustomCmdMsg(2, std::string(2035, 'b'), true, true);
  ASSERT_TRUE(WaitUntil([&] { return b_.delegate->Has("recv(2,2035,bbbbbbbb)"); }, kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return a_.delegate->Has("sent(2,0)"); }, kDeadline));

  a_.network->sendCustomCmdMsg(2, std::string(2036, 'c'), true, true);
  ASSERT_TRUE(WaitUntil([&] { return a_.delegate->Has("sent(2,-1)"); }, kDeadline));
  // The next message still arrives: no message number was spent on the
  // refused one, so ordered delivery does not wait for it.
  a_.network->sendCustomCmdMsg(2, "after", true, true);
  ASSERT_TRUE(WaitUntil([&] { return b_.delegate->Has("recv(2,5,after)"); }, kDeadline));
  EXPECT_EQ(b_.delegate->CountPrefix("recv("), 2);
  EXPECT_EQ(room().nonceReuses(), 0u);
}

TEST_F(CustomChannelE2ETest, AThousandMessagesBetweenHeartbeatsAllArriveUnderFreshNonces) {
  constexpr int kMessages = 1000;
  constexpr int kBatch = 50;
  for (int sent = 0; sent < kMessages; sent += kBatch) {
    for (int i = sent; i < sent + kBatch; ++i) {
      a_.network->sendCustomCmdMsg(1, "m" + std::to_string(i), true, true);
      if (i % 5 == 4) a_.network->impl()->RunOnWork([](KIVONetworkImpl& self) { self.DoHeartBeat(); });
    }
    ASSERT_TRUE(WaitUntil([&] { return a_.delegate->CountPrefix("sent(1,") == sent + kBatch; }, kDeadline)) << sent;
  }
  ASSERT_TRUE(WaitUntil([&] { return b_.delegate->CountPrefix("recv(1,") == kMessages; }, kDeadline));
  const std::vector<std::string> received = b_.delegate->WithPrefix("recv(1,");
  for (int i = 0; i < kMessages; ++i) {
    const std::string text = "m" + std::to_string(i);
    ASSERT_EQ(received[i], "recv(1," + std::to_string(text.size()) + "," + text + ")") << i;
  }
  EXPECT_EQ(a_.delegate->CountPrefix("sent(1,0)"), kMessages);
  EXPECT_EQ(room().nonceReuses(), 0u);
  EXPECT_GE(room().counters(0x2003).received, static_cast<uint64_t>(kMessages / 5));
}

}  // namespace
}  // namespace zvmorvik::e2e
