// The local stream controller's encoding stage: parameter records, the GOP
// and frame indexes, the clock overlay, RPS and QoS switches, key-frame
// requests and real frames through the encoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"
#include "pipeline/media_test_util.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "pipeline/zvc_pusher_util.h"
#include "support/log_lines.h"
#include "support/test_support.h"
#include "video/capture/zvc_camera_capturer.h"
#include "video/codec/zvc_video_encoder.h"

namespace zvmorvik {
namespace {

using namespace kivo::platform;
using kivo::test::WaitUntil;

// Collects encoded packets by shared pointer, not by copy, so a test that changes a packet after
// handing it over also changes the stored one. In these tests stream type 2 is the big stream and
// 3 the small one.
class NalCollector : public ZVICaptureAndEncDelegate {
 public:
  void onEncNAL(const ZVSNALPacketPtr& packet) override {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(packet);
  }
  void onScreenSharePause(int32_t) override { ++pauses; }
  void onScreenShareResume(int32_t) override { ++resumes; }
  std::vector<ZVSNALPacketPtr> Packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  // Counts on a snapshot, so the lock is not held during the scan and delivery can go on.
  size_t Count(uint32_t streamType) {
    auto all = Packets();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](auto& p) { return p->streamType == streamType; }));
  }
  // Atomic because these two callbacks do not take the mutex.
  std::atomic<int> pauses{0}, resumes{0};

 private:
  std::mutex mutex_;
  std::vector<ZVSNALPacketPtr> packets_;
};

using LogCapture = kivo::test::ScopedLogLines;

class CaptureVideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    controller = ZVCCaptureAndEnc::initWithStreamType(2);
    controller->setID("video-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    nals = std::make_shared<NalCollector>();
    controller->setDelegate(nals);
  }
  void TearDown() override { controller.reset(); }
  // Returns after the tasks already on the camera queue have run, as the empty task is executed
  // synchronously behind them.
  void Flush() { controller->cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {}); }
  // Sets size, 15 fps, a GOP of 2 and a bitrate of 400, then flushes, so an encoder started next
  // is built from these values.
  void Configure(double w, double h) {
    controller->setVideoSize(w, h);
    controller->setVideoFPS(15);
    controller->setVideoEncodeGop(2);
    controller->setVideoBitrate(400);
    Flush();
  }
  // The colour depends on x alone, so a decoded picture can be checked at any row.
  CMSampleBufferRef Frame(int w, int h, int64_t ptsMs) {
    return testing::Wrap(testing::MakeNv12(w, h, [&](int x, int) { return testing::ColourBar(x, w); }), ptsMs);
  }

  std::shared_ptr<ZVCCaptureAndEnc> controller;
  std::shared_ptr<NalCollector> nals;
};

TEST_F(CaptureVideoTest, GopIndexSkipsOneOnStartAndWrapsWithinOneTo255) {
  Configure(320, 240);
  controller->startPush();
  // This index is static and shared by all controllers, so tests set it right before the step they
  // check and do not rely on its earlier value.
  ZVCCaptureAndEnc::setLastEncodedGopIndex(254);
  controller->setLastEncodedFrameIndex(100);
  controller->startEncoder();
  // A start advances the GOP index by two: 254 + 2 is 256, which wraps to 1. The frame index
  // advances by 20, from 100 to 120.
  EXPECT_EQ(controller->lastEncoderParamForTesting(false).firstGopIndex, 1u);
  EXPECT_EQ(controller->lastEncoderParamForTesting(false).firstFrameIndex, 120u);
  controller->restartEncoder();
  Flush();
  ZVCCaptureAndEnc::setLastEncodedGopIndex(200);
  controller->startEncoder();
  // Away from the limit there is no wrap: 200 + 2 is 202. The frame index goes from 120 to 140, so
  // the restart in between added nothing of its own.
  EXPECT_EQ(controller->lastEncoderParamForTesting(false).firstGopIndex, 202u);
  EXPECT_EQ(controller->lastEncodedFrameIndex(), 140);

  // A pause frame advances by one: 254 -> 255.
  controller->setEnableBlackStreamNal(false);
  ZVCCaptureAndEnc::setLastEncodedGopIndex(254);
  controller->sendBlackStreamNAL();
  ASSERT_FALSE(nals->Packets().empty());
  EXPECT_EQ(nals->Packets().back()->gopIndex, 255u);
  EXPECT_EQ(ZVCCaptureAndEnc::lastEncodedGopIndex(), 255);
  controller->sendBlackStreamNAL();
  // 255 is followed by 1, because 0 is outside the range of the index.
  EXPECT_EQ(ZVCCaptureAndEnc::lastEncodedGopIndex(), 1);
}

TEST_F(CaptureVideoTest, BigAndSmallParameterRecords) {
  Configure(640, 360);
  // One call sets both ends of the QP range, checked below as minQP 10 and maxQP 40.
  controller->setMinQP(10, 40);
  controller->setIsAnnexB(true);
  controller->setEnableNalCallback(true);
  controller->setEnableBFrame(true);
  controller->setEnableFpsLimit(true);
  controller->enableSmallVideo(true, 320, 180, 150, 10);
  Flush();
  controller->startPush();
  // The encoders are started directly, without frames, since a start is enough to fill the
  // parameter records.
  controller->startEncoder();
  controller->startSmallVideoEncoder();
  const ZVSVideoEncoderParam big = controller->lastEncoderParamForTesting(false);
  EXPECT_EQ(big.width, 640u);
  EXPECT_EQ(big.height, 360u);
  EXPECT_EQ(big.fps, 15u);
  EXPECT_EQ(big.bitrate, 400u);
  EXPECT_EQ(big.gop, 2u);
  EXPECT_EQ(big.minQP, 10);
  EXPECT_EQ(big.maxQP, 40);
  EXPECT_EQ(big.profile, 3);
  EXPECT_TRUE(big.realtimeMode);  // hardware encoder
  EXPECT_TRUE(big.enableBFrame);  // B-frames unless real-time mode is set
  EXPECT_TRUE(big.isAnnexB);
  EXPECT_TRUE(big.enableNalCallback);
  EXPECT_TRUE(big.enableEncodeCache);
  EXPECT_EQ(big.streamType, 2);
  const ZVSVideoEncoderParam small = controller->lastEncoderParamForTesting(true);
  EXPECT_EQ(small.width, 320u);
  EXPECT_EQ(small.height, 180u);
  EXPECT_EQ(small.fps, 10u);
  EXPECT_EQ(small.bitrate, 150u);
  EXPECT_EQ(small.profile, 3);
  EXPECT_EQ(small.streamType, 3);
  // These three features belong to the big stream alone. They are switched on in the controller
  // above and must still be off in the small record, while Annex B applies to both.
  EXPECT_FALSE(small.enableBFrame);
  EXPECT_FALSE(small.enableNalCallback);
  EXPECT_FALSE(small.enableEncodeCache);
  EXPECT_TRUE(small.realtimeMode);
  EXPECT_TRUE(small.isAnnexB);
  // Both starts draw on one frame counter, so the order matters: the big encoder takes its index
  // first and the small one starts 20 later.
  EXPECT_EQ(small.firstFrameIndex, big.firstFrameIndex + 20);

  // Real-time mode overrides the B-frame setting, which is still on. The change shows in the
  // record written by the next start.
  controller->setRealtimeMode(true);
  Flush();
  controller->startEncoder();
  EXPECT_FALSE(controller->lastEncoderParamForTesting(false).enableBFrame);
}

// Real frames flow through both encoders and leave through onEncNAL.
TEST_F(CaptureVideoTest, FramesAreEncodedIntoBigAndSmallStreams) {
  Configure(320, 240);
  controller->setIsAnnexB(true);
  // The compression session here takes pictures of its own size only, so
  // the small stream gets the same size in this test.
  controller->enableSmallVideo(true, 320, 240, 100, 15);
  Flush();
  // Not pushing: nothing is encoded.
  controller->encodeFrame(Frame(320, 240, 0), 0);
  EXPECT_TRUE(nals->Packets().empty());
  controller->startPush();
  // Ten frames at 66 ms steps match the configured 15 fps, and the timestamp argument repeats the
  // one inside the sample buffer.
  for (int i = 0; i < 10; ++i) {
    const auto frame = Frame(320, 240, i * 66);
    controller->encodeFrame(frame, static_cast<uint64_t>(i * 66));
  }
  // Encoded packets arrive asynchronously, so the test waits until both streams have delivered at
  // least one.
  ASSERT_TRUE(WaitUntil([&] { return nals->Count(2) >= 1 && nals->Count(3) >= 1; }, std::chrono::seconds(30)))
      << nals->Count(2) << " big, " << nals->Count(3) << " small";
  auto packets = nals->Packets();
  auto big = std::find_if(packets.begin(), packets.end(), [](auto& p) { return p->streamType == 2; });
  // The first big packet is decoded on its own, so it must contain all that a decoder needs to
  // begin.
  auto picture = testing::DecodeH264((*big)->nalData);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->width, 320);
  EXPECT_EQ(picture->height, 240);
  for (int bar = 0; bar < 8; ++bar) {
    // The centre of a bar 40 pixels wide, away from blurred edges: bar 3 is read at x = 140. The
    // tolerance of 12 per colour channel allows for conversion and lossy coding.
    const int x = bar * 40 + 20;
    const auto want = testing::ColourBar(x, 320);
    const auto got = picture->Rgb(x, 120);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[static_cast<size_t>(c)], want[static_cast<size_t>(c)], 12) << bar;
  }
  // Big-stream packets set the process-wide GOP index, which stays in 1..255.
  EXPECT_GE(ZVCCaptureAndEnc::lastEncodedGopIndex(), 1);
  EXPECT_LE(ZVCCaptureAndEnc::lastEncodedGopIndex(), 255);
  // Locked output: frames stop reaching the encoders.
  controller->lockOutput(true);
  Flush();
  // Restarting takes down the encoder that was running before the lock. The frame that follows
  // must then fail to bring it up again.
  controller->restartEncoder();
  Flush();
  controller->encodeFrame(Frame(320, 240, 2000), 2000);
  EXPECT_FALSE(controller->bigEncoderForTesting()->isRunning());
}

TEST_F(CaptureVideoTest, OnEncNalUpdatesTheIndexesFromBigStreamPacketsOnly) {
  auto packet = std::make_shared<ZVSNALPacket>();
  packet->streamType = 3;
  packet->gopIndex = 77;
  packet->frameIndex = 500;
  // Starts from a value that differs from the packet's 77, so an unwanted update would show.
  ZVCCaptureAndEnc::setLastEncodedGopIndex(5);
  controller->onEncodeNAL(packet, 0);
  EXPECT_EQ(ZVCCaptureAndEnc::lastEncodedGopIndex(), 5);
  packet->streamType = 2;
  controller->onEncodeNAL(packet, 0);
  EXPECT_EQ(ZVCCaptureAndEnc::lastEncodedGopIndex(), 77);
  EXPECT_EQ(controller->lastEncodedFrameIndex(), 500);
  // The stream type decides whether the indexes move, not whether the packet is delivered: both
  // packets reached the delegate.
  EXPECT_EQ(nals->Packets().size(), 2u);
  {
    LogCapture logs;
    // A non-zero code is logged and the packet dropped, so the number of delivered packets stays
    // at 2.
    controller->onEncodeNAL(packet, 5);
    EXPECT_EQ(LogCapture::Count("onEncodeNAL error width code 5"), 1u);
  }
  EXPECT_EQ(nals->Packets().size(), 2u);
  // The same rule applies when a frame is reported as finished: type 3 leaves the indexes alone,
  // type 2 sets them to 9 and 640.
  controller->onEncodeFinished(3, 9, 9);
  EXPECT_EQ(ZVCCaptureAndEnc::lastEncodedGopIndex(), 77);
  controller->onEncodeFinished(2, 9, 640);
  EXPECT_EQ(ZVCCaptureAndEnc::lastEncodedGopIndex(), 9);
  EXPECT_EQ(controller->lastEncodedFrameIndex(), 640);
}

// ---- Clock overlay ----

TEST(ClockOverlayTest, BarsOf720pFrameFillTheirPositions) {
  // The stride exceeds the width by 64 bytes, so a mix-up of the two would put the bars in the
  // wrong place from the second row on.
  const uint64_t w = 1280, h = 720, stride = 1344;
  // The filler 77 is neither 0 nor 255, so bytes that were not written can be told from both bar
  // colours.
  std::vector<uint8_t> plane(stride * h, 77);
  const uint64_t value = 0x800001 | (1u << 5);  // bits 23, 5 and 0
  ZVCCaptureAndEnc::writeBinClock(value, plane.data(), w, h, stride);
  for (uint64_t row = 0; row < 10; ++row) {
    const uint8_t* r = plane.data() + row * stride;
    for (int k = 0; k < 24; ++k) {
      const bool set = (value >> k) & 1;
      // A bar is 1280 / 24 = 53 bytes wide and bit k starts at (23 - k) * 53. Bit 5 therefore
      // fills bytes 954 to 1006.
      for (uint64_t x = (23 - k) * 53; x < (24 - k) * 53u; ++x) ASSERT_EQ(r[x], set ? 255 : 0) << row << "," << x;
    }
    // 24 bars of 53 bytes end at 1272. The 8 bytes left in the picture and the 64 of padding are
    // written as 0.
    for (uint64_t x = 1272; x < stride; ++x) ASSERT_EQ(r[x], 0) << "tail of row " << row;
  }
  // Lowest bit at bytes 1219..1271, highest at 0..52.
  EXPECT_EQ(plane[1219], 255);
  EXPECT_EQ(plane[1218], 0);
  EXPECT_EQ(plane[0], 255);
  EXPECT_EQ(plane[10 * stride], 77);  // row 10 untouched
}

TEST(ClockOverlayTest, TextBoxOnlyWhenTallEnoughAndTinyPlanesRefused) {
  const uint64_t w = 1280, stride = 1280;
  // Comes to 45296780 ms after midnight.
  const uint64_t utcMs = (12ull * 3600 + 34 * 60 + 56) * 1000 + 780;  // 12:34:56.78 UTC
  {
    std::vector<uint8_t> plane(stride * 720, 77);
    ZVCCaptureAndEnc::drawClock(plane.data(), w, 720, stride, utcMs);
    // Rows 10..19 and 35.. untouched; the box is white with black text.
    for (uint64_t row : {10u, 19u, 35u, 100u}) EXPECT_EQ(plane[row * stride + 5], 77) << row;
    // The box is 85 by 15, or 1275 pixels. More than 100 black ones show that text was drawn, and
    // a white majority shows it lies on a white ground.
    size_t white = 0, black = 0;
    for (uint64_t row = 20; row < 35; ++row) {
      for (uint64_t x = 0; x < 85; ++x) {
        const uint8_t v = plane[row * stride + x];
        white += v == 255;
        black += v == 0;
        ASSERT_TRUE(v == 255 || v == 0);
      }
      EXPECT_EQ(plane[row * stride + 85], 77);
    }
    EXPECT_GT(black, 100u);
    EXPECT_GT(white, black);
  }
  {
    // The text would need rows 20 to 34, so 30 rows are too few for it but enough for the 10 rows
    // of bars.
    std::vector<uint8_t> plane(stride * 30, 77);
    ZVCCaptureAndEnc::drawClock(plane.data(), w, 30, stride, utcMs);
    EXPECT_NE(plane[0 * stride + 1270], 77);          // bars drawn
    for (uint64_t row = 10; row < 30; ++row) EXPECT_EQ(plane[row * stride], 77);  // no text
  }
  {
    LogCapture logs;
    // One row short of the bars' height, so the plane is refused before anything is written.
    std::vector<uint8_t> plane(stride * 9, 77);
    ZVCCaptureAndEnc::drawClock(plane.data(), w, 9, stride, utcMs);
    EXPECT_EQ(LogCapture::Count("Buffer is too small to draw a clock."), 1u);
    EXPECT_TRUE(std::all_of(plane.begin(), plane.end(), [](uint8_t v) { return v == 77; }));
  }
}

// Two different times of day draw different texts (the time is legible).
TEST(ClockOverlayTest, DifferentTimesDrawDifferentText) {
  std::vector<uint8_t> a(1280 * 40, 0), b(1280 * 40, 0);
  ZVCCaptureAndEnc::drawClock(a.data(), 1280, 40, 1280, 1000);
  ZVCCaptureAndEnc::drawClock(b.data(), 1280, 40, 1280, 3600000 + 61000);
  // Compares rows 20 to 34 alone, because the bars above may differ too. The times are 00:00:01
  // and 01:01:01.
  EXPECT_NE(std::memcmp(a.data() + 20 * 1280, b.data() + 20 * 1280, 15 * 1280), 0);
}

// ---- RPS, QoS, key frames ----

TEST_F(CaptureVideoTest, RpsChoosesTheEncoderKind) {
  // The expectations below make sense where RPS is supported, so the test stops here otherwise.
  ASSERT_TRUE(ZVCCaptureAndEnc::isRPSSupported());
  controller->setEnableRPS(true);
  Flush();
  // The second flush covers tasks that were queued while the first one was running.
  Flush();
  EXPECT_TRUE(controller->enableRPS());
  EXPECT_FALSE(controller->enableVideoHWAcceleration());
  controller->setEnableRPS(false);
  Flush();
  Flush();
  EXPECT_TRUE(controller->enableVideoHWAcceleration());

  controller->setEnableH265Encode(true);
  Flush();
  // With H.265 on, RPS keeps the hardware encoder. With H.265 off, as above, it moves to software
  // and returns to hardware when RPS is disabled.
  controller->setEnableRPS(true);
  Flush();
  Flush();
  EXPECT_TRUE(controller->enableRPS());
  EXPECT_TRUE(controller->enableVideoHWAcceleration());
}

TEST_F(CaptureVideoTest, KeyFrameRequestsReachOnlyRunningEncodersOfTheirStream) {
  Configure(320, 240);
  // The small size may differ from the big one here, because no frames are encoded in this test.
  controller->enableSmallVideo(true, 160, 120, 100, 15);
  Flush();
  controller->startPush();
  controller->startEncoder();
  controller->startSmallVideoEncoder();
  auto count = [](const std::shared_ptr<ZVCVideoEncoder>& e) {
    auto calls = e->callsForTesting();
    return std::count(calls.begin(), calls.end(), "restartIDR()");
  };
  const auto big = controller->bigEncoderForTesting();
  const auto small = controller->smallEncoderForTesting();
  // No stream has type 7, so neither encoder may be asked for a key frame.
  controller->restartIDR(7);
  EXPECT_EQ(count(big) + count(small), 0);
  controller->restartIDR(2);
  EXPECT_EQ(count(big), 1);
  controller->restartIDR(3);
  EXPECT_EQ(count(small), 1);
  controller->stopSmallVideoEncoder();
  // The stopped encoder is still reachable through the test's handle, and its count must stay at
  // 1.
  controller->restartIDR(3);
  EXPECT_EQ(count(small), 1);
}

TEST_F(CaptureVideoTest, QosSizeChangeIsIgnoredWhileScreenRecording) {
  Configure(640, 360);
  controller->setIsScreenRecording(true);
  // The same call is made twice, and the recording flag is the one difference. The width stays 640
  // while it is set and becomes 320 once it is cleared.
  controller->setVideoQosWithFps(15, 2, 300, 500, 320, 180, 2);
  Flush();
  EXPECT_EQ(controller->videoWidth(), 640);
  controller->setIsScreenRecording(false);
  controller->setVideoQosWithFps(15, 2, 300, 500, 320, 180, 2);
  Flush();
  EXPECT_EQ(controller->videoWidth(), 320);
}

}  // namespace
}  // namespace zvmorvik
