// Enter-room, heartbeat, ability and QoS records against hand-written bytes.
#include <gtest/gtest.h>

#include "signaling/records/jq_body_wrappers.h"
#include "signaling/records/jq_enter_room.h"
#include "signaling/records/jq_qos_records.h"
#include "signaling/records_test_util.h"

namespace zvmorvik {
namespace {

using kivo::test::Bytes;
using kivo::test::Concat;
using kivo::test::Decode;
using kivo::test::Encode;
using kivo::test::Hex;
using kivo::test::ToHex;

// Default ability: no audio limits, video limit with expectVideoCodec 1, empty specific parameters.
const char* kDefaultAbility =
    "1A 1E 12 0A 08 00 10 00 18 00 20 00 28 01 1A 10 12 0A 08 00 10 00 18 00 20 00 28 00 18 00 20 00";

// A small enter request that leaves business info, group id and CDN app id at their defaults, so
// that the tests can turn the optional fields on one by one.
JQ_CreateRoomAndInReq SampleEnter() {
  JQ_CreateRoomAndInReq req;
  req.str_userid = "u";
  req.msg_sdk_comm_info.uint32_comm_1 = 1;
  req.msg_sdk_comm_info.uint32_comm_2 = 2;
  req.msg_sdk_comm_info.uint32_comm_3 = 3;
  req.msg_sdk_comm_info.uint32_comm_4 = 1;
  req.msg_sdk_comm_info.str_comm_ext2 = "x";
  req.uint32_ext_45 = 7;
  // 1000 takes two bytes as a varint, E8 07, and shows up after tag 60 in the expected output.
  req.uint64_send_time = 1000;
  return req;
}

// The encoder does not write in ascending field order: field 45 comes before field 12. Its tag
// takes two bytes, since 45 * 8 = 360 encodes as E8 02. Comparing all bytes fixes this order.
TEST(CreateRoomAndInReq, MinimalRequestWritesTheListedOrder) {
  auto bytes = Encode(SampleEnter());
  ASSERT_TRUE(bytes);
  // No field 6 (empty business info), no field 9 (CDN app id 0), field 7 even
  // when empty, then 8, 11, 45, 12.
  EXPECT_EQ(ToHex(*bytes), ToHex(Concat({Hex("0A 01 75 12 0D 08 01 10 02 18 03 20 01 32 01 78 38 00"),
                                         Hex(kDefaultAbility),
                                         Hex("20 00 28 00 3A 00 40 01 58 01 E8 02 07 60 E8 07")})));
}

// Business info adds field 6 (32 01 62), and the group id fills field 7, which was there but empty
// before. All other bytes match the minimal request.
TEST(CreateRoomAndInReq, BusinessInfoAndCdnWhenSet) {
  JQ_CreateRoomAndInReq req = SampleEnter();
  req.str_businfo = "b";
  req.str_groupid = "r";
  // A nonzero app id brings in field 9. The record is 14 bytes long (0E) and includes the default
  // stream type "main".
  req.msg_publish_cdn.uint32_appid = 5;
  auto bytes = Encode(req);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(ToHex(*bytes),
            ToHex(Concat({Hex("0A 01 75 12 0D 08 01 10 02 18 03 20 01 32 01 78 38 00"), Hex(kDefaultAbility),
                          Hex("20 00 28 00 32 01 62 3A 01 72 40 01"),
                          Hex("4A 0E 08 05 10 00 1A 00 22 04 6D 61 69 6E 28 00"),
                          Hex("58 01 E8 02 07 60 E8 07")})));
}

// Checks the defaults that are not zero or empty, then the constructor with all its arguments.
TEST(EnterRoomPara, Defaults) {
  EnterRoomPara para;
  EXPECT_EQ(para.uint32_scene, 1u);
  EXPECT_EQ(para.uint32_solution, 1u);
  EXPECT_EQ(para.uint32_use_rps, 1u);
  EXPECT_EQ(para.uint32_enter_reason, 1u);
  EXPECT_EQ(para.ability.msg_video_limit.expectVideoCodec, 1u);
  EXPECT_EQ(para.cdn.str_stream_type, "main");
  EXPECT_FALSE(para.bool_flag_18);
  EXPECT_TRUE(para.servers.empty());

  // Fifteen positional arguments mix numbers and strings, and the compiler would not notice two
  // numbers swapped. Every number and every string differs from its fellows, so a swap fails
  // below.
  EnterRoomPara given(9, "room", 20, 3, 5, "acc", 1, 2, "biz", "uc", 0, "e1", "e2", 6, 45);
  EXPECT_EQ(given.uint32_groupid, 9u);
  EXPECT_EQ(given.str_groupid, "room");
  EXPECT_EQ(given.uint32_role, 20u);
  EXPECT_EQ(given.uint32_access_ext, 3u);
  EXPECT_EQ(given.uint32_scene, 5u);
  EXPECT_EQ(given.str_access_ext, "acc");
  EXPECT_EQ(given.uint32_v_mod, 1u);
  EXPECT_EQ(given.uint32_share, 2u);
  EXPECT_EQ(given.str_businfo, "biz");
  EXPECT_EQ(given.str_uc_params, "uc");
  // An explicit 0 replaces the default of 1.
  EXPECT_EQ(given.uint32_use_rps, 0u);
  EXPECT_EQ(given.str_comm_ext1, "e1");
  EXPECT_EQ(given.str_comm_ext2, "e2");
  EXPECT_EQ(given.uint32_solution, 6u);
  EXPECT_EQ(given.uint32_ext_45, 45u);
  EXPECT_EQ(given.uint32_enter_reason, 1u);  // untouched default
  EXPECT_EQ(given.cdn.str_stream_type, "main");
}

// An enter answer: roomnum 11, location 22, two members (the second sent
// without its user id), video config 1, time record, and an unknown field 15.
const char* kEnterAnswer =
    "08 01 10 0B 20 16 32 00 "
    "3A 0A 08 05 12 02 61 61 18 00 20 01 "
    "3A 04 08 06 20 04 "
    "50 01 5A 08 08 E8 07 10 05 18 90 4E 78 09";

// Field 7 repeats, once per member, and each occurrence appends an entry. The unknown field 15 at
// the end is skipped and does not fail the answer.
TEST(CreateRoomAndInRes, DecodesMembersAndTime) {
  JQ_CreateRoomAndInRes res;
  ASSERT_TRUE(Decode(Hex(kEnterAnswer), &res));
  EXPECT_EQ(res.uint32_res_1, 1u);
  EXPECT_EQ(res.uint32_roomnum, 11u);
  EXPECT_EQ(res.uint32_locationid, 22u);
  ASSERT_EQ(res.rpt_account_info.size(), 2u);
  EXPECT_EQ(res.rpt_account_info[0].uint64_tinyid, 5u);
  EXPECT_EQ(res.rpt_account_info[0].str_userid, "aa");
  EXPECT_EQ(res.rpt_account_info[0].uint32_stream_bits, 1u);
  EXPECT_EQ(res.rpt_account_info[1].uint64_tinyid, 6u);
  // A field that was not sent keeps its default; nothing carries over from the member before.
  EXPECT_EQ(res.rpt_account_info[1].str_userid, "");
  EXPECT_EQ(res.rpt_account_info[1].uint32_stream_bits, 4u);
  EXPECT_EQ(res.uint32_video_config, 1u);
  EXPECT_EQ(res.msg_time_info.uint64_client_ts, 1000u);
  EXPECT_EQ(res.msg_time_info.uint32_server_delay, 5u);
  EXPECT_EQ(res.msg_time_info.uint64_server_ts, 10000u);
}

// The member's second tag, 7B, is field 15 with wire type 3, which the decoder rejects. The member
// is decoded completely before it is appended, so the list stays empty.
TEST(CreateRoomAndInRes, FailedMemberIsNotAppendedAndFailsTheAnswer) {
  JQ_CreateRoomAndInRes res;
  EXPECT_FALSE(Decode(Hex("10 0B 3A 04 08 05 7B 00"), &res));
  // Fields read before the failure keep their values. A caller must go by the return value, as the
  // record may be partly filled.
  EXPECT_EQ(res.uint32_roomnum, 11u);
  EXPECT_TRUE(res.rpt_account_info.empty());
}

TEST(CreateRoomAndInRes, ThroughTheAnswerWrapper) {
  JQ_GroupVideoBodyRes body;
  // The command has to be known before decoding, because it selects the nested record.
  body.uint32_cmd = 0x2002;
  Bytes nested = Hex(kEnterAnswer);
  // The length is written as a single byte, which is a valid varint up to 127; the sample has 40
  // bytes.
  Bytes bytes = Concat({Hex("08 2A 12"), Bytes{static_cast<uint8_t>(nested.size())}, nested});
  ASSERT_TRUE(Decode(bytes, &body));
  EXPECT_EQ(body.uint32_sdkappid, 42u);
  EXPECT_EQ(body.msg_create_room_and_in_res.uint32_roomnum, 11u);

  JQ_GroupVideoBodyRes other;
  other.uint32_cmd = 0x2004;  // field 2 does not belong to the heartbeat answer
  // A field of another command is skipped, not treated as an error, so the decode succeeds and the
  // nested record stays at its defaults.
  ASSERT_TRUE(Decode(bytes, &other));
  EXPECT_EQ(other.msg_create_room_and_in_res.uint32_roomnum, 0u);
}

// The statistics use the numbers 1 to 11 in member order, so a byte in the expected output can be
// traced to its member.
JQ_HeartBeatReq SampleHeartBeat() {
  JQ_HeartBeatReq hb;
  JQ_VideoStatReport v;
  v.uint32_stream_type = 2;
  v.msg_video_enc_stat = {1, 2, 3};
  v.msg_video_send_stat = {4, 5, 6};
  hb.rpt_video_stat_report.push_back(v);
  hb.msg_audio_stat_report.msg_audio_enc_stat = {7, 8};
  hb.msg_audio_stat_report.msg_audio_send_stat = {9, 10, 11};
  hb.msg_net_stat_report.uint32_net_1 = 1;
  hb.msg_net_stat_report.uint32_rtt = 20;
  hb.msg_time_info.uint64_server_ts = 5000;
  hb.msg_system_load.uint32_system_load = 30;
  hb.msg_bandwidth_est.uint32_bandwidth_est = 500;
  return hb;
}

const char* kHeartBeatTail =
    "12 0E 0A 04 08 07 10 08 12 06 08 09 10 0A 18 0B "
    "1A 0A 08 01 10 14 18 00 20 00 28 00 "
    "22 07 08 00 10 00 18 88 27 "
    "2A 02 08 1E "
    "32 03 08 F4 03";

// The video record is repeated and comes first. Its length 12 is 18 bytes: 2 for the stream type
// and 8 for each of the two nested records.
TEST(HeartBeatReq, GoldenBytes) {
  auto bytes = Encode(SampleHeartBeat());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(ToHex(*bytes),
            ToHex(Concat({Hex("0A 12 08 02 12 06 08 01 10 02 18 03 1A 06 08 04 10 05 18 06"), Hex(kHeartBeatTail)})));
}

// Without streams, field 1 vanishes entirely, while the other records are written whatever they
// hold.
TEST(HeartBeatReq, NoVideoStreamStillWritesFieldsTwoToSix) {
  JQ_HeartBeatReq hb = SampleHeartBeat();
  hb.rpt_video_stat_report.clear();
  EXPECT_EQ(ToHex(*Encode(hb)), ToHex(Hex(kHeartBeatTail)));

  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = 1;
  body.uint32_cmd = 0x2003;
  body.msg_heart_beat_req = hb;
  // Command 0x2003 puts the heartbeat in field 3 of the wrapper (1A). The length 2E is 46: 16 + 12
  // + 9 + 4 + 5 bytes for fields 2 to 6.
  EXPECT_EQ(ToHex(*Encode(body)), ToHex(Concat({Hex("08 01 1A 2E"), Hex(kHeartBeatTail)})));
}

// Field 6 occurs twice and gives two video entries, each with only some of its fields sent.
TEST(HeartBeatRes, DecodesEveryField) {
  JQ_HeartBeatRes res;
  ASSERT_TRUE(Decode(Hex("0A 01 68 12 06 08 01 10 02 18 03 18 64 20 60 "
                         "2A 0A 08 01 10 02 18 03 20 04 28 05 "
                         "32 04 08 0A 10 0C 32 02 38 07 "
                         "3A 03 08 E8 07 42 02 08 09"),
                     &res));
  EXPECT_EQ(res.str_heartbeat_res, "h");
  EXPECT_EQ(res.msg_time_info.uint64_server_ts, 3u);
  EXPECT_EQ(res.uint32_expect_pkg, 100u);
  EXPECT_EQ(res.uint32_real_pkg, 96u);
  EXPECT_EQ(res.msg_audio_stat.uint32_arq_pkg, 4u);
  EXPECT_EQ(res.msg_audio_stat.uint32_audio_stat_5, 5u);
  ASSERT_EQ(res.rpt_video_stat.size(), 2u);
  // Raw loss is expected minus real packets in unsigned arithmetic. With 10 expected and 12
  // received, 10 - 12 wraps to 4294967294, so a reader of the log can meet this number.
  EXPECT_EQ(res.rpt_video_stat[0].toString(),
            "Video:(type:0 raw_loss:4294967294 fec:0 arq:0 final_loss:0 fps:0 expect:10 real:12)");
  EXPECT_EQ(res.rpt_video_stat[1].type, 7u);
  EXPECT_EQ(res.msg_bandwidth_est.uint32_bandwidth_est, 1000u);
  EXPECT_EQ(res.msg_ability_res.uint32_download_ability, 9u);
}

// The members are initialized in another order than they are printed: the last one, 2, is the type
// and is printed first. Raw loss is computed as 100 - 90 = 10.
TEST(VideoStat, ToStringFieldsInOrder) {
  JQ_VideoStat s{100, 90, 3, 4, 5, 15, 2};
  EXPECT_EQ(s.toString(), "Video:(type:2 raw_loss:10 fec:3 arq:4 final_loss:5 fps:15 expect:100 real:90)");
}

// Empty lists print nothing, so the ALimit and SpeciV parts are absent, whereas the single records
// are printed even when all zero.
TEST(AbilityOption, DefaultToString) {
  EXPECT_EQ(JQ_AbilityOption().toString(),
            "Ability:VLimit:(rps:0 enc:0 supportAdjustRes:0 supportVideoCodec:0 expectVideoCodec:1)"
            "SpeciA:(codec:0 sample:0 interval:0 bits:0 channel:0) scene:0 qos_type:0");
}

// One object is checked against both the log text and the bytes. 48000 becomes 80 F7 02 as a
// varint: 0 + 119 * 128 + 2 * 16384.
TEST(AbilityOption, FilledEncodingAndToString) {
  JQ_AbilityOption a;
  a.rpt_audio_limit.push_back({1, 48000, 20, 64000, 2, 1});
  a.msg_video_limit = {1, 2, 3, 4, 5};
  a.msg_speci_param.rpt_speci_vid_param.push_back({2, 900, 15, 640, 360, 100});
  a.msg_speci_param.msg_speci_aud_param = {1, 48000, 20, 32, 1};
  a.msg_speci_param.scene = 1;
  a.msg_speci_param.qos_type = 2;
  EXPECT_EQ(a.toString(),
            "Ability:ALimit:(codec:1 sample:48000 interval:20 bits:64000 channel:2 inbandfec:1)"
            "VLimit:(rps:1 enc:2 supportAdjustRes:3 supportVideoCodec:4 expectVideoCodec:5)"
            "SpeciV:(type:2 bits:900 fps:15 w:640 h:360 minBits:100)"
            "SpeciA:(codec:1 sample:48000 interval:20 bits:32 channel:1) scene:1 qos_type:2");
  auto bytes = Encode(a);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(ToHex(*bytes),
            ToHex(Hex("0A 10 08 01 10 80 F7 02 18 14 20 80 F4 03 28 02 30 01 "
                      "12 0A 08 01 10 02 18 03 20 04 28 05 "
                      "1A 23 0A 0F 08 02 10 84 07 18 0F 20 80 05 28 E8 02 30 64 "
                      "12 0C 08 01 10 80 F7 02 18 14 20 20 28 01 18 01 20 02")));
}

TEST(ChangeAbility, RequestAndEmptyAnswer) {
  JQ_ChangeAbilityReq req;
  req.uint32_change_ability_2 = 3;
  const Bytes ability = Hex(kDefaultAbility);  // field 3 of the enter request: here field 1
  // The first two bytes of the constant are the tag and length it has inside the enter request.
  // They are cut off and replaced by 0A 1E: another field number, the same 30 bytes of content.
  EXPECT_EQ(ToHex(*Encode(req)), ToHex(Concat({Hex("0A 1E"), Bytes(ability.begin() + 2, ability.end()), Hex("10 03")})));
  JQ_ChangeAbilityRes res;
  EXPECT_TRUE(Decode(Hex("0A 03 08 01 02"), &res));  // content of the empty record is not read
}

// The first video entry sends field 20 (tag A0 01) ahead of field 1, so decoding must not depend
// on field order. 80 7D is 125 * 128 = 16000.
TEST(SelectAbilityReq, VideoEntryDefaultsAndFieldTwenty) {
  JQ_SelectAbilityReq req;
  ASSERT_TRUE(Decode(Hex("0A 07 10 80 7D 18 0A 20 05 "
                         "12 05 A0 01 01 08 02 "
                         "12 02 10 64"),
                     &req));
  EXPECT_EQ(req.msg_audio_control.uint32_audio_target_bitrate, 16000u);
  EXPECT_EQ(req.msg_audio_control.uint32_actrl_3, 10u);
  EXPECT_EQ(req.msg_audio_control.uint32_audio_fec, 5u);
  ASSERT_EQ(req.rpt_video_control.size(), 2u);
  EXPECT_EQ(req.rpt_video_control[0].enable_hevc_enc, 1u);
  EXPECT_EQ(req.rpt_video_control[0].stream_type, 2u);
  // The second entry sent only a bitrate, so its stream type is the default 1, not 0 and not the 2
  // of the entry before it.
  EXPECT_EQ(req.rpt_video_control[1].stream_type, 1u);
  EXPECT_EQ(req.rpt_video_control[1].bitrate, 100u);

  JQ_GroupVideoBodyRes answer;
  answer.uint32_sdkappid = 1;
  answer.uint32_cmd = 0x2101;
  // The answer record is empty but still written, as field 9 with length 0.
  EXPECT_EQ(ToHex(*Encode(answer)), "08 01 4A 00");
}

}  // namespace
}  // namespace zvmorvik
