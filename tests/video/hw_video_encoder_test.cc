// The hardware encoder over the compression-session stand-in: start and
// push errors, real output decoded by libavcodec, output bookkeeping on
// crafted samples (GOP numbering, decode times, byte layout), the picture
// cache, bitrate and error handling.
#include <gtest/gtest.h>

#include <json/value.h>

#include <chrono>
#include <thread>

#include "base/time/zvc_clock.h"
#include "platform/media/video_toolbox_encode.h"
#include "support/test_support.h"
#include "video/codec/zvc_hw_video_encoder.h"
#include "video/codec/zvc_video_codec_utils_testing.h"
#include "video/encode_test_util.h"
#include "video/hevc_fixtures.h"

namespace kivo::test {
namespace {

using namespace kivo::platform;
using zvmorvik::ZVCHWVideoEncoder;
using zvmorvik::ZVSVideoEncoderParam;

// The defaults give key frames every 30 pictures, 15 fps times a GOP of 2 seconds. Tests change
// single fields on the returned record before starting.
ZVSVideoEncoderParam Param(uint32_t w = 640, uint32_t h = 360, uint32_t fps = 15, uint32_t gop = 2) {
  return RealtimeEncoderParam(w, h, fps, gop);
}

// Gives each test its own encoder, with recorders for packets, errors and events. Output is
// checked either by pushing real pictures and waiting for packets, or by handing crafted samples
// straight to onCodecFinished.
class HWVideoEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    encoder = std::make_shared<ZVCHWVideoEncoder>();
    encoder->setDelegate(delegate);
    encoder->setNotifyDelegate(notify);
    encoder->setID("hw-encoder-test");
    zvmorvik::setH265EncodeAnnouncedForTesting(true);
  }
  void TearDown() override {
    // The encoder is released before the injected faults and device settings are cleared. Those
    // are set through free functions and would otherwise reach into the next test.
    encoder.reset();
    VTInjectEncodeStatusForTesting(0, 0);
    VTInjectOutputFaultForTesting(VTOutputFault::kNone, 0);
    zvmorvik::setH265BlackListSourceForTesting(nullptr);
    zvmorvik::setH265EncodeAnnouncedForTesting(false);
  }
  // Pushes clip pictures [first, first + count) at `fps` (media time only).
  void Push(int first, int count, int fps = 15, int w = 640, int h = 360) {
    for (int i = first; i < first + count; ++i) {
      // Times use integer division, so at 15 fps pictures 0, 1 and 2 get 1000, 1066 and 1133.
      // Because they depend on the absolute index, a later Push(5, 1) continues the same timeline.
      ASSERT_EQ(0, encoder->pushSampleBuffer(PictureSample(ClipPicture(w, h, i), 0), 1000 + uint64_t(i) * 1000 / fps));
    }
  }
  // Output arrives on its own time, so tests wait for a count instead of sleeping. A timeout gives
  // false, and more than n packets may have arrived on return.
  bool WaitPackets(size_t n) {
    return WaitUntil([&] { return delegate->PacketCount() >= n; }, std::chrono::seconds(60));
  }

  std::shared_ptr<RecordingEncoderDelegate> delegate = std::make_shared<RecordingEncoderDelegate>();
  std::shared_ptr<RecordingNotify> notify = std::make_shared<RecordingNotify>();
  std::shared_ptr<ZVCHWVideoEncoder> encoder;
};

TEST_F(HWVideoEncoderTest, StartRefusesMissingOrEmptyRecords) {
  EXPECT_EQ(zvmorvik::kVideoEncodeErrInvalidParam, encoder->startWith(nullptr));
  struct Case {
    const char* name;
    // A pointer to member lets one loop zero a different field of an otherwise valid record in
    // each round.
    uint32_t ZVSVideoEncoderParam::*field;
  };
  const Case cases[] = {{"width", &ZVSVideoEncoderParam::width},
                        {"height", &ZVSVideoEncoderParam::height},
                        {"fps", &ZVSVideoEncoderParam::fps},
                        {"gop", &ZVSVideoEncoderParam::gop}};
  for (const Case& c : cases) {
    ZVSVideoEncoderParam p = Param();
    p.*(c.field) = 0;
    EXPECT_EQ(zvmorvik::kVideoEncodeErrInvalidParam, encoder->startWith(&p)) << c.name;
  }
  // One null record and four zeroed fields make five refused starts, while four events are
  // expected.
  EXPECT_EQ(4, notify->Count(1103));  // every failed start says so
  EXPECT_EQ(0, notify->Count(1027));
}

// No bitrate is set here, so start has to derive one from the picture size.
TEST_F(HWVideoEncoderTest, DefaultBitrateFollowsThePictureDiagonal) {
  const ZVSVideoEncoderParam p = Param(1280, 720);
  ASSERT_EQ(0, encoder->startWith(&p));
  // trunc(sqrt(1280^2 + 720^2) * 1.2) = trunc(1762.2)
  EXPECT_EQ(1762, encoder->zvmorvik::ZVIVideoEncoder::realBitrate());
  EXPECT_EQ(1, notify->Count(1027));
  EXPECT_EQ(1, notify->Count(1104));
  for (const auto& e : notify->Events()) {
    if (e.code == 1104) {
      EXPECT_EQ("Current encoder type is H264 encode", e.message);
    }
  }
}

// A push before start is refused with an event but leaves the delegate alone. A null buffer also
// reaches the delegate, and it gets the parameter error although the encoder is still not started,
// so that check takes precedence.
TEST_F(HWVideoEncoderTest, PushBeforeStartOrWithoutBufferIsRefused) {
  EXPECT_EQ(zvmorvik::kVideoEncodeErrRejected, encoder->pushSampleBuffer(PatternSample(64, 64, 0, 0), 0));
  EXPECT_EQ(1, notify->Count(-1303));
  EXPECT_TRUE(delegate->Errors().empty());
  EXPECT_EQ(zvmorvik::kVideoEncodeErrInvalidParam, encoder->pushSampleBuffer(nullptr, 0));
  EXPECT_EQ(2, notify->Count(-1303));
  EXPECT_EQ(std::vector<int32_t>{zvmorvik::kVideoEncodeErrInvalidParam}, delegate->Errors());
}

// Pushes 75 pictures, which puts key frames at 0, 30 and 60, and then checks numbering,
// timestamps, decoded quality and the finished calls against the picture index.
TEST_F(HWVideoEncoderTest, OutputDecodesWithGopsOfFpsTimesGopAndParameterSets) {
  ZVSVideoEncoderParam p = Param();
  // Start codes are needed because NalTypes and ReferenceDecode read the packets as they come.
  p.isAnnexB = true;
  ASSERT_EQ(0, encoder->startWith(&p));
  Push(0, 75);
  ASSERT_TRUE(WaitPackets(75));
  const auto packets = delegate->Packets();
  std::vector<EncodedFrame> frames;
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& pk = packets[i];
    EXPECT_EQ(i, pk.frameIndex);
    EXPECT_EQ(i % 30 == 0 ? 0 : 1, pk.nalType) << i;
    EXPECT_EQ(1 + i / 30 + 1, pk.gopIndex) << i;  // starts from firstGopIndex
    EXPECT_EQ(i % 30, pk.gopFrameIndex);
    // A key frame refers to itself and any other picture to the one before it. Packet 31 has index
    // 1 in its GOP and refers to 0.
    EXPECT_EQ(pk.nalType == 0 ? pk.gopFrameIndex : pk.gopFrameIndex - 1, pk.refFrameIndex);
    EXPECT_EQ(1000 + i * 1000 / 15, pk.pts);
    EXPECT_EQ(2u, pk.streamType);
    EXPECT_EQ(0u, pk.codecId);
    const auto types = NalTypes(pk.nalData, false);
    if (pk.nalType == 0) {
      // At least one slice has to follow the two parameter sets, hence three units.
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(7, types[0]);
      EXPECT_EQ(8, types[1]);
    }
    frames.push_back({pk.nalData, pk.nalType == 0, static_cast<int64_t>(i)});
  }
  const auto decoded = ReferenceDecode(frames);
  ASSERT_EQ(75u, decoded.size());
  // Encoding is lossy, so the pictures are compared by signal-to-noise ratio with a floor of 32 dB
  // instead of byte by byte.
  for (const auto& [i, picture] : decoded) EXPECT_GE(Psnr(picture, ClipPicture(640, 360, int(i))), 32.0) << i;
  const auto finished = delegate->FinishedCalls();
  ASSERT_EQ(75u, finished.size());
  EXPECT_EQ(2u, finished[31].streamType);
  // Picture 31 is the second one of the second GOP. The first GOP is numbered 2, so this one is 3,
  // and its frame index is 1.
  EXPECT_EQ(3u, finished[31].gopIndex);
  EXPECT_EQ(1u, finished[31].frameIndex);
  EXPECT_EQ(30, encoder->encodeGop());
  EXPECT_EQ(75, encoder->encodeFrameCount());
}

// A crafted output sample: length-prefixed units, parameter sets in the
// format, the given times.
CMSampleBufferRef Crafted(bool key, int64_t ptsMs, CMTime dts, std::vector<std::vector<uint8_t>> units) {
  std::vector<uint8_t> data;
  for (const auto& u : units) {
    const size_t n = u.size();
    // Writes the unit's size as four bytes, highest first, so a unit of three bytes starts with 0,
    // 0, 0, 3.
    data.insert(data.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    data.insert(data.end(), u.begin(), u.end());
  }
  auto format = std::make_shared<CMVideoFormatDescription>();
  format->codecType = kCMVideoCodecType_H264;
  // The parameter sets live in the format description and not in the data, so any that show up in
  // a packet were put there by the encoder.
  format->parameterSets = {{0x67, 0x42, 0x00}, {0x68, 0xCE}};
  // Taken before the move below, after which the vector's size can no longer be relied on.
  const size_t size = data.size();
  CMBlockBufferRef block;
  CMBlockBufferCreateWithData(std::move(data), &block);
  CMSampleTimingInfo timing{kCMTimeInvalid, CMTimeMake(ptsMs, 1000), dts};
  CMSampleBufferRef s;
  CMSampleBufferCreate(block, true, format, 1, 1, &timing, 1, &size, &s);
  // The sample stores the opposite flag, so a key frame is one that is not marked as notSync.
  s->notSync = !key;
  return s;
}

// The index goes up by one at a key frame and skips any value whose low byte is zero. From 255 the
// next would be 256, so it becomes 257, and 511 becomes 513 in the same way.
TEST_F(HWVideoEncoderTest, GopIndexSkipsValuesWithALowByteOfZero) {
  struct Case {
    uint64_t first;
    uint64_t expected;
  };
  for (const Case& c : {Case{254, 255}, Case{255, 257}, Case{511, 513}, Case{256, 257}}) {
    ZVSVideoEncoderParam p = Param();
    p.firstGopIndex = c.first;
    ASSERT_EQ(0, encoder->startWith(&p));
    // The delegate keeps packets from earlier rounds, so each round counts from here.
    const size_t before = delegate->PacketCount();
    // Calling the output callback directly bypasses the compression session. The packet is
    // delivered before the call returns, so no wait is needed.
    encoder->onCodecFinished(0, 0, Crafted(true, 100, kCMTimeInvalid, {{0x65, 1}}), 0);
    ASSERT_EQ(before + 1, delegate->PacketCount());
    EXPECT_EQ(c.expected, delegate->Packets().back().gopIndex) << c.first;
    encoder->stop();
  }
}

TEST_F(HWVideoEncoderTest, DecodeTimesNeverFallBelowZeroAndAlwaysGrow) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, CMTime>> samples;  // pts, decode time
    std::vector<uint64_t> dts;
  };
  // A usable decode time is lowered by 110, so 400 becomes 290. With 50 the result would be
  // negative and 1 is used. A decode time of 0 falls back to the pts, so 300 becomes 190. In the
  // last row 395 gives 285, which is behind 290, so 291 is sent.
  const Case cases[] = {
      {"pts only", {{50, kCMTimeInvalid}}, {50}},
      {"decode time 50", {{50, CMTimeMake(50, 1000)}}, {1}},
      {"decode time 0 counts as none", {{300, CMTimeMake(0, 1000)}}, {190}},
      {"reduced by 110", {{500, CMTimeMake(400, 1000)}, {560, CMTimeMake(460, 1000)}}, {290, 350}},
      {"never backwards", {{500, CMTimeMake(400, 1000)}, {420, CMTimeMake(395, 1000)}}, {290, 291}},
  };
  for (const Case& c : cases) {
    const ZVSVideoEncoderParam p = Param();
    ASSERT_EQ(0, encoder->startWith(&p));
    const size_t before = delegate->PacketCount();
    for (const auto& [pts, dts] : c.samples) {
      encoder->onCodecFinished(0, 0, Crafted(true, pts, dts, {{0x65, 1}}), 0);
    }
    const auto packets = delegate->Packets();
    // Stops the test if a packet is missing, since the loop below indexes the list by the expected
    // count.
    ASSERT_EQ(before + c.samples.size(), packets.size()) << c.name;
    for (size_t i = 0; i < c.dts.size(); ++i) EXPECT_EQ(c.dts[i], packets[before + i].dts) << c.name << " " << i;
    // Each case starts its timeline anew. If the last decode time survived the restart, the second
    // case would have to come after 50 and could not give 1.
    encoder->stop();
  }
}

// Both layouts put a four-byte field in front of each unit, either a start code or a length, so
// the packets differ in those fields alone. The second sample is not a key frame and must come out
// without parameter sets.
TEST_F(HWVideoEncoderTest, KeyFramesCarryParameterSetsInEitherLayout) {
  const std::vector<std::vector<uint8_t>> units = {{0x65, 0xAA, 0xBB}, {0x65, 0xCC}};
  const std::vector<uint8_t> annexB = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0, 0, 0, 1, 0x68, 0xCE,
                                       0, 0, 0, 1, 0x65, 0xAA, 0xBB, 0, 0, 0, 1, 0x65, 0xCC};
  const std::vector<uint8_t> lengths = {0, 0, 0, 3, 0x67, 0x42, 0x00, 0, 0, 0, 2, 0x68, 0xCE,
                                        0, 0, 0, 3, 0x65, 0xAA, 0xBB, 0, 0, 0, 2, 0x65, 0xCC};
  const std::vector<uint8_t> nonKey = {0, 0, 0, 1, 0x41, 7};
  const std::vector<uint8_t> nonKeyLengths = {0, 0, 0, 2, 0x41, 7};
  for (bool isAnnexB : {true, false}) {
    ZVSVideoEncoderParam p = Param();
    p.isAnnexB = isAnnexB;
    ASSERT_EQ(0, encoder->startWith(&p));
    const size_t before = delegate->PacketCount();
    encoder->onCodecFinished(0, 0, Crafted(true, 100, kCMTimeInvalid, units), 0);
    encoder->onCodecFinished(0, 0, Crafted(false, 166, kCMTimeInvalid, {{0x41, 7}}), 1);
    const auto packets = delegate->Packets();
    ASSERT_EQ(before + 2, packets.size());
    EXPECT_EQ(isAnnexB ? annexB : lengths, packets[before].nalData);
    EXPECT_EQ(isAnnexB ? nonKey : nonKeyLengths, packets[before + 1].nalData);
    encoder->stop();
  }
}

// One of three pictures is hit by the fault, so two packets remain in all cases. A dropped frame
// is silent, while a bad status and missing attachments have their own error codes.
TEST_F(HWVideoEncoderTest, OutputFaultsReachTheDelegate) {
  struct Case {
    const char* name;
    VTOutputFault fault;
    std::vector<int32_t> errors;
  };
  const Case cases[] = {
      {"dropped", VTOutputFault::kFrameDropped, {}},
      {"status", VTOutputFault::kErrorStatus, {zvmorvik::kVideoEncodeErrRejected}},
      {"no attachments", VTOutputFault::kNoAttachments, {zvmorvik::kVideoEncodeErrNoAttachments}},
  };
  for (const Case& c : cases) {
    // A new recorder per case makes the packet and error counts start from zero.
    delegate = std::make_shared<RecordingEncoderDelegate>();
    encoder->setDelegate(delegate);
    const ZVSVideoEncoderParam p = Param();
    ASSERT_EQ(0, encoder->startWith(&p));
    VTInjectOutputFaultForTesting(c.fault, 1);
    Push(0, 3);
    ASSERT_TRUE(WaitPackets(2)) << c.name;
    // The faulty picture may be handled after the two good packets have arrived, so the errors are
    // read once stop has waited for the output.
    encoder->stop();  // waits for the output
    EXPECT_EQ(2u, delegate->PacketCount()) << c.name;
    EXPECT_EQ(c.errors, delegate->Errors()) << c.name;
  }
}

// Errors that mean the session is lost ask for a restart through the notifier and leave the
// delegate without an error. A parameter error concerns the one frame, so it gives event -1303 and
// an encode failure. In both cases the other picture is still delivered.
TEST_F(HWVideoEncoderTest, SessionErrorsAskForARestartOthersFailTheFrame) {
  struct Case {
    OSStatus status;
    bool restart;
  };
  for (const Case& c : {Case{kVTVideoEncoderNotAvailableNowErr, true}, Case{kVTVideoEncoderMalfunctionErr, true},
                        Case{kVTInvalidSessionErr, true}, Case{kVTParameterErr, false}}) {
    delegate = std::make_shared<RecordingEncoderDelegate>();
    encoder->setDelegate(delegate);
    // The notifier is replaced as well, because events from the previous status would spoil the
    // exact counts.
    notify = std::make_shared<RecordingNotify>();
    encoder->setNotifyDelegate(notify);
    const ZVSVideoEncoderParam p = Param();
    ASSERT_EQ(0, encoder->startWith(&p));
    VTInjectEncodeStatusForTesting(c.status, 1);
    Push(0, 2);  // push answers 0 either way
    ASSERT_TRUE(WaitPackets(1)) << c.status;
    encoder->stop();
    EXPECT_EQ(c.restart ? 1 : 0, notify->Count(zvmorvik::kVideoEncodeEventSessionInvalid)) << c.status;
    EXPECT_EQ(c.restart ? 0 : 1, notify->Count(-1303)) << c.status;
    EXPECT_EQ(c.restart ? std::vector<int32_t>{} : std::vector<int32_t>{zvmorvik::kVideoEncodeErrEncodeFailed},
              delegate->Errors())
        << c.status;
  }
}

TEST_F(HWVideoEncoderTest, ANewBitrateReachesTheSessionOnceAtTheNextFrame) {
  const ZVSVideoEncoderParam p = Param();
  // A target set before start is built into the session, so it must not show up as a
  // reconfiguration.
  encoder->setBitrate(800);
  ASSERT_EQ(0, encoder->startWith(&p));
  Push(0, 5);
  ASSERT_TRUE(WaitPackets(5));
  const auto session = encoder->sessionForTesting();
  EXPECT_EQ(0u, VTCompressionSessionGetStats(session).reconfigs);
  encoder->setBitrate(400);
  // Two changes without a frame between them collapse into one. Nothing touches the session until
  // the next picture, and the five pictures after that must not apply the same target again.
  encoder->setBitrateFromQos(300, 900);  // the last target wins
  EXPECT_EQ(0u, VTCompressionSessionGetStats(session).reconfigs);
  Push(5, 1);
  ASSERT_TRUE(WaitPackets(6));
  EXPECT_EQ(1u, VTCompressionSessionGetStats(session).reconfigs);
  Push(6, 5);
  ASSERT_TRUE(WaitPackets(11));
  EXPECT_EQ(1u, VTCompressionSessionGetStats(session).reconfigs);
}

TEST_F(HWVideoEncoderTest, TheCacheKeepsTheNewestTwoPicturesOlderFirst) {
  ZVSVideoEncoderParam p = Param();
  p.fps = 1;  // one timer tick per second: pushes outrun it
  p.enableEncodeCache = true;
  ASSERT_EQ(0, encoder->startWith(&p));
  ASSERT_TRUE(WaitUntil([&] { return encoder->cachedFramesForTesting() == 0; }));
  // The pushes take far less than a timer period, so the cache overflows and drops older pictures.
  // The times 100 to 104 identify which ones survived.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(0, encoder->pushSampleBuffer(PatternSample(640, 360, i, 0), 100 + i));
  // Either the timer took one in between or the newest two wait.
  ASSERT_TRUE(WaitUntil([&] { return delegate->PacketCount() >= 2; }, std::chrono::seconds(30)));
  const auto packets = delegate->Packets();
  ASSERT_GE(packets.size(), 2u);
  // Whatever was taken, the last two encoded are the newest two, in order.
  EXPECT_EQ(103u, packets[packets.size() - 2].pts);
  EXPECT_EQ(104u, packets.back().pts);
  // Two waiting pictures plus at most one that the timer took early, for example 100, 103 and 104.
  EXPECT_LE(packets.size(), 3u);
}

// Puts the test device on the encoder block list and asks for HEVC. Start still succeeds, reports
// -2311 and encodes H.264 instead.
TEST_F(HWVideoEncoderTest, HevcWithoutSupportFallsBackToH264) {
  Json::Value list(Json::arrayValue);
  Json::Value entry;
  entry["model"] = "kivo-encode-box";
  list.append(entry);
  zvmorvik::setDeviceIdentityForTesting("", "kivo-encode-box");
  zvmorvik::setH265BlackListSourceForTesting([list](const std::string& type) {
    // Other list types get an empty array, so just the encoder side is blocked.
    return type == "Encoder" ? list : Json::Value(Json::arrayValue);
  });
  ZVSVideoEncoderParam p = Param(320, 180);
  p.enableHEVC = true;
  ASSERT_EQ(0, encoder->startWith(&p));
  // The identity is needed only while startWith picks the codec, and it is cleared here because
  // TearDown does not reset it.
  zvmorvik::setDeviceIdentityForTesting("", "");
  EXPECT_EQ(1, notify->Count(-2311));
  EXPECT_FALSE(encoder->isH265());
  Push(0, 3, 15, 320, 180);
  ASSERT_TRUE(WaitPackets(3));
  EXPECT_EQ(0u, delegate->Packets()[0].codecId);
  // isAnnexB was not set here, so the packet is converted to start codes before its types are
  // read. Type 7 is an H.264 SPS.
  EXPECT_EQ(7, NalTypes(LengthPrefixedToAnnexB(delegate->Packets()[0].nalData), false).at(0));
}

TEST_F(HWVideoEncoderTest, HevcOutputDecodesWithTheHevcDecoder) {
  // The HEVC path needs libx265, so a machine without it skips the test instead of failing.
  if (!HaveX265()) GTEST_SKIP() << "no libx265";
  ZVSVideoEncoderParam p = Param(320, 180);
  p.enableHEVC = true;
  p.isAnnexB = true;
  ASSERT_EQ(0, encoder->startWith(&p));
  EXPECT_TRUE(encoder->isH265());
  EXPECT_EQ(0, notify->Count(-2311));
  Push(0, 40, 15, 320, 180);
  ASSERT_TRUE(WaitPackets(40));
  std::vector<EncodedFrame> frames;
  for (const auto& pk : delegate->Packets()) {
    EXPECT_EQ(1u, pk.codecId);
    frames.push_back({pk.nalData, pk.nalType == 0, static_cast<int64_t>(pk.frameIndex)});
  }
  const auto types = NalTypes(frames[0].bytes, true);
  // VPS, SPS and PPS, types 32, 33 and 34, must be followed by at least one slice.
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ((std::vector<int>{32, 33, 34}), std::vector<int>(types.begin(), types.begin() + 3));
  const auto decoded = ReferenceDecode(frames, true);
  ASSERT_EQ(40u, decoded.size());
  for (const auto& [i, picture] : decoded) EXPECT_GE(Psnr(picture, ClipPicture(320, 180, int(i))), 32.0) << i;
}

// Pictures arrive at 15 fps, as from a camera, on a manual clock: the status
// figures are measured on the clock, so each picture's packet is awaited
// before the clock moves on to the next picture. On the wall clock a loaded
// machine delays the key pictures' output unevenly and the measured rate
// strays from what was encoded.
TEST_F(HWVideoEncoderTest, StatusBitrateFollowsTheTargetAndStopResetsTheFrameRate) {
  zvmorvik::FakeClock clock;
  // Unsets the clock source in its destructor, so an assertion that leaves the test early still
  // does it. It is declared after the clock and is therefore destroyed first, while the clock
  // still exists.
  struct ClockInstalled {
    explicit ClockInstalled(const zvmorvik::FakeClock* c) { zvmorvik::SetClockSourceForTesting(c); }
    ~ClockInstalled() { zvmorvik::SetClockSourceForTesting(nullptr); }
  } installed(&clock);
  ZVSVideoEncoderParam p = Param(640, 360, 15, 1);
  encoder->setBitrate(600);
  ASSERT_EQ(0, encoder->startWith(&p));
  const int64_t start_ms = clock.SteadyMs();
  std::vector<double> rates;
  for (int i = 0; i < 105; ++i) {
    // Advances to an absolute target so that rounding does not add up. The steps are 66, 67 and 67
    // ms for 200 ms in total, where a fixed 66 would drift.
    clock.AdvanceMs(start_ms + int64_t{i} * 1000 / 15 - clock.SteadyMs());
    ASSERT_EQ(0, encoder->pushSampleBuffer(PictureSample(ClipPicture(640, 360, i), 0), 1000 + uint64_t(i) * 1000 / 15));
    ASSERT_TRUE(WaitPackets(static_cast<size_t>(i) + 1)) << i;
    // Key frames come every 15 pictures; read 4002 after the first 2 s.
    if (i >= 45 && i % 15 == 2) rates.push_back(double(encoder->intValueForKey(4002, 2)));
  }
  ASSERT_TRUE(WaitPackets(105));
  ASSERT_FALSE(rates.empty());
  double sum = 0;
  for (double r : rates) sum += r;
  // The mean has to lie within 15 percent of the target, between 510 and 690.
  EXPECT_NEAR(sum / double(rates.size()), 600, 600 * 0.15);
  EXPECT_GT(encoder->doubleValueForKey(4001, 2), 0.0);
  encoder->stop();
  EXPECT_EQ(0.0, encoder->doubleValueForKey(4001, 2));
  EXPECT_EQ(600, encoder->zvmorvik::ZVIVideoEncoder::realBitrate());  // the target stays
}

}  // namespace
}  // namespace kivo::test
