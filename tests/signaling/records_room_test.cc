// Retransmission, sub-packet, custom-message, member-sync, room-control and
// publishing records against hand-written bytes.
#include <gtest/gtest.h>

#include "signaling/records/jq_body_wrappers.h"
#include "signaling/records_test_util.h"

namespace zvmorvik {
namespace {

using kivo::test::Bytes;
using kivo::test::Concat;
using kivo::test::Decode;
using kivo::test::Encode;
using kivo::test::Hex;
using kivo::test::ToHex;

// ---- retransmission ----

TEST(RegetData, RepeatedNumbersAreOneFieldEach) {
  // The sequence numbers are field 3, written unpacked: each number gets its own 18 tag. An empty
  // list writes nothing, which is why the first text stops after the stream type.
  JQ_RegetDataInfo info;
  info.uint64_tinyid = 5;
  info.uint32_stream_type = 1;
  EXPECT_EQ(ToHex(*Encode(info)), "08 05 10 01");
  info.rpt_uint32_seq = {10, 11, 12};
  EXPECT_EQ(ToHex(*Encode(info)), "08 05 10 01 18 0A 18 0B 18 0C");

  JQ_RegetDataReq req;
  // A request with no entries is zero bytes long. With three, each entry repeats the 0A tag and
  // its own length, again 0A, for the ten bytes of tinyid, stream type and three numbers.
  EXPECT_EQ(ToHex(*Encode(req)), "");
  req.rpt_reget_data_info = {info, info, info};
  EXPECT_EQ(ToHex(*Encode(req)), ToHex(Concat({Hex("0A 0A 08 05 10 01 18 0A 18 0B 18 0C"),
                                               Hex("0A 0A 08 05 10 01 18 0A 18 0B 18 0C"),
                                               Hex("0A 0A 08 05 10 01 18 0A 18 0B 18 0C")})));
}

TEST(RegetData, PushAndAnswers) {
  JQ_GroupVideoBodyReq push;
  // The command picks which body field is decoded and is not itself in the bytes, so it must be
  // set before Decode. Here 08 01 is field 1, and 7A is the tag of field 15, which holds the
  // 12-byte request.
  push.uint32_cmd = 0x2106;
  ASSERT_TRUE(Decode(Hex("08 01 7A 0C 0A 0A 08 05 10 01 18 0A 18 0B 18 0C"), &push));
  ASSERT_EQ(push.msg_s2c_reget_data_req.rpt_reget_data_info.size(), 1u);
  EXPECT_EQ(push.msg_s2c_reget_data_req.rpt_reget_data_info[0].rpt_uint32_seq,
            (std::vector<uint32_t>{10, 11, 12}));

  JQ_GroupVideoBodyRes answer;
  answer.uint32_sdkappid = 1;
  answer.uint32_cmd = 0x2107;
  JQ_RegetDataResult result;
  result.uint64_tinyid = 5;
  result.uint32_stream_type = 1;
  // A package result of 0 is still written, as 10 00, so each package entry takes six bytes with
  // its tag and length. 4 + 2 * 6 = 16 gives the inner length 10 in hex, and two more bytes give
  // the outer 12.
  result.rpt_pkg_result = {{10, 0}, {11, 0}};
  answer.msg_s2c_reget_data_res.rpt_reget_data_result.push_back(result);
  EXPECT_EQ(ToHex(*Encode(answer)),
            ToHex(Hex("08 01 7A 12 0A 10 08 05 10 01 1A 04 08 0A 10 00 1A 04 08 0B 10 00")));

  JQ_RegetDataRes res;
  // The second package ends in 01 so that a decoded result can be told from a default of zero.
  ASSERT_TRUE(Decode(Hex("0A 10 08 05 10 01 1A 04 08 0A 10 00 1A 04 08 0B 10 01"), &res));
  ASSERT_EQ(res.rpt_reget_data_result.size(), 1u);
  ASSERT_EQ(res.rpt_reget_data_result[0].rpt_pkg_result.size(), 2u);
  EXPECT_EQ(res.rpt_reget_data_result[0].rpt_pkg_result[1].uint32_pkg_result, 1u);
}

// ---- sub-packets ----

TEST(SubPacket, DataLimitIs1500) {
  JQ_SubPacketReq ok;
  // DC 0B is the varint for 1500 (92 + 11 * 128), the longest data accepted. The second input
  // holds all 1501 bytes it announces, so its failure comes from the limit and not from a short
  // buffer.
  ASSERT_TRUE(Decode(Concat({Hex("08 01 10 02 18 01 22 DC 0B"), Bytes(1500, 7)}), &ok));
  EXPECT_EQ(ok.uint32_gid, 1u);
  EXPECT_EQ(ok.uint32_total, 2u);
  EXPECT_EQ(ok.uint32_pindex, 1u);
  EXPECT_EQ(ok.str_data.size(), 1500u);
  JQ_SubPacketReq over;
  EXPECT_FALSE(Decode(Concat({Hex("08 01 10 02 18 01 22 DD 0B"), Bytes(1501, 7)}), &over));
}

TEST(SubPacket, EqualityIsGroupAndIndex) {
  JQ_SubPacketReq a;
  a.uint32_gid = 1;
  a.uint32_pindex = 2;
  a.str_data = "x";
  JQ_SubPacketReq b = a;
  // Data and total now differ and the records still compare equal, so neither may enter the
  // comparison. A changed index is enough to make them unequal.
  b.str_data = "y";
  b.uint32_total = 9;
  EXPECT_TRUE(a == b);
  b.uint32_pindex = 3;
  EXPECT_FALSE(a == b);

  // In the answer the index is field 2, while the request has it as field 3, behind the total.
  JQ_SubPacketRes res;
  res.uint32_gid = 1;
  res.uint32_pindex = 2;
  EXPECT_EQ(ToHex(*Encode(res)), "08 01 10 02");
}

// ---- custom messages ----

TEST(UserDefMsg, DataLimitAndAck) {
  JQ_UserDefMsgInfo ok;
  // 80 10 is 2048 (16 * 128) and 81 10 is 2049, so the two inputs sit on either side of the limit.
  ASSERT_TRUE(Decode(Concat({Hex("0A 80 10"), Bytes(2048, 'm')}), &ok));
  EXPECT_EQ(ok.str_data.size(), 2048u);
  JQ_UserDefMsgInfo over;
  EXPECT_FALSE(Decode(Concat({Hex("0A 81 10"), Bytes(2049, 'm')}), &over));

  JQ_GroupVideoBodyRes ack;
  ack.uint32_sdkappid = 1;
  ack.uint32_cmd = 0x2404;
  // The three values fill fields 1 to 3 in order. 8A 01 is the two-byte tag of field 17 (17 * 8 +
  // 2 = 138), followed by the length 6.
  ack.msg_user_def_msg_ack = {5, 7, 9};
  EXPECT_EQ(ToHex(*Encode(ack)), "08 01 8A 01 06 08 05 10 07 18 09");

  JQ_GroupVideoBodyRes received;
  // The acknowledgement was encoded under 0x2404 and is read back under 0x2402, so both commands
  // must map to field 17.
  received.uint32_cmd = 0x2402;
  ASSERT_TRUE(Decode(Hex("08 01 8A 01 06 08 05 10 07 18 09"), &received));
  EXPECT_EQ(received.msg_user_def_msg_ack.uint32_msg_seq, 9u);
}

TEST(UserDefMsg, PushIsDecodedOnlyForItsCommand) {
  const Bytes bytes = Hex("08 01 8A 01 04 0A 02 68 69");
  JQ_GroupVideoBodyReq push;
  push.uint32_cmd = 0x2403;
  ASSERT_TRUE(Decode(bytes, &push));
  EXPECT_EQ(push.msg_user_def_msg_info.str_data, "hi");
  // Decode still returns true here: the field is passed over rather than refused, and the record
  // keeps its default.
  JQ_GroupVideoBodyReq other;
  other.uint32_cmd = 0x2401;  // the client's own message is never decoded
  ASSERT_TRUE(Decode(bytes, &other));
  EXPECT_EQ(other.msg_user_def_msg_info.str_data, "");
}

// ---- member lists ----

TEST(MemberSync, UserListPushAndStatePush) {
  JQ_GroupVideoBodyReq list;
  list.uint32_cmd = 0x2102;
  // Field 10 (tag 52) holds 11 bytes: the tag and length of one account, then the account's own
  // nine.
  ASSERT_TRUE(Decode(Hex("08 01 52 0B 0A 09 08 05 12 01 61 18 00 20 01"), &list));
  ASSERT_EQ(list.msg_push_spec_userlist_req.rpt_account_info.size(), 1u);
  EXPECT_EQ(list.msg_push_spec_userlist_req.rpt_account_info[0].str_userid, "a");

  JQ_S2CIncSyncRoomReq inc;
  // The nested state takes the first 0B bytes, where 20 15 is role 21. The sync number follows
  // outside it as field 2.
  ASSERT_TRUE(Decode(Hex("0A 0B 08 05 10 02 1A 01 61 20 15 28 01 10 03"), &inc));
  EXPECT_EQ(inc.uint32_sync_seq, 3u);
  EXPECT_EQ(inc.msg_sync_user_state.toString(),
            "SyncUserState:(uint64_tinyid:5 exit_reason:2 str_userid:a uint32_role:21 uint32_action:1)");
}

TEST(MemberSync, UserIdLimitIs2048) {
  // The user id is field 3 of the state. One byte over the limit fails the whole record; the id is
  // not cut short.
  JQ_SyncUserState ok;
  EXPECT_TRUE(Decode(Concat({Hex("1A 80 10"), Bytes(2048, 'u')}), &ok));
  JQ_SyncUserState over;
  EXPECT_FALSE(Decode(Concat({Hex("1A 81 10"), Bytes(2049, 'u')}), &over));
}

TEST(MemberSync, WholeSync) {
  JQ_C2SWholeSyncRoomReq req;
  req.uint32_sync_seq = 9;
  EXPECT_EQ(ToHex(*Encode(req)), "08 09");
  JQ_C2SWholeSyncRoomRes res;
  // Each four-byte state gives only a tinyid and an action, so a state with fields left out must
  // still decode. The entries keep their order on the wire.
  ASSERT_TRUE(Decode(Hex("08 0A 10 00 1A 04 08 01 28 02 1A 04 08 02 28 03"), &res));
  EXPECT_EQ(res.uint32_sync_seq, 10u);
  ASSERT_EQ(res.rpt_sync_user_state.size(), 2u);
  EXPECT_EQ(res.rpt_sync_user_state[0].uint64_tinyid, 1u);
  EXPECT_EQ(res.rpt_sync_user_state[1].uint32_action, 3u);
}

// ---- room control ----

TEST(RoomControl, KeyFrameRequestHasNoRpsField) {
  JQ_VideoFastCtrlReq req;
  req.uint32_type = 1;
  // Both entries become field 2 records. The list of RPS reports stays empty and adds no bytes;
  // when filled it is field 3, as tag 1A in PushesAndAnswers shows.
  req.rpt_fast_update = {{5, 2}, {6, 7}};
  EXPECT_EQ(ToHex(*Encode(req)), "08 01 12 04 08 05 10 02 12 04 08 06 10 07");
}

TEST(RoomControl, RpsValueIsTwoBytesMostSignificantFirst) {
  JQ_RPSReportMsg rps;
  rps.uint64_tinyid = 5;
  rps.uint32_stream_type = 2;
  rps.uint32_rps_1 = 1;
  rps.uint32_rps_2 = 2;
  rps.uint32_rps_3 = 3;
  // The value goes out as a length-delimited field 6 of two bytes, 32 02 01 02, not as a varint.
  rps.rps_u16 = 0x0102;
  EXPECT_EQ(ToHex(*Encode(rps)), "08 05 10 02 18 01 20 02 28 03 32 02 01 02");

  JQ_RPSReportMsg one;
  // The preset value shows what a field shorter than two bytes does: decoding succeeds and the old
  // value stays.
  one.rps_u16 = 0x0A0B;
  ASSERT_TRUE(Decode(Hex("32 01 FF"), &one));
  EXPECT_EQ(one.rps_u16, 0x0A0B);
  JQ_RPSReportMsg three;
  // Of a longer field the first two bytes count: 12 34 gives 0x1234 and 56 is ignored.
  ASSERT_TRUE(Decode(Hex("32 03 12 34 56"), &three));
  EXPECT_EQ(three.rps_u16, 0x1234);
}

TEST(RoomControl, PushesAndAnswers) {
  JQ_GroupVideoBodyReq push;
  push.uint32_cmd = 0x2104;
  // Field 11 holds 12 bytes: type 2, then one RPS report of eight bytes whose value 00 07 reads as
  // 7.
  ASSERT_TRUE(Decode(Hex("08 01 5A 0C 08 02 1A 08 08 05 10 02 32 02 00 07"), &push));
  EXPECT_EQ(push.msg_s2c_video_fast_ctrl_req.uint32_type, 2u);
  ASSERT_EQ(push.msg_s2c_video_fast_ctrl_req.rpt_rps_report.size(), 1u);
  EXPECT_EQ(push.msg_s2c_video_fast_ctrl_req.rpt_rps_report[0].rps_u16, 7);

  JQ_GroupVideoBodyRes answer;
  answer.uint32_sdkappid = 1;
  // The answer body uses the same field number, 11, as the push. With only the type set, the
  // nested record is two bytes long.
  answer.uint32_cmd = 0x2105;
  answer.msg_s2c_video_fast_ctrl_res.uint32_type = 2;
  EXPECT_EQ(ToHex(*Encode(answer)), "08 01 5A 02 08 02");

  JQ_GroupVideoBodyReq kick;
  kick.uint32_cmd = 0x210A;
  // D2 01 is the tag of field 26 (26 * 8 + 2 = 210), with five bytes for code and reason.
  ASSERT_TRUE(Decode(Hex("08 01 D2 01 05 08 04 12 01 6B"), &kick));
  EXPECT_EQ(kick.msg_s2c_kick_out_req.uint32_code, 4u);
  EXPECT_EQ(kick.msg_s2c_kick_out_req.str_reason, "k");

  JQ_GroupVideoBodyRes fast;
  fast.uint32_cmd = 0x200C;
  ASSERT_TRUE(Decode(Hex("08 01 3A 02 08 01"), &fast));
  EXPECT_EQ(fast.msg_video_fast_ctrl_res.uint32_type, 1u);

  JQ_GroupVideoBodyRes custom;
  custom.uint32_cmd = 0x201C;
  // Two lengths nest here: 80 10 announces the 2048 bytes of text, and 83 10 is 2051, the same
  // text plus one tag byte and two length bytes.
  ASSERT_TRUE(Decode(Concat({Hex("08 01 BA 01 83 10 0A 80 10"), Bytes(2048, 'j')}), &custom));
  EXPECT_EQ(custom.msg_abstract_cmd_res.str_res.size(), 2048u);
}

TEST(RoomControl, EmptyAnswersArePassedOverButMustFit) {
  // Each command is paired with the tag bytes of the answer field it selects; 92 01, for example,
  // is field 18 (18 * 8 + 2 = 146).
  struct Case {
    uint32_t cmd;
    const char* tag;
  } cases[] = {{0x2006, "22"},    {0x200A, "32"},    {0x200E, "42"},    {0x2014, "92 01"},
               {0x2016, "9A 01"}, {0x2018, "AA 01"}, {0x201A, "B2 01"}, {0x2022, "E2 01"},
               {0x2028, "8A 02"}, {0x202C, "9A 02"}};
  for (const Case& c : cases) {
    JQ_GroupVideoBodyRes res;
    res.uint32_cmd = c.cmd;
    // FF FF FF is an unfinished varint, so reading it as fields would fail; success shows that the
    // body is skipped by its length alone. The next input announces four bytes where three are
    // left, and even a skipped field must end inside the buffer.
    EXPECT_TRUE(Decode(Concat({Hex("08 01"), Hex(c.tag), Hex("03 FF FF FF")}), &res)) << std::hex << c.cmd;
    EXPECT_FALSE(Decode(Concat({Hex("08 01"), Hex(c.tag), Hex("04 FF FF FF")}), &res)) << std::hex << c.cmd;
  }
}

TEST(RoomControl, SimpleRequests) {
  JQ_VideoRequestReq video;
  // The assist flag is written even when false, while the empty list adds nothing.
  EXPECT_EQ(ToHex(*Encode(video)), "08 00");
  video.bool_req_assist = true;
  video.rpt_rec_video_info.push_back({5, 1, 2});
  EXPECT_EQ(ToHex(*Encode(video)), "08 01 12 06 08 05 10 01 18 02");

  // A quit request with nothing set carries field 1 with its default of 1.
  EXPECT_EQ(ToHex(*Encode(JQ_QuitRoomReq())), "08 01");

  JQ_ConnRoomReq conn;
  conn.str_roomid = "r";
  conn.str_userid = "u";
  // The third string is not set here and still goes out, as tag 1A with length 0.
  EXPECT_EQ(ToHex(*Encode(conn)), "0A 01 72 12 01 75 1A 00");

  JQ_ChangeRoleReq role;
  role.uint32_role = 21;
  EXPECT_EQ(ToHex(*Encode(role)), "08 15");

  JQ_SetReceiveReq receive;
  JQ_AccountInfo account;
  account.uint64_tinyid = 5;
  account.str_userid = "a";
  // The stream bits are field 4. Field 3 is not set but is written all the same, as 18 00, which
  // brings the account to nine bytes.
  account.uint32_stream_bits = 4;
  receive.rpt_account_info.push_back(account);
  EXPECT_EQ(ToHex(*Encode(receive)), "0A 09 08 05 12 01 61 18 00 20 04");

  JQ_GroupVideoChangeStateReq state;
  state.uint32_type = 3;
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = 1;
  body.uint32_cmd = 0x2005;
  body.msg_change_state_req = state;
  EXPECT_EQ(ToHex(*Encode(body)), "08 01 22 02 08 03");

  JQ_AbstractCmdReq json;
  json.str_json = "{}";
  EXPECT_EQ(ToHex(*Encode(json)), "0A 02 7B 7D");
}

// ---- publishing ----

JQ_OutputStreamParam AudioOnlyOutput() {
  JQ_OutputStreamParam out;
  out.output_stream_id = "o";
  out.output_stream_type = 1;
  out.output_stream_height = 720;  // width 0: no video fields
  out.output_stream_audio_samplerate = 48000;
  out.output_stream_audio_bitrate_kbps = 64;
  out.output_stream_audio_channels = 2;
  return out;
}

TEST(Publishing, AudioOnlyOutputStream) {
  // Width 0 leaves out fields 3 to 8 and 14, the height of 720 included. Fields 9, 13 and 15 are
  // not set and are still written, as 4A 00, 6A 00 and 78 00. 80 F7 02 is 48000.
  EXPECT_EQ(ToHex(*Encode(AudioOnlyOutput())), ToHex(Hex("0A 01 6F 10 01 4A 00 50 80 F7 02 58 40 60 02 6A 00 78 00")));
}

TEST(Publishing, VideoOutputWritesFourteenBeforeNine) {
  JQ_OutputStreamParam out = AudioOnlyOutput();
  out.output_stream_width = 1280;
  out.output_stream_framerate = 15;
  out.output_stream_bitrate_kbps = 1000;
  out.output_stream_gop = 2;
  // A width brings the video fields back: 80 0A is 1280 and D0 05 is 720. Field 14 stands between
  // 8 and 9, so the writing order is not numeric, and this comparison depends on it.
  EXPECT_EQ(ToHex(*Encode(out)), ToHex(Hex("0A 01 6F 10 01 18 80 0A 20 D0 05 28 0F 30 E8 07 38 02 40 00 70 02 "
                                           "4A 00 50 80 F7 02 58 40 60 02 6A 00 78 00")));
}

TEST(Publishing, InputLayoutFields) {
  JQ_InputStreamParam in;
  in.str_roomid = "r";
  in.str_userid = "u";
  in.stream_type = 2;
  in.image_width = 160;
  in.image_height = 90;
  in.location_y = 10;
  in.image_zorder = 1;
  EXPECT_EQ(ToHex(*Encode(in)), ToHex(Hex("0A 01 72 12 01 75 18 02 20 A0 01 28 5A 30 00 38 0A 40 01 48 00")));
  // Input type 4 drops fields 3 to 7 (stream type, size and position) but keeps the z-order and
  // the type itself.
  in.input_type = 4;
  EXPECT_EQ(ToHex(*Encode(in)), "0A 01 72 12 01 75 40 01 48 04");
  in.input_type = 0;
  // A zero height drops the same five fields, although the type is 0 again and the width is still
  // 160.
  in.image_height = 0;
  EXPECT_EQ(ToHex(*Encode(in)), "0A 01 72 12 01 75 40 01 48 00");
}

TEST(Publishing, StartMixWithoutInputs) {
  JQ_StartMcuMixReq mix;
  mix.uint64_request_time = 100;
  mix.output_session_id = "s";
  mix.msg_output_stream = AudioOnlyOutput();
  // Field 3 holds the 19 bytes (13 in hex) of the audio-only output. The empty input list writes
  // nothing.
  EXPECT_EQ(ToHex(*Encode(mix)),
            ToHex(Hex("08 64 12 01 73 1A 13 0A 01 6F 10 01 4A 00 50 80 F7 02 58 40 60 02 6A 00 78 00")));
  const std::string output =
      "JQ_StartMcuMixReq outputStream( uint64_request_time:100 output_session_id:s output_stream_id:o"
      " output_stream_type:1 output_stream_width:0 output_stream_height:720 output_stream_framerate:0"
      " output_stream_bitrate_kbps:0 output_stream_gop:0 output_stream_background_color:0"
      " output_stream_background_image: output_stream_audio_samplerate:48000"
      " output_stream_audio_bitrate_kbps:64 output_stream_audio_channels:2 output_stream_extra_info:)";
  // The text prints the height of 720 that the bytes leave out: it shows what the record holds,
  // not what is sent.
  EXPECT_EQ(mix.toString(), output);

  JQ_InputStreamParam in;
  in.str_roomid = "r";
  in.str_userid = "u";
  // The log text prints the input type as a signed number, so this value appears as -1. The input
  // follows the output's closing bracket with no separator.
  in.input_type = 0xFFFFFFFF;
  mix.rpt_input_stream.push_back(in);
  EXPECT_EQ(mix.toString(), output +
                                "inputStream( str_roomid:r str_userid:u stream_type:0 image_width:0 image_height:0"
                                " location_x:0 location_y:0 image_zorder:0 input_type:-1)");
}

TEST(Publishing, OtherRequestsAndTheirText) {
  JQ_StopMcuMixReq stop_mix;
  stop_mix.uint64_request_time = 1;
  // Despite its prefix this member is a string and goes out length-delimited, as 12 01 73.
  stop_mix.uint64_session_id = "s";
  stop_mix.output_stream_type = 2;
  EXPECT_EQ(ToHex(*Encode(stop_mix)), "08 01 12 01 73 18 02");
  EXPECT_EQ(stop_mix.toString(), "JQ_StopMcuMixReq( uint64_request_time:1 uint64_session_id:s output_stream_type:2)");

  JQ_StartPublishingReq start;
  start.uint64_request_time = 1;
  start.str_session_id = "s";
  start.str_stream_id = "t";
  start.stream_type = 2;
  EXPECT_EQ(ToHex(*Encode(start)), "08 01 12 01 73 1A 01 74 20 02");
  EXPECT_EQ(start.toString(),
            "JQ_StartPublishingReq( uint64_request_time:1 str_session_id:s str_stream_id:t stream_type:2)");

  JQ_StopPublishingReq stop;
  stop.uint64_request_time = 1;
  stop.str_session_id = "s";
  EXPECT_EQ(ToHex(*Encode(stop)), "08 01 12 01 73");
  EXPECT_EQ(stop.toString(), "JQ_StopPublishingReq( uint64_request_time:1 str_session_id:s)");

  // Both default records wrap one 14-byte record in field 1. Its field 4 holds the text "main",
  // and its zeros and empty string are written out too.
  EXPECT_EQ(ToHex(*Encode(JQ_StartPublishCDNReq())), "0A 0E 08 00 10 00 1A 00 22 04 6D 61 69 6E 28 00");
  EXPECT_EQ(ToHex(*Encode(JQ_StopPublishCDNReq())), "0A 0E 08 00 10 00 1A 00 22 04 6D 61 69 6E 28 00");
}

TEST(StatusReport, EmptyRecordAndSkippedAnswer) {
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = 1;
  body.uint32_cmd = 0x2011;
  // An empty report still carries its version text "NULL".
  EXPECT_EQ(ToHex(*Encode(body)), "08 01 82 01 06 0A 04 4E 55 4C 4C");
  JQ_GroupVideoBodyRes res;
  res.uint32_cmd = 0x2012;
  EXPECT_TRUE(Decode(Hex("08 01 82 01 05 08 01 22 01 61"), &res));  // unknown field 4 skipped
  // Inside the two-byte report FF opens a varint that never ends, and the nested failure must fail
  // the whole body.
  EXPECT_FALSE(Decode(Hex("08 01 82 01 02 08 FF"), &res));
}

TEST(StatusReport, AnswerFieldsOneToThreeWhateverTheirWireType) {
  JQ_StatusReportRes res;
  // The preset 99 must survive: a getter for an absent field returns false and leaves its argument
  // alone.
  uint32_t value = 99;
  EXPECT_FALSE(res.get_report_interval(value));
  EXPECT_EQ(value, 99u);
  // 1: 7; 2 (tagged as fixed64): 3; 3: 300; 9: skipped string.
  ASSERT_TRUE(Decode(Hex("08 07 11 03 18 AC 02 4A 01 61"), &res));
  // Fields 1 to 3 are read as varints whatever wire type their tag names, so 11 03 gives 3 instead
  // of taking eight bytes. AC 02 is 300 (44 + 2 * 128).
  EXPECT_TRUE(res.get_timestamp(value));
  EXPECT_EQ(value, 7u);
  EXPECT_TRUE(res.get_report_interval(value));
  EXPECT_EQ(value, 3u);
  EXPECT_TRUE(res.get_video_block_interval(value));
  EXPECT_EQ(value, 300u);
  JQ_StatusReportRes broken;
  EXPECT_FALSE(Decode(Hex("10 FF"), &broken));
}

}  // namespace
}  // namespace zvmorvik
