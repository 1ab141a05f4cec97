// The periodic status reports of a real stay, read back by the local room
// service: A (the shared room object) and B (room_peer) stay in room 4321
// with their microphones on. A sends an up-stream report every 2 s whose
// local part carries A's audio and whose events carry A's local-audio start
// once; a down-stream report carries B; after the service answers with a
// 1 s interval, A reports every second.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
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
using testroom::StatusReport;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = std::chrono::seconds(30);
constexpr uint32_t kEventLocalAudio = 3001;
constexpr uint32_t kAudioTotalBitrate = 4;  // field of the audio status

class StatusReportE2ETest : public test::CloudRoomFixture {
 protected:
  // A's reports in arrival order: up-stream ones (`up`) or down-stream ones.
  std::vector<StatusReport> ReportsOfA(bool up) {
    std::vector<StatusReport> out;
    for (auto& r : room().statusReports()) {
      if (r.sender == aliceTiny_ && r.has_up == up) out.push_back(std::move(r));
    }
    return out;
  }
  // The median gap in ms between A's up-stream reports received after `fromMs`.
  double MedianGapMs(uint64_t fromMs) {
    std::vector<uint64_t> times;
    for (const auto& r : ReportsOfA(true)) {
      if (r.received_ms > fromMs) times.push_back(r.received_ms);
    }
    std::vector<double> gaps;
    for (size_t i = 1; i < times.size(); ++i) gaps.push_back(static_cast<double>(times[i] - times[i - 1]));
    if (gaps.empty()) return 0;
    std::sort(gaps.begin(), gaps.end());
    return gaps[gaps.size() / 2];
  }
  size_t UpReportsAfter(uint64_t fromMs) {
    size_t n = 0;
    for (const auto& r : ReportsOfA(true)) n += r.received_ms > fromMs;
    return n;
  }

  uint64_t aliceTiny_ = 0;
  std::shared_ptr<RecordingCloudHost> host_ = std::make_shared<RecordingCloudHost>();
  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("E2EHostQueue");
};

TEST_F(StatusReportE2ETest, ReportsCarryTheStayAndFollowTheServiceInterval) {
  RoomPeerProcess b(KIVO_ROOM_PEER,
                    {"--room", std::to_string(kRoom), "--user", "bob", "--scene", "2", "--env-file", envFile(),
                     "--data-root", dir_.path() + "/peer", "--mic-tone", "600"},
                    dir_.path() + "/peer.log");
  ASSERT_TRUE(b.Running());
  ASSERT_TRUE(b.WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
  b.Send("startLocalAudio 1");

  auto a = KIVOCloud::sharedInstance();
  a->setDelegateQueue(hostQueue_);
  a->setDelegate(host_);
  a->enterRoom(Alice(kRoom), 2);
  ASSERT_TRUE(WaitUntil([&] { return host_->Entered() >= 0; }, kDeadline));
  a->startLocalAudio(1);
  aliceTiny_ = room().tinyIdFor("alice");
  const uint64_t bobTiny = room().tinyIdFor("bob");

  // Ten seconds in the room: at least five up-stream reports of A.
  ASSERT_TRUE(WaitUntil([&] { return ReportsOfA(true).size() >= 5; }, kDeadline));
  const auto up = ReportsOfA(true);
  for (const auto& r : up) {
    EXPECT_EQ(r.room_num, kRoom);
    EXPECT_EQ(r.string_room_num, std::to_string(kRoom));
    EXPECT_EQ(r.user.identifier, "alice");
    EXPECT_EQ(r.user.tiny_id, aliceTiny_);
    EXPECT_TRUE(r.has_device);
    EXPECT_TRUE(r.up.has_network) << "the local part always has its network part";
    EXPECT_TRUE(r.down.empty());
  }
  const double gap = MedianGapMs(0);
  EXPECT_GE(gap, 1500.0);
  EXPECT_LE(gap, 2800.0);

  // The local audio once the encoder runs: the latest report has audio
  // figures with a total bit rate.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto now = ReportsOfA(true);
        const auto& last = now.back();
        return last.up.has_audio && last.up.audio.count(kAudioTotalBitrate) != 0 &&
               last.up.audio.at(kAudioTotalBitrate) > 0;
      },
      kDeadline))
      << [&] {
           std::string text;
           for (const auto& r : ReportsOfA(true)) {
             text += r.up.has_audio ? " audio{" : " no-audio{";
             for (const auto& [k, v] : r.up.audio) text += std::to_string(k) + "=" + std::to_string(v) + " ";
             text += "}";
           }
           return text;
         }();

  // A's local-audio start is reported once, under A's own identity.
  int starts = 0;
  for (const auto& r : ReportsOfA(true)) {
    for (const auto& e : r.events) {
      if (e.event_id != kEventLocalAudio) continue;
      ++starts;
      EXPECT_EQ(e.identifier, "alice");
      EXPECT_EQ(e.param1, 0u);  // started
    }
  }
  EXPECT_EQ(starts, 1);

  // A down-stream report carries a part for B, with B's audio.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& r : ReportsOfA(false)) {
          for (const auto& part : r.down) {
            if (part.user.tiny_id == bobTiny && part.user.identifier == "bob" && part.has_audio) return true;
          }
        }
        return false;
      },
      kDeadline));
  for (const auto& r : ReportsOfA(false)) EXPECT_TRUE(r.events.empty()) << "a down-stream report carries no event";

  // The service asks for a report every second: the answer to the next
  // report sets it, and the reports after that come twice as often.
  room().setReportInterval(1);
  const uint64_t changedMs = ReportsOfA(true).back().received_ms;
  ASSERT_TRUE(WaitUntil([&] { return UpReportsAfter(changedMs) >= 2; }, kDeadline));
  const uint64_t appliedMs = ReportsOfA(true).back().received_ms;
  ASSERT_TRUE(WaitUntil([&] { return UpReportsAfter(appliedMs) >= 5; }, kDeadline));
  const double fast = MedianGapMs(appliedMs);
  EXPECT_GE(fast, 700.0);
  EXPECT_LE(fast, 1400.0);

  a->exitRoom();
  EXPECT_TRUE(WaitUntil([&] { return host_->CountPrefix("exit:") == 1; }, kDeadline));
  b.Send("quit");
}

}  // namespace
}  // namespace kivo::api
