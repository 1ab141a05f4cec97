// ZVCSWVideoEncoder, encoder type 2: start results as events, I420
// hand-over from sample buffers, packets through the listener adapter, and
// the calls it forwards to the codec.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "base/log/zvc_log.h"
#include "platform/media/core_media.h"
#include "platform/media/core_video.h"
#include "support/log_lines.h"
#include "support/test_support.h"
#include "video/codec/zvc_software_video_codec.h"
#include "video/codec/zvc_sw_video_encoder.h"
#include "video/codec/zvc_video_encoder.h"
#include "video/encode_test_util.h"
#include "video/sw_codec_test_util.h"

namespace {

using namespace std::chrono_literals;
using namespace kivo::platform;
using kivo::test::LogLines;
using kivo::test::Picture;
using kivo::test::RecordingEncoderDelegate;
using kivo::test::RecordingNotify;
using kivo::test::SwParam;
using kivo::test::WaitUntil;
using zvmorvik::ZVCSWVideoEncoder;

// An I420 sample buffer ('f420' or 'y420') holding clip picture `i`.
CMSampleBufferRef I420Sample(int width, int height, int i, int64_t ptsMs, OSType format) {
  const Picture p = kivo::test::ClipPicture(width, height, i);
  CVPixelBufferAttributes a;
  a.width = width;
  a.height = height;
  a.pixelFormat = format;
  CVPixelBufferRef b;
  // A null return reaches pushSampleBuffer as a null buffer, which answers 10000005, so a failed
  // allocation shows up in the tests that check for 0.
  if (CVPixelBufferCreate(a, &b) != kCVReturnSuccess) return nullptr;
  const std::vector<uint8_t>* planes[] = {&p.y, &p.u, &p.v};
  for (size_t k = 0; k < 3; ++k) {
    // Plane 0 is luma at full size; the two chroma planes are halved in both directions, so the
    // helper expects even sizes.
    const int w = k == 0 ? width : width / 2;
    const int h = k == 0 ? height : height / 2;
    for (int r = 0; r < h; ++r) {
      // Copied row by row because the pixel buffer may pad its rows: bytesPerRow can be larger
      // than w, while the source picture is tightly packed.
      std::memcpy(b->planeAddress(k) + static_cast<size_t>(r) * b->plane(k).bytesPerRow,
                  planes[k]->data() + static_cast<size_t>(r) * w, static_cast<size_t>(w));
    }
  }
  CMVideoFormatDescriptionRef desc;
  CMVideoFormatDescriptionCreateForImageBuffer(b, &desc);
  // Only the presentation time is given, in milliseconds through the timescale of 1000. Duration
  // and decode time are left invalid.
  CMSampleTimingInfo timing{kCMTimeInvalid, CMTimeMake(ptsMs, 1000), kCMTimeInvalid};
  CMSampleBufferRef sample;
  CMSampleBufferCreateForImageBuffer(b, true, desc, &timing, &sample);
  return sample;
}

// The encoder does its work on a queue of its own, so results are awaited with WaitUntil and a
// generous 30 s limit instead of being read right after a call.
class SwVideoEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogLines::Clear();
    zvf_log_set_hooker(&LogLines::Hook);
    encoder = ZVCSWVideoEncoder::create();
    encoder->setDelegate(delegate);
    encoder->setNotifyDelegate(notify);
  }
  void TearDown() override {
    // The encoder is released while the log hook is still in place and both recorders are alive,
    // because they are fixture members that outlast TearDown.
    encoder.reset();
    zvf_log_set_hooker(nullptr);
  }
  std::shared_ptr<RecordingEncoderDelegate> delegate = std::make_shared<RecordingEncoderDelegate>();
  std::shared_ptr<RecordingNotify> notify = std::make_shared<RecordingNotify>();
  std::shared_ptr<ZVCSWVideoEncoder> encoder;
};

TEST_F(SwVideoEncoderTest, StartAnswersZeroAndReportsTheOutcomeAsEvents) {
  // A width of 0 makes the start fail, yet startWith still answers 0. The failure is visible only
  // as event 1109, and the absence of 1028 shows that the encoder was not announced as enabled.
  zvmorvik::ZVSVideoEncoderParam bad = SwParam(0, 64, 15, false);
  EXPECT_EQ(0, encoder->startWith(&bad));
  ASSERT_TRUE(WaitUntil([&] { return notify->Count(1109) == 1; }, 30s));
  EXPECT_EQ(0, notify->Count(1028));
  EXPECT_EQ(1u, LogLines::Count("Enables software encoding"));

  zvmorvik::ZVSVideoEncoderParam good = SwParam(64, 64, 15, false);
  // Starts the same object again after the failed attempt, which must not block a later good
  // start.
  EXPECT_EQ(0, encoder->startWith(&good));
  ASSERT_TRUE(WaitUntil([&] { return notify->Count(1104) == 1; }, 30s));
  const auto events = notify->Events();
  ASSERT_GE(events.size(), 3u);
  // Counted from the end because the failed start has already left its events in the list. 1028
  // must come directly before 1104.
  EXPECT_EQ(1028, events[events.size() - 2].code);
  EXPECT_EQ(1104, events.back().code);
}

TEST_F(SwVideoEncoderTest, I420PicturesComeBackAsPacketsOfStreamType2AndCodec0) {
  zvmorvik::ZVSVideoEncoderParam p = SwParam(64, 64, 15, false);
  p.enableNalCallback = true;
  p.streamType = 3;
  encoder->startWith(&p);
  // Pushed without waiting for 1104, so pictures that arrive while the codec is still opening must
  // be kept. The two pushes also cover both planar formats, full range and video range.
  EXPECT_EQ(0, encoder->pushSampleBuffer(I420Sample(64, 64, 0, 100, kCVPixelFormatType_420YpCbCr8PlanarFullRange), 100));
  EXPECT_EQ(0, encoder->pushSampleBuffer(I420Sample(64, 64, 1, 166, kCVPixelFormatType_420YpCbCr8Planar), 166));
  ASSERT_TRUE(WaitUntil([&] { return delegate->PacketCount() >= 2; }, 30s));
  const auto packets = delegate->Packets();
  for (const auto& pk : packets) {
    EXPECT_EQ(2u, pk.streamType);
    EXPECT_EQ(0u, pk.codecId);
    EXPECT_EQ(0u, pk.rotation);
    EXPECT_FALSE(pk.nalData.empty());
  }
  EXPECT_EQ(0, packets[0].nalType);
  EXPECT_EQ(100u, packets[0].pts);
  EXPECT_EQ(166u, packets[1].pts);
  EXPECT_EQ(1u, packets[1].frameIndex);
  // Waited for separately, since packets and finished calls are recorded independently. The
  // finished call carries the caller's streamType of 3, while the packets carry 2.
  ASSERT_TRUE(WaitUntil([&] { return delegate->FinishedCalls().size() >= 2; }, 30s));
  EXPECT_EQ(3u, delegate->FinishedCalls()[0].streamType);
}

TEST_F(SwVideoEncoderTest, Nv12IsDroppedWithTheFormatLogAndANullBufferIsAnError) {
  zvmorvik::ZVSVideoEncoderParam p = SwParam(64, 64, 15, false);
  p.enableNalCallback = true;
  encoder->startWith(&p);
  ASSERT_TRUE(WaitUntil([&] { return notify->Count(1104) == 1; }, 30s));
  // An unsupported format is not an error to the caller: the push answers 0, and only the log line
  // and the empty codec queue show that the picture was dropped.
  EXPECT_EQ(0, encoder->pushSampleBuffer(kivo::test::PatternSample(64, 64, 0, 0), 0));
  EXPECT_EQ(1u, LogLines::Count("ZVCSWVideoEncoder pushSampleBuffer error. unsupport pixelFormat:"));
  EXPECT_EQ(0u, encoder->codecForTesting()->queuedFramesForTesting());

  // A null buffer is reported in three ways: the return value, the -1303 event and the delegate's
  // error callback.
  EXPECT_EQ(10000005, encoder->pushSampleBuffer(nullptr, 0));
  EXPECT_EQ(1, notify->Count(-1303));
  ASSERT_EQ(1u, delegate->Errors().size());
  EXPECT_EQ(10000005, delegate->Errors()[0]);
  EXPECT_TRUE(delegate->Packets().empty());
}

TEST_F(SwVideoEncoderTest, AStartFailureReachesTheDelegateAsAnEncodeError) {
  zvmorvik::ZVSVideoEncoderParam p = SwParam(63, 63, 15, false);  // x264 refuses odd sizes
  encoder->startWith(&p);
  ASSERT_TRUE(WaitUntil([&] { return notify->Count(1109) == 1; }, 30s));
  // Read without a further wait, so the delegate's error must have been recorded by the time 1109
  // is seen. 10000004 sets a failed start apart from the 10000005 of a null buffer.
  ASSERT_EQ(1u, delegate->Errors().size());
  EXPECT_EQ(10000004, delegate->Errors()[0]);
  EXPECT_TRUE(delegate->Packets().empty());
  EXPECT_EQ(1, notify->Count(-1303));
}

TEST_F(SwVideoEncoderTest, FrameRefAcknowledgesNothingAndSettersReachTheCodec) {
  zvmorvik::ZVSVideoEncoderParam p = SwParam(64, 64, 15, true);
  p.enableNalCallback = true;
  encoder->startWith(&p);
  ASSERT_TRUE(WaitUntil([&] { return notify->Count(1104) == 1; }, 30s));
  encoder->setFrameRef(0);
  EXPECT_EQ(0u, encoder->codecForTesting()->ackedFramesForTesting());
  // Nothing has been encoded yet, so frame 50 lies ahead of the current number 0 and the
  // acknowledgement is refused with a log line.
  encoder->setFrameRef(50);
  EXPECT_EQ(1u, LogLines::Count("RPS[E] push: ack error:Current encoded frame number[0], ack frame number[50]"));
  encoder->setEncodeFps(40);
  EXPECT_EQ(1u, LogLines::Count("fps is error [40]"));
  encoder->restartIDR();
  EXPECT_EQ(1u, LogLines::Count("RPS[I] push: restartIDR"));
  encoder->stop();
  // Closing the codec happens on the encoder's queue, so the queue has to run dry before the open
  // state is read.
  encoder->flushQueueForTesting();
  EXPECT_FALSE(encoder->codecForTesting()->isOpenForTesting());
}

TEST(SwVideoEncoderFrontTest, TheFrontMakesTheSoftwareEncoderForType2AndPassesItsId) {
  auto front = zvmorvik::ZVCVideoEncoder::encoder(2);
  // The cast proves which encoder type 2 creates; a different class would give null and end the
  // test before sw is used.
  auto sw = std::dynamic_pointer_cast<ZVCSWVideoEncoder>(front->videoEncoder());
  ASSERT_TRUE(sw);
  auto delegate = std::make_shared<RecordingEncoderDelegate>();
  front->setDelegate(delegate);
  // The ID is set on the front after the inner encoder exists, so it has to be forwarded at once
  // for sw to return it.
  front->setID("sw-front");
  EXPECT_EQ("sw-front", sw->getID());
  zvmorvik::ZVSVideoEncoderParam p = SwParam(64, 64, 15, false);
  p.enableNalCallback = true;
  EXPECT_EQ(0, front->startWith(&p));
  EXPECT_EQ(0, front->pushSampleBuffer(I420Sample(64, 64, 0, 0, kCVPixelFormatType_420YpCbCr8PlanarFullRange), 0));
  ASSERT_TRUE(WaitUntil([&] { return delegate->PacketCount() >= 1; }, 30s));
  front->stop();
}

}  // namespace
