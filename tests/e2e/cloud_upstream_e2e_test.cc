// The room object's up-stream operations against the local room service:
// its room core is an anchor in room 4321 with a bare room facade B beside
// it. Announcing the big stream and pushing encoded frames through the room
// object reaches B; muting the stream stops it.
//
// The room object's own enter request is built separately; until then the
// object is handed a room core that has already entered (the core factory
// seam of the room object's tests).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/kivo_cloud_impl.h"
#include "api/kivo_room_core.h"
#include "net/env/zv_global_env_config.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "room-service/test_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "support/test_support.h"
#include "e2e/room_client.h"
#include "e2e/silent_room_delegate.h"
#include "transport/up_stream.h"
#include "video/codec/zvs_nal_packet.h"

namespace zvmorvik::e2e {
namespace {

using kivo::api::KIVOCloudImpl;
using kivo::api::KIVORoomCore;
using kivo::test::WaitUntil;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = std::chrono::seconds(20);

class EnterDelegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override {
    Add("onEnterRoom(" + std::to_string(code) + "," + m + ")");
  }
};

using Client = RoomClient<EnterDelegate>;

class CloudUpstreamE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    kivo::platform::SetDataRoot(dir_.path());
    ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
  }
  void TearDown() override {
    if (cloud_) {
      cloud_->destroyClean();
      cloud_->_queue->Sync([] {}).wait();
      cloud_.reset();
    }
    KIVORoomCore::SetFactory(oldFactory_);
    TestRoomFixture::TearDown();
  }

  // The room object A over `network`, which has entered the room.
  void MakeRoomObject(std::shared_ptr<KIVONetwork> network) {
    oldFactory_ = KIVORoomCore::SetFactory(
        [network](KivoTerminalType, uint32_t) { return std::make_shared<KIVORoomCore>(network); });
    cloud_ = KIVOCloudImpl::initInternal();
  }
  void OnQueue(std::function<void()> f) { cloud_->_queue->Sync(std::move(f)).wait(); }

  static bool Entered(Client& c) { return c.delegate->Count("onEnterRoom(0,)") > 0; }

  kivo::test::TempDir dir_;
  KIVORoomCore::Factory oldFactory_;
  std::shared_ptr<KIVOCloudImpl> cloud_;
};

TEST_F(CloudUpstreamE2ETest, BigStreamFramesReachTheOtherMemberUntilMuted) {
  Client a = EnterRoomClient<EnterDelegate>("alice", kRoom, 20, 4);
  Client b = EnterRoomClient<EnterDelegate>("bob", kRoom, 20, 1);
  ASSERT_TRUE(WaitUntil([&] { return Entered(a) && Entered(b); }, kDeadline));
  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idb = room().tinyIdFor("bob");
  MakeRoomObject(a.network);
  KIVONetworkImpl& core = *a.network->impl();

  OnQueue([&] { cloud_->addUpStream(KivoStreamTypeBigVideo); });
  ASSERT_TRUE(WaitUntil([&] { return core.UpStreamOf(KivoStreamTypeBigVideo) != nullptr; }, kDeadline));
  auto video_up = core.UpStreamOf(KivoStreamTypeBigVideo);
  video_up->SetVideoRedundancyRatio(80);  // FEC only, no duplicates

  ZVSNALPacket packet;
  packet.streamType = KivoStreamTypeBigVideo;
  packet.nalData.resize(20 * 1024);
  for (size_t i = 0; i < packet.nalData.size(); ++i) packet.nalData[i] = static_cast<uint8_t>(i * 31 + 7);
  for (int i = 0; i < 30; ++i) {
    packet.nalType = i == 0 ? 0 : 1;
    packet.gopFrameIndex = static_cast<uint64_t>(i);
    packet.pts = packet.dts = static_cast<uint64_t>(i * 33);
    packet.nalData[0] = static_cast<uint8_t>(i);
    cloud_->pushVideo(packet);  // the encoder's thread
    // One frame at a time, as the splitter's backlog would start dropping.
    ASSERT_TRUE(WaitUntil([&] { return video_up->pendingFrames() == 0; }, kDeadline));
    // Originals and repair packets, not retransmissions: a packet is counted
    // when it is queued, and a retransmission B asked for can make the
    // total match while the frame's last packets still wait in the pacer
    // (they then went out after the mute's count was taken). A loaded
    // machine can hold a datagram in the service's receive queue past its
    // stale-media age; the service then drops it unrelayed (only A sends
    // media here, so every stale drop is one of A's packets), and its
    // retransmission is a copy, not new video.
    ASSERT_TRUE(WaitUntil(
        [&] {
          return room().relayedNew(ida, idb, 2) + room().staleMediaDrops() >=
                 video_up->rawVideoPackets() + video_up->fecVideoPackets();
        },
        kDeadline));
  }
  const uint64_t produced = video_up->rawVideoPackets() + video_up->fecVideoPackets();
  EXPECT_GT(video_up->rawVideoPackets(), 30u * 15);  // 20 KB in packets of at most 1300 bytes
  EXPECT_LE(room().relayedNew(ida, idb, 2), produced);
  EXPECT_GE(room().relayedNew(ida, idb, 2) + room().staleMediaDrops(), produced)
      << room().staleMediaDrops() << " dropped as stale by the service";
  EXPECT_EQ(room().openFailures(), 0u);

  // Muted: the core drops the big up stream and no further video reaches B.
  OnQueue([&] { cloud_->muteUpStream(KivoStreamTypeBigVideo, true); });
  ASSERT_TRUE(WaitUntil([&] { return core.UpStreamOf(KivoStreamTypeBigVideo) == nullptr; }, kDeadline));
  // Retransmitted copies of packets sent before the mute (B may ask for
  // packets its jitter buffer saw late, and they keep coming after it) are
  // not new video; both counts are read at one instant.
  auto newPackets = [&] { return room().relayedNew(ida, idb, 2); };
  const uint64_t before = newPackets();
  for (int i = 30; i < 40; ++i) {
    packet.pts = packet.dts = static_cast<uint64_t>(i * 33);
    cloud_->pushVideo(packet);
  }
  // A marker that does get through: audio announced after the frames, so
  // the service has seen everything A sent before it.
  OnQueue([&] { cloud_->addUpStream(KivoStreamTypeAudio); });
  ASSERT_TRUE(WaitUntil([&] { return core.UpStreamOf(KivoStreamTypeAudio) != nullptr; }, kDeadline));
  EXPECT_EQ(before, newPackets());
  EXPECT_EQ((std::vector<KivoStreamType>{KivoStreamTypeBigVideo, KivoStreamTypeAudio}), cloud_->_streamsTypes);
}

}  // namespace
}  // namespace zvmorvik::e2e
