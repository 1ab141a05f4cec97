// The room object's speed test against the local room service's endpoint:
// the list comes over HTTPS, every probe to the access point is echoed and
// as many datagrams come down, so the host's completion gets one real
// figure (the access point, a round trip, no loss) and the service gets the
// report. The host trusts the service's private certificate authority
// through the public setting.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_records.h"
#include "api/zv_live_base.h"
#include "e2e/cloud_room_fixture.h"
#include "net/env/zv_global_env_config.h"
#include "net/json/json.h"
#include "platform/dispatch_queue.h"
#include "room-service/room_speed_test.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

using kivo::test::WaitUntil;
using testroom::SpeedTestEndpoint;

constexpr auto kDeadline = std::chrono::seconds(30);

struct Figures {
  std::mutex mutex;
  std::vector<std::shared_ptr<KIVOSpeedTestResult>> results;
  std::vector<std::pair<int64_t, int64_t>> progress;
};

class SpeedTestE2ETest : public test::CloudRoomFixture {
 protected:
  void SetUp() override {
    CloudRoomFixture::SetUp();
    ASSERT_TRUE(room().startSpeedTest());
    ASSERT_EQ(zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
    ZVLiveBase::setTrustedCaFile(room().speedTest()->caFile());
  }
  void TearDown() override {
    ZVLiveBase::setTrustedCaFile("");
    CloudRoomFixture::TearDown();
  }
};

TEST_F(SpeedTestE2ETest, TheServicesAccessPointIsMeasuredAndReported) {
  auto cloud = KIVOCloud::sharedInstance();
  cloud->setDelegateQueue(platform::DispatchQueue::Create("E2ESpeedHost"));
  auto figures = std::make_shared<Figures>();
  cloud->startSpeedTest(1400000001, "alice", "sig-speed", [figures](auto result, int64_t done, int64_t total) {
    std::lock_guard<std::mutex> lock(figures->mutex);
    figures->results.push_back(result);
    figures->progress.emplace_back(done, total);
  });
  const SpeedTestEndpoint* endpoint = room().speedTest();
  // The report leaves the speed test's own worker while the host's result
  // still passes the work loop, the engine queue and the host's queue: on a
  // loaded machine either may come first, so wait for both.
  auto hostHasResult = [&] {
    std::lock_guard<std::mutex> lock(figures->mutex);
    return !figures->results.empty();
  };
  ASSERT_TRUE(WaitUntil([&] { return !endpoint->reports().empty() && hostHasResult(); }, kDeadline))
      << endpoint->probesReceived() << " probes received, " << endpoint->reports().size() << " reports, host "
      << (hostHasResult() ? "has" : "has no") << " result";

  // The default plan: 10 probes to one access point.
  EXPECT_EQ(10u, endpoint->probesReceived());
  {
    std::lock_guard<std::mutex> lock(figures->mutex);
    ASSERT_EQ(1u, figures->results.size());
    EXPECT_EQ((std::pair<int64_t, int64_t>{1, 1}), figures->progress[0]);
    const auto& r = *figures->results[0];
    EXPECT_EQ(std::optional<std::string>(room().address()), r.ip);
    EXPECT_EQ(0.0f, r.upLostRate);
    EXPECT_EQ(0.0f, r.downLostRate);
    EXPECT_LT(r.rtt, 1000u) << "the plan's time-out is 1000 ms";
  }
  // The report names the access point with the same figures.
  json::Value report = json::Deserialize(endpoint->reports().back());
  json::Array list = report["ReqBody"]["AccessList"].ToArray();
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(room().address(), list[0]["Ip"].ToString());
  EXPECT_EQ(0, list[0]["UpLostRate"].ToInt());
  EXPECT_EQ(0, list[0]["DownLostRate"].ToInt());
}

}  // namespace
}  // namespace kivo::api
