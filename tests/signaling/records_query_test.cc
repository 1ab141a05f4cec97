// Access and configuration query records and the token record against
// hand-written bytes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "signaling/records/jq_query_records.h"
#include "signaling/records_test_util.h"

namespace zvmorvik {
namespace {

using kivo::test::Bytes;
using kivo::test::Concat;
using kivo::test::Decode;
using kivo::test::Encode;
using kivo::test::EncodeWith;
using kivo::test::Hex;
using kivo::test::ToHex;

// The signature (field 13, tag 6A) and the first extension text (field 15, tag 7A) appear only
// when set. They land on either side of field 14, so the expected bytes are built from pieces
// around 70 01.
TEST(QueryAccessBodyReq, AlwaysFieldsAndOptionalOnes) {
  JQ_GroupVideoQueryAccessBodyReq req;
  req.uint32_sdkappid = 1;
  req.uint32_comm_1 = 2;
  req.uint32_comm_2 = 3;
  req.str_groupid = "r";
  req.uint32_role = 20;
  req.str_userid = "u";
  req.uint32_scene = 1;
  req.uint32_solution = 1;
  // Field 6 goes out as 4 (30 04) although the test does not assign it, so the value comes from
  // the record itself. Empty texts such as 22 00 and 42 00 are still written in this part.
  const char* head = "08 01 10 00 18 00 22 00 28 02 30 04 38 03 42 00 4A 01 72 50 14 5A 01 75 60 01";
  // Fields 16 to 20 need two-byte tags, since 16 * 8 = 128 no longer fits in seven bits. They are
  // written even when zero.
  const char* tail = "80 01 00 88 01 00 90 01 00 98 01 00 A0 01 00";
  EXPECT_EQ(ToHex(*Encode(req)), ToHex(Concat({Hex(head), Hex("70 01"), Hex(tail)})));
  req.str_user_sig = "s";
  req.str_comm_ext1 = "e";
  EXPECT_EQ(ToHex(*Encode(req)), ToHex(Concat({Hex(head), Hex("6A 01 73 70 01 7A 01 65"), Hex(tail)})));
}

// Shared by several tests, which append a field 13 to it. Field 2 occurs twice, once per server;
// the second one has no type and carries an IPv6 address. Field 10 nests two levels deep: 16 bytes
// of request control holding an 11-byte retry entry.
const char* kAccessAnswer =
    "0A 03 73 69 67 "
    "12 07 08 01 10 90 3F 18 02 "
    "12 16 08 00 10 50 22 10 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 "
    "18 2A 20 01 28 00 32 04 61 31 62 32 38 10 42 02 74 6B 48 90 1C "
    "52 10 08 F4 03 12 0B 08 81 60 10 00 18 C8 01 18 90 03 "
    "58 7F 60 01";

// Repeated values arrive as separate fields with the same tag: 18 C8 01 and 18 90 03 are appended
// in order as 200 and 400. Each server gets its family from the address fields present in its own
// entry.
TEST(QueryAccessBodyRes, DecodesTheAnswer) {
  JQ_GroupVideoQueryAccessBodyRes res;
  ASSERT_TRUE(Decode(Hex(kAccessAnswer), &res));
  EXPECT_EQ(res.str_sign, "sig");
  ASSERT_EQ(res.rpt_access_server.size(), 2u);
  EXPECT_EQ(res.rpt_access_server[0].ip, 1u);
  EXPECT_EQ(res.rpt_access_server[0].port, 8080u);
  EXPECT_EQ(res.rpt_access_server[0].type, 2u);
  EXPECT_EQ(res.rpt_access_server[0].addr_family, AF_INET);
  EXPECT_EQ(res.rpt_access_server[1].addr_family, AF_INET6);
  EXPECT_EQ(res.rpt_access_server[1].port, 80u);
  EXPECT_EQ(res.uint32_groupid, 42u);
  EXPECT_EQ(res.uint32_access_point_type, 1u);
  EXPECT_EQ(res.str_token_key, "a1b2");
  EXPECT_EQ(res.uint32_encrypt_param, 16u);
  EXPECT_EQ(res.str_token, "tk");
  EXPECT_EQ(res.uint32_token_valid_seconds, 3600u);
  EXPECT_EQ(res.msg_cmd_request_control.uint32_default_retry_ms, 500u);
  ASSERT_EQ(res.msg_cmd_request_control.rpt_cmd_retry_state.size(), 1u);
  const JQ_CmdRetryState& st = res.msg_cmd_request_control.rpt_cmd_retry_state[0];
  EXPECT_EQ(st.uint32_cmd, 0x3001u);
  EXPECT_EQ(st.rpt_retry_ms, (std::vector<uint32_t>{200, 400}));
  EXPECT_EQ(res.uint32_client_ip, 127u);
  EXPECT_EQ(res.uint32_res_12, 1u);
  // No field 13: the ping policy keeps its presets.
  EXPECT_EQ(res.msg_ping_policy.uint32_ping_flag, 3u);
  EXPECT_EQ(res.msg_ping_policy.uint32_weak_quality, 3u);
  EXPECT_EQ(res.msg_ping_policy.uint32_weak_count, 10u);
  EXPECT_TRUE(res.msg_ping_policy.rpt_ping_ip.empty());
}

// The added field 13 holds ten bytes: flag 7, target "gw", an empty target (12 00) and count 5.
// The empty target is consumed but not stored, and the quality, which is not sent, keeps its
// preset 3.
TEST(QueryAccessBodyRes, PingPolicyDropsEmptyTargets) {
  JQ_GroupVideoQueryAccessBodyRes res;
  ASSERT_TRUE(Decode(Concat({Hex(kAccessAnswer), Hex("6A 0A 08 07 12 02 67 77 12 00 48 05")}), &res));
  EXPECT_EQ(res.msg_ping_policy.uint32_ping_flag, 7u);
  EXPECT_EQ(res.msg_ping_policy.rpt_ping_ip, (std::vector<std::string>{"gw"}));
  EXPECT_EQ(res.msg_ping_policy.uint32_weak_quality, 3u);
  EXPECT_EQ(res.msg_ping_policy.uint32_weak_count, 5u);
}

// The outer length covers the target's tag, two length bytes and the text: 256 + 3 = 259, or 83
// 02. In the second input the outer length is correct as well (260), so only the limit on the
// target can make it fail, and that fails the whole answer.
TEST(QueryAccessBodyRes, PingTargetLimitIs256) {
  JQ_GroupVideoQueryAccessBodyRes ok;
  ASSERT_TRUE(Decode(Concat({Hex("6A 83 02 12 80 02"), Bytes(256, 'a')}), &ok));
  EXPECT_EQ(ok.msg_ping_policy.rpt_ping_ip.at(0).size(), 256u);
  JQ_GroupVideoQueryAccessBodyRes over;
  EXPECT_FALSE(Decode(Concat({Hex(kAccessAnswer), Hex("6A 84 02 12 81 02"), Bytes(257, 'a')}), &over));
}

// In the first input the retry entry ends in 7B, an unknown field of wire type 3, and the entry is
// not added. In the second the first server is complete and stays in the list, while the one with
// the cut-off number is dropped.
TEST(QueryAccessBodyRes, MalformedRetryOrServerEntryFailsTheAnswer) {
  JQ_GroupVideoQueryAccessBodyRes res;
  EXPECT_FALSE(Decode(Hex("52 05 12 03 08 01 7B"), &res));
  EXPECT_TRUE(res.msg_cmd_request_control.rpt_cmd_retry_state.empty());
  JQ_GroupVideoQueryAccessBodyRes servers;
  EXPECT_FALSE(Decode(Hex("12 02 08 01 12 03 08 FF FF"), &servers));
  EXPECT_EQ(servers.rpt_access_server.size(), 1u);
}

// The constructor takes its values in field order, with the servers as repeated field 8 (tag 42).
// The empty access address still produces field 10 as 52 00.
TEST(NetworkResult, TwoServersAndEmptyAccessAddress) {
  JQ_Server a;
  a.ip = 1;
  a.port = 2;
  a.type = 3;
  JQ_Server b;
  b.ip = 4;
  b.port = 5;
  JQ_NetworkResult token(5, "id", 8, 7, 100, std::string("\x01\x02", 2), "tk", {a, b}, "");
  auto bytes = EncodeWith([&](zv_pb_buffer_t* buf) { return token.EncodeStruct(buf); });
  ASSERT_TRUE(bytes);
  EXPECT_EQ(ToHex(*bytes), ToHex(Hex("08 05 12 02 69 64 18 08 20 07 28 64 32 02 01 02 3A 02 74 6B "
                                     "42 06 08 01 10 02 18 03 42 06 08 04 10 05 18 00 52 00")));
  JQ_NetworkResult back;
  ASSERT_TRUE(Decode(*bytes, &back));
  EXPECT_EQ(back.uint32_sdkappid, 5u);
  EXPECT_EQ(back.str_identifier, "id");
  EXPECT_EQ(back.uint32_encrypt_param, 8u);
  EXPECT_EQ(back.uint64_tinyid, 7u);
  EXPECT_EQ(back.uint64_expire_time, 100u);
  EXPECT_EQ(back.str_token_key, token.str_token_key);
  EXPECT_EQ(back.str_token, "tk");
  ASSERT_EQ(back.rpt_servers.size(), 2u);
  // Equality also compares the family, which is not among the written bytes. It matches because
  // reading field 1 sets IPv4, the family a new server starts with.
  EXPECT_EQ(back.rpt_servers[0], a);
  EXPECT_EQ(back.rpt_servers[1], b);
  EXPECT_EQ(back.rpt_servers[1].addr_family, AF_INET);
  EXPECT_TRUE(back.str_access_ip.empty());
}

// User id (field 3) and the two extension texts (fields 9 and 10) are left out while empty.
// Setting them later inserts 1A 01 75 and 4A 01 79 at their places in field order, not at the end.
TEST(QueryConfigBodyReq, OptionalTexts) {
  JQ_GroupVideoQueryConfigBodyReq req;
  req.uint32_sdkappid = 1;
  req.uint32_groupid = 2;
  req.uint32_comm_1 = 3;
  req.uint32_comm_2 = 4;
  req.uint32_scene = 1;
  req.uint32_role = 20;
  req.uint32_solution = 1;
  req.str_comm_ext2 = "z";
  EXPECT_EQ(ToHex(*Encode(req)), ToHex(Hex("08 01 10 02 20 03 28 04 30 01 38 14 40 01 52 01 7A")));
  req.str_userid = "u";
  req.str_comm_ext1 = "y";
  EXPECT_EQ(ToHex(*Encode(req)),
            ToHex(Hex("08 01 10 02 1A 01 75 20 03 28 04 30 01 38 14 40 01 4A 01 79 52 01 7A")));
}

// Only one log member and one play member are sent. The remaining values must come from presets,
// including those of the video and audio parts, whose fields are missing altogether. 0xFFFFFFFF as
// a preset stays distinct from a received 0.
TEST(QueryConfigBodyRes, DefaultsStayWithoutTheirFields) {
  JQ_GroupVideoQueryConfigBodyRes res;
  ASSERT_TRUE(Decode(Hex("0A 02 20 05 12 02 18 03"), &res));
  EXPECT_EQ(res.msg_log_upload_config.uint32_max_upload_times, 5u);
  EXPECT_EQ(res.msg_log_upload_config.uint32_max_log_size, 10485760u);
  EXPECT_EQ(res.msg_log_upload_config.uint32_log_upload_6, 1u);
  EXPECT_EQ(res.msg_play_config.cache_frame_count_high, 3u);
  EXPECT_EQ(res.msg_play_config.expired_duration, 0xFFFFFFFFu);
  EXPECT_EQ(res.msg_play_config.limit_probability, 0xFFFFFFFFu);
  EXPECT_EQ(res.msg_video_config.android_hw_vui, 0xFFFFFFFFu);
  const JQ_AudioConfig& a = res.msg_audio_config;
  EXPECT_EQ(a.aec_level, 0xFFFFFFFFu);
  EXPECT_EQ(a.enable_auto_restart_device, 1u);
  EXPECT_EQ(a.device_auto_restart_interval, 5000u);
  EXPECT_EQ(a.low_latency_samplerate_block_time, 604800u);
  EXPECT_EQ(a.enable_sync_3A, 1u);
  EXPECT_EQ(a.enable_inactivate_audio_session, 1u);
  EXPECT_EQ(a.enable_audio_device_3A_control, 1u);
  EXPECT_EQ(a.enable_audio_abnormal_detection, 1u);
  EXPECT_EQ(a.win_audio_config.agc_init_gain, 12u);
  EXPECT_EQ(a.win_audio_config.agc_max_gain, 25u);
}

// The 18 bytes set fields 7, 11, 15 and 23 of the audio part. Field 15 is itself a record with
// only its gain 5, so the preset 25 beside it must survive. The value 2^32 would turn into 0 if it
// were kept in 32 bits.
TEST(QueryConfigBodyRes, AudioFieldsOverwriteOnlyWhatArrives) {
  JQ_GroupVideoQueryConfigBodyRes res;
  ASSERT_TRUE(Decode(Hex("22 12 38 E8 07 58 80 80 80 80 10 7A 02 10 05 BA 01 02 08 30"), &res));
  const JQ_AudioConfig& a = res.msg_audio_config;
  EXPECT_EQ(a.device_auto_restart_interval, 1000u);
  EXPECT_EQ(a.low_latency_samplerate_block_time, 1ull << 32);  // 64-bit field
  EXPECT_EQ(a.win_audio_config.agc_init_gain, 5u);
  EXPECT_EQ(a.win_audio_config.agc_max_gain, 25u);
  EXPECT_EQ(a.msg_force_audio_quality.uint32_audio_samplerate, 48u);
  EXPECT_EQ(a.enable_auto_restart_device, 1u);
}

}  // namespace
}  // namespace zvmorvik
