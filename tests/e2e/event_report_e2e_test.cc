// The event report in a real stay: the shared room object enters room 4321
// of the local room service as "alice" and leaves, while the report
// collector listens where the service's environment override sends the
// data reports. Online lines arrive as reliable 40003 events; with the
// collector down they wait in "datareport.mmap" and a second process on the
// same data root delivers them.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/kivo_cloud.h"
#include "base/time/zvc_time.h"
#include "e2e/cloud_host.h"
#include "e2e/cloud_room_fixture.h"
#include "net/env/zv_global_env_config.h"
#include "platform/app_directories.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "support/child_process.h"
#include "support/collectors/report_tcp_collector.h"
#include "support/test_support.h"
#include "telemetry/data_report_api.h"
#include "telemetry/data_report_tcp_channel.h"
#include "telemetry/online_log.h"

namespace kivo::api {
namespace {

using test::ReportFrame;
using test::ReportTcpCollector;
using zvmorvik::network::DataReportTCPChannel;
using zvmorvik::network::DataReportTCPChannelImpl;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = std::chrono::seconds(30);

std::string CacheFile(const std::string& root) { return root + "/Library/datareport.mmap"; }

// The frames waiting in a cache file, in order.
std::vector<ReportFrame> CachedFrames(const std::string& path) {
  std::vector<ReportFrame> frames;
  for (const auto& record : test::ReadReportCacheFile(path)) {
    ReportFrame frame;
    if (test::DecodeReportFrame(record, &frame)) frames.push_back(frame);
  }
  return frames;
}

bool AllZero(const std::string& path) { return test::ReportCacheFileIsZero(path); }

std::vector<std::string> Tokens(const std::vector<ReportFrame>& frames) {
  std::vector<std::string> tokens;
  for (const auto& f : frames) tokens.push_back(f.head_texts.count(11) ? f.head_texts.at(11) : "");
  return tokens;
}

class EventReportE2ETest : public test::CloudRoomFixture {
 protected:
  void SetUp() override {
    CloudRoomFixture::SetUp();
    morvik::monitor::ResetOnlineLogForTesting();
    // A fresh channel whose cache file lies under this test's data root.
    DataReportTCPChannel::GetInstance()->ResetForTesting(DataReportTCPChannelImpl::Options());
    collector_ = std::make_unique<ReportTcpCollector>(test::ExclusiveLoopbackAddress());
    test::ReportReplyFields reply;
    reply.long_conn = 1;
    reply.report_interval_s = 3;
    collector_->SetReply(reply);
  }
  void TearDown() override {
    CloudRoomFixture::TearDown();
    DataReportTCPChannel::GetInstance()->ResetForTesting(DataReportTCPChannelImpl::Options());
    morvik::monitor::ResetOnlineLogForTesting();
    collector_.reset();
  }

  void Stay() {
    auto host = std::make_shared<RecordingCloudHost>();
    auto cloud = KIVOCloud::sharedInstance();
    cloud->setDelegateQueue(hostQueue_);
    cloud->setDelegate(host);
    cloud->enterRoom(Alice(kRoom), 2);
    ASSERT_TRUE(test::WaitUntil([&] { return host->Entered() >= 0; }, kDeadline));
    cloud->exitRoom();
    ASSERT_TRUE(test::WaitUntil([&] { return host->CountPrefix("exit:") == 1; }, kDeadline));
  }

  std::unique_ptr<ReportTcpCollector> collector_;
  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("ReportHostQueue");
};

TEST_F(EventReportE2ETest, StayReportsOnlineLinesAsReliableErrorEvents) {
  ASSERT_TRUE(collector_->Start());
  const uint64_t before_ms = zvf_getutctick();
  morvik::monitor::OnlineLog(3, "line before the enter", "early", 0, nullptr);
  ASSERT_NO_FATAL_FAILURE(Stay());

  auto enter_line = [&] {
    for (const auto& f : collector_->Frames())
      if (f.Value("str_error_msg").rfind("enterRoom roomId:4321", 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(test::WaitUntil(enter_line, kDeadline));
  const auto frames = collector_->Frames();
  const ReportFrame* early = nullptr;
  for (const auto& f : frames) {
    // Online lines only (stream error events carry app id "0").
    if (f.command() != 40003u || f.Value("u32_sdkappid") == "0") continue;
    EXPECT_EQ(f.head_numbers.at(9), 40003u);
    EXPECT_EQ(f.Value("str_userid"), "alice");
    EXPECT_EQ(f.Value("u32_sdkappid"), "1400000001");
    EXPECT_EQ(f.Value("str_roomid"), "4321");
    if (f.Value("str_error_msg").rfind("enterRoom roomId:4321", 0) == 0) {
      EXPECT_EQ(f.Value("u32_error_code"), "1");
    }
    if (f.Value("str_error_msg") == "line before the enter") early = &f;
  }
  ASSERT_NE(early, nullptr);
  // The cached line keeps the time it was logged at.
  const uint64_t stamp = std::stoull(early->Value("u64_timestamp"));
  EXPECT_GE(stamp, before_ms);
  EXPECT_LE(stamp, before_ms + 2000);
  EXPECT_EQ(early->Value("u32_error_code"), "3");
  EXPECT_EQ(early->Value("str_msg_more"), "early");
  EXPECT_EQ(collector_->MalformedBytes(), 0u);

  // The reply's interval of 3 s reaches the status report.
  ASSERT_TRUE(test::WaitUntil(
      [] {
        zvReportDAU(1);  // each report reads the replies received so far
        return zvGetStatusReportInterval() == 3000u;
      },
      kDeadline));
}

TEST_F(EventReportE2ETest, LinesOfAStayWithoutCollectorWaitForTheNextProcess) {
  ASSERT_NO_FATAL_FAILURE(Stay());
  const std::string cache = CacheFile(dir_.path());
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (const auto& f : CachedFrames(cache))
          if (f.Value("str_error_msg").rfind("enterRoom roomId:4321", 0) == 0) return true;
        return false;
      },
      kDeadline));
  // This process ends its channel; what is in the file now is the backlog.
  DataReportTCPChannel::GetInstance()->ResetForTesting([] {
    DataReportTCPChannelImpl::Options idle;
    idle.period_task = false;
    idle.cache_path = "/nonexistent/none.mmap";
    return idle;
  }());
  const std::vector<ReportFrame> backlog = CachedFrames(cache);
  ASSERT_FALSE(backlog.empty());
  for (const auto& f : backlog) EXPECT_EQ(f.Value("str_userid"), "alice");

  ASSERT_TRUE(collector_->Start());
  const std::string env_file = dir_.file("report_env.json");
  test::WriteText(env_file, room().envOverrideJson());
  test::ChildProcess child;
  ASSERT_TRUE(child.Start({"/proc/self/exe", "--gtest_filter=EventReportE2EChild.DISABLED_SecondProcessDelivers",
                           "--gtest_also_run_disabled_tests"},
                          dir_.file("child.out"), dir_.file("child.err"), "/dev/null",
                          {"KIVO_REPORT_E2E_ROOT=" + dir_.path(), "KIVO_REPORT_E2E_ENV=" + env_file}));
  const auto status = child.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << test::ReadText(dir_.file("child.out"));

  // The child's own report first, then the backlog in its order.
  ASSERT_TRUE(collector_->WaitForFrames(backlog.size() + 1));
  auto frames = collector_->Frames();
  EXPECT_EQ(frames[0].command(), 49999u);
  frames.erase(frames.begin());
  EXPECT_EQ(Tokens(frames), Tokens(backlog));
  EXPECT_TRUE(AllZero(cache));
}

// Run by the test above as a second process on the same data root.
TEST(EventReportE2EChild, DISABLED_SecondProcessDelivers) {
  const char* root = getenv("KIVO_REPORT_E2E_ROOT");
  const char* env = getenv("KIVO_REPORT_E2E_ENV");
  ASSERT_TRUE(root && env);
  platform::SetDataRoot(root);
  ASSERT_EQ(zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(test::ReadText(env).c_str()), 0);
  zvReportDAU(1);  // any report starts the channel, which reads the cache
  const std::string cache = CacheFile(root);
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return DataReportTCPChannel::GetInstance()->ImplForTesting()->SnapshotForTesting().queued == 0 &&
               AllZero(cache);
      },
      std::chrono::seconds(45)));
}

}  // namespace
}  // namespace kivo::api
