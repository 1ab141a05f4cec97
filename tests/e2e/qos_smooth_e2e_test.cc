// The client's own QoS against the local room service: an anchor that
// publishes audio and 15 fps video with the smooth strategy (no server
// control) meets 20 % uplink media loss; its strategy raises video and
// audio redundancy from the heartbeat loss figures, its delegate hears the
// decisions and its up streams apply them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "base/status/zvc_status_recorder.h"
#include "e2e/audio_frame_publisher.h"
#include "e2e/qos_e2e_steps.h"
#include "e2e/room_client.h"
#include "e2e/silent_room_delegate.h"
#include "e2e/video_frame_publisher.h"
#include "net/env/zv_global_env_config.h"
#include "room-service/test_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "support/test_support.h"
#include "transport/qos/kivo_qos.h"
#include "transport/qos/kivo_qos_stragy.h"
#include "transport/qos_para.h"
#include "transport/up_stream.h"

namespace zvmorvik::e2e {
namespace {

using kivo::test::WaitUntil;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = std::chrono::seconds(20);
constexpr auto kDecisionDeadline = std::chrono::seconds(10);
constexpr const char* kRoomLevelId = "18446744073709551615";

// Keeps the largest redundancy of each kind the delegate was told.
class QosDelegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override {
    Add("onEnterRoom(" + std::to_string(code) + "," + m + ")");
  }
  void onAudioQosChanged(const AudioQosPara& p) override {
    audio_decisions++;
    Raise(max_audio_fec, p.fec);
  }
  void onVideoQosChanged(const VideoQosPara& p) override {
    if (p.stream_type != KivoStreamTypeBigVideo) return;
    video_decisions++;
    if (p.bitrate == 0) zero_bitrate++;
    Raise(max_video_fec, p.fec);
  }
  std::atomic<uint32_t> max_audio_fec{0};
  std::atomic<uint32_t> max_video_fec{0};
  std::atomic<int> audio_decisions{0};
  std::atomic<int> video_decisions{0};
  std::atomic<int> zero_bitrate{0};

 private:
  static void Raise(std::atomic<uint32_t>& v, uint32_t x) {
    uint32_t cur = v.load();
    while (x > cur && !v.compare_exchange_weak(cur, x)) {
    }
  }
};

using Client = RoomClient<QosDelegate>;

long long RoomStatus(int key, int type) {
  return ZVCStatusRecorder::sharedInstance()->getIntValue(kRoomLevelId, ZVCStatusRecorder::MakeKey(key, type));
}

class QosSmoothE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
  }
};

TEST_F(QosSmoothE2ETest, UplinkLossRaisesVideoAndAudioRedundancy) {
  Client a = EnterRoomClient<QosDelegate>("alice", kRoom, 20, 1);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Count("onEnterRoom(0,)") > 0; }, kDeadline));
  KIVONetworkImpl& core = *a.network->impl();
  ASSERT_TRUE(WaitForQos(core, kDeadline));

  a.network->SetVideoQuality(0, 1);
  int scene = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        OnWork(core, [&](KIVONetworkImpl& self) { scene = self.qos()->stragy()->getStragyType(); });
        return scene == 1;
      },
      kDeadline));
  EXPECT_EQ(core.serverQosFlag(), 0u);

  ASSERT_TRUE(AddAudioAndBigVideo(*a.network, core, kDeadline));
  auto big = core.UpStreamOf(KivoStreamTypeBigVideo);
  auto audio_up = core.UpStreamOf(KivoStreamTypeAudio);
  AudioFramePublisher audio;
  // About 1.4 Mbps: enough packets per heartbeat for the loss figure to
  // follow the link within a few rounds.
  VideoFramePublisher video(12000);
  audio.Start(&core);
  video.Start(a.network.get());

  testroom::Impairment loss;
  loss.loss = 0.20;
  loss.seed = 69;
  room().setImpairment(testroom::Direction::kUplink, loss);

  EXPECT_TRUE(WaitUntil([&] { return a.delegate->max_video_fec.load() >= 50; }, kDecisionDeadline))
      << "largest video redundancy " << a.delegate->max_video_fec.load() << " over "
      << a.delegate->video_decisions.load() << " decisions";
  EXPECT_TRUE(WaitUntil([&] { return a.delegate->max_audio_fec.load() >= 50; }, kDecisionDeadline))
      << "largest audio redundancy " << a.delegate->max_audio_fec.load() << " over "
      << a.delegate->audio_decisions.load() << " decisions";
  // The up streams apply the decisions; the big stream's ratio shows in its status.
  EXPECT_TRUE(WaitUntil([&] { return big->GetVideoRedundancyRatio() >= 50; }, kDeadline));
  EXPECT_TRUE(WaitUntil([&] { return audio_up->GetAudioRedundancyRatio() >= 50; }, kDeadline));
  EXPECT_TRUE(WaitUntil([&] { return RoomStatus(13004, KivoStreamTypeBigVideo) >= 50; }, kDeadline));
  EXPECT_EQ(a.delegate->zero_bitrate.load(), 0);
  video.Stop();
  audio.Stop();
}

}  // namespace
}  // namespace zvmorvik::e2e
