// Reads the quantisation parameter (QP_Y) of an encoded H.264 frame from its
// slice headers: Annex B start codes, emulation-prevention removal, and just
// enough of the sequence and picture parameter sets and the slice header to
// compute pic_init_qp + slice_qp_delta. No picture data is decoded.
//
// The bytes are remote input: the bit reader knows where its payload ends,
// a read past the end yields 0 and marks the reader as overrun without
// touching memory, and every parser gives up (-1) on an overrun or on an
// out-of-range element, leaving the stored parameter sets and QP as they
// were.
//
// One H264Context per stream, used from one thread at a time; the
// functions keep no other state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zvmorvik {

struct H264SPS {
  uint32_t chroma_format_idc = 1;
  uint32_t log2_max_frame_num = 4;
  uint32_t pic_order_cnt_type = 0;
  uint32_t log2_max_pic_order_cnt_lsb = 4;
  uint32_t delta_pic_order_always_zero_flag = 0;
  uint32_t frame_mbs_only_flag = 1;
  uint32_t bit_depth_luma = 8;
};

struct H264PPS {
  uint32_t sps_id = 0;
  uint32_t entropy_coding_mode_flag = 0;
  uint32_t bottom_field_pic_order_in_frame_present_flag = 0;
  uint32_t num_ref_idx_l0_default_active = 1;
  uint32_t num_ref_idx_l1_default_active = 1;
  uint32_t weighted_pred_flag = 0;
  uint32_t weighted_bipred_idc = 0;
  int32_t pic_init_qp = 26;
  uint32_t redundant_pic_cnt_present_flag = 0;
};

struct H264Context {
  static constexpr size_t kMaxSPS = 32;
  static constexpr size_t kMaxPPS = 256;
  // Zero bytes kept after every payload in the scratch buffer.
  static constexpr size_t kPadding = 16;

  H264SPS sps;  // active
  H264PPS pps;  // active
  uint32_t ref_count[2] = {0, 0};
  uint32_t list_count = 0;
  uint32_t nal_ref_idc = 0;
  uint32_t nal_unit_type = 0;
  std::array<std::unique_ptr<H264SPS>, kMaxSPS> sps_list;
  std::array<std::unique_ptr<H264PPS>, kMaxPPS> pps_list;
  int32_t qp = 0;  // of the last slice header that parsed
  std::vector<uint8_t> scratch;  // unescaped payload + kPadding zero bytes
};

// A bit reader over [data, data + size_bytes). Reads past the end return 0
// and set `overrun`; `overrun` also marks an exp-Golomb code longer than
// the reader accepts.
struct GetBitContext {
  const uint8_t* data = nullptr;
  size_t size_bits = 0;
  size_t index = 0;
  bool overrun = false;
};

void InitGetBits(GetBitContext* gb, const uint8_t* data, size_t size_bytes);
uint32_t GetBits(GetBitContext* gb, unsigned n);  // n <= 32
void SkipBits(GetBitContext* gb, uint64_t n);
uint32_t GetBits1(GetBitContext* gb);
// ue(v) with at most 15 leading zeros (values up to 65,534).
uint32_t GetUeGolomb(GetBitContext* gb);
// ue(v) with up to 31 leading zeros.
uint32_t GetUeGolombLong(GetBitContext* gb);
int32_t GetSeGolomb(GetBitContext* gb);

// The QP of the last slice header in the frame that parsed, else the QP
// the context already held (0 for a new one); -1 for no data or length 0.
// `codec_type` is not used: the bytes are read as H.264.
int32_t GetFrameQp(int codec_type, const uint8_t* data, size_t length, H264Context* ctx);

// Removes emulation-prevention bytes from the NAL unit at `src` (header
// byte first, `length` bytes available up to the frame's end) into `out`
// (payload only, followed by kPadding zero bytes). Sets nal_ref_idc and
// nal_unit_type, `payload_len` and `consumed` (input bytes of the unit,
// header included). `max_payload` stops the copy early (the unit's end is
// still found). False only for length 0.
bool d264_decode_nal(H264Context* ctx, const uint8_t* src, size_t length, std::vector<uint8_t>* out,
                     size_t* payload_len, size_t* consumed, size_t max_payload = SIZE_MAX);

// Position (1..8 from the least significant bit) of the lowest set bit; 0
// for a zero byte.
int d264_decode_rbsp_trailing(uint8_t last_byte);

// 1 on success, -1 on a range violation or overrun.
int d264_decode_seq_parameter_set(GetBitContext* gb, H264Context* ctx);
int d264_decode_picture_parameter_set(GetBitContext* gb, size_t bit_length, H264Context* ctx);
int decode_slice_header(GetBitContext* gb, H264Context* ctx, uint32_t nal_unit_type, uint32_t nal_ref_idc);

// 0, or -1 on a violation.
int d264_decode_ref_pic_list_reordering(GetBitContext* gb, uint32_t list_count, uint32_t ref_count0,
                                        uint32_t ref_count1, uint64_t max_pic_num);
int d264_decode_ref_pic_marking(GetBitContext* gb, uint32_t nal_unit_type, bool field);
int pred_weight_table(GetBitContext* gb, const H264SPS& sps, uint32_t ref_count0, uint32_t ref_count1,
                      int picture_type);
void d264_scaling_list(GetBitContext* gb, int size);

}  // namespace zvmorvik
