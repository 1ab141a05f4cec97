// Screen capture, local recording and the speed test of the room object:
// the start rules, the records a stop writes, the recorder's reports and the
// signature kept out of the log.
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/kivo_cloud_screen_test_host.h"
#include "api/kivo_config.h"
#include "platform/media/core_video.h"
#include "platform/media/core_media.h"
#include "api/kivo_util.h"
#include "audio/engine/audio_frame.h"
#include "api/kivo_cloud_test_fixture.h"
#include "support/test_signals.h"
#include "base/event/zvc_event_recorder.h"
#include "pipeline/zvc_media_recorder.h"
#include "platform/darwin_notify.h"
#include "platform/screen_recorder.h"
#include "telemetry/key_point_report.h"

namespace kivo::api {
namespace {

using kivo::test::WaitUntil;
constexpr auto kWait = std::chrono::seconds(30);

// The local user's events of one id: (param1, stream type), in order.
class EventsOf : public zvmorvik::ZVIEventRecorderDelegate {
 public:
  explicit EventsOf(uint32_t id) : id_(id) {}
  // Keeps the messages of one id and ignores the rest. The lock lets a test read the list while
  // the recorder delivers from another thread.
  void onEventMsg(zvmorvik::ZVCEventMsg msg) override {
    if (msg.event_id() != id_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.emplace_back(msg.uint32_param1(), msg.video_stream_type());
  }
  std::vector<std::pair<uint32_t, uint32_t>> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  const uint32_t id_;
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, uint32_t>> seen_;
};

// The tests call the room object's public methods or its capture hooks, let the queues drain with
// settle, and then compare the host's strings, the core's calls and the telemetry. The listener
// for event 4006 is in place from SetUp on, so it also sees the record of a stop that had no
// start.
class CloudScreenTest : public CloudTestFixture {
 protected:
  void SetUp() override {
    // The base comes first: the lines below already use its cloud_ and directory.
    CloudTestFixture::SetUp();
    platform::ZVDarwinNotifyCenter::SetFolder(dir_.path() + "/n");
    cloud_->setDelegateValue(screenHost_);
    zvmorvik::ZVCKeyPointReportModule::getInstance()->clearForTesting();
    zvmorvik::ZVCEventRecorder::getInstance()->addEventListener("18446744073709551615", stops_);
  }
  void TearDown() override {
    // The listener goes before the clean-up stop below, because a stop writes its event even when
    // no capture runs.
    zvmorvik::ZVCEventRecorder::getInstance()->removeEventListener("18446744073709551615", stops_);
    cloud_->stopScreenCapture();
    // The stop does its work on the queues. Letting it finish here keeps its steps from running
    // into the base fixture's teardown.
    settle();
    CloudTestFixture::TearDown();
    platform::ZVDarwinNotifyCenter::SetFolder("");
  }
  // Gives the last value reported for the screen key point: 1 after a start and 0 after a stop. 99
  // stands for no report at all, so a missing record cannot pass for a stop.
  static uint64_t screenKeyPoint() {
    auto fields = zvmorvik::ZVCKeyPointReportModule::getInstance()->fieldsForTesting();
    auto it = fields.localQuality.find({40046, 2});
    return it == fields.localQuality.end() ? 99 : it->second;
  }
  static std::shared_ptr<KIVOVideoEncParam> encParams() {
    auto p = std::make_shared<KIVOVideoEncParam>();
    p->videoResolution = 108;
    return p;
  }

  std::shared_ptr<ScreenHost> screenHost_ = std::make_shared<ScreenHost>();
  std::shared_ptr<EventsOf> stops_ = std::make_shared<EventsOf>(4006);
};

TEST_F(CloudScreenTest, MainStreamStartWhileCameraRunsWarnsAndStartsNothing) {
  // The two passes cover the two ways the main stream can be taken: the camera preview, then
  // custom pictures. Both flags are written in each pass, so exactly one is on.
  for (int which = 0; which < 2; ++which) {
    onQueue([&] {
      cloud_->_startedPreview = which == 0;
      cloud_->_enableCustomVideoCapture = which == 1;
    });
    cloud_->startScreenCaptureInApp(encParams());
    settle();
    EXPECT_FALSE(cloud_->_startedScreenCapture) << which;
  }
  // One warning from each pass. The same text is used for custom pictures as for the camera.
  EXPECT_EQ(screenHost_->CountPrefix("warning:4000:Capture is occupied by camera"), 2u);
  EXPECT_FALSE(cloud_->_capture->isScreenRecordLaunching());
}

TEST_F(CloudScreenTest, SubStreamStartTwiceIsRefusedUntilStopped) {
  platform::ZVScreenRecorder::sharedRecorder().setAvailable(false);  // no frames needed here
  cloud_->startScreenCaptureInApp(2, encParams());
  settle();
  EXPECT_TRUE(cloud_->_startedScreenCapture);
  EXPECT_EQ(cloud_->_screenCaptureStreamType, 2);
  // The launch flag follows the start request and not the arrival of frames, so it is set even
  // with the recorder unavailable. The request must reach the sub stream's capture and leave the
  // main one alone.
  EXPECT_TRUE(cloud_->_subStreamCapture->isScreenRecordLaunching());
  EXPECT_FALSE(cloud_->_capture->isScreenRecordLaunching());
  EXPECT_EQ(screenKeyPoint(), 1u);

  // The second start is refused with a log line and no change of state. The count of that line
  // stays 1 to the end, which shows that the start after the stop was accepted.
  cloud_->startScreenCaptureInApp(2, encParams());
  settle();
  EXPECT_EQ(Lines::Count("startScreenCapture error when sub custom video capture is running"), 1u);

  EXPECT_EQ(cloud_->stopScreenCapture(), 0);
  settle();
  EXPECT_FALSE(cloud_->_startedScreenCapture);
  EXPECT_FALSE(cloud_->_subStreamCapture->isScreenRecordLaunching());
  EXPECT_EQ(core_->Calls().back(), "Remove(7)");

  cloud_->startScreenCaptureInApp(2, encParams());
  settle();
  EXPECT_TRUE(cloud_->_startedScreenCapture);
  EXPECT_EQ(Lines::Count("startScreenCapture error when sub custom video capture is running"), 1u);
}

TEST_F(CloudScreenTest, StartAppliesTheEncoderParamsAndPublishesTheStreamItFeeds) {
  platform::ZVScreenRecorder::sharedRecorder().setAvailable(false);
  // Stream type 2 publishes stream 7 alone. Type 0 publishes stream 2, and 3 as well when small
  // video is on. The stop of the main stream removes 2 and 3 in either case, so the small stream
  // cannot stay behind if the setting changed during the capture.
  struct Case {
    int64_t streamType;
    bool smallVideo;
    std::vector<std::string> added, removed;
  };
  const Case cases[] = {{2, false, {"Add(7)"}, {"Remove(7)"}},
                        {0, false, {"Add(2)"}, {"Remove(2)", "Remove(3)"}},
                        {0, true, {"Add(2)", "Add(3)"}, {"Remove(2)", "Remove(3)"}}};
  for (const Case& c : cases) {
    onQueue([&] { cloud_->_enableSmallVideo = c.smallVideo; });
    // Cleared before the start and again before the stop, so each comparison covers the calls of
    // that one step, in order.
    core_->Clear();
    auto params = encParams();
    params->videoBitrate = 777;
    params->minVideoBitrate = 111;
    cloud_->startScreenCaptureInApp(c.streamType, params);
    settle();
    settle();  // the main stream's settings take a second turn of the queue
    // The parameters must land in the config of the stream being fed, and the other stream's
    // bitrate must stay clear of them.
    const auto& config = c.streamType == 2 ? cloud_->_subStreamConfig : cloud_->_config;
    const auto& other = c.streamType == 2 ? cloud_->_config : cloud_->_subStreamConfig;
    EXPECT_EQ(config->videoBitrate, 777) << c.streamType;
    EXPECT_EQ(config->minVideoBitrate, 111) << c.streamType;
    EXPECT_NE(other->videoBitrate, 777) << c.streamType;
    EXPECT_EQ(core_->Calls(), c.added) << c.streamType << c.smallVideo;
    core_->Clear();
    EXPECT_EQ(cloud_->stopScreenCapture(), 0);
    settle();
    EXPECT_EQ(core_->Calls(), c.removed) << c.streamType << c.smallVideo;
    // Takes the 777 out again. Otherwise the sub stream's value from the first case would fail the
    // check on the other config in the second case.
    onQueue([&] { config->videoBitrate = 0; });
  }
}

TEST_F(CloudScreenTest, StopWhenIdleReturnsZeroAndStillWritesItsRecords) {
  // With nothing running the stop still succeeds, reports 0 for the key point and writes one
  // event. Pause and resume return 0 when idle too.
  EXPECT_EQ(cloud_->stopScreenCapture(), 0);
  settle();
  EXPECT_EQ(screenKeyPoint(), 0u);
  EXPECT_EQ(stops_->Seen(), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 2}}));
  EXPECT_EQ(cloud_->pauseScreenCapture(), 0);
  EXPECT_EQ(cloud_->resumeScreenCapture(), 0);
}

TEST_F(CloudScreenTest, AudienceStartWarnsAndGoesOn) {
  platform::ZVScreenRecorder::sharedRecorder().setAvailable(false);
  onQueue([&] { cloud_->currentRole = 21; });
  // Null parameters are accepted and the start goes ahead. The role brings a warning and a log
  // line but does not block the capture: the flag and the launch below are both set.
  cloud_->startScreenCaptureInApp(nullptr);
  settle();
  EXPECT_EQ(screenHost_->CountPrefix("warning:6001:ignore video upload for role audience"), 1u);
  EXPECT_EQ(Lines::Count("startScreenCapture, ignore upload for role audience."), 1u);
  EXPECT_TRUE(cloud_->_startedScreenCapture);
  EXPECT_TRUE(cloud_->_capture->isScreenRecordLaunching());
}

TEST_F(CloudScreenTest, ControllerReportsReachTheHostAndMoveTheRunningFlag) {
  // Each step: the event, then the flag as it stands once the delegate
  // queue has run the event.
  const std::vector<std::pair<std::function<void()>, bool>> steps = {
      {[&] { cloud_->onScreenShareStart(); }, true},
      {[&] { cloud_->onScreenSharePause(0); }, false},
      {[&] { cloud_->onScreenShareResume(1); }, true},
      {[&] { cloud_->onScreenShareStop(0); }, false},
  };
  for (const auto& [event, running] : steps) {
    event();
    // The flag moves when the delegate queue runs the event, so reading it straight after the call
    // could still give the old value.
    settle();
    EXPECT_EQ(running, cloud_->_isScreenCapturing.load());
  }
  EXPECT_EQ(screenHost_->Screen(), (std::vector<std::string>{"started", "paused:0", "resumed:1", "stopped:0"}));
  for (const char* line : {"onScreenShareStart", "onScreenSharePause: 0", "onScreenShareResume: 1",
                           "onScreenShareStop: 0"}) {
    EXPECT_EQ(1u, Lines::Count(line)) << line;
  }
}

// The extension finishes (one stop), then the host calls stopScreenCapture
// (the controller stops again): the host hears one stop; a stop with no
// start before it is not passed on.
TEST_F(CloudScreenTest, TheHostHearsOneStopPerStart) {
  // No start came before this stop, so it is swallowed. If it were not, the list below would begin
  // with "stopped:0".
  cloud_->onScreenShareStop(0);
  cloud_->onScreenShareStart();
  cloud_->onScreenShareStop(0);
  // The second stop of the same capture is dropped although its reason differs; the host keeps the
  // first reason, 0.
  cloud_->onScreenShareStop(1);
  settle();
  EXPECT_EQ(screenHost_->Screen(), (std::vector<std::string>{"started", "stopped:0"}));
  EXPECT_FALSE(cloud_->_isScreenCapturing.load());
}

TEST_F(CloudScreenTest, SecondRecordingReportsBusyAndBadPathLeavesNoRecorder) {
  auto params = std::make_shared<KIVOLocalRecordingParams>();
  params->filePath = dir_.file("local.mp4");
  cloud_->startLocalRecording(params);
  settle();
  // The recorder reports its begin asynchronously, so the second start has to wait until the first
  // has really begun.
  ASSERT_TRUE(WaitUntil([&] { return screenHost_->CountPrefix("recordBegin:0:") == 1; }, kWait));
  ASSERT_TRUE(cloud_->_mediaRecorder);
  // The busy answer is a begin report with -1 and the requested path. The recording already
  // running is not touched, which is why the stop below still has something to end.
  cloud_->startLocalRecording(params);
  settle();
  EXPECT_EQ(screenHost_->LastWithPrefix("recordBegin:"), "recordBegin:-1:" + dir_.file("local.mp4"));
  EXPECT_EQ(Lines::Count("Recording is already started."), 1u);

  cloud_->stopLocalRecording();
  // The recorder slot belongs to the engine queue: read it there.
  ASSERT_TRUE(WaitUntil([&] {
    settle();
    bool stopped = false;
    onQueue([&] { stopped = cloud_->_mediaRecorder == nullptr; });
    return stopped;
  }, kWait));

  auto empty = std::make_shared<KIVOLocalRecordingParams>();
  // An empty path is answered with -2 and an empty path, so the expected string ends in a colon.
  // No recorder may be left in the slot, or the next start would be refused as busy.
  empty->filePath = "";
  cloud_->startLocalRecording(empty);
  settle();
  EXPECT_EQ(screenHost_->LastWithPrefix("recordBegin:"), "recordBegin:-2:");
  EXPECT_EQ(cloud_->_mediaRecorder, nullptr);
}

// An NV12 picture of the given size presented at `ptsMs`.
platform::CMSampleBufferRef Picture(const KIVOSize& size, int64_t ptsMs) {
  using namespace platform;
  CVPixelBufferAttributes attrs;
  attrs.width = static_cast<int>(size.width);
  attrs.height = static_cast<int>(size.height);
  attrs.pixelFormat = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
  CVPixelBufferRef pixels;
  if (CVPixelBufferCreate(attrs, &pixels) != kCVReturnSuccess) return nullptr;
  CMVideoFormatDescriptionRef format;
  if (CMVideoFormatDescriptionCreateForImageBuffer(pixels, &format) != 0) return nullptr;
  // The picture lasts 1/15 s and is shown at ptsMs / 1000 s, so 500 gives 0.5 s. The invalid
  // decode time says that there is none apart from the presentation time.
  CMSampleTimingInfo timing{CMTimeMake(1, 15), CMTimeMake(ptsMs, 1000), kCMTimeInvalid};
  CMSampleBufferRef sample;
  if (CMSampleBufferCreateForImageBuffer(pixels, true, format, &timing, &sample) != 0) return nullptr;
  return sample;
}

TEST_F(CloudScreenTest, RecordingHooksTakeTheMainStreamsFramesAndStopWhenTheEncodeSizeChanges) {
  // The camera runs: its pictures are what the hooks get below.
  onQueue([&] { cloud_->_startedPreview = true; });
  auto params = std::make_shared<KIVOLocalRecordingParams>();
  params->filePath = dir_.file("hooks.mp4");
  params->recordType = 2;
  cloud_->startLocalRecording(params);
  settle();
  ASSERT_TRUE(WaitUntil([&] { return screenHost_->CountPrefix("recordBegin:0:") == 1; }, kWait));
  ASSERT_TRUE(cloud_->_recordHooksOn.load());
  // A reference of the test's own keeps the recorder and its offsets readable whatever the engine
  // queue does with the slot.
  std::shared_ptr<zvmorvik::ZVCMediaRecorder> recorder = cloud_->_mediaRecorder;
  ASSERT_TRUE(recorder);
  KIVOSize size;
  // The pictures must have exactly the size the config encodes at, because a mismatch ends the
  // recording. The size is worked out on the engine queue, where the config is used.
  onQueue([&] { size = KIVOUtil::videoSizeByResolution(cloud_->_config->videoResolution,
                                                        cloud_->_config->resolutionMode == 1); });
  const platform::CMTime zero = platform::CMTimeMake(0, 1);

  // The sub stream's pictures are not recorded.
  cloud_->captureOnPreEncodeVideoFrame(cloud_->_subStreamCapture.get(), Picture(size, 500));
  settle();
  EXPECT_EQ(0, platform::CMTimeCompare(recorder->videoTimeOffset, zero));

  // The main stream's first picture and PCM set the two time bases.
  cloud_->captureOnPreEncodeVideoFrame(cloud_->_capture.get(), Picture(size, 500));
  // 960 samples of two bytes each, which is 20 ms of mono silence at 48 kHz. The content does not
  // matter here, just the timestamp.
  std::vector<uint8_t> pcm(960 * 2, 0);
  zvmorvik::AudioFrame frame(pcm.data(), static_cast<int>(pcm.size()));
  frame.sample_rate = 48000;
  frame.channels = 1;
  frame.timestamp_ms = 2000;
  cloud_->captureOnPreEncodeAudioFrame(cloud_->_capture.get(), &frame);
  settle();
  // Pictures and PCM come with unrelated clocks, so each keeps the time of its own first item as
  // its base: 500 ms for video and 2000 ms for audio.
  EXPECT_EQ(0, platform::CMTimeCompare(recorder->videoTimeOffset, platform::CMTimeMake(500, 1000)));
  EXPECT_EQ(0, platform::CMTimeCompare(recorder->audioTimeOffset, platform::CMTimeMake(2000, 1000)));
  EXPECT_TRUE(cloud_->_mediaRecorder);

  // A new encode resolution no longer matches the file: the recording stops
  // as abnormal and the hooks switch off.
  onQueue([&] { cloud_->_config->videoResolution += 1; });
  cloud_->captureOnPreEncodeVideoFrame(cloud_->_capture.get(), Picture(size, 600));
  // The recorder slot belongs to the engine queue: read it there.
  ASSERT_TRUE(WaitUntil([&] {
    settle();
    bool stopped = false;
    onQueue([&] { stopped = cloud_->_mediaRecorder == nullptr; });
    return stopped;
  }, kWait));
  // The hooks must be off once the slot is empty, or later frames would still be routed to a
  // recording that has ended.
  EXPECT_FALSE(cloud_->_recordHooksOn.load());
  EXPECT_TRUE(WaitUntil([&] { return screenHost_->CountPrefix("recordComplete:-2:") == 1; }, kWait));
  onQueue([&] { cloud_->_startedPreview = false; });
}

// An audio-only call (no camera, no custom pictures, no screen of the app)
// records with the default type: the file holds the audio, and the host
// hears success only with that file.
TEST_F(CloudScreenTest, DefaultRecordingWithoutAPictureSourceRecordsTheAudio) {
  auto params = std::make_shared<KIVOLocalRecordingParams>();
  params->filePath = dir_.file("voice.mp4");
  // Pins the default type, which the rest of the test depends on: 2 is what was asked for, and the
  // recorder must end up with 0 because there is no picture source.
  ASSERT_EQ(params->recordType, 2u);
  cloud_->startLocalRecording(params);
  settle();
  ASSERT_TRUE(WaitUntil([&] { return screenHost_->CountPrefix("recordBegin:0:") == 1; }, kWait));
  std::shared_ptr<zvmorvik::ZVCMediaRecorder> recorder = cloud_->_mediaRecorder;
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(recorder->currentParams().has_value());
  EXPECT_EQ(recorder->currentParams()->recordType, 0u);
  // The PCM comes in the encoder's format, as the capture hands it over.
  const int rate = recorder->sampleRate;
  const int channels = recorder->channls;
  // These also protect the loop below: a rate or channel count of 0 would make `block` 0, and the
  // loop would never advance.
  ASSERT_GT(rate, 0);
  ASSERT_GT(channels, 0);
  auto tone = kivo::test::MakeTone(rate, 1000, 1.0, -12, channels);
  // Counts samples over all channels. At 48000 Hz with two channels it is 480 * 2 = 960.
  const size_t block = static_cast<size_t>(rate / 100 * channels);  // 10 ms
  // Feeds whole blocks and leaves out a shorter rest at the end of the tone.
  for (size_t at = 0; at + block <= tone.size(); at += block) {
    // The length is in bytes, two for each 16-bit sample.
    zvmorvik::AudioFrame frame(reinterpret_cast<uint8_t*>(tone.data() + at), static_cast<int>(block * 2));
    frame.sample_rate = static_cast<uint32_t>(rate);
    frame.channels = static_cast<uint32_t>(channels);
    // The block index times 10 ms, on a start of 5000: the third block has at / block = 2 and gets
    // 5020. The start is not 0, as with a capture clock that was already running.
    frame.timestamp_ms = static_cast<uint32_t>(5000 + at / block * 10);
    cloud_->captureOnPreEncodeAudioFrame(cloud_->_capture.get(), &frame);
  }
  settle();
  cloud_->stopLocalRecording();
  ASSERT_TRUE(WaitUntil([&] { return screenHost_->CountPrefix("recordComplete:") == 1; }, kWait));
  EXPECT_EQ(screenHost_->LastWithPrefix("recordComplete:"), "recordComplete:0:" + dir_.file("voice.mp4"));
  std::error_code ec;
  EXPECT_GT(std::filesystem::file_size(dir_.file("voice.mp4"), ec), 4000u);
}

// A recording that got nothing completes with -3 and no path.
TEST_F(CloudScreenTest, RecordingThatGotNothingCompletesWithAnErrorAndNoPath) {
  auto params = std::make_shared<KIVOLocalRecordingParams>();
  params->filePath = dir_.file("none.mp4");
  // With type 1 and no picture fed in, the file never gets any content. The begin still reports 0,
  // so the failure can show only in the completion.
  params->recordType = 1;
  cloud_->startLocalRecording(params);
  settle();
  ASSERT_TRUE(WaitUntil([&] { return screenHost_->CountPrefix("recordBegin:0:") == 1; }, kWait));
  cloud_->stopLocalRecording();
  ASSERT_TRUE(WaitUntil([&] { return screenHost_->CountPrefix("recordComplete:") == 1; }, kWait));
  EXPECT_EQ(screenHost_->LastWithPrefix("recordComplete:"), "recordComplete:-3:");
  // The host gets no path, and nothing may be left on disk under the requested name either.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("none.mp4")));
}

// The encoder's GOP is in seconds; the file's key-frame interval is the
// GOP times the frame rate.
TEST_F(CloudScreenTest, RecordingKeyFrameIntervalIsTheGopTimesTheFrameRate) {
  cloud_->_capture->setVideoFPS(20);
  cloud_->_capture->setVideoEncodeGop(3);
  // The setters may take effect later on another thread. The recorder reads both values when it
  // starts, so the test waits until they can be read back.
  ASSERT_TRUE(WaitUntil([&] { return cloud_->_capture->videoEncodeGop() == 3 && cloud_->_capture->videoFPS() == 20; },
                        kWait));
  auto params = std::make_shared<KIVOLocalRecordingParams>();
  params->filePath = dir_.file("gop.mp4");
  cloud_->startLocalRecording(params);
  settle();
  ASSERT_TRUE(WaitUntil([&] { return screenHost_->CountPrefix("recordBegin:0:") == 1; }, kWait));
  ASSERT_TRUE(cloud_->_mediaRecorder);
  // 3 s at 20 frames per second make 60 frames between key frames. Passing the GOP through
  // unchanged would give 3.
  EXPECT_EQ(cloud_->_mediaRecorder->gop, 60);
  cloud_->stopLocalRecording();
  // Waits for the file to be finished, so the recorder is not still writing when the fixture is
  // torn down.
  ASSERT_TRUE(WaitUntil([&] { return screenHost_->CountPrefix("recordComplete:") == 1; }, kWait));
}

TEST_F(CloudScreenTest, SpeedTestNeedsASignatureAndLogsOnlyItsLength) {
  bool called = false;
  // Without a signature the test is refused before the completion is stored, and the completion is
  // not called.
  cloud_->startSpeedTest(1400, "user-a", "", [&](auto, uint32_t, uint32_t) { called = true; });
  settle();
  EXPECT_FALSE(cloud_->_speedTestCompletion);

  const std::string signature = "eJyrVgrxCdYrSy1SslIy0jNQ0gHzM1OK8jNTUoEiJhBRlcyUksSSSsuklEKlWgBjbg3f";
  cloud_->startSpeedTest(1400, "user-a", signature, [&](auto, uint32_t, uint32_t) { called = true; });
  settle();
  EXPECT_TRUE(cloud_->_speedTestCompletion);
  EXPECT_EQ(Lines::Count("userSig length:" + std::to_string(signature.size())), 1u);
  // The whole signature is searched for, so the length found above is the one trace of it that the
  // log may hold.
  EXPECT_EQ(Lines::Count(signature), 0u);
  // Stopping drops the stored completion without calling it. That matters here, since the lambda
  // refers to a local variable of this test.
  cloud_->stopSpeedTest();
  settle();
  EXPECT_FALSE(cloud_->_speedTestCompletion);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace kivo::api
