/*
 * Walks an Annex B buffer one NAL unit at a time and keeps the QP of the last slice header that
 * parses. GetFrameQp finds a start code, d264_decode_nal unescapes the unit into ctx->scratch, and
 * the parser for its type reads that through a GetBitContext. Parameter sets go into the context's
 * tables, so an SPS has to arrive before the PPS that names it, and both before the slice.
 * Elements have no offsets, so even discarded values must be read at their exact width. The
 * overrun flag stays set until InitGetBits, which lets parsers read several elements and test
 * once.
 */
#include "video/codec/h264_qp_parser.h"

#include <algorithm>
#include <cstring>

namespace zvmorvik {

namespace {

// Raw bytes of a slice NAL unescaped on the first try: slice headers are
// short, and a header that needs more is parsed again from the whole unit.
constexpr size_t kSlicePrefixBytes = 96;

// Compared with slice_type after it is reduced modulo 5.
constexpr int kSliceP = 0, kSliceB = 1, kSliceI = 2, kSliceSP = 3, kSliceSI = 4;

// Index just past the NAL unit that starts at `start`: the first 00 00 x
// with x < 3 (the next start code, or the zero before it), else `length`.
size_t FindNalEnd(const uint8_t* p, size_t start, size_t length) {
  size_t i = start;
  while (i + 2 < length) {
    // The search stops two bytes short of the end, so p[i + 1] and p[i + 2] below stay inside the
    // buffer. The loop condition keeps length - 2 - i at 1 or more.
    const void* z = std::memchr(p + i, 0, length - 2 - i);
    if (!z) return length;
    i = static_cast<size_t>(static_cast<const uint8_t*>(z) - p);
    // 00 00 03 does not match, so an escape sequence inside the unit does not end it.
    if (p[i + 1] == 0 && p[i + 2] < 3) return i;
    ++i;
  }
  return length;
}

}  // namespace

void InitGetBits(GetBitContext* gb, const uint8_t* data, size_t size_bytes) {
  gb->data = data;
  gb->size_bits = size_bytes * 8;
  gb->index = 0;
  gb->overrun = false;
}

uint32_t GetBits(GetBitContext* gb, unsigned n) {
  // Needed before the final shift: 64 - 0 would shift a 64-bit value by 64, which is undefined.
  // ReadUe asks for zero bits when a code has no leading zeros.
  if (n == 0) return 0;
  // Index is compared first so that the subtraction cannot wrap. Moving the index to the end makes
  // later reads of one or more bits fail too.
  if (n > 32 || gb->index > gb->size_bits || n > gb->size_bits - gb->index) {
    gb->overrun = true;
    gb->index = gb->size_bits;
    return 0;
  }
  const size_t byte = gb->index >> 3;
  const size_t avail = (gb->size_bits >> 3) - byte;
  // Near the end fewer than 8 bytes remain. The missing ones stay zero in w, and the range check
  // above keeps them out of the result.
  const size_t take = std::min<size_t>(8, avail);
  uint64_t w = 0;
  for (size_t k = 0; k < take; ++k) w |= static_cast<uint64_t>(gb->data[byte + k]) << (56 - 8 * k);
  // The left shift drops bits already read, the right shift keeps the next n. With index 3, n 5
  // and the byte 0xB4 (101 10100) the result is 10100, or 20. At most 7 + 32 = 39 bits are needed,
  // so the 64-bit window suffices.
  const uint32_t v = static_cast<uint32_t>((w << (gb->index & 7)) >> (64 - n));
  gb->index += n;
  return v;
}

void SkipBits(GetBitContext* gb, uint64_t n) {
  // Compares with the bits left instead of adding, so a huge n cannot wrap the index.
  if (gb->index > gb->size_bits || n > gb->size_bits - gb->index) {
    gb->overrun = true;
    gb->index = gb->size_bits;
    return;
  }
  gb->index += static_cast<size_t>(n);
}

uint32_t GetBits1(GetBitContext* gb) { return GetBits(gb, 1); }

namespace {

uint32_t ReadUe(GetBitContext* gb, unsigned max_zeros) {
  unsigned zeros = 0;
  while (!gb->overrun && GetBits1(gb) == 0) {
    // A read past the end also returns 0, so without this test it would be counted as another
    // leading zero.
    if (gb->overrun) break;
    if (++zeros > max_zeros) {
      gb->overrun = true;
      break;
    }
  }
  // UINT32_MAX cannot be confused with a value: 31 leading zeros give at most 2^32 - 2. Callers
  // that add 1 get a wrapped 0, so they must test overrun before trusting the sum.
  if (gb->overrun) return UINT32_MAX;
  const uint32_t rest = GetBits(gb, zeros);
  if (gb->overrun) return UINT32_MAX;
  // For the bits 00101, zeros is 2 and rest is 01, giving 4 - 1 + 1 = 4.
  return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + rest);
}

}  // namespace

uint32_t GetUeGolomb(GetBitContext* gb) { return ReadUe(gb, 15); }
uint32_t GetUeGolombLong(GetBitContext* gb) { return ReadUe(gb, 31); }

int32_t GetSeGolomb(GetBitContext* gb) {
  const uint32_t k = GetUeGolomb(gb);
  if (gb->overrun) return 0;
  // Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 become 1, -1, 2, -2. With k
  // at most 65,534 the result stays within 32,767 either way.
  return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
}

int d264_decode_rbsp_trailing(uint8_t last_byte) {
  for (int r = 1; r <= 8; ++r) {
    // For 0x90 (10010000) the fifth test succeeds, so the result is 5: the stop bit and the four
    // zeros after it.
    if (last_byte & 1) return r;
    last_byte >>= 1;
  }
  return 0;
}

bool d264_decode_nal(H264Context* ctx, const uint8_t* src, size_t length, std::vector<uint8_t>* out,
                     size_t* payload_len, size_t* consumed, size_t max_payload) {
  if (length == 0) return false;
  ctx->nal_ref_idc = src[0] >> 5;
  ctx->nal_unit_type = src[0] & 31;
  // Searching from index 1 leaves the header byte out of the match. The whole unit is scanned
  // whatever max_payload is, so consumed leads the caller to the next unit even after a shortened
  // copy.
  const size_t end = FindNalEnd(src, 1, length);
  *consumed = end;
  const size_t raw = end - 1;
  const uint8_t* in = src + 1;
  const size_t cap = std::min(raw, max_payload);
  // The buffer grows but does not shrink, so one scratch serves many units. Its size says nothing
  // about the current payload; use payload_len.
  if (out->size() < cap + H264Context::kPadding) out->resize(cap + H264Context::kPadding);
  uint8_t* dst = out->data();
  size_t n = 0;
  size_t zeros = 0;
  for (size_t i = 0; i < raw && n < cap; ++i) {
    const uint8_t b = in[i];
    if (zeros >= 2 && b == 3) {  // emulation prevention: 00 00 03 -> 00 00
      // The run restarts after a removed byte, so 00 00 03 00 00 03 yields four zeros, and a 03
      // directly after a removed one is kept as data.
      zeros = 0;
      continue;
    }
    dst[n++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  std::memset(dst + n, 0, H264Context::kPadding);
  *payload_len = n;
  return true;
}

void d264_scaling_list(GetBitContext* gb, int size) {
  // A zero flag means that no deltas follow for this list.
  if (!GetBits1(gb)) return;
  int last = 8, next = 8;
  for (int j = 0; j < size && !gb->overrun; ++j) {
    // Once next becomes 0 the list has no more coded deltas, and the remaining rounds read
    // nothing. With last 8, a delta of -8 gives (8 - 8 + 256) % 256 = 0 and ends the reading.
    if (next != 0) {
      const int delta = GetSeGolomb(gb);
      next = (last + delta + 256) % 256;
    }
    if (next != 0) last = next;
  }
}

int d264_decode_seq_parameter_set(GetBitContext* gb, H264Context* ctx) {
  // Filled locally and stored at the end, so a set that fails halfway does not replace a good one
  // with the same id.
  H264SPS sps;
  const uint32_t profile_idc = GetBits(gb, 8);
  SkipBits(gb, 16);  // constraint flags, reserved bits, level_idc
  const uint32_t sps_id = GetUeGolomb(gb);
  if (gb->overrun || sps_id >= H264Context::kMaxSPS) return -1;
  // Below 100 these fields are not read, and the struct defaults stand: 4:2:0 chroma and 8-bit
  // luma.
  if (profile_idc >= 100) {
    sps.chroma_format_idc = GetUeGolomb(gb);
    if (gb->overrun || sps.chroma_format_idc > 3) return -1;
    if (sps.chroma_format_idc == 3) GetBits1(gb);  // separate_colour_plane_flag
    const uint32_t luma_minus8 = GetUeGolomb(gb);
    const uint32_t chroma_minus8 = GetUeGolomb(gb);
    if (gb->overrun || luma_minus8 > 4 || chroma_minus8 > 4) return -1;
    sps.bit_depth_luma = luma_minus8 + 8;
    GetBits1(gb);  // qpprime_y_zero_transform_bypass_flag
    if (GetBits1(gb)) {  // seq_scaling_matrix_present_flag
      for (int i = 0; i < 6; ++i) d264_scaling_list(gb, 16);
      // 4:4:4 carries six 8x8 lists, other formats two. A wrong count would misplace the elements
      // that follow.
      const int lists8 = sps.chroma_format_idc == 3 ? 6 : 2;
      for (int i = 0; i < lists8; ++i) d264_scaling_list(gb, 64);
    }
  }
  sps.log2_max_frame_num = GetUeGolomb(gb) + 4;
  sps.pic_order_cnt_type = GetUeGolomb(gb);
  if (gb->overrun) return -1;
  if (sps.pic_order_cnt_type == 0) {
    // An overrun here is caught by the test after max_refs, since the flag stays set.
    sps.log2_max_pic_order_cnt_lsb = GetUeGolomb(gb) + 4;
  } else if (sps.pic_order_cnt_type == 1) {
    sps.delta_pic_order_always_zero_flag = GetBits1(gb);
    GetSeGolomb(gb);  // offset_for_non_ref_pic
    GetSeGolomb(gb);  // offset_for_top_to_bottom_field
    const uint32_t cycle = GetUeGolomb(gb);
    if (gb->overrun || cycle > 255) return -1;
    for (uint32_t i = 0; i < cycle && !gb->overrun; ++i) GetSeGolomb(gb);
  } else if (sps.pic_order_cnt_type > 2) {
    return -1;
  }
  const uint32_t max_refs = GetUeGolomb(gb);
  if (gb->overrun || max_refs > 16) return -1;
  GetBits1(gb);  // gaps_in_frame_num_value_allowed_flag
  // Widened before adding 1, so the UINT32_MAX of a failed read does not wrap to 0. The dimensions
  // are checked but not stored.
  const uint64_t width_mbs = uint64_t{GetUeGolomb(gb)} + 1;
  const uint64_t height_units = uint64_t{GetUeGolomb(gb)} + 1;
  if (gb->overrun || width_mbs >= 134217727 || height_units >= 134217727) return -1;
  sps.frame_mbs_only_flag = GetBits1(gb);
  if (gb->overrun) return -1;
  // Parsing stops at frame_mbs_only_flag because the slice header needs nothing after it. A set
  // with a known id replaces the old one, and every PPS that names this id then uses the new one.
  ctx->sps_list[sps_id] = std::make_unique<H264SPS>(sps);
  ctx->sps = sps;
  return 1;
}

int d264_decode_picture_parameter_set(GetBitContext* gb, size_t /*bit_length*/, H264Context* ctx) {
  H264PPS pps;
  const uint32_t pps_id = GetUeGolomb(gb);
  if (gb->overrun || pps_id >= H264Context::kMaxPPS) return -1;
  pps.sps_id = GetUeGolomb(gb);
  // The SPS must already be stored; a PPS that arrives before it is dropped.
  if (gb->overrun || pps.sps_id >= H264Context::kMaxSPS || !ctx->sps_list[pps.sps_id]) return -1;
  pps.entropy_coding_mode_flag = GetBits1(gb);
  pps.bottom_field_pic_order_in_frame_present_flag = GetBits1(gb);
  if (GetUeGolomb(gb) > 0 && !gb->overrun) GetUeGolomb(gb);  // slice_group_map_type
  pps.num_ref_idx_l0_default_active = GetUeGolomb(gb) + 1;
  pps.num_ref_idx_l1_default_active = GetUeGolomb(gb) + 1;
  // Overrun is tested first because a failed read plus 1 wraps to 0, which would pass the limit of
  // 32.
  if (gb->overrun || pps.num_ref_idx_l0_default_active > 32 || pps.num_ref_idx_l1_default_active > 32) return -1;
  pps.weighted_pred_flag = GetBits1(gb);
  pps.weighted_bipred_idc = GetBits(gb, 2);
  pps.pic_init_qp = 26 + GetSeGolomb(gb);
  GetSeGolomb(gb);  // pic_init_qs_minus26
  GetSeGolomb(gb);  // chroma_qp_index_offset
  GetBits1(gb);     // deblocking_filter_control_present_flag
  GetBits1(gb);     // constrained_intra_pred_flag
  pps.redundant_pic_cnt_present_flag = GetBits1(gb);
  if (gb->overrun) return -1;
  ctx->pps_list[pps_id] = std::make_unique<H264PPS>(pps);
  ctx->pps = pps;
  return 1;
}

int d264_decode_ref_pic_list_reordering(GetBitContext* gb, uint32_t list_count, uint32_t ref_count0,
                                        uint32_t ref_count1, uint64_t max_pic_num) {
  const uint32_t ref_count[2] = {ref_count0, ref_count1};
  for (uint32_t list = 0; list < list_count && list < 2; ++list) {
    if (!GetBits1(gb)) continue;
    for (uint32_t index = 0;; ++index) {
      const uint32_t idc = GetUeGolomb(gb);
      if (gb->overrun) return -1;
      // Tested before the count, so the terminator is accepted after ref_count entries. With one
      // reference, one entry and then 3 is valid, while a second entry fails. The count also
      // bounds this otherwise endless loop.
      if (idc == 3) break;
      if (index >= ref_count[list] || idc > 2) return -1;
      const uint32_t value = GetUeGolomb(gb);
      if (gb->overrun) return -1;
      // The coded value is the difference minus 1. With max_pic_num 16, values 0 to 15 pass. An
      // idc of 2 carries a long-term picture number, which this limit does not cover.
      if (idc < 2 && uint64_t{value} + 1 > max_pic_num) return -1;
    }
  }
  return gb->overrun ? -1 : 0;
}

int pred_weight_table(GetBitContext* gb, const H264SPS& sps, uint32_t ref_count0, uint32_t ref_count1,
                      int picture_type) {
  GetUeGolomb(gb);  // luma_log2_weight_denom
  if (sps.chroma_format_idc != 0) GetUeGolomb(gb);
  const uint32_t ref_count[2] = {ref_count0, ref_count1};
  // Callers pass 3 for a B slice, which has a table for each list.
  const int lists = picture_type == 3 ? 2 : 1;
  for (int list = 0; list < lists; ++list) {
    for (uint32_t i = 0; i < ref_count[list] && !gb->overrun; ++i) {
      if (GetBits1(gb)) {
        GetSeGolomb(gb);
        GetSeGolomb(gb);
      }
      if (sps.chroma_format_idc != 0 && GetBits1(gb)) {
        // A weight and an offset for each of the two chroma components.
        for (int j = 0; j < 4; ++j) GetSeGolomb(gb);
      }
    }
  }
  return gb->overrun ? -1 : 0;
}

int d264_decode_ref_pic_marking(GetBitContext* gb, uint32_t nal_unit_type, bool field) {
  if (nal_unit_type == 5) {
    SkipBits(gb, 2);  // no_output_of_prior_pics_flag, long_term_reference_flag
    return gb->overrun ? -1 : 0;
  }
  // Without the adaptive flag no operations follow.
  if (!GetBits1(gb)) return gb->overrun ? -1 : 0;
  for (int i = 0; i < 6; ++i) {
    const uint32_t op = GetUeGolomb(gb);
    if (gb->overrun) return -1;
    if (op == 0) break;
    if (op > 6) return -1;
    // Operation 3 takes both arguments, in this order; operation 5 takes none.
    if (op == 1 || op == 3) GetUeGolomb(gb);  // difference_of_pic_nums_minus1
    if (op == 2 || op == 3 || op == 4 || op == 6) {
      const uint32_t arg = GetUeGolomb(gb);
      if (gb->overrun || arg > 31) return -1;
      // Long-term arguments stop at 15, with two exceptions: operation 2 in a field slice goes up
      // to 31, and operation 4 may carry 16, as it codes a maximum index plus 1.
      if (arg >= 16 && !(op == 2 && field) && !(op == 4 && arg == 16)) return -1;
    }
  }
  return gb->overrun ? -1 : 0;
}

int decode_slice_header(GetBitContext* gb, H264Context* ctx, uint32_t nal_unit_type, uint32_t nal_ref_idc) {
  // The long reader is used so that a macroblock address above 65,534 is not taken for an overrun.
  GetUeGolombLong(gb);  // first_mb_in_slice
  const uint32_t slice_type_raw = GetUeGolomb(gb);
  if (gb->overrun || slice_type_raw > 9) return -1;
  const int slice_type = static_cast<int>(slice_type_raw % 5);
  const uint32_t pps_id = GetUeGolomb(gb);
  if (gb->overrun || pps_id >= H264Context::kMaxPPS || !ctx->pps_list[pps_id]) return -1;
  // The active copies change from here on, even if the header fails later. ctx->qp is written
  // after the last check.
  ctx->pps = *ctx->pps_list[pps_id];
  if (ctx->pps.sps_id >= H264Context::kMaxSPS || !ctx->sps_list[ctx->pps.sps_id]) return -1;
  ctx->sps = *ctx->sps_list[ctx->pps.sps_id];
  const H264SPS& sps = ctx->sps;
  const H264PPS& pps = ctx->pps;

  SkipBits(gb, sps.log2_max_frame_num);  // frame_num
  bool frame_slice = true;
  // The flag is present in the stream only if frame_mbs_only_flag is 0, so the order of the two
  // conditions matters.
  if (!sps.frame_mbs_only_flag && GetBits1(gb)) {  // field_pic_flag
    GetBits1(gb);                                  // bottom_field_flag
    frame_slice = false;
  }
  if (gb->overrun) return -1;
  // Field slices number pictures over twice the range: a log2_max_frame_num of 4 allows 16 for a
  // frame and 32 for a field. The clamp below avoids an undefined shift by 64 or more.
  const uint32_t log2_pic = sps.log2_max_frame_num + (frame_slice ? 0 : 1);
  const uint64_t max_pic_num = log2_pic >= 64 ? UINT64_MAX : (uint64_t{1} << log2_pic);

  if (nal_unit_type == 5) GetUeGolomb(gb);  // idr_pic_id
  if (sps.pic_order_cnt_type == 0) {
    SkipBits(gb, sps.log2_max_pic_order_cnt_lsb);
    if (frame_slice && pps.bottom_field_pic_order_in_frame_present_flag) GetSeGolomb(gb);
  } else if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
    GetSeGolomb(gb);
    if (frame_slice && pps.bottom_field_pic_order_in_frame_present_flag) GetSeGolomb(gb);
  }
  if (pps.redundant_pic_cnt_present_flag) GetUeGolomb(gb);
  if (gb->overrun) return -1;

  const bool inter = slice_type == kSliceP || slice_type == kSliceSP || slice_type == kSliceB;
  ctx->ref_count[0] = pps.num_ref_idx_l0_default_active;
  ctx->ref_count[1] = pps.num_ref_idx_l1_default_active;
  if (inter) {
    if (slice_type == kSliceB) GetBits1(gb);  // direct_spatial_mv_pred_flag
    if (GetBits1(gb)) {                       // num_ref_idx_active_override_flag
      ctx->ref_count[0] = GetUeGolomb(gb) + 1;
      if (slice_type == kSliceB) ctx->ref_count[1] = GetUeGolomb(gb) + 1;
    }
    if (gb->overrun) return -1;
    const uint32_t max = frame_slice ? 15 : 31;
    // This also covers defaults taken from the PPS, which allows up to 32: a default of 20 fails
    // in a frame slice, where the limit is 16. List 1 is checked for B slices only, as other types
    // do not use it.
    if (ctx->ref_count[0] - 1 > max || (slice_type == kSliceB && ctx->ref_count[1] - 1 > max)) return -1;
    ctx->list_count = slice_type == kSliceB ? 2 : 1;
  } else {
    ctx->ref_count[0] = ctx->ref_count[1] = 0;
    ctx->list_count = 0;
  }
  (void)kSliceI;
  (void)kSliceSI;

  if (inter && d264_decode_ref_pic_list_reordering(gb, ctx->list_count, ctx->ref_count[0], ctx->ref_count[1],
                                                   max_pic_num) < 0) {
    ctx->ref_count[0] = ctx->ref_count[1] = 0;
    return -1;
  }
  if (((slice_type == kSliceP || slice_type == kSliceSP) && pps.weighted_pred_flag) ||
      (slice_type == kSliceB && pps.weighted_bipred_idc == 1)) {
    if (pred_weight_table(gb, sps, ctx->ref_count[0], ctx->ref_count[1], slice_type == kSliceB ? 3 : 0) < 0) {
      return -1;
    }
  }
  // Pictures with nal_ref_idc 0 are not references and carry no marking syntax.
  if (nal_ref_idc != 0 && d264_decode_ref_pic_marking(gb, nal_unit_type, !frame_slice) < 0) return -1;
  if (inter && pps.entropy_coding_mode_flag) {
    const uint32_t cabac_init_idc = GetUeGolomb(gb);
    if (gb->overrun || cabac_init_idc > 2) return -1;
  }
  // slice_qp_delta is added to the PPS base: with pic_init_qp 26, the bits 00101 read as -2 and
  // give 24. A failed read returns 0, a plausible delta, so overrun must be tested before the
  // result is stored.
  const int32_t qp = pps.pic_init_qp + GetSeGolomb(gb);
  if (gb->overrun) return -1;
  // Each extra bit of luma depth raises the limit by 6: 51 at 8 bits, 63 at 10.
  const int32_t max_qp = 51 + 6 * (static_cast<int32_t>(sps.bit_depth_luma) - 8);
  if (qp > max_qp) return -1;
  ctx->qp = qp;
  return 1;
}

int32_t GetFrameQp(int /*codec_type*/, const uint8_t* data, size_t length, H264Context* ctx) {
  if (!data || length == 0 || !ctx) return -1;
  size_t p = 0;
  for (;;) {
    // The next start code 00 00 01 that leaves at least three bytes after it.
    size_t sc = SIZE_MAX;
    for (size_t i = p; i + 3 < length;) {
      const void* z = std::memchr(data + i, 0, length - 3 - i);
      if (!z) break;
      i = static_cast<size_t>(static_cast<const uint8_t*>(z) - data);
      if (data[i + 1] == 0 && data[i + 2] == 1) {
        sc = i;
        break;
      }
      ++i;
    }
    if (sc == SIZE_MAX) return ctx->qp;
    const uint8_t* nal = data + sc + 3;
    // The scan bound leaves at least one byte after the start code, so avail is not 0 and
    // d264_decode_nal cannot return false below.
    const size_t avail = length - sc - 3;
    const uint32_t type = nal[0] & 31;
    // Type 2 is data partition A, which also begins with a slice header.
    const bool slice = type == 1 || type == 2 || type == 5;
    size_t payload = 0, consumed = 0;
    d264_decode_nal(ctx, nal, avail, &ctx->scratch, &payload, &consumed,
                    slice ? kSlicePrefixBytes : SIZE_MAX);
    GetBitContext gb;
    if (slice) {
      InitGetBits(&gb, ctx->scratch.data(), payload);
      // The result is ignored on purpose of the walk: a failed header leaves ctx->qp alone, and
      // later units are still tried.
      decode_slice_header(&gb, ctx, ctx->nal_unit_type, ctx->nal_ref_idc);
      // consumed - 1 is the raw payload size. At 96 or less the first try already saw the whole
      // unit, and a second would fail the same way. A range violation without overrun is not
      // retried.
      if (gb.overrun && consumed - 1 > kSlicePrefixBytes) {
        // The header reaches past the prefix: parse it again from the whole unit.
        d264_decode_nal(ctx, nal, avail, &ctx->scratch, &payload, &consumed);
        InitGetBits(&gb, ctx->scratch.data(), payload);
        decode_slice_header(&gb, ctx, ctx->nal_unit_type, ctx->nal_ref_idc);
      }
    } else if (type == 7 || type == 8) {
      InitGetBits(&gb, ctx->scratch.data(), payload);
      if (type == 7) {
        d264_decode_seq_parameter_set(&gb, ctx);
      } else {
        // An empty payload has no last byte to look at, hence the separate case.
        const size_t bits = payload == 0 ? 0 : 8 * payload - d264_decode_rbsp_trailing(ctx->scratch[payload - 1]);
        d264_decode_picture_parameter_set(&gb, bits, ctx);
      }
    }
    // consumed is at least 1, so each round advances by four bytes or more and the loop ends. It
    // stops at the zeros of the next start code, which the next search can then find.
    p = sc + 3 + consumed;
    if (p >= length) return ctx->qp;
  }
}

}  // namespace zvmorvik
