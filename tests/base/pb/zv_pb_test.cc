// Protobuf wire codec against byte fixtures written from the wire format.
#include "base/pb/zv_pb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The codec's buffer points into the vector beside it, so a test can inspect raw bytes after each
// call. The pointer is taken once, in the constructor: resizing bytes later, or copying a Window,
// would leave buf.data aimed at other storage.
struct Window {
  // For encoding: the cursor starts at 0 and the filler makes a byte that was never written
  // recognisable, as the 0xEE check on a full window relies on.
  explicit Window(uint32_t capacity, uint8_t fill = 0xEE) : bytes(capacity, fill) {
    buf = {bytes.data(), capacity, 0};
  }
  explicit Window(std::vector<uint8_t> in) : bytes(std::move(in)) {
    buf = {bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  }
  // Only the bytes up to the cursor count as output; the filler behind them is left out.
  std::vector<uint8_t> written() const {
    return {bytes.begin(), bytes.begin() + buf.position};
  }
  std::vector<uint8_t> bytes;
  zv_pb_buffer_t buf;
};

using Bytes = std::vector<uint8_t>;

// A tag is the field number shifted left by three, plus the wire type, itself stored as a varint.
// Field 16 gives 16 << 3 = 128, which no longer fits seven bits and so takes 0x80 0x01. The value
// 150 splits into its low seven bits, 0x16, sent as 0x96 with the continuation bit, and then 0x01.
TEST(ZvPbEncode, VarintFixtures) {
  struct Case {
    uint32_t field;
    uint64_t value;
    Bytes expect;
  };
  const Case cases[] = {
      {1, 150, {0x08, 0x96, 0x01}},
      {1, 0, {0x08, 0x00}},
      {1, 1, {0x08, 0x01}},
      {2, 127, {0x10, 0x7F}},
      {2, 128, {0x10, 0x80, 0x01}},
      {16, 1, {0x80, 0x01, 0x01}},  // two-byte tag
      {1, UINT64_MAX, {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      // A signed value is its 64-bit pattern, without zigzag.
      {3, static_cast<uint64_t>(int64_t{-1}),
       {0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    Window w(32);
    ASSERT_EQ(1, zv_pb_encode_varint(&w.buf, c.field, c.value)) << c.value;
    EXPECT_EQ(c.expect, w.written()) << c.value;
  }
}

// This form takes a bare pointer and no capacity, so the caller must supply room for the longest
// varint: 64 bits in groups of seven need ten bytes. The tenth byte carries only bit 63, hence
// 0x01.
TEST(ZvPbEncode, VarintToBufReturnsItsLength) {
  uint8_t out[10];
  EXPECT_EQ(1, zv_pb_encode_varint_to_buf(out, 0));
  EXPECT_EQ(0, out[0]);
  EXPECT_EQ(2, zv_pb_encode_varint_to_buf(out, 200));
  EXPECT_EQ(Bytes({0xC8, 0x01}), Bytes(out, out + 2));
  EXPECT_EQ(10, zv_pb_encode_varint_to_buf(out, UINT64_MAX));
  EXPECT_EQ(0x01, out[9]);
}

TEST(ZvPbEncode, StringFixtures) {
  Window w(16);
  ASSERT_EQ(1, zv_pb_encode_string(&w.buf, 2, "abc", 3));
  EXPECT_EQ(Bytes({0x12, 0x03, 0x61, 0x62, 0x63}), w.written());

  // An empty string is still written, as a tag and a zero length, instead of being left out.
  Window empty(16);
  ASSERT_EQ(1, zv_pb_encode_string(&empty.buf, 4, "", 0));
  EXPECT_EQ(Bytes({0x22, 0x00}), empty.written());
}

// Encoding an item is not atomic. The tag, the length and the payload are checked one after
// another, so a result of 0 can leave the cursor behind a tag that has no value.
TEST(ZvPbEncode, ItemsThatDoNotFitFailAfterWhatFit) {
  Window w(2);
  EXPECT_EQ(0, zv_pb_encode_varint(&w.buf, 1, 150));
  EXPECT_EQ(1u, w.buf.position);  // the tag went in, the value did not
  EXPECT_EQ(0x08, w.bytes[0]);
  EXPECT_EQ(0xEE, w.bytes[1]);  // nothing partial written

  // Tag and length take two of the four bytes, and the remaining two cannot hold three characters,
  // so none are copied.
  Window s(4);
  EXPECT_EQ(0, zv_pb_encode_string(&s.buf, 2, "abc", 3));
  EXPECT_EQ(2u, s.buf.position);

  // 1 tag byte + 1 length byte + 3 characters = 5, so filling the window to its last byte is a
  // success.
  Window exact(5);
  EXPECT_EQ(1, zv_pb_encode_string(&exact.buf, 2, "abc", 3));

  Window none(0);
  EXPECT_EQ(0, zv_pb_encode_tag(&none.buf, 1, 0));
  EXPECT_EQ(0u, none.buf.position);
}

TEST(ZvPbEncode, WriteChecksLengthsThatWouldWrapThirtyTwoBits) {
  Window w(8);
  w.buf.position = 4;
  // In 32 bits 4 + 0xFFFFFFFF wraps to 3, which would look as if it fits a capacity of 8. The
  // refusal must also leave the cursor where it was.
  EXPECT_EQ(0, zv_pb_write(&w.buf, nullptr, 0xFFFFFFFFu));
  EXPECT_EQ(4u, w.buf.position);
  EXPECT_EQ(1, zv_pb_write(&w.buf, nullptr, 4));  // null source reserves
  EXPECT_EQ(8u, w.buf.position);
}

// Writes a nested record of `inner` bytes as field 3 and returns the window.
Window EncodeNested(uint32_t inner, uint32_t capacity) {
  Window w(capacity);
  uint32_t start = 0;
  // Begin writes the tag 0x1A and one placeholder byte for the length, then reports index 2, where
  // the body starts. End needs that index to find both the placeholder and the body's size.
  EXPECT_EQ(1, zv_pb_encode_submsg_begin(&w.buf, 3, &start));
  EXPECT_EQ(2u, start);
  if (inner > 0) {
    Bytes body(inner);
    // A counting pattern makes a lost, doubled or shifted byte visible once the body has been
    // moved.
    for (uint32_t i = 0; i < inner; ++i) body[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(1, zv_pb_write(&w.buf, body.data(), inner));
  }
  // Returning by value keeps buf.data valid, because a moved vector hands over its heap storage
  // without relocating it.
  return w;
}

// The body size is the cursor minus the start, 202 - 2 = 200, which needs two length bytes where
// one was reserved. The body therefore shifts from index 2 to 3 and the total becomes 1 + 2 + 200
// = 203.
TEST(ZvPbEncode, NestedRecordOf200BytesGetsTwoLengthBytesAndMovesUpOne) {
  Window w = EncodeNested(200, 300);
  ASSERT_EQ(1, zv_pb_encode_submsg_end(&w.buf, 2));
  ASSERT_EQ(203u, w.buf.position);
  EXPECT_EQ(Bytes({0x1A, 0xC8, 0x01}), Bytes(w.bytes.begin(), w.bytes.begin() + 3));
  // Source and destination of the shift overlap, so every byte is compared: a plain ascending copy
  // would smear the first one over the rest.
  for (uint32_t i = 0; i < 200; ++i) ASSERT_EQ(static_cast<uint8_t>(i), w.bytes[3 + i]) << i;
}

TEST(ZvPbEncode, NestedRecordLengthBoundaries) {
  // 127 is the largest size that fits the single reserved byte, so the length is patched in place
  // and the body stays at index 2.
  Window small = EncodeNested(127, 200);
  ASSERT_EQ(1, zv_pb_encode_submsg_end(&small.buf, 2));
  EXPECT_EQ(129u, small.buf.position);
  EXPECT_EQ(0x7F, small.bytes[1]);
  EXPECT_EQ(0, small.bytes[2]);  // not moved

  // 128 is the first size that needs a second length byte: 1 + 2 + 128 = 131, with body bytes 0
  // and 1 now following 0x80 0x01.
  Window big = EncodeNested(128, 200);
  ASSERT_EQ(1, zv_pb_encode_submsg_end(&big.buf, 2));
  EXPECT_EQ(131u, big.buf.position);
  EXPECT_EQ(Bytes({0x80, 0x01, 0x00, 0x01}), Bytes(big.bytes.begin() + 1, big.bytes.begin() + 5));

  Window empty = EncodeNested(0, 8);
  ASSERT_EQ(1, zv_pb_encode_submsg_end(&empty.buf, 2));
  EXPECT_EQ(Bytes({0x1A, 0x00}), empty.written());
}

TEST(ZvPbEncode, NestedRecordWithoutRoomForItsLongerLengthFails) {
  Window w = EncodeNested(200, 202);  // window full: no room for the second length byte
  // Room for the extra byte has to be checked before anything moves, since a failure must leave
  // the window as it was.
  EXPECT_EQ(0, zv_pb_encode_submsg_end(&w.buf, 2));
  EXPECT_EQ(202u, w.buf.position);
  EXPECT_EQ(0x00, w.bytes[1]);  // placeholder and body left as they were
  EXPECT_EQ(0x00, w.bytes[2]);
  EXPECT_EQ(0x01, w.bytes[3]);
}

TEST(ZvPbDecode, TagThenValueThenEnd) {
  Window w(Bytes{0x08, 0x96, 0x01});
  // The outputs start with values the decoder must overwrite, so an output it left alone would
  // fail the checks below.
  uint32_t field = 9, type = 9, value = 0;
  bool end = true;
  ASSERT_EQ(1, zv_pb_decode_tag(&w.buf, &field, &type, &end));
  EXPECT_EQ(1u, field);
  EXPECT_EQ(0u, type);
  EXPECT_FALSE(end);
  ASSERT_EQ(1, zv_pb_decode_uint32(&w.buf, &value));
  EXPECT_EQ(150u, value);
  // A result of 0 covers both a finished message and a failure; the end flag tells them apart.
  EXPECT_EQ(0, zv_pb_decode_tag(&w.buf, &field, &type, &end));
  EXPECT_TRUE(end);
}

TEST(ZvPbDecode, ZeroTagEndsTheMessageAndABrokenTagDoesNot) {
  // The zero byte stops the message even though another complete field, 0x10 0x02, follows it.
  Window zero(Bytes{0x08, 0x01, 0x00, 0x10, 0x02});
  uint32_t field = 0, type = 0, value = 0;
  bool end = false;
  ASSERT_EQ(1, zv_pb_decode_tag(&zero.buf, &field, &type, &end));
  ASSERT_EQ(1, zv_pb_decode_uint32(&zero.buf, &value));
  EXPECT_EQ(0, zv_pb_decode_tag(&zero.buf, &field, &type, &end));
  EXPECT_TRUE(end);
  EXPECT_EQ(0u, field);

  // A varint may have at most ten bytes, so eleven continuation bytes are an error, not an end.
  Bytes eleven(11, 0xFF);
  eleven.push_back(0x00);  // bytes after it: the failure is inside the window
  Window broken(eleven);
  EXPECT_EQ(0, zv_pb_decode_tag(&broken.buf, &field, &type, &end));
  EXPECT_FALSE(end);

  Window cut(Bytes{0x96});  // truncated at the window's end
  EXPECT_EQ(0, zv_pb_decode_tag(&cut.buf, &field, &type, &end));
  EXPECT_TRUE(end);
}

TEST(ZvPbDecode, VarintLimitsAndWidths) {
  Window eleven(Bytes(11, 0xFF));
  uint64_t v64 = 0;
  EXPECT_EQ(0, zv_pb_decode_uint64(&eleven.buf, &v64));

  Bytes max(9, 0xFF);
  max.push_back(0x01);
  Window ten(max);
  ASSERT_EQ(1, zv_pb_decode_uint64(&ten.buf, &v64));
  EXPECT_EQ(UINT64_MAX, v64);

  // Narrow widths keep the low bits.
  Window narrow(Bytes{0xAC, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F});
  uint8_t v8 = 0;
  ASSERT_EQ(1, zv_pb_decode_uint8(&narrow.buf, &v8));
  EXPECT_EQ(0x2C, v8);  // 300 & 0xFF
  // The remaining five bytes hold 33 one bits, 0x1FFFFFFFF, of which the low 32 are kept.
  uint32_t v32 = 0;
  ASSERT_EQ(1, zv_pb_decode_uint32(&narrow.buf, &v32));
  EXPECT_EQ(0xFFFFFFFFu, v32);

  Window bad(Bytes{0x01});
  uint64_t sink = 0;
  EXPECT_EQ(0, zv_pb_decode_varint(&bad.buf, &sink, 2));
  EXPECT_EQ(1u, bad.buf.position);  // fails after the read
}

TEST(ZvPbDecode, StringRespectsMaximumAndWindow) {
  Window ok(Bytes{0x03, 'a', 'b', 'c'});
  char out[8] = {};
  uint32_t len = 0;
  ASSERT_EQ(1, zv_pb_decode_string(&ok.buf, out, 8, &len));
  EXPECT_EQ(3u, len);
  EXPECT_EQ(0, std::memcmp(out, "abc", 3));

  // The five bytes are all present, but the caller's maximum of 4 is enforced before the window is
  // considered enough.
  Window too_long(Bytes{0x05, '1', '2', '3', '4', '5'});
  EXPECT_EQ(0, zv_pb_decode_string(&too_long.buf, out, 4, &len));

  // Here the length passes the maximum of 8 and fails on the window, which has two bytes left. The
  // length output is set before the copy, so it means nothing unless the call returns 1.
  Window cut(Bytes{0x05, 'a', 'b'});
  len = 0;
  EXPECT_EQ(0, zv_pb_decode_string(&cut.buf, out, 8, &len));
  EXPECT_EQ(5u, len);  // already set
}

TEST(ZvPbDecode, SubMessageAliasesTheOuterBytes) {
  Window w(Bytes{0x02, 0x08, 0x07, 0x10, 0x01});
  zv_pb_buffer_t sub{};
  ASSERT_EQ(1, zv_pb_decode_submsg(&w.buf, &sub));
  // The sub-buffer is a view with its own cursor, not a copy, so it is usable only while the outer
  // bytes live. The outer cursor has already passed the nested record: 1 + 2 = 3.
  EXPECT_EQ(w.bytes.data() + 1, sub.data);
  EXPECT_EQ(2u, sub.capacity);
  EXPECT_EQ(0u, sub.position);
  EXPECT_EQ(3u, w.buf.position);

  // A length that would wrap a 32-bit sum does not pass the check.
  Window huge(Bytes{0x01, 0xF0, 0xFF, 0xFF, 0xFF, 0x0F, 0x00});
  // Decoding starts at the second byte, where the length reads as 0xFFFFFFF0 while one byte is
  // left behind it.
  huge.buf.position = 1;
  EXPECT_EQ(0, zv_pb_decode_submsg(&huge.buf, &sub));
  Window longer(Bytes{0x09, 0x00});
  EXPECT_EQ(0, zv_pb_decode_submsg(&longer.buf, &sub));
}

TEST(ZvPbDecode, SkipFieldByWireType) {
  struct Case {
    uint32_t type;
    Bytes in;
    int ok;
    uint32_t position;
  };
  // Types 1 and 5 skip eight and four bytes, type 0 one varint, type 2 a length and its payload;
  // 3, 4 and 6 are refused without moving. A failed skip may still have advanced: past the length
  // for type 2, or past both bytes of an unfinished varint. The trailing 0xAA bytes show that a
  // skip does not run too far.
  const Case cases[] = {
      {0, {0x96, 0x01, 0xAA}, 1, 2},
      {1, Bytes(9, 0), 1, 8},
      {1, Bytes(7, 0), 0, 0},
      {2, {0x02, 'x', 'y', 0xAA}, 1, 3},
      {2, {0x05, 'x'}, 0, 1},
      {5, Bytes(6, 0), 1, 4},
      {3, Bytes(6, 0), 0, 0},
      {4, Bytes(6, 0), 0, 0},
      {6, Bytes(6, 0), 0, 0},
      {0, {0x80, 0x80}, 0, 2},
  };
  for (const Case& c : cases) {
    Window w(c.in);
    EXPECT_EQ(c.ok, zv_pb_skip_field(&w.buf, c.type)) << "type " << c.type;
    EXPECT_EQ(c.position, w.buf.position) << "type " << c.type;
  }
}

TEST(ZvPbDecode, ReadCopiesOrSkipsWithinTheWindow) {
  Window w(Bytes{1, 2, 3});
  uint8_t out[2] = {};
  ASSERT_EQ(1, zv_pb_read(&w.buf, out, 2));
  EXPECT_EQ(2, out[1]);
  // Two bytes are asked for with one left; the refusal must not move the cursor, or the one-byte
  // skip after it would fail.
  EXPECT_EQ(0, zv_pb_read(&w.buf, nullptr, 2));
  EXPECT_EQ(1, zv_pb_read(&w.buf, nullptr, 1));
  EXPECT_EQ(3u, w.buf.position);
}

// A record in the shape every signaling record uses: known fields read,
// unknown ones skipped, a zero tag or the window's end completes it.
TEST(ZvPbDecode, RecordLoopRoundTripWithUnknownFields) {
  Window w(64);
  ASSERT_EQ(1, zv_pb_encode_varint(&w.buf, 1, 42));
  ASSERT_EQ(1, zv_pb_encode_string(&w.buf, 7, "skip", 4));  // unknown
  uint32_t start = 0;
  ASSERT_EQ(1, zv_pb_encode_submsg_begin(&w.buf, 2, &start));
  ASSERT_EQ(1, zv_pb_encode_string(&w.buf, 1, "in", 2));
  // The start is 10 here, so End patches byte 9 with 14 - 10 = 4.
  ASSERT_EQ(1, zv_pb_encode_submsg_end(&w.buf, start));
  const Bytes expect = {0x08, 0x2A, 0x3A, 0x04, 's', 'k', 'i', 'p', 0x12, 0x04, 0x0A, 0x02, 'i', 'n'};
  ASSERT_EQ(expect, w.written());

  // The reading view ends at the 14 bytes written, not at the window's 64, so the loop never takes
  // filler for a tag.
  zv_pb_buffer_t in{w.bytes.data(), w.buf.position, 0};
  uint32_t a = 0;
  char inner[8] = {};
  uint32_t inner_len = 0;
  bool ok = true;
  while (in.position < in.capacity) {
    uint32_t field = 0, type = 0;
    bool end = false;
    if (!zv_pb_decode_tag(&in, &field, &type, &end)) {
      // Without a tag the loop is over either way; the end flag decides whether that counts as
      // success.
      ok = end;
      break;
    }
    if (field == 1) {
      ok = zv_pb_decode_uint32(&in, &a);
    } else if (field == 2) {
      zv_pb_buffer_t sub{};
      // The tag variables can be reused for the nested record because the branch on the outer
      // field has already been taken.
      ok = zv_pb_decode_submsg(&in, &sub) && zv_pb_decode_tag(&sub, &field, &type, &end) &&
           zv_pb_decode_string(&sub, inner, sizeof inner, &inner_len);
    } else {
      // The skip has to consume the payload, or the next round would read the string's length byte
      // as a tag.
      ok = zv_pb_skip_field(&in, type);
    }
    if (!ok) break;
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(42u, a);
  EXPECT_EQ(2u, inner_len);
  EXPECT_EQ(0, std::memcmp(inner, "in", 2));
}

}  // namespace
