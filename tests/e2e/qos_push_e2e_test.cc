// Server-controlled QoS against the local room service: an anchor that
// publishes audio and 15 fps video gets a QoS push; its delegate hears the
// audio and video decisions, its status records them, its big up stream
// starts sending FEC packets while the raw video still reaches the other
// member, and the service counts the client's answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/status/zvc_status_recorder.h"
#include "net/env/zv_global_env_config.h"
#include "room-service/room_qos.h"
#include "room-service/test_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "support/test_support.h"
#include "e2e/audio_frame_publisher.h"
#include "e2e/qos_e2e_steps.h"
#include "e2e/room_client.h"
#include "e2e/silent_room_delegate.h"
#include "e2e/video_frame_publisher.h"
#include "transport/qos_para.h"
#include "transport/up_stream.h"
#include "video/codec/zvs_video_frame.h"

namespace zvmorvik::e2e {
namespace {

using kivo::test::WaitUntil;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = std::chrono::seconds(20);
// Decimal text of the largest uint64 value. RoomStatus passes it as the id of each lookup.
constexpr const char* kRoomLevelId = "18446744073709551615";

// Turns each callback into one line of text, so the test can wait for a decision by comparing
// strings. Changing a format here means changing the literals in the test as well.
class QosDelegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override {
    Add("onEnterRoom(" + std::to_string(code) + "," + m + ")");
  }
  // The frame length comes first here, while the pushed audio control has the bitrate first: a
  // push of {32000, 40, 50, 4, 20000} is heard as {40, 32000, 50, 4, 20000}.
  void onAudioQosChanged(const AudioQosPara& p) override {
    Add("onAudioQosChanged {" + std::to_string(p.frame_len) + ", " + std::to_string(p.bitrate) + ", " +
        std::to_string(p.fec) + ", " + std::to_string(p.reserved) + ", " + std::to_string(p.arq_max_bitrate) + "}");
  }
  void onVideoQosChanged(const VideoQosPara& p) override {
    Add("onVideoQosChanged type " + std::to_string(p.stream_type) + " bitrate " + std::to_string(p.bitrate) +
        " fec " + std::to_string(p.fec) + " arq " + std::to_string(p.arq_max_bitrate));
  }
};

using Client = RoomClient<QosDelegate>;

// With type 0 the key is looked up as it stands; any other type is combined with the key through
// MakeKey, as for 13017 with stream type 2.
long long RoomStatus(int key, int type = 0) {
  const int full = type == 0 ? key : ZVCStatusRecorder::MakeKey(key, type);
  return ZVCStatusRecorder::sharedInstance()->getIntValue(kRoomLevelId, full);
}

class QosPushE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    // Has to come before a client enters, so that it connects to the local service. A failure here
    // is fatal to SetUp, and gtest then skips the test body.
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
  }
  // Matches code 0 with an empty message only. A failed enter records a different text and shows
  // up as a timeout in the wait.
  static bool Entered(Client& c) { return c.delegate->Count("onEnterRoom(0,)") > 0; }
};

TEST_F(QosPushE2ETest, ServerPushSteersTheAnchorsEncodersAndFec) {
  Client a = EnterRoomClient<QosDelegate>("alice", kRoom, 20, 1);
  Client b = EnterRoomClient<QosDelegate>("bob", kRoom, 20, 1);
  ASSERT_TRUE(WaitUntil([&] { return Entered(a) && Entered(b); }, kDeadline));
  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idb = room().tinyIdFor("bob");
  KIVONetworkImpl& core = *a.network->impl();
  ASSERT_TRUE(WaitForQos(core, kDeadline));
  EXPECT_EQ(core.serverQosFlag(), 1u);

  ASSERT_TRUE(AddAudioAndBigVideo(*a.network, core, kDeadline));
  auto big = core.UpStreamOf(KivoStreamTypeBigVideo);
  AudioFramePublisher audio;
  VideoFramePublisher video;
  audio.Start(&core);
  video.Start(a.network.get());

  // Video flows to B without FEC before the push.
  ASSERT_TRUE(WaitUntil([&] { return room().relayed(ida, idb, 2) >= 30 && room().relayed(ida, idb, 1) >= 10; },
                        kDeadline));
  // The zero baseline ties the FEC packets counted further down to the push.
  EXPECT_EQ(big->fecVideoPackets(), 0u);

  testroom::QosAudioControl audio_control{32000, 40, 50, 4, 20000};
  // The bitrate of 600000 is expected at the delegate as 585, which is 600000 / 1024 = 585.9
  // rounded down; the FEC value 33 and the ARQ limit 100000 are expected unchanged.
  testroom::QosVideoControl video_control{2, 600000, 15, 33, 100000, 1, 640, 368, 0, 0};
  ASSERT_TRUE(room().pushQos(ida, audio_control, {video_control}));

  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Has("onAudioQosChanged {40, 32000, 50, 4, 20000}"); }, kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Has("onVideoQosChanged type 2 bitrate 585 fec 33 arq 100000"); },
                        kDeadline));
  // Read without waiting, so these checks need the values to be stored by the time both delegate
  // calls have been seen.
  EXPECT_EQ(RoomStatus(15007), 32000);
  EXPECT_EQ(RoomStatus(15008), 50);
  EXPECT_EQ(big->GetVideoRedundancyRatio(), 33);
  EXPECT_EQ(core.UpStreamOf(1)->GetAudioRedundancyRatio(), 50);
  EXPECT_TRUE(room().waitFor([&] { return room().counters(testroom::kPushQosAnswer).received >= 1; }, kDeadline));
  EXPECT_EQ(room().pushesSent(testroom::kPushQos), 1u);

  // From then on the big stream sends FEC, and its raw video still reaches B.
  const uint64_t relayed_at_push = room().relayed(ida, idb, 2);
  ASSERT_TRUE(WaitUntil([&] { return RoomStatus(13017, 2) > 0; }, kDeadline));
  EXPECT_GT(big->fecVideoPackets(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return room().relayed(ida, idb, 2) >= relayed_at_push + 60; }, kDeadline));
  // Both publishers stop before the totals are read; otherwise the sum below would be out of date
  // while frames were still being sent.
  video.Stop();
  audio.Stop();
  // The relayed count for stream type 2 covers raw and FEC packets together: 90 raw and 30 FEC
  // would have to reach 120. The wait gives packets still on their way time to arrive, and the
  // equality fails on a lost packet as well as on an extra one.
  const uint64_t produced = big->rawVideoPackets() + big->fecVideoPackets();
  EXPECT_TRUE(WaitUntil([&] { return room().relayed(ida, idb, 2) == produced; }, kDeadline))
      << "produced " << produced << ", relayed " << room().relayed(ida, idb, 2);
  EXPECT_EQ(room().openFailures(), 0u);
}

}  // namespace
}  // namespace zvmorvik::e2e
