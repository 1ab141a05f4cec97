// The log upload of a real stay: the room service's configuration answer
// turns uploads on, the environment's log URLs point at the log services'
// stand-in, and A's exit records a copy of the log that is signed, zipped,
// uploaded and reported: once through the version 4 storage, then, after a
// second stay, through version 5. A failed report keeps the record (and the
// copy) for the next start. The uploader and the log facade are process-wide
// and set up once: ctest runs each test in its own process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "api/kivo_cloud.h"
#include "base/logfacade/zvc_log_facade.h"
#include "base/logfacade/zvc_log_utils.h"
#include "e2e/cloud_host.h"
#include "e2e/cloud_room_fixture.h"
#include "net/json/json.h"
#include "platform/dispatch_queue.h"
#include "support/test_support.h"
#include "telemetry/log_upload_collector.h"
#include "telemetry/log_uploader.h"

namespace kivo::api {
namespace {

using kivo::test::LogUploadCollector;
using kivo::test::WaitUntil;

constexpr uint32_t kRoom = 4321;
constexpr uint32_t kAppId = 1400000001;  // Alice()'s
constexpr auto kDeadline = std::chrono::seconds(30);

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class LogUploadE2ETest : public test::CloudRoomFixture {
 protected:
  void SetUp() override {
    CloudRoomFixture::SetUp();
    collector_ = std::make_unique<LogUploadCollector>();
    collector_->pointEnvironment(0);
    // Uploads on (field 1 is the off switch), 10 a day, 10 MiB.
    testroom::ConfigAnswer answer = testroom::ConfigAnswer::Default();
    answer.log_upload.fields = {{1, 0}, {4, 10}, {5, 10485760}, {6, 1}};
    room().setConfigAnswer(answer);
  }
  void TearDown() override {
    uploader()->flushForTesting();
    CloudRoomFixture::TearDown();
    collector_.reset();
  }
  static zvmorvik::ZVCLogUploader* uploader() { return zvmorvik::ZVCLogUploader::instance(); }
  std::vector<zvmorvik::ZVCLogSDKInfo> Records() { return uploader()->recordsForTesting()[kAppId]; }

  // A enters, learns the server configuration, and leaves.
  void Stay() {
    auto a = KIVOCloud::sharedInstance();
    a->setDelegateQueue(hostQueue_);
    a->setDelegate(host_);
    const size_t exits = host_->CountPrefix("exit:");
    const size_t enters = host_->CountPrefix("enter:0");
    a->enterRoom(Alice(kRoom), 2);
    ASSERT_TRUE(WaitUntil([&] { return host_->CountPrefix("enter:0") == enters + 1; }, kDeadline));
    ASSERT_TRUE(WaitUntil([&] { return uploader()->infoForTesting().offUpload == 0; }, kDeadline))
        << "the configuration answer did not turn uploads on";
    a->exitRoom();
    ASSERT_TRUE(WaitUntil([&] { return host_->CountPrefix("exit:") == exits + 1; }, kDeadline));
  }

  // Checks the upload `index` and its report against each other: one
  // copy of A's log in the zip, named by the report's file list.
  void CheckUploadAndReport(size_t index, const std::string& version) {
    const auto uploads = collector_->uploads();
    const auto reports = collector_->reports();
    ASSERT_GT(uploads.size(), index);
    ASSERT_GT(reports.size(), index);
    const auto& u = uploads[index];
    EXPECT_EQ(u.version, version);
    ASSERT_TRUE(u.unpacked) << "the zip did not unpack";
    ASSERT_EQ(u.entries.size(), 1u);
    const std::string copy = u.entries.begin()->first;
    EXPECT_NE(copy.find("_1400000001_4321_alice"), std::string::npos) << copy;
    EXPECT_FALSE(u.entries.begin()->second.empty());
    EXPECT_EQ(u.fileName.rfind("1400000001_4321_alice_", 0), 0u) << u.fileName;
    json::Value report = json::Deserialize(reports[index]);
    EXPECT_EQ(report["sdkappid"].ToInt(), static_cast<int>(kAppId));
    json::Value data = report["data"];
    EXPECT_EQ(data["logkey"].ToString(), "logkey-1");
    EXPECT_EQ(data["userid"].ToString(), "alice");
    EXPECT_EQ(data["file_list"].ToString(), copy);
    EXPECT_EQ(data["fileurl"].ToString(), "https://storage.invalid/" + u.fileName);
    EXPECT_NE(data["desc"].ToString().find("zipname: " + u.fileName), std::string::npos) << data["desc"].ToString();
  }

  std::unique_ptr<LogUploadCollector> collector_;
  std::shared_ptr<RecordingCloudHost> host_ = std::make_shared<RecordingCloudHost>();
  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("E2EHostQueue");
};

TEST_F(LogUploadE2ETest, EachExitUploadsTheLogCopyThroughV4ThenV5) {
  ASSERT_NO_FATAL_FAILURE(Stay());
  ASSERT_TRUE(WaitUntil([&] { return collector_->reports().size() == 1; }, kDeadline));
  uploader()->flushForTesting();
  ASSERT_NO_FATAL_FAILURE(CheckUploadAndReport(0, "v4"));
  {
    const auto u = collector_->uploads()[0];
    EXPECT_EQ(u.headers.count("authorization") ? u.headers.at("authorization") : "", LogUploadCollector::kSign);
    EXPECT_EQ(u.fileField, "filecontent");
    EXPECT_EQ(u.fields.count("op") ? u.fields.at("op") : "", "upload");
    EXPECT_NE(u.target.find("/bucket-1/logs/day/" + u.fileName), std::string::npos) << u.target;
    // Uploaded: the copy made for the upload is gone.
    EXPECT_FALSE(Exists(ZVCLog::getLogPath() + "/" + u.entries.begin()->first));
  }
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(uploader()->infoForTesting().uploadedTimes, 1);

  collector_->pointEnvironment(1);
  ASSERT_NO_FATAL_FAILURE(Stay());
  ASSERT_TRUE(WaitUntil([&] { return collector_->reports().size() == 2; }, kDeadline));
  uploader()->flushForTesting();
  ASSERT_NO_FATAL_FAILURE(CheckUploadAndReport(1, "v5"));
  {
    const auto u = collector_->uploads()[1];
    EXPECT_EQ(u.headers.count("authorization"), 0u);
    EXPECT_EQ(u.fileField, "file");
    const std::map<std::string, std::string> expected = {
        {"key", "logs/day/" + u.fileName},       {"policy", LogUploadCollector::kPolicy},
        {"q-sign-algorithm", "sha1"},            {"q-ak", LogUploadCollector::kQAk},
        {"q-key-time", LogUploadCollector::kQKeyTime}, {"q-signature", LogUploadCollector::kQSignature}};
    EXPECT_EQ(u.fields, expected);
  }
  // The two stays made two different copies.
  EXPECT_NE(collector_->uploads()[0].entries.begin()->first, collector_->uploads()[1].entries.begin()->first);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(uploader()->infoForTesting().uploadedTimes, 2);
}

TEST_F(LogUploadE2ETest, AFailedReportKeepsTheRecordAndItsCopyForTheNextStart) {
  LogUploadCollector::Knobs knobs;
  knobs.reportRetcode = 1;
  collector_->setKnobs(knobs);
  ASSERT_NO_FATAL_FAILURE(Stay());
  ASSERT_TRUE(WaitUntil([&] { return collector_->reports().size() == 1; }, kDeadline));
  uploader()->flushForTesting();
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  const std::string copy = records[0].fullpath;
  ASSERT_TRUE(Exists(copy));
  // The zip held exactly the recorded copy.
  const auto first = collector_->uploads().at(0);
  ASSERT_TRUE(first.unpacked);
  ASSERT_EQ(first.entries.size(), 1u);
  EXPECT_EQ(ZVCLog::getLogPath() + "/" + first.entries.begin()->first, copy);
  EXPECT_EQ(first.entries.begin()->second, ReadFile(copy));
  EXPECT_EQ(uploader()->infoForTesting().uploadedTimes, 0);
  // Stored for a later process.
  json::Value stored = json::Deserialize(zvmorvik::readLogConfigFromDisk());
  ASSERT_EQ(stored["uploadFileList"].ToArray().size(), 1u);
  EXPECT_EQ(stored["uploadFileList"].ToArray()[0]["fullpath"].ToString(), copy);

  // The next start (the room core asks for an upload when it is made).
  collector_->setKnobs({});
  uploader()->tryUploadLog();
  ASSERT_TRUE(WaitUntil([&] { return collector_->reports().size() == 2; }, kDeadline));
  uploader()->flushForTesting();
  ASSERT_NO_FATAL_FAILURE(CheckUploadAndReport(1, "v4"));
  const auto second = collector_->uploads().at(1);
  EXPECT_EQ(second.entries, first.entries);
  EXPECT_TRUE(Records().empty());
  EXPECT_FALSE(Exists(copy));
  EXPECT_EQ(uploader()->infoForTesting().uploadedTimes, 1);
}

}  // namespace
}  // namespace kivo::api
