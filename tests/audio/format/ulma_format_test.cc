// The ULMA header codec against byte fixtures written from its field lists.
#include "audio/format/ulma_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace zvmorvik {
namespace {

using Bytes = std::vector<uint8_t>;

// The engine's settings for a 20 ms mono 48 kHz Opus packet.
fmt_enc_info_s OpusInfo(uint16_t seq, uint32_t ts, uint16_t energy) {
  fmt_enc_info_s info;
  // Zeroing first leaves item_count, the list entries and opt_u32 at 0, so a test sets only the
  // fields it varies.
  memset(&info, 0, sizeof(info));
  info.size = kFmtEncInfoSize;
  // 0x80 announces a TLV area, 0x20 the duration byte, 0x10 the byte holding channels, rate index
  // and codec, and 0x08 16-bit payload lengths. The low three bits add the sequence number, the
  // timestamp and opt_u32. 0x40, which selects 8-bit lengths, stays clear.
  info.flags = 0xBF;
  info.packet_type = FMT_PT_AUDIO;
  info.duration_code = 1;
  info.channels = 1;
  info.rate_index = 7;
  info.codec = FMT_CODEC_OPUS;
  info.seq = seq;
  info.timestamp = ts;
  info.has_energy = 1;
  info.energy = energy;
  return info;
}

// Runs the whole begin, payload, end sequence. Failures of the first two steps are reported here,
// while the code from fmt_enc_end_v3 goes back through result, so the caller has to check it. The
// buffer is then cut to the length that the end call reported.
Bytes Encode(const fmt_enc_info_s& info, const std::vector<Bytes>& payloads, int* result) {
  Bytes buf(2080);
  fmt_enc_s enc;
  EXPECT_EQ(fmt_enc_begin_v3(&info, buf.data(), static_cast<int>(buf.size()), &enc), 0);
  for (const Bytes& p : payloads) {
    EXPECT_EQ(fmt_enc_payload_v3(&enc, p.data(), static_cast<int>(p.size())), 0);
  }
  int len = 0;
  *result = fmt_enc_end_v3(&enc, &len);
  buf.resize(static_cast<size_t>(len));
  return buf;
}

// A decoded record points into its packet: packets written inline in a
// test are kept here for the rest of the test program.
const Bytes& Keep(Bytes packet) {
  // A deque does not move its existing elements on push_back, so references returned earlier stay
  // valid as more packets are added. A vector would invalidate them when it grows.
  static std::deque<Bytes> kept;
  kept.push_back(std::move(packet));
  return kept.back();
}

int Decode(const Bytes& packet, frame_s* f) {
  return fmt_decode(packet.data(), static_cast<int>(packet.size()), f);
}

// Takes the next payload and advances the position held in f, so the order of calls matters. An
// empty return can mean the end of the list or an error; the two differ only in result, where 1
// marks the end and FMT_ERR codes a failure.
Bytes NextPayload(frame_s* f, int* result) {
  const uint8_t* p = nullptr;
  int len = -1;
  *result = fmt_payload(f, &p, &len);
  return p ? Bytes(p, p + len) : Bytes();
}

TEST(UlmaWriter, OpusPacketMatchesTheFixture) {
  int rc = 0;
  const Bytes packet = Encode(OpusInfo(0x1234, 0xA1B2C3D4, 0x0102), {{0xAA, 0xBB, 0xCC}}, &rc);
  EXPECT_EQ(rc, 0);
  // The type sits in the high nibble of byte 0, followed by version and flags. Option byte 0x01
  // declares four TLV bytes, then come duration 0x01 and 0x7E (mono, rate index 7, codec 14),
  // sequence number, timestamp and opt_u32. 0x1001 tags the energy; 0x0003 is the payload length,
  // and a zero length ends the list.
  const Bytes expected = {0x00, 0x03, 0xBF, 0x01, 0x01, 0x7E, 0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4, 0x00, 0x00,
                          0x00, 0x00, 0x10, 0x01, 0x01, 0x02, 0x00, 0x03, 0xAA, 0xBB, 0xCC, 0x00, 0x00};
  EXPECT_EQ(packet, expected);
  // The overhead of 24 is 16 header bytes, 4 for the energy TLV, 2 for the length prefix and 2 for
  // the terminator.
  EXPECT_EQ(packet.size(), 24u + 3u);
  // The size follows from the flags and has_energy, not from the field values, so zeros here give
  // the same 27. The last two arguments of fmt_enc_size_v3 are the number of payloads and their
  // total bytes.
  const fmt_enc_info_s info = OpusInfo(0, 0, 0);
  EXPECT_EQ(fmt_enc_size_v3(&info, 1, 3), 27);
}

TEST(UlmaWriter, EosPacketMatchesTheFixture) {
  const fmt_enc_info_s info = OpusInfo(0x0007, 0x00000960, 0);
  Bytes buf(64);
  int len = 0;
  EXPECT_EQ(fmt_enc_eos_v3(&info, buf.data(), static_cast<int>(buf.size()), &len), 0);
  buf.resize(static_cast<size_t>(len));
  // Same 16-byte header with type 1 in the high nibble, then the energy TLV, which is written
  // although its value is 0. The item follows as a 16-bit length of 4 and the 32-bit item type 1,
  // then the terminator: 16 + 4 + 2 + 4 + 2 = 28.
  const Bytes expected = {0x10, 0x03, 0xBF, 0x01, 0x01, 0x7E, 0x00, 0x07, 0x00, 0x00,
                          0x09, 0x60, 0x00, 0x00, 0x00, 0x00, 0x10, 0x01, 0x00, 0x00,
                          0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
  EXPECT_EQ(buf, expected);
  EXPECT_EQ(fmt_enc_eos_size_v3(&info), 28);

  frame_s f;
  EXPECT_EQ(Decode(buf, &f), 0);
  EXPECT_TRUE(fmt_is_eos(&f));
  EXPECT_FALSE(fmt_is_audio(&f));
  EXPECT_EQ(f.item_type, FMT_ITEM_EOS);
  EXPECT_EQ(f.seq, 7);

  // Too small for the item and its terminator.
  Bytes small(26);
  // 26 bytes would hold everything up to the item but not the two-byte terminator. The length is
  // reset to 0, replacing the 28 left by the earlier call, so no partial packet is reported.
  EXPECT_EQ(fmt_enc_eos_v3(&info, small.data(), 26, &len), FMT_ERR_SPACE);
  EXPECT_EQ(len, 0);
}

// TLV area sizes and the option bytes that declare them.
struct TlvCase {
  // Whether the energy TLV is present; it takes a 2-byte tag and a 2-byte value.
  bool energy;
  // Number of list entries. The 8-byte list costs 2 tag bytes, 1 length byte and 8 bytes per
  // entry, so one entry takes 11.
  int items;
  // Whether the 16-bit list holds nonzero values. It then adds 3 + 2 bytes per entry; with all
  // values zero the TLV is left out, which is why one entry plus energy gives 4 + 11 = 15.
  bool items16;
  // Total TLV bytes T. The last case is 4 for energy, 3 + 16 for the 8-byte list and 3 + 4 for the
  // 16-bit list, 30 in all.
  int size;
  // The high bit of an option byte says that another follows, and the contributions add up: 0xFF
  // counts 15 and 0x10 adds 1 for 16, while 0xFF and 0x7F give 15 + 15 = 30.
  Bytes option_bytes;
};

TEST(UlmaWriter, TlvSizesAreDeclaredByOptionBytesAndReadBack) {
  const TlvCase cases[] = {
      {true, 0, false, 4, {0x01}},
      {true, 1, false, 15, {0x7F}},
      {false, 1, true, 16, {0xFF, 0x10}},
      {true, 2, true, 30, {0xFF, 0x7F}},
  };
  for (const TlvCase& c : cases) {
    SCOPED_TRACE(c.size);
    fmt_enc_info_s info = OpusInfo(1, 2, 0x4321);
    info.has_energy = c.energy;
    info.item_count = static_cast<uint8_t>(c.items);
    for (int i = 0; i < 8 * c.items; ++i) info.items8[i] = static_cast<uint8_t>(i + 1);
    for (int i = 0; i < c.items; ++i) info.items16[i] = c.items16 ? static_cast<uint16_t>(0x0A0B + i) : 0;
    int rc = 0;
    const Bytes packet = Encode(info, {{0x55}}, &rc);
    EXPECT_EQ(rc, 0);
    // Has to be fatal: the comparison below builds a range from these offsets, which would run
    // past the end of a shorter packet.
    ASSERT_GE(packet.size(), 3 + c.option_bytes.size());
    EXPECT_EQ(Bytes(packet.begin() + 3, packet.begin() + 3 + static_cast<long>(c.option_bytes.size())),
              c.option_bytes);
    EXPECT_EQ(static_cast<int>(packet.size()), fmt_enc_size_v3(&info, 1, 1));

    frame_s f;
    ASSERT_EQ(Decode(packet, &f), 0);
    // The 12 bytes are duration 1, format 1, sequence number 2, timestamp 4 and opt_u32 4. The
    // payload pointer after decoding is at the first length prefix, not at the payload bytes
    // behind it.
    const int header = 3 + static_cast<int>(c.option_bytes.size()) + 12;
    EXPECT_EQ(f.payload - packet.data(), header + c.size);  // same T read back
    EXPECT_EQ(f.energy, c.energy ? 0x4321 : 0);
    EXPECT_EQ(f.item_count, c.items);
    if (c.items > 0) {
      EXPECT_EQ(f.items8[7], 8);
    }
    if (c.items16) {
      // The record keeps the 16-bit list as raw big-endian bytes: 0x0A0B is stored as 0x0A, 0x0B,
      // so index 1 is the low byte of the first entry, not the second entry.
      EXPECT_EQ(f.items16[1], 0x0B);
    }
    EXPECT_EQ(NextPayload(&f, &rc), Bytes{0x55});
  }
}

TEST(UlmaWriter, TlvFlagWithoutTlvsWritesNoOptionByte) {
  fmt_enc_info_s info = OpusInfo(1, 2, 0);
  info.has_energy = 0;
  int rc = 0;
  const Bytes packet = Encode(info, {{0x01}}, &rc);
  ASSERT_GE(packet.size(), 4u);
  // 0xBF loses its 0x80 bit. If the bit stayed set, a reader would take the duration byte for an
  // option byte and look for TLVs that are not there.
  EXPECT_EQ(packet[2], 0x3F);
  EXPECT_EQ(packet[3], 0x01);  // the duration code follows the flags directly
  EXPECT_EQ(static_cast<int>(packet.size()), fmt_enc_size_v3(&info, 1, 1));
}

TEST(UlmaWriter, RefusesWhatDoesNotFit) {
  fmt_enc_info_s info = OpusInfo(1, 2, 3);
  info.flags = (info.flags & ~FMT_FLAG_LEN16) | FMT_FLAG_LEN8;
  Bytes buf(2080);
  fmt_enc_s enc;
  ASSERT_EQ(fmt_enc_begin_v3(&info, buf.data(), static_cast<int>(buf.size()), &enc), 0);
  const Bytes big(256, 0x11);
  // An 8-bit prefix cannot hold 256: refused rather than written as 0.
  EXPECT_EQ(fmt_enc_payload_v3(&enc, big.data(), 256), FMT_ERR_SPACE);
  // The error stays in the encoder: the 255-byte payload after it is accepted and returns 0, yet
  // fmt_enc_end_v3 still reports the earlier failure. A caller may therefore check just the end
  // result.
  EXPECT_EQ(enc.error, FMT_ERR_SPACE);
  EXPECT_EQ(fmt_enc_payload_v3(&enc, big.data(), 255), 0);
  int len = 0;
  EXPECT_EQ(fmt_enc_end_v3(&enc, &len), FMT_ERR_SPACE);
  // 277 bytes: 20 for header and energy, a one-byte prefix, the accepted 255 bytes and a one-byte
  // terminator. The refused payload left nothing behind, not even its prefix.
  EXPECT_EQ(len, 20 + 1 + 255 + 1);  // covers what was written

  // Payload larger than the buffer.
  fmt_enc_info_s info16 = OpusInfo(1, 2, 3);
  // Header and energy use 20 of the 24 bytes. Three payload bytes need 5 with their prefix and are
  // refused; two need exactly the 4 that remain, which leaves nothing for the terminator.
  Bytes small(24);
  ASSERT_EQ(fmt_enc_begin_v3(&info16, small.data(), 24, &enc), 0);
  EXPECT_EQ(fmt_enc_payload_v3(&enc, big.data(), 3), FMT_ERR_SPACE);
  EXPECT_EQ(fmt_enc_payload_v3(&enc, big.data(), 2), 0);
  EXPECT_EQ(fmt_enc_end_v3(&enc, &len), FMT_ERR_SPACE);  // no room for the terminator
  // Unlike the case above, the list could not be closed, so the length is 0 even though a payload
  // had been written.
  EXPECT_EQ(len, 0);

  // A buffer shorter than the fixed header: nothing written.
  Bytes tiny(10, 0xEE);
  EXPECT_EQ(fmt_enc_begin_v3(&info16, tiny.data(), 10, &enc), FMT_ERR_SPACE);
  EXPECT_EQ(tiny, Bytes(10, 0xEE));
  // Ending an encoder whose begin call failed is allowed: it repeats the error and reports length
  // 0.
  EXPECT_EQ(fmt_enc_end_v3(&enc, &len), FMT_ERR_SPACE);
  EXPECT_EQ(len, 0);

  // TLVs that do not fit behind the header.
  Bytes header_only(20);
  // After the 16 header bytes, 18 leaves two, and the energy TLV needs four. The begin call still
  // returns 0 because the header itself fitted; the failure shows in enc.error.
  ASSERT_EQ(fmt_enc_begin_v3(&info16, header_only.data(), 18, &enc), 0);
  EXPECT_EQ(enc.error, FMT_ERR_TLV_ENC);

  // More list items than the TLV holds.
  fmt_enc_info_s seven = OpusInfo(1, 2, 3);
  seven.item_count = 7;
  // With 2080 bytes there is ample room, so the error comes from the count and not from space.
  ASSERT_EQ(fmt_enc_begin_v3(&seven, buf.data(), 2080, &enc), 0);
  EXPECT_EQ(enc.error, FMT_ERR_TLV_ENC);
}

TEST(UlmaWriter, TlvFunctionsAndSizes) {
  Bytes buf(32);
  fmt_enc_s enc;
  fmt_enc_info_s info;
  memset(&info, 0, sizeof(info));
  // With no flags set there are no optional fields, so 29 of the 32 bytes remain for the TLVs
  // written by hand.
  ASSERT_EQ(fmt_enc_begin_v3(&info, buf.data(), 32, &enc), 0);  // 3 header bytes
  EXPECT_EQ(fmt_enc_tlv8(&enc, 0x0001, 0xAB), 0);
  EXPECT_EQ(fmt_enc_tlv32(&enc, 0x3002, 0x01020304), 0);
  const uint8_t v[2] = {9, 8};
  EXPECT_EQ(fmt_enc_tlv_len16(&enc, 0x9003, 2, v), 0);
  EXPECT_EQ(fmt_enc_tlv64(&enc, 0x3004, 0x1122334455667788ull), 0);
  EXPECT_EQ(Bytes(buf.begin() + 3, buf.begin() + 28),
            (Bytes{0x00, 0x01, 0xAB,                                // tlv8
                   0x30, 0x02, 0x01, 0x02, 0x03, 0x04,              // tlv32
                   0x90, 0x03, 0x00, 0x02, 0x09, 0x08,              // tlv_len16
                   0x30, 0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,  // tlv64
                   0x77, 0x88}));
  // The four TLVs take 3 + 6 + 6 + 10 = 25 of the 29 bytes. The next 32-bit TLV needs 6 and is
  // refused.
  EXPECT_EQ(enc.remaining, 4);
  EXPECT_EQ(fmt_enc_tlv32(&enc, 0x3001, 1), FMT_ERR_SPACE);
  EXPECT_EQ(enc.error, FMT_ERR_SPACE);
  // v holds two bytes, so the refusal has to come before anything is copied from it.
  EXPECT_EQ(fmt_enc_tlv_len8(&enc, 0x8002, 256, v), FMT_ERR_SPACE);

  // The top nibble of the tag selects the form. 0, 1 and 3 have no length field and give values of
  // 1, 2 and 4 bytes, so the size argument is not used. 8 and 9 add a one-byte or two-byte length
  // and the given size: 2 + 1 + 16 = 19 and 2 + 2 + 16 = 20.
  EXPECT_EQ(fmt_enc_tlv_required_size(0x1001, 0), 4);
  EXPECT_EQ(fmt_enc_tlv_required_size(0x0005, 0), 3);
  EXPECT_EQ(fmt_enc_tlv_required_size(0x3005, 0), 6);
  EXPECT_EQ(fmt_enc_tlv_required_size(0x8002, 16), 19);
  EXPECT_EQ(fmt_enc_tlv_required_size(0x9003, 16), 20);
}

// ---- Reading ----

struct DecodeCase {
  const char* name;
  Bytes packet;
  int result;
};

TEST(UlmaReader, ResultCodes) {
  // Where a row turns on a length, the bytes left decide. In "control item too long" the prefix
  // says 6 and 4 bytes follow. In the version 1 row the item claims 9 and 6 remain. A control item
  // needs at least its 4-byte item type, with or without a prefix. In the rate rows the index is
  // in the upper nibble: 0x1E is index 1, 0x4E index 4.
  const DecodeCase cases[] = {
      {"one byte", {0x00}, FMT_ERR_FORMAT},
      {"two bytes", {0x00, 0x03}, FMT_ERR_FORMAT},
      {"version 4", {0x00, 0x04, 0x00}, FMT_ERR_VERSION},
      {"version 15", {0x00, 0x0F, 0x00, 0x00}, FMT_ERR_VERSION},
      {"v3 minimal", {0x00, 0x03, 0x00}, 0},
      {"duration 0", {0x00, 0x03, 0x20, 0x00}, FMT_ERR_VERSION},
      {"duration 6", {0x00, 0x03, 0x20, 0x06}, FMT_ERR_VERSION},
      {"duration 5", {0x00, 0x03, 0x20, 0x05}, 0},
      {"rate index 1", {0x00, 0x03, 0x10, 0x1E}, FMT_ERR_FORMAT},
      {"rate index 3", {0x00, 0x03, 0x10, 0x3E}, FMT_ERR_FORMAT},
      {"rate index 5", {0x00, 0x03, 0x10, 0x5E}, FMT_ERR_FORMAT},
      {"rate index 4 (24 kHz)", {0x00, 0x03, 0x10, 0x4E}, 0},
      {"rate index 6 (32 kHz)", {0x00, 0x03, 0x10, 0x6E}, 0},
      {"codec 15", {0x00, 0x03, 0x10, 0x0F}, FMT_ERR_FORMAT},
      {"fixed fields cut", {0x00, 0x03, 0x3F, 0x01, 0x7E, 0x00, 0x01, 0x00}, FMT_ERR_FORMAT},
      {"option bytes run out", {0x00, 0x03, 0x80, 0xFF}, FMT_ERR_FORMAT},
      {"TLV area longer than packet", {0x00, 0x03, 0x80, 0x7F, 0x10, 0x01}, FMT_ERR_FORMAT},
      {"v3 type 3", {0x30, 0x03, 0x00}, 0},
      {"v3 type 4", {0x40, 0x03, 0x00}, 0},
      {"v3 type 6", {0x60, 0x03, 0x00}, FMT_ERR_FORMAT},
      {"v2 type 2", {0x20, 0x02, 0x00}, FMT_ERR_FORMAT},
      {"v2 cut", {0x00, 0x02, 0x90, 0x00}, FMT_ERR_FORMAT},
      {"v1 short", {0x00, 0x01, 0, 0, 0, 0, 0, 0, 0}, FMT_ERR_FORMAT},
      {"v0 short", {0x00, 0x00, 0, 0, 0, 0, 0}, FMT_ERR_FORMAT},
      {"v1 type 2", {0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, FMT_ERR_FORMAT},
      {"control without prefix", {0x10, 0x03, 0x08, 0x00}, FMT_ERR_ITEM},
      {"control item below 4", {0x10, 0x03, 0x08, 0x00, 0x02, 0x00, 0x01}, FMT_ERR_ITEM},
      {"control item too long", {0x10, 0x03, 0x40, 0x06, 0x00, 0x00, 0x00, 0x01}, FMT_ERR_ITEM},
      {"control unframed short", {0x10, 0x03, 0x00, 0x00, 0x00, 0x01}, FMT_ERR_ITEM},
      {"control unframed", {0x10, 0x03, 0x00, 0x00, 0x00, 0x00, 0x02}, 0},
      {"v1 control item too long", {0x10, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0}, FMT_ERR_ITEM},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    frame_s f;
    EXPECT_EQ(Decode(c.packet, &f), c.result);
    // The code is also kept in the record and the magic is set on failure, so later calls on the
    // same record can report the decode error.
    EXPECT_EQ(f.error, c.result);
    EXPECT_EQ(f.magic, FMT_MAGIC);
  }
}

TEST(UlmaReader, NullOrEmptyPacketIsAClearedRecord) {
  frame_s f;
  // Success here does not mean that there is a payload: the given length of 10 is ignored for a
  // null packet, and fmt_payload answers 1, the end of the list.
  EXPECT_EQ(fmt_decode(nullptr, 10, &f), 0);
  EXPECT_EQ(f.payload, nullptr);
  EXPECT_EQ(f.packet_len, 0);
  const uint8_t b[1] = {0};
  EXPECT_EQ(fmt_decode(b, 0, &f), 0);
  int rc = 0;
  EXPECT_TRUE(NextPayload(&f, &rc).empty());
  EXPECT_EQ(rc, 1);
}

TEST(UlmaReader, OpusPacketFields) {
  // 0xFE is the format byte for two channels: the top bit marks stereo, the next three bits are
  // rate index 7 and the low nibble is codec 14.
  const Bytes packet = {0x00, 0x03, 0xBF, 0x01, 0x02, 0xFE, 0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4, 0x0A, 0x0B,
                        0x0C, 0x0D, 0x10, 0x01, 0x7F, 0xFF, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x00};
  frame_s f;
  ASSERT_EQ(Decode(packet, &f), 0);
  EXPECT_EQ(f.flags, 0xBF);
  EXPECT_EQ(f.packet_type, 0);
  EXPECT_EQ(f.version, 3);
  EXPECT_EQ(f.duration_code, 2);
  EXPECT_EQ(f.channels, 2);
  EXPECT_EQ(f.rate_index, 7);
  EXPECT_EQ(f.codec, FMT_CODEC_OPUS);
  EXPECT_EQ(f.seq, 0x1234);
  EXPECT_EQ(f.timestamp, 0xA1B2C3D4u);
  EXPECT_EQ(f.opt_u32, 0x0A0B0C0Du);
  EXPECT_EQ(f.energy, 0x7FFF);
  EXPECT_EQ(fmt_samplerate(static_cast<char>(f.rate_index)), 48000);
  EXPECT_TRUE(fmt_is_audio(&f));
  // Counting does not consume anything; the payload is still delivered by the call below.
  EXPECT_EQ(fmt_payload_cnt(&f), 1);
  int rc = 0;
  EXPECT_EQ(NextPayload(&f, &rc), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(NextPayload(&f, &rc).empty());
  EXPECT_EQ(rc, 1);
}

TEST(UlmaReader, DefaultsWithoutOptionalFields) {
  frame_s f;
  ASSERT_EQ(Decode(Keep({0x00, 0x03, 0x00, 0x99}), &f), 0);
  // A missing sequence number or opt_u32 reads as all ones, which sets it apart from a transmitted
  // 0. A missing timestamp has no such mark and reads as 0.
  EXPECT_EQ(f.seq, 0xFFFF);
  EXPECT_EQ(f.opt_u32, 0xFFFFFFFFu);
  EXPECT_EQ(f.timestamp, 0u);
  EXPECT_EQ(f.channels, 1);
  EXPECT_EQ(f.duration_code, 1);
  int rc = 0;
  EXPECT_EQ(NextPayload(&f, &rc), Bytes{0x99});  // unframed: the whole rest
  // Codec 9 defaults to 40 ms.
  ASSERT_EQ(Decode(Keep({0x00, 0x03, 0x10, 0x29}), &f), 0);
  // 0x29 is rate index 2 and codec 9. With flag 0x20 clear, the duration is taken from the codec.
  EXPECT_EQ(f.duration_code, 2);
}

TEST(UlmaReader, UnknownTlvsAreSkippedBySize) {
  // Tag 0x0005: no length, 1-byte value; tag 0x2007: size code 2, 3-byte
  // value; then the energy; T = 3 + 5 + 4 = 12.
  frame_s f;
  const Bytes exact = {0x00, 0x03, 0x80, 0x0F, 0x00, 0x05, 0xAA, 0x20, 0x07, 0xBB,
                       0xCC, 0xDD, 0x10, 0x01, 0x12, 0x34, 0x42};
  ASSERT_EQ(Decode(exact, &f), 0);
  EXPECT_EQ(f.energy, 0x1234);
  // The header is 3 + 1 bytes and T is 12, so one of the 17 bytes is left. A wrong size for either
  // unknown TLV would also lose the energy behind it.
  EXPECT_EQ(f.payload_len, 1);
  EXPECT_EQ(f.payload[0], 0x42);

  // A 16-bit length TLV before the energy.
  const Bytes len16 = {0x00, 0x03, 0x80, 0x07, 0x90, 0x03, 0x00, 0x02, 0x01,
                       0x02, 0x10, 0x01, 0x00, 0x09};
  ASSERT_EQ(Decode(len16, &f), 0);
  EXPECT_EQ(f.energy, 9);
}

TEST(UlmaReader, ListTlvsWithUnacceptableLengthsAreSkipped) {
  // 0x8002 with 9 bytes (not a multiple of 8) then energy: T = 3 + 9 + 4 = 16.
  Bytes packet = {0x00, 0x03, 0x80, 0xFF, 0x10, 0x80, 0x02, 0x09};
  for (int i = 0; i < 9; ++i) packet.push_back(0x33);
  packet.insert(packet.end(), {0x10, 0x01, 0x00, 0x05});
  frame_s f;
  ASSERT_EQ(Decode(packet, &f), 0);
  EXPECT_EQ(f.item_count, 0);
  // The list is rejected as a whole; none of the 0x33 bytes is copied, not even the first eight.
  EXPECT_EQ(f.items8[0], 0);
  EXPECT_EQ(f.energy, 5);
}

TEST(UlmaReader, TlvAreaOfTwoBytesStillLocatesThePayload) {
  // Option byte 0x04 declares two bytes, which hold the energy tag but no value.
  const Bytes packet = {0x00, 0x03, 0x80, 0x04, 0x10, 0x01, 0x77, 0x88};
  frame_s f;
  EXPECT_EQ(Decode(packet, &f), FMT_ERR_TLV);
  // The payload position comes from T alone, 3 + 1 + 2 = 6, so a failure inside the TLV area does
  // not lose it.
  EXPECT_EQ(f.payload, packet.data() + 6);
  EXPECT_EQ(f.payload_len, 2);
  // Every later payload call reports the decode error.
  int rc = 0;
  EXPECT_TRUE(NextPayload(&f, &rc).empty());
  EXPECT_EQ(rc, FMT_ERR_TLV);
  // Without length flags the count is 1, and the decode error does not change it. A caller has to
  // look at the code from fmt_payload, not at the count.
  EXPECT_EQ(fmt_payload_cnt(&f), 1);
}

TEST(UlmaReader, TlvValueEndingThePacketIsNotRead) {
  // TLV areas that end the packet, each announcing a value longer than the
  // area. The packets live in exactly sized heap blocks so that a read past
  // the end is caught by AddressSanitizer.
  const Bytes cases[] = {
      {0x00, 0x03, 0x80, 0x14, 0x10, 0x01, 0xAA},              // energy needs 4, area 3
      {0x00, 0x03, 0x80, 0x14, 0x80, 0x02, 0x30},              // 48 list bytes announced
      {0x00, 0x03, 0x80, 0x14, 0x80, 0x03, 0x0C},              // 12 list bytes announced
      {0x00, 0x03, 0x80, 0x14, 0x90, 0x03, 0x00},              // 16-bit length cut
      {0x00, 0x03, 0x80, 0x01, 0x00, 0x01, 0x10, 0x01},        // second TLV cut
      {0x00, 0x03, 0x80, 0x11, 0x90, 0x03, 0x7F, 0xFF, 0x00},  // 32767 bytes announced
  };
  for (const Bytes& c : cases) {
    auto heap = std::make_unique<uint8_t[]>(c.size());
    memcpy(heap.get(), c.data(), c.size());
    frame_s f;
    EXPECT_EQ(fmt_decode(heap.get(), static_cast<int>(c.size()), &f), FMT_ERR_TLV);
    // A value that does not fit is dropped entirely, so no partly read number or list is left in
    // the record.
    EXPECT_EQ(f.energy, 0);
    EXPECT_EQ(f.item_count, 0);
  }
}

TEST(UlmaReader, SixteenBitListIteratesThenStopsAtTerminator) {
  const Bytes packet = {0x00, 0x03, 0x08, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x01, 0xCC, 0x00, 0x00};
  frame_s f;
  ASSERT_EQ(Decode(packet, &f), 0);
  // The terminator is not counted.
  EXPECT_EQ(fmt_payload_cnt(&f), 2);
  int rc = 0;
  EXPECT_EQ(NextPayload(&f, &rc), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(NextPayload(&f, &rc), (Bytes{0xCC}));
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(NextPayload(&f, &rc).empty());
  EXPECT_EQ(rc, 1);
  // Ends the list and moves the record behind it. Nothing follows in this packet, so the length
  // becomes 0 and a second call fails.
  EXPECT_EQ(fmt_dec_end(&f, nullptr, nullptr), 0);
  EXPECT_EQ(f.payload_len, 0);
  EXPECT_EQ(fmt_dec_end(&f, nullptr, nullptr), FMT_ERR_FORMAT);
}

TEST(UlmaReader, EightBitListAndBadPrefixes) {
  frame_s f;
  int rc = 0;
  ASSERT_EQ(Decode(Keep({0x00, 0x03, 0x40, 0x02, 0xAA, 0xBB, 0x00}), &f), 0);
  EXPECT_EQ(fmt_payload_cnt(&f), 1);
  EXPECT_EQ(NextPayload(&f, &rc), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(NextPayload(&f, &rc), Bytes{});
  EXPECT_EQ(rc, 1);

  // Decoding succeeds because the list is not checked at that point. The bad prefix shows up when
  // the payload is fetched, and the rest of the packet is then discarded.
  ASSERT_EQ(Decode(Keep({0x00, 0x03, 0x40, 0x05, 0xAA}), &f), 0);  // length beyond the rest
  EXPECT_EQ(fmt_payload_cnt(&f), 0);
  NextPayload(&f, &rc);
  EXPECT_EQ(rc, FMT_ERR_FORMAT);
  EXPECT_EQ(f.payload_len, 0);

  ASSERT_EQ(Decode(Keep({0x00, 0x03, 0x08, 0x00}), &f), 0);  // prefix cut
  EXPECT_EQ(fmt_payload_cnt(&f), 0);
  NextPayload(&f, &rc);
  EXPECT_EQ(rc, FMT_ERR_FORMAT);
}

TEST(UlmaReader, MergedPacketCarriesAFecPacketBehindTheList) {
  // The type 5 packet has a list of one payload and its terminator, 9 bytes in all. The 5 bytes
  // behind it are a full packet of type 2 without optional fields.
  const Bytes packet = {0x50, 0x03, 0x08, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x00,
                        0x20, 0x03, 0x00, 0xF0, 0x0D};
  frame_s f;
  ASSERT_EQ(Decode(packet, &f), 0);
  EXPECT_TRUE(fmt_is_merge(&f));
  EXPECT_TRUE(fmt_is_audio(&f));
  int rc = 0;
  EXPECT_EQ(NextPayload(&f, &rc), (Bytes{0xAA, 0xBB}));
  NextPayload(&f, &rc);
  EXPECT_EQ(rc, 1);
  // Called once the list has been read to its end. It leaves f.payload at the first byte of the
  // inner packet, which can then be decoded as a packet of its own; fec points into the same
  // buffer.
  ASSERT_EQ(fmt_dec_end(&f, nullptr, nullptr), 0);
  frame_s fec;
  ASSERT_EQ(fmt_decode(f.payload, f.payload_len, &fec), 0);
  EXPECT_TRUE(fmt_is_fec(&fec));
  EXPECT_EQ(NextPayload(&fec, &rc), (Bytes{0xF0, 0x0D}));
}

TEST(UlmaReader, VersionTwo) {
  // Version 2 orders its fields differently from version 3: opt_u32 comes before the timestamp and
  // the format byte before the duration. The spare nibbles are the low half of byte 0 and the high
  // half of byte 1, next to the version.
  const Bytes packet = {0x0A, 0x52, 0xDE, 0x01, 0x02, 0x03, 0x04, 0x11, 0x22, 0x33,
                        0x44, 0x7E, 0x02, 0x02, 0xAA, 0xBB, 0x01, 0xCC, 0x00};
  frame_s f;
  ASSERT_EQ(Decode(packet, &f), 0);
  EXPECT_EQ(f.version, 2);
  EXPECT_EQ(f.v2_nibble0, 0xA);
  EXPECT_EQ(f.v2_nibble1, 0x5);
  EXPECT_EQ(f.opt_u32, 0x01020304u);
  EXPECT_EQ(f.timestamp, 0x11223344u);
  EXPECT_EQ(f.rate_index, 7);
  EXPECT_EQ(f.codec, 14);
  EXPECT_EQ(f.duration_code, 2);
  // Version 2 carries no sequence number and yields 0, where version 3 gives 0xFFFF for a missing
  // one.
  EXPECT_EQ(f.seq, 0);
  EXPECT_EQ(fmt_payload_cnt(&f), 2);
  int rc = 0;
  EXPECT_EQ(NextPayload(&f, &rc), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(NextPayload(&f, &rc), (Bytes{0xCC}));
  NextPayload(&f, &rc);
  EXPECT_EQ(rc, 1);

  // 16-bit timestamp; no format field; 16-bit prefixes (0x40 | 0x20).
  ASSERT_EQ(Decode(Keep({0x00, 0x02, 0x70, 0xBE, 0xEF, 0x00, 0x01, 0x99, 0x00, 0x00}), &f), 0);
  EXPECT_EQ(f.timestamp, 0xBEEFu);
  EXPECT_EQ(f.channels, 1);
  EXPECT_EQ(NextPayload(&f, &rc), Bytes{0x99});

  // The writer produces the same bytes (its nibbles are 0).
  fmt_enc_info_s info;
  memset(&info, 0, sizeof(info));
  info.flags = 0xDE;
  info.opt_u32 = 0x01020304;
  info.timestamp = 0x11223344;
  info.channels = 1;
  info.rate_index = 7;
  info.codec = 14;
  info.duration_code = 2;
  Bytes buf(64);
  fmt_enc_s enc;
  ASSERT_EQ(fmt_enc_begin_v2(&info, buf.data(), 64, &enc), 0);
  const uint8_t a[2] = {0xAA, 0xBB}, c[1] = {0xCC};
  EXPECT_EQ(fmt_enc_payload_v2(&enc, a, 2), 0);
  EXPECT_EQ(fmt_enc_payload_v2(&enc, c, 1), 0);
  int len = 0;
  EXPECT_EQ(fmt_enc_end_v2(&enc, &len), 0);
  buf.resize(static_cast<size_t>(len));
  Bytes expected = packet;
  expected[0] = 0x00;
  expected[1] = 0x02;
  EXPECT_EQ(buf, expected);
  // 13 header bytes, two one-byte prefixes, 3 payload bytes and the terminator make 19.
  EXPECT_EQ(fmt_enc_size_v2(&info, 2, 3), len);
}

TEST(UlmaWriter, VersionTwoEos) {
  fmt_enc_info_s info;
  memset(&info, 0, sizeof(info));
  info.flags = 0x40 | 0x10 | 0x04 | 0x02;  // 8-bit prefixes, 16-bit timestamp
  info.timestamp = 0x1234;
  Bytes buf(32);
  int len = 0;
  EXPECT_EQ(fmt_enc_eos_v2(&info, buf.data(), 32, &len), 0);
  buf.resize(static_cast<size_t>(len));
  // The flags go out as 0x50: the bits for format and duration, 0x04 and 0x02, are dropped along
  // with their bytes, whereas the version 3 EOS packet keeps both.
  EXPECT_EQ(buf, (Bytes{0x10, 0x02, 0x50, 0x12, 0x34, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(fmt_enc_eos_size_v2(&info), len);
  frame_s f;
  ASSERT_EQ(Decode(buf, &f), 0);
  EXPECT_TRUE(fmt_is_eos(&f));
}

TEST(UlmaReader, VersionsOneAndZero) {
  frame_s f;
  int rc = 0;
  // Version 1 audio: opt, timestamp, the rest is one payload.
  ASSERT_EQ(Decode(Keep({0x00, 0x01, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x01, 0x00, 0xAB, 0xCD}), &f), 0);
  // The packet has no flags byte; the decoder fills in this value itself. 0x40 is clear in it, so
  // the payload is read as unframed.
  EXPECT_EQ(f.flags, 0x9E);
  EXPECT_EQ(f.opt_u32, 0x01020304u);
  EXPECT_EQ(f.timestamp, 256u);
  EXPECT_EQ(f.channels, 1);
  EXPECT_EQ(f.duration_code, 1);
  EXPECT_EQ(NextPayload(&f, &rc), (Bytes{0xAB, 0xCD}));
  NextPayload(&f, &rc);
  EXPECT_EQ(rc, 1);

  // Version 1 audio item: 32-bit framed payloads inside the item.
  const Bytes item = {0x10, 0x01, 0, 0, 0, 0, 0, 0, 0, 7,  //
                      0x00, 0x00, 0x00, 0x0A,              // item length 10
                      0x00, 0x00, 0x00, 0x02,              // audio item
                      0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB};
  ASSERT_EQ(Decode(item, &f), 0);
  // Item type 4, inner length prefix 4 and payload 2.
  EXPECT_EQ(f.item_len, 10u);
  EXPECT_TRUE(fmt_is_audio(&f));
  EXPECT_EQ(fmt_payload_cnt(&f), 1);
  EXPECT_EQ(NextPayload(&f, &rc), (Bytes{0xAA, 0xBB}));
  NextPayload(&f, &rc);
  EXPECT_EQ(rc, 1);

  // An inner payload longer than the item: -4 from then on.
  Bytes bad = item;
  // Byte 21 is the low byte of the inner length, which now claims 9 where 2 remain. The first
  // fetch returns 0 with no data, and the error appears from the second fetch on.
  bad[21] = 0x09;
  ASSERT_EQ(Decode(bad, &f), 0);
  EXPECT_TRUE(NextPayload(&f, &rc).empty());
  EXPECT_EQ(rc, 0);
  NextPayload(&f, &rc);
  EXPECT_EQ(rc, FMT_ERR_ITEM);

  // Version 0: 16-bit opt, timestamp, payload from byte 8.
  ASSERT_EQ(Decode(Keep({0x00, 0x00, 0xBE, 0xEF, 0x00, 0x00, 0x00, 0x05, 0x42}), &f), 0);
  EXPECT_EQ(f.opt_u32, 0xBEEFu);
  EXPECT_EQ(f.timestamp, 5u);
  EXPECT_EQ(NextPayload(&f, &rc), Bytes{0x42});
  // Version 0 EOS control item.
  ASSERT_EQ(Decode(Keep({0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1}), &f), 0);
  EXPECT_TRUE(fmt_is_eos(&f));
  NextPayload(&f, &rc);
  EXPECT_EQ(rc, FMT_ERR_SPACE);  // only audio packets carry payloads in version 0
}

TEST(UlmaHelpers, TimeAndRateConversions) {
  frame_s f;
  memset(&f, 0, sizeof(f));
  const struct {
    uint8_t index;
    uint64_t ts_100n;  // of 48 samples
    int rate;
  } rows[] = {{0, 60000, 8000}, {2, 30000, 16000}, {4, 20000, 24000}, {6, 15000, 32000}, {7, 10000, 48000},
              {1, 60000, 0},    {3, 60000, 0},     {5, 60000, 0}};
  for (const auto& r : rows) {
    f.rate_index = r.index;
    // 48 samples at 8 kHz last 6 ms, or 60000 units of 100 ns. Indices 1, 3 and 5 convert as if
    // they were index 0, although fmt_samplerate gives 0 for them.
    EXPECT_EQ(fmt_ts_100n(&f, 48), r.ts_100n) << int(r.index);
    EXPECT_EQ(fmt_samplerate(static_cast<char>(r.index)), r.rate);
    if (r.rate != 0) {
      EXPECT_EQ(fmt_ts_from_100n(static_cast<char>(r.index), static_cast<int64_t>(r.ts_100n)), 48);
    }
  }
  EXPECT_EQ(fmt_ts_from_100n(9, 1250), 1);  // index 8 or more: as index 0
  EXPECT_EQ(fmt_dur_100n(1), 200000u);
  EXPECT_EQ(fmt_dur_100n(2), 400000u);
  EXPECT_EQ(fmt_dur_100n(3), 0u);
  uint8_t packet[2] = {0xFF, 0xFF};
  fmt_set_packettype(5, packet);
  // The low nibble is cleared along with the old type. In a version 2 packet that nibble carries
  // v2_nibble0.
  EXPECT_EQ(packet[0], 0x50);
  fmt_set_packettype(5, nullptr);
  EXPECT_FALSE(fmt_is_audio(nullptr));
  EXPECT_EQ(fmt_payload_cnt(nullptr), 1);
  EXPECT_EQ(fmt_payload(nullptr, nullptr, nullptr), FMT_ERR_SPACE);
}

}  // namespace
}  // namespace zvmorvik
