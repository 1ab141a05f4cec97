// Writing ULMA packets (version 3 as the engine sends them, and version 2).
// Every write is checked against the bytes left in the caller's buffer.
#include <cstring>

#include "audio/format/ulma_format.h"

namespace zvmorvik {
namespace {

// A full list therefore takes 8 * 6 = 48 value bytes, well within the one-byte length that
// fmt_enc_tlv_len8 writes, and it sizes the stack array in fmt_enc_begin_v3.
constexpr int kMaxItems = 6;

// Most significant byte first, stored byte by byte, so host byte order and the alignment of p do
// not matter: 0x1234 becomes 0x12, 0x34.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The magic is set by StartState, so a state that no begin call has prepared is turned away before
// its cursor is used.
bool Valid(const fmt_enc_s* enc) { return enc != nullptr && enc->magic == FMT_MAGIC; }

// Reserves `size` bytes behind the cursor; null (and error -1) when they do
// not fit.
uint8_t* Take(fmt_enc_s* enc, int size) {
  // A refused request leaves cursor and remaining as they were, so a smaller write may still
  // succeed later. The error stays set, though, and EncEnd returns it.
  if (size < 0 || size > enc->remaining) {
    enc->error = FMT_ERR_SPACE;
    return nullptr;
  }
  uint8_t* p = enc->cursor;
  enc->cursor += size;
  enc->remaining -= size;
  return p;
}

// List items that a description may carry (more than the six that the TLV
// value holds are refused).
int ItemCount(const fmt_enc_info_s* info) {
  return info->item_count <= kMaxItems ? info->item_count : 0;
}

bool WritesItems16(const fmt_enc_info_s* info) {
  // The first entry alone decides: when items16[0] is 0 the whole 16-bit list is left out,
  // whatever the other entries hold.
  return ItemCount(info) > 0 && info->items16[0] != 0;
}

// Size T of the version 3 TLV area.
int TlvAreaSize(const fmt_enc_info_s* info) {
  // Must count exactly what fmt_enc_begin_v3 writes, since the option bytes announce this size.
  // Energy takes 4 bytes, and each list takes a 2-byte tag, a 1-byte length and its values. With
  // energy, two items and a 16-bit list: 4 + 19 + 7 = 30.
  const int n = ItemCount(info);
  int t = info->has_energy ? 4 : 0;
  if (n > 0) {
    t += 8 * n + 3;
    if (WritesItems16(info)) t += 2 * n + 3;
  }
  return t;
}

// Rounds up to one option byte per 15 bytes of TLV area: 0 gives 0, 15 gives 1, 16 gives 2, 30
// gives 2.
int OptionBytes(int tlv_size) { return (tlv_size + 14) / 15; }

int FixedSizeV3(uint8_t flags) {
  return ((flags & FMT_FLAG_DURATION) ? 1 : 0) + ((flags & FMT_FLAG_FORMAT) ? 1 : 0) +
         ((flags & FMT_FLAG_SEQ) ? 2 : 0) + ((flags & FMT_FLAG_TIMESTAMP) ? 4 : 0) +
         ((flags & FMT_FLAG_OPT) ? 4 : 0);
}

// Bit 0x10 adds the timestamp and 0x08 only widens it from 2 to 4 bytes; 0x08 without 0x10 adds
// nothing.
int FixedSizeV2(uint8_t flags) {
  return ((flags & 0x80) ? 4 : 0) + ((flags & 0x10) ? ((flags & 0x08) ? 4 : 2) : 0) +
         ((flags & 0x04) ? 1 : 0) + ((flags & 0x02) ? 1 : 0);
}

// Top bit for two or more channels, three bits of rate index, four bits of codec; higher bits of
// the latter two are cut off. Two channels, rate index 3 and codec 4 give 0xB4.
uint8_t FormatByte(const fmt_enc_info_s* info) {
  return static_cast<uint8_t>((info->channels >= 2 ? 0x80 : 0) | ((info->rate_index & 7) << 4) |
                              (info->codec & 15));
}

// Prefix bytes of a list of `count` payloads (count prefixes and one
// terminator), with the quirk that an unframed list of several payloads is
// sized as if 16-bit prefixed.
int PrefixBytes(int width, int count) {
  if (width == 0 && count > 1) width = 2;
  // A count of 0 is sized like one payload. Three payloads with 16-bit prefixes need 2 * 4 = 8
  // bytes.
  return width * (count <= 1 ? 2 : count + 1);
}

// Establishes that cursor - buf equals capacity - remaining, which EncEnd relies on for the packet
// length. Code that moves the cursor must change remaining by the same amount.
void StartState(uint8_t flags, uint8_t* buf, int capacity, fmt_enc_s* enc) {
  enc->magic = FMT_MAGIC;
  enc->flags = flags;
  enc->buf = buf;
  enc->capacity = capacity;
  enc->cursor = buf;
  enc->remaining = capacity;
  enc->len16 = 0;
  enc->len8 = 0;
  enc->error = 0;
}

// A state that writes nothing and reports length 0.
int RefuseState(fmt_enc_s* enc, uint8_t* buf) {
  // With zero capacity and both prefix flags clear, a later EncEnd adds no terminator, reports
  // length 0 and returns the error set below.
  StartState(0, buf, 0, enc);
  enc->error = FMT_ERR_SPACE;
  return FMT_ERR_SPACE;
}

int EncPayload(fmt_enc_s* enc, const uint8_t* bytes, int length) {
  if (!Valid(enc)) return FMT_ERR_SPACE;
  // The 16-bit prefix wins if both flags are set. Without either, payloads are copied with no
  // length in front.
  const int width = enc->len16 ? 2 : enc->len8 ? 1 : 0;
  const int limit = width == 2 ? 0xFFFF : width == 1 ? 0xFF : 0x7FFFFFFF;
  // Subtracting width from remaining, rather than adding it to length, keeps a length near the int
  // maximum from overflowing. Once this passes, Take below cannot return null.
  if (length < 0 || length > limit || (bytes == nullptr && length > 0) ||
      length > enc->remaining - width) {
    enc->error = FMT_ERR_SPACE;
    return FMT_ERR_SPACE;
  }
  uint8_t* p = Take(enc, width + length);
  if (width == 2) Put16(p, static_cast<uint16_t>(length));
  if (width == 1) p[0] = static_cast<uint8_t>(length);
  // The length test keeps memcpy from being handed a null pointer for an empty payload.
  if (length > 0) memcpy(p + width, bytes, static_cast<size_t>(length));
  return 0;
}

int EncEnd(fmt_enc_s* enc, int* packet_len) {
  int unused = 0;
  if (packet_len == nullptr) packet_len = &unused;
  *packet_len = 0;
  if (!Valid(enc)) return FMT_ERR_SPACE;
  const int width = enc->len16 ? 2 : enc->len8 ? 1 : 0;
  // No room for the terminator: the reported length stays 0 and the cursor does not move.
  if (width > enc->remaining) return FMT_ERR_SPACE;
  uint8_t* p = enc->cursor;
  memset(p, 0, static_cast<size_t>(width));
  enc->cursor += width;
  enc->remaining -= width;
  *packet_len = enc->capacity - enc->remaining;
  // Returns an error left by an earlier step even though the terminator was written and the length
  // filled in, so callers must check the result and not just the length.
  return enc->error;
}

// One control item holding the 32-bit value 1, then the terminator.
int EncEosBody(fmt_enc_s* enc, int* packet_len) {
  const uint8_t item[4] = {0, 0, 0, 1};
  const int width = enc->len16 ? 2 : enc->len8 ? 1 : 0;
  // Prefix, item and terminator are checked together, so a short buffer does not end up with an
  // item but no terminator. With 16-bit prefixes that is 2 + 4 + 2 = 8 bytes.
  if (width + 4 + width > enc->remaining) {
    if (packet_len != nullptr) *packet_len = 0;
    return FMT_ERR_SPACE;
  }
  EncPayload(enc, item, 4);
  return EncEnd(enc, packet_len);
}

}  // namespace

int fmt_enc_tlv_required_size(uint16_t tag, int length) {
  const int code = (tag >> 12) & 3;
  if ((tag & 0x8000) == 0) return code + 3;
  // Matches the two length-prefixed writers: tag plus one length byte, or tag plus two.
  return code == 0 ? length + 3 : length + 4;
}

int fmt_enc_tlv8(fmt_enc_s* enc, uint16_t tag, uint8_t value) {
  if (!Valid(enc)) return FMT_ERR_SPACE;
  uint8_t* p = Take(enc, 3);
  if (p == nullptr) return FMT_ERR_SPACE;
  Put16(p, tag);
  p[2] = value;
  return 0;
}

int fmt_enc_tlv16(fmt_enc_s* enc, uint16_t tag, uint16_t value) {
  if (!Valid(enc)) return FMT_ERR_SPACE;
  uint8_t* p = Take(enc, 4);
  if (p == nullptr) return FMT_ERR_SPACE;
  Put16(p, tag);
  Put16(p + 2, value);
  return 0;
}

int fmt_enc_tlv32(fmt_enc_s* enc, uint16_t tag, uint32_t value) {
  if (!Valid(enc)) return FMT_ERR_SPACE;
  uint8_t* p = Take(enc, 6);
  if (p == nullptr) return FMT_ERR_SPACE;
  Put16(p, tag);
  Put32(p + 2, value);
  return 0;
}

int fmt_enc_tlv64(fmt_enc_s* enc, uint16_t tag, uint64_t value) {
  if (!Valid(enc)) return FMT_ERR_SPACE;
  uint8_t* p = Take(enc, 10);
  if (p == nullptr) return FMT_ERR_SPACE;
  Put16(p, tag);
  Put32(p + 2, static_cast<uint32_t>(value >> 32));
  Put32(p + 6, static_cast<uint32_t>(value));
  return 0;
}

int fmt_enc_tlv_len8(fmt_enc_s* enc, uint16_t tag, int length, const uint8_t* bytes) {
  if (!Valid(enc)) return FMT_ERR_SPACE;
  // Checked before Take, so a length that one byte cannot hold, such as 256, leaves the cursor
  // alone and only records the error.
  if (length < 0 || length > 0xFF || (bytes == nullptr && length > 0)) {
    enc->error = FMT_ERR_SPACE;
    return FMT_ERR_SPACE;
  }
  uint8_t* p = Take(enc, 3 + length);
  if (p == nullptr) return FMT_ERR_SPACE;
  Put16(p, tag);
  p[2] = static_cast<uint8_t>(length);
  if (length > 0) memcpy(p + 3, bytes, static_cast<size_t>(length));
  return 0;
}

int fmt_enc_tlv_len16(fmt_enc_s* enc, uint16_t tag, int length, const uint8_t* bytes) {
  if (!Valid(enc)) return FMT_ERR_SPACE;
  if (length < 0 || length > 0xFFFF || (bytes == nullptr && length > 0)) {
    enc->error = FMT_ERR_SPACE;
    return FMT_ERR_SPACE;
  }
  uint8_t* p = Take(enc, 4 + length);
  if (p == nullptr) return FMT_ERR_SPACE;
  Put16(p, tag);
  Put16(p + 2, static_cast<uint16_t>(length));
  if (length > 0) memcpy(p + 4, bytes, static_cast<size_t>(length));
  return 0;
}

// ---- Version 3 ----

int fmt_enc_size_v3(const fmt_enc_info_s* info, int payload_count, int payload_bytes) {
  if (info == nullptr) return 0;
  int size = 3 + FixedSizeV3(info->flags);
  if (info->flags & FMT_FLAG_TLV) {
    // An empty area adds nothing here, in step with fmt_enc_begin_v3, which then clears the TLV
    // flag in the header.
    const int t = TlvAreaSize(info);
    size += t + OptionBytes(t);
  }
  const int width =
      (info->flags & FMT_FLAG_LEN16) ? 2 : (info->flags & FMT_FLAG_LEN8) ? 1 : 0;
  return size + payload_bytes + PrefixBytes(width, payload_count);
}

int fmt_enc_begin_v3(const fmt_enc_info_s* info, uint8_t* buf, int capacity, fmt_enc_s* enc) {
  if (enc == nullptr) return FMT_ERR_SPACE;
  if (info == nullptr || buf == nullptr) return RefuseState(enc, buf);
  uint8_t flags = info->flags;
  const int tlv_size = (flags & FMT_FLAG_TLV) ? TlvAreaSize(info) : 0;
  if (tlv_size == 0) flags &= static_cast<uint8_t>(~FMT_FLAG_TLV);
  const int options = OptionBytes(tlv_size);
  // Covers the header, option bytes and fixed fields, which is why the Take results up to the TLV
  // area are used without a null check. The TLV area itself is not counted; its writers check
  // their own space.
  if (capacity < 3 + options + FixedSizeV3(flags)) return RefuseState(enc, buf);

  StartState(info->flags, buf, capacity, enc);
  uint8_t* p = Take(enc, 3);
  p[0] = static_cast<uint8_t>(info->packet_type << 4);
  p[1] = 3;
  p[2] = flags;
  if (flags & FMT_FLAG_TLV) {
    p = Take(enc, options);
    for (int i = 0; i < options - 1; ++i) p[i] = 0xFF;
    // The last option byte is picked by the 1 to 15 bytes left after the full groups, so the index
    // runs from 0 to 14. For an area of 70 bytes there are five options and the index is 70 - 60 -
    // 1 = 9.
    p[options - 1] = padding_option[tlv_size - 15 * (options - 1) - 1];
  }
  if (flags & FMT_FLAG_DURATION) *Take(enc, 1) = info->duration_code;
  if (flags & FMT_FLAG_FORMAT) *Take(enc, 1) = FormatByte(info);
  if (flags & FMT_FLAG_SEQ) Put16(Take(enc, 2), info->seq);
  if (flags & FMT_FLAG_TIMESTAMP) Put32(Take(enc, 4), info->timestamp);
  if (flags & FMT_FLAG_OPT) Put32(Take(enc, 4), info->opt_u32);
  enc->len16 = (flags & FMT_FLAG_LEN16) ? 1 : 0;
  enc->len8 = (flags & FMT_FLAG_LEN8) ? 1 : 0;

  // Recorded in the state while this function still returns 0; the caller sees it from
  // fmt_enc_end_v3.
  if (info->item_count > kMaxItems) enc->error = FMT_ERR_TLV_ENC;
  if (tlv_size >= 1) {
    const int n = ItemCount(info);
    bool ok = true;
    if (info->has_energy) ok = fmt_enc_tlv16(enc, FMT_TLV_ENERGY, info->energy) == 0 && ok;
    if (n > 0) ok = fmt_enc_tlv_len8(enc, FMT_TLV_ITEMS8, 8 * n, info->items8) == 0 && ok;
    if (WritesItems16(info)) {
      uint8_t items16[2 * kMaxItems];
      for (int i = 0; i < n; ++i) Put16(items16 + 2 * i, info->items16[i]);
      ok = fmt_enc_tlv_len8(enc, FMT_TLV_ITEMS16, 2 * n, items16) == 0 && ok;
    }
    if (!ok) enc->error = FMT_ERR_TLV_ENC;
  }
  return 0;
}

int fmt_enc_payload_v3(fmt_enc_s* enc, const uint8_t* bytes, int length) {
  return EncPayload(enc, bytes, length);
}

int fmt_enc_end_v3(fmt_enc_s* enc, int* packet_len) { return EncEnd(enc, packet_len); }

int fmt_enc_eos_size_v3(const fmt_enc_info_s* info) { return fmt_enc_size_v3(info, 1, 4); }

int fmt_enc_eos_v3(const fmt_enc_info_s* info, uint8_t* buf, int capacity, int* packet_len) {
  if (packet_len != nullptr) *packet_len = 0;
  if (info == nullptr) return FMT_ERR_SPACE;
  // Works on a copy so the caller's description keeps its packet type. The flags stay the same,
  // which lets fmt_enc_eos_size_v3 size the packet from the original.
  fmt_enc_info_s eos = *info;
  eos.packet_type = FMT_PT_CONTROL;
  fmt_enc_s enc;
  if (fmt_enc_begin_v3(&eos, buf, capacity, &enc) != 0) return FMT_ERR_SPACE;
  return EncEosBody(&enc, packet_len);
}

// ---- Version 2 ----

int fmt_enc_size_v2(const fmt_enc_info_s* info, int payload_count, int payload_bytes) {
  if (info == nullptr) return 0;
  const int width = (info->flags & 0x40) ? ((info->flags & 0x20) ? 2 : 1) : 0;
  return 3 + FixedSizeV2(info->flags) + payload_bytes + PrefixBytes(width, payload_count);
}

int fmt_enc_begin_v2(const fmt_enc_info_s* info, uint8_t* buf, int capacity, fmt_enc_s* enc) {
  if (enc == nullptr) return FMT_ERR_SPACE;
  if (info == nullptr || buf == nullptr) return RefuseState(enc, buf);
  const uint8_t flags = info->flags;
  if (capacity < 3 + FixedSizeV2(flags)) return RefuseState(enc, buf);
  StartState(flags, buf, capacity, enc);
  uint8_t* p = Take(enc, 3);
  p[0] = static_cast<uint8_t>(info->packet_type << 4);
  p[1] = 2;
  p[2] = flags;
  // The field order differs from version 3: the optional word comes first and the duration code
  // last.
  if (flags & 0x80) Put32(Take(enc, 4), info->opt_u32);
  if (flags & 0x10) {
    if (flags & 0x08) {
      Put32(Take(enc, 4), info->timestamp);
    } else {
      // Keeps only the low 16 bits: 0x00012345 is sent as 0x2345.
      Put16(Take(enc, 2), static_cast<uint16_t>(info->timestamp));
    }
  }
  if (flags & 0x04) *Take(enc, 1) = FormatByte(info);
  if (flags & 0x02) *Take(enc, 1) = info->duration_code;
  enc->len16 = ((flags & 0x40) && (flags & 0x20)) ? 1 : 0;
  enc->len8 = ((flags & 0x40) && !(flags & 0x20)) ? 1 : 0;
  return 0;
}

int fmt_enc_payload_v2(fmt_enc_s* enc, const uint8_t* bytes, int length) {
  return EncPayload(enc, bytes, length);
}

int fmt_enc_end_v2(fmt_enc_s* enc, int* packet_len) { return EncEnd(enc, packet_len); }

int fmt_enc_eos_size_v2(const fmt_enc_info_s* info) {
  if (info == nullptr) return 0;
  fmt_enc_info_s eos = *info;
  // Must clear the same bits as fmt_enc_eos_v2, which drops the format and duration bytes. Flags
  // 0xD6 become 0xD0, giving 3 + 6 fixed + 4 item + 2 prefix bytes = 15.
  eos.flags &= static_cast<uint8_t>(~0x07);
  return fmt_enc_size_v2(&eos, 1, 4);
}

int fmt_enc_eos_v2(const fmt_enc_info_s* info, uint8_t* buf, int capacity, int* packet_len) {
  if (packet_len != nullptr) *packet_len = 0;
  if (info == nullptr) return FMT_ERR_SPACE;
  fmt_enc_info_s eos = *info;
  eos.flags &= static_cast<uint8_t>(~0x07);
  eos.packet_type = FMT_PT_CONTROL;
  fmt_enc_s enc;
  if (fmt_enc_begin_v2(&eos, buf, capacity, &enc) != 0) return FMT_ERR_SPACE;
  return EncEosBody(&enc, packet_len);
}

}  // namespace zvmorvik
