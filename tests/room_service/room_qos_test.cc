// The service's QoS push record: golden bytes written by hand from the
// record's field list, and what the client's decoder reads from them.
#include "room-service/room_qos.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/pb/zv_pb.h"
#include "signaling/records/jq_qos_records.h"

namespace testroom {
namespace {

TEST(RoomQosTest, PushRecordGoldenBytesAndClientDecoding) {
  QosAudioControl audio{32000, 40, 50, 4, 20000};
  QosVideoControl video{2, 600000, 15, 33, 100000, 1, 640, 368, 0, 0};
  const PbWriter record = BuildQosPushRecord(audio, {video});
  const std::vector<uint8_t> expected = {
      0x0A, 0x0E,              // 1 JQ_AudioControl
      0x10, 0x80, 0xFA, 0x01,  //   2 bitrate 32000
      0x18, 0x28,              //   3 frame length 40
      0x20, 0x32,              //   4 fec 50
      0x28, 0x04,              //   5 fourth value 4
      0x30, 0xA0, 0x9C, 0x01,  //   6 retransmission ceiling 20000
      0x12, 0x1B,              // 2 JQ_VideoControl
      0x08, 0x02,              //   1 type 2
      0x10, 0xC0, 0xCF, 0x24,  //   2 bitrate 600000
      0x18, 0x0F,              //   3 fps 15
      0x20, 0x21,              //   4 fec 33
      0x28, 0xA0, 0x8D, 0x06,  //   5 ceiling 100000
      0x30, 0x01,              //   6 rps 1
      0x38, 0x80, 0x05,        //   7 width 640
      0x40, 0xF0, 0x02,        //   8 height 368
      0x48, 0x00,              //   9 nearest mode 0
      0xA0, 0x01, 0x00,        //   20 hevc 0
  };
  EXPECT_EQ(record.bytes(), expected);

  std::vector<uint8_t> copy = record.bytes();
  zv_pb_buffer_t buf{copy.data(), static_cast<uint32_t>(copy.size()), 0};
  zvmorvik::JQ_SelectAbilityReq decoded;
  ASSERT_TRUE(decoded.DecodeStruct(&buf));
  EXPECT_EQ(decoded.msg_audio_control.uint32_audio_target_bitrate, 32000u);
  EXPECT_EQ(decoded.msg_audio_control.uint32_actrl_3, 40u);
  EXPECT_EQ(decoded.msg_audio_control.uint32_actrl_6, 20000u);
  ASSERT_EQ(decoded.rpt_video_control.size(), 1u);
  EXPECT_EQ(decoded.rpt_video_control[0].stream_type, 2u);
  EXPECT_EQ(decoded.rpt_video_control[0].bitrate, 600000u);
  EXPECT_EQ(decoded.rpt_video_control[0].height, 368u);
}

TEST(RoomQosTest, EveryVideoControlIsItsOwnEntry) {
  QosVideoControl big{2, 600000, 15, 0, 0, 1, 640, 368, 0, 0};
  QosVideoControl small{3, 100000, 10, 0, 0, 0, 320, 180, 0, 1};
  const PbWriter record = BuildQosPushRecord({}, {big, small});
  std::vector<uint8_t> copy = record.bytes();
  zv_pb_buffer_t buf{copy.data(), static_cast<uint32_t>(copy.size()), 0};
  zvmorvik::JQ_SelectAbilityReq decoded;
  ASSERT_TRUE(decoded.DecodeStruct(&buf));
  ASSERT_EQ(decoded.rpt_video_control.size(), 2u);
  EXPECT_EQ(decoded.rpt_video_control[1].stream_type, 3u);
  EXPECT_EQ(decoded.rpt_video_control[1].enable_hevc_enc, 1u);
  EXPECT_EQ(decoded.msg_audio_control.uint32_audio_target_bitrate, 0u);
}

}  // namespace
}  // namespace testroom

namespace testroom {
namespace {

// Loss-driven redundancy: the client's redundancy steps at the loss where
// its call strategy settles, and the resend ceiling from half the bitrate
// up to 1.5 times under heavy loss.
TEST(RoomQosLossTest, RedundancyAndResendCeilingFollowTheLossBands) {
  struct Case {
    uint32_t loss, redundancy, ceiling;  // ceiling at 900 kbps (921600 bps)
  } cases[] = {
      {0, 0, 460800},    {4, 0, 460800},    {5, 33, 460800},   {9, 33, 460800},    {10, 50, 460800},
      {16, 50, 460800},  {17, 66, 460800},  {20, 66, 614400},  {23, 100, 614400},  {29, 150, 614400},
      {37, 200, 614400}, {40, 200, 921600}, {46, 300, 921600}, {50, 300, 1382400}, {100, 300, 1382400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedundancyForLoss(c.loss), c.redundancy) << c.loss;
    EXPECT_EQ(ResendCeilingForLoss(c.loss, 921600), c.ceiling) << c.loss;
  }
  EXPECT_EQ(ResendCeilingForLoss(60, UINT32_MAX), UINT32_MAX) << "no wrap at the largest bitrate";
}

TEST(RoomQosLossTest, WatchRisesAtOnceTakesTheWorstReceiverAndFallsOnlyAfterTheHold) {
  StreamLossWatch watch;
  uint32_t loss = 0;
  // Too few packets, or more lost than expected, say nothing.
  EXPECT_FALSE(watch.Add(7, StreamLossWatch::kMinExpected - 1, 5, 1000, &loss));
  EXPECT_FALSE(watch.Add(7, 100, 101, 1000, &loss));
  ASSERT_TRUE(watch.Add(7, 200, 20, 1000, &loss));
  EXPECT_EQ(loss, 10u);
  // A worse receiver counts at once; a better one does not hide it.
  ASSERT_TRUE(watch.Add(8, 200, 100, 2000, &loss));
  EXPECT_EQ(loss, 50u);
  ASSERT_TRUE(watch.Add(7, 200, 0, 3000, &loss));
  EXPECT_EQ(loss, 50u);
  // Receiver 8 recovers: the loss is held until the hold has passed since
  // the last time it was the worst (3000).
  ASSERT_TRUE(watch.Add(8, 200, 2, 4000, &loss));
  EXPECT_EQ(loss, 50u);
  ASSERT_TRUE(watch.Add(8, 200, 2, 3000 + StreamLossWatch::kHoldMs, &loss));
  EXPECT_EQ(loss, 50u);
  ASSERT_TRUE(watch.Add(8, 200, 2, 3001 + StreamLossWatch::kHoldMs, &loss));
  EXPECT_EQ(loss, 1u);
  // A receiver that stops reporting stops counting.
  ASSERT_TRUE(watch.Add(9, 100, 40, 20000, &loss));
  EXPECT_EQ(loss, 40u);
  ASSERT_TRUE(watch.Add(8, 200, 0, 20000 + StreamLossWatch::kFreshMs + StreamLossWatch::kHoldMs + 1, &loss));
  EXPECT_EQ(loss, 0u);
}

}  // namespace
}  // namespace testroom

namespace testroom {
namespace {

// Audio: the client's audio redundancy steps at its call strategy's bands
// from 5 % loss (below, resends repair it and a link with only jitter
// reads a few per cent), a resend ceiling never below the bitrate, and a
// push that keeps the announced bitrate and frame length.
TEST(RoomQosAudioTest, RedundancyCeilingAndControlFollowTheLoss) {
  struct Case {
    uint32_t loss, redundancy, ceiling;  // ceiling at 51200 bps
  } cases[] = {
      {0, 0, 51200},    {4, 0, 51200},     {5, 25, 51200},    {7, 25, 51200},     {8, 50, 51200},     {13, 50, 51200},
      {14, 75, 51200},  {19, 75, 51200},   {20, 100, 51200},  {21, 100, 68266},   {25, 100, 68266},
      {26, 150, 68266}, {30, 150, 68266},  {31, 150, 81920},  {35, 150, 81920},   {36, 200, 81920},
      {41, 200, 102400}, {45, 200, 102400}, {46, 300, 102400}, {51, 300, 256000}, {100, 300, 256000},
  };
  const DeclaredAudio declared{51200, 20};
  for (const Case& c : cases) {
    EXPECT_EQ(AudioRedundancyForLoss(c.loss), c.redundancy) << c.loss;
    EXPECT_EQ(AudioResendCeilingForLoss(c.loss, 51200), c.ceiling) << c.loss;
    const QosAudioControl control = AudioControlForLoss(c.loss, declared);
    EXPECT_EQ(control.bitrate, 51200u);
    EXPECT_EQ(control.frame_length, 20u);
    EXPECT_EQ(control.fec, c.redundancy);
    EXPECT_EQ(control.fourth, 4u);
    EXPECT_EQ(control.arq_max_bitrate, c.ceiling);
  }
  EXPECT_EQ(AudioResendCeilingForLoss(60, UINT32_MAX), UINT32_MAX) << "no wrap at the largest bitrate";
  // Nothing announced: an all-zero control, which the client ignores.
  const QosAudioControl none = AudioControlForLoss(30, DeclaredAudio{});
  EXPECT_EQ(none.bitrate, 0u);
  EXPECT_EQ(none.fec, 0u);
  // No frame length announced: 20 ms, not the client strategy's 40.
  EXPECT_EQ(AudioControlForLoss(30, DeclaredAudio{32000, 0}).frame_length, 20u);
}

// The announced audio stream is read from the ability record as the client
// encodes it; a record without one leaves what was known.
TEST(RoomQosAudioTest, DeclaredAudioIsReadFromTheClientsAbilityRecord) {
  zvmorvik::JQ_AbilityOption option;
  option.msg_speci_param.msg_speci_aud_param = {3, 48000, 20, 64000, 1};
  std::vector<uint8_t> bytes(256);
  zv_pb_buffer_t buf{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  ASSERT_TRUE(option.CodeStruct(&buf));
  PbMessage ability;
  ASSERT_TRUE(PbMessage::Parse(bytes.data(), buf.position, &ability));
  DeclaredAudio declared;
  ReadDeclaredAudio(ability, &declared);
  EXPECT_EQ(declared.bitrate, 64000u);
  EXPECT_EQ(declared.frame_length, 20u);

  PbMessage empty;
  ASSERT_TRUE(PbMessage::Parse(nullptr, 0, &empty));
  ReadDeclaredAudio(empty, &declared);
  EXPECT_EQ(declared.bitrate, 64000u);
}

}  // namespace
}  // namespace testroom
