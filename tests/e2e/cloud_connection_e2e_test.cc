// The shared room object A loses its connection and gets it back: A is in
// room 4321 with local audio started beside a bare room member B; the room
// service stops answering A's heartbeats, then answers again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_records.h"
#include "audio/device/zvc_audio_device_apple_impl.h"
#include "audio/engine/audio_engine.h"
#include "e2e/cloud_host.h"
#include "e2e/room_client.h"
#include "e2e/silent_room_delegate.h"
#include "net/env/zv_global_env_config.h"
#include "platform/audio/mic_source.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "e2e/cloud_room_fixture.h"
#include "room-service/test_room_fixture.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

using kivo::test::WaitUntil;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = std::chrono::seconds(30);

class EnterDelegate : public zvmorvik::e2e::SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override {
    Add("onEnterRoom(" + std::to_string(code) + "," + m + ")");
  }
};

// The recording host, also keeping the connection reports and first local
// frames in order.
class ConnectionHost : public RecordingCloudHost {
 public:
  void onConnectionLost() override { note("lost"); }
  void onTryToReconnect() override { note("retry"); }
  void onConnectionRecovery() override { note("recovered"); }
  void onSendFirstLocalAudioFrame() override { note("firstAudio"); }
  void onNetworkQuality(std::shared_ptr<KIVOQualityInfo> local,
                        const std::vector<std::shared_ptr<KIVOQualityInfo>>&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (local) grades_.push_back(local->quality);
  }
  // The local grades reported so far.
  std::vector<int64_t> Grades() {
    std::lock_guard<std::mutex> lock(mutex_);
    return grades_;
  }
  // True when a grade reported after the first `from` ones is `grade`.
  bool GradedSince(size_t from, const std::function<bool(int64_t)>& grade) {
    const std::vector<int64_t> grades = Grades();
    for (size_t i = from; i < grades.size(); ++i) {
      if (grade(grades[i])) return true;
    }
    return false;
  }
  std::vector<std::string> Notes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notes_;
  }
  size_t NoteCount(const std::string& n) {
    size_t count = 0;
    for (const auto& e : Notes()) count += e == n;
    return count;
  }

 private:
  void note(std::string n) {
    std::lock_guard<std::mutex> lock(mutex_);
    notes_.push_back(std::move(n));
  }
  std::mutex mutex_;
  std::vector<std::string> notes_;
  std::vector<int64_t> grades_;
};

class CloudConnectionE2ETest : public test::CloudRoomFixture {
 protected:

  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("E2EConnHost");
};

TEST_F(CloudConnectionE2ETest, LostThenRecoveredWithLocalAudioRunning) {
  auto host = std::make_shared<ConnectionHost>();
  auto cloud = KIVOCloud::sharedInstance();
  cloud->setDelegateQueue(hostQueue_);
  cloud->setDelegate(host);
  cloud->enterRoom(Alice(kRoom), 2);
  auto b = zvmorvik::e2e::EnterRoomClient<EnterDelegate>("bob", kRoom, 20, 1);
  ASSERT_TRUE(WaitUntil([&] { return host->Entered() >= 0 && b.delegate->Count("onEnterRoom(0,)") > 0; },
                        kDeadline));
  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idb = room().tinyIdFor("bob");

  cloud->startLocalAudio(1);
  ASSERT_TRUE(WaitUntil([&] { return host->NoteCount("firstAudio") == 1; }, kDeadline));
  ASSERT_TRUE(room().waitFor([&] { return room().relayed(ida, idb, 1) >= 10; }, kDeadline));

  room().freezeHeartbeats(ida);
  ASSERT_TRUE(WaitUntil([&] { return host->NoteCount("retry") >= 1; }, kDeadline));
  room().freezeHeartbeats(ida, false);
  // The core re-enters at once, so a recovery may come while the service
  // still ignores the heartbeats, and another loss after it; once the
  // service answers again the last report is a recovery.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<std::string> notes = host->Notes();
        return notes.back() == "recovered";
      },
      kDeadline));
  const size_t recoveredAt = host->Grades().size();
  const std::vector<std::string> notes = host->Notes();
  // The first local audio frame is announced once, before the loss; then
  // every loss is followed by a retry and a recovery, in that order.
  ASSERT_EQ(1u, notes.size() % 3);
  EXPECT_EQ("firstAudio", notes[0]);
  for (size_t i = 1; i + 2 < notes.size(); i += 3) {
    EXPECT_EQ("lost", notes[i]) << i;
    EXPECT_EQ("retry", notes[i + 1]) << i;
    EXPECT_EQ("recovered", notes[i + 2]) << i;
  }
  EXPECT_EQ(1u, host->NoteCount("firstAudio"));
  // Answered again on loopback: the local grade returns to 1 or 2.
  EXPECT_TRUE(WaitUntil(
      [&] { return host->GradedSince(recoveredAt, [](int64_t g) { return g == 1 || g == 2; }); },
      kDeadline));

  cloud->stopLocalAudio();
  for (const auto& e : host->Events()) EXPECT_EQ(std::string::npos, e.find("error")) << e;
}

}  // namespace
}  // namespace kivo::api
