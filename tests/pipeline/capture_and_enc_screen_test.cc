// Screen capture on the local stream: the extension's encoder settings, the
// pause word with a tunnel, extension frames and PCM through the emulator,
// and in-app recording with its retries.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "audio/engine/audio_frame.h"
#include "broadcast-ext/broadcast_ext.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "pipeline/zvc_media_stream_ipc_tunnel.h"
#include "platform/bundle.h"
#include "platform/darwin_notify.h"
#include "platform/data_root.h"
#include "platform/device_state.h"
#include "platform/screen_recorder.h"
#include "support/test_support.h"
#include "video/capture/zvc_camera_capturer.h"

namespace zvmorvik {
namespace {

using kivo::platform::ZVDarwinNotifyCenter;
using kivo::platform::ZVScreenRecorder;
using kivo::test::WaitUntil;

// Upper bound given to the WaitUntil calls below, whose conditions come true on other threads,
// after the call that sets them off has returned.
constexpr auto kWait = std::chrono::seconds(30);
constexpr const char* kBundleId = "com.kivo.screentest";
// Both ends must name the same group: the tests listen on it and connectExtension hands it to the
// extension.
constexpr const char* kGroup = "group.kivo.screen";

// Records what the controller reports. Callbacks may arrive on other threads than the test's, so
// the lists are touched under the mutex, while the start count is atomic and can be polled without
// it.
class ScreenCollector : public ZVICaptureAndEncDelegate, public ZVINotifyDelegate {
 public:
  void onEncNAL(const ZVSNALPacketPtr& packet) override {
    std::lock_guard<std::mutex> lock(mutex);
    nals.push_back(packet);
  }
  void onScreenShareStart() override { starts.fetch_add(1); }
  void onScreenShareStop(int32_t reason) override {
    std::lock_guard<std::mutex> lock(mutex);
    stops.push_back(reason);
  }
  void onScreenSharePause(int32_t reason) override {
    std::lock_guard<std::mutex> lock(mutex);
    pauses.push_back(reason);
  }
  void onNotifyEvent(int32_t eventId, const json::Object&) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(eventId);
  }
  // Runs f with the mutex held and returns its result by value, so a list handed back is a copy
  // that stays usable after the lock is gone. The mutex is not recursive: f must not call read
  // again or set off a callback on the same thread.
  template <class F>
  auto read(F f) {
    std::lock_guard<std::mutex> lock(mutex);
    return f();
  }
  std::mutex mutex;
  std::vector<ZVSNALPacketPtr> nals;
  std::vector<int32_t> stops, pauses, events;
  std::atomic<int> starts{0};
};

// Gives each test a fresh sub stream controller (type 7) with the collector as both of its
// delegates. The data root, notification folder, bundle id and shared recorder belong to the whole
// process, so a test has to allow for what an earlier one left there.
class ScreenCaptureTest : public ::testing::Test {
 protected:
  // The folders and the bundle id are set before the controller is created, so it never runs with
  // the previous test's paths. The recorder's count is noted last, as the base for startsHere.
  void SetUp() override {
    kivo::platform::SetDataRoot(dir_.path());
    ZVDarwinNotifyCenter::SetFolder(dir_.path() + "/n");
    kivo::platform::SetBundleIdentifier(kBundleId);
    controller_ = ZVCCaptureAndEnc::initWithStreamType(7);
    controller_->setDelegate(collector_);
    controller_->setNotifyDelegate(collector_);
    startsBefore_ = ZVScreenRecorder::sharedRecorder().startCount();
  }
  // Starts asked of the shared recorder by this test (its count runs for
  // the whole process).
  int startsHere() { return ZVScreenRecorder::sharedRecorder().startCount() - startsBefore_; }
  // The extension goes first, while the controller can still listen; then listening ends and the
  // controller is released. The process-wide paths are cleared last, when neither side should need
  // them any more.
  void TearDown() override {
    extension_.reset();
    controller_->stopListenReplayKit();
    controller_.reset();
    ZVDarwinNotifyCenter::SetFolder("");
    kivo::platform::SetDataRoot("");
  }

  // Starts an extension and returns once the share is up. The controller must already be listening
  // on kGroup, or both waits run out. It fits one call per test, because it waits for a start
  // count of exactly 1. The reference returned is valid until extension_ is reset or replaced.
  kivo::tools::BroadcastExtension& connectExtension(bool video, bool audio) {
    kivo::tools::BroadcastExtensionOptions options;
    options.appBundleId = kBundleId;
    options.appGroup = kGroup;
    options.sendVideo = video;
    options.sendAudio = audio;
    extension_ = std::make_unique<kivo::tools::BroadcastExtension>(options);
    extension_->start();
    // Four commands open a session: 30, 35, 40 and 10, as the pause test spells out. Tests
    // therefore count their own commands from the fifth. EXPECT is used because ASSERT cannot
    // return from a function with a result.
    EXPECT_TRUE(extension_->waitForCommands(4, 30000));
    EXPECT_TRUE(WaitUntil([&] { return collector_->starts.load() == 1; }, kWait));
    return *extension_;
  }

  // Declared first among the members and so destroyed last: the folder outlives the controller and
  // the extension that work in it.
  kivo::test::TempDir dir_;
  std::shared_ptr<ZVCCaptureAndEnc> controller_;
  int startsBefore_ = 0;
  std::shared_ptr<ScreenCollector> collector_ = std::make_shared<ScreenCollector>();
  std::unique_ptr<kivo::tools::BroadcastExtension> extension_;
};

TEST(ScreenEncodeParamTest, SizesFollowTheScreenRatioInSixteens) {
  struct Case {
    double w, h;
    uint16_t tw, th;
  };
  // The short side stays and the long side follows the screen: 720 * 2532 / 1170 is about 1558,
  // brought to 1552, which is 97 * 16. A wide input swaps the two sides, and a square one is
  // treated as upright.
  const Case cases[] = {{720, 1280, 720, 1552}, {1280, 720, 1552, 720}, {720, 720, 720, 1552}};
  for (const Case& c : cases) {
    const ZVC264TunnelEncodeParam p = ZVCCaptureAndEnc::replayKitParams(c.w, c.h, 1170, 2532, 1, 15, 30, 1200, 7);
    EXPECT_EQ(p.width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(p.height, c.th) << c.w << "x" << c.h;
  }
  // The arguments after the screen size are orientation, frame rate, GOP, bit rate and stream
  // type. The rate is too large for its 16-bit field on purpose: 70000 wraps to 70000 - 65536 =
  // 4464.
  const ZVC264TunnelEncodeParam p = ZVCCaptureAndEnc::replayKitParams(720, 1280, 1170, 2532, 5, 70000, 30, 1200, 7);
  EXPECT_EQ(p.cmd, 0);
  EXPECT_EQ(p.orientation, 1);  // home orientation 5
  EXPECT_EQ(p.fps, static_cast<uint16_t>(70000));
  EXPECT_EQ(p.gop, 30);
  EXPECT_EQ(p.bitrate, 1200);
  EXPECT_EQ(p.streamType, 7);
}

TEST_F(ScreenCaptureTest, ExtensionGetsTheControllersSettings) {
  kivo::platform::SetMainScreenBounds({{0, 0}, {1170, 2532}});
  controller_->setVideoSize(720, 1280);
  controller_->setVideoFPS(20);
  // The size and rate setters post to the camera queue. Running an empty task there synchronously
  // makes sure both have been applied before the extension asks for its settings.
  controller_->cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {});
  controller_->startListenReplayKitWithAppGroup(std::string(kGroup));
  ASSERT_TRUE(controller_->isListeningReplayKit());
  EXPECT_TRUE(controller_->isScreenRecording());
  EXPECT_TRUE(controller_->hasCapture());
  auto& ext = connectExtension(false, false);
  const auto commands = ext.commands();
  ASSERT_EQ(commands.size(), 4u);
  ASSERT_EQ(commands[3].cmd, 10);
  const auto& b = commands[3].body;
  // The body holds 16-bit fields, high byte first: 1552 arrives as the bytes 6 and 16, since 6 *
  // 256 + 16 = 1552. Width, height, frame rate and stream type are fields 0, 1, 3 and 6.
  EXPECT_EQ((b[0] << 8) | b[1], 720);
  EXPECT_EQ((b[2] << 8) | b[3], 1552);
  EXPECT_EQ((b[6] << 8) | b[7], 20);
  EXPECT_EQ((b[12] << 8) | b[13], 7);
  kivo::platform::SetMainScreenBounds({{0, 0}, {1920, 1080}});
}

TEST_F(ScreenCaptureTest, PauseWordBitsDriveTheTunnel) {
  controller_->startListenReplayKitWithAppGroup(std::string(kGroup));
  auto& ext = connectExtension(false, false);
  auto tunnel = controller_->nalTunnel();
  ASSERT_TRUE(tunnel);
  struct Step {
    uint64_t flag;
    bool paused;
  };
  // 0 -> 2 (background) and 4 -> 6 change nothing; 8 pauses; 0 resumes.
  const Step steps[] = {{2, false}, {0, false}, {4, true}, {6, true}, {0, false}, {8, true}, {0, false}};
  // The flag is a set of bits and each call replaces the whole word. Here bit 2 alone does not
  // pause, while 4 and 8 do, so 6 (4 and 2) stays paused. The tunnel's status is checked right
  // after the setter, so it has to change before the setter returns.
  for (const Step& s : steps) {
    controller_->setVideoPauseFlag(s.flag);
    EXPECT_EQ(controller_->isPaused(), s.paused) << s.flag;
    EXPECT_EQ(tunnel->status(), s.paused ? ZVCMediaStreamIPCTunnel::kStatusPaused : ZVCMediaStreamIPCTunnel::kStatusRunning)
        << s.flag;
    EXPECT_EQ(controller_->isBackgroundSending(), s.paused) << s.flag;
  }
  // Two pauses and two resumes reached the extension.
  ASSERT_TRUE(ext.waitForCommands(8, 30000));
  // After the four opening commands, 15 is a pause and 16 a resume. Only a change of the paused
  // state sends one: the step from 4 to 6 adds no second 15, and 2 followed by 0 adds nothing.
  EXPECT_EQ(ext.commandNumbers(), (std::vector<uint16_t>{30, 35, 40, 10, 15, 16, 15, 16}));
}

TEST_F(ScreenCaptureTest, ExtensionNoticesPauseAndFinishTheShare) {
  controller_->startListenReplayKitWithAppGroup(std::string(kGroup));
  auto& ext = connectExtension(false, false);
  ext.postPaused();
  // The notice travels from the extension to the controller, which sets its pause word; the pause
  // command then goes back as the fifth command. The exact comparison also shows that no other
  // pause bit is set.
  ASSERT_TRUE(WaitUntil([&] { return controller_->videoPauseFlag() == ZVCCaptureAndEnc::kVideoPauseBroadcast; }, kWait));
  EXPECT_TRUE(controller_->isPaused());
  // Waiting for the fifth command before posting the resume keeps the two apart, so the sixth can
  // be checked as the resume's answer.
  ASSERT_TRUE(ext.waitForCommands(5, 30000));
  ext.postResumed();
  ASSERT_TRUE(WaitUntil([&] { return controller_->videoPauseFlag() == 0; }, kWait));
  EXPECT_FALSE(controller_->isPaused());
  ASSERT_TRUE(ext.waitForCommands(6, 30000));
  EXPECT_EQ(ext.commandNumbers().back(), 16);
  ext.postFinish();
  ASSERT_TRUE(WaitUntil([&] { return !collector_->read([&] { return collector_->stops.empty(); }); }, kWait));
  EXPECT_EQ(collector_->read([&] { return collector_->stops; }), std::vector<int32_t>{0});
}

TEST_F(ScreenCaptureTest, ExtensionFramesLeaveAsTheControllersOutput) {
  controller_->startListenReplayKitWithAppGroup(std::string(kGroup));
  connectExtension(true, false);
  ASSERT_TRUE(WaitUntil([&] { return collector_->read([&] { return collector_->nals.size(); }) >= 3; }, kWait));
  // Copies the list of shared pointers under the lock, so the packets can be read below while
  // further frames are still being appended.
  auto nals = collector_->read([&] { return collector_->nals; });
  EXPECT_EQ(nals[0]->nalType, 0);  // the first frame is a key frame
  EXPECT_GT(nals[0]->nalData.size(), 20u);
  // 4-byte length prefixes (the app asked for no Annex-B framing).
  const auto& d = nals[0]->nalData;
  // The length is stored high byte first. The first byte is widened to unsigned before the shift
  // by 24, because a value of 128 or more would overflow an int. The strict comparison below means
  // that more data follows the first unit.
  const uint32_t first = (static_cast<uint32_t>(d[0]) << 24) | (d[1] << 16) | (d[2] << 8) | d[3];
  EXPECT_LT(first + 4, d.size());
  EXPECT_GE(controller_->doubleValueForKey(ZVCCaptureAndEnc::kStatusVideoFps, 7), 0.0);
}

TEST_F(ScreenCaptureTest, ExtensionPcmWaitsForLocalAudioAndOddFormatsNeverReachTheMixer) {
  controller_->startListenReplayKitWithAppGroup(std::string(kGroup));
  connectExtension(false, false);
  auto packet = [](int32_t rate, int32_t channels) {
    auto p = std::make_shared<ZVSAudioPacket>();
    p->sampleRate = rate;
    p->channelsPerSample = channels;
    p->bitsPerChannel = 16;
    p->audioData = ZVCopyOnWriteBuffer(2048);
    return p;
  };
  controller_->onTunnelPCMPacket(packet(48000, 1));
  EXPECT_EQ(controller_->tunnelPCMMixedForTesting(), 0);  // no local encoded audio yet

  AudioFrame encoded;
  // One locally encoded frame opens the mix. The odd formats are tried only after this, since
  // before it the count would stay at 0 whatever the format.
  controller_->onRecordEncData(&encoded);
  // Channel counts on either side of the accepted 1 and 2, then rates that are far too low and
  // just above 192000.
  const std::pair<int32_t, int32_t> refused[] = {{48000, 0}, {48000, 3}, {7, 1}, {192001, 2}};
  for (const auto& [rate, channels] : refused) controller_->onTunnelPCMPacket(packet(rate, channels));
  EXPECT_EQ(controller_->tunnelPCMMixedForTesting(), 0);
  controller_->onTunnelPCMPacket(packet(48000, 1));
  controller_->onTunnelPCMPacket(packet(44100, 2));
  EXPECT_EQ(controller_->tunnelPCMMixedForTesting(), 2);
}

TEST_F(ScreenCaptureTest, SubStreamShareMixesOnceTheMainControllersAudioRuns) {
  auto main = ZVCCaptureAndEnc::initWithStreamType(2);
  controller_->setLocalAudioController(main);
  controller_->startListenReplayKitWithAppGroup(std::string(kGroup));
  connectExtension(false, false);
  auto packet = std::make_shared<ZVSAudioPacket>();
  packet->sampleRate = 48000;
  packet->channelsPerSample = 1;
  packet->bitsPerChannel = 16;
  packet->audioData = ZVCopyOnWriteBuffer(2048);
  controller_->onTunnelPCMPacket(packet);
  EXPECT_EQ(controller_->tunnelPCMMixedForTesting(), 0);  // the local audio has not encoded a frame
  AudioFrame encoded;
  main->onRecordEncData(&encoded);
  // The sub stream has encoded no audio of its own, so the packet mixed next got through on the
  // main controller's first frame.
  EXPECT_FALSE(controller_->hasRecvFirstAudioFrame());
  controller_->onTunnelPCMPacket(packet);
  EXPECT_EQ(controller_->tunnelPCMMixedForTesting(), 1);
  // Once the main controller is gone the sub stream's mix closes again.
  main.reset();
  controller_->onTunnelPCMPacket(packet);
  // The count stays at 1 because this packet was not mixed. It also shows that the sub stream does
  // not keep the main controller alive: if it did, the count would be 2.
  EXPECT_EQ(controller_->tunnelPCMMixedForTesting(), 1);
}

TEST_F(ScreenCaptureTest, SettingChangesReachTheExtension) {
  kivo::platform::SetMainScreenBounds({{0, 0}, {1170, 2532}});
  controller_->setVideoSize(720, 1280);
  controller_->cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {});
  controller_->startListenReplayKitWithAppGroup(std::string(kGroup));
  auto& ext = connectExtension(false, false);
  // Each setter that changes what the extension encodes sends new settings.
  controller_->setVideoFPS(23);
  controller_->setVideoEncodeGop(7);
  controller_->setVideoSize(1280, 720);
  controller_->setHomeOrientation(0);
  controller_->setVideoBitrate(900);
  controller_->cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {});
  // Four opening commands plus one for each of the five setters above.
  ASSERT_TRUE(ext.waitForCommands(9, 30000));
  const auto commands = ext.commands();
  for (size_t i = 4; i < commands.size(); ++i) EXPECT_EQ(commands[i].cmd, 10) << i;
  // The setters posted to the camera queue ran in order; the bit rate acts
  // on the caller's thread, so the last settings hold every change.
  const auto& last = commands.back().body;
  // Field i lies in bytes 2i and 2i + 1, high byte first; this one reads the last settings for the
  // failure message.
  auto field = [&](size_t i) { return (last[2 * i] << 8) | last[2 * i + 1]; };
  bool sawAll = false;
  for (const auto& c : commands) {
    const auto& b = c.body;
    if (c.cmd != 10) continue;
    auto f = [&](size_t i) { return (b[2 * i] << 8) | b[2 * i + 1]; };
    // All five changes must appear together in one command. 1280 x 720 becomes 1552 x 720 on this
    // screen, and home orientation 0 is sent as 6. Any command may match, as the bit rate does not
    // pass through the queue and so its place among the others is not fixed.
    if (f(0) == 1552 && f(1) == 720 && f(2) == 6 && f(3) == 23 && f(4) == 7 && f(5) == 900) sawAll = true;
  }
  EXPECT_TRUE(sawAll) << field(0) << "x" << field(1) << " o" << field(2) << " fps" << field(3) << " gop" << field(4)
                      << " br" << field(5);
  // A change of framing reaches the extension as well.
  controller_->setIsAnnexB(true);
  ASSERT_TRUE(ext.waitForCommands(10, 30000));
  EXPECT_EQ(ext.commandNumbers().back(), 40);
  kivo::platform::SetMainScreenBounds({{0, 0}, {1920, 1080}});
}

TEST_F(ScreenCaptureTest, StoppingThePushEndsTheExtensionShare) {
  controller_->startListenReplayKitWithAppGroup(std::string(kGroup));
  auto& ext = connectExtension(false, false);
  // The stop is reported before stop() returns, so the checks on the controller and the collector
  // need no wait. Only command 20 has to be waited for, as it reaches the extension separately.
  controller_->stop();
  EXPECT_FALSE(controller_->isListeningReplayKit());
  EXPECT_FALSE(controller_->isScreenRecording());
  EXPECT_FALSE(controller_->isScreenRecordPaused());
  EXPECT_EQ(collector_->read([&] { return collector_->stops; }), std::vector<int32_t>{0});
  ASSERT_TRUE(ext.waitForCommands(5, 30000));
  EXPECT_EQ(ext.commandNumbers().back(), 20);
  // A second stop finds nothing to end.
  controller_->stop();
  EXPECT_EQ(collector_->read([&] { return collector_->stops.size(); }), 1u);
}

// ---- In-app recording ----

TEST_F(ScreenCaptureTest, InAppStartRetriesAfterFailuresAndFeedsCustomCapture) {
  ZVScreenRecorder& recorder = ZVScreenRecorder::sharedRecorder();
  recorder.setScreenSize(320, 240);
  // Two failures and then a success make three starts, the most a launch will try. The second
  // startScreenCapture below must add none, or the count would be higher.
  recorder.failNextStarts(2, {-5803, "busy"});
  controller_->startScreenCapture();
  controller_->startScreenCapture();  // launching: ignored
  ASSERT_TRUE(WaitUntil([&] { return collector_->starts.load() == 1; }, kWait));
  EXPECT_EQ(startsHere(), 3);
  EXPECT_TRUE(controller_->isCustomCaptureRunning());
  // The start is reported before the launching mark is cleared, so the mark needs a wait of its
  // own.
  ASSERT_TRUE(WaitUntil([&] { return !controller_->isScreenRecordLaunching(); }, kWait));
  // The recorder's pictures go down the custom-capture road.
  EXPECT_TRUE(WaitUntil([&] { return controller_->customFramesHandedOnForTesting() >= 1; }, kWait));

  controller_->pauseScreenCapture();
  EXPECT_TRUE(controller_->isPaused());
  EXPECT_EQ(controller_->videoPauseFlag(), ZVCCaptureAndEnc::kVideoPauseScreenCapture);
  controller_->resumeScreenCapture();
  EXPECT_FALSE(controller_->isPaused());

  controller_->stopScreenCapture();
  // A stop asked for by the app reports reason 1; a recording ended by the system reports 0, as
  // the availability test shows.
  EXPECT_EQ(collector_->read([&] { return collector_->stops; }), std::vector<int32_t>{1});
  EXPECT_FALSE(controller_->isCustomCaptureRunning());
  EXPECT_FALSE(recorder.isRecording());
}

TEST_F(ScreenCaptureTest, InAppStartGivesUpAfterThreeTriesOrAtOnceWhenDeclined) {
  ZVScreenRecorder& recorder = ZVScreenRecorder::sharedRecorder();
  // A refusal by the user is final: one start, one event and no retry, unlike the busy error
  // further down.
  recorder.failNextStarts(1, {kivo::platform::kScreenRecorderUserDeclined, "declined"});
  controller_->startScreenCapture();
  ASSERT_TRUE(WaitUntil([&] { return !collector_->read([&] { return collector_->events.empty(); }); }, kWait));
  EXPECT_EQ(collector_->read([&] { return collector_->events; }), std::vector<int32_t>{-1308});
  EXPECT_EQ(startsHere(), 1);
  // The failure is reported before the launch is wound down: a second start
  // while the first still launches would be ignored.
  ASSERT_TRUE(WaitUntil([&] { return !controller_->isScreenRecordLaunching(); }, kWait));

  recorder.failNextStarts(3, {-5803, "busy"});
  controller_->startScreenCapture();
  ASSERT_TRUE(WaitUntil([&] { return collector_->read([&] { return collector_->events.size(); }) == 2; }, kWait));
  // Counted over the whole test: one declined start plus three busy ones. The event list also runs
  // on, which is why the wait above is for two.
  EXPECT_EQ(startsHere(), 4);
  EXPECT_EQ(collector_->starts.load(), 0);
  // Giving up is reported first; the custom capture is wound down after it.
  EXPECT_TRUE(WaitUntil([&] { return !controller_->isCustomCaptureRunning(); }, kWait));
}

TEST_F(ScreenCaptureTest, InAppWaitsForAvailability) {
  ZVScreenRecorder& recorder = ZVScreenRecorder::sharedRecorder();
  recorder.setAvailable(false);
  controller_->startScreenCapture();
  // While the recorder is unavailable the launch stays pending without asking it to start, so no
  // try is used up. Becoming available is what sets off the start, with no second call from the
  // app.
  EXPECT_EQ(startsHere(), 0);
  EXPECT_TRUE(controller_->isScreenRecordLaunching());
  recorder.setAvailable(true);
  ASSERT_TRUE(WaitUntil([&] { return collector_->starts.load() == 1; }, kWait));
  ASSERT_TRUE(WaitUntil([&] { return !controller_->isScreenRecordLaunching(); }, kWait));
  // The system ends the recording.
  recorder.stopByUser(std::nullopt);
  ASSERT_TRUE(WaitUntil([&] { return !collector_->read([&] { return collector_->stops.empty(); }); }, kWait));
  EXPECT_EQ(collector_->read([&] { return collector_->stops; }), std::vector<int32_t>{0});
}

}  // namespace
}  // namespace zvmorvik
