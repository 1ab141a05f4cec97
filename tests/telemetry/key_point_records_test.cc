// The key-point report records against byte fixtures written from their
// field tables, their log texts, and their decoders on hand-made input.
#include <gtest/gtest.h>

#include <string>

#include "signaling/records_test_util.h"
#include "telemetry/key_point_records.h"
#include "telemetry/key_point_records_body.h"
#include "telemetry/key_point_records_envelope.h"
#include "telemetry/key_point_records_stats.h"
#include "telemetry/ping_report.h"

namespace zvmorvik {
namespace {

using kivo::test::Bytes;
using kivo::test::Decode;
using kivo::test::Encode;
using kivo::test::Hex;
using kivo::test::ToHex;

// A varint byte carries seven bits, so 64 one-bits fill nine FF bytes (63 bits) and leave a final
// 01. A uint64 field holding its maximum and an int32 field holding -1 both come out as these ten
// bytes.
constexpr char kMinusOne[] = "FF FF FF FF FF FF FF FF FF 01";  // 2^64 - 1

// The size test has to come first: with a tail longer than the text, the unsigned subtraction
// would wrap to a huge position and compare would throw std::out_of_range instead of reporting a
// mismatch.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- encoding ----

TEST(KeyPointRecords, UnsetRecordsWriteNothingAndFlaggedEmptyOnesTheirTag) {
  EXPECT_TRUE(Encode(path_enter_room())->empty());
  EXPECT_TRUE(Encode(local_statistics())->empty());
  EXPECT_TRUE(Encode(KeyPointReqBody())->empty());
  EXPECT_TRUE(Encode(QualityTestResultReqBody())->empty());

  // Field 1 with a length-delimited payload has the tag 1 << 3 | 2 = 0A. The nested user is
  // flagged but has no field set, so the tag is followed by a length of 0 and nothing else.
  path_recv_video video;
  video.set_msg_user_info(user_info());
  EXPECT_EQ(ToHex(*Encode(video)), "0A 00");
  user_info empty_name;
  empty_name.set_identifier("");  // a set empty string is written
  EXPECT_EQ(ToHex(*Encode(empty_name)), "0A 00");
}

TEST(KeyPointRecords, SignedResultsAreSignExtendedToTenBytes) {
  // A0 01 is the varint 160, which is field 20 with wire type 0. The int32 is widened to 64 bits
  // before it is written; a 32-bit unsigned varint would take five bytes and read back as
  // 4294967295.
  path_enter_room enter;
  enter.set_int32_end_ret(-1);
  EXPECT_EQ(ToHex(*Encode(enter)), std::string("A0 01 ") + kMinusOne);
  path_exit_room exit;
  // The minimum int32 is built by subtraction because 2147483648 does not fit an int. Four 80
  // bytes give its 28 low zero bits, and F8 adds three more zeros before the sign bits begin. The
  // start time is set second but written first, since field 1 precedes field 12.
  exit.set_int32_end_ret(-2147483647 - 1);
  exit.set_uint64_start_time(UINT64_MAX);
  EXPECT_EQ(ToHex(*Encode(exit)),
            std::string("08 ") + kMinusOne + " 60 80 80 80 80 F8 FF FF FF FF 01");
  publish_cdn_info cdn;
  cdn.set_int32_end_ret(1103);
  // A zero that was set explicitly stays on the wire, as 08 00. The result 1103 is 8 * 128 + 79,
  // hence CF 08 behind the tag of field 5.
  cdn.set_uint32_seq(0);
  EXPECT_EQ(ToHex(*Encode(cdn)), "08 00 28 CF 08");
}

TEST(KeyPointRecords, QualityStatisticsTagsAndWireOrder) {
  quality_statistics only_type;
  only_type.set_uint32_stream_type(2);
  EXPECT_EQ(ToHex(*Encode(only_type)), "A0 01 02");

  quality_statistics q;
  // The setters run in the order 50, 49, 6, 48, so a match proves that the encoder sorts by field
  // number and not by call order. The two-byte tags 80 03, 88 03 and 90 03 are fields 48 to 50,
  // and UINT32_MAX needs five bytes, the last one 0F.
  q.set_uint32_audio_block_time_5s_filtered(4);
  q.set_uint32_video_block_time_5s_filtered(1);
  q.set_uint32_video_block_time(2);
  q.set_uint32_p2p_delay(UINT32_MAX);
  // 6, 48, 49, 50 on the wire although 49 and 50 are logged beside 6 and 9.
  EXPECT_EQ(ToHex(*Encode(q)), "30 02 80 03 FF FF FF FF 0F 88 03 01 90 03 04");
}

TEST(KeyPointRecords, ReportBodyFixtures) {
  KeyPointReqBody app_only;
  app_only.set_uint32_sdk_app_id(1400000000);
  EXPECT_EQ(ToHex(*Encode(app_only)), "08 80 9C C9 9B 05");

  KeyPointReqBody errors;
  // Repeated codes are not packed: field 17 puts its tag 88 01 before each value, in the order
  // they were added. The negative one takes ten bytes and 1103 takes two.
  errors.add_error_code(-1);
  errors.add_error_code(1103);
  EXPECT_EQ(ToHex(*Encode(errors)), std::string("88 01 ") + kMinusOne + " 88 01 CF 08");

  KeyPointReqBody two;
  for (uint32_t type : {2u, 3u}) {
    quality_statistics q;
    q.set_uint32_stream_type(type);
    two.add_quality_statistics(q);
  }
  EXPECT_EQ(ToHex(*Encode(two)), "62 03 A0 01 02 62 03 A0 01 03");

  // Client address 5 is set before access address 4, yet field 4 (20 04) precedes field 5 (28 05).
  // The user record is seven bytes, hence 12 07, and the audio path holds only field 4, hence 7A
  // 02 20 09. The flagged but empty local statistics still close the record as 92 01 00.
  KeyPointReqBody body;
  body.set_uint32_sdk_app_id(1);
  user_info me;
  me.set_identifier("a");
  me.set_tinyid(2);
  me.set_role(1);
  body.set_msg_user_info(me);
  body.set_uint32_client_ip(5);
  body.set_uint32_acc_ip(4);
  body.set_str_room_num("r");
  path_recv_audio audio;
  audio.set_uint64_play_first_frame_time(9);
  body.add_path_recv_audio(audio);
  body.set_uint32_info_client_ip(7);
  body.set_msg_local_statistics(local_statistics());
  EXPECT_EQ(ToHex(*Encode(body)),
            "08 01 12 07 0A 01 61 10 02 18 01 20 04 28 05 6A 01 72 7A 02 20 09 80 01 07 92 01 00");
}

TEST(KeyPointRecords, CdnPathIsSentWheneverItHasEntries) {
  KeyPointReqBody body;
  // Filling the member directly bypasses the setter, so the flag and the entry list disagree on
  // purpose. The encoder looks at the list and sends the path, while the log text looks at the
  // flag and prints NULL.
  body.msg_path_publish_cdn.add_publish_cdn_info(publish_cdn_info());  // flag left unset
  EXPECT_EQ(ToHex(*Encode(body)), "72 02 0A 00");
  EXPECT_NE(body.toString().find(" path_publish_cdn:NULL local_statistics:"), std::string::npos);

  KeyPointReqBody flagged;
  flagged.set_msg_path_publish_cdn(path_publish_cdn());  // flagged, no entries: not sent
  EXPECT_TRUE(Encode(flagged)->empty());
  EXPECT_NE(flagged.toString().find(" path_publish_cdn: path_publish_cdn_info:NULL local_statistics:"),
            std::string::npos);

  path_publish_cdn path;
  publish_cdn_info step;
  step.set_uint32_seq(3);
  path.add_publish_cdn_info(step);
  flagged.set_msg_path_publish_cdn(path);
  // The argument refers to the very member being assigned, so a setter that emptied its path
  // before copying would lose the step. The seq of 3 inside 0A 02 08 03 shows that it survived.
  flagged.set_msg_path_publish_cdn(flagged.msg_path_publish_cdn);  // its own path: unchanged
  EXPECT_EQ(ToHex(*Encode(flagged)), "72 04 0A 02 08 03");
}

TEST(KeyPointRecords, EnvelopeRecords) {
  ReportContent empty;
  // Content type 1001 is 7 * 128 + 105, hence E9 07. The bytes field follows as 12 00 even though
  // no data was given.
  empty.uint32_content_type = kKeyPointContentBody;
  EXPECT_EQ(ToHex(*Encode(empty)), "08 E9 07 12 00");

  KeyPointReportReq req;
  req.uint32_sdk_app_id = 1;
  req.uint64_tinyid = 2;
  // 2^32 + 5 keeps only 5 after the cast, which is the 18 05 in the fixture; a value below 2^32
  // could not show the truncation.
  const uint64_t body_timestamp = (1ull << 32) + 5;
  req.uint32_timestamp = static_cast<uint32_t>(body_timestamp);  // low 32 bits, as the module fills it
  req.uint32_seq = 3;
  req.msg_report_content.uint32_content_type = kKeyPointContentQualityTest;
  const uint8_t byte = 0xAA;
  req.msg_report_content.bytes_content.SetData(&byte, 1);
  EXPECT_EQ(ToHex(*Encode(req)), "08 01 10 02 18 05 20 03 32 06 08 EA 07 12 01 AA");
  // Unlike the body records, the envelope writes its zeros: four numeric fields, then a four-byte
  // content record with type 0 and empty bytes.
  EXPECT_EQ(ToHex(*Encode(KeyPointReportReq())), "08 00 10 00 18 00 20 00 32 04 08 00 12 00");
}

TEST(KeyPointRecords, PingResultSendsThreeFieldsAndLogsFour) {
  PingResult ping;
  ping.set_str_ping_dest("d");
  ping.set_uint32_rtt(7);
  // The maximum round trip reaches the log text but has no place on the wire: after 10 07 for the
  // average, field 3 is the loss. The value 9 would show up in the bytes if it were sent.
  ping.set_uint32_max_rtt(9);
  ping.set_uint32_loss(0);
  EXPECT_EQ(ToHex(*Encode(ping)), "0A 01 64 10 07 18 00");
  EXPECT_EQ(ping.toString(), "PingResult:( ping dest:d avg rtt:7 max rtt:9 loss:0)");
  EXPECT_EQ(PingResult().toString(), "PingResult:( ping dest:NULL avg rtt:NULL max rtt:NULL loss:NULL)");

  QualityTestResultReqBody body;
  body.set_uint32_seq(4);
  body.add_ping_result(ping);
  TraceRouterResult trace;
  trace.set_str_trace_dest("t");
  body.add_trace_result(trace);
  EXPECT_EQ(ToHex(*Encode(body)), "20 04 2A 07 0A 01 64 10 07 18 00 32 03 0A 01 74");
  EXPECT_EQ(QualityTestResultReqBody().toString(),
            "QualityTestResultReqBody:( sdk_appid:NULL user_info:NULL timestamp:NULL seq:NULL"
            " ping_result:NULL trace_result:NULL)");
}

TEST(KeyPointRecords, ReenterBody) {
  ReenterRoomKeyPointReqBody body;
  body.set_uint32_seq(1);
  EXPECT_EQ(ToHex(*Encode(body)), "28 01");
  EXPECT_EQ(body.toString(),
            "ReenterRoomKeyPointReqBody:( sdk_appid:NULL user_info:NULL basic_info:NULL timestamp:NULL seq:1"
            " reenter_paths:NULL)");
  // The first path is 13 bytes (0D): a tag and ten bytes for -3 in field 9, then two bytes for the
  // reason in field 10. The second path has nothing set but still gets 32 00, so the number of
  // entries survives encoding.
  PathReenterRoom path;
  path.set_uint32_reenter_reason(2);
  path.set_int32_end_ret(-3);
  body.add_reenter_paths(path);
  body.add_reenter_paths(PathReenterRoom());
  EXPECT_EQ(ToHex(*Encode(body)), "28 01 32 0D 48 FD FF FF FF FF FF FF FF FF 01 50 02 32 00");
  const std::string text = body.toString();
  EXPECT_NE(text.find(" seq:1 reenter_paths:( PathReenterRoom:( start_time:NULL"), std::string::npos);
  EXPECT_NE(text.find(" end_ret:-3 reenter_reason:2 clientIP:NULL accIP:NULL accPort:NULL)"
                      " PathReenterRoom:( start_time:NULL"),
            std::string::npos);
  EXPECT_TRUE(EndsWith(text, "accPort:NULL) ))"));
}

// A remote video path whose user record is `size` bytes long.
path_recv_video VideoWithUserOf(size_t size) {
  path_recv_video video;
  user_info user;
  // Two bytes are taken off for the identifier's tag and its length. One length byte covers
  // identifiers up to 127 bytes, so 127 and 128 come out exact, and size must be at least 2 or the
  // subtraction wraps.
  user.set_identifier(std::string(size - 2, 'x'));
  video.set_msg_user_info(user);
  video.set_uint64_start_enter_room_time(1);
  return video;
}

TEST(KeyPointRecords, NestedLengthWidensAt128BytesAndShortBuffersFail) {
  const Bytes small = *Encode(VideoWithUserOf(127));
  EXPECT_EQ(ToHex(Bytes(small.begin(), small.begin() + 4)), "0A 7F 0A 7D");
  const Bytes big = *Encode(VideoWithUserOf(128));
  // The total is one tag byte, two length bytes (80 01), the 128-byte user and two bytes for the
  // start time. At 127 the length still fits one byte, so the payload begins one byte earlier; an
  // encoder that reserves a fixed width for the length would misplace it on one side of this
  // limit.
  ASSERT_EQ(big.size(), 3u + 128 + 2);
  EXPECT_EQ(ToHex(Bytes(big.begin(), big.begin() + 5)), "0A 80 01 0A 7E");
  EXPECT_EQ(ToHex(Bytes(big.end() - 3, big.end())), "78 30 01");  // last 'x', then field 6

  // A plain number, a nested record longer than 127 bytes and a ten-byte varint are combined so
  // that the shrinking buffer runs out inside each kind of write.
  KeyPointReqBody body;
  body.set_uint32_sdk_app_id(9);
  body.add_path_recv_video(VideoWithUserOf(300));
  body.add_error_code(-1);
  const Bytes whole = *Encode(body);
  for (uint32_t capacity = 0; capacity < whole.size(); ++capacity) {
    // The extra byte past the stated capacity acts as a guard: an encoder writing beyond its limit
    // would overwrite the 0xEE. It also gives capacity 0 real storage to point at.
    Bytes storage(capacity + 1, 0xEE);
    zv_pb_buffer_t buf{storage.data(), capacity, 0};
    ASSERT_FALSE(body.CodeStruct(&buf)) << capacity;
    ASSERT_LE(buf.position, capacity);
    ASSERT_EQ(storage[capacity], 0xEE) << capacity;
    // What was written is a prefix of the whole record up to the point the
    // nested length would have been fixed.
    if (capacity >= 2) {
      EXPECT_EQ(storage[0], 0x08);
    }
  }
}

// ---- log texts ----

TEST(KeyPointRecords, LogTexts) {
  user_info user;
  user.set_identifier("bob");
  user.set_role(1);
  EXPECT_EQ(user.toString(), "UserInfo:(identifier:bob tinyid:NULL role:1)");

  EXPECT_EQ(basic_info().toString(),
            "basic_info:(sdk_version:NULL os_type:NULL device_name:NULL os_version:NULL package_name:NULL"
            " app_cpu:NULL sys_cpu:NULL rtt:NULL rtt_max_avg:NULL memory:NULL up_loss:NULL up_loss_max_avg:NULL"
            " task_cost:NULL framework:NULL scene:NULL joining_duration:NULL audio_capture_cost:NULL"
            " audio_capture_cost_max_avg:NULL audio_play_cost:NULL audio_play_cost_max_avg:NULL"
            " network_type:NULL jitter:NULL gateway_rtt:NULL jitter_max_avg:NULL)");

  path_recv_video video;
  video.set_uint64_start_enter_room_time(1000);
  EXPECT_EQ(video.toString(),
            "path_recv_video:( user_info:NULL recv_first_udt:NULL combine_first_frame:NULL"
            " decode_first_frame:NULL render_first_frame:NULL start_enter_time:1000 video_render_gap:NULL)");
  // The gap is derived while the text is built, as render minus start: 1500 - 1000 = 500. With
  // only the start set, above, it is logged as NULL.
  video.set_uint64_render_first_frame_time(1500);
  video.set_msg_user_info(user);
  EXPECT_EQ(video.toString(),
            "path_recv_video:( user_info:UserInfo:(identifier:bob tinyid:NULL role:1) recv_first_udt:NULL"
            " combine_first_frame:NULL decode_first_frame:NULL render_first_frame:1500 start_enter_time:1000"
            " video_render_gap:500)");

  path_publish_cdn cdn;
  EXPECT_EQ(cdn.toString(), " path_publish_cdn_info:NULL");
  publish_cdn_info step;
  step.set_int32_end_ret(-5);
  cdn.add_publish_cdn_info(step);
  EXPECT_EQ(cdn.toString(),
            " path_publish_cdn_info:path_publish_cdn:( uint32_seq:NULL uint32_optype:NULL"
            " uint64_start_time:NULL uint64_end_time:NULL int32_end_ret:-5)");

  quality_statistics q;
  q.set_uint32_video_block_time(2);
  q.set_uint32_video_block_time_5s_filtered(1);
  const std::string qt = q.toString();
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the text begins with this prefix.
  EXPECT_EQ(qt.rfind("quality_statistics:( user_info:NULL net_down_loss:NULL p2p_delay:NULL stream_type:NULL"
                     " video_avg_fps:NULL",
                     0),
            0u);
  // The filtered video time is field 49 on the wire but is logged right behind field 6, so the
  // order of the text must not be taken from the encoder.
  EXPECT_NE(qt.find(" video_block_time:2 video_block_time_5s_filtered:1 video_play_time:NULL"), std::string::npos);
  EXPECT_NE(qt.find(" video_network_p2p_delay:NULL audio_quality:NULL audio_block_time:NULL"
                    " audio_block_time_5s_filtered:NULL audio_play_time:NULL"),
            std::string::npos);
  EXPECT_TRUE(EndsWith(qt, " audio_down_loss_max_avg:NULL audio_network_p2p_delay:NULL)"));

  local_statistics local;
  local.set_uint32_audio_device_long_silent_cnt(3);
  EXPECT_NE(local.toString().find(" audio_device_long_slient_cnt:3 "), std::string::npos);

  KeyPointReqBody body;
  EXPECT_EQ(body.toString(),
            "ReqBody:( sdk_appid:NULL user_info:NULL basic_info:NULL clientIP:NULL accIP:NULL accPort:NULL"
            " timestamp:NULL seq:NULL path_enter_room:NULL path_exit_room:NULL path_publish_cdn:NULL"
            " local_statistics:NULL path_recv_video:NULL path_recv_audio:NULL quality_statistics:NULL)"
            " error_code_list:NULL)");
  body.add_error_code(-1);
  body.add_error_code(1103);
  // The room number and the second client address are sent but kept out of the log text. The codes
  // -1 and 1103 do not contain 77, so finding that text could only come from the address.
  body.set_str_room_num("hidden");
  body.set_uint32_info_client_ip(77);
  const std::string text = body.toString();
  EXPECT_TRUE(EndsWith(text, " quality_statistics:NULL) error_code_list: -1 1103)")) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_EQ(text.find("77"), std::string::npos);
}

// ---- decoders ----

struct UserCase {
  const char* what;
  Bytes bytes;
  // Expected return of the decoder. The field checks run even when this is false, because fields
  // read ahead of a fault stay set: 10 05 23 fails but leaves tinyid 5.
  bool ok;
  bool has_identifier;
  int tinyid;  // -1: absent
};

TEST(KeyPointDecoders, UserInfo) {
  // DC 0B is 92 + 11 * 128 = 1500, the longest identifier accepted; DD 0B below is one more and
  // must be refused although all its bytes are present.
  Bytes longest = Hex("0A DC 0B");  // 1500
  longest.resize(longest.size() + 1500, 'a');
  Bytes too_long = Hex("0A DD 0B");  // 1501
  too_long.resize(too_long.size() + 1501, 'a');
  // Several rows pin rules that are easy to break. A zero-length identifier counts as absent, and
  // a zero tag ends decoding with success, so the later 10 06 is not read. Input that ends inside
  // a tag succeeds, while input that ends inside a value fails. Unknown fields of wire types 0, 1,
  // 2 and 5 are stepped over, as the trailing 10 07 proves.
  const UserCase cases[] = {
      {"empty input", {}, true, false, -1},
      {"all fields", Hex("0A 01 61 10 05 18 02"), true, true, 5},
      {"identifier of 1500 bytes", longest, true, true, -1},
      {"identifier of 1501 bytes", too_long, false, false, -1},
      {"zero-length identifier", Hex("0A 00 10 05"), true, false, 5},
      {"a single zero byte", Hex("00"), true, false, -1},
      {"zero tag stops early", Hex("10 05 00 10 06"), true, false, 5},
      {"unknown fields skipped", Hex("20 01 2A 01 61 31 00 00 00 00 00 00 00 00 3D 00 00 00 00 10 07"), true,
       false, 7},
      {"unknown wire type 3", Hex("10 05 23"), false, false, 5},
      {"unknown wire type 4", Hex("24"), false, false, -1},
      {"string past the end", Hex("0A 05 61"), false, false, -1},
      {"varint past the end", Hex("10 80"), false, false, -1},
      {"tag cut off by the end", Hex("10 01 80"), true, false, 1},
      {"tag of eleven bytes", Hex("FF FF FF FF FF FF FF FF FF FF 01"), false, false, -1},
  };
  for (const UserCase& c : cases) {
    user_info user;
    EXPECT_EQ(Decode(c.bytes, &user), c.ok) << c.what;
    EXPECT_EQ(user.has_identifier, c.has_identifier) << c.what;
    EXPECT_EQ(user.has_tinyid, c.tinyid >= 0) << c.what;
    if (c.tinyid >= 0) {
      EXPECT_EQ(user.tinyid, static_cast<uint64_t>(c.tinyid)) << c.what;
    }
  }
}

TEST(KeyPointDecoders, BasicInfoReadsOnlyItsFirstFiveFields) {
  basic_info info;
  // Fields 6 (30 05) and 20 (A0 01 09) follow the five that are read. They must be skipped without
  // failing the decode and without raising a flag.
  ASSERT_TRUE(Decode(Hex("0A 01 31 10 02 1A 01 64 22 01 6F 2A 01 70 30 05 A0 01 09"), &info));
  EXPECT_EQ(info.sdk_version, "1");
  EXPECT_EQ(info.os_type, 2u);
  EXPECT_EQ(info.device_name, "d");
  EXPECT_EQ(info.os_version, "o");
  EXPECT_EQ(info.package_name, "p");
  EXPECT_TRUE(info.has_sdk_version && info.has_os_type && info.has_package_name);
  EXPECT_FALSE(info.has_avg_app_cpu);
  EXPECT_FALSE(info.has_network_type);
}

TEST(KeyPointDecoders, ReportAnswer) {
  // 80 08 is 8 * 128 = 1024, the longest message accepted, and 81 08 is 1025. The result comes
  // first in both inputs so that the refused one can show what was read before the failure.
  Bytes longest = Hex("08 00 12 80 08");  // 1024
  longest.resize(longest.size() + 1024, 'e');
  Bytes too_long = Hex("08 00 12 81 08");  // 1025
  too_long.resize(too_long.size() + 1025, 'e');
  KeyPointReportRsp ok;
  ASSERT_TRUE(Decode(longest, &ok));
  EXPECT_EQ(ok.err_msg.size(), 1024u);
  KeyPointReportRsp bad;
  EXPECT_FALSE(Decode(too_long, &bad));
  EXPECT_TRUE(bad.has_result);  // read before the fault
  EXPECT_FALSE(bad.has_err_msg);

  KeyPointReportRsp answer;
  ASSERT_TRUE(Decode(Hex("08 03 18 05 12 02 6E 6F"), &answer));  // unknown field 3 ignored
  EXPECT_EQ(answer.toString(), "RspBody:( result:3 err_msg:no)");
  KeyPointReportRsp empty;
  // A zero-length message is logged as NULL, the same as one that was not sent, which matches how
  // the user decoder treats an empty identifier.
  ASSERT_TRUE(Decode(Hex("12 00"), &empty));
  EXPECT_EQ(empty.toString(), "RspBody:( result:NULL err_msg:NULL)");
  EXPECT_FALSE(Decode(Hex("08 01 1C"), &empty));  // wire type 4
}

}  // namespace
}  // namespace zvmorvik
