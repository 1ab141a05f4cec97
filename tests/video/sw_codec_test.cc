// The software codec on real x264: start checks, the raw-frame queue and its
// pacing, the setter tasks, the x264 configuration, numbering, output
// routing and the flush at the end of a stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/log/zvc_log.h"
#include "base/sink/zvc_sink_manager.h"
#include "base/status/zvc_status.h"
#include "support/log_lines.h"
#include "support/test_support.h"
#include "video/codec/zvc_software_video_codec.h"
#include "video/encode_test_util.h"
#include "video/sw_codec_test_util.h"

namespace {

using namespace std::chrono_literals;
using kivo::test::ClipI420;
using kivo::test::LogLines;
using kivo::test::SwCodecListener;
using kivo::test::EncodedFrameSink;
using kivo::test::SteerableClock;
using kivo::test::StepDecoder;
using kivo::test::SwParam;
using kivo::test::WaitUntil;
using zvmorvik::ZVCSoftwareVideoCodec;
using zvmorvik::ZVSVideoEncoderParam;

// The encoders in this file are mostly opened at this size and Push uses it by default. The two
// must agree, since a picture whose size differs from the one given to start is skipped.
constexpr uint32_t kW = 64;
constexpr uint32_t kH = 64;

// Push goes through pushFrame, which keeps just the newest waiting frames, so a test that needs
// each picture encoded must either wait for a packet between pushes or call pushFrameSync, which
// blocks instead of dropping. Output is read from the listener or, when the NAL callback is off,
// from a registered sink.
class SwCodecTest : public kivo::test::SwCodecFixture {
 protected:
  void Push(int i, uint64_t pts, uint32_t w = kW, uint32_t h = kH) {
    const auto bytes = ClipI420(static_cast<int>(w), static_cast<int>(h), i);
    // The planes lie back to back: at 64 x 64 luma fills 4096 bytes, U starts at 4096 and V at
    // 4096 * 5 / 4 = 5120, each chroma row 32 bytes long. This layout holds for even sizes.
    codec->pushFrame(bytes.data(), static_cast<int32_t>(w), bytes.data() + w * h, static_cast<int32_t>(w / 2),
                     bytes.data() + w * h * 5 / 4, static_cast<int32_t>(w / 2), w, h, pts, 0);
  }
  // Routes the output to the listener. Tests that read sinks must set enableNalCallback back to
  // false, because with it on the sinks get nothing.
  ZVSVideoEncoderParam NalParam(bool rps = false) {
    ZVSVideoEncoderParam p = SwParam(kW, kH, 15, rps);
    p.enableNalCallback = true;
    return p;
  }
};

TEST_F(SwCodecTest, StartRejectsZeroSizeRateOrGopWithoutOpening) {
  struct Case {
    uint32_t w, h, fps, gop;
  };
  // Each case zeroes one field and leaves the others valid, so every check is hit alone. Reference
  // selection is on, the setting under which a successful start registers the control sink, so the
  // failed query below shows that a refused start leaves no registration behind.
  for (const Case& c : {Case{0, 64, 15, 2}, Case{64, 0, 15, 2}, Case{64, 64, 0, 2}, Case{64, 64, 15, 0}}) {
    ZVSVideoEncoderParam p = SwParam(c.w, c.h, c.fps, true);
    p.gop = c.gop;
    EXPECT_EQ(10000003, codec->start(p));
    EXPECT_FALSE(codec->isOpenForTesting());
    std::weak_ptr<zvmorvik::SinkManager::ISink> sink;
    long extra = 0;
    EXPECT_FALSE(zvmorvik::ZVCSinkManager::Instance()->QuerySink(zvmorvik::SINK_VIDEO_RPS_CTRL,
                                                                 zvmorvik::kSinkLocalUserID, 2, sink, extra));
  }
  EXPECT_TRUE(listener->Packets().empty());
}

TEST_F(SwCodecTest, OpenFailureAnswers10000004AndReportsAnErrorPacket) {
  // x264 refuses an odd-sized I420 picture.
  EXPECT_EQ(10000004, codec->start(SwParam(63, 63, 15, false)));
  EXPECT_FALSE(codec->isOpenForTesting());
  // The failure is told twice: as start's return value and as one listener packet with type -1 and
  // no data, whose code sits at the same index in Codes().
  const auto packets = listener->Packets();
  ASSERT_EQ(1u, packets.size());
  EXPECT_EQ(-1, packets[0].nalType);
  EXPECT_TRUE(packets[0].data.empty());
  EXPECT_EQ(10000004, listener->Codes()[0]);
}

TEST_F(SwCodecTest, StartRegistersTheControlSinkAndPublishesTheSelectionMode) {
  codec->setID("sw-codec-status");
  // No frame has been pushed that would run the queued setter tasks, so they are run by hand. The
  // ID has to be in place before start publishes the selection mode under it.
  codec->runSetterTasksForTesting();
  zvmorvik::ZVCStatus::startRecord("sw-codec-status");
  ASSERT_EQ(0, codec->start(SwParam(kW, kH, 15, true)));
  std::weak_ptr<zvmorvik::SinkManager::ISink> sink;
  long extra = 0;
  ASSERT_TRUE(zvmorvik::ZVCSinkManager::Instance()->QuerySink(zvmorvik::SINK_VIDEO_RPS_CTRL, zvmorvik::kSinkLocalUserID,
                                                              2, sink, extra));
  // The registered object must be this very codec. Both pointers are compared as IVideoRPSCtrl,
  // since a base class pointer may hold a different address than the codec object itself.
  EXPECT_EQ(static_cast<zvmorvik::IVideoRPSCtrl*>(codec.get()), sink.lock()->get().get());
  EXPECT_EQ(1, zvmorvik::ZVCStatus::intValueForID("sw-codec-status", 13006, 2));
  codec->stop();
  EXPECT_FALSE(zvmorvik::ZVCSinkManager::Instance()->QuerySink(zvmorvik::SINK_VIDEO_RPS_CTRL,
                                                               zvmorvik::kSinkLocalUserID, 2, sink, extra));
  // Recording is still on from the first run, so the 1 published there must be replaced by 0 when
  // the codec starts again without selection.
  ASSERT_EQ(0, codec->start(SwParam(kW, kH, 15, false)));
  EXPECT_EQ(0, zvmorvik::ZVCStatus::intValueForID("sw-codec-status", 13006, 2));
  zvmorvik::ZVCStatus::stopRecord("sw-codec-status");
}

TEST_F(SwCodecTest, FivePushesWhilePacedLeaveTheTwoNewest) {
  ASSERT_EQ(0, codec->start(NalParam()));
  // From here the encoding thread parks in its next pacing sleep, so the pushes below meet a queue
  // that nobody drains. Without the hold the thread could take frames between two pushes and the
  // count would depend on timing.
  clock.Hold();
  Push(0, 0);
  ASSERT_TRUE(clock.WaitParked());  // frame 0 encoded, the thread paces
  // Pts 10 to 50 arrive, each push beyond two dropping the oldest waiting frame: 10, 20 and 30 go,
  // 40 and 50 stay. With frame 0, already encoded, that makes three packets.
  for (int i = 1; i <= 5; ++i) Push(i, static_cast<uint64_t>(i) * 10);
  EXPECT_EQ(2u, codec->queuedFramesForTesting());
  clock.Release();
  ASSERT_TRUE(listener->WaitPackets(3));
  const auto packets = listener->Packets();
  ASSERT_EQ(3u, packets.size());
  EXPECT_EQ(0u, packets[0].pts);
  EXPECT_EQ(40u, packets[1].pts);
  EXPECT_EQ(50u, packets[2].pts);
}

TEST_F(SwCodecTest, WithSelectionAFrameMoreThanOneIntervalLaterReplacesTheQueuedOne) {
  // The scripted extension takes the place of x264's selection calls, so the outcome depends on
  // the queue rule alone.
  codec->setRpsExtensionForTesting(std::make_shared<kivo::test::ScriptedRpsExtension>());
  ASSERT_EQ(0, codec->start(NalParam(true)));
  clock.Hold();
  Push(0, 0);
  ASSERT_TRUE(clock.WaitParked());
  Push(1, 1000);
  EXPECT_EQ(1u, codec->queuedFramesForTesting());
  Push(2, 1010);  // within 1000/15 ms of the newest: both stay
  EXPECT_EQ(2u, codec->queuedFramesForTesting());
  Push(3, 2000);  // later than one interval: it alone stays
  EXPECT_EQ(1u, codec->queuedFramesForTesting());
  clock.Release();
  ASSERT_TRUE(listener->WaitPackets(2));
  // Frame 3 came 2000 - 1010 = 990 ms after the newest queued one, against an interval of about 66
  // ms, so pts 1000 and 1010 were both dropped and 2000 follows frame 0 directly.
  EXPECT_EQ(2000u, listener->Packets()[1].pts);
}

TEST_F(SwCodecTest, SyncPushWaitsAtTwentyAndNeverDrops) {
  ASSERT_EQ(0, codec->start(NalParam()));
  clock.Hold();
  const auto bytes = ClipI420(kW, kH, 0);
  codec->pushFrameSync(bytes.data(), kW, kH, 0);
  ASSERT_TRUE(clock.WaitParked());
  // Frame 0 has already left the queue, so these twenty fill it exactly to the limit without
  // blocking this thread.
  for (int i = 1; i <= 20; ++i) codec->pushFrameSync(bytes.data(), kW, kH, static_cast<uint64_t>(i));
  EXPECT_EQ(20u, codec->queuedFramesForTesting());
  std::atomic<bool> done{false};
  // The next push blocks until the queue drains, and only the Release below lets it drain. Called
  // on the test thread it would never return, so it gets a thread of its own.
  std::thread pusher([&] {
    codec->pushFrameSync(bytes.data(), kW, kH, 21);
    done = true;
  });
  // The log line proves that the pusher has reached its wait. Checking the flag without it could
  // pass merely because the new thread had not run yet.
  EXPECT_TRUE(WaitUntil([] { return LogLines::Count("sync wait encoding because of too many yuv frames input. "
                                                    "[yuv frame cache size : 20]") == 1; },
                        30s));
  EXPECT_FALSE(done.load());
  clock.Release();
  pusher.join();
  // Frame 0, the twenty queued ones and the blocked one make 22. Each pts equals its index, so one
  // dropped or reordered picture breaks the comparison.
  ASSERT_TRUE(listener->WaitPackets(22));
  const auto packets = listener->Packets();
  for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(i, packets[i].pts);
}

TEST_F(SwCodecTest, SyncPushIsRefusedWhenNoEncoderRuns) {
  const auto bytes = ClipI420(kW, kH, 0);
  codec->pushFrameSync(bytes.data(), kW, kH, 0);  // never started
  ASSERT_EQ(0, codec->start(NalParam()));
  codec->stop();
  // Twenty-five is more than the twenty the queue holds: if a stopped codec still queued pictures,
  // this loop would block for good. Together with the push before the first start, 26 refusals are
  // logged.
  for (int i = 0; i < 25; ++i) codec->pushFrameSync(bytes.data(), kW, kH, static_cast<uint64_t>(i));
  EXPECT_EQ(0u, codec->queuedFramesForTesting());
  EXPECT_EQ(26u, LogLines::Count("sync push dropped: the encoder is not running"));
}

TEST_F(SwCodecTest, SettersCheckTheirValuesAndReachX264AtTheNextFrame) {
  ZVSVideoEncoderParam p = NalParam();
  p.enableNalCallback = false;
  p.rcMethod = 2;
  ASSERT_EQ(0, codec->start(p));
  codec->setEncodeFps(30);
  EXPECT_EQ(1u, LogLines::Count("fps is error [30]"));
  codec->setBitrateFromQos(0, 500);
  EXPECT_EQ(1u, LogLines::Count("setBitrateFromQos error [0][500]"));
  codec->setEncodeIdrFpsFromQos(16);
  EXPECT_EQ(1u, LogLines::Count("setEncodeIdrFpsFromQos error [16]"));
  // A refused value must not post a task, so the queue is still empty after three bad calls. The
  // valid bitrate that follows posts exactly one.
  EXPECT_EQ(0u, codec->setterTasksForTesting());
  codec->setBitrate(1000);
  EXPECT_EQ(1u, codec->setterTasksForTesting());
  Push(0, 0);
  // The task runs on the encoding thread once a frame arrives, hence the wait. The rate is scaled
  // on the way: 1000 * 1024 / 1000 = 1024. The picture rate staying at 15 shows that the refused
  // 30 did not get through.
  ASSERT_TRUE(WaitUntil([&] { return codec->paramForTesting().rc.i_bitrate == 1024; }, 30s));
  EXPECT_EQ(15, codec->paramForTesting().i_fps_num);
}

TEST_F(SwCodecTest, AFrameOfAnotherSizeIsSkipped) {
  ASSERT_EQ(0, codec->start(NalParam()));
  // The encoder was opened at 64 x 64. A picture that does not fit must cost nothing but itself:
  // no packet, no error that ends the run, and the opening key picture is still to come.
  Push(0, 0, 32, 32);
  Push(1, 100);
  ASSERT_TRUE(listener->WaitPackets(1));
  EXPECT_EQ(100u, listener->Packets()[0].pts);
  EXPECT_EQ(0u, listener->Packets()[0].nalType);  // the first picture encoded is the IDR
}

TEST_F(SwCodecTest, TasksPostedWhileStoppedRunBeforeTheFirstNewFrame) {
  ZVSVideoEncoderParam p = NalParam();
  p.enableNalCallback = false;
  ASSERT_EQ(0, codec->start(p));
  codec->stop();
  codec->setBitrate(1000);
  ASSERT_EQ(0, codec->start(p));
  // Start opens x264 from its parameters alone and leaves the pending task queued. The new rate
  // shows up only after a frame has been pushed, which is why 1024 must not be there yet.
  EXPECT_NE(1024, codec->paramForTesting().rc.i_bitrate);
  Push(0, 0);
  EXPECT_TRUE(WaitUntil([&] { return codec->paramForTesting().rc.i_bitrate == 1024; }, 30s));
}

// One row: the stream type, the QP range asked for, and the range x264 must be opened with.
struct QpCase {
  int32_t streamType;
  int32_t minQP, maxQP;
  int expectMin, expectMax;
};

TEST_F(SwCodecTest, QpRangeFallsBackPerStreamType) {
  // One bad end discards the whole range, not just that end: 10..52 (above 51), -1..40 and 30..20
  // (reversed) all become 0..51 for stream type 2. Type 7 falls back to 20..32, also for 0..0,
  // while the valid 10..40 is kept.
  const QpCase cases[] = {{2, 10, 52, 0, 51}, {7, 10, 52, 20, 32}, {2, 10, 40, 10, 40},
                          {2, -1, 40, 0, 51}, {2, 30, 20, 0, 51},  {7, 0, 0, 20, 32}};
  for (const QpCase& c : cases) {
    ZVSVideoEncoderParam p = SwParam(kW, kH, 15, false);
    p.streamType = c.streamType;
    p.minQP = c.minQP;
    p.maxQP = c.maxQP;
    ASSERT_EQ(0, codec->start(p));
    const x264_param_t x = codec->paramForTesting();
    EXPECT_EQ(c.expectMin, x.rc.i_qp_min) << c.streamType << " " << c.minQP << ".." << c.maxQP;
    EXPECT_EQ(c.expectMax, x.rc.i_qp_max) << c.streamType << " " << c.minQP << ".." << c.maxQP;
    // Full-range colour is signalled for stream type 7 alone. The time base of 1/1000 checked
    // below means that x264 counts pts in milliseconds.
    EXPECT_EQ(c.streamType == 7, x.vui.b_fullrange == 1);
    EXPECT_EQ(41, x.i_level_idc);
    EXPECT_EQ(1, x.i_timebase_num);
    EXPECT_EQ(1000, x.i_timebase_den);
    codec->stop();
  }
  // With the QP fields left as SwParam fills them, the range passes through as 1..50 and neither
  // fallback applies.
  ZVSVideoEncoderParam p = NalParam();
  ASSERT_EQ(0, codec->start(p));
  EXPECT_EQ(1, codec->paramForTesting().rc.i_qp_min);
  EXPECT_EQ(50, codec->paramForTesting().rc.i_qp_max);
}

// Without selection the VBV ceiling is a multiple of the target. For a target of 1000, rate
// control 2 allows 1150 for stream type 2 and 1350 for type 7, while rate control 1 allows no more
// than the 1000 itself.
TEST_F(SwCodecTest, VbvFollowsTheRateControlAndStreamType) {
  struct Case {
    int32_t rcMethod, streamType;
    bool rps;
    int vbv;
  };
  // With reference selection x264 is never reopened and keeps the average
  // it was opened with, so its VBV maximum is the target itself: a ceiling
  // above the target would be what is sent.
  for (const Case& c : {Case{2, 2, false, 1150}, Case{2, 7, false, 1350}, Case{1, 2, false, 1000},
                        Case{2, 2, true, 1000}, Case{2, 7, true, 1000}, Case{1, 2, true, 1000}}) {
    SCOPED_TRACE("rate control " + std::to_string(c.rcMethod) + ", stream type " + std::to_string(c.streamType) +
                 (c.rps ? ", reference selection" : ""));
    ZVSVideoEncoderParam p = SwParam(kW, kH, 15, c.rps);
    p.rcMethod = c.rcMethod;
    p.streamType = c.streamType;
    ASSERT_EQ(0, codec->start(p));
    EXPECT_EQ(c.rcMethod == 2 ? X264_RC_ABR : X264_RC_CRF, codec->paramForTesting().rc.i_rc_method);
    if (c.rps && c.rcMethod == 2) {
      // Opened at eight times the size default (108 at 64 x 64), the VBV
      // maximum above that average (at it x264 would run constant bitrate
      // for good).
      const x264_param_t opened = codec->paramForTesting();
      EXPECT_EQ(8 * 108, opened.rc.i_bitrate);
      EXPECT_GT(opened.rc.i_vbv_max_bitrate, opened.rc.i_bitrate);
    }
    codec->setBitrate(977);  // 977 * 1024 / 1000 = 1000
    Push(0, 0);
    // The buffer holds one second of the ceiling; the rates are scaled by
    // opened / arriving picture rate, which differ with reference selection
    // (x264 opened at the key-picture mode's 8 fps).
    ASSERT_TRUE(WaitUntil([&] { return codec->paramForTesting().rc.i_vbv_buffer_size == c.vbv; }, 30s));
    const x264_param_t x = codec->paramForTesting();
    if (c.rps) {
      // Selection scales average and ceiling by the same factor, so they can be compared with each
      // other but not with 1000. Without selection both appear unscaled and are checked as plain
      // numbers.
      EXPECT_EQ(x.rc.i_bitrate, x.rc.i_vbv_max_bitrate);
    } else {
      EXPECT_EQ(1000, x.rc.i_bitrate);
      EXPECT_EQ(c.vbv, x.rc.i_vbv_max_bitrate);
    }
    codec->stop();
  }
}

TEST_F(SwCodecTest, TheFirstPictureAfterEveryOpenIsIdrAndKeyFramesStepTheGopIndexPastMultiplesOf256) {
  ZVSVideoEncoderParam p = NalParam();
  p.firstGopIndex = 254;
  p.keyFrameOnly = true;
  ASSERT_EQ(0, codec->start(p));
  for (int i = 0; i < 3; ++i) {
    Push(i, static_cast<uint64_t>(i) * 100);
    // Waiting for each packet keeps the queue empty. Three quick pushes could lose a frame to the
    // two-newest rule, and the indices below would shift.
    ASSERT_TRUE(listener->WaitPackets(static_cast<size_t>(i) + 1));
  }
  auto packets = listener->Packets();
  // The index is stepped before use, so 254 gives 255 for the first key picture. The next step
  // lands on 256, a multiple of 256, and moves on to 257; then comes 258.
  EXPECT_EQ(255u, packets[0].gopIndex);
  EXPECT_EQ(257u, packets[1].gopIndex);
  EXPECT_EQ(258u, packets[2].gopIndex);
  for (const auto& pk : packets) EXPECT_EQ(0u, pk.gopFrameIndex);
  EXPECT_EQ(3u, listener->FinishedCount());

  p.keyFrameOnly = false;
  for (int round = 0; round < 2; ++round) {
    codec->stop();
    ASSERT_EQ(0, codec->start(p));
    const size_t before = listener->Packets().size();
    // Two pushes fit the queue even if the first has not been taken yet, so neither can be
    // dropped. Every reopening must give a key picture and then a picture that predicts from the
    // one just before it.
    Push(10, 1000);
    Push(11, 1010);
    ASSERT_TRUE(listener->WaitPackets(before + 2));
    packets = listener->Packets();
    EXPECT_EQ(0, packets[before].nalType);
    EXPECT_EQ(1, packets[before + 1].nalType);
    EXPECT_EQ(packets[before + 1].frameIndex, packets[before + 1].refFrameIndex + 1);
  }
}

TEST_F(SwCodecTest, IntraPicturesGoOutAsType7ToTheListenerAndType8ToTheSink) {
  auto fake = std::make_shared<kivo::test::ScriptedRpsExtension>();
  // The rule names each frame as its own reference, a distance of zero, far below the limit of 120
  // that would send the encoder back to IDR.
  fake->SetRefRule([](int64_t f) { return f; });
  codec->setRpsExtensionForTesting(fake);
  ASSERT_EQ(0, codec->start(NalParam(true)));
  Push(0, 0);
  ASSERT_TRUE(listener->WaitPackets(1));
  codec->setEncodeMode(zvmorvik::kRPSEncodeModeI);
  clock.Advance(1000);  // intra pictures keep a second apart
  Push(1, 200);
  ASSERT_TRUE(listener->WaitPackets(2));
  EXPECT_EQ(0, listener->Packets()[0].nalType);
  EXPECT_EQ(7, listener->Packets()[1].nalType);
  codec->stop();

  // The second half repeats the sequence on the sink route. The sink is registered after the stop,
  // so the count of exactly three at the end covers this run alone.
  auto sink = std::make_shared<EncodedFrameSink>();
  kivo::test::RegisterSink(sink, 2);
  ZVSVideoEncoderParam p = NalParam(true);
  p.enableNalCallback = false;
  p.profile = 1;
  ASSERT_EQ(0, codec->start(p));
  Push(2, 400);
  ASSERT_TRUE(sink->WaitFrames(1));
  codec->setEncodeMode(zvmorvik::kRPSEncodeModeI);
  clock.Advance(1000);
  Push(3, 600);
  ASSERT_TRUE(sink->WaitFrames(2));
  codec->setEncodeMode(zvmorvik::kRPSEncodeModeP);
  Push(4, 800);
  ASSERT_TRUE(sink->WaitFrames(3));
  const auto frames = sink->Frames();
  EXPECT_EQ(0, frames[0].frame_type);
  EXPECT_EQ(8, frames[1].frame_type);
  // Type 7 means different things on the two routes: to the listener it was the intra picture,
  // here it is the picture encoded in P mode, and the intra picture is 8. Code that reads one
  // route must not reuse the other's numbers.
  EXPECT_EQ(7, frames[2].frame_type);
  for (const auto& f : frames) {
    // The profile goes out under another number: the 1 set in the parameters arrives as 11.
    EXPECT_EQ(11, f.profile_type);
    EXPECT_EQ(2, f.stream_type);
    EXPECT_EQ(0u, f.dts);
  }
  EXPECT_EQ(600u, frames[1].pts);
  // Nothing of the earlier listener run reached the sink.
  EXPECT_EQ(3u, frames.size());
  kivo::test::UnregisterSink(sink, 2);
}

TEST_F(SwCodecTest, WithTheNalCallbackNothingReachesTheSinks) {
  auto sink = std::make_shared<EncodedFrameSink>();
  auto sink8 = std::make_shared<EncodedFrameSink>();
  kivo::test::RegisterSink(sink, 2);
  kivo::test::RegisterSink(sink8, 8);
  ASSERT_EQ(0, codec->start(NalParam()));
  for (int i = 0; i < 3; ++i) Push(i, static_cast<uint64_t>(i) * 100);
  // Only one packet is awaited, because three quick pushes may lose a frame to the two-newest rule
  // and the number of packets is not fixed.
  ASSERT_TRUE(listener->WaitPackets(1));
  codec->stop();
  EXPECT_TRUE(sink->Frames().empty());
  EXPECT_TRUE(sink8->Frames().empty());

  // Without it both the stream's sink and stream 8's get each frame.
  ZVSVideoEncoderParam p = NalParam();
  p.enableNalCallback = false;
  ASSERT_EQ(0, codec->start(p));
  Push(5, 500);
  ASSERT_TRUE(sink->WaitFrames(1));
  ASSERT_TRUE(sink8->WaitFrames(1));
  EXPECT_EQ(sink->Frames()[0].data.size(), sink8->Frames()[0].data.size());
  EXPECT_TRUE(WaitUntil([&] { return listener->FinishedCount() >= 2; }, 30s));
  kivo::test::UnregisterSink(sink, 2);
  kivo::test::UnregisterSink(sink8, 8);
}

// A second consumer taking the stream over while the encoder runs (a second
// room connection publishing the shared camera) gets the following frames,
// whether it replaces the first registration or comes after the first
// consumer left; the first, still alive, gets no more.
TEST_F(SwCodecTest, AConsumerTakingTheStreamOverWhileEncodingGetsTheFollowingFrames) {
  for (const bool replaceFirst : {true, false}) {
    SCOPED_TRACE(replaceFirst ? "registered over the first" : "registered after the first left");
    auto first = std::make_shared<EncodedFrameSink>();
    auto second = std::make_shared<EncodedFrameSink>();
    kivo::test::RegisterSink(first, 2);
    ZVSVideoEncoderParam p = NalParam();
    p.enableNalCallback = false;
    ASSERT_EQ(0, codec->start(p));
    Push(0, 0);
    ASSERT_TRUE(first->WaitFrames(1));
    if (replaceFirst) {
      kivo::test::RegisterSink(second, 2);
      // The first consumer leaves after the second has taken its place. Unregistering must
      // therefore match the sink and not just the stream type, or it would remove the second's
      // entry and pts 200 would reach nobody.
      kivo::test::UnregisterSink(first, 2);
    } else {
      kivo::test::UnregisterSink(first, 2);
      kivo::test::RegisterSink(second, 2);
    }
    Push(1, 200);
    EXPECT_TRUE(second->WaitFrames(1));
    Push(2, 400);
    EXPECT_TRUE(second->WaitFrames(2));
    EXPECT_EQ(1u, first->Frames().size());
    codec->stop();
    kivo::test::UnregisterSink(second, 2);
  }
}

TEST_F(SwCodecTest, FrameNumbersWrapIntoTheSixteenBitSpaceOfTheSinks) {
  auto sink = std::make_shared<EncodedFrameSink>();
  kivo::test::RegisterSink(sink, 2);
  codec->setRpsExtensionForTesting(std::make_shared<kivo::test::ScriptedRpsExtension>());
  ZVSVideoEncoderParam p = NalParam(true);
  p.enableNalCallback = false;
  // 65279 is 254 * 256 + 255, and the sink's gop_index is one above that quotient, giving 255 and
  // 255. Frame 65280 would need gop_index 256, which does not fit in eight bits, so it starts over
  // at 1 and 0; gop_index 0 is left out.
  p.firstFrameIndex = 65279;
  ASSERT_EQ(0, codec->start(p));
  Push(0, 0);
  ASSERT_TRUE(sink->WaitFrames(1));
  Push(1, 200);
  ASSERT_TRUE(sink->WaitFrames(2));
  const auto frames = sink->Frames();
  EXPECT_EQ(255u, frames[0].gop_index);
  EXPECT_EQ(255, frames[0].gop_frame_index);
  EXPECT_EQ(1u, frames[1].gop_index);
  EXPECT_EQ(0, frames[1].gop_frame_index);
  EXPECT_EQ(255, frames[1].ref_frame_index);  // the previous frame, across the wrap
  kivo::test::UnregisterSink(sink, 2);
}

TEST_F(SwCodecTest, FlushDeliversDelayedFramesWithoutSeiThenTheEndMark) {
  ZVSVideoEncoderParam p = NalParam();
  p.realtimeMode = false;  // x264's own threads and look-ahead hold pictures back
  ASSERT_EQ(0, codec->start(p));
  const auto bytes = ClipI420(kW, kH, 0);
  constexpr int kFrames = 12;
  for (int i = 0; i < kFrames; ++i) {
    const auto b = ClipI420(kW, kH, i);
    // The synchronous push never drops, so all twelve pictures are certain to reach x264;
    // pushFrame could discard some while the thread is busy.
    codec->pushFrameSync(b.data(), kW, kH, static_cast<uint64_t>(i) * 66);
  }
  ASSERT_TRUE(WaitUntil([&] { return codec->queuedFramesForTesting() == 0; }, 30s));
  const size_t before = listener->Packets().size();
  // The packets are read right after this call without waiting, so it must return only when the
  // held pictures and the end mark have been delivered.
  codec->signalEOSAndFlush();
  EXPECT_TRUE(listener->SawEndOfStream());
  const auto packets = listener->Packets();
  ASSERT_EQ(static_cast<size_t>(kFrames), packets.size());
  EXPECT_LT(before, packets.size());
  for (size_t i = before; i < packets.size(); ++i) {
    // NAL type 6 is SEI in H.264. The packets from before the flush are not checked for it.
    for (int t : kivo::test::H264NalTypes(packets[i].data.data(), packets[i].data.size())) EXPECT_NE(6, t);
    EXPECT_EQ(packets[i - 1].frameIndex + 1, packets[i].frameIndex);
  }
}

// A source that stops (a camera stopped or interrupted, a host that stops
// sending) must not leave its last pictures inside x264, to come out after
// it is back, seconds old, before the fresh ones: a gap of four picture
// intervals hands them out during the gap, and the first picture after it
// is a key picture of the reopened x264.
class SwCodecGapTest : public SwCodecTest, public ::testing::WithParamInterface<int> {};

TEST_P(SwCodecGapTest, AnInputGapHandsOutTheHeldPicturesAndTheNextIsAKeyPicture) {
  // Both gaps, 500 and 3000 ms, are longer than four picture intervals at 15 fps, 4 * 1000 / 15 or
  // about 267 ms, so either one must trigger the hand-out.
  const int gap_ms = GetParam();
  ZVSVideoEncoderParam p = NalParam();
  p.realtimeMode = false;  // x264's own threads and look-ahead hold pictures back
  ASSERT_EQ(0, codec->start(p));
  constexpr int kFrames = 12;
  for (int i = 0; i < kFrames; ++i) {
    const auto b = ClipI420(kW, kH, i);
    codec->pushFrameSync(b.data(), kW, kH, static_cast<uint64_t>(i) * 66);
  }
  ASSERT_TRUE(WaitUntil([&] { return codec->queuedFramesForTesting() == 0; }, 30s));
  // Each frame is followed by one pacing sleep, so twelve sleeps mean that the thread has finished
  // the last picture. Moving the clock earlier could let the jump fall in the middle of the burst.
  ASSERT_TRUE(clock.WaitSleeps(kFrames));
  ASSERT_LT(listener->Packets().size(), static_cast<size_t>(kFrames)) << "x264 held no picture back";
  // The gap, in the codec's time.
  clock.Advance(static_cast<uint64_t>(gap_ms));
  // Nothing is pushed while this waits, so the held pictures can come out only if the encoding
  // thread notices the gap by itself.
  EXPECT_TRUE(WaitUntil([&] { return listener->Packets().size() == static_cast<size_t>(kFrames); }, 10s))
      << listener->Packets().size() << " of " << kFrames << " pictures out during the gap";
  for (int i = 0; i < kFrames; ++i) {
    const auto b = ClipI420(kW, kH, i);
    // The pts carry on behind the gap: for 500 ms the first is 12 * 66 + 500 = 1292. That lets the
    // check below tell a fresh picture from a late old one.
    codec->pushFrameSync(b.data(), kW, kH, static_cast<uint64_t>(kFrames * 66 + gap_ms + i * 66));
  }
  ASSERT_TRUE(WaitUntil([&] { return listener->Packets().size() > static_cast<size_t>(kFrames); }, 30s));
  const auto packets = listener->Packets();
  EXPECT_EQ(packets[kFrames].nalType, zvmorvik::kZVNALTypeIDR) << "the first picture after the gap";
  EXPECT_GE(packets[kFrames].pts, static_cast<uint64_t>(kFrames * 66 + gap_ms));
  // Frame numbers run on without a hole across the reopening, although x264 itself starts afresh.
  for (size_t i = 1; i < packets.size(); ++i) EXPECT_EQ(packets[i - 1].frameIndex + 1, packets[i].frameIndex);
}

INSTANTIATE_TEST_SUITE_P(Routes, SwCodecGapTest, ::testing::Values(500, 3000),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 500 ? std::string("HalfSecond") : std::string("ThreeSeconds");
                         });

// At 1280x720 x264 runs several frame threads: during the flush a call may
// hand out nothing while pictures are still inside. Every pushed picture
// comes out, then the end mark (before, the flush stopped at the first empty
// call and the rest were lost).
TEST_F(SwCodecTest, FlushWithX264FrameThreadsDeliversEveryPicture) {
  constexpr uint32_t kBigW = 1280;
  constexpr uint32_t kBigH = 720;
  ZVSVideoEncoderParam p = SwParam(kBigW, kBigH, 15, false);
  p.enableNalCallback = true;
  p.realtimeMode = false;  // x264's default threads and look-ahead
  p.rcMethod = 2;
  ASSERT_EQ(0, codec->start(p));
  constexpr int kFrames = 30;
  for (int i = 0; i < kFrames; ++i) {
    const auto b = ClipI420(static_cast<int>(kBigW), static_cast<int>(kBigH), i % 8);
    codec->pushFrameSync(b.data(), kBigW, kBigH, static_cast<uint64_t>(i) * 66);
  }
  ASSERT_TRUE(WaitUntil([&] { return codec->queuedFramesForTesting() == 0; }, 30s));
  codec->signalEOSAndFlush();
  EXPECT_TRUE(listener->SawEndOfStream());
  const auto packets = listener->Packets();
  // The exact count matters here: a flush that ended at the first empty answer from x264 would
  // still report the end mark but deliver fewer than thirty.
  ASSERT_EQ(static_cast<size_t>(kFrames), packets.size());
  for (size_t i = 1; i < packets.size(); ++i) EXPECT_EQ(packets[i - 1].frameIndex + 1, packets[i].frameIndex);
}

TEST_F(SwCodecTest, StockX264EmulationFollowsTheReferenceUntilItLeavesTheLast16Pictures) {
  ASSERT_EQ(0, codec->start(NalParam(true)));  // the real emulation
  // Encodes one picture and waits for its packet, so an acknowledgement given afterwards names a
  // picture already delivered. A failed ASSERT inside leaves only this lambda, not the test.
  auto encodeOne = [&](int i) {
    const size_t before = listener->Packets().size();
    const auto bytes = ClipI420(kW, kH, i);
    codec->pushFrameSync(bytes.data(), kW, kH, static_cast<uint64_t>(i) * 66);
    ASSERT_TRUE(listener->WaitPackets(before + 1));
  };
  int i = 0;
  for (; i < 3; ++i) encodeOne(i);  // IDR, IDR, then the acknowledgement of 1 turns to I
  codec->setRPSRefBitmap(1, 0x8000, 0);
  for (; i < 5; ++i) encodeOne(i);
  ASSERT_EQ(zvmorvik::kRPSEncodeModeI, codec->encodeModeForTesting());
  // The highest bit stands for the named frame itself and the lower ones for the frames before it,
  // so 0x8000 acknowledges picture 4 alone.
  codec->setRPSRefBitmap(4, 0x8000, 0);  // an I picture x264 still holds
  for (; i < 8; ++i) encodeOne(i);
  EXPECT_EQ(1u, LogLines::Count("RPS[I] push: setLongTermRefFrame: 1"));
  // No more acknowledgements: picture 4 leaves the 16 x264 keeps.
  for (; i < 26; ++i) encodeOne(i);
  // The run goes up to picture 25, which is far enough: at picture 21 the last sixteen are 5 to
  // 20, and 4 is no longer among them.
  EXPECT_EQ(1u, LogLines::Count("RPS[I] push: setLongTermRefFrame: 0"));

  const auto packets = listener->Packets();
  StepDecoder decoder;
  bool sawP = false, idrAfterP = false;
  for (const auto& pk : packets) {
    const kivo::test::Picture out = decoder.Decode(pk.data.data(), pk.data.size());
    ASSERT_EQ(static_cast<int>(kW), out.width) << pk.frameIndex;
    // Dividing the pts by 66 gives back the clip index. Comparing with the source catches a wrong
    // reference, which would still decode but to a damaged picture.
    EXPECT_GT(kivo::test::Psnr(out, kivo::test::ClipPicture(kW, kH, static_cast<int>(pk.pts / 66))), 30.0);
    if (pk.nalType == 1) {
      sawP = true;
      // Every P picture predicts from the previous one or from picture 4.
      const uint64_t distance = (pk.gopFrameIndex + 256 - pk.refFrameIndex) % 256;
      // The gop frame index wraps at 256, so 256 is added before subtracting to keep the unsigned
      // difference from going below zero. A picture 8 that predicts from 4 gives (8 + 256 - 4) %
      // 256 = 4, and 8 - 4 = 4 passes.
      EXPECT_TRUE(distance == 1 || pk.frameIndex - distance == 4) << pk.frameIndex << " " << distance;
    }
    // The opening key picture does not count. What is wanted is one after P pictures, the return
    // to IDR once the reference is lost and no acknowledgements come.
    if (sawP && pk.nalType == 0) idrAfterP = true;
  }
  EXPECT_TRUE(sawP);
  EXPECT_TRUE(idrAfterP);
}

TEST(SwCodecHelpersTest, ConversionTable) {
  EXPECT_EQ(6, zvmorvik::getRealEncodeBitrate(2, 6, 2));
  EXPECT_EQ(0, zvmorvik::getRealEncodeBitrate(2, 6, 0));
  EXPECT_EQ(-12, zvmorvik::getRealEncodeBitrate(2, 6, -1));
  // In these calls the second argument replaces a first one of 0, but not an unsupported one: 7
  // gives 0 and not 9.
  EXPECT_EQ(4, zvmorvik::ConvertToEncodeType(4, 9));
  EXPECT_EQ(9, zvmorvik::ConvertToEncodeType(0, 9));
  EXPECT_EQ(0, zvmorvik::ConvertToEncodeType(7, 9));
  EXPECT_EQ(-1, zvmorvik::ConvertToEncodeLogType(-1));
  EXPECT_EQ(1, zvmorvik::ConvertToEncodeLogType(4));
  EXPECT_EQ(6, zvmorvik::ConvertToUserType(6));
  EXPECT_EQ(0, zvmorvik::ConvertToUserType(-2));
  // Both ends belong to the range. The draws are random, so the loop checks the bounds and not
  // that each value turns up.
  for (int i = 0; i < 100; ++i) {
    const int r = zvmorvik::GetRandomInteger(3, 5);
    EXPECT_GE(r, 3);
    EXPECT_LE(r, 5);
  }
  EXPECT_STREQ("IDR", zvmorvik::RPSEncodeModeName(1));
  // A value that is no mode still gets a printable name, so logging it is harmless.
  EXPECT_STREQ("None", zvmorvik::RPSEncodeModeName(9));
}

}  // namespace
