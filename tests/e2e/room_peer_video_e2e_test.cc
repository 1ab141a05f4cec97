// Remote video of the room object, end to end on the local room service:
// member A, a bare room facade, publishes x264-encoded 368 x 640 colour bars
// (the default portrait encode size) in room 4321; member B is the room_peer
// program over the public API in scene 0. B's startRemoteView of A reports
// the video available and its first frame at the encode size, B's view
// shows the bars, and B's mute of A's main video reports the stopped
// status (reason 4) and stops the relay of A's big stream to B.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/device/zvc_audio_device_apple_impl.h"
#include "audio/engine/audio_engine.h"
#include "e2e/bars_video.h"
#include "e2e/room_client.h"
#include "e2e/room_peer_process.h"
#include "e2e/silent_room_delegate.h"
#include "net/env/zv_global_env_config.h"
#include "pipeline/zv_view.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "room-service/test_room_fixture.h"
#include "support/test_support.h"
#include "video/codec/zvs_video_frame.h"

namespace zvmorvik::e2e {
namespace {

using kivo::test::RoomPeerProcess;
using kivo::test::WaitUntil;
using std::chrono::seconds;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = seconds(30);
constexpr int kWidth = 368;
constexpr int kHeight = 640;
constexpr int kFps = 15;

class EnterDelegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override {
    Add("onEnterRoom(" + std::to_string(code) + "," + m + ")");
  }
};

// Pushes the bars as A's big video at kFps from a thread of its own until
// destroyed.
class BarsPublisher {
 public:
  explicit BarsPublisher(KIVONetwork& network) : encoder_(kWidth, kHeight, kFps) {
    if (!encoder_.Open()) return;
    opened_ = true;
    thread_ = std::thread([this, &network] { Run(network); });
  }
  ~BarsPublisher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool opened() const { return opened_; }

 private:
  void Run(KIVONetwork& network) {
    auto next = std::chrono::steady_clock::now();
    BigStreamFrames frames;
    for (int64_t i = 0; !stop_; ++i) {
      bool key = false;
      const std::vector<uint8_t> au = encoder_.Encode(i, false, &key);
      if (!au.empty()) {
        network.PushVideo(frames.Next(au, key, i, kFps));
      }
      next += std::chrono::milliseconds(1000 / kFps);
      std::this_thread::sleep_until(next);  // the capture clock
    }
  }

  BarsEncoder encoder_;
  bool opened_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class RoomPeerVideoE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
    std::ofstream(envFile()) << room().envOverrideJson();
    kivo::platform::VirtualAudioHardware::Instance().ResetForTesting();
    kivo::platform::VirtualAudioHardware::Instance().SetSpeakerNowhere();
  }
  void TearDown() override {
    audio::AudioEngine::GetInstance()->ResetForTesting();
    audio::ZVCAudioDeviceAppleImpl::sharedInstance()->WaitIdleForTesting();
    kivo::platform::VirtualAudioHardware::Instance().ResetForTesting();
    TestRoomFixture::TearDown();
  }
  std::string envFile() const { return dir_.path() + "/env.json"; }
  // B's best match of the bars over both matrix pairs a view may use.
  static int BarError(const std::string& png) {
    auto image = ZVReadPNG(png);
    if (!image) return 255;
    return std::min(MaxBarError(*image, true), MaxBarError(*image, false));
  }

  kivo::test::TempDir dir_;
};

TEST_F(RoomPeerVideoE2ETest, RemoteViewShowsThePublishedBarsAndAMuteStopsTheStream) {
  auto a = EnterRoomClient<EnterDelegate>("A", kRoom, 20, 1);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Count("onEnterRoom(0,)") > 0; }, kDeadline));
  const uint64_t ida = room().tinyIdFor("A");
  a.network->AddUpStream({KivoStreamTypeBigVideo});
  BarsPublisher publisher(*a.network);
  if (!publisher.opened()) GTEST_SKIP() << "libavcodec has no libx264 encoder";

  RoomPeerProcess b(KIVO_ROOM_PEER,
                    {"--room", std::to_string(kRoom), "--user", "B", "--scene", "0", "--env-file", envFile(),
                     "--data-root", dir_.path() + "/peer"},
                    dir_.path() + "/peer.log");
  ASSERT_TRUE(b.Running());
  ASSERT_TRUE(b.WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
  ASSERT_EQ(-1, b.Find({"\"event\":\"onEnterRoom\"", "\"result\":-"})) << "the enter failed";
  ASSERT_TRUE(room().waitFor([&] { return room().tinyIdFor("B") != 0; }, kDeadline));
  const uint64_t idb = room().tinyIdFor("B");

  b.Send("startRemoteView A");
  ASSERT_TRUE(b.WaitFor({"\"event\":\"onUserVideoAvailable\"", "\"userId\":\"A\"", "\"available\":true"}, kDeadline));
  ASSERT_TRUE(b.WaitFor({"\"event\":\"onFirstVideoFrame\"", "\"userId\":\"A\"", "\"streamType\":0"}, kDeadline));
  EXPECT_NE(-1, b.Find({"\"event\":\"onFirstVideoFrame\"", "\"width\":368", "\"height\":640"}));

  // The view shows the bars once a picture is drawn into it.
  int shots = 0;
  int error = 255;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string png = dir_.path() + "/view-" + std::to_string(++shots) + ".png";
        b.Send("snapshot " + png);
        if (!b.WaitFor({"\"event\":\"snapshot\"", png}, kDeadline)) return false;
        if (b.Find({"\"event\":\"snapshot\"", png, "\"ok\":true"}) == -1) return false;
        error = BarError(png);
        return error <= 8;
      },
      kDeadline))
      << "the best bar error was " << error << " after " << shots << " snapshots";

  // Muting A's main video at B: the stopped status, and the relay stops.
  ASSERT_GT(room().relayed(ida, idb, KivoStreamTypeBigVideo), 0u);
  b.Send("muteRemoteVideoStream A 0 1");
  ASSERT_TRUE(b.WaitFor({"\"event\":\"onRemoteVideoStatusUpdated\"", "\"userId\":\"A\"", "\"streamType\":0",
                         "\"status\":0", "\"reason\":4"},
                        kDeadline));
  // A second's worth of A's pictures (15) passes without one reaching B.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const uint64_t before = room().relayed(ida, idb, KivoStreamTypeBigVideo);
        std::this_thread::sleep_for(std::chrono::seconds(1));  // an observation window, not a wait for a result
        return room().relayed(ida, idb, KivoStreamTypeBigVideo) == before;
      },
      kDeadline));

  b.CloseInput();
  int status = -1;
  ASSERT_TRUE(b.WaitExit(kDeadline, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << b.ErrorTail();
}

TEST_F(RoomPeerVideoE2ETest, VideoCommandsCheckTheirArguments) {
  RoomPeerProcess b(KIVO_ROOM_PEER,
                    {"--room", std::to_string(kRoom), "--user", "B", "--env-file", envFile(), "--data-root",
                     dir_.path() + "/peer"},
                    dir_.path() + "/peer.log");
  ASSERT_TRUE(b.Running());
  ASSERT_TRUE(b.WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
  for (const char* bad : {"startRemoteView", "startRemoteView A main", "muteLocalVideo 2", "muteRemoteVideoStream A x 1",
                          "snapshot", "setVideoEncoderParam 108 15"}) {
    b.Send(bad);
    EXPECT_TRUE(b.WaitFor({"\"event\":\"badCommand\"", std::string("\"line\":\"") + bad + "\""}, kDeadline)) << bad;
  }
  b.Send("startLocalPreview");
  b.Send("muteLocalVideo 1");
  b.Send("startRemoteView nobody sub");
  const std::string png = dir_.path() + "/none.png";
  b.Send("snapshot " + png + " nobody sub");
  EXPECT_TRUE(b.WaitFor({"\"event\":\"snapshot\"", "\"ok\":false"}, kDeadline)) << "nothing was drawn yet";
  for (const char* good : {"startLocalPreview", "muteLocalVideo 1", "startRemoteView nobody sub"}) {
    EXPECT_NE(-1, b.Find({"\"event\":\"command\"", std::string("\"line\":\"") + good + "\""})) << good;
  }
}

}  // namespace
}  // namespace zvmorvik::e2e
