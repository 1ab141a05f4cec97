// The ULMA audio packet header: a reader for versions 0 to 3 that fills a
// frame_s record, payload iterators over that record, and writers for
// versions 3 and 2 that fill a caller's buffer through an fmt_enc_s state.
// The functions keep no state and allocate nothing; a record or writer state
// belongs to one thread at a time. A decoded record points into the packet
// and a writer state into the caller's buffer: both must outlive it.
// Multi-byte header fields are big-endian.
#pragma once

#include <cstdint>

namespace zvmorvik {

// Packet types (high nibble of byte 0).
enum : uint8_t {
  FMT_PT_AUDIO = 0,
  FMT_PT_CONTROL = 1,
  FMT_PT_FEC = 2,
  FMT_PT_MERGE = 5,
};

// Version 3 header flags.
enum : uint8_t {
  FMT_FLAG_TLV = 0x80,       // option bytes and a TLV area follow
  FMT_FLAG_LEN8 = 0x40,      // payloads carry 8-bit length prefixes
  FMT_FLAG_DURATION = 0x20,  // duration code byte
  FMT_FLAG_FORMAT = 0x10,    // format byte (channels, rate index, codec)
  FMT_FLAG_LEN16 = 0x08,     // payloads carry 16-bit length prefixes
  FMT_FLAG_SEQ = 0x04,       // 16-bit sequence number
  FMT_FLAG_TIMESTAMP = 0x02, // 32-bit timestamp in samples
  FMT_FLAG_OPT = 0x01,       // 32-bit opt_u32
};

// Control item types (packet type 1).
enum : uint32_t { FMT_ITEM_EOS = 1, FMT_ITEM_AUDIO = 2 };

// Codec codes of the format byte.
enum : uint8_t { FMT_CODEC_AAC = 11, FMT_CODEC_OPUS = 14, FMT_CODEC_INVALID = 15 };

// TLV tags.
enum : uint16_t { FMT_TLV_ENERGY = 0x1001, FMT_TLV_ITEMS8 = 0x8002, FMT_TLV_ITEMS16 = 0x8003 };

// Results.
enum : int {
  FMT_OK = 0,
  FMT_ERR_SPACE = -1,    // writer: does not fit; reader: nothing to iterate
  FMT_ERR_FORMAT = -2,   // too short, bad rate index/codec/packet type
  FMT_ERR_VERSION = -3,  // version above 3, bad duration code
  FMT_ERR_ITEM = -4,     // control item length missing or out of range
  FMT_ERR_TLV_ENC = -5,  // writer: a TLV of the header did not fit
  FMT_ERR_TLV = -6,      // reader: malformed TLV area
};

constexpr uint32_t FMT_MAGIC = 0x12345678;

// Sample rate in Hz by rate index (0 = invalid index).
extern const int MOD_TO_SRATE[8];
// Duration code used when a packet has no duration field, by codec code
// (0..14) and rate index (0..7).
extern const uint8_t fmt_def_dur[15][8];
// Option byte whose weight is i + 1 (entry 15 is never selected).
extern const uint8_t padding_option[16];
// Samples per 100 ns by rate index: NUM / DEN.
extern const int64_t TS_FROM_100N_NUM[8];
extern const int64_t TS_FROM_100N_DEN[8];

struct frame_s {
  uint8_t flags;
  uint8_t packet_type;
  uint8_t version;
  uint32_t opt_u32;
  uint32_t timestamp;
  uint8_t v2_nibble0;
  uint8_t v2_nibble1;
  uint8_t channels;
  uint8_t rate_index;
  uint8_t codec;
  uint8_t duration_code;
  uint32_t item_type;
  uint16_t seq;
  uint16_t energy;
  uint8_t item_count;
  uint8_t items8[48];
  uint8_t items16[12];
  uint32_t magic;
  int32_t error;
  const uint8_t* packet;
  int32_t packet_len;
  const uint8_t* payload;
  int32_t payload_len;
  uint32_t item_len;
};

struct fmt_enc_info_s {
  uint32_t size;  // kFmtEncInfoSize
  uint8_t flags;
  uint8_t packet_type;
  uint32_t opt_u32;
  uint32_t timestamp;
  int8_t channels;
  uint8_t rate_index;
  uint8_t codec;
  uint8_t duration_code;
  uint16_t seq;
  uint8_t has_energy;
  uint16_t energy;
  uint8_t item_count;  // at most 6
  uint8_t items8[6 * 8];
  uint16_t items16[6];
  uint8_t reserved[8];
};
constexpr uint32_t kFmtEncInfoSize = 96;
static_assert(sizeof(fmt_enc_info_s) == kFmtEncInfoSize);

struct fmt_enc_s {
  uint32_t magic;
  uint8_t flags;
  uint8_t* buf;
  int32_t capacity;
  uint8_t* cursor;
  int32_t remaining;
  uint32_t len16;
  uint32_t len8;
  int32_t error;
};

// ---- Reading ----

// Clears and fills `frame`. 0 when good (also for a null or empty packet,
// which leaves a cleared record without payload), else the error, which is
// also kept in frame->error and returned by every later fmt_payload.
// Never reads outside [packet, packet + length).
int fmt_decode(const uint8_t* packet, int length, frame_s* frame);
// 0: one payload returned and the cursor moved past it; 1: no further
// payload (the cursor stays on a list terminator); negative: error.
int fmt_payload(frame_s* frame, const uint8_t** payload, int* payload_len);
// Steps over the terminator of a prefixed list: 0, or -2 (rest emptied)
// when it does not fit. The out parameters are left untouched.
int fmt_dec_end(frame_s* frame, const uint8_t** payload, int* payload_len);
// Complete length-prefixed payloads from the cursor on (1 for unprefixed
// framings and for records that are null, not decoded or in error).
int fmt_payload_cnt(const frame_s* frame);
bool fmt_is_audio(const frame_s* frame);
bool fmt_is_fec(const frame_s* frame);
bool fmt_is_merge(const frame_s* frame);
bool fmt_is_eos(const frame_s* frame);
// Samples at the record's rate index to 100 ns units, and back.
uint64_t fmt_ts_100n(const frame_s* frame, uint32_t timestamp);
int64_t fmt_ts_from_100n(char rate_index, int64_t time_100n);
// 1 -> 200000, 2 -> 400000, else 0.
uint32_t fmt_dur_100n(uint8_t duration_code);
int fmt_samplerate(char rate_index);
// Byte 0 = type << 4 (nothing for a null packet).
void fmt_set_packettype(char type, uint8_t* packet);

// ---- Writing, version 3 ----

int fmt_enc_size_v3(const fmt_enc_info_s* info, int payload_count, int payload_bytes);
// Writes the header and its TLVs: 0, or -1 (nothing written, packet length
// 0) when the buffer is null or shorter than the fixed header. TLVs that do
// not fit leave -5 in enc->error.
int fmt_enc_begin_v3(const fmt_enc_info_s* info, uint8_t* buf, int capacity, fmt_enc_s* enc);
// Writes one payload with its prefix: 0, or -1 (also enc->error) when it
// does not fit or its length does not fit the prefix (8-bit prefixes hold
// lengths below 256, 16-bit ones below 65536).
int fmt_enc_payload_v3(fmt_enc_s* enc, const uint8_t* bytes, int length);
// Writes the terminator: enc->error, or -1 when the terminator does not fit
// (packet_len 0); packet_len = capacity - remaining.
int fmt_enc_end_v3(fmt_enc_s* enc, int* packet_len);
int fmt_enc_eos_size_v3(const fmt_enc_info_s* info);
int fmt_enc_eos_v3(const fmt_enc_info_s* info, uint8_t* buf, int capacity, int* packet_len);

// ---- Writing, version 2 (no option bytes, TLVs or sequence field) ----

int fmt_enc_size_v2(const fmt_enc_info_s* info, int payload_count, int payload_bytes);
int fmt_enc_begin_v2(const fmt_enc_info_s* info, uint8_t* buf, int capacity, fmt_enc_s* enc);
int fmt_enc_payload_v2(fmt_enc_s* enc, const uint8_t* bytes, int length);
int fmt_enc_end_v2(fmt_enc_s* enc, int* packet_len);
int fmt_enc_eos_size_v2(const fmt_enc_info_s* info);
int fmt_enc_eos_v2(const fmt_enc_info_s* info, uint8_t* buf, int capacity, int* packet_len);

// ---- TLVs: 0, or -1 (also enc->error) when they do not fit ----

int fmt_enc_tlv8(fmt_enc_s* enc, uint16_t tag, uint8_t value);
int fmt_enc_tlv16(fmt_enc_s* enc, uint16_t tag, uint16_t value);
int fmt_enc_tlv32(fmt_enc_s* enc, uint16_t tag, uint32_t value);
int fmt_enc_tlv64(fmt_enc_s* enc, uint16_t tag, uint64_t value);
// Lengths 0..255 (len8) or 0..65535 (len16).
int fmt_enc_tlv_len8(fmt_enc_s* enc, uint16_t tag, int length, const uint8_t* bytes);
int fmt_enc_tlv_len16(fmt_enc_s* enc, uint16_t tag, int length, const uint8_t* bytes);
// Bytes a TLV of this tag and value length occupies.
int fmt_enc_tlv_required_size(uint16_t tag, int length);

}  // namespace zvmorvik
