// Golden bytes of the service's 0x3002 and 0x2002 packets, written by hand
// from the record tables (plain, before sealing).
#include "room-service/room_messages.h"

#include <gtest/gtest.h>

#include "room-service/room_frame.h"
#include "room-service/test_room.h"
#include "signaling/records/jq_query_records.h"

namespace testroom {
namespace {

TEST(RoomMessagesTest, AccessAnswerPacketGoldenBytes) {
  AccessAnswer a;
  a.sign = "s1";
  a.server_ip = 0x0500007F;  // 127.0.0.5 as it lies in an in_addr
  a.server_port = 18000;
  a.groupid = 1234;
  a.token_key_hex = "00112233445566778899aabbccddeeff";
  a.encrypt_param = 16;
  a.token = "tk";
  a.client_ip = 0x0900007F;  // 127.0.0.9
  const Bytes packet =
      BuildSignalFrame(BuildQueryHead(300, kCmdQueryAccessRes, 65536, 0, "", 0),
                       BuildAccessAnswerBody(a));
  const Bytes expected = {
      0x7B, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x4D,
      // JQ_GroupVideoQueryHead
      0x08, 0xAC, 0x02,        // 1 seq 300
      0x10, 0x82, 0x60,        // 2 cmd 0x3002
      0x20, 0x80, 0x80, 0x04,  // 4 tiny id 65536
      0x28, 0x00,              // 5 error code 0
      0x32, 0x00,              // 6 error text ""
      // JQ_GroupVideoQueryAccessBodyRes
      0x0A, 0x02, 's', '1',  // 1 sign
      0x12, 0x0B,            // 2 JQ_Server
      0x08, 0xFF, 0x80, 0x80, 0x28,  //   1 ip
      0x10, 0xD0, 0x8C, 0x01,        //   2 port 18000
      0x18, 0x00,                    //   3 type 0
      0x18, 0xD2, 0x09,              // 3 groupid 1234
      0x20, 0x00,                    // 4 access point type 0
      0x28, 0x00,                    // 5 nocrypt 0
      0x32, 0x20, '0', '0', '1', '1', '2', '2', '3', '3', '4', '4', '5', '5', '6', '6', '7', '7',
      '8', '8', '9', '9', 'a', 'a', 'b', 'b', 'c', 'c', 'd', 'd', 'e', 'e', 'f', 'f',  // 6 key
      0x38, 0x10,                    // 7 tag length 16
      0x42, 0x02, 't', 'k',          // 8 token
      0x48, 0x80, 0xA3, 0x05,        // 9 valid 86400 s
      0x58, 0xFF, 0x80, 0x80, 0x48,  // 11 client ip 127.0.0.9
      0x6A, 0x02, 0x08, 0x00,        // 13 ping policy {1 flag 0}
      0x7D};
  EXPECT_EQ(packet, expected);
}

TEST(RoomMessagesTest, OverloadAnswerHeadCarriesRetryAfter) {
  const Bytes head = BuildQueryHead(1, kCmdQueryAccessRes, 0, -100021, "", 30);
  const Bytes expected = {0x08, 0x01, 0x10, 0x82, 0x60, 0x20, 0x00,
                          // 5 error code -100021, sign-extended to ten bytes
                          0x28, 0xCB, 0xF2, 0xF9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
                          0x32, 0x00, 0x40, 0x1E};
  EXPECT_EQ(head, expected);
}

TEST(RoomMessagesTest, EnterAnswerPacketGoldenBytes) {
  EnterAnswer e;
  e.roomnum = 100;
  e.locationid = 1;
  e.others.push_back({131072, "bob", 8});
  e.client_send_time = 5000;
  e.held_ms = 2;
  e.server_utc_ms = 1000;
  const Bytes packet = BuildSignalFrame(
      BuildAnswerHead(300, 0x2002, 65536, 0, "", 0x0900007F, 40000), BuildEnterAnswerBody(1400, e));
  const Bytes expected = {
      0x7B, 0x00, 0x00, 0x00, 0x1B, 0x00, 0x00, 0x00, 0x24,
      // JQ_GroupVideoHead
      0x08, 0x02,  // 1 head type 2
      0x1A, 0x17,  // 3 JQ_AccessHeadRes
      0x08, 0xAC, 0x02,              //   1 seq 300
      0x10, 0x82, 0x40,              //   2 cmd 0x2002
      0x18, 0x80, 0x80, 0x04,        //   3 tiny id 65536
      0x20, 0x00,                    //   4 error code 0
      0x2A, 0x00,                    //   5 error text ""
      0x30, 0xFF, 0x80, 0x80, 0x48,  //   6 client ip 127.0.0.9
      0x38, 0xC0, 0xB8, 0x02,        //   7 client port 40000
      // JQ_GroupVideoBodyRes
      0x08, 0xF8, 0x0A,  // 1 sdkappid 1400
      0x12, 0x1F,        // 2 JQ_CreateRoomAndInRes
      0x10, 0x64,        //   2 roomnum 100
      0x20, 0x01,        //   4 location 1
      0x3A, 0x0D,        //   7 JQ_AccountInfo
      0x08, 0x80, 0x80, 0x08,  //     1 tiny id 131072
      0x12, 0x03, 'b', 'o', 'b',  //  2 user id
      0x18, 0x00,              //     3 0
      0x20, 0x08,              //     4 state bits 0x08
      0x50, 0x00,              //   10 video config 0
      0x5A, 0x08,              //   11 JQ_TimeInfoRes
      0x08, 0x88, 0x27,        //     1 client time 5000
      0x10, 0x02,              //     2 held 2 ms
      0x18, 0xE8, 0x07,        //     3 service time 1000
      0x7D};
  EXPECT_EQ(packet, expected);
}

TEST(RoomMessagesTest, PushHeadAndEmptyNestedField) {
  const Bytes head = BuildPushHead(7, kPushUserList, 65536, 1234, 100);
  const Bytes expected_head = {0x08, 0x03, 0x22, 0x10, 0x08, 0x07, 0x10, 0x82, 0x42, 0x18, 0x80,
                               0x80, 0x04, 0x20, 0xD2, 0x09, 0x28, 0x64, 0x30, 0x00};
  EXPECT_EQ(head, expected_head);
  const PbWriter empty;
  EXPECT_EQ(BuildWrapper(1, 14, &empty), (Bytes{0x08, 0x01, 0x72, 0x00}));
  EXPECT_EQ(BuildWrapper(1), (Bytes{0x08, 0x01}));
}

// The default configuration answer, byte for byte, then as the client's
// decoder reads it; a group the control leaves out keeps the decoder's
// presets.
TEST(RoomMessagesTest, ConfigAnswerGoldenBytesAndClientDecode) {
  ConfigAnswer answer = ConfigAnswer::Default();
  answer.audio.present = false;
  const Bytes body = BuildConfigAnswerBody(answer);
  const Bytes expected = {
      0x0A, 0x04, 0x08, 0x01, 0x30, 0x01,  // 1 log upload: 1 upload off, 6 online log on
      0x12, 0x1F,                          // 2 play configuration
      0x18, 0x08, 0x20, 0x06,              //   3, 4 frame counts 8 and 6
      0x28, 0xFA, 0x01, 0x30, 0xD8, 0x04,  //   5, 6 blocks 250 and 600 ms
      0x38, 0xDC, 0x0B, 0x40, 0x1E,        //   7, 8 expired 1500 ms, peak 30
      0x48, 0x0A, 0x50, 0xB6, 0x07,        //   9, 10 keep 10, limit 950
      0x58, 0x3C, 0x60, 0xC0, 0x0C,        //   11, 12 anchor 60 and 1600 ms
      0x68, 0xBC, 0x05, 0x70, 0xC4, 0x13,  //   13, 14 audience 700 and 2500 ms
      0x1A, 0x06, 0x08, 0x00, 0x10, 0x00, 0x18, 0x00,  // 3 video: three zeros
  };
  EXPECT_EQ(body, expected);

  answer = ConfigAnswer::Default();
  answer.play.fields.erase(8);
  answer.play.fields[9] = 0;
  const Bytes full = BuildConfigAnswerBody(answer);
  std::vector<uint8_t> copy(full.begin(), full.end());
  zv_pb_buffer_t buf{copy.data(), static_cast<uint32_t>(copy.size()), 0};
  zvmorvik::JQ_GroupVideoQueryConfigBodyRes decoded;
  ASSERT_TRUE(decoded.DecodeStruct(&buf));
  EXPECT_EQ(decoded.msg_log_upload_config.uint32_auto_upload, 1u);
  EXPECT_EQ(decoded.msg_log_upload_config.uint32_log_upload_6, 1u);
  EXPECT_EQ(decoded.msg_play_config.audio_audience_max_cache, 2500u);
  EXPECT_EQ(decoded.msg_play_config.expired_duration, 1500u);
  EXPECT_EQ(decoded.msg_play_config.peak_factor, 0xFFFFFFFFu);  // left out: not set
  EXPECT_EQ(decoded.msg_play_config.keep_factor, 0u);           // sent as 0
  EXPECT_EQ(decoded.msg_audio_config.aec_level, 0u);            // the audio group's zeros
  EXPECT_EQ(decoded.msg_audio_config.win_audio_config.agc_init_gain, 12u);  // nested group absent
}

}  // namespace
}  // namespace testroom
