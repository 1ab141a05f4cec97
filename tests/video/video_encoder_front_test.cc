// The encoder front: types and switching, forwarding, the multi-pass probe,
// the event dictionaries of the encoder base, and real output through a
// type-1 front.
#include <gtest/gtest.h>

#include "base/time/zvc_time.h"
#include "support/test_support.h"
#include "video/codec/zvc_hw_two_pass_video_encoder.h"
#include "video/codec/zvc_hw_video_encoder.h"
#include "video/codec/zvc_sw_video_encoder.h"
#include "video/codec/zvc_video_encoder.h"
#include "video/encode_test_util.h"

namespace kivo::test {
namespace {

using zvmorvik::ZVCVideoEncoder;
using zvmorvik::ZVSVideoEncoderParam;

ZVSVideoEncoderParam Param() { return RealtimeEncoderParam(640, 360); }

// Types 1 to 3 exist; 0 and 4 are the nearest values outside. Type 3 depends on a multi-pass probe
// whose answer is kept, so two questions about type 3 and the direct one still leave the probe
// count at 1.
TEST(VideoEncoderFrontTest, HasEncoderAnswersByTypeAndProbesMultiPassOnce) {
  EXPECT_FALSE(ZVCVideoEncoder::hasEncoder(0));
  EXPECT_FALSE(ZVCVideoEncoder::hasEncoder(4));
  EXPECT_TRUE(ZVCVideoEncoder::hasEncoder(1));
  EXPECT_TRUE(ZVCVideoEncoder::hasEncoder(2));
  EXPECT_TRUE(ZVCVideoEncoder::hasEncoder(3));  // the session lists its multi-pass storage
  EXPECT_TRUE(ZVCVideoEncoder::hasEncoder(3));
  EXPECT_TRUE(ZVCVideoEncoder::supportMultipassEncoding());
  EXPECT_EQ(1, ZVCVideoEncoder::supportMultipassProbeCountForTesting());
}

TEST(VideoEncoderFrontTest, TypeSwitchingFollowsTheRules) {
  auto front = ZVCVideoEncoder::encoder(1);
  // first and, later, twoPass keep the earlier encoders alive, so the pointer comparisons cannot
  // be fooled by a new encoder placed at a freed address.
  auto first = front->videoEncoder();
  ASSERT_TRUE(std::dynamic_pointer_cast<zvmorvik::ZVCHWVideoEncoder>(first));
  const ZVSVideoEncoderParam p = Param();
  ASSERT_EQ(0, front->startWith(&p));
  auto hw = std::dynamic_pointer_cast<zvmorvik::ZVCHWVideoEncoder>(first);
  ASSERT_TRUE(hw->sessionForTesting());

  front->setEncoderType(1);  // same type: untouched
  EXPECT_EQ(first, front->videoEncoder());
  EXPECT_TRUE(front->isRunning());
  EXPECT_TRUE(hw->sessionForTesting());

  front->setEncoderType(5);  // outside 1..3: the old one stops and stays
  EXPECT_EQ(first, front->videoEncoder());
  EXPECT_FALSE(hw->sessionForTesting());
  EXPECT_FALSE(front->isRunning());
  // The unsupported type is still stored, so encoderType can differ from the kind of encoder
  // actually held.
  EXPECT_EQ(5, front->encoderType());

  front->setEncoderType(3);
  EXPECT_TRUE(std::dynamic_pointer_cast<zvmorvik::ZVCHWTwoPassVideoEncoder>(front->videoEncoder()));
  EXPECT_EQ(3, front->encoderType());
  bool called = false;
  // The callback is handed on to the two-pass encoder. No frame is pushed, so called must still be
  // false at the end.
  front->setFirstPassEncodeFinished([&](const auto&, auto) { called = true; });
  EXPECT_TRUE(std::dynamic_pointer_cast<zvmorvik::ZVCHWTwoPassVideoEncoder>(front->videoEncoder())
                  ->firstPassEncodeFinished());

  // Type 2 makes the software encoder in place of the current one.
  auto twoPass = front->videoEncoder();
  front->setEncoderType(2);
  EXPECT_NE(twoPass, front->videoEncoder());
  EXPECT_TRUE(std::dynamic_pointer_cast<zvmorvik::ZVCSWVideoEncoder>(front->videoEncoder()));
  EXPECT_EQ(2, front->encoderType());
  EXPECT_FALSE(called);

  auto software = ZVCVideoEncoder::encoder(2);
  EXPECT_TRUE(std::dynamic_pointer_cast<zvmorvik::ZVCSWVideoEncoder>(software->videoEncoder()));
}

TEST(VideoEncoderFrontTest, EventsCarryTheirTextsKeysAndTimes) {
  struct Case {
    int32_t id;
    bool h265;
    std::string message;
    const char* extraKey;
    int extraValue;
  };
  const std::string comma = "\xEF\xBC\x8C";  // U+FF0C
  // 1027 carries 1 in EVT_PARAM1 for either codec and 1028 carries 2, while 1104 puts the codec in
  // type: 1 for H265, 0 for H264. A null extraKey means no extra value is checked. The last two
  // ids have no text and fall back to their number.
  const Case cases[] = {
      {1027, false, "Enables H264 hardware encoding", "EVT_PARAM1", 1},
      {1027, true, "Enables H265 hardware encoding", "EVT_PARAM1", 1},
      {1028, false, "Enables H264 software encoding", "EVT_PARAM1", 2},
      {1103, false, "Hardware encoding start failed" + comma + "Use software encoding", nullptr, 0},
      {1104, true, "Current encoder type is H265 encode", "type", 1},
      {1104, false, "Current encoder type is H264 encode", "type", 0},
      {1109, false, "Failed to enable software encoding", nullptr, 0},
      {-1303, false, "Encoding failed", nullptr, 0},
      {-2310, false, "Hardware H265 encoding failed" + comma + "Use H264 encoding", nullptr, 0},
      {-2311, false, "Hardware H265 encoding failed" + comma + "Use H264 encoding", nullptr, 0},
      {10000009, false, "UNKNOWN event 10000009", nullptr, 0},
      {42, false, "UNKNOWN event 42", nullptr, 0},
  };
  struct Capture : zvmorvik::ZVINotifyDelegate {
    void onNotifyEvent(int32_t, const json::Object& p) override { params = p; }
    json::Object params;
  };
  auto capture = std::make_shared<Capture>();
  zvmorvik::ZVIVideoEncoder base;
  base.sendNotifyEvent(1027);  // no delegate: nothing happens
  base.setNotifyDelegate(capture);
  for (const Case& c : cases) {
    base.setIsH265(c.h265);
    // Taken before the event, this is the earliest time the event may carry; both time keys must
    // hold the same value.
    const uint64_t before = zvf_getutctick();
    base.sendNotifyEvent(c.id);
    json::Object p = capture->params;
    EXPECT_EQ(c.message, p["EVT_MSG"].ToString()) << c.id;
    if (c.extraKey) {
      EXPECT_EQ(c.extraValue, p[c.extraKey].ToInt()) << c.id;
    }
    EXPECT_GE(p["EVT_TIME"].ToDouble(), double(before)) << c.id;
    EXPECT_EQ(p["EVT_TIME"].ToDouble(), p["EVT_UTC_TIME"].ToDouble()) << c.id;
  }
  const std::string extra = "camera restarted";
  base.sendNotifyEvent(1103, &extra);
  EXPECT_EQ(extra, capture->params["EVT_MSG"].ToString());
  // The base class has no encoder behind it: its start and stop just return the not-implemented
  // code, here even with null parameters.
  EXPECT_EQ(zvmorvik::kVideoEncodeErrNotImplemented, base.startWith(nullptr));
  EXPECT_EQ(zvmorvik::kVideoEncodeErrNotImplemented, base.stop());
}

TEST(VideoEncoderFrontTest, AType1FrontEncodesThreeHundredFramesThatDecodeWell) {
  auto front = ZVCVideoEncoder::encoder(1);
  auto delegate = std::make_shared<RecordingEncoderDelegate>();
  front->setDelegate(delegate);
  front->setBitrate(600);
  ZVSVideoEncoderParam p = Param();
  p.isAnnexB = true;
  ASSERT_EQ(0, front->startWith(&p));
  // Times run at 15 frames per second from 1000. Multiplying before dividing keeps rounding from
  // adding up: frame 1 gets 1066, frame 2 gets 1133, frame 15 exactly 2000. After frame i is
  // pushed the loop waits for at least i - 8 packets, so at most 9 of the i + 1 pictures are
  // outstanding.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(0, front->pushSampleBuffer(PatternSample(640, 360, i, 0), 1000 + uint64_t(i) * 1000 / 15));
    // Keep a few pictures in flight at most.
    ASSERT_TRUE(WaitUntil([&] { return delegate->PacketCount() + 8 >= size_t(i); }, std::chrono::seconds(60)));
  }
  // The last packets come without a stop or flush, and they have to be in before the list is read.
  ASSERT_TRUE(WaitUntil([&] { return delegate->PacketCount() == 300; }, std::chrono::seconds(60)));
  std::vector<EncodedFrame> frames;
  for (const auto& pk : delegate->Packets()) {
    // Holds both ways: frames 0, 30, 60 and so on up to 270 must be key frames, and no other may
    // be.
    EXPECT_EQ(pk.frameIndex % 30 == 0, pk.nalType == 0) << pk.frameIndex;
    frames.push_back({pk.nalData, pk.nalType == 0, int64_t(pk.frameIndex)});
  }
  const auto decoded = ReferenceDecode(frames);
  ASSERT_EQ(300u, decoded.size());
  // The frame index travels through encoding and decoding as the picture's id, so each decoded
  // picture is compared with the pattern it was made from.
  for (const auto& [i, picture] : decoded) EXPECT_GE(Psnr(picture, PatternPicture(640, 360, int(i))), 32.0) << i;
  EXPECT_EQ(300, front->encodeFrameCount());
  EXPECT_EQ(30, front->realGop());
  EXPECT_EQ(0, front->stop());
  EXPECT_FALSE(front->isRunning());
}

}  // namespace
}  // namespace kivo::test
