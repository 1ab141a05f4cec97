// The shared room object enters rooms of the local room service: by number
// with a key agreement, again by the token it stored, by a text room named
// in the business info, and not at all with a bad app id.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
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
#include "platform/user_defaults.h"
#include "room-service/test_room_fixture.h"
#include "signaling/records/jq_query_records.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

constexpr uint32_t kRoom = 4321;

using Host = RecordingCloudHost;

// The settings file holding `key`, or "" when none does.
std::string SettingsFileWith(const std::string& dir, const std::string& key) {
  DIR* d = opendir(dir.c_str());
  if (!d) return "";
  std::string found;
  while (dirent* entry = readdir(d)) {
    std::string path = dir + "/" + entry->d_name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(key) != std::string::npos) found = path;
  }
  closedir(d);
  return found;
}

class CloudEnterE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    platform::SetDataRoot(dir_.path());
    zvmorvik::ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
  }
  void TearDown() override {
    KIVOCloud::destroySharedIntance();
    TestRoomFixture::TearDown();
  }
  std::shared_ptr<KIVOCloud> Cloud(const std::shared_ptr<Host>& host) {
    auto cloud = KIVOCloud::sharedInstance();
    cloud->setDelegateQueue(hostQueue_);
    cloud->setDelegate(host);
    return cloud;
  }
  bool Lists(uint32_t group, const std::string& user) {
    for (const auto& m : room().members(group))
      if (m.user_id == user) return true;
    return false;
  }

  test::TempDir dir_;
  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("E2EHostQueue");
};

TEST_F(CloudEnterE2ETest, EntersByNumberThenByTheStoredTokenAfterDestroy) {
  auto host = std::make_shared<Host>();
  Cloud(host)->enterRoom(Alice(kRoom), 2);
  ASSERT_TRUE(test::WaitUntil([&] { return host->Entered() >= 0; }, std::chrono::seconds(20)));
  EXPECT_LT(host->Entered(), 5000);
  EXPECT_TRUE(room().waitFor([&] { return Lists(kRoom, "alice"); }));
  hostQueue_->Sync([] {}).wait();
  for (const auto& e : host->Events()) EXPECT_EQ(std::string::npos, e.find("error")) << e;

  // The token is stored as data in a settings file only its owner reads
  // (the room stores it on its own thread, around the enter's report).
  decltype(platform::UserDefaults::Standard().GetData("")) stored;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        stored = platform::UserDefaults::Standard().GetData("KIVO.0x0.Token");
        return stored && !stored->empty();
      },
      std::chrono::seconds(10)));
  const std::string file = SettingsFileWith(dir_.path() + "/UserDefaults", "KIVO.0x0.Token");
  ASSERT_FALSE(file.empty());
  struct stat st {};
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, text.find("$data"));

  KIVOCloud::destroySharedIntance();
  const uint64_t accessQueries = room().counters(0x3001).answered;
  auto again = std::make_shared<Host>();
  Cloud(again)->enterRoom(Alice(kRoom), 2);
  ASSERT_TRUE(test::WaitUntil([&] { return again->Entered() >= 0; }, std::chrono::seconds(20)));
  // The service hands a reused token back unchanged; a key agreement would
  // have issued a new one. Its expiry is stamped afresh at every answer, so
  // only the token and its key are compared.
  auto decode = [](const std::optional<std::vector<uint8_t>>& bytes) {
    zvmorvik::JQ_NetworkResult record;
    std::vector<uint8_t> copy = bytes.value_or(std::vector<uint8_t>());
    zv_pb_buffer_t buf{copy.data(), static_cast<uint32_t>(copy.size()), 0};
    EXPECT_TRUE(record.DecodeStruct(&buf));
    return record;
  };
  const zvmorvik::JQ_NetworkResult first = decode(stored);
  const zvmorvik::JQ_NetworkResult second = decode(platform::UserDefaults::Standard().GetData("KIVO.0x0.Token"));
  EXPECT_FALSE(first.str_token.empty());
  EXPECT_EQ(first.str_token, second.str_token);
  EXPECT_EQ(first.str_token_key, second.str_token_key);
  EXPECT_EQ(first.uint64_tinyid, second.uint64_tinyid);
  EXPECT_EQ(accessQueries + 1, room().counters(0x3001).answered);
  EXPECT_EQ(0u, room().openFailures());
}

TEST_F(CloudEnterE2ETest, EntersTheTextRoomOfTheBusinessInfo) {
  auto host = std::make_shared<Host>();
  auto p = Alice(4294967295u);
  p->bussInfo = R"({"strGroupId":"t1","k":1})";
  Cloud(host)->enterRoom(p, 0);
  ASSERT_TRUE(test::WaitUntil([&] { return host->Entered() >= 0; }, std::chrono::seconds(20)));
  const uint32_t group = room().groupIdForText("t1");
  ASSERT_NE(0u, group);
  EXPECT_TRUE(room().waitFor([&] { return Lists(group, "alice"); }));
  const std::vector<uint8_t> body = room().lastRequestBody(0x2001, room().tinyIdFor("alice"));
  const std::string bytes(body.begin(), body.end());
  EXPECT_NE(std::string::npos, bytes.find("\"k\""));
  EXPECT_EQ(std::string::npos, bytes.find("strGroupId"));
}

TEST_F(CloudEnterE2ETest, ABadAppIdNeverReachesTheService) {
  auto host = std::make_shared<Host>();
  auto p = Alice(kRoom);
  p->sdkAppId = 0;
  Cloud(host)->enterRoom(p, 0);
  ASSERT_TRUE(test::WaitUntil([&] { return host->Events().size() >= 2; }, std::chrono::seconds(10)));
  EXPECT_EQ((std::vector<std::string>{"enter:-3317", "error:-3317"}), host->Events());
  EXPECT_EQ(0u, room().counters(0x2001).received);
}

}  // namespace
}  // namespace kivo::api
