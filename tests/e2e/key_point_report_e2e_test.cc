// The key-point report of a real stay: B (room_peer) is in room 4321 and
// publishes audio before A (the shared room object) enters; A hears B,
// then leaves. A's report reaches the key-point collector (HTTPS with its
// own test CA, its own decipher) as one POST holding the enter path, B's
// first audio and B's audio quality; a refused report is sent again later;
// a report made while the collector is down waits in "ssoreport.txt" and is
// delivered by the next start on the same data root.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "api/kivo_cloud.h"
#include "e2e/cloud_host.h"
#include "e2e/cloud_room_fixture.h"
#include "e2e/room_peer_process.h"
#include "net/env/zv_global_env_config.h"
#include "net/https/https_client.h"
#include "platform/app_directories.h"
#include "platform/dispatch_queue.h"
#include "support/collectors/key_point_https_collector.h"
#include "support/test_support.h"
#include "telemetry/key_point_records_body.h"
#include "telemetry/key_point_report.h"
#include "telemetry/sso_packet.h"

namespace kivo::api {
namespace {

using kivo::test::KeyPointHttpsCollector;
using kivo::test::RoomPeerProcess;
using kivo::test::WaitUntil;
using Answer = KeyPointHttpsCollector::Answer;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = std::chrono::seconds(30);

class ReportHost : public RecordingCloudHost {
 public:
  void onFirstAudioFrame(const std::string& id) override {
    if (id == "bob") bobAudio = true;
  }
  std::atomic<bool> bobAudio{false};
};

class KeyPointReportE2ETest : public test::CloudRoomFixture {
 protected:
  void SetUp() override {
    CloudRoomFixture::SetUp();
    collector_ = std::make_unique<KeyPointHttpsCollector>(dir_.path(),
                                                          zvmorvik::CSZVCSSOPacket::cipherKey());
    kivo::net::HttpsClient::SetExtraCaFile(collector_->caFile());
    PointReportsAt(collector_->url());
    module_ = zvmorvik::ZVCKeyPointReportModule::getInstance();
    // As a fresh process: the room object opens this test's cache file.
    module_->closeCacheForTesting();
    module_->clearForTesting();
  }
  void TearDown() override {
    collector_->releaseHeld();
    CloudRoomFixture::TearDown();
    collector_.reset();
  }
  void PointReportsAt(const std::string& url) {
    const std::string env = R"({"kivo_env":{"end_report":")" + url + R"("}})";
    ASSERT_EQ(zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(env.c_str()), 0);
  }
  std::string CachePath() const { return platform::DocumentsDirectory() + "/ssoreport.txt"; }
  bool Drained() {
    return WaitUntil([&] { return !module_->sendBusyForTesting() && module_->pendingPacketsForTesting().empty(); },
                     kDeadline);
  }

  // B in the room with its microphone on, then A in; A hears B and has
  // measured B's audio; then A leaves.
  void Stay() {
    peer_ = std::make_unique<RoomPeerProcess>(
        KIVO_ROOM_PEER,
        std::vector<std::string>{"--room", std::to_string(kRoom), "--user", "bob", "--scene", "2",
                                 "--env-file", envFile(), "--data-root", dir_.path() + "/peer",
                                 "--mic-tone", "600"},
        dir_.path() + "/peer.log");
    ASSERT_TRUE(peer_->Running());
    ASSERT_TRUE(peer_->WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
    peer_->Send("startLocalAudio 1");
    // B's audio is announced before A enters, so A's enter answer lists it.
    ASSERT_TRUE(room().waitFor(
        [&] {
          for (const auto& m : room().members(kRoom)) {
            if (m.user_id == "bob" && (m.state_bits & 8) != 0) return true;
          }
          return false;
        },
        kDeadline));

    auto a = KIVOCloud::sharedInstance();
    a->setDelegateQueue(hostQueue_);
    a->setDelegate(host_);
    a->enterRoom(Alice(kRoom), 2);
    ASSERT_TRUE(WaitUntil([&] { return host_->Entered() >= 0; }, kDeadline));
    ASSERT_TRUE(WaitUntil([&] { return host_->bobAudio.load(); }, kDeadline));
    const uint64_t bob = room().tinyIdFor("bob");
    ASSERT_TRUE(WaitUntil(
        [&] {
          zvmorvik::KeyPointReqBody body;
          if (!module_->bodyForTesting(&body)) return false;
          for (const auto& q : body.quality_statistics) {
            if (q.msg_user_info.tinyid == bob && q.uint32_stream_type == 1) return true;
          }
          return false;
        },
        kDeadline));
    a->exitRoom();
    ASSERT_TRUE(WaitUntil([&] { return host_->CountPrefix("exit:") == 1; }, kDeadline));
  }

  std::unique_ptr<KeyPointHttpsCollector> collector_;
  zvmorvik::ZVCKeyPointReportModule* module_ = nullptr;
  std::unique_ptr<RoomPeerProcess> peer_;
  std::shared_ptr<ReportHost> host_ = std::make_shared<ReportHost>();
  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("E2EHostQueue");
};

TEST_F(KeyPointReportE2ETest, OneStayIsOneDeliveredReport) {
  ASSERT_NO_FATAL_FAILURE(Stay());
  ASSERT_TRUE(WaitUntil([&] { return collector_->posts() >= 1; }, kDeadline));
  ASSERT_TRUE(Drained());
  const auto packets = collector_->packets();
  ASSERT_EQ(packets.size(), 1u);
  ASSERT_TRUE(packets[0].ok) << packets[0].error;
  ASSERT_EQ(packets[0].content_type, 1001u);
  const auto& body = packets[0].body;
  const auto& enter = body.msg_path_enter_room();
  EXPECT_EQ(enter.int32_end_ret(), 0);
  EXPECT_LE(enter.uint64_start_time(), enter.uint64_send_request_acc_ip_cmd_start_time());
  EXPECT_LE(enter.uint64_send_request_acc_ip_cmd_start_time(), enter.uint64_send_request_acc_ip_cmd_end_time());
  EXPECT_LE(enter.uint64_send_request_acc_ip_cmd_end_time(), enter.uint64_send_request_enter_room_cmd_start_time());
  EXPECT_LE(enter.uint64_send_request_enter_room_cmd_start_time(), enter.uint64_send_request_enter_room_cmd_end_time());
  EXPECT_LE(enter.uint64_send_request_enter_room_cmd_end_time(), enter.uint64_end_time());
  EXPECT_LT(enter.uint64_start_time(), enter.uint64_end_time());
  EXPECT_EQ(body.str_room_num(), std::to_string(kRoom));
  EXPECT_EQ(body.msg_user_info().identifier(), "alice");
  bool audioPath = false;
  for (const auto& p : body.path_recv_audio()) {
    if (p.msg_user_info().identifier() == "bob") {
      audioPath = true;
      EXPECT_GT(p.uint64_recv_first_udt_pkg_time(), 0u);
      EXPECT_EQ(p.uint64_start_enter_room_time(), enter.uint64_start_time());
    }
  }
  EXPECT_TRUE(audioPath);
  bool audioQuality = false;
  for (const auto& q : body.quality_statistics()) {
    if (q.msg_user_info().identifier() == "bob" && q.uint32_stream_type() == 1) audioQuality = true;
  }
  EXPECT_TRUE(audioQuality);
  for (int i = 1; i < body.error_code_size(); ++i) EXPECT_LT(body.error_code(i - 1), body.error_code(i));
  peer_->Send("quit");
}

TEST_F(KeyPointReportE2ETest, RefusedReportIsSentAgainLater) {
  collector_->setAnswer(Answer::k500);
  ASSERT_NO_FATAL_FAILURE(Stay());
  ASSERT_TRUE(WaitUntil([&] { return collector_->posts() >= 1 && !module_->sendBusyForTesting(); }, kDeadline));
  ASSERT_EQ(module_->pendingPacketsForTesting().size(), 1u);
  collector_->setAnswer(Answer::k200);
  module_->sendCacheReport();
  ASSERT_TRUE(Drained());
  const auto packets = collector_->packets();
  ASSERT_GE(packets.size(), 2u);
  for (const auto& p : packets) EXPECT_EQ(p.seq, packets[0].seq);  // one report, sent again
  peer_->Send("quit");
}

TEST_F(KeyPointReportE2ETest, ReportMadeWhileTheCollectorIsDownIsDeliveredAfterARestart) {
  PointReportsAt("https://127.0.0.1:1/keypoint");  // nothing listens there
  ASSERT_NO_FATAL_FAILURE(Stay());
  ASSERT_TRUE(WaitUntil([&] {
    return module_->pendingPacketsForTesting().size() == 1 && !module_->sendBusyForTesting();
  }, kDeadline));
  const auto waiting = module_->pendingPacketsForTesting()[0];
  std::ifstream in(CachePath(), std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(file.size(), waiting.size() + 4);
  EXPECT_EQ(file.substr(4, waiting.size()),
            std::string(reinterpret_cast<const char*>(waiting.cdata()), waiting.size()));
  peer_->Send("quit");

  // The next start on the same data root: the queue comes from the file.
  module_->closeCacheForTesting();
  module_->clearForTesting();
  PointReportsAt(collector_->url());
  module_->init(CachePath());
  ASSERT_EQ(module_->pendingPacketsForTesting().size(), 1u);
  module_->sendCacheReport();
  ASSERT_TRUE(Drained());
  ASSERT_EQ(collector_->posts(), 1u);
  EXPECT_TRUE(collector_->packets()[0].ok);
  std::ifstream again(CachePath(), std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(again)), {});
  EXPECT_EQ(after.find_first_not_of('\0'), std::string::npos);
}

}  // namespace
}  // namespace kivo::api
