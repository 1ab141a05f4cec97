/*
 * Makes H.264 input for tests in two separate ways. EncodeX264 draws synthetic pictures with
 * DrawTestPattern, runs them through libx264 and returns the access units it emits. The Make
 * functions write header fields into a BitWriter and hand the payload to NalUnit, which adds the
 * start code, the header byte and the escapes; Concat joins such units into one stream. The two
 * ways share no state, and every call builds its own encoder or writer.
 */
#include "video/h264_fixtures.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <x264.h>
}

namespace kivo::test {

void DrawTestPattern(int width, int height, int i, uint8_t* const planes[3], const int strides[3]) {
  // A moving diagonal gradient with a bouncing square: real motion for P frames.
  for (int y = 0; y < height; ++y) {
    uint8_t* row = planes[0] + y * strides[0];
    for (int x = 0; x < width; ++x) {
      int v = (x + y + 3 * i) & 0xFF;
      // max(1, ...) keeps the modulo from dividing by zero when a side is 64 or less; the square
      // then stays at 0 on that axis. At 640x360, picture 100 has it at 700 % 576 = 124 across and
      // 500 % 296 = 204 down.
      const int sx = (i * 7) % std::max(1, width - 64), sy = (i * 5) % std::max(1, height - 64);
      if (x >= sx && x < sx + 64 && y >= sy && y < sy + 64) v = 255 - v / 2;
      row[x] = static_cast<uint8_t>(v);
    }
  }
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < height / 2; ++y) {
      // The flat chroma planes drift apart and start over every 16 pictures: the first runs from
      // 128 up to 143, the second from 128 down to 113.
      std::memset(planes[p] + y * strides[p], 128 + (p == 1 ? i % 16 : -(i % 16)), width / 2);
    }
  }
}

std::vector<EncodedFrame> EncodeX264(const X264Options& o) {
  x264_param_t param;
  // The zerolatency tune turns off lookahead and B frames, so the fields set below, i_bframe among
  // them, must come after this call to take effect.
  if (x264_param_default_preset(&param, o.preset, "zerolatency") < 0) throw std::runtime_error("x264 preset");
  param.i_threads = 1;
  param.i_width = o.width;
  param.i_height = o.height;
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = static_cast<uint32_t>(o.fps);
  param.i_fps_den = 1;
  param.i_keyint_max = o.keyint;
  param.i_keyint_min = o.keyint;
  // Without scene cuts a key frame comes only when the interval runs out: 100 frames with keyint
  // 50 have keys at 0 and 50.
  param.i_scenecut_threshold = 0;
  param.i_bframe = o.bframes;
  param.b_repeat_headers = 1;
  param.b_annexb = 1;
  param.i_log_level = X264_LOG_NONE;
  param.vui.b_fullrange = o.fullrange ? 1 : 0;
  if (o.refs > 0) param.i_frame_reference = o.refs;
  if (o.qp >= 0) {
    param.rc.i_rc_method = X264_RC_CQP;
    param.rc.i_qp_constant = o.qp;
    param.rc.i_aq_mode = X264_AQ_NONE;
    param.rc.f_ip_factor = 1.0f;
    param.rc.f_pb_factor = 1.0f;
  } else {
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = o.bitrate_kbps;
  }
  // Baseline has no B frames, so asking for them moves the stream to main.
  if (x264_param_apply_profile(&param, o.bframes > 0 ? "main" : "baseline") < 0 && o.bframes == 0) {
    throw std::runtime_error("x264 profile");
  }
  x264_t* enc = x264_encoder_open(&param);
  if (!enc) throw std::runtime_error("x264 open");
  x264_picture_t pic, out;
  x264_picture_alloc(&pic, X264_CSP_I420, o.width, o.height);
  std::vector<EncodedFrame> frames;
  // Reads the out picture that the encode call has just filled, so it must run before the next
  // encode call. A size of 0 means that the encoder is still holding the picture.
  auto take = [&](x264_nal_t* nals, int n, int size) {
    if (size <= 0) return;
    // With lossAt 10 and lossCount 3, pictures 10, 11 and 12 are encoded but left out of the
    // result.
    if (o.lossAt >= 0 && out.i_pts >= o.lossAt && out.i_pts < o.lossAt + o.lossCount) return;
    EncodedFrame f;
    // x264 lays the payloads of one call end to end, so size bytes from the first NAL cover the
    // whole access unit. They are copied because the encoder reuses that memory on its next call.
    f.bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
    f.key = out.b_keyframe != 0;
    f.pts = out.i_pts;
    frames.push_back(std::move(f));
    (void)n;
  };
  for (int i = 0; i < o.frames; ++i) {
    DrawTestPattern(o.width, o.height, i, pic.img.plane, pic.img.i_stride);
    pic.i_pts = i;
    // Runs just before the first picture after the gap is encoded, so that picture can no longer
    // refer to a lost one. References are named by pts, which equals the picture index here.
    if (o.lossAt >= 0 && i == o.lossAt + o.lossCount) {
      for (int lost = o.lossAt; lost < i; ++lost) x264_encoder_invalidate_reference(enc, lost);
    }
    x264_nal_t* nals = nullptr;
    int n = 0;
    const int size = x264_encoder_encode(enc, &nals, &n, &pic, &out);
    take(nals, n, size);
  }
  // Pictures held back for B frame reordering come out only when the encoder is called with a null
  // picture.
  while (x264_encoder_delayed_frames(enc) > 0) {
    x264_nal_t* nals = nullptr;
    int n = 0;
    const int size = x264_encoder_encode(enc, &nals, &n, nullptr, &out);
    take(nals, n, size);
  }
  x264_picture_clean(&pic);
  x264_encoder_close(enc);
  return frames;
}

// Appends the low n bits of value, highest first. bit_ is the number of bits used in the last
// byte, and 0 means that the next bit opens a new byte: Bits(5, 3) on an empty writer gives 0xA0.
void BitWriter::Bits(uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i) {
    if (bit_ == 0) bytes_.push_back(0);
    if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> bit_);
    bit_ = (bit_ + 1) & 7;
  }
}

// Writes value + 1 in binary after as many zeros as it has bits below its leading one: 3 becomes
// 4, coded 00100.
void BitWriter::Ue(uint32_t value) {
  const uint64_t v = uint64_t{value} + 1;
  int len = 0;
  while ((v >> len) > 1) ++len;
  Bits(0, len);
  Bits(static_cast<uint32_t>(v), len + 1);
}

// Maps signed values to unsigned codes in the order 0, 1, -1, 2, -2, so -2 is written as Ue(4).
void BitWriter::Se(int32_t value) {
  Ue(value > 0 ? static_cast<uint32_t>(2 * value - 1) : static_cast<uint32_t>(-2 * value));
}

void BitWriter::Trailing() {
  Bits(1, 1);
  while (bit_ != 0) Bits(0, 1);
}

std::vector<uint8_t> NalUnit(int nal_ref_idc, int nal_unit_type, const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out = {0, 0, 0, 1, static_cast<uint8_t>((nal_ref_idc << 5) | nal_unit_type)};
  int zeros = 0;
  for (uint8_t b : rbsp) {
    // Two zeros followed by a byte of 0 to 3 could pass for a start code or an escape, so a 3 goes
    // between. The count restarts after it: 00 00 00 00 becomes 00 00 03 00 00.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::vector<uint8_t> MakeSps(const SpsFields& f) {
  BitWriter w;
  w.Bits(static_cast<uint32_t>(f.profile_idc), 8);
  w.Bits(0, 8);   // constraint flags
  w.Bits(30, 8);  // level_idc
  w.Ue(f.sps_id);
  // These fields exist only in the high profiles, so a bit depth set together with the default
  // profile 66 is not written.
  if (f.profile_idc >= 100) {
    w.Ue(1);  // chroma_format_idc
    w.Ue(f.bit_depth_luma_minus8);
    w.Ue(f.bit_depth_luma_minus8);
    w.Bits(0, 1);  // qpprime
    w.Bits(0, 1);  // no scaling matrix
  }
  w.Ue(f.log2_max_frame_num_minus4);
  w.Ue(f.poc_type);
  if (f.poc_type == 0) w.Ue(f.log2_max_poc_lsb_minus4);
  w.Ue(f.max_num_ref_frames);
  w.Bits(0, 1);  // gaps
  // Sizes count 16-pixel macroblocks less one: the defaults 39 and 22 mean 640x368, and no
  // cropping follows to trim the height.
  w.Ue(f.width_mbs_minus1);
  w.Ue(f.height_map_units_minus1);
  w.Bits(1, 1);  // frame_mbs_only_flag
  w.Bits(1, 1);  // direct_8x8_inference_flag
  w.Bits(0, 1);  // frame_cropping_flag
  w.Bits(0, 1);  // vui_parameters_present_flag
  w.Trailing();
  return NalUnit(3, 7, w.bytes());
}

std::vector<uint8_t> MakePps(const PpsFields& f) {
  BitWriter w;
  w.Ue(f.pps_id);
  w.Ue(f.sps_id);
  w.Bits(0, 1);  // entropy_coding_mode_flag
  w.Bits(0, 1);  // bottom_field_pic_order_in_frame_present_flag
  w.Ue(0);       // num_slice_groups_minus1
  w.Ue(0);       // num_ref_idx_l0_default_active_minus1
  w.Ue(0);       // num_ref_idx_l1_default_active_minus1
  w.Bits(0, 1);  // weighted_pred_flag
  w.Bits(0, 2);  // weighted_bipred_idc
  w.Se(f.pic_init_qp_minus26);
  w.Se(0);       // pic_init_qs_minus26
  w.Se(0);       // chroma_qp_index_offset
  w.Bits(1, 1);  // deblocking_filter_control_present_flag
  w.Bits(0, 1);  // constrained_intra_pred_flag
  w.Bits(0, 1);  // redundant_pic_cnt_present_flag
  w.Trailing();
  return NalUnit(3, 8, w.bytes());
}

std::vector<uint8_t> MakeSlice(const SliceFields& f) {
  BitWriter w;
  w.Ue(f.first_mb);
  w.Ue(f.slice_type);
  w.Ue(f.pps_id);
  // Four bits fit an SPS whose log2_max_frame_num_minus4 is 0; a frame_num of 16 would be written
  // as 0.
  w.Bits(f.frame_num, 4);
  if (f.nal_unit_type == 5) w.Ue(f.idr_pic_id);
  w.Bits(0, 4);  // pic_order_cnt_lsb
  const uint32_t type = f.slice_type % 5;
  if (type == 0 || type == 3) {
    w.Bits(0, 1);  // num_ref_idx_active_override_flag
    w.Bits(0, 1);  // ref_pic_list_modification_flag_l0
  }
  if (f.nal_unit_type == 5) {
    w.Bits(0, 2);  // no_output_of_prior_pics, long_term_reference
  } else {
    w.Bits(0, 1);  // adaptive_ref_pic_marking_mode_flag
  }
  w.Se(f.slice_qp_delta);
  // This field is present because MakePps sets the deblocking control flag, and its value 0 calls
  // for the two offsets that follow.
  w.Ue(0);  // disable_deblocking_filter_idc
  w.Se(0);
  w.Se(0);
  std::vector<uint8_t> rbsp = w.bytes();
  rbsp.insert(rbsp.end(), f.data.begin(), f.data.end());
  return NalUnit(3, f.nal_unit_type, rbsp);
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace kivo::test
