// The status report records against byte fixtures written from their field
// tables, and the answer's decoder against hand-made answers.
#include <gtest/gtest.h>

#include <string>

#include "base/event/zvc_event_msg.h"
#include "signaling/records/jq_body_wrappers.h"
#include "signaling/records/jq_status_report.h"
#include "signaling/records_test_util.h"

namespace zvmorvik {
namespace {

using kivo::test::Bytes;
using kivo::test::Decode;
using kivo::test::Encode;
using kivo::test::Hex;
using kivo::test::ToHex;

// A report whose SDK version was never set still encodes this text, so these six bytes open the
// fixtures below unless a version is given.
constexpr char kNull[] = "0A 04 4E 55 4C 4C";  // field 1, "NULL"

// ToHex puts one space between bytes and none at the end, so the joined text must do the same to
// compare equal.
std::string WithNull(const std::string& rest) { return rest.empty() ? kNull : std::string(kNull) + " " + rest; }

TEST(StatusReportRecords, EmptyPartsAndAlwaysWrittenFields) {
  JQ_StatusReport report;
  EXPECT_EQ(ToHex(*Encode(report)), kNull);

  JQ_StatusReport up = report;
  // Setting the part is what counts, not its content: an empty record is written as tag 32 with
  // length 0, while a part never set leaves no trace.
  up.set_up_stream_info(JQ_UpStreamInfo());  // set but empty
  EXPECT_EQ(ToHex(*Encode(up)), WithNull("32 00"));

  JQ_StatusReport event = report;
  event.add_event_msg(JQ_Event_Msg());  // no report time: field 2 is still written
  EXPECT_EQ(ToHex(*Encode(event)), WithNull("42 02 10 00"));

  // Records without the always-written field encode to nothing.
  EXPECT_TRUE(Encode(JQ_DeviceInfo())->empty());
  EXPECT_TRUE(Encode(JQ_DownStreamInfo())->empty());
}

TEST(StatusReportRecords, HandCheckedReport) {
  JQ_StatusReport report;
  report.set_sdk_version("1.2");
  report.set_room_num(77);
  report.set_datetime(1700000000000ull);
  JQ_UserInfo me;
  me.set_identifier("u");
  me.set_tinyid(5);
  report.set_user_info(me);
  JQ_DownStreamInfo down;
  JQ_UserInfo peer;
  peer.set_tinyid(6);
  down.set_user_info(peer);
  // The remote user nests two levels deep: 1A 02 08 02 is the video, 0A 02 10 06 the peer, and
  // together they make the length 08 behind tag 3A. The empty audio list writes nothing.
  JQ_VideoStatus video;
  video.set_video_stream_type(2);
  down.add_video_stat(video);
  report.add_down_stream_info(down);
  JQ_Event_Msg event;
  event.has_event_id = true;
  // 3001 is the varint B9 17 (57 + 23 * 128).
  event.event_id = 3001;
  event.timestamp = 5;
  event.has_tinyid = true;  // held, never written
  event.tinyid = 99;
  event.has_uint32_param1 = true;
  event.uint32_param1 = 1;
  report.add_event_msg(event);
  report.set_acc_ip("1.2.3.4");

  EXPECT_EQ(ToHex(*Encode(report)),
            "0A 03 31 2E 32 "                      // 1 sdk_version
            "10 4D "                               // 2 room_num 77
            "18 80 D0 95 FF BC 31 "                // 3 datetime
            "22 05 0A 01 75 10 05 "                // 4 user_info
            "3A 08 0A 02 10 06 1A 02 08 02 "       // 7 one remote user with one video
            "42 07 08 B9 17 10 05 28 01 "          // 8 event 3001 at 5, param1 1
            "4A 07 31 2E 32 2E 33 2E 34");         // 9 acc_ip
  EXPECT_EQ(report.get_down_stream_size(), 1);
  EXPECT_EQ(report.get_event_msg_size(), 1);
}

TEST(StatusReportRecords, FieldOrderOfNetworkStatAndQos) {
  JQ_NetworkStat net;
  net.set_bitrate(1000);
  net.set_rtt(45);
  net.set_lost(3);
  // Jitter is field 6 and the gateway round trip field 5, yet jitter is written first, as 30 07
  // before 28 09.
  net.set_jitter(7);
  net.set_gateway_rtt(9);
  EXPECT_EQ(ToHex(*Encode(net)), "08 E8 07 10 2D 18 03 30 07 28 09");  // 6 before 5

  JQ_QOS qos;
  qos.set_video_stream_type(7);
  // The stream type was set first but comes out last: the encoder fixes the order of fields, not
  // the order of the setter calls.
  qos.set_video_bitrate(300);
  EXPECT_EQ(ToHex(*Encode(qos)), "28 AC 02 50 07");

  JQ_AudioStatus audio;  // two-byte tags from field 16 on
  audio.set_audio_capture_energy_after3a(1);
  // A bitrate explicitly set to zero is written, as 18 00, since presence is tracked apart from
  // the value. The energy is field 33, whose tag 88 02 is 33 * 8 = 264.
  audio.set_audio_codec_bitrate(0);
  EXPECT_EQ(ToHex(*Encode(audio)), "18 00 88 02 01");
}

TEST(StatusReportRecords, EventCopiesEveryFieldAndFlagOfTheMessage) {
  ZVCEventMsg msg;
  msg.set_event_id(ZVEEventAudioRoute);
  msg.set_str_identifier("bob");
  msg.set_uint32_param2(4);
  JQ_Event_Msg event;
  event.set_event_msg(msg);
  // The test never sets a time stamp, so it takes the message's own and builds the expected bytes
  // from it.
  EXPECT_EQ(event.timestamp, msg.timestamp());
  EXPECT_TRUE(event.has_event_id && event.has_str_identifier && event.has_uint32_param2);
  EXPECT_FALSE(event.has_uint32_param1 || event.has_tinyid || event.has_event_json || event.has_video_stream_type);
  Bytes want = Hex("08 BC 17 10");  // 3004, then the time stamp
  // A 64-bit varint takes at most ten bytes.
  uint8_t ts[10];
  // The encoder fills ts and returns the length while the arguments are evaluated, so the bytes
  // are in place before insert copies them.
  want.insert(want.end(), ts, ts + zv_pb_encode_varint_to_buf(ts, msg.timestamp()));
  const Bytes rest = Hex("1A 03 62 6F 62 30 04");
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(ToHex(*Encode(event)), ToHex(want));
}

// A remote user whose identifier fills the nested record to `size` bytes.
JQ_StatusReport ReportWithUserOf(size_t size) {
  JQ_StatusReport report;
  JQ_UserInfo user;
  // The subtraction gives the exact size for records of 2 to 129 bytes, where the identifier has
  // at most 127 bytes and its length fits in one.
  user.set_identifier(std::string(size - 2, 'x'));  // tag + one length byte
  report.set_user_info(user);
  return report;
}

TEST(StatusReportRecords, NestedLengthWidensAt128Bytes) {
  const Bytes small = *Encode(ReportWithUserOf(127));
  // 6 bytes of version text, 2 of tag and length, then the record. Its identifier is 125 bytes
  // long, 7D in hex.
  ASSERT_EQ(small.size(), 6u + 2 + 127);
  EXPECT_EQ(ToHex(Bytes(small.begin() + 6, small.begin() + 10)), "22 7F 0A 7D");

  const Bytes big = *Encode(ReportWithUserOf(128));
  // One more byte of record costs two in all, since the length 128 needs the two bytes 80 01.
  ASSERT_EQ(big.size(), 6u + 3 + 128);
  EXPECT_EQ(ToHex(Bytes(big.begin() + 6, big.begin() + 11)), "22 80 01 0A 7E");
  // The body is written behind a one-byte length and moved up when that proves too narrow; its
  // last byte must arrive at the new end.
  EXPECT_EQ(big.back(), 'x');

  // One byte short of the widened length: false, and the prefix stays with
  // the placeholder length in front of the unmoved body.
  Bytes storage(big.size() - 1);
  // The window holds 136 bytes, exactly 6 + 2 + 128. The body therefore fits behind the one-byte
  // length, and only the widening fails.
  zv_pb_buffer_t buf{storage.data(), static_cast<uint32_t>(storage.size()), 0};
  EXPECT_FALSE(ReportWithUserOf(128).CodeStruct(&buf));
  EXPECT_EQ(buf.position, storage.size());
  EXPECT_EQ(ToHex(Bytes(storage.begin(), storage.begin() + 10)), std::string(kNull) + " 22 00 0A 7E");
}

TEST(StatusReportRecords, EveryShorterBufferFailsWithoutPassingItsEnd) {
  JQ_StatusReport report = ReportWithUserOf(200);
  JQ_DownStreamInfo down;
  // An empty nested record and a user over 127 bytes put both the zero length and the widened
  // length among the places where the buffer can run out.
  down.set_network_stat(JQ_NetworkStat());
  report.add_down_stream_info(down);
  report.set_string_room_num("room");
  const Bytes whole = *Encode(report);
  for (uint32_t capacity = 0; capacity < whole.size(); ++capacity) {
    // The window ends at capacity, so a write past it would change the guard byte. The extra byte
    // also gives capacity 0 real storage.
    Bytes storage(capacity + 1, 0xEE);  // one guard byte behind the window
    zv_pb_buffer_t buf{storage.data(), capacity, 0};
    EXPECT_FALSE(report.CodeStruct(&buf)) << capacity;
    EXPECT_LE(buf.position, capacity);
    EXPECT_EQ(storage[capacity], 0xEE) << capacity;
  }
}

TEST(StatusReportRecords, LogTextShowsNullForAbsentFields) {
  JQ_StatusReport report;
  JQ_DownStreamInfo down;
  JQ_UserInfo user;
  user.set_tinyid(6);
  down.set_user_info(user);
  report.add_down_stream_info(down);
  // Empty lists print NULL like absent single fields, and nested records print their own text in
  // place.
  EXPECT_EQ(report.toString(),
            "JQ_StatusReport:( sdk_version:NULL room_num:NULL datetime:NULL user_info:NULL device_info:NULL"
            " up_stream_info:NULL down_stream_info:JQ_DownStreamInfo:( user_info:JQ_UserInfo:( identifier:NULL"
            " tinyid:6) audio_stat:NULL video_stat:NULL network_stat:NULL) event_msg:NULL acc_ip:NULL"
            " client_ip:NULL string_room_num:NULL)");
}

TEST(StatusReportRecords, TheSignalingCarriesTheReportAsField16) {
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = 1;
  body.uint32_cmd = 0x2011;
  body.msg_status_report.set_room_num(3);
  // The nested length 08 is the six version bytes plus the two of the room number.
  EXPECT_EQ(ToHex(*Encode(body)), "08 01 82 01 08 " + std::string(kNull) + " 10 03");
}

// The expected values stand apart from ok, because a failed decode keeps the fields it read before
// the failure: "08 01 23" fails with timestamp 1 set.
struct AnswerCase {
  const char* what;
  const char* hex;
  bool ok;
  int timestamp;  // -1: absent
  int interval;
  int block;
};

TEST(StatusReportAnswer, DecodesAsPeersSendIt) {
  // A zero tag stops decoding with success, so in 10 04 00 08 01 the interval is 4 and the
  // timestamp behind it is not read. A tag cut off by the end also counts as success, while a
  // cut-off value, as in 10 FF, is a failure. Known fields ignore their wire type, but unknown
  // ones are skipped by it: eight bytes after 29, four after 35, and one after 2A 01. Types 3 and
  // 4 cannot be skipped and fail.
  const AnswerCase cases[] = {
      {"empty", "", true, -1, -1, -1},
      {"a single zero byte", "00", true, -1, -1, -1},
      {"zero tag ends the answer", "10 04 00 08 01", true, -1, 4, -1},
      {"all three", "08 07 10 02 18 AC 02", true, 7, 2, 300},
      {"interval tagged as length-delimited", "12 05", true, -1, 5, -1},
      {"interval tagged as fixed32", "15 06", true, -1, 6, -1},
      {"unknown fields of every wire type skipped", "20 01 29 01 02 03 04 05 06 07 08 2A 01 61 35 01 02 03 04 10 09",
       true, -1, 9, -1},
      {"unknown wire type 3", "08 01 23", false, 1, -1, -1},
      {"unknown wire type 4", "24 10 02", false, -1, -1, -1},
      {"varint runs past the end", "10 FF", false, -1, -1, -1},
      {"unknown string runs past the end", "10 02 2A 05 01", false, -1, 2, -1},
      {"tag of eleven bytes", "FF FF FF FF FF FF FF FF FF FF 01", false, -1, -1, -1},
      {"tag cut off by the end", "10 03 88", true, -1, 3, -1},
  };
  for (const AnswerCase& c : cases) {
    JQ_StatusReportRes res;
    EXPECT_EQ(Decode(Hex(c.hex), &res), c.ok) << c.what;
    // A value found in none of the cases, so a getter that fails to write its argument is noticed.
    uint32_t v = 12345;
    EXPECT_EQ(res.get_timestamp(v), c.timestamp >= 0) << c.what;
    if (c.timestamp >= 0) {
      EXPECT_EQ(v, static_cast<uint32_t>(c.timestamp)) << c.what;
    }
    v = 12345;
    EXPECT_EQ(res.get_report_interval(v), c.interval >= 0) << c.what;
    // For the interval an absent field is checked further: the argument must keep its preset
    // value.
    EXPECT_EQ(v, c.interval >= 0 ? static_cast<uint32_t>(c.interval) : 12345u) << c.what;
    v = 12345;
    EXPECT_EQ(res.get_video_block_interval(v), c.block >= 0) << c.what;
    if (c.block >= 0) {
      EXPECT_EQ(v, static_cast<uint32_t>(c.block)) << c.what;
    }
  }
}

}  // namespace
}  // namespace zvmorvik
