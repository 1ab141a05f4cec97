// Publishing through the shared room object on the local room service: A
// enters room 4321 and publishes its main stream under a stream id of its
// own; the service receives the publish request carrying that id. A
// request without an id never leaves the process.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/kivo_cloud.h"
#include "e2e/cloud_host.h"
#include "e2e/cloud_room_fixture.h"
#include "platform/dispatch_queue.h"
#include "room-service/pb_message.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

using kivo::test::WaitUntil;

constexpr uint32_t kRoom = 4321;
constexpr uint32_t kStartPublishingCmd = 0x2029;
constexpr auto kDeadline = std::chrono::seconds(30);

class PublishingHost : public RecordingCloudHost {
 public:
  void onStartPublishing(int32_t code, const std::string& msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(std::to_string(code) + ":" + msg);
  }
  std::vector<std::string> Results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> results_;
};

class CloudPublishE2ETest : public test::CloudRoomFixture {
 protected:
  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("E2EHostQueue");
};

TEST_F(CloudPublishE2ETest, StreamIdReachesTheServiceInThePublishRequest) {
  auto host = std::make_shared<PublishingHost>();
  auto a = KIVOCloud::sharedInstance();
  a->setDelegateQueue(hostQueue_);
  a->setDelegate(host);
  a->enterRoom(Alice(kRoom), 2);
  ASSERT_TRUE(WaitUntil([&] { return host->Entered() >= 0; }, kDeadline));

  // No id: answered at once, nothing sent.
  a->startPublishing(std::nullopt, 0);
  ASSERT_TRUE(WaitUntil([&] { return !host->Results().empty(); }, kDeadline));
  EXPECT_EQ(host->Results().front(), "-3334:Empty streamId! Type: main");
  EXPECT_EQ(room().counters(kStartPublishingCmd).received, 0u);

  a->startPublishing(std::string("a-main"), 0);
  ASSERT_TRUE(room().waitFor([&] { return room().counters(kStartPublishingCmd).received >= 1; }, kDeadline));
  const std::vector<uint8_t> raw = room().lastRequestBody(kStartPublishingCmd, room().tinyIdFor("alice"));
  testroom::PbMessage body;
  testroom::PbMessage request;
  ASSERT_TRUE(testroom::PbMessage::Parse(raw.data(), raw.size(), &body));
  ASSERT_TRUE(body.Message(34, &request));
  EXPECT_EQ(request.Bytes(3), "a-main");
  EXPECT_EQ(request.Varint(4, 99), 0u);  // the main stream
}

}  // namespace
}  // namespace kivo::api
