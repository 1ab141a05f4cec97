// Screen sharing through the broadcast extension in a room: A (the shared
// room object, silent microphone) shares on the sub stream through the
// extension emulator over the app group's Unix socket; B (room_peer)
// watches A's sub stream and listens. The emulator gets the handshake in
// order, B's view shows the emulator's colour bars and B hears its 500 Hz
// tone in A's audio; the emulator's pause and resume notices pause and
// resume A's sub-stream encoders and the tunnel, a second emulator replaces
// the first without a stop report, and the finish notice stops the share.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_cloud_proxy.h"
#include "audio/engine/audio_engine.h"
#include "broadcast-ext/broadcast_ext.h"
#include "e2e/cloud_host.h"
#include "e2e/bars_video.h"
#include "e2e/cloud_room_fixture.h"
#include "e2e/room_peer_process.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/bundle.h"
#include "pipeline/zv_view.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "platform/darwin_notify.h"
#include "platform/device_state.h"
#include "platform/dispatch_queue.h"
#include "platform/screen_recorder.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

using kivo::test::RoomPeerProcess;
using kivo::test::WaitUntil;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = std::chrono::seconds(30);
constexpr const char* kBundleId = "com.kivo.e2e.host";
constexpr const char* kGroup = "group.kivo.e2e";

class ScreenShareHost : public RecordingCloudHost {
 public:
  void onScreenCaptureStarted() override { screen("started"); }
  void onScreenCaptureStoped(int32_t reason) override { screen("stopped:" + std::to_string(reason)); }
  std::vector<std::string> Screen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return screen_;
  }

 private:
  void screen(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    screen_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> screen_;
};

class ScreenShareE2ETest : public test::CloudRoomFixture {
 protected:
  void SetUp() override {
    CloudRoomFixture::SetUp();
    platform::VirtualAudioHardware::Instance().SetMicrophoneSilence();
    platform::ZVDarwinNotifyCenter::SetFolder(dir_.path() + "/n");
    platform::SetBundleIdentifier(kBundleId);
    // A portrait phone screen (ratio 0.5625): the extension encodes what the
    // share asks for, 16-aligned.
    platform::SetMainScreenBounds({{0, 0}, {1080, 1920}});
  }
  void TearDown() override {
    extensions_.clear();
    CloudRoomFixture::TearDown();
    platform::ZVDarwinNotifyCenter::SetFolder("");
    platform::SetMainScreenBounds(screenBefore_);
  }
  kivo::tools::BroadcastExtension& extension() {
    kivo::tools::BroadcastExtensionOptions options;
    options.appBundleId = kBundleId;
    options.appGroup = kGroup;
    options.toneHz = 500;
    extensions_.push_back(std::make_unique<kivo::tools::BroadcastExtension>(options));
    return *extensions_.back();
  }

  // B's best match of the emulator's bars over both matrix pairs a view may use.
  static int PatternError(const std::string& png) {
    auto image = zvmorvik::ZVReadPNG(png);
    if (!image) return 255;
    std::array<std::array<int, 3>, zvmorvik::e2e::kBars> yuv{};
    for (int bar = 0; bar < zvmorvik::e2e::kBars; ++bar) {
      uint8_t y = 0, cb = 0, cr = 0;
      platform::ZVScreenRecorder::testPatternColour(bar * 2 + 1, 2 * zvmorvik::e2e::kBars, &y, &cb, &cr);
      yuv[static_cast<size_t>(bar)] = {y, cb, cr};
    }
    return std::min(zvmorvik::e2e::MaxBarError(*image, true, yuv), zvmorvik::e2e::MaxBarError(*image, false, yuv));
  }
  std::shared_ptr<KIVOCloudImpl> impl(const std::shared_ptr<KIVOCloud>& cloud) {
    auto proxy = std::dynamic_pointer_cast<KIVOCloudProxy>(cloud);
    return proxy ? proxy->cloudInstance() : nullptr;
  }

  const platform::CGRect screenBefore_ = platform::MainScreenBounds();
  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("E2EScreenHost");
  std::vector<std::unique_ptr<kivo::tools::BroadcastExtension>> extensions_;
};

TEST_F(ScreenShareE2ETest, SubStreamShareIsSeenAndHeardAndNoticesDriveIt) {
  auto host = std::make_shared<ScreenShareHost>();
  auto a = KIVOCloud::sharedInstance();
  a->setDelegateQueue(hostQueue_);
  a->setDelegate(host);
  zvmorvik::audio::AudioEngine::GetInstance()->SetSoftANS(0);
  a->enterRoom(Alice(kRoom), 2);
  a->startLocalAudio(1);
  ASSERT_TRUE(WaitUntil([&] { return host->Entered() >= 0; }, kDeadline));
  auto sub = impl(a) ? impl(a)->_subStreamCapture : nullptr;
  ASSERT_TRUE(sub);
  auto params = std::make_shared<KIVOVideoEncParam>();
  params->videoResolution = 108;  // 360 x 640 in portrait, as B's view
  params->resMode = 1;
  params->videoFps = 15;
  params->videoBitrate = 1200;
  a->startScreenCaptureByReplaykit(2, params, std::string(kGroup));

  auto& first = extension();
  first.start();
  ASSERT_TRUE(first.waitForCommands(4, 30000));
  EXPECT_EQ(first.commandNumbers(), (std::vector<uint16_t>{30, 35, 40, 10}));
  ASSERT_TRUE(WaitUntil([&] { return !host->Screen().empty(); }, kDeadline));
  EXPECT_EQ(host->Screen(), std::vector<std::string>{"started"});

  // The extension's pause notice pauses the sub stream's encoders and the
  // tunnel; its resume notice restarts them.
  first.postPaused();
  ASSERT_TRUE(first.waitForCommands(5, 30000));
  EXPECT_EQ(first.commandNumbers().back(), 15);
  EXPECT_TRUE(WaitUntil([&] { return sub->isPaused() && sub->isBackgroundSending(); }, kDeadline));
  first.postResumed();
  ASSERT_TRUE(first.waitForCommands(6, 30000));
  EXPECT_EQ(first.commandNumbers().back(), 16);
  EXPECT_TRUE(WaitUntil([&] { return !sub->isPaused() && !sub->isBackgroundSending(); }, kDeadline));

  const std::string bSpeaker = dir_.path() + "/b_speaker.wav";
  RoomPeerProcess b(KIVO_ROOM_PEER,
                    {"--room", std::to_string(kRoom), "--user", "bob", "--scene", "2", "--env-file", envFile(),
                     "--data-root", dir_.path() + "/peer", "--ans", "0", "--speaker-wav", bSpeaker},
                    dir_.path() + "/peer.log");
  ASSERT_TRUE(b.Running());
  ASSERT_TRUE(b.WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idb = room().tinyIdFor("bob");

  // B watches A's sub stream and sees the emulator's bars.
  b.Send("startRemoteView alice sub");
  ASSERT_TRUE(b.WaitFor({"\"event\":\"onFirstVideoFrame\"", "\"userId\":\"alice\"", "\"streamType\":2"}, kDeadline));
  int shots = 0;
  int error = 255;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string png = dir_.path() + "/view-" + std::to_string(++shots) + ".png";
        b.Send("snapshot " + png + " alice sub");
        if (!b.WaitFor({"\"event\":\"snapshot\"", png}, kDeadline)) return false;
        if (b.Find({"\"event\":\"snapshot\"", png, "\"ok\":true"}) == -1) return false;
        error = PatternError(png);
        return error <= 8;
      },
      kDeadline))
      << "the best pattern error was " << error << " after " << shots << " snapshots";
  EXPECT_GT(room().relayed(ida, idb, KivoStreamTypeSubVideo), 0u);
  EXPECT_EQ(room().relayed(ida, idb, KivoStreamTypeBigVideo), 0u);
  ASSERT_TRUE(WaitUntil([&] { return room().relayed(ida, idb, 1) > 150u; }, kDeadline));

  // A second extension replaces the first without a stop report.
  auto& second = extension();
  ASSERT_TRUE(second.connectNow());
  ASSERT_TRUE(second.waitForCommands(4, 30000));
  EXPECT_TRUE(WaitUntil([&] { return !first.isConnected(); }, kDeadline));
  const uint64_t audioBefore = room().relayed(ida, idb, 1);
  ASSERT_TRUE(WaitUntil([&] { return room().relayed(ida, idb, 1) > audioBefore + 100u; }, kDeadline));
  EXPECT_EQ(host->Screen(), (std::vector<std::string>{"started", "started"}));

  second.postFinish();
  ASSERT_TRUE(WaitUntil([&] { return host->Screen().size() == 3; }, kDeadline));
  EXPECT_EQ(host->Screen().back(), "stopped:0");

  // B heard the extension's tone in A's audio (A's microphone is silent).
  b.Send("quit");
  ASSERT_TRUE(b.WaitExit(kDeadline));
  test::Pcm pcm;
  int rate = 0, channels = 0;
  ASSERT_TRUE(test::ReadWav(bSpeaker, &pcm, &rate, &channels));
  const test::Pcm left = test::TakeChannel(pcm, channels, 0);
  ASSERT_GT(left.size(), static_cast<size_t>(2 * rate));
  size_t firstHeard = 0;
  const size_t window = static_cast<size_t>(rate) / 10;
  while (firstHeard + window <= left.size() && test::RmsDbfs(left.data() + firstHeard, window) < -40.0) {
    firstHeard += window;
  }
  const size_t from = std::min(left.size(), firstHeard + static_cast<size_t>(rate) / 2);
  const size_t to = std::min(left.size(), from + static_cast<size_t>(rate));
  ASSERT_GT(to, from + window) << "B heard nothing";
  const test::ToneWindows heard = test::CountToneWindows(left.data() + from, to - from, rate, 500.0);
  EXPECT_GE(heard.audible, 5);
  EXPECT_GE(heard.clean * 3, heard.audible) << heard.clean << " of " << heard.audible << " windows clean";
  EXPECT_NEAR(test::DominantFrequency(left.data() + from, to - from, rate), 500.0, 10.0);
}

}  // namespace
}  // namespace kivo::api
