// The local stream controller's QoS setters, which steer its encoders, and
// the stop of a host-fed capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_frame.h"
#include "pipeline/zv_sample_buffer.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "video/capture/zvc_camera_capturer.h"
#include "video/codec/zvc_video_encoder.h"

namespace zvmorvik {
namespace {

using Calls = std::vector<std::string>;

class CaptureQosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audio::AudioEngine::GetInstance()->ResetForTesting();
    controller = ZVCCaptureAndEnc::initWithStreamType(2);
    controller->setVideoEncoderForTesting(big, small);
  }
  void TearDown() override {
    // Stop the camera and let a picture in flight finish before letting go:
    // otherwise the camera's thread may hold the last reference and tear the
    // controller down while the process already exits.
    controller->stopVideoCapture();
    FlushCameraQueue();
    controller.reset();
    audio::AudioEngine::GetInstance()->ResetForTesting();
  }
  void FlushCameraQueue() {
    controller->cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {});
  }
  // The encoder calls made since the last look.
  static Calls Take(const std::shared_ptr<ZVCVideoEncoder>& encoder, size_t* seen) {
    Calls all = encoder->callsForTesting();
    Calls fresh(all.begin() + static_cast<std::ptrdiff_t>(*seen), all.end());
    *seen = all.size();
    return fresh;
  }

  std::shared_ptr<ZVCVideoEncoder> big = ZVCVideoEncoder::encoder(1);
  std::shared_ptr<ZVCVideoEncoder> small = ZVCVideoEncoder::encoder(1);
  std::shared_ptr<ZVCCaptureAndEnc> controller;
};

TEST_F(CaptureQosTest, VideoDecisionsReachTheEncoderOfTheirStreamOnly) {
  struct Case {
    uint32_t streamType;
    Calls big;
    Calls small;
  };
  const Case cases[] = {
      {2, {"setEncodeFps(20)", "setBitrateFromQos(700,900)"}, {}},
      {3, {}, {"setEncodeFps(20)", "setBitrateFromQos(700,900)"}},
      {7, {}, {}},  // the sub stream has its own controller
      {1, {}, {}},
  };
  size_t bigSeen = 0, smallSeen = 0;
  for (const Case& c : cases) {
    // The size equals the current one (0 x 0), so the big stream keeps it.
    controller->setVideoQosWithFps(20, 4, 700, 900, 0, 0, c.streamType);
    FlushCameraQueue();
    EXPECT_EQ(c.big, Take(big, &bigSeen)) << c.streamType;
    EXPECT_EQ(c.small, Take(small, &smallSeen)) << c.streamType;
  }
  EXPECT_EQ(0, controller->videoEncodeGop());  // the GOP is not applied
}

TEST_F(CaptureQosTest, ANewBigStreamSizeBecomesTheEncodeSizeOnce) {
  controller->setVideoQosWithFps(15, 2, 500, 600, 640, 368, 2);
  FlushCameraQueue();
  EXPECT_EQ(640, controller->videoWidth());
  EXPECT_EQ(368, controller->videoHeight());
  Calls calls = big->callsForTesting();
  const auto restarts = std::count(calls.begin(), calls.end(), "stop()");
  EXPECT_EQ(1, restarts);
  // The same size again restarts nothing; a small-stream size is not ours.
  controller->setVideoQosWithFps(15, 2, 450, 600, 640, 368, 2);
  controller->setVideoQosWithFps(15, 2, 100, 600, 320, 180, 3);
  FlushCameraQueue();
  calls = big->callsForTesting();
  EXPECT_EQ(restarts, std::count(calls.begin(), calls.end(), "stop()"));
  EXPECT_EQ(640, controller->videoWidth());
  EXPECT_EQ("setBitrateFromQos(450,600)", calls.back());
}

TEST_F(CaptureQosTest, KeyFrameIntervalAndNearestReferenceGoToTheBigEncoder) {
  controller->setVideoQosWithIDRFps(4);
  controller->enableNearestRPS(2);
  EXPECT_EQ(4, controller->idrFps());
  EXPECT_EQ((Calls{"setEncodeIdrFpsFromQos(4)", "enableNearestRPS(2)"}), big->callsForTesting());
  EXPECT_TRUE(small->callsForTesting().empty());

  // Without encoders the interval is kept for the next start.
  auto bare = ZVCCaptureAndEnc::initWithStreamType(7);
  bare->setVideoQosWithIDRFps(3);
  bare->enableNearestRPS(1);
  EXPECT_EQ(3, bare->idrFps());
}

// The sub stream (screen share) has a controller of its own, which the room
// hands the sub stream's decisions with stream type 7: they steer its
// encoder as the big stream's steer the main one's.
TEST(CaptureQosSubStreamTest, SubStreamDecisionsReachTheSubControllersEncoder) {
  audio::AudioEngine::GetInstance()->ResetForTesting();
  auto sub = ZVCCaptureAndEnc::initWithStreamType(7);
  auto big = ZVCVideoEncoder::encoder(1);
  auto small = ZVCVideoEncoder::encoder(1);
  sub->setVideoEncoderForTesting(big, small);
  sub->setVideoQosWithFps(10, 4, 350, 500, 0, 0, 7);
  sub->cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {});
  EXPECT_EQ((Calls{"setEncodeFps(10)", "setBitrateFromQos(350,500)"}), big->callsForTesting());
  EXPECT_TRUE(small->callsForTesting().empty());
  sub->stopVideoCapture();
  sub->cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {});
  sub.reset();
  audio::AudioEngine::GetInstance()->ResetForTesting();
}

// An encoder started again (after a size change the estimate asked for, an
// error, a switch of encoder kind) sends at the estimate's last decision,
// not at the host's bitrate the estimate may be far under, until the host
// sets a new bitrate; likewise for the small stream.
TEST_F(CaptureQosTest, ARestartedEncoderKeepsTheLastDecisionUntilTheHostSetsABitrate) {
  // The calls of the last start, from the bitrate it set on.
  auto startCalls = [](const std::shared_ptr<ZVCVideoEncoder>& encoder, size_t* seen) {
    const Calls fresh = Take(encoder, seen);
    auto start = std::find(fresh.rbegin(), fresh.rend(), "startWith()");
    auto set = std::find_if(start, fresh.rend(), [](const std::string& c) { return c.rfind("setBitrate(", 0) == 0; });
    return set == fresh.rend() ? fresh : Calls(std::prev(set.base()), fresh.end());
  };
  controller->setVideoSize(320, 180);
  controller->setVideoFPS(15);
  controller->setVideoEncodeGop(2);
  controller->setVideoBitrate(1200);
  controller->enableSmallVideo(true, 160, 90, 200, 15);
  controller->startPush();
  size_t bigSeen = 0, smallSeen = 0;
  // Starts both encoders, after a restart when asked; the calls of each start.
  auto start = [&](bool restart) {
    if (restart) controller->restartEncoder();
    FlushCameraQueue();
    Take(big, &bigSeen);
    Take(small, &smallSeen);
    controller->startEncoder();
    controller->startSmallVideoEncoder();
    return std::make_pair(startCalls(big, &bigSeen), startCalls(small, &smallSeen));
  };
  auto calls = start(false);
  EXPECT_EQ((Calls{"setBitrate(1200)", "startWith()", "setEncodeIdrFpsFromQos(15)"}), calls.first);
  EXPECT_EQ((Calls{"setBitrate(200)", "startWith()"}), calls.second);

  // The estimate lowers both streams and asks the big one for a new size,
  // which restarts the encoders; then an error restarts them again.
  controller->setVideoQosWithFps(12, 2, 300, 400, 0, 0, 3);
  controller->setVideoQosWithFps(12, 2, 400, 500, 240, 136, 2);
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted" : "new size");
    calls = start(restart);
    EXPECT_EQ((Calls{"setBitrate(400)", "startWith()", "setEncodeIdrFpsFromQos(15)", "setEncodeFps(12)"}),
              calls.first);
    EXPECT_EQ((Calls{"setBitrate(300)", "startWith()", "setEncodeFps(12)"}), calls.second);
  }

  // The host's new bitrates hold from the next start on.
  controller->setVideoBitrate(800);
  controller->enableSmallVideo(true, 160, 90, 150, 15);
  calls = start(true);
  EXPECT_EQ((Calls{"setBitrate(800)", "startWith()", "setEncodeIdrFpsFromQos(15)"}), calls.first);
  EXPECT_EQ((Calls{"setBitrate(150)", "startWith()"}), calls.second);
}

ZVSampleBuffer Pcm(size_t bytes) {
  ZVSampleBuffer b;
  ZVAudioStreamBasicDescription d;
  d.mSampleRate = 48000;
  d.mChannelsPerFrame = 1;
  d.mBitsPerChannel = 16;
  b.description = d;
  b.bytes = std::vector<uint8_t>(bytes, 5);
  return b;
}

TEST_F(CaptureQosTest, StoppingCustomCaptureFreesTheAudioBufferAndClearsTheMark) {
  std::vector<size_t> sent;
  controller->setCustomPCMReceiverForTesting([&](AudioFrame* f) { sent.push_back(static_cast<size_t>(f->length)); });
  controller->setEnableCustomAudioCapture(true);
  controller->createCustomAudioBuffer();
  controller->startVideoCapture();
  ASSERT_TRUE(controller->hasCapture());
  controller->sendAudioSampleBuffer(Pcm(1000));
  ASSERT_EQ(1000u, controller->customAudioBufferOffset());

  controller->stopCustomCapture();
  EXPECT_FALSE(controller->hasCapture());
  EXPECT_EQ(0u, controller->customAudioBufferOffset());
  // No buffer is left: later host audio is dropped, not accumulated.
  controller->sendAudioSampleBuffer(Pcm(3000));
  EXPECT_EQ(0u, controller->customAudioBufferOffset());
  EXPECT_TRUE(sent.empty());
  controller->stopCustomCapture();  // a second stop is harmless
}

TEST_F(CaptureQosTest, StoppingCustomCaptureKeepsTheBufferOfNonCustomAudio) {
  controller->createCustomAudioBuffer();
  controller->sendAudioSampleBuffer(Pcm(1000));
  controller->stopCustomCapture();
  EXPECT_EQ(1000u, controller->customAudioBufferOffset());
}

}  // namespace
}  // namespace zvmorvik
