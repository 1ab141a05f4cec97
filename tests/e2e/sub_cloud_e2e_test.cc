// A second room connection, end to end on the local room service: A is the
// shared room object of this process (microphone 1 kHz, camera on, speaker
// to a WAV file) in room 4321; its sub-room S enters room 4322, where the
// room_peer program C speaks a 600 Hz tone. S hears of C and plays C
// through A's speaker; when S takes A's local video and audio over, C sees
// and hears them in 4322; destroying S leaves A in 4321 and S gone from
// 4322. The same holds when S enters as the same user as A, and then the
// two room cores, under one token key, never seal a nonce twice. A sub-room
// that took the video over and goes gives it back to A's room.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_cloud_proxy.h"
#include "api/kivo_records.h"
#include "api/kivo_view.h"
#include "audio/engine/audio_engine.h"
#include "e2e/cloud_host.h"
#include "e2e/cloud_room_fixture.h"
#include "e2e/room_peer_process.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "room/kivo_network_impl.h"
#include "platform/dispatch_queue.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

using kivo::test::RoomPeerProcess;
using kivo::test::WaitUntil;
using std::chrono::seconds;

constexpr uint32_t kMainRoom = 4321;
constexpr uint32_t kSubRoom = 4322;
constexpr auto kDeadline = seconds(30);

class SubHost : public RecordingCloudHost {
 public:
  void onRemoteUserEnterRoom(const std::string& id) override { push("roomEnter:" + id); }
  void onUserAudioAvailable(const std::string& id, bool available) override {
    push("audio:" + id + ":" + std::to_string(available));
  }
  bool Has(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(heard_.begin(), heard_.end(), e) != heard_.end();
  }
  std::vector<std::string> Heard() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }

 private:
  void push(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    heard_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> heard_;
};

std::shared_ptr<KIVOParams> Member(const std::string& userId, uint32_t roomId) {
  auto p = std::make_shared<KIVOParams>();
  p->sdkAppId = 1400000001;
  p->userId = userId;
  p->userSig = "signature-of-" + userId;
  p->roomId = roomId;
  p->role = 20;
  return p;
}

class SubCloudE2ETest : public test::CloudRoomFixture {
 protected:
  void SetUp() override {
    CloudRoomFixture::SetUp();
    ASSERT_TRUE(platform::VirtualAudioHardware::Instance().SetSpeakerWav(speakerPath()));
  }
  std::string speakerPath() const { return dir_.path() + "/a_speaker.wav"; }
  bool listed(uint32_t room, const std::string& userId) {
    const auto members = this->room().members(room);
    return std::any_of(members.begin(), members.end(),
                       [&](const testroom::MemberInfo& m) { return m.user_id == userId; });
  }

  // True once `publisher` publishes the main object's audio (1) and both
  // of its video types (2, 3).
  static bool PublishesAll(const std::shared_ptr<KIVOCloudImpl>& main,
                           const std::shared_ptr<KIVOCloudImpl>& publisher) {
    return main->_currentPublishClouds.get(1) == publisher && main->_currentPublishClouds.get(2) == publisher &&
           main->_currentPublishClouds.get(3) == publisher;
  }

  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("E2EHostQueue");
};

TEST_F(SubCloudE2ETest, ASubRoomHearsItsRoomAndPublishesTheSharedCaptureThere) {
  auto aHost = std::make_shared<RecordingCloudHost>();
  auto a = KIVOCloud::sharedInstance();
  a->setDelegateQueue(hostQueue_);
  a->setDelegate(aHost);
  a->enterRoom(Member("alice", kMainRoom), 2);
  a->startLocalAudio(1);
  a->startLocalPreview(true, std::make_shared<KIVOView>(platform::CGRectMake(0, 0, 368, 640)));
  ASSERT_TRUE(WaitUntil([&] { return aHost->Entered() >= 0; }, kDeadline));
  zvmorvik::audio::AudioEngine::GetInstance()->SetSoftANS(0);

  auto sHost = std::make_shared<SubHost>();
  std::shared_ptr<KIVOCloud> s = a->createSubCloud();
  ASSERT_NE(nullptr, s);
  s->setDelegateQueue(hostQueue_);
  s->setDelegate(sHost);
  s->enterRoom(Member("alice-s", kSubRoom), 2);
  ASSERT_TRUE(WaitUntil([&] { return sHost->Entered() >= 0; }, kDeadline)) << ::testing::PrintToString(sHost->Events());

  RoomPeerProcess c(KIVO_ROOM_PEER,
                    {"--room", std::to_string(kSubRoom), "--user", "C", "--scene", "2", "--env-file", envFile(),
                     "--data-root", dir_.path() + "/peer", "--mic-tone", "600", "--ans", "0", "--speaker-wav",
                     dir_.path() + "/c_speaker.wav"},
                    dir_.path() + "/peer.log");
  ASSERT_TRUE(c.Running());
  ASSERT_TRUE(c.WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
  c.Send("startLocalAudio 1");

  // S hears of C and that C speaks.
  for (const char* e : {"roomEnter:C", "audio:C:1"}) {
    EXPECT_TRUE(WaitUntil([&] { return sHost->Has(e); }, kDeadline)) << e << " " << ::testing::PrintToString(sHost->Heard());
  }

  // The camera already encodes for A in 4321 when S takes it over: the
  // running encoder's output has to move to S, not only a later one's.
  const uint64_t ida = room().tinyIdFor("alice");
  ASSERT_TRUE(WaitUntil([&] { return room().bigVideoFramesFrom(ida).pictures > 0; }, kDeadline));

  // S takes A's video and audio over: types 2 and 3 (and the audio) are
  // published by S, and C in 4322 sees and hears A.
  s->muteLocalVideo(false);
  s->muteLocalAudio(false);
  auto main = std::static_pointer_cast<KIVOCloudProxy>(a)->cloudInstance();
  ASSERT_NE(nullptr, main);
  auto sImpl = std::dynamic_pointer_cast<KIVOCloudImpl>(s);
  ASSERT_TRUE(WaitUntil([&] { return PublishesAll(main, sImpl); }, kDeadline));
  c.Send("startRemoteView alice-s");
  EXPECT_TRUE(c.WaitFor({"\"event\":\"onUserVideoAvailable\"", "\"userId\":\"alice-s\"", "\"available\":true"},
                        kDeadline));
  EXPECT_TRUE(c.WaitFor({"\"event\":\"onFirstVideoFrame\"", "\"userId\":\"alice-s\""}, kDeadline));
  EXPECT_TRUE(c.WaitFor({"\"event\":\"onUserAudioAvailable\"", "\"userId\":\"alice-s\"", "\"available\":true"},
                        kDeadline));

  // Two seconds of A's audio relayed to C through S, and of C's to S.
  const uint64_t ids = room().tinyIdFor("alice-s");
  const uint64_t idc = room().tinyIdFor("C");
  ASSERT_TRUE(WaitUntil([&] { return room().relayed(ids, idc, 1) >= 100 && room().relayed(idc, ids, 1) >= 100; },
                        kDeadline));

  // Destroying S leaves A in its room and S gone from its own.
  a->destroySubCloud(s);
  s.reset();
  sImpl.reset();
  EXPECT_TRUE(WaitUntil([&] { return !listed(kSubRoom, "alice-s"); }, kDeadline));
  EXPECT_TRUE(listed(kMainRoom, "alice"));

  c.Send("quit");
  ASSERT_TRUE(c.WaitExit(kDeadline));

  // A's speaker played C's tone, and C's speaker A's 1 kHz microphone.
  platform::VirtualAudioHardware::Instance().Close();
  struct Heard {
    std::string path;
    double hz;
  };
  for (const Heard& h : {Heard{speakerPath(), 600.0}, Heard{dir_.path() + "/c_speaker.wav", 1000.0}}) {
    SCOPED_TRACE(h.path);
    test::Pcm pcm;
    int rate = 0, channels = 0;
    ASSERT_TRUE(test::ReadWav(h.path, &pcm, &rate, &channels));
    const test::Pcm left = test::TakeChannel(pcm, channels, 0);
    // The loudest second: the stream ends before the file does.
    double best = -200.0;
    double hz = 0.0;
    for (size_t start = 0; start + static_cast<size_t>(rate) <= left.size(); start += static_cast<size_t>(rate) / 2) {
      const test::Pcm second(left.begin() + static_cast<long>(start), left.begin() + static_cast<long>(start) + rate);
      const double level = test::RmsDbfs(second);
      if (level > best) {
        best = level;
        hz = test::DominantFrequency(second.data(), second.size(), rate);
      }
    }
    EXPECT_GT(best, -40.0);
    EXPECT_NEAR(hz, h.hz, 10.0);
  }
  for (const auto& e : aHost->Events()) EXPECT_EQ(std::string::npos, e.find("error")) << e;
}

// The sub-room as the same user: the service keeps the user in both rooms
// (one member per room and connection), so A stays in 4321 while S, also
// "alice", is in 4322 and hears C there; destroying S leaves A alone.
TEST_F(SubCloudE2ETest, TheSameUserInASubRoomStaysInTheMainRoomToo) {
  auto aHost = std::make_shared<RecordingCloudHost>();
  auto a = KIVOCloud::sharedInstance();
  a->setDelegateQueue(hostQueue_);
  a->setDelegate(aHost);
  a->enterRoom(Member("alice", kMainRoom), 2);
  ASSERT_TRUE(WaitUntil([&] { return aHost->Entered() >= 0; }, kDeadline));

  auto sHost = std::make_shared<SubHost>();
  std::shared_ptr<KIVOCloud> s = a->createSubCloud();
  ASSERT_NE(nullptr, s);
  s->setDelegateQueue(hostQueue_);
  s->setDelegate(sHost);
  s->enterRoom(Member("alice", kSubRoom), 2);
  ASSERT_TRUE(WaitUntil([&] { return sHost->Entered() >= 0; }, kDeadline)) << ::testing::PrintToString(sHost->Events());
  EXPECT_TRUE(listed(kSubRoom, "alice"));
  EXPECT_TRUE(listed(kMainRoom, "alice"));

  RoomPeerProcess c(KIVO_ROOM_PEER,
                    {"--room", std::to_string(kSubRoom), "--user", "C", "--scene", "2", "--env-file", envFile(),
                     "--data-root", dir_.path() + "/peer", "--mic-tone", "600", "--ans", "0"},
                    dir_.path() + "/peer.log");
  ASSERT_TRUE(c.Running());
  ASSERT_TRUE(c.WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
  c.Send("startLocalAudio 1");
  EXPECT_TRUE(WaitUntil([&] { return sHost->Has("audio:C:1"); }, kDeadline))
      << ::testing::PrintToString(sHost->Heard());
  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idc = room().tinyIdFor("C");
  EXPECT_TRUE(WaitUntil([&] { return room().relayed(idc, ida, 1) >= 50; }, kDeadline));
  // Both connections keep their membership (heartbeats answered on each).
  EXPECT_TRUE(listed(kMainRoom, "alice"));
  EXPECT_TRUE(listed(kSubRoom, "alice"));

  a->destroySubCloud(s);
  s.reset();
  EXPECT_TRUE(WaitUntil([&] { return !listed(kSubRoom, "alice"); }, kDeadline));
  EXPECT_TRUE(listed(kMainRoom, "alice"));
  c.Send("quit");
  ASSERT_TRUE(c.WaitExit(kDeadline));
  for (const auto& e : aHost->Events()) EXPECT_EQ(std::string::npos, e.find("error")) << e;
}

// The main room and a sub room of one user share the token, so they seal
// under one key: with both room cores told to start their sender numbers at
// the same point, the main room's audio and then the sub room's (it takes
// the capture over) seal no (key, nonce) pair twice at the service.
TEST_F(SubCloudE2ETest, AMainAndASubRoomOfOneUserNeverRepeatANonce) {
  zvmorvik::KIVONetworkImpl::setSenderSequenceOffsetForTesting(1000);
  struct ResetOffset {
    ~ResetOffset() { zvmorvik::KIVONetworkImpl::setSenderSequenceOffsetForTesting(-1); }
  } reset;
  room().watchMediaNonces(true);
  auto aHost = std::make_shared<RecordingCloudHost>();
  auto a = KIVOCloud::sharedInstance();
  a->setDelegateQueue(hostQueue_);
  a->setDelegate(aHost);
  a->enterRoom(Member("alice", kMainRoom), 2);
  ASSERT_TRUE(WaitUntil([&] { return aHost->Entered() >= 0; }, kDeadline));
  a->startLocalAudio(1);
  ASSERT_TRUE(WaitUntil([&] { return room().mediaNoncesSeen() >= 100; }, kDeadline));

  auto sHost = std::make_shared<SubHost>();
  std::shared_ptr<KIVOCloud> s = a->createSubCloud();
  ASSERT_NE(nullptr, s);
  s->setDelegateQueue(hostQueue_);
  s->setDelegate(sHost);
  s->enterRoom(Member("alice", kSubRoom), 2);
  ASSERT_TRUE(WaitUntil([&] { return sHost->Entered() >= 0; }, kDeadline)) << ::testing::PrintToString(sHost->Events());
  s->muteLocalAudio(false);
  auto main = std::static_pointer_cast<KIVOCloudProxy>(a)->cloudInstance();
  ASSERT_NE(nullptr, main);
  auto sImpl = std::dynamic_pointer_cast<KIVOCloudImpl>(s);
  ASSERT_TRUE(WaitUntil([&] { return main->_currentPublishClouds.get(1) == sImpl; }, kDeadline));
  const uint64_t seen = room().mediaNoncesSeen();
  ASSERT_TRUE(WaitUntil([&] { return room().mediaNoncesSeen() >= seen + 100; }, kDeadline));
  EXPECT_EQ(room().mediaNonceReuses(), 0u);

  a->destroySubCloud(s);
  s.reset();
  sImpl.reset();
  EXPECT_TRUE(WaitUntil([&] { return !listed(kSubRoom, "alice"); }, kDeadline));
}

// The main object's host, keeping the figures of the latest statistics'
// main local video entry.
class StatisticsHost : public RecordingCloudHost {
 public:
  void onStatistics(std::shared_ptr<KIVOStatistics> statistics) override {
    if (!statistics) return;
    for (const auto& entry : statistics->localStatistics) {
      if (!entry || entry->streamType != 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      ++reports_;
      frameRate_ = entry->frameRate;
      bitrate_ = entry->videoBitrate;
    }
  }
  // (reports so far, frame rate, kbps) of the main local video.
  std::tuple<uint64_t, uint32_t, uint32_t> Local() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {reports_, frameRate_, bitrate_};
  }

 private:
  std::mutex mutex_;
  uint64_t reports_ = 0;
  uint32_t frameRate_ = 0, bitrate_ = 0;
};

// A sub-room takes the main object's camera video (and audio) over and
// then goes, destroyed or by leaving its room: the streams come back to the
// main object, whose viewer B in 4321 gets pictures again, and the main
// object's statistics list a sending local video only while it sends one.
class SubCloudHandBackE2ETest : public SubCloudE2ETest, public ::testing::WithParamInterface<bool> {};

TEST_P(SubCloudHandBackE2ETest, ClosingASubRoomThatTookTheVideoOverGivesTheMainRoomItsVideoBack) {
  const bool destroy = GetParam();
  auto aHost = std::make_shared<StatisticsHost>();
  auto a = KIVOCloud::sharedInstance();
  a->setDelegateQueue(hostQueue_);
  a->setDelegate(aHost);
  a->enterRoom(Member("alice", kMainRoom), 2);
  a->startLocalAudio(1);
  a->startLocalPreview(true, std::make_shared<KIVOView>(platform::CGRectMake(0, 0, 368, 640)));
  ASSERT_TRUE(WaitUntil([&] { return aHost->Entered() >= 0; }, kDeadline));

  RoomPeerProcess b(KIVO_ROOM_PEER,
                    {"--room", std::to_string(kMainRoom), "--user", "B", "--scene", "2", "--env-file", envFile(),
                     "--data-root", dir_.path() + "/peer-b"},
                    dir_.path() + "/peer-b.log");
  ASSERT_TRUE(b.Running());
  ASSERT_TRUE(b.WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
  b.Send("startRemoteView alice");
  ASSERT_TRUE(b.WaitFor({"\"event\":\"onFirstVideoFrame\"", "\"userId\":\"alice\""}, kDeadline));
  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idb = room().tinyIdFor("B");
  ASSERT_TRUE(WaitUntil([&] { return std::get<2>(aHost->Local()) > 0; }, kDeadline)) << "A reports its video";

  auto sHost = std::make_shared<SubHost>();
  std::shared_ptr<KIVOCloud> s = a->createSubCloud();
  ASSERT_NE(nullptr, s);
  s->setDelegateQueue(hostQueue_);
  s->setDelegate(sHost);
  s->enterRoom(Member("alice-s", kSubRoom), 2);
  ASSERT_TRUE(WaitUntil([&] { return sHost->Entered() >= 0; }, kDeadline)) << ::testing::PrintToString(sHost->Events());
  s->muteLocalVideo(false);
  s->muteLocalAudio(false);
  auto main = std::static_pointer_cast<KIVOCloudProxy>(a)->cloudInstance();
  ASSERT_NE(nullptr, main);
  auto sImpl = std::dynamic_pointer_cast<KIVOCloudImpl>(s);
  ASSERT_TRUE(WaitUntil([&] { return PublishesAll(main, sImpl); }, kDeadline));
  // While S publishes it, A sends no video of its own: two reports in a
  // row say so.
  uint64_t quietFrom = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto [reports, fps, kbps] = aHost->Local();
        if (fps != 0 || kbps != 0) quietFrom = reports + 1;
        return quietFrom != 0 && reports >= quietFrom + 1;
      },
      kDeadline));

  if (destroy) {
    a->destroySubCloud(s);
  } else {
    s->exitRoom();
  }
  ASSERT_TRUE(WaitUntil([&] { return PublishesAll(main, main); }, kDeadline));
  // B's pictures come back: a key picture and a second of video from A in
  // 4321, relayed to B.
  const auto frames = room().bigVideoFramesFrom(ida);
  const uint64_t toB = room().relayedNew(ida, idb, 2);
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto now = room().bigVideoFramesFrom(ida);
        return now.keys > frames.keys && now.pictures >= frames.pictures + 15 &&
               room().relayedNew(ida, idb, 2) >= toB + 30;
      },
      kDeadline))
      << room().bigVideoFramesFrom(ida).pictures - frames.pictures << " pictures, "
      << room().relayedNew(ida, idb, 2) - toB << " packets to B";
  // A's audio too.
  const uint64_t audioToB = room().relayedNew(ida, idb, 1);
  EXPECT_TRUE(WaitUntil([&] { return room().relayedNew(ida, idb, 1) >= audioToB + 50; }, kDeadline));
  // And A reports a sending local video again.
  EXPECT_TRUE(WaitUntil([&] { return std::get<2>(aHost->Local()) > 0 && std::get<1>(aHost->Local()) > 0; },
                        kDeadline));

  if (!destroy) a->destroySubCloud(s);
  s.reset();
  sImpl.reset();
  EXPECT_TRUE(WaitUntil([&] { return !listed(kSubRoom, "alice-s"); }, kDeadline));
  b.Send("quit");
  ASSERT_TRUE(b.WaitExit(kDeadline));
  for (const auto& e : aHost->Events()) EXPECT_EQ(std::string::npos, e.find("error")) << e;
}

INSTANTIATE_TEST_SUITE_P(DestroyedOrLeft, SubCloudHandBackE2ETest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Destroyed") : std::string("Left");
                         });

}  // namespace
}  // namespace kivo::api
