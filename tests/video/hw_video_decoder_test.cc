// The hardware decoder over the decompression-session stand-in, driven on
// the test thread as the decode queue would drive it, on real libx264
// streams checked picture by picture against a plain libavcodec decode.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/event/zvc_event_recorder.h"
#include "base/time/zvc_clock.h"
#include "platform/media/video_toolbox.h"
#include "video/codec/zvc_hw_video_decoder.h"
#include "video/codec/zvc_video_codec_utils.h"
#include "video/codec/zvc_video_codec_utils_testing.h"
#include "video/decode_test_util.h"

namespace zvmorvik {
namespace {

using kivo::test::EncodedFrame;
using kivo::test::X264Options;
namespace platform = kivo::platform;

// Wires a fresh decoder to two recorders before each test: the delegate keeps pictures and errors,
// the notifier keeps events. Tests call pushNal themselves and then read the recorders, so output
// is checked against the pushes that caused it.
class HWDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    delegate_ = std::make_shared<kivo::test::RecordingDecoderDelegate>();
    notify_ = std::make_shared<kivo::test::RecordingNotify>();
    decoder_ = std::make_unique<ZVCHWVideoDecoder>();
    decoder_->setDelegate(delegate_);
    decoder_->setNotifyDelegate(notify_);
    // Format 3 yields full-range bi-planar pictures, which the stream test checks. The I420 test
    // sets 0 before start to get three planes instead.
    decoder_->outFormat = 3;
    // An empty array stands in for the H.265 block list, so no entry in a real list can change
    // what these tests see.
    setH265BlackListSourceForTesting([](const std::string&) { return Json::Value(Json::arrayValue); });
  }
  void TearDown() override {
    // The decoder goes first, while the settings it ran under are still in place. The decode
    // status and size limit are set through free functions, so they would carry over into the next
    // test if they were not put back here.
    decoder_.reset();
    platform::VTSetDecodeStatusOverrideForTesting(0);
    platform::SetVideoDecodeSizeLimit(uint64_t{3840} * 2160);
    setH265BlackListSourceForTesting(nullptr);
  }

  // Pushes every frame in decode order; returns the push results.
  std::vector<int32_t> PushAll(const std::vector<EncodedFrame>& frames, uint64_t base = 1000) {
    std::vector<int32_t> results;
    // The base shifts all timestamps of a run. Checks turn an output time back into a reference
    // key with (pts - base) / 40, so 1080 with base 1000 is key 2.
    for (size_t i = 0; i < frames.size(); ++i) results.push_back(decoder_->pushNal(kivo::test::ToZVSFrame(frames[i], i, base)));
    return results;
  }

  std::shared_ptr<kivo::test::RecordingDecoderDelegate> delegate_;
  std::shared_ptr<kivo::test::RecordingNotify> notify_;
  std::unique_ptr<ZVCHWVideoDecoder> decoder_;
};

// One row of the stream test. The sort flag goes to needSortFrame, the other numbers to the x264
// encoder, and the name becomes the test's suffix.
struct StreamCase {
  const char* name;
  int bframes;
  int keyint;
  bool sort;
};

class HWDecoderStreamTest : public HWDecoderTest, public ::testing::WithParamInterface<StreamCase> {};

// Every picture equals the reference picture of the same pts, none is
// missing and every pushed frame is answered exactly once.
TEST_P(HWDecoderStreamTest, PicturesAreBitIdenticalToPlainDecoding) {
  const StreamCase c = GetParam();
  X264Options o;
  o.width = 320;
  o.height = 240;
  o.frames = 60;
  o.bframes = c.bframes;
  o.keyint = c.keyint;
  const auto frames = kivo::test::EncodeX264(o);
  // The reference is a map from pts to picture, so output can be looked up by time whatever order
  // it arrives in. The size check below ensures that the plain decoder lost nothing before it is
  // used as the yardstick.
  const auto reference = kivo::test::ReferenceDecode(frames);
  ASSERT_EQ(reference.size(), frames.size());
  // needSortFrame is set before start, as in the other tests that choose it.
  decoder_->needSortFrame = c.sort;
  ASSERT_EQ(0, decoder_->start(false));
  const auto results = PushAll(frames);
  EXPECT_TRUE(std::all_of(results.begin(), results.end(), [](int32_t r) { return r == 0; }));
  // Sixty frames with a key interval of 20 or 30 hold several key frames, yet the session count
  // has to stay at 1.
  EXPECT_EQ(1u, decoder_->sessionBuildsForTesting()) << "identical parameter sets never rebuild";
  // Counted before stop, because stop drops what still waits in the reorder list. With sorting on,
  // at least 54 of the 60 pictures must be out by now.
  const size_t beforeStop = delegate_->Entries().size();
  decoder_->stop();

  const auto entries = delegate_->Entries();
  if (c.sort) {
    // Up to four pictures wait in the reorder list and are dropped by stop.
    EXPECT_GE(beforeStop + 4 + 2, frames.size());
  } else {
    EXPECT_EQ(frames.size(), entries.size()) << "one answer per frame";
  }
  std::vector<uint64_t> seen;
  for (const auto& e : entries) {
    ASSERT_EQ(0u, e.error);
    EXPECT_EQ(platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, e.format);
    // Undoes the timestamp mapping of PushAll. The assertion on the next line keeps at() from
    // throwing on a time the reference does not have.
    const int64_t pts = static_cast<int64_t>((e.pts - 1000) / 40);
    ASSERT_TRUE(reference.count(pts));
    EXPECT_TRUE(e.picture == reference.at(pts)) << "pts " << pts;
    seen.push_back(e.pts);
  }
  // This also holds for main_bframes, where needSortFrame is false although the frames are pushed
  // in decode order.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "pictures leave in presentation order";
  // Looking at neighbours is enough, since equal timestamps sit next to each other in a sorted
  // list.
  EXPECT_EQ(seen.end(), std::adjacent_find(seen.begin(), seen.end())) << "no picture twice";
}

INSTANTIATE_TEST_SUITE_P(Streams, HWDecoderStreamTest,
                         ::testing::Values(StreamCase{"baseline", 0, 30, false}, StreamCase{"baseline_sorted", 0, 30, true},
                                           StreamCase{"main_bframes", 2, 20, false},
                                           StreamCase{"main_bframes_sorted", 2, 20, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two streams of different size go through one decoder without a stop between them. The new
// parameter sets alone must cause the second session build, and no picture of either stream may be
// lost on the way.
TEST_F(HWDecoderTest, ResolutionChangeRebuildsTheSessionAndRestartsFrameIndex) {
  X264Options small;
  small.width = 320;
  small.height = 240;
  small.frames = 20;
  small.keyint = 10;
  small.bframes = 2;
  X264Options large = small;
  large.width = 640;
  large.height = 360;
  const auto a = kivo::test::EncodeX264(small);
  const auto b = kivo::test::EncodeX264(large);
  const auto refA = kivo::test::ReferenceDecode(a);
  const auto refB = kivo::test::ReferenceDecode(b);
  // Sorting is off so that stop has no waiting pictures to drop. Otherwise the exact total of 40
  // entries could not be expected.
  decoder_->needSortFrame = false;
  decoder_->start(false);
  PushAll(a, 1000);
  EXPECT_EQ(1u, decoder_->sessionBuildsForTesting());
  // Twenty frames from base 1000 end at 1760, far below 100000, so the timestamp alone tells which
  // stream a picture came from.
  PushAll(b, 100000);
  EXPECT_EQ(2u, decoder_->sessionBuildsForTesting());
  decoder_->stop();

  const auto entries = delegate_->Entries();
  ASSERT_EQ(a.size() + b.size(), entries.size());
  size_t fromB = 0;
  for (const auto& e : entries) {
    ASSERT_EQ(0u, e.error);
    if (e.pts >= 100000) {
      ++fromB;
      EXPECT_TRUE(e.picture == refB.at(static_cast<int64_t>((e.pts - 100000) / 40)));
    } else {
      EXPECT_TRUE(e.picture == refA.at(static_cast<int64_t>((e.pts - 1000) / 40)));
    }
  }
  EXPECT_EQ(b.size(), fromB);
  // The first frame of the new session is index 0 again.
  auto firstB = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.pts == 100000; });
  // Guards the dereference below, which would be invalid on the end iterator.
  ASSERT_NE(entries.end(), firstB);
  EXPECT_EQ(0u, firstB->frameIndex);
}

// The reference is decoded as in the other tests, so equality shows that the output format changes
// the plane layout and not the pixels.
TEST_F(HWDecoderTest, I420OutputIsTheSamePictureInThreePlanes) {
  X264Options o;
  o.width = 160;
  o.height = 96;
  o.frames = 12;
  const auto frames = kivo::test::EncodeX264(o);
  const auto reference = kivo::test::ReferenceDecode(frames);
  decoder_->outFormat = 0;
  decoder_->needSortFrame = false;
  decoder_->start(false);
  PushAll(frames);
  decoder_->stop();
  const auto entries = delegate_->Entries();
  ASSERT_EQ(frames.size(), entries.size());
  for (const auto& e : entries) {
    EXPECT_EQ(platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange, e.format);
    EXPECT_TRUE(e.picture == reference.at(static_cast<int64_t>((e.pts - 1000) / 40)));
  }
}

// Without parameter sets no session can be built. The frames are refused one by one through the
// return value and the delegate, while the notifier stays silent. Frame 0 then brings the sets and
// the same decoder recovers without a new start.
TEST_F(HWDecoderTest, FramesBeforeParameterSetsFailWithoutEvent) {
  X264Options o;
  o.width = 160;
  o.height = 96;
  o.frames = 6;
  const auto frames = kivo::test::EncodeX264(o);
  decoder_->start(false);
  const int eventsAfterStart = static_cast<int>(notify_->Events().size());
  // Starts at 1 to hold back frame 0, which carries the parameter sets. That leaves five frames to
  // fail, matching frames.size() - 1 below.
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(kVideoDecodeErrNoData, decoder_->pushNal(kivo::test::ToZVSFrame(frames[i], i)));
  }
  EXPECT_EQ(eventsAfterStart, static_cast<int>(notify_->Events().size()));
  EXPECT_EQ(frames.size() - 1, delegate_->Errors());
  EXPECT_FALSE(decoder_->hasSessionForTesting());
  EXPECT_EQ(0, decoder_->pushNal(kivo::test::ToZVSFrame(frames[0], 0)));
  EXPECT_TRUE(decoder_->hasSessionForTesting());
}

// Start is called twice with no stop between. Both calls send an event, and the wording with
// "default" must appear in the first one alone.
TEST_F(HWDecoderTest, StartEventCarriesTheDefaultTextOnlyOnTheFirstStart) {
  decoder_->start(false);
  decoder_->start(false);
  const auto events = notify_->Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(2021, events[0].code);
  EXPECT_EQ("Enable default H264 hardware decoder.", events[0].message);
  EXPECT_EQ("Enables H264 hardware decoding", events[1].message);
  EXPECT_EQ(2u, decoder_->decoderStatusForTesting());
}

// HEVC keeps the unit type in bits 1 to 6 of the first byte, so 0x42, 0x44 and 0x26 shifted right
// by one give 33, 34 and 19. An HEVC session needs all three parameter sets, so a missing VPS
// counts as no data.
TEST_F(HWDecoderTest, HevcKeyFrameWithoutVpsBuildsNoSession) {
  decoder_->start(true);
  // SPS (33), PPS (34) and an IDR slice (19), no VPS.
  const std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x42, 0x01, 0x01, 0x60, 0, 0, 0, 1, 0x44, 0x01, 0xC1, 0x72,
                                      0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x13, 0x80};
  auto frame = std::make_shared<ZVSFrame>();
  frame->codecId = 1;
  frame->frameType = 0;
  frame->frameData = ZVCopyOnWriteBuffer(bytes.data(), bytes.size());
  EXPECT_EQ(kVideoDecodeErrNoData, decoder_->pushNal(frame));
  EXPECT_FALSE(decoder_->hasSessionForTesting());
}

// The refusal has to come from start itself, with its own event, before any frame is pushed.
TEST_F(HWDecoderTest, HevcRefusedWhenTheDeviceCannotDecodeIt) {
  platform::VTSetHEVCHardwareDecodeAllowed(false);
  EXPECT_FALSE(ZVCVideoCodecUtils::isSupportDecodeH265());
  EXPECT_EQ(kVideoDecodeErrStartFailed, decoder_->start(true));
  EXPECT_EQ(1, notify_->Count(-2304));
  // TearDown does not touch this switch, so it is restored here. The checks above are EXPECTs,
  // which let the test run on to this line even when they fail.
  platform::VTSetHEVCHardwareDecodeAllowed(true);
}

// Builds and decodes a key frame, then pictures with the given pts.
class HWDecoderSortTest : public HWDecoderTest {
 protected:
  // Times are overwritten after encoding, so the stream stays decodable in push order while the
  // delivery order is up to the test. A failed assertion leaves Feed but not the calling test.
  void Feed(bool sort, const std::vector<uint64_t>& pts) {
    X264Options o;
    o.width = 160;
    o.height = 96;
    o.frames = static_cast<int>(pts.size()) + 1;
    // Far above the handful of frames made here, so the key interval adds no second key frame.
    o.keyint = 100;
    frames_ = kivo::test::EncodeX264(o);
    decoder_->needSortFrame = sort;
    decoder_->start(false);
    auto key = kivo::test::ToZVSFrame(frames_[0], 0);
    key->pts = 0;
    ASSERT_EQ(0, decoder_->pushNal(key));
    for (size_t i = 0; i < pts.size(); ++i) {
      auto f = kivo::test::ToZVSFrame(frames_[i + 1], i + 1);
      f->pts = pts[i];
      ASSERT_EQ(0, decoder_->pushNal(f));
      // Records the running total after each push, which shows which push released a picture and
      // not just the final order.
      delivered_.push_back(delegate_->Entries().size());
    }
  }
  std::vector<EncodedFrame> frames_;
  std::vector<size_t> delivered_;
};

// Times 160, 120, 80 and 40 fill the list. Pushing 200 makes five, so the lowest, 40, leaves, and
// 80, 120, 160 and 200 remain as the four held pictures.
TEST_F(HWDecoderSortTest, SortedPicturesWaitForTheFifthAndLeaveLowestFirst) {
  Feed(true, {160, 120, 80, 40, 200});
  // The key frame leaves at once; the next four wait.
  EXPECT_EQ((std::vector<size_t>{1, 1, 1, 1, 2}), delivered_);
  const auto entries = delegate_->Entries();
  EXPECT_EQ(0u, entries[0].pts);
  EXPECT_EQ(40u, entries[1].pts);
  EXPECT_EQ(4u, decoder_->heldPicturesForTesting());
}

// With sorting off the count grows by one per push and the pictures come out as pushed, 160 first
// and 40 last, although their times run backwards.
TEST_F(HWDecoderSortTest, UnsortedPicturesLeaveFromTheirOwnCallback) {
  Feed(false, {160, 120, 80, 40});
  EXPECT_EQ((std::vector<size_t>{2, 3, 4, 5}), delivered_);
  const auto entries = delegate_->Entries();
  EXPECT_EQ(160u, entries[1].pts);
  EXPECT_EQ(40u, entries[4].pts);
}

// Collects the second parameter of event 4013, which the malfunction test reads as the number of
// failures covered by one report.
class ZeroEvents : public ZVIEventRecorderDelegate {
 public:
  void onEventMsg(ZVCEventMsg msg) override {
    if (msg.event_id() == 4013) param2.push_back(msg.uint32_param2());
  }
  std::vector<uint32_t> param2;
};

// An invalid session is torn down at the failing frame. Later frames without parameter sets get no
// data errors until a key frame builds session two. The push returns the general decode failure,
// while the delegate is told the specific reason.
TEST_F(HWDecoderTest, InvalidSessionReportsAndRebuildsAtTheNextKeyFrame) {
  X264Options o;
  o.width = 160;
  o.height = 96;
  o.frames = 12;
  o.keyint = 6;
  const auto frames = kivo::test::EncodeX264(o);
  decoder_->needSortFrame = false;
  decoder_->start(false);
  ASSERT_EQ(0, decoder_->pushNal(kivo::test::ToZVSFrame(frames[0], 0)));
  platform::VTSetDecodeStatusOverrideForTesting(platform::kVTInvalidSessionErr);
  EXPECT_EQ(kVideoDecodeErrDecodeFailed, decoder_->pushNal(kivo::test::ToZVSFrame(frames[1], 1)));
  platform::VTSetDecodeStatusOverrideForTesting(0);
  EXPECT_FALSE(decoder_->hasSessionForTesting());
  EXPECT_EQ(1, notify_->Count(2101));
  EXPECT_EQ(kVideoDecodeErrNoData, decoder_->pushNal(kivo::test::ToZVSFrame(frames[2], 2)));
  // Key interval 6 should put the next key frame at index 6. If it did not, the rebuild below
  // would be tested with the wrong frame.
  ASSERT_TRUE(frames[6].key);
  EXPECT_EQ(0, decoder_->pushNal(kivo::test::ToZVSFrame(frames[6], 6)));
  EXPECT_EQ(2u, decoder_->sessionBuildsForTesting());
  const auto entries = delegate_->Entries();
  // Frame 0 gives a picture, frames 1 and 2 give errors and frame 6 gives a picture, so four
  // entries are the least to expect.
  ASSERT_GE(entries.size(), 4u);
  EXPECT_EQ(0u, entries[0].error);
  EXPECT_EQ(static_cast<uint64_t>(kVideoDecodeErrSessionInvalid), entries[1].error);
  EXPECT_EQ(static_cast<uint64_t>(kVideoDecodeErrNoData), entries[2].error);
}

TEST_F(HWDecoderTest, MalfunctionFailuresAreReportedOncePerInterval) {
  FakeClock clock;
  // Installed before start so that the decoder measures its reporting interval on the manual clock
  // from the beginning.
  SetClockSourceForTesting(&clock);
  auto events = std::make_shared<ZeroEvents>();
  ZVCEventRecorder::getInstance()->addEventListener("18446744073709551615", events);
  X264Options o;
  o.width = 160;
  o.height = 96;
  o.frames = 40;
  o.keyint = 100;
  const auto frames = kivo::test::EncodeX264(o);
  decoder_->start(false);
  ASSERT_EQ(0, decoder_->pushNal(kivo::test::ToZVSFrame(frames[0], 0)));
  platform::VTSetDecodeStatusOverrideForTesting(platform::kVTVideoDecoderMalfunctionErr);
  // Thirty failures 30 ms apart span less than a second. The first is reported at once with count
  // 1 and the other 29 are only counted.
  for (size_t i = 1; i <= 30; ++i) {
    EXPECT_EQ(kVideoDecodeErrDecodeFailed, decoder_->pushNal(kivo::test::ToZVSFrame(frames[i], i)));
    clock.AdvanceMs(30);
  }
  EXPECT_EQ((std::vector<uint32_t>{1}), events->param2);
  clock.AdvanceMs(3001);
  decoder_->pushNal(kivo::test::ToZVSFrame(frames[31], 31));
  // The failure after the long pause reports 30, which is the 29 silent ones plus itself.
  EXPECT_EQ((std::vector<uint32_t>{1, 30}), events->param2);
  EXPECT_EQ(static_cast<uint64_t>(kVideoDecodeErrMalfunction), delegate_->Entries().back().error);
  platform::VTSetDecodeStatusOverrideForTesting(0);
  ZVCEventRecorder::getInstance()->removeEventListener("18446744073709551615", events);
  // The clock is a local of this test. The decoder is dropped before the clock source is unset, so
  // it cannot outlive the clock it was using.
  decoder_.reset();
  SetClockSourceForTesting(nullptr);
}

TEST_F(HWDecoderTest, ParameterSetsAboveTheSizeLimitBuildNoSession) {
  // The limit is 76799 pixels, one less than the 76800 of a 320 by 240 picture, so the test sits
  // right at the boundary.
  platform::SetVideoDecodeSizeLimit(320 * 240 - 1);
  X264Options o;
  o.width = 320;
  o.height = 240;
  o.frames = 3;
  const auto frames = kivo::test::EncodeX264(o);
  decoder_->start(false);
  // The parameter sets are present this time, so the answer is no decoder rather than no data, and
  // event 2106 goes with it.
  EXPECT_EQ(kVideoDecodeErrNoDecoder, decoder_->pushNal(kivo::test::ToZVSFrame(frames[0], 0)));
  EXPECT_FALSE(decoder_->hasSessionForTesting());
  EXPECT_EQ(1, notify_->Count(2106));
  EXPECT_EQ(static_cast<uint64_t>(kVideoDecodeErrNoDecoder), delegate_->Entries().back().error);
}

TEST_F(HWDecoderTest, OneCopyPerStageAndPooledPicturesInSteadyState) {
  X264Options o;
  o.width = 320;
  o.height = 240;
  o.frames = 80;
  o.bframes = 2;
  const auto frames = kivo::test::EncodeX264(o);
  // A recorder that kept the pictures would hold their buffers, and the pool would have to create
  // new ones.
  delegate_->keepPictures = false;
  decoder_->needSortFrame = false;
  decoder_->start(false);
  PushAll(frames);
  // Read while the decoder is still running, since the figures belong to its session.
  const auto stats = decoder_->sessionStatsForTesting();
  size_t input = 0;
  for (const auto& f : frames) input += f.bytes.size();
  EXPECT_EQ(frames.size(), stats.samples);
  // Annex B out is the length-prefixed frame again: same size as the input
  // when every start code is 4 bytes, smaller by one byte per 3-byte code.
  EXPECT_LE(stats.annexBBytes, input + 4 * frames.size());
  EXPECT_GE(stats.annexBBytes, input - 8 * frames.size());
  // A 4:2:0 picture takes one and a half bytes per pixel, here 115200. Equality means that each
  // picture was copied exactly once.
  EXPECT_EQ(stats.pictures * 320 * 240 * 3 / 2, stats.copiedBytes);
  EXPECT_LE(stats.poolCreated, 2u) << "pictures are handed back to the pool";
  EXPECT_GE(stats.poolReused + stats.poolCreated, stats.pictures);
}

}  // namespace
}  // namespace zvmorvik
