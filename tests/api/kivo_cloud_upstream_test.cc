// The room object's up streams, encode configurations, capture settings,
// small stream and remote stream types, driven through a recording room
// core.
#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_config.h"
#include "api/kivo_remote_render.h"
#include "api/kivo_room_core.h"
#include "api/kivo_room_info.h"
#include "api/zv_device_manager.h"
#include "base/event/zvc_event_recorder.h"
#include "base/log/zvc_log.h"
#include "base/status/zvc_status.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "pipeline/zvc_pusher_util.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "room/kivo_encode_config_param.h"
#include "support/test_support.h"
#include "video/capture/zvc_camera_capturer.h"
#include "video/codec/zvs_nal_packet.h"
#include "video/codec/zvs_video_frame.h"
#include "support/log_lines.h"

namespace kivo::api {
namespace {

using platform::DispatchQueue;
using zvmorvik::_KIVOEncodeConfigParam;

// A room core that records the up-stream calls it gets.
class RecordingCore : public KIVORoomCore {
 public:
  RecordingCore() : KIVORoomCore(nullptr) {}
  void AddUpStream(const std::vector<KivoStreamType>& types) override {
    std::string s = "Add(";
    for (auto t : types) s += std::to_string(t);
    record(s + ")");
  }
  void RemoveUpStream(KivoStreamType type) override { record("Remove(" + std::to_string(type) + ")"); }
  void MuteUpStream(KivoStreamType type, bool mute, bool apply) override {
    record("Mute(" + std::to_string(type) + "," + std::to_string(mute) + "," + std::to_string(apply) + ")");
  }
  // Does not go through record(), because the config and the call text are stored under one lock:
  // a test that sees "Flush(2)" in the calls also finds the config belonging to it. A later flush
  // of the same type replaces the earlier config.
  void FlushVideoEncodeConfig(KivoStreamType type, const _KIVOEncodeConfigParam& param) override {
    std::lock_guard<std::mutex> lock(mutex);
    configs[type] = param;
    calls.push_back("Flush(" + std::to_string(type) + ")");
  }
  void SetAudioEncodeConfig(const zvmorvik::_KIVOAudioEncodeConfigParam&) override { record("Audio"); }
  void enableSmallStream(bool enable) override { record("Small(" + std::to_string(enable) + ")"); }
  void enableBlackStream(bool enable) override { record("Black(" + std::to_string(enable) + ")"); }
  // Frames are stored without a call text, so pushes do not disturb the lists that tests compare
  // with Calls().
  void PushVideo(const zvmorvik::ZVSVideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(frame);
  }
  void RequestDownStream(uint64_t tinyId, KivoStreamType type, bool flag) override {
    record("Down(" + std::to_string(tinyId) + "," + std::to_string(type) + "," + std::to_string(flag) + ")");
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  _KIVOEncodeConfigParam Config(KivoStreamType type) {
    std::lock_guard<std::mutex> lock(mutex);
    // A type that was never flushed yields a default record, and the lookup inserts it. To prove
    // that a flush took place, compare Calls() as well.
    return configs[type];
  }
  std::vector<zvmorvik::ZVSVideoFrame> Frames() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }
  // The configs survive a clear, so Config() can still return a record from before it.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    calls.clear();
    frames.clear();
  }

 private:
  void record(std::string call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
  }
  std::mutex mutex;
  std::vector<std::string> calls;
  std::map<int, _KIVOEncodeConfigParam> configs;
  std::vector<zvmorvik::ZVSVideoFrame> frames;
};

using SeenLines = kivo::test::LogLines;

// Keeps errors as "code:message", for example "-3308:sub refused". Callbacks come in on the host
// queue while the test thread reads, hence the lock.
class ErrorHost : public KIVOCloudDelegate {
 public:
  void onError(int32_t code, const std::string& msg, const json::Object&) override {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(std::to_string(code) + ":" + msg);
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
  }
  std::mutex mutex;
  std::vector<std::string> errors;
};

// Stores the last value of each setting it is given, with no lock, because the test calls
// applyRenderConfig with it directly on its own thread.
class RecordingRender : public KIVORemoteStreamRender {
 public:
  void setAudioPlayDataDelegate(std::weak_ptr<KIVOAudioPlayDataDelegate>) override {}
  void setRotation(int64_t r) override { rotation = r; }
  void setRenderMode(int64_t m) override { mode = m; }
  void setEnableFrameSort(bool e) override { frameSort = e; }
  void setEnableVideoHWAcceleration(bool e) override { hw = e; }
  void setVideoBlockThreshold(int64_t t) override { threshold = t; }
  // The starting values differ from what the test expects afterwards (-1 against 0, 1 or 600, and
  // both bools reversed), so a setter that is not called makes the check fail.
  int64_t rotation = -1, mode = -1, threshold = -1;
  bool frameSort = true, hw = false;
};

// Keeps whole messages of every event id; the test picks out the ones it wants after the listener
// has been removed.
class EventLog : public zvmorvik::ZVIEventRecorderDelegate {
 public:
  void onEventMsg(zvmorvik::ZVCEventMsg msg) override {
    std::lock_guard<std::mutex> lock(mutex);
    msgs.push_back(msg);
  }
  std::vector<zvmorvik::ZVCEventMsg> Msgs() {
    std::lock_guard<std::mutex> lock(mutex);
    return msgs;
  }
  std::mutex mutex;
  std::vector<zvmorvik::ZVCEventMsg> msgs;
};

// Drives one room object against a RecordingCore. Tests set private fields on the engine queue,
// call the method under test and compare the core's texts, in which 2 is the big stream, 3 the
// small one and 7 the sub stream.
class UpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetDataRoot(dir_.path());
    oldFactory_ = KIVORoomCore::SetFactory([this](zvmorvik::KivoTerminalType, uint32_t) {
      // Each creation replaces core_, so it points at the newest core. A test that made a second
      // core through the factory would lose sight of the main object's.
      core_ = std::make_shared<RecordingCore>();
      return core_;
    });
    {
      std::lock_guard<std::mutex> lock(SeenLines::mu);
      SeenLines::lines.clear();
    }
    zvf_log_set_hooker(&SeenLines::Hook);
    cloud_ = KIVOCloudImpl::initInternal();
    cloud_->setDelegateQueueValue(hostQueue_);
    cloud_->setDelegateValue(host_);
  }
  void TearDown() override {
    zvf_log_set_hooker(nullptr);
    cloud_->destroyClean();
    // Tasks left behind by destroyClean run while the object is still held. Then the queue pointer
    // is copied, the reference dropped and the queue drained again, so the destructor has run
    // before the factory, whose lambda captures this fixture, is replaced.
    cloud_->_queue->Sync([] {}).wait();
    auto released = cloud_->_queue;  // the object is destroyed on its queue
    cloud_.reset();
    released->Sync([] {}).wait();
    KIVORoomCore::SetFactory(oldFactory_);
  }
  // Runs `f` on the engine queue and waits.
  void onQueue(std::function<void()> f) { cloud_->_queue->Sync(std::move(f)).wait(); }
  void settle() {
    // The engine queue is drained before the host queue in each round, so an error that the engine
    // queue posts to the host has been delivered when this returns.
    for (int i = 0; i < 3; ++i) {
      cloud_->_queue->Sync([] {}).wait();
      hostQueue_->Sync([] {}).wait();
    }
  }
  // Waits for the camera queue of a controller.
  static void settleCapture(zvmorvik::ZVCCaptureAndEnc& c) {
    // Controller settings are applied on the camera queue after the engine task has ended, so
    // draining the engine queue is not enough before reading them back. The empty synchronous task
    // waits for those queued ahead.
    c.cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {});
  }

  test::TempDir dir_;
  KIVORoomCore::Factory oldFactory_;
  std::shared_ptr<RecordingCore> core_;
  std::shared_ptr<KIVOCloudImpl> cloud_;
  KIVODispatchQueuePtr hostQueue_ = DispatchQueue::Create("TestHostQueue");
  std::shared_ptr<ErrorHost> host_ = std::make_shared<ErrorHost>();
};

// The expected bitrate is one and a half times the square root of the area, rounded down: 1280 x
// 720 is 921,600 pixels, the root is 960 and the result 1440. The frame rate is 10 from 777,600
// pixels upwards and 15 below, which is why 1080 and 1079 wide share a bitrate but not a rate.
TEST_F(UpstreamTest, ScreenEncodeConfigFollowsThePixelCount) {
  struct Case {
    double w, h;
    uint32_t bitrate, fps;
  } cases[] = {
      {1280, 720, 1440, 10},
      {960, 540, 1080, 15},
      {1920, 1080, 2160, 10},
      {1080, 720, 1322, 10},  // 777,600 pixels: the first area at 10 fps
      {1079, 720, 1322, 15},
      {50000, 50000, 75000, 10},  // the product does not fit 32 bits
  };
  // Comes back as codecMode in each record below, which shows that the scene is passed through.
  cloud_->_config->appScene = 3;
  for (const Case& c : cases) {
    _KIVOEncodeConfigParam p = cloud_->encodeConfigFrom(KIVORect{0, 0, c.w, c.h});
    EXPECT_EQ(c.bitrate, p.bitrate) << c.w << "x" << c.h;
    EXPECT_EQ(c.fps, p.fps) << c.w << "x" << c.h;
    EXPECT_EQ(static_cast<uint32_t>(c.w), p.width);
    EXPECT_EQ(static_cast<uint32_t>(c.h), p.height);
    EXPECT_EQ(3u, p.codecMode);
    EXPECT_EQ(0u, p.minBitrate);
    EXPECT_FALSE(p.enableAdjustRes || p.setByAPI);
  }
  // Fractions are dropped; nonsense sides give a finite record.
  EXPECT_EQ(1440u, cloud_->encodeConfigFrom(KIVORect{0, 0, 1280.9, 720.9}).bitrate);
  // A NaN side must not reach the integer conversion, where the result would be undefined; the
  // expected bitrate is 0.
  EXPECT_EQ(0u, cloud_->encodeConfigFrom(KIVORect{0, 0, NAN, 720}).bitrate);
  // A negative side does not count as a large area, so the rate is the one for small pictures.
  EXPECT_EQ(15u, cloud_->encodeConfigFrom(KIVORect{0, 0, -1280, 720}).fps);

  // The screen record goes to the sub stream unless the screen is the big one.
  onQueue([&] {
    // The frame of 518,400 pixels gives 1080 as in the table. The same frame is flushed twice and
    // nothing but the flag changes in between, so the target moves from type 7 to type 2.
    cloud_->_screenFrame = KIVORect{0, 0, 960, 540};
    cloud_->flushScreenCaptureVideoEncodeConfig();
    cloud_->_publishesScreenInBigStream = true;
    cloud_->flushScreenCaptureVideoEncodeConfig();
  });
  EXPECT_EQ((std::vector<std::string>{"Flush(7)", "Flush(2)"}), core_->Calls());
  EXPECT_EQ(1080u, core_->Config(KivoStreamTypeBigVideo).bitrate);
}

// The type list behaves like a set, while the core hears of each accepted call. Adding the big
// stream twice leaves one entry and two "Add(2)" texts; removing it twice gives two "Remove(2)"
// texts even though the second finds nothing to remove.
TEST_F(UpstreamTest, UpStreamsAreRecordedOnceAndAnnouncedEachTime) {
  onQueue([&] {
    cloud_->addUpStream(KivoStreamTypeSubVideo);  // no sub source yet
    cloud_->addUpStream(KivoStreamTypeBigVideo);
    cloud_->addUpStream(KivoStreamTypeBigVideo);
  });
  EXPECT_EQ(1u, SeenLines::Count("return, add sub upstream when not start"));
  EXPECT_EQ((std::vector<KivoStreamType>{KivoStreamTypeBigVideo}), cloud_->_streamsTypes);
  EXPECT_EQ((std::vector<std::string>{"Add(2)", "Add(2)"}), core_->Calls());

  core_->Clear();
  onQueue([&] {
    // Setting the flag by hand takes the place of starting a capture. It is the sub source whose
    // absence made the first addition return early with a log line.
    cloud_->_startedScreenCapture = true;
    cloud_->addUpStream(KivoStreamTypeSubVideo);
    cloud_->removeUpStream(KivoStreamTypeBigVideo);
    cloud_->removeUpStream(KivoStreamTypeBigVideo);
  });
  EXPECT_EQ((std::vector<KivoStreamType>{KivoStreamTypeSubVideo}), cloud_->_streamsTypes);
  EXPECT_EQ((std::vector<std::string>{"Add(7)", "Remove(2)", "Remove(2)"}), core_->Calls());
}

// A publisher entry that no longer leads to a live object is different from no entry at all: calls
// for that type are dropped without falling back to this object's core, and no error is raised.
// The type still enters the list.
TEST_F(UpstreamTest, AnExpiredPublisherGetsNoCallButTheTypeIsRecorded) {
  auto gone = std::make_shared<KIVOCloudImpl>();
  cloud_->_currentPublishClouds.set(KivoStreamTypeBigVideo, gone);
  // Drops the test's reference to the second object after it was registered, so the entry for the
  // big stream outlives the object it names.
  gone.reset();
  onQueue([&] {
    cloud_->addUpStream(KivoStreamTypeBigVideo);
    cloud_->muteUpStream(KivoStreamTypeBigVideo, true);
    cloud_->flushBigVideoEncodeConfig();
    cloud_->enableNetworkBlackStream(true);
    cloud_->setVideoQuality(1, 2);
  });
  zvmorvik::ZVSNALPacket packet;
  packet.streamType = KivoStreamTypeBigVideo;
  packet.nalData.assign(100, 7);
  cloud_->pushVideo(packet);
  EXPECT_EQ((std::vector<KivoStreamType>{KivoStreamTypeBigVideo}), cloud_->_streamsTypes);
  EXPECT_TRUE(core_->Calls().empty());
  EXPECT_TRUE(core_->Frames().empty());
  EXPECT_TRUE(host_->Errors().empty());

  // Other types still reach this object's core.
  onQueue([&] {
    cloud_->enableNetworkSmallStream(true);
    cloud_->setNetworkAudioEncodeConfig();
  });
  EXPECT_EQ((std::vector<std::string>{"Small(1)", "Audio"}), core_->Calls());
  // The big stream has an entry, though an expired one, so this object does not count as its
  // publisher. The small stream has no entry, and there the object itself is the default.
  EXPECT_FALSE(cloud_->isPublishingInCloud(cloud_, KivoStreamTypeBigVideo));
  EXPECT_TRUE(cloud_->isPublishingInCloud(cloud_, KivoStreamTypeSmallVideo));
}

// The last number in each text is the apply flag. It is 0 for just the first call, an unmute of
// the sub stream with no source. A mute is applied even without a source, custom capture counts as
// a source, and the big stream needs none.
TEST_F(UpstreamTest, UnmutingTheSubStreamBeforeItsStartOnlyRecordsTheState) {
  onQueue([&] {
    cloud_->muteUpStream(KivoStreamTypeSubVideo, false);
    cloud_->muteUpStream(KivoStreamTypeSubVideo, true);
    cloud_->_enableSubCustomVideoCapture = true;
    cloud_->muteUpStream(KivoStreamTypeSubVideo, false);
    cloud_->muteUpStream(KivoStreamTypeBigVideo, false);
  });
  EXPECT_EQ((std::vector<std::string>{"Mute(7,0,0)", "Mute(7,1,1)", "Mute(7,0,1)", "Mute(2,0,1)"}),
            core_->Calls());
  EXPECT_EQ(1u, SeenLines::Count("return, unmute sub upstream when not start"));
}

TEST_F(UpstreamTest, BigAndSmallEncodeConfigurations) {
  auto& capture = *cloud_->_capture;
  // A video call at 1280 x 720 has no RPS: announced as live coding.
  onQueue([&] {
    cloud_->_config->appScene = 0;
    cloud_->_config->videoSize = KIVOSize{1280, 720};
    cloud_->_config->videoBitrate = 1200;
    cloud_->_config->minVideoBitrate = 300;
    cloud_->_config->enableAdjustRes = true;
    cloud_->_config->setByAPI = true;
    cloud_->_config->videoFps = 20;
    // Caps the frame rate of the record: 20 was configured and the camera gives at most 15, so 15
    // is announced. The same cap turns 30 into 15 for the small stream further down.
    cloud_->_cameraMaxCaptureFps = 15;
    cloud_->flushBigVideoEncodeConfig();
  });
  settleCapture(capture);
  _KIVOEncodeConfigParam big = core_->Config(KivoStreamTypeBigVideo);
  // The fields are bitrate, frame rate, width, height, coding mode, minimum bitrate and the two
  // flags. The mode is 1 although the scene was set to 0, which is the switch that the log line
  // reports.
  EXPECT_EQ((_KIVOEncodeConfigParam{1200, 15, 1280, 720, 1, 300, true, true}), big);
  EXPECT_FALSE(capture.enableRPS());
  EXPECT_EQ(1u, SeenLines::Count("VideoCall switch to Live!"));

  // 960 x 540 keeps the video call and turns RPS on (the software encoder
  // is always there).
  onQueue([&] {
    cloud_->_config->videoSize = KIVOSize{960, 540};
    cloud_->flushBigVideoEncodeConfig();
  });
  settleCapture(capture);
  EXPECT_EQ(0u, core_->Config(KivoStreamTypeBigVideo).codecMode);
  EXPECT_TRUE(capture.enableRPS());
  // Still 1 because the lines are not cleared between the steps: the second flush added none.
  EXPECT_EQ(1u, SeenLines::Count("VideoCall switch to Live!"));

  // The small stream off: all zeros but the coding scene.
  onQueue([&] {
    cloud_->_enableSmallVideo = false;
    cloud_->_smallVideoSize = KIVOSize{320, 180};
    cloud_->flushSmallVideoEncodeConfig();
  });
  // The size of 320 x 180 was set before the flush and still does not show, so being switched off
  // wins over a configured size.
  EXPECT_EQ((_KIVOEncodeConfigParam{0, 0, 0, 0, 1, 0, false, false}), core_->Config(KivoStreamTypeSmallVideo));
  onQueue([&] {
    cloud_->_enableSmallVideo = true;
    cloud_->_smallVideoEncParam->videoBitrate = 120;
    cloud_->_smallVideoEncParam->minVideoBitrate = 60;
    cloud_->_smallVideoEncParam->videoFps = 30;
    cloud_->flushSmallVideoEncodeConfig();
  });
  EXPECT_EQ((_KIVOEncodeConfigParam{120, 15, 320, 180, 1, 60, false, false}),
            core_->Config(KivoStreamTypeSmallVideo));

  onQueue([&] {
    // The sub record takes its size, bitrate, rate and adjust flag from its own config. The
    // setByAPI flag is set here and yet expected to be false in the result, so it does not pass
    // through as it does for the big stream.
    cloud_->_subStreamConfig->videoSize = KIVOSize{1920, 1080};
    cloud_->_subStreamConfig->videoBitrate = 1500;
    cloud_->_subStreamConfig->enableAdjustRes = true;
    cloud_->_subStreamConfig->setByAPI = true;
    cloud_->_subStreamConfig->videoFps = 10;
    cloud_->flushSubStreamVideoEncodeConfig();
  });
  EXPECT_EQ((_KIVOEncodeConfigParam{1500, 10, 1920, 1080, 1, 0, true, false}),
            core_->Config(KivoStreamTypeSubVideo));
}

// Rotations 0 to 3 are kept and anything outside falls back to 0; 4 is the first value past the
// range and -1 the first below it.
TEST_F(UpstreamTest, SizesRotationsAndRenderConfig) {
  struct Case {
    int64_t in, out;
  } rotations[] = {{0, 0}, {3, 3}, {5, 0}, {-1, 0}, {4, 0}};
  for (const Case& c : rotations) EXPECT_EQ(c.out, KIVOCloudImpl::convertRotation(c.in)) << c.in;

  // A zero side means the size comes from the resolution.
  cloud_->_config->videoSize = KIVOSize{0, 720};
  // Compared with the lookup itself and not with fixed numbers, so the check holds whatever the
  // default resolution is. The height of 720 is ignored along with the zero width.
  const KIVOSize fromResolution =
      KIVOCloudImpl::videoSizeByResolution(cloud_->_config->videoResolution, true, false);
  EXPECT_EQ(fromResolution.width, cloud_->getEncVideoSize().width);
  EXPECT_EQ(fromResolution.height, cloud_->getEncVideoSize().height);
  EXPECT_EQ(640, cloud_->getEncVideoSizeWithParam(KIVOVideoEncParam{}, KIVOSize{640, 360}).width);

  // Setting an unchanged size again neither logs nor sets it.
  auto& capture = *cloud_->_capture;
  // Forgets the calls made while the object was set up, so the counts below cover the two
  // setEncVideoSize calls alone.
  capture.cameraCapturer().clearCallsForTesting();
  onQueue([&] {
    cloud_->_config->videoSize = KIVOSize{640, 480};
    cloud_->setEncVideoSize();
  });
  settleCapture(capture);
  // The camera queue was drained first, so the size from the first call is already in place when
  // this one compares against it.
  onQueue([&] { cloud_->setEncVideoSize(); });
  settleCapture(capture);
  EXPECT_EQ(1u, SeenLines::Count("setVideoSize: width x heigth = 640 x 480"));
  size_t sizeCalls = 0, resolutionCalls = 0;
  for (const auto& call : capture.cameraCapturer().callsForTesting()) {
    sizeCalls += call == "setVideoSize(640x480)";
    resolutionCalls += call == "setResolution(1080x1920)";
  }
  EXPECT_EQ(1u, sizeCalls);
  EXPECT_EQ(2u, resolutionCalls);  // the capture size goes out every time

  RecordingRender render;
  cloud_->_config->renderMode = 1;
  // With 0 stored the threshold falls back to 600; a stored 900 is used as it is. The value lives
  // in a process-wide table, which is why the test puts 0 back at its end.
  zvmorvik::ZVCStatus::setValue(int64_t{0}, "18446744073709551615", 17020);
  cloud_->applyRenderConfig(render);
  EXPECT_EQ(600, render.threshold);
  EXPECT_EQ(0, render.rotation);
  EXPECT_EQ(1, render.mode);
  EXPECT_FALSE(render.frameSort);
  EXPECT_TRUE(render.hw);
  zvmorvik::ZVCStatus::setValue(int64_t{900}, "18446744073709551615", 17020);
  cloud_->applyRenderConfig(render);
  EXPECT_EQ(900, render.threshold);
  zvmorvik::ZVCStatus::setValue(int64_t{0}, "18446744073709551615", 17020);
}

TEST_F(UpstreamTest, CaptureConfigurationLeavesTheControllerReady) {
  auto events = std::make_shared<EventLog>();
  zvmorvik::ZVCEventRecorder::getInstance()->addEventListener("18446744073709551615", events);
  auto& capture = *cloud_->_capture;
  onQueue([&] {
    cloud_->_config->videoSize = KIVOSize{960, 540};
    cloud_->_config->videoBitrate = 900;
    cloud_->_config->videoFps = 24;
    cloud_->_config->renderRotation = 7;  // not a quarter turn
    cloud_->_config->gsensorMode = 1;
    cloud_->applyCaptureConfig();
  });
  // The listener is removed after the camera queue has drained, so events raised there are still
  // caught.
  settleCapture(capture);
  zvmorvik::ZVCEventRecorder::getInstance()->removeEventListener("18446744073709551615", events);
  EXPECT_EQ(11, capture.audioFormat());
  EXPECT_TRUE(capture.isAnnexB());
  EXPECT_EQ(1, capture.videoEncodeGop());
  EXPECT_EQ(2147483647, capture.pauseTime());
  EXPECT_TRUE(capture.realtimeMode());
  EXPECT_TRUE(capture.enableFpsLimit());
  EXPECT_TRUE(capture.preprocessInCustomMode());
  EXPECT_FALSE(capture.isOutputLocked());
  EXPECT_EQ(900, capture.videoBitrate());
  EXPECT_EQ(24, capture.videoFPS());
  // The configured rotation of 7 is outside 0 to 3 and so ends up as 0.
  EXPECT_EQ(0, capture.rotation());
  EXPECT_EQ(960, capture.videoWidth());
  EXPECT_EQ(540, capture.videoHeight());
  EXPECT_TRUE(capture.enableRPS());
  EXPECT_EQ(2, capture.streamType());
  bool formatEvent = false;
  // Other events may be recorded too, so the loop looks for one with the right id that carries the
  // same format number, 11, as the controller reports.
  for (const auto& m : events->Msgs()) formatEvent |= m.event_id() == 3003 && m.uint32_param1() == 11;
  EXPECT_TRUE(formatEvent);

  auto& sub = *cloud_->_subStreamCapture;
  onQueue([&] { cloud_->applySubStreamCaptureConfig(); });
  settleCapture(sub);
  // The sub controller differs from the main one in its GOP, 5 against 1, and in its stream type,
  // 7 against 2.
  EXPECT_EQ(5, sub.videoEncodeGop());
  EXPECT_EQ(7, sub.streamType());
  EXPECT_EQ(2147483647, sub.pauseTime());
  EXPECT_FALSE(sub.isOutputLocked());
}

// The engine queue changes the home orientation (the capture configuration
// of an enter) while a host thread pushes custom frames and the app goes to
// the background and back (a synchronous hop onto the engine queue that
// pauses and resumes the encoders on the camera queue). Every engine-queue
// round ends, frames keep being handed on, and the last orientation holds.
TEST_F(UpstreamTest, HomeOrientationChangesDuringCustomCaptureNeverDeadlock) {
  auto& capture = *cloud_->_capture;
  onQueue([&] {
    capture.setEnableVideoHWAcceleration(false);
    capture.startPush();
    EXPECT_EQ(capture.startCustomCapture(), 0);
    cloud_->_roomState = 2;  // the app-state handler reaches the controller only in a room
  });
  const auto picture =
      zvmorvik::ZVCPusherUtil::createPixelBufferWidth(320, 240, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  // Wraps the one shared picture in a new sample buffer whose presentation time is ptsMs
  // milliseconds and whose duration is a fifteenth of a second. The decode time is left invalid,
  // as is usual when frames are not reordered.
  auto frameAt = [&picture](int64_t ptsMs) {
    platform::CMVideoFormatDescriptionRef format;
    platform::CMVideoFormatDescriptionCreateForImageBuffer(picture, &format);
    const platform::CMSampleTimingInfo timing{platform::CMTimeMake(1, 15), platform::CMTimeMake(ptsMs, 1000),
                                              platform::kCMTimeInvalid};
    platform::CMSampleBufferRef frame;
    platform::CMSampleBufferCreateForImageBuffer(picture, true, format, &timing, &frame);
    return frame;
  };
  std::atomic<bool> done{false};
  std::atomic<int64_t> pushed{0};
  std::thread host([&] {
    for (int64_t i = 1; !done.load(); ++i) {
      capture.sendVideoSampleBuffer(frameAt(i));
      // Stored after the send returns, so a count of 10 means that ten sends have completed and
      // not merely begun.
      pushed.store(i);
      if (i % 4 == 0) std::this_thread::yield();
    }
  });
  // The orientation rounds start once frames are really flowing; otherwise they could all be over
  // before the host thread had sent anything.
  ASSERT_TRUE(test::WaitUntil([&] { return pushed.load() >= 10; }, std::chrono::seconds(30)));
  std::thread app([&] {
    for (int i = 0; !done.load(); ++i) cloud_->handleAppStateChangeToBackground(i % 2 == 0);
    // The loop can stop right after a move to the background. This last call brings the app to the
    // foreground, so the encoders are not left paused when the frame count is checked.
    cloud_->handleAppStateChangeToBackground(false);
  });
  for (int round = 0; round < 40; ++round) {
    // The round number is copied because the task can still be waiting on the queue after a
    // timeout has ended the loop. Its parity flips the resolution mode, so each round really
    // changes the orientation.
    auto finished = cloud_->_queue->Sync([&, round] {
      cloud_->_config->resolutionMode = round % 2;
      cloud_->applyCaptureConfig();
    });
    // The bounded wait turns a deadlock into a failure that names the round, where a plain wait
    // would hang the whole run.
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the engine queue is stuck in round " << round;
  }
  // Both threads loop until they see the flag, so it has to be set before either join.
  done.store(true);
  host.join();
  app.join();

  // Upright (portrait) last: the camera has it and frames still go on.
  onQueue([&] {
    cloud_->_config->resolutionMode = 1;
    cloud_->applyCaptureConfig();
  });
  settleCapture(capture);
  const auto calls = capture.cameraCapturer().callsForTesting();
  std::string lastOrientation;
  for (const auto& c : calls) {
    // Later matches overwrite earlier ones, which leaves the newest orientation call.
    if (c.rfind("setHomeOrientation", 0) == 0) lastOrientation = c;
  }
  EXPECT_EQ(lastOrientation, "setHomeOrientation(1)");
  // Read after both threads have ended, so the increase comes from the two frames sent below.
  // Three are expected because the second frame is handed on more than once.
  const int64_t before = capture.customFramesHandedOnForTesting();
  // The second frame waits in the queue and is repeated.
  capture.sendVideoSampleBuffer(frameAt(0));
  capture.sendVideoSampleBuffer(frameAt(1));
  EXPECT_TRUE(test::WaitUntil([&] { return capture.customFramesHandedOnForTesting() >= before + 3; },
                              std::chrono::seconds(30)))
      << "paused " << capture.isPaused() << " pause word " << capture.videoPauseFlag() << " running "
      << capture.isCustomCaptureRunning() << " queued " << capture.customQueuePtsForTesting().size()
      << " handed on " << capture.customFramesHandedOnForTesting() - before;
  onQueue([&] {
    // Leaves the room state and stops custom capture before the push, so TearDown meets a
    // controller at rest.
    cloud_->_roomState = 0;
    capture.stopCustomCapture();
    capture.stop();
  });
}

TEST_F(UpstreamTest, PushVideoBuildsOneFrameForThePublisher) {
  struct Case {
    uint32_t codecId;
    int32_t profile;
  } cases[] = {{1, 14}, {0, 1}};
  for (const Case& c : cases) {
    core_->Clear();
    zvmorvik::ZVSNALPacket packet;
    packet.streamType = KivoStreamTypeBigVideo;
    packet.codecId = c.codecId;
    packet.nalType = 0;
    packet.nalData.resize(20 * 1024);
    // Gives neighbouring bytes different values, wrapping at 256: index 20 gives 260, stored as 4.
    // A shifted or partly copied buffer then fails the comparison.
    for (size_t i = 0; i < packet.nalData.size(); ++i) packet.nalData[i] = static_cast<uint8_t>(i * 13);
    packet.gopIndex = 5;
    packet.gopFrameIndex = 6;
    packet.refFrameIndex = 4;
    packet.pts = 1000;
    packet.dts = 990;
    cloud_->pushVideo(packet);
    auto frames = core_->Frames();
    ASSERT_EQ(1u, frames.size());
    const auto& f = frames[0];
    EXPECT_EQ(c.profile, f.profile_type);
    EXPECT_EQ(KivoStreamTypeBigVideo, f.stream_type);
    EXPECT_EQ(0, f.frame_type);
    ASSERT_EQ(packet.nalData.size(), f.data.size());
    EXPECT_EQ(0, memcmp(packet.nalData.data(), f.data.cdata(), f.data.size()));
    // The frame must own a copy of the bytes, so that the packet's buffer can be reused or freed
    // after pushVideo returns.
    EXPECT_NE(static_cast<const void*>(packet.nalData.data()), static_cast<const void*>(f.data.cdata()));
    EXPECT_EQ(5u, f.gop_index);
    EXPECT_EQ(6, f.gop_frame_index);
    EXPECT_EQ(4, f.ref_frame_index);
    EXPECT_EQ(1000u, f.pts);
    EXPECT_EQ(990u, f.dts);
    EXPECT_EQ(c.codecId, f.codec_id);
  }
  EXPECT_GE(SeenLines::Count("[VideoCapture] send pts: 1000"), 1u);

  // Four encoder threads at once.
  core_->Clear();
  std::vector<std::thread> threads;
  // Each thread owns its packet, so just the room object and its core are shared. Four threads
  // with 50 pushes each must give 200 frames, with none lost.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      zvmorvik::ZVSNALPacket packet;
      packet.streamType = KivoStreamTypeBigVideo;
      packet.nalData.assign(64, 1);
      for (int i = 0; i < 50; ++i) cloud_->pushVideo(packet);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(200u, core_->Frames().size());
}

// Of the four results, the failed addition of the sub stream alone reaches the host. A failed big
// stream, a success and a removal stay silent there, though the log keeps a line with code,
// message and type.
TEST_F(UpstreamTest, AFailedSubStreamAdditionReachesTheHost) {
  cloud_->onAddUpStream(-1, "no room", KivoStreamTypeBigVideo);
  cloud_->onAddUpStream(0, "", KivoStreamTypeSubVideo);
  cloud_->onAddUpStream(-3308, "sub refused", KivoStreamTypeSubVideo);
  cloud_->onRemoveUpStream(0, "", KivoStreamTypeSubVideo);
  settle();
  EXPECT_EQ((std::vector<std::string>{"-3308:sub refused"}), host_->Errors());
  EXPECT_EQ(1u, SeenLines::Count("onAddUpStream -3308, msg:sub refused type:7"));
  EXPECT_EQ(1u, SeenLines::Count("onRemoveUpStream 0, msg: type:7"));
}

TEST_F(UpstreamTest, SmallStreamSwitchClampsTheSharedRecord) {
  // The record is shared with the room object, and the clamp from 60 to 30 is written into it
  // before the call returns. That is why the caller's copy is checked ahead of settle().
  auto param = std::make_shared<KIVOVideoEncParam>();
  param->videoResolution = 104;
  param->resMode = 1;
  param->videoFps = 60;
  param->videoBitrate = 150;
  param->minVideoBitrate = 50;
  onQueue([&] { cloud_->_smallVideoSize = KIVOSize{320, 180}; });
  EXPECT_EQ(0, cloud_->enableEncSmallVideoStream(true, param));
  EXPECT_EQ(30u, param->videoFps);  // the host sees the clamp
  settle();
  settleCapture(*cloud_->_capture);
  EXPECT_TRUE(cloud_->_enableSmallVideo);
  EXPECT_EQ(30u, cloud_->_smallVideoEncParam->videoFps);
  EXPECT_EQ(150u, cloud_->_smallVideoEncParam->videoBitrate);
  // The order matters: the stream is added, then its configuration is flushed, then the small
  // stream is switched on.
  EXPECT_EQ((std::vector<std::string>{"Add(3)", "Flush(3)", "Small(1)"}), core_->Calls());
  EXPECT_EQ((_KIVOEncodeConfigParam{150, 30, 320, 180, 1, 50, false, false}),
            core_->Config(KivoStreamTypeSmallVideo));
  EXPECT_TRUE(cloud_->_capture->smallVideoEnabled());
  EXPECT_EQ(30, cloud_->_capture->smallVideoFps());
  EXPECT_EQ(320, cloud_->_capture->smallVideoWidth());

  // The big stream at the smallest resolution: refused, nothing changes.
  core_->Clear();
  onQueue([&] { cloud_->_config->videoResolution = 1; });
  // Raised above the limit again so that a clamp would show. The refused call has to leave it at
  // 60, because the resolution check comes before any change to the record.
  param->videoFps = 60;
  EXPECT_EQ(-1, cloud_->enableEncSmallVideoStream(false, param));
  EXPECT_EQ(60u, param->videoFps);
  settle();
  EXPECT_TRUE(cloud_->_enableSmallVideo);
  EXPECT_TRUE(core_->Calls().empty());
  EXPECT_EQ(-1, cloud_->enableEncSmallVideoStream(true, nullptr));
}

// Host type 1 asks the core for stream 3. Repeating the same type sends nothing new, and a user id
// that is not in the room is ignored, so four calls leave two requests.
TEST_F(UpstreamTest, RemoteStreamTypes) {
  auto user = std::make_shared<KIVOUserInfo>();
  user->userId = "bob";
  user->tinyId = 77;
  onQueue([&] { cloud_->_roomInfo->addUser(user, std::string("bob")); });
  cloud_->setRemoteVideoStreamType("bob", 1);
  cloud_->setRemoteVideoStreamType("bob", 1);
  cloud_->setRemoteVideoStreamType("bob", 2);  // the sub stream asks for the big one
  cloud_->setRemoteVideoStreamType("nobody", 1);
  settle();
  EXPECT_EQ((std::vector<std::string>{"Down(77,3,0)", "Down(77,2,0)"}), core_->Calls());
  EXPECT_EQ(2, user->streamType);

  // The preferred type is stored in the core's numbering: host value 1 becomes 3 and 0 becomes 2.
  cloud_->setPriorRemoteVideoStreamType(1);
  settle();
  EXPECT_EQ(3, cloud_->_remotePriorStreamType);
  cloud_->setPriorRemoteVideoStreamType(0);
  settle();
  EXPECT_EQ(2, cloud_->_remotePriorStreamType);
}

// The manager is made on first use, so four threads race for the first call and must all get the
// same object. Each writes its own slot of the array, which needs no lock because the slots are
// read after the joins.
TEST_F(UpstreamTest, DeviceManagerIsMadeOnceAcrossThreads) {
  std::shared_ptr<ZVDeviceManager> seen[4];
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = cloud_->deviceManager(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(nullptr, seen[0]);
  for (const auto& m : seen) EXPECT_EQ(seen[0], m);
  EXPECT_EQ(seen[0], cloud_->getDeviceManager());
  // The manager works on the room object's own capture controller, so device changes made through
  // it act on the stream being published.
  EXPECT_EQ(cloud_->_capture, seen[0]->capture());
  EXPECT_NE(nullptr, seen[0]->audioEngine());
}

TEST(SDKVersion, IsTheLibraryVersionText) {
  // Wrapped in std::string so that the texts are compared and not the pointers.
  EXPECT_EQ(std::string(zvf_get_sdk_version()), KIVOCloud::getSDKVersion());
}

}  // namespace
}  // namespace kivo::api
