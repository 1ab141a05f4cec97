// H.264 test fixtures: real streams encoded with libx264, and a bit writer
// for hand-made parameter sets and slice headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::test {

struct EncodedFrame {
  std::vector<uint8_t> bytes;  // one access unit, Annex B
  bool key = false;
  int64_t pts = 0;             // frame number
};

struct X264Options {
  int width = 640;
  int height = 360;
  int frames = 100;
  int fps = 25;
  int qp = -1;        // >= 0: constant QP (AQ off, I/P and P/B factors 1.0)
  int keyint = 50;
  int bframes = 0;
  int bitrate_kbps = 600;  // when qp < 0
  const char* preset = "veryfast";
  bool fullrange = false;  // VUI full-range flag (pictures come back '420f')
  int refs = 0;            // > 0: reference frames kept by the encoder
  // Loss recovery: frames lossAt .. lossAt + lossCount - 1 are encoded and
  // then dropped from the output, and the encoder is told to invalidate
  // them, so the frames after refer to an older picture.
  int lossAt = -1;
  int lossCount = 0;
};

// Picture `i` of the moving test pattern (I420) into the caller's planes.
void DrawTestPattern(int width, int height, int i, uint8_t* const planes[3], const int strides[3]);

// Encodes a moving test pattern; frames come in decoding order.
std::vector<EncodedFrame> EncodeX264(const X264Options& options);

// Exp-Golomb bit writer.
class BitWriter {
 public:
  void Bits(uint32_t value, int n);
  void Ue(uint32_t value);
  void Se(int32_t value);
  // rbsp_stop_one_bit and zero bits up to the byte boundary.
  void Trailing();
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  int bit_ = 0;
};

// Start code + NAL header + emulation-prevented payload.
std::vector<uint8_t> NalUnit(int nal_ref_idc, int nal_unit_type, const std::vector<uint8_t>& rbsp);

struct SpsFields {
  int profile_idc = 66;
  uint32_t sps_id = 0;
  uint32_t bit_depth_luma_minus8 = 0;
  uint32_t log2_max_frame_num_minus4 = 0;
  uint32_t poc_type = 0;
  uint32_t log2_max_poc_lsb_minus4 = 0;
  uint32_t max_num_ref_frames = 1;
  uint32_t width_mbs_minus1 = 39;
  uint32_t height_map_units_minus1 = 22;
};
std::vector<uint8_t> MakeSps(const SpsFields& f);

struct PpsFields {
  uint32_t pps_id = 0;
  uint32_t sps_id = 0;
  int32_t pic_init_qp_minus26 = 0;
};
std::vector<uint8_t> MakePps(const PpsFields& f);

struct SliceFields {
  int nal_unit_type = 5;  // 5 IDR, 1 non-IDR
  uint32_t first_mb = 0;
  uint32_t slice_type = 7;  // I (all slices of the picture)
  uint32_t pps_id = 0;
  uint32_t frame_num = 0;
  uint32_t idr_pic_id = 0;
  int32_t slice_qp_delta = 0;
  // Filler bytes after the header: slice data stand-in.
  std::vector<uint8_t> data = std::vector<uint8_t>(40, 0x5A);
};
// A baseline slice header for the SPS/PPS defaults above (frame_num 4
// bits, poc lsb 4 bits, CAVLC, no weighted prediction).
std::vector<uint8_t> MakeSlice(const SliceFields& f);

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts);

}  // namespace kivo::test
