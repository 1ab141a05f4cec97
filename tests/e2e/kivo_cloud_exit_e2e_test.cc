// The shared room object enters a room of the local room service, leaves
// it, enters again, is kicked out, and switches to another room.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_records.h"
#include "e2e/cloud_host.h"
#include "net/env/zv_global_env_config.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "room-service/test_room_fixture.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

constexpr uint32_t kRoom = 4321;
constexpr uint32_t kOtherRoom = 4322;
constexpr auto kDeadline = std::chrono::seconds(20);

using Host = RecordingCloudHost;

class CloudExitE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    platform::SetDataRoot(dir_.path());
    zvmorvik::ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
    cloud_ = KIVOCloud::sharedInstance();
    cloud_->setDelegateQueue(hostQueue_);
    cloud_->setDelegate(host_);
  }
  void TearDown() override {
    cloud_.reset();
    KIVOCloud::destroySharedIntance();
    TestRoomFixture::TearDown();
  }
  bool Lists(uint32_t group) {
    for (const auto& m : room().members(group))
      if (m.user_id == "alice") return true;
    return false;
  }
  void Enter(size_t stay) {
    cloud_->enterRoom(Alice(kRoom), 2);
    ASSERT_TRUE(test::WaitUntil([&] { return host_->Count("enter:0") == stay; }, kDeadline));
    ASSERT_TRUE(room().waitFor([&] { return Lists(kRoom); }));
  }

  test::TempDir dir_;
  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("E2EExitHost");
  std::shared_ptr<Host> host_ = std::make_shared<Host>();
  std::shared_ptr<KIVOCloud> cloud_;
};

TEST_F(CloudExitE2ETest, EntersLeavesEntersAgainIsKickedOutAndSwitches) {
  Enter(1);

  // Leaving: one notice, the member is gone and the service saw the quit.
  const uint64_t quits = room().counters(0x200D).received;
  cloud_->exitRoom();
  ASSERT_TRUE(test::WaitUntil([&] { return host_->CountPrefix("exit:") == 1; }, kDeadline));
  EXPECT_EQ(1u, host_->Count("exit:0"));
  EXPECT_TRUE(room().waitFor([&] { return !Lists(kRoom); }));
  EXPECT_TRUE(room().waitFor([&] { return room().counters(0x200D).received > quits; }));

  // Entering again works on the same object.
  Enter(2);
  EXPECT_EQ(1u, host_->CountPrefix("exit:"));  // still the one notice of the first stay

  // The service kicks the user out: one more notice, carrying the
  // kick-out's reason, and the member is gone.
  ASSERT_TRUE(room().kickOut(room().tinyIdFor("alice"), 1, ""));
  ASSERT_TRUE(test::WaitUntil([&] { return host_->CountPrefix("exit:") == 2; }, kDeadline));
  EXPECT_EQ(1u, host_->Count("exit:1"));
  EXPECT_TRUE(room().waitFor([&] { return !Lists(kRoom); }));

  // A third stay, then a switch to another room.
  Enter(3);
  auto target = std::make_shared<KIVOSwitchRoomConfig>();
  target->roomId = kOtherRoom;
  cloud_->switchRoom(target);
  ASSERT_TRUE(test::WaitUntil([&] { return host_->Count("switch:0") == 1; }, kDeadline));
  EXPECT_TRUE(room().waitFor([&] { return Lists(kOtherRoom); }));
  EXPECT_TRUE(room().waitFor([&] { return !Lists(kRoom); }));

  // Leaving the switched-to room.
  cloud_->exitRoom();
  ASSERT_TRUE(test::WaitUntil([&] { return host_->CountPrefix("exit:") == 3; }, kDeadline));
  EXPECT_TRUE(room().waitFor([&] { return !Lists(kOtherRoom); }));
  hostQueue_->Sync([] {}).wait();
  for (const auto& e : host_->Events()) EXPECT_EQ(std::string::npos, e.find("error")) << e;
}

}  // namespace
}  // namespace kivo::api
