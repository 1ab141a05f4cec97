// Coding rules, heads and the server record against hand-written bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

#include "signaling/records/jq_body_wrappers.h"
#include "signaling/records/jq_heads.h"
#include "signaling/records/jq_server.h"
#include "signaling/records_test_util.h"

namespace zvmorvik {
namespace {

using kivo::test::Bytes;
using kivo::test::Concat;
using kivo::test::Decode;
using kivo::test::Encode;
using kivo::test::Hex;
using kivo::test::ToHex;

// Fields 1 to 8 go out in ascending order, and the exact bytes pin that order. Varints put the low
// seven bits first: 0x2001 is 64 * 128 + 1, so 81 40, and 300 is 2 * 128 + 44, so AC 02.
TEST(AccessHeadReq, WritesEveryFieldInTableOrder) {
  JQ_AccessHeadReq head;
  head.uint32_seq = 1;
  head.uint32_sub_cmd = 0x2001;
  head.uint64_tinyid = 300;
  head.uint32_groupid = 5;
  head.str_sign = "ab";
  auto bytes = Encode(head);
  ASSERT_TRUE(bytes);
  // Zero numbers and the empty token are still written.
  EXPECT_EQ(ToHex(*bytes), ToHex(Hex("08 01 10 81 40 18 AC 02 20 05 28 00 30 00 3A 02 61 62 42 00")));
}

// Type 1 selects field 2 (tag 12). Its length 10 is hexadecimal for 16: eight members of two bytes
// each, because unset ones are written too.
TEST(GroupVideoHead, RequestHeadIsNestedAfterTheType) {
  JQ_GroupVideoHead head;
  head.head_type = 1;
  head.msg_access_head_req.uint32_seq = 9;
  auto bytes = Encode(head);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(ToHex(*bytes), ToHex(Hex("08 01 12 10 08 09 10 00 18 00 20 00 28 00 30 00 3A 00 42 00")));
}

// head_type alone picks the sub-head. The filled request head is ignored for type 2, and for type
// 4 only field 5 (tag 2A) follows, with six two-byte members making the length 0C.
TEST(GroupVideoHead, OnlyTheSubHeadOfTheTypeIsWritten) {
  JQ_GroupVideoHead head;
  head.msg_access_head_req.uint32_seq = 9;
  head.head_type = 2;  // an answer head is never encoded
  EXPECT_EQ(ToHex(*Encode(head)), "08 02");
  head.head_type = 4;
  head.msg_s2c_head_res.uint32_seq = 3;
  EXPECT_EQ(ToHex(*Encode(head)), ToHex(Hex("08 04 2A 0C 08 03 10 00 18 00 20 00 28 00 32 00")));
}

// A sub-head is accepted only if the type already read matches it. Here field 6 arrives while
// head_type is still 0, so its four bytes are passed over and the later 08 05 does not bring them
// back.
TEST(GroupVideoHead, ChannelHeadBeforeItsTypeIsSkipped) {
  JQ_GroupVideoHead head;
  ASSERT_TRUE(Decode(Hex("32 04 08 07 10 01 08 05"), &head));
  EXPECT_EQ(head.head_type, 5u);
  EXPECT_EQ(head.msg_channel_head.uint32_cmd_id, 0u);

  // The same two fields with the type first: field 6 now matches type 5 and is decoded. Whoever
  // produces these bytes must therefore send field 1 before the sub-head.
  JQ_GroupVideoHead ordered;
  ASSERT_TRUE(Decode(Hex("08 05 32 04 08 07 10 01"), &ordered));
  EXPECT_EQ(ordered.msg_channel_head.uint32_cmd_id, 7u);
  EXPECT_EQ(ordered.msg_channel_head.uint32_seq, 1u);
}

// Field 4 (22 02 08 09) comes after a valid type but belongs to another one, so its sequence 9
// must not show up anywhere. Field 3 is then read as usual, with 82 40 giving 64 * 128 + 2 =
// 0x2002.
TEST(GroupVideoHead, AnswerTypeAcceptsOnlyFieldThree) {
  JQ_GroupVideoHead head;
  ASSERT_TRUE(Decode(Hex("08 02 22 02 08 09 1A 0B 08 04 10 82 40 20 0A 2A 02 65 72"), &head));
  EXPECT_EQ(head.msg_s2c_head_req.uint32_seq, 0u);
  EXPECT_EQ(head.msg_access_head_res.uint32_seq, 4u);
  EXPECT_EQ(head.msg_access_head_res.uint32_sub_cmd, 0x2002u);
  EXPECT_EQ(head.msg_access_head_res.uint32_errcode, 10u);
  EXPECT_EQ(head.msg_access_head_res.str_errmsg, "er");
}

// Mirror image of the answer case: with type 3, field 3 is skipped and field 4 is decoded. Each
// member gets a different value, so two swapped field numbers would be noticed.
TEST(GroupVideoHead, PushTypeTakesThePushHead) {
  JQ_GroupVideoHead head;
  ASSERT_TRUE(Decode(Hex("08 03 1A 02 08 01 22 0D 08 05 10 82 42 18 07 20 08 28 09 30 0A"), &head));
  EXPECT_EQ(head.msg_access_head_res.uint32_seq, 0u);
  const JQ_S2CHeadReq& p = head.msg_s2c_head_req;
  EXPECT_EQ(p.uint32_seq, 5u);
  EXPECT_EQ(p.uint32_sub_cmd, 0x2102u);
  EXPECT_EQ(p.uint64_tinyid, 7u);
  EXPECT_EQ(p.uint32_groupid, 8u);
  EXPECT_EQ(p.uint32_roomnum, 9u);
  EXPECT_EQ(p.uint32_s2c_ext, 10u);
}

// The result is field 100, tag 100 * 8 = 800, or A0 06. A negative int32 is sign-extended to 64
// bits before it is written, hence nine FF bytes and 01. The text is field 101 (AA 06) and is left
// out while empty.
TEST(ChannelHead, ResultTextOnlyWhenSetAndNegativeResultTakesTenBytes) {
  JQ_ChannelHead head;
  head.uint32_cmd_id = 1;
  head.uint32_sub_cmd = 0x2401;
  head.bool_reliable = true;
  head.int32_result = -1;
  const Bytes common = Hex("08 01 10 00 18 81 48 20 00 28 00 30 00 38 00 42 00 48 01 50 00 58 00");
  EXPECT_EQ(ToHex(*Encode(head)), ToHex(Concat({common, Hex("A0 06 FF FF FF FF FF FF FF FF FF 01")})));
  head.str_result_msg = "OK";
  auto bytes = Encode(head);
  EXPECT_EQ(ToHex(*bytes),
            ToHex(Concat({common, Hex("A0 06 FF FF FF FF FF FF FF FF FF 01 AA 06 02 4F 4B")})));

  JQ_ChannelHead back;
  ASSERT_TRUE(Decode(*bytes, &back));
  EXPECT_EQ(back.int32_result, -1);
  EXPECT_EQ(back.str_result_msg, "OK");
  EXPECT_TRUE(back.bool_reliable);
  EXPECT_FALSE(back.bool_ordered);
  EXPECT_EQ(back.uint32_sub_cmd, 0x2401u);
}

// Field 3 (token) and field 7 (key) vanish when empty, while the empty error text in field 6 is
// still written as 32 00. The two halves of the test swap which optional field is present.
TEST(GroupVideoQueryHead, TokenAndKeyOnlyWhenNotEmpty) {
  JQ_GroupVideoQueryHead head;
  head.uint32_seq = 7;
  head.uint32_sub_cmd = 0x3001;
  head.int32_errcode = -1;
  head.str_client_pubkey = "K";
  head.uint32_retry_after = 60;  // answer only: never written
  EXPECT_EQ(ToHex(*Encode(head)), ToHex(Hex("08 07 10 81 60 20 00 28 FF FF FF FF FF FF FF FF FF 01 32 00 3A 01 4B")));

  head.str_client_pubkey.clear();
  head.str_token = "t";
  head.int32_errcode = 0;
  EXPECT_EQ(ToHex(*Encode(head)), ToHex(Hex("08 07 10 81 60 1A 01 74 20 00 28 00 32 00")));
}

// The ten-byte varint starting with D3 F2 F9 is -100013 sign-extended to 64 bits, and reading it
// must restore the negative int32. Field 8 (40 3C) is read here although encoding leaves it out.
TEST(GroupVideoQueryHead, DecodesAnOverloadAnswer) {
  JQ_GroupVideoQueryHead head;
  ASSERT_TRUE(Decode(Hex("08 07 10 82 60 20 2A 28 D3 F2 F9 FF FF FF FF FF FF 01 32 02 6F 6C 40 3C"), &head));
  EXPECT_EQ(head.uint32_seq, 7u);
  EXPECT_EQ(head.uint32_sub_cmd, 0x3002u);
  EXPECT_EQ(head.uint64_tinyid, 42u);
  EXPECT_EQ(head.int32_errcode, -100013);
  EXPECT_EQ(head.str_errmsg, "ol");
  EXPECT_EQ(head.uint32_retry_after, 60u);
}

// ---- nested records: placeholder and backward move ----

Bytes CustomMessageBody(size_t data_size, uint32_t capacity, bool* ok) {
  // The command chooses the child to write: 0x2401 puts msg_user_def_msg_info in field 17, whose
  // tag is 17 * 8 + 2 = 138, or 8A 01. The data adds its own tag and length inside, so data_size
  // below 128 gives a child of data_size + 2 bytes.
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = 1;
  body.uint32_cmd = 0x2401;
  body.msg_user_def_msg_info.str_data.assign(data_size, 'd');
  auto bytes = Encode(body, capacity);
  *ok = bytes.has_value();
  // On failure the result is empty, so callers must check ok before they index into it.
  return bytes.value_or(Bytes{});
}

// 127 is the largest length that fits one varint byte. The sum is field 1, the child's tag, one
// length byte and the child: 132 bytes.
TEST(NestedRecord, ChildOf127BytesKeepsOneLengthByte) {
  bool ok = false;
  Bytes bytes = CustomMessageBody(125, 1024, &ok);  // child: 0A 7D + 125 bytes
  ASSERT_TRUE(ok);
  ASSERT_EQ(bytes.size(), 2u + 2u + 1u + 127u);
  EXPECT_EQ(ToHex(Bytes(bytes.begin(), bytes.begin() + 7)), "08 01 8A 01 7F 0A 7D");
}

// One more data byte makes the child 128 bytes and its length 80 01, so the child starts one
// position later. Checking both the first data byte (index 8) and the last shows that neither end
// was lost.
TEST(NestedRecord, ChildOf128BytesTakesTwoLengthBytesAndMovesByOne) {
  bool ok = false;
  Bytes bytes = CustomMessageBody(126, 1024, &ok);  // child: 0A 7E + 126 bytes
  ASSERT_TRUE(ok);
  ASSERT_EQ(bytes.size(), 2u + 2u + 2u + 128u);
  EXPECT_EQ(ToHex(Bytes(bytes.begin(), bytes.begin() + 8)), "08 01 8A 01 80 01 0A 7E");
  EXPECT_EQ(bytes.back(), 'd');
  EXPECT_EQ(bytes[8], 'd');
}

// The complete record needs 2 + 2 + 2 + 128 = 134 bytes. ok starts as true so that the first call
// has to clear it, and the second call shows that an exact fit is enough.
TEST(NestedRecord, FailsWhenTheExtraLengthByteDoesNotFit) {
  bool ok = true;
  CustomMessageBody(126, 133, &ok);  // everything but the second length byte fits
  EXPECT_FALSE(ok);
  CustomMessageBody(126, 134, &ok);
  EXPECT_TRUE(ok);
}

// A command with an empty child still writes the child's tag and a zero length, which tells the
// receiver which child was meant: field 18 is 92 01 and field 22 is B2 01.
TEST(NestedRecord, EmptyChildIsTagAndZero) {
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = 3;
  body.uint32_cmd = 0x2013;  // close video
  EXPECT_EQ(ToHex(*Encode(body)), "08 03 92 01 00");
  body.uint32_cmd = 0x2019;  // disconnect other room
  EXPECT_EQ(ToHex(*Encode(body)), "08 03 B2 01 00");
  body.uint32_cmd = 0x201F;  // not in the table: field 1 alone
  EXPECT_EQ(ToHex(*Encode(body)), "08 03");
}

// Wherever the space runs out, in a tag, a length or the nested child, encoding must report
// failure and not return a shortened record.
TEST(NestedRecord, FailureAtAnyCapacityBelowTheSize) {
  JQ_GroupVideoBodyReq body;
  body.uint32_cmd = 0x2001;
  body.msg_create_room_and_in_req.str_userid = "user";
  auto full = Encode(body);
  ASSERT_TRUE(full);
  for (uint32_t cap = 0; cap < full->size(); ++cap) {
    EXPECT_FALSE(Encode(body, cap)) << cap;
  }
}

// ---- decoding rules ----

TEST(DecodingRules, ZeroTagEndsTheRecordSuccessfully) {
  // The zero byte stands where a tag is expected and stops decoding with success. The bytes 12 01
  // 78 behind it would have set the user id to "x", so "keep" proves they were not read.
  JQ_AccountInfo info;
  info.str_userid = "keep";
  ASSERT_TRUE(Decode(Hex("08 05 00 12 01 78"), &info));
  EXPECT_EQ(info.uint64_tinyid, 5u);
  EXPECT_EQ(info.str_userid, "keep");
}

TEST(DecodingRules, MalformedInputFails) {
  // The 7x tags all carry field 15, which this record does not know; for example 7B is 15 * 8 + 3.
  // Such a field can only be passed over if its wire type tells how long it is.
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"truncated varint", "08 FF"},
      {"eleven-byte varint", "08 FF FF FF FF FF FF FF FF FF FF 01"},
      {"string past the end", "12 05 61 62"},
      {"wire type 3 on an unknown field", "7B"},
      {"wire type 4 on an unknown field", "7C"},
      {"wire type 6 on an unknown field", "7E"},
      {"wire type 7 on an unknown field", "7F 00"},
      {"unknown fixed64 cut short", "79 01 02 03"},
      {"tag longer than ten bytes", "FF FF FF FF FF FF FF FF FF FF 01"},
  };
  // Each case gets a new record, and its name is printed on failure, since the loop shares one
  // source line.
  for (const Case& c : cases) {
    JQ_AccountInfo info;
    EXPECT_FALSE(Decode(Hex(c.hex), &info)) << c.name;
  }
}

// F8 announces another tag byte that does not come. This counts as the end of the record, whereas
// a value cut off in the same way (08 FF) is an error.
TEST(DecodingRules, TagCutOffByTheEndOfTheRecordEndsIt) {
  JQ_AccountInfo info;
  EXPECT_TRUE(Decode(Hex("08 05 F8"), &info));
  EXPECT_EQ(info.uint64_tinyid, 5u);
}

// Field 15 comes as varint, eight-byte, length-delimited and four-byte value in turn. Field 4 at
// the end reads 6 only if each skip consumed exactly the right number of bytes.
TEST(DecodingRules, UnknownFieldsOfEveryKnownWireTypeAreSkipped) {
  JQ_AccountInfo info;
  ASSERT_TRUE(Decode(Hex("78 96 01 79 01 02 03 04 05 06 07 08 7A 02 AA BB 7D 01 02 03 04 20 06"), &info));
  EXPECT_EQ(info.uint32_stream_bits, 6u);
}

// Only the field number selects the reader, so the wire type matters just for unknown fields. That
// is why 1B is accepted here while 7B fails.
TEST(DecodingRules, KnownFieldIsReadAsItsTypeWhateverTheWireType) {
  JQ_AccountInfo info;
  // Field 1 tagged as length-delimited (0A), field 3 with wire type 3 (1B).
  ASSERT_TRUE(Decode(Hex("0A 07 1B 09"), &info));
  EXPECT_EQ(info.uint64_tinyid, 7u);
  EXPECT_EQ(info.uint32_member_ext, 9u);
}

// The length 80 08 is 8 * 128 = 1024. All 1,025 bytes of the longer string are present, so it is
// refused for its length and not for missing data.
TEST(DecodingRules, StringLimitIsInclusive) {
  JQ_AccountInfo info;
  Bytes ok = Concat({Hex("12 80 08"), Bytes(1024, 'u')});
  ASSERT_TRUE(Decode(ok, &info));
  EXPECT_EQ(info.str_userid.size(), 1024u);
  Bytes over = Concat({Hex("12 81 08"), Bytes(1025, 'u')});
  JQ_AccountInfo fresh;
  EXPECT_FALSE(Decode(over, &fresh));
}

// Values go straight into the members and are not rolled back when a later one fails. After a
// failed decode the record may be partly filled.
TEST(DecodingRules, FailedValueKeepsEarlierMembers) {
  JQ_AccountInfo info;
  EXPECT_FALSE(Decode(Hex("08 05 12 01 61 20 FF"), &info));
  EXPECT_EQ(info.uint64_tinyid, 5u);
  EXPECT_EQ(info.str_userid, "a");
}

TEST(DecodingRules, NumbersKeepTheLowBitsOfTheirWidth) {
  JQ_ChannelHead head;
  // uint32 field 1 = 2^32 + 3; bool field 9 = 0x102 (low byte 2: true); bool 10 = 0x100 (low byte 0).
  ASSERT_TRUE(Decode(Hex("08 83 80 80 80 10 48 82 02 50 80 02"), &head));
  EXPECT_EQ(head.uint32_cmd_id, 3u);
  EXPECT_TRUE(head.bool_reliable);
  // A non-zero number is not enough for true: 256 has a zero low byte and so becomes false.
  EXPECT_FALSE(head.bool_ordered);
}

// ---- JQ_Server ----

TEST(Server, EmptyIPv6WritesThreeFields) {
  JQ_Server server;
  server.ip = 0x0100007F;  // 127.0.0.1 as it lies in an in_addr on this host
  server.port = 8000;
  server.type = 2;
  EXPECT_EQ(ToHex(*Encode(server)), "08 FF 80 80 08 10 C0 3E 18 02");
}

TEST(Server, IPv6BytesGoToFieldFour) {
  // The address must be 4 + 11 + 1 = 16 bytes. The explicit lengths matter, because a plain
  // literal would stop at the first zero byte.
  JQ_Server server;
  server.port = 80;
  server.IPv6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01";
  server.addr_family = AF_INET6;
  auto bytes = Encode(server);
  EXPECT_EQ(ToHex(*bytes),
            ToHex(Hex("08 00 10 50 18 00 22 10 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01")));
  // The family is not written as a field. It follows from what is read: field 1 sets IPv4, then
  // field 4 sets IPv6, so their order decides the result.
  JQ_Server back;
  ASSERT_TRUE(Decode(*bytes, &back));
  EXPECT_EQ(back.addr_family, AF_INET6);
  EXPECT_EQ(back, server);
  EXPECT_EQ(back.toString(), "ip:0.0.0.0 port:80 type:0 IPv6:2001:db8::1 addr_family:IPv6");
}

// Field 1 alone turns an IPv6 record back to IPv4. Field 4 accepts up to 50 bytes (32 in
// hexadecimal) and refuses 51.
TEST(Server, FieldOneSetsIPv4FamilyAndLongIPv6Fails) {
  JQ_Server server;
  server.addr_family = AF_INET6;
  ASSERT_TRUE(Decode(Hex("08 01"), &server));
  EXPECT_EQ(server.addr_family, AF_INET);
  JQ_Server too_long;
  EXPECT_FALSE(Decode(Concat({Hex("22 33"), Bytes(51, 1)}), &too_long));
  JQ_Server limit;
  EXPECT_TRUE(Decode(Concat({Hex("22 32"), Bytes(50, 1)}), &limit));
  // An address of unusual length still prints without reading past it.
  EXPECT_EQ(limit.toString().substr(0, 30), "ip:0.0.0.0 port:0 type:0 IPv6:");
}

TEST(Server, FromSocketAddresses) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(8080);
  inet_pton(AF_INET6, "::1", &v6.sin6_addr);
  JQ_Server s6;
  // Preset values show that from() clears the IPv4 address and the flag and does not merely fill
  // in the new members.
  s6.ip = 99;
  s6.flag = 1;
  s6.from(reinterpret_cast<sockaddr*>(&v6), 4);
  EXPECT_EQ(s6.ip, 0u);
  EXPECT_EQ(s6.port, 8080u);
  EXPECT_EQ(s6.type, 4u);
  EXPECT_EQ(s6.IPv6.size(), 16u);
  EXPECT_EQ(s6.flag, 0);
  EXPECT_EQ(s6.toString(), "ip:0.0.0.0 port:8080 type:4 IPv6:::1 addr_family:IPv6");

  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(8000);
  inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
  JQ_Server s4;
  s4.IPv6 = "stale";
  s4.from(reinterpret_cast<sockaddr*>(&v4), 1);
  EXPECT_EQ(s4.addr_family, AF_INET);
  EXPECT_TRUE(s4.IPv6.empty());
  EXPECT_EQ(s4.toString(), "ip:10.1.2.3 port:8000 type:1 IPv6: addr_family:IPv4");

  sockaddr other{};
  other.sa_family = AF_UNIX;
  // Starting from a filled record proves the reset: an unsupported family zeroes address, port and
  // type, ignores the type passed in (7), and leaves the family at IPv4.
  JQ_Server none = s4;
  none.from(&other, 7);
  EXPECT_EQ(none.ip, 0u);
  EXPECT_EQ(none.port, 0u);
  EXPECT_EQ(none.type, 0u);
  EXPECT_EQ(none.addr_family, AF_INET);
}

TEST(Server, EqualityComparesFamilyTypeAddressAndPort) {
  JQ_Server a;
  a.ip = 1;
  a.port = 2;
  a.type = 3;
  JQ_Server b = a;
  EXPECT_EQ(a, b);
  b.IPv6 = "ignored for IPv4";
  EXPECT_EQ(a, b);
  b = a;
  b.port = 4;
  EXPECT_NE(a, b);
  b = a;
  b.type = 4;
  EXPECT_NE(a, b);
  b = a;
  b.ip = 5;
  EXPECT_NE(a, b);
  b = a;
  b.flag = 1;
  // The flag takes no part in the comparison, so servers that differ only there count as the same.
  EXPECT_EQ(a, b);
  b.addr_family = AF_INET6;
  EXPECT_NE(a, b);

  // For IPv6 the roles swap: the address bytes count and ip does not. Changing only the last of
  // the 16 bytes must be enough to tell two servers apart.
  JQ_Server c;
  c.addr_family = AF_INET6;
  c.IPv6 = std::string(16, '\1');
  c.ip = 1;
  JQ_Server d = c;
  d.ip = 2;  // ignored for IPv6
  EXPECT_EQ(c, d);
  d.IPv6[15] = 2;
  EXPECT_NE(c, d);
}

}  // namespace
}  // namespace zvmorvik
