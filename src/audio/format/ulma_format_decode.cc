// Reading ULMA packets: every read is checked against the bytes that remain
// in the part of the packet it belongs to (header, TLV area, payload area),
// so no input can make the reader leave [packet, packet + packet_len).
#include <cstring>

#include "audio/format/ulma_format.h"

namespace zvmorvik {

const int MOD_TO_SRATE[8] = {8000, 0, 16000, 0, 24000, 0, 32000, 48000};

// Codec code 9 defaults to 40 ms at every rate, every other codec to 20 ms.
const uint8_t fmt_def_dur[15][8] = {
    {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1},
    {2, 2, 2, 2, 2, 2, 2, 2}, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1},
};

const uint8_t padding_option[16] = {0x10, 0x04, 0x14, 0x01, 0x11, 0x05, 0x15, 0x03,
                                    0x13, 0x07, 0x17, 0x0F, 0x1F, 0x3F, 0x7F, 0x00};

// Time is in units of 100 ns, so one sample lasts 1250 units at 8000 Hz and 625 / 3 at 48000 Hz.
// Indexes without a rate hold 1 / 1.
const int64_t TS_FROM_100N_NUM[8] = {1, 1, 1, 1, 3, 1, 2, 3};
const int64_t TS_FROM_100N_DEN[8] = {1250, 1, 625, 1, 1250, 1, 625, 625};

namespace {

// Upper bound on the walk. TLVs beyond it are left unread without an error, and DecodeV3 still
// steps over the whole area by its size.
constexpr int kMaxTlvs = 256;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t Be32(const uint8_t* p) {
  // Widened before the shift, since a first byte of 0x80 or more would not fit a signed int after
  // << 24.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Bytes counted by one option byte: bits 6..4 weigh 1, bits 3..2 weigh 2,
// bits 1..0 weigh 4.
int OptionWeight(uint8_t b) {
  // Bit 7 carries no weight; DecodeV3 takes it as the sign that another option byte follows. 0x15
  // has one bit of each weight: 1 + 2 + 4 = 7.
  return ((b >> 6) & 1) + ((b >> 5) & 1) + ((b >> 4) & 1) + 2 * (((b >> 3) & 1) + ((b >> 2) & 1)) +
         4 * (((b >> 1) & 1) + (b & 1));
}

// Sizes of the version 3 fixed fields that the flags announce.
int FixedSizeV3(uint8_t flags) {
  return ((flags & FMT_FLAG_DURATION) ? 1 : 0) + ((flags & FMT_FLAG_FORMAT) ? 1 : 0) +
         ((flags & FMT_FLAG_SEQ) ? 2 : 0) + ((flags & FMT_FLAG_TIMESTAMP) ? 4 : 0) +
         ((flags & FMT_FLAG_OPT) ? 4 : 0);
}

void ReadFormat(uint8_t b, frame_s* f) {
  f->channels = (b & 0x80) ? 2 : 1;
  f->rate_index = (b >> 4) & 7;
  f->codec = b & 15;
}

int Fail(frame_s* f, int code) {
  f->error = code;
  return code;
}

// Walks the T bytes of a version 3 TLV area. Each TLV's full size is checked
// against the bytes left in the area before its value is read.
void WalkTlvs(const uint8_t* p, int remaining, frame_s* f) {
  for (int n = 0; n < kMaxTlvs; ++n) {
    // Two tag bytes and at least one more are needed. This also catches one or two stray bytes
    // after the last TLV.
    if (remaining <= 2) {
      f->error = FMT_ERR_TLV;
      return;
    }
    const uint16_t tag = Be16(p);
    const int code = (tag >> 12) & 3;
    int size = 0;
    if (tag == FMT_TLV_ENERGY) {
      size = 4;
    } else if ((tag & 0x8000) == 0) {
      size = code + 3;
    } else if (code == 0) {
      size = 3 + p[2];  // remaining >= 3 here
    } else {
      if (remaining < 4) {
        f->error = FMT_ERR_TLV;
        return;
      }
      size = 4 + Be16(p + 2);
    }
    if (size > remaining) {
      f->error = FMT_ERR_TLV;
      return;
    }
    if (tag == FMT_TLV_ENERGY) {
      f->energy = Be16(p + 2);
    } else if (tag == FMT_TLV_ITEMS16) {
      const int len = p[2];
      // The upper bound is the size of items16; a length that fails the test skips the TLV without
      // an error. The bytes stay in packet order.
      if (len >= 1 && len <= 12 && len % 2 == 0) memcpy(f->items16, p + 3, static_cast<size_t>(len));
    } else if (tag == FMT_TLV_ITEMS8) {
      const int len = p[2];
      if (len >= 1 && len <= 48 && len % 8 == 0) {
        memcpy(f->items8, p + 3, static_cast<size_t>(len));
        f->item_count = static_cast<uint8_t>(len / 8);
      }
    }
    p += size;
    remaining -= size;
    if (remaining == 0) return;
  }
}

// Reads the first control item's type behind a prefix of `width` bytes (0:
// the whole payload area is the item).
int ReadFirstItem(frame_s* f, int width) {
  // The item is only peeked at: the payload cursor stays put, so fmt_payload later returns the
  // same item, type word included. With a 2-byte prefix, 00 04 00 00 00 01 is an item of length 4
  // and type 1.
  const uint8_t* p = f->payload;
  const int left = f->payload_len;
  if (left < width) return Fail(f, FMT_ERR_ITEM);
  int64_t item_len = left;
  if (width == 2) item_len = Be16(p);
  if (width == 1) item_len = p[0];
  if (item_len < 4 || item_len > left - width) return Fail(f, FMT_ERR_ITEM);
  f->item_type = Be32(p + width);
  return f->error;
}

// Option bytes follow the flags, then come the fixed fields, the TLV area and the payload. Sizes
// are checked up front, so the field reads further down need no checks of their own.
int DecodeV3(const uint8_t* p, int len, frame_s* f) {
  f->flags = p[2];
  const uint8_t flags = f->flags;
  const int fixed = FixedSizeV3(flags);
  if (len < 3 + fixed) return Fail(f, FMT_ERR_FORMAT);
  int pos = 3;
  int tlv_size = 0;
  if (flags & FMT_FLAG_TLV) {
    for (;;) {
      if (pos >= len) return Fail(f, FMT_ERR_FORMAT);
      const uint8_t b = p[pos++];
      // The length of the TLV area is the sum of the weights: 0x94 then 0x01 means 3 + 4 = 7
      // bytes.
      tlv_size += OptionWeight(b);
      if ((b & 0x80) == 0) break;
    }
    if (len - pos < fixed + tlv_size) return Fail(f, FMT_ERR_FORMAT);
  }
  bool has_duration = false;
  if (flags & FMT_FLAG_DURATION) {
    f->duration_code = p[pos++];
    if (f->duration_code == 0 || f->duration_code > 5) return Fail(f, FMT_ERR_VERSION);
    has_duration = true;
  }
  f->channels = 1;
  if (flags & FMT_FLAG_FORMAT) {
    ReadFormat(p[pos++], f);
    if (MOD_TO_SRATE[f->rate_index] == 0 || f->codec == FMT_CODEC_INVALID) {
      return Fail(f, FMT_ERR_FORMAT);
    }
  }
  // Without a format byte, codec and rate index are still 0 from fmt_decode, and codec 15 was
  // refused above, so the lookup stays within the table.
  if (!has_duration) f->duration_code = fmt_def_dur[f->codec][f->rate_index];
  // All ones stands for an absent field; only the flags tell it from a transmitted 0xFFFF.
  f->seq = 0xFFFF;
  if (flags & FMT_FLAG_SEQ) {
    f->seq = Be16(p + pos);
    pos += 2;
  }
  if (flags & FMT_FLAG_TIMESTAMP) {
    f->timestamp = Be32(p + pos);
    pos += 4;
  }
  f->opt_u32 = 0xFFFFFFFF;
  if (flags & FMT_FLAG_OPT) {
    f->opt_u32 = Be32(p + pos);
    pos += 4;
  }
  // A malformed area sets the error but does not stop decoding, since the option bytes already fix
  // where the payload begins. The error is returned at the end unless a later failure replaces it.
  if ((flags & FMT_FLAG_TLV) && tlv_size >= 1) WalkTlvs(p + pos, tlv_size, f);
  pos += tlv_size;
  f->payload = p + pos;
  f->payload_len = len - pos;  // never negative: checked above
  switch (f->packet_type) {
    case 0:
    case 2:
    case 3:
    case 4:
    case 5:
      return f->error;
    case 1:
      return ReadFirstItem(f, (flags & FMT_FLAG_LEN16) ? 2 : (flags & FMT_FLAG_LEN8) ? 1 : 0);
    default:
      return Fail(f, FMT_ERR_FORMAT);
  }
}

// Version 2 has its own flag bits, not FMT_FLAG_*: 0x80 announces opt_u32, 0x10 a timestamp that
// 0x08 widens from 2 to 4 bytes, 0x04 the format byte and 0x02 the duration. The packet stores the
// fields in that order, so the reads must keep it.
int DecodeV2(const uint8_t* p, int len, frame_s* f) {
  f->v2_nibble0 = p[0] & 15;
  f->v2_nibble1 = p[1] >> 4;
  f->flags = p[2];
  const uint8_t flags = f->flags;
  const int ts_size = (flags & 0x08) ? 4 : 2;
  const int need = 3 + ((flags & 0x80) ? 4 : 0) + ((flags & 0x10) ? ts_size : 0) +
                   ((flags & 0x04) ? 1 : 0) + ((flags & 0x02) ? 1 : 0);
  if (len < need) return Fail(f, FMT_ERR_FORMAT);
  int pos = 3;
  if (flags & 0x80) {
    f->opt_u32 = Be32(p + pos);
    pos += 4;
  }
  if (flags & 0x10) {
    f->timestamp = ts_size == 4 ? Be32(p + pos) : Be16(p + pos);
    pos += ts_size;
  }
  f->channels = 1;
  if (flags & 0x04) ReadFormat(p[pos++], f);
  if (flags & 0x02) {
    f->duration_code = p[pos++];
  } else {
    // Version 2 does not refuse codec 15, for which the table has no row, so row 0 is used.
    const uint8_t codec = f->codec == FMT_CODEC_INVALID ? 0 : f->codec;
    f->duration_code = fmt_def_dur[codec][f->rate_index];
  }
  f->payload = p + pos;
  f->payload_len = len - pos;
  if (f->packet_type == 0) return f->error;
  if (f->packet_type == 1) {
    const int width = (flags & 0x40) ? ((flags & 0x20) ? 2 : 1) : 0;
    return ReadFirstItem(f, width);
  }
  return Fail(f, FMT_ERR_FORMAT);
}

int DecodeV01(const uint8_t* p, int len, frame_s* f) {
  const bool v1 = f->version == 1;
  const int fixed = v1 ? 10 : 8;
  if (len < fixed) return Fail(f, FMT_ERR_FORMAT);
  if (v1) {
    f->opt_u32 = Be32(p + 2);
    f->timestamp = Be32(p + 6);
  } else {
    f->opt_u32 = Be16(p + 2);
    f->timestamp = Be32(p + 4);
  }
  f->channels = 1;
  f->rate_index = 0;
  f->codec = 0;
  f->duration_code = 1;
  f->flags = 0x9E;
  f->payload = p + fixed;
  f->payload_len = len - fixed;
  if (f->packet_type == 0) return f->error;
  if (f->packet_type != 1) return Fail(f, FMT_ERR_FORMAT);
  if (len - fixed < 8) return Fail(f, FMT_ERR_ITEM);
  // The item length counts the type word. In a version 1 packet of 30 bytes max_len is 30 - 14 =
  // 16; an item length of 12 puts the payload at offset 18 with 8 bytes, and anything after the
  // item is dropped.
  const uint32_t item_len = Be32(p + fixed);
  const int64_t max_len = static_cast<int64_t>(len) - (fixed + 4);
  if (item_len < 4 || static_cast<int64_t>(item_len) > max_len) return Fail(f, FMT_ERR_ITEM);
  f->item_len = item_len;
  f->item_type = Be32(p + fixed + 4);
  f->payload = p + fixed + 8;
  f->payload_len = static_cast<int32_t>(item_len) - 4;
  return f->error;
}

// The magic is set before the packet is checked, so a record whose decoding failed passes too and
// its own error can be reported.
bool Decoded(const frame_s* f) { return f != nullptr && f->magic == FMT_MAGIC; }

// Prefix width of the record's payload list: 2, 1, or 0 (one unframed
// payload), by version.
int PrefixWidth(const frame_s* f) {
  // Must agree with the widths that DecodeV3 and DecodeV2 pass to ReadFirstItem. In version 2, bit
  // 0x20 counts only together with 0x40.
  if (f->version == 3) return (f->flags & FMT_FLAG_LEN16) ? 2 : (f->flags & FMT_FLAG_LEN8) ? 1 : 0;
  if (f->version == 2) return (f->flags & 0x40) ? ((f->flags & 0x20) ? 2 : 1) : 0;
  return 0;
}

void EmptyRest(frame_s* f) {
  if (f->payload != nullptr) f->payload += f->payload_len;
  f->payload_len = 0;
}

// A broken prefix is reported once: it is not kept in the record, and the emptied rest makes the
// next call return 1. With 8-bit prefixes, 03 a b c 00 yields one payload of 3 bytes, then 1 on
// each further call.
int NextPrefixed(frame_s* f, const uint8_t** out, int* out_len) {
  if (f->payload_len <= 0) return 1;
  const int width = PrefixWidth(f);
  if (width == 0) {
    *out = f->payload;
    *out_len = f->payload_len;
    EmptyRest(f);
    return 0;
  }
  if (f->payload_len < width) {
    EmptyRest(f);
    return FMT_ERR_FORMAT;
  }
  const int size = width == 2 ? Be16(f->payload) : f->payload[0];
  if (size == 0) return 1;  // terminator: the cursor stays on it
  if (size > f->payload_len - width) {
    EmptyRest(f);
    return FMT_ERR_FORMAT;
  }
  *out = f->payload + width;
  *out_len = size;
  f->payload += width + size;
  f->payload_len -= width + size;
  return 0;
}

// Type 0 is one unframed payload; a control item holds a list of payloads with 32-bit lengths,
// ended by a zero length or by the end of the item.
int NextV1(frame_s* f, const uint8_t** out, int* out_len) {
  if (f->packet_type == 0) {
    if (f->payload_len <= 0) return 1;
    *out = f->payload;
    *out_len = f->payload_len;
    EmptyRest(f);
    return 0;
  }
  if (f->packet_type != 1 && f->item_type != FMT_ITEM_AUDIO) return FMT_ERR_SPACE;
  if (f->payload_len < 4) return f->payload_len <= 0 ? 1 : FMT_ERR_ITEM;
  const uint32_t size = Be32(f->payload);
  if (size < 1) return 1;
  if (static_cast<int64_t>(size) > f->payload_len - 4) {
    f->error = FMT_ERR_ITEM;
    EmptyRest(f);
    return 0;
  }
  *out = f->payload + 4;
  *out_len = static_cast<int>(size);
  f->payload += 4 + size;
  f->payload_len -= static_cast<int32_t>(4 + size);
  return 0;
}

}  // namespace

int fmt_decode(const uint8_t* packet, int length, frame_s* frame) {
  if (frame == nullptr) return FMT_ERR_FORMAT;
  // The cleared fields double as defaults: the version readers rely on codec, rate index and error
  // starting at 0.
  memset(frame, 0, sizeof(*frame));
  frame->magic = FMT_MAGIC;
  if (packet == nullptr || length == 0) return 0;
  if (length < 0) return Fail(frame, FMT_ERR_FORMAT);
  frame->packet = packet;
  frame->packet_len = length;
  if (length < 3) return Fail(frame, FMT_ERR_FORMAT);
  frame->packet_type = packet[0] >> 4;
  frame->version = packet[1] & 15;
  if (frame->version > 3) return Fail(frame, FMT_ERR_VERSION);
  if (frame->version == 3) return DecodeV3(packet, length, frame);
  if (frame->version == 2) return DecodeV2(packet, length, frame);
  return DecodeV01(packet, length, frame);
}

int fmt_payload(frame_s* frame, const uint8_t** payload, int* payload_len) {
  const uint8_t* unused_ptr = nullptr;
  int unused_len = 0;
  if (payload == nullptr) payload = &unused_ptr;
  if (payload_len == nullptr) payload_len = &unused_len;
  *payload = nullptr;
  *payload_len = 0;
  if (!Decoded(frame)) return FMT_ERR_SPACE;
  if (frame->error != 0) return frame->error;
  switch (frame->version) {
    case 3:
    case 2:
      return NextPrefixed(frame, payload, payload_len);
    case 1:
      return NextV1(frame, payload, payload_len);
    default:
      if (frame->packet_type != 0) return FMT_ERR_SPACE;
      if (frame->payload_len <= 0) return 1;
      *payload = frame->payload;
      *payload_len = frame->payload_len;
      EmptyRest(frame);
      return 0;
  }
}

int fmt_dec_end(frame_s* frame, const uint8_t** /*payload*/, int* /*payload_len*/) {
  if (!Decoded(frame)) return FMT_ERR_SPACE;
  const int width = (frame->flags & FMT_FLAG_LEN16) ? 2 : (frame->flags & FMT_FLAG_LEN8) ? 1 : 0;
  if (width == 0) return 0;
  if (frame->payload_len < width) {
    EmptyRest(frame);
    return FMT_ERR_FORMAT;
  }
  frame->payload += width;
  frame->payload_len -= width;
  return 0;
}

// Repeats the walk of fmt_payload on a local cursor, so the record does not change. A truncated
// last payload just ends the count.
int fmt_payload_cnt(const frame_s* frame) {
  if (!Decoded(frame) || frame->error != 0) return 1;
  int width = PrefixWidth(frame);
  if (frame->version == 1 && (frame->packet_type == 1 || frame->item_type == FMT_ITEM_AUDIO)) {
    width = 4;
  }
  if (width == 0) return 1;
  const uint8_t* p = frame->payload;
  int64_t left = frame->payload_len;
  if (left < width) return 0;
  int count = 0;
  while (left >= width) {
    const int64_t size = width == 4 ? Be32(p) : width == 2 ? Be16(p) : p[0];
    if (size == 0 || size > left - width) break;
    ++count;
    p += width + size;
    left -= width + size;
  }
  return count;
}

// Looks at the type fields alone, not at the error, so check the result of fmt_decode first. A
// cleared record has type 0 and counts as audio.
bool fmt_is_audio(const frame_s* frame) {
  if (frame == nullptr) return false;
  return frame->packet_type == FMT_PT_AUDIO || frame->packet_type == FMT_PT_MERGE ||
         (frame->packet_type == FMT_PT_CONTROL && frame->item_type == FMT_ITEM_AUDIO);
}

bool fmt_is_fec(const frame_s* frame) { return frame != nullptr && frame->packet_type == FMT_PT_FEC; }

bool fmt_is_merge(const frame_s* frame) {
  return frame != nullptr && frame->packet_type == FMT_PT_MERGE;
}

bool fmt_is_eos(const frame_s* frame) {
  return frame != nullptr && frame->packet_type == FMT_PT_CONTROL && frame->item_type == FMT_ITEM_EOS;
}

// Multiplying in 64 bits before dividing keeps the rounding loss below one unit: at 48000 Hz, 960
// samples give 960 * 625 / 3 = 200000, which is 20 ms. A null frame and indexes without a rate use
// the 8000 Hz factor.
uint64_t fmt_ts_100n(const frame_s* frame, uint32_t timestamp) {
  const uint64_t t = timestamp;
  switch (frame != nullptr ? frame->rate_index : 0) {
    case 2:
      return t * 625;
    case 4:
      return t * 1250 / 3;
    case 6:
      return t * 625 / 2;
    case 7:
      return t * 625 / 3;
    default:
      return t * 1250;
  }
}

int64_t fmt_ts_from_100n(char rate_index, int64_t time_100n) {
  unsigned i = static_cast<unsigned char>(rate_index);
  // Out of range means index 0 here, while fmt_samplerate keeps the low three bits.
  if (i >= 8) i = 0;
  if (i < 4) return time_100n / TS_FROM_100N_DEN[i];
  // 128-bit product: no overflow for any 64-bit time.
  const __int128 product = static_cast<__int128>(TS_FROM_100N_NUM[i]) * time_100n;
  // Rounds toward zero, so a round trip can lose a sample: at 48000 Hz one sample is 208 units,
  // and 208 * 3 / 625 is 0.
  return static_cast<int64_t>(product / TS_FROM_100N_DEN[i]);
}

// Codes 3 to 5 pass DecodeV3 but have no length here, so callers must be ready for 0.
uint32_t fmt_dur_100n(uint8_t duration_code) {
  if (duration_code == 1) return 200000;
  if (duration_code == 2) return 400000;
  return 0;
}

int fmt_samplerate(char rate_index) { return MOD_TO_SRATE[static_cast<unsigned char>(rate_index) & 7]; }

void fmt_set_packettype(char type, uint8_t* packet) {
  if (packet == nullptr) return;
  // The whole byte is replaced, including the low nibble, which DecodeV2 reads as v2_nibble0.
  packet[0] = static_cast<uint8_t>(static_cast<unsigned char>(type) << 4);
}

}  // namespace zvmorvik
