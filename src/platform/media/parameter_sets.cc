/*
 * Works out the cropped picture size from H.264 and HEVC sequence parameter sets. Each parser
 * checks the NAL type, strips the escape bytes behind the header and walks the fields in stream
 * order; unneeded fields must be read too, because variable-length codes hide where the next one
 * starts. Read errors are sticky: the reader notes the failure and yields zeros, and the size is
 * withheld at the end.
 */
#include "platform/media/parameter_sets.h"

namespace kivo::platform {
namespace {

// Exp-Golomb reader that fails instead of reading past the end.
class BitReader {
 public:
  // Keeps a pointer into the vector and no copy, so the vector must outlive the reader.
  explicit BitReader(const std::vector<uint8_t>& bytes) : data_(bytes.data()), bits_(bytes.size() * 8) {}

  bool ok() const { return ok_; }

  // Reads the most significant bit first, for n up to 32; n = 0 gives 0. Running out returns 0 and
  // not the bits read so far.
  uint32_t Bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= bits_) {
        ok_ = false;
        return 0;
      }
      v = (v << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
      ++pos_;
    }
    return v;
  }
  void Skip(size_t n) {
    // pos_ never passes bits_, so this subtraction cannot wrap, whereas pos_ + n could.
    if (bits_ - pos_ < n) {
      ok_ = false;
      pos_ = bits_;
      return;
    }
    pos_ += n;
  }
  // Counts the zeros before the first 1 bit, then reads that many more bits. 00101 has two zeros
  // and the suffix 01, so the value is 3 + 1 = 4.
  uint32_t Ue() {
    int zeros = 0;
    while (ok_ && Bits(1) == 0) {
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    if (!ok_) return 0;
    const uint64_t v = (uint64_t{1} << zeros) - 1 + Bits(zeros);
    if (v > UINT32_MAX) {
      ok_ = false;
      return 0;
    }
    return static_cast<uint32_t>(v);
  }
  // Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 become 1, -1, 2, -2.
  int32_t Se() {
    const uint32_t k = Ue();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }

 private:
  const uint8_t* data_;
  size_t bits_;
  size_t pos_ = 0;
  bool ok_ = true;
};

void SkipScalingList(BitReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && r.ok(); ++j) {
    // Once next is 0 the rest of the list has no coded deltas, so reading on would eat the
    // following fields. A first delta of -8 does this at once: (8 - 8 + 256) % 256 = 0.
    if (next != 0) {
      const int32_t delta = r.Se();
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

std::optional<PictureSize> Finish(uint64_t width, uint64_t height, uint64_t cropX, uint64_t cropY, bool ok) {
  // The crop is compared before subtracting because the values are unsigned and would wrap.
  if (!ok || width == 0 || height == 0 || cropX >= width || cropY >= height) return std::nullopt;
  width -= cropX;
  height -= cropY;
  if (width > 65535 || height > 65535) return std::nullopt;
  return PictureSize{static_cast<int32_t>(width), static_cast<int32_t>(height)};
}

}  // namespace

std::vector<uint8_t> UnescapeRbsp(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size);
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    if (zeros >= 2 && data[i] == 3) {
      // The count restarts after a dropped byte, so 00 00 03 00 00 03 01 becomes 00 00 00 00 01.
      zeros = 0;
      continue;
    }
    zeros = data[i] == 0 ? zeros + 1 : 0;
    out.push_back(data[i]);
  }
  return out;
}

std::optional<PictureSize> ParseH264SpsSize(const uint8_t* nal, size_t size) {
  if (!nal || size < 4 || (nal[0] & 0x1F) != 7) return std::nullopt;
  const std::vector<uint8_t> rbsp = UnescapeRbsp(nal + 1, size - 1);
  BitReader r(rbsp);
  const uint32_t profile = r.Bits(8);
  r.Skip(16);  // constraint flags, level
  if (r.Ue() > 31) return std::nullopt;
  // Profiles outside the list below carry no chroma field and are 4:2:0, which is 1.
  uint32_t chroma = 1;
  bool separate = false;
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
      profile == 135) {
    chroma = r.Ue();
    if (chroma > 3) return std::nullopt;
    if (chroma == 3) separate = r.Bits(1) != 0;
    r.Ue();      // bit_depth_luma_minus8
    r.Ue();      // bit_depth_chroma_minus8
    r.Skip(1);   // qpprime_y_zero_transform_bypass_flag
    if (r.Bits(1)) {  // seq_scaling_matrix_present_flag
      const int lists = chroma != 3 ? 8 : 12;
      for (int i = 0; i < lists && r.ok(); ++i) {
        // The first six lists are 4x4 with 16 entries, the others 8x8 with 64.
        if (r.Bits(1)) SkipScalingList(r, i < 6 ? 16 : 64);
      }
    }
  }
  r.Ue();  // log2_max_frame_num_minus4
  const uint32_t pocType = r.Ue();
  if (pocType == 0) {
    r.Ue();
  } else if (pocType == 1) {
    r.Skip(1);
    r.Se();
    r.Se();
    const uint32_t cycle = r.Ue();
    // Bounds the loop below, whose count comes from the stream.
    if (cycle > 255) return std::nullopt;
    for (uint32_t i = 0; i < cycle && r.ok(); ++i) r.Se();
  } else if (pocType > 2) {
    return std::nullopt;
  }
  r.Ue();      // max_num_ref_frames
  r.Skip(1);   // gaps_in_frame_num_value_allowed_flag
  // Widened before adding 1, so the largest code cannot wrap to 0.
  const uint64_t widthMbs = uint64_t{r.Ue()} + 1;
  const uint64_t heightUnits = uint64_t{r.Ue()} + 1;
  const bool frameMbsOnly = r.Bits(1) != 0;
  if (!frameMbsOnly) r.Skip(1);
  r.Skip(1);  // direct_8x8_inference_flag
  uint64_t cl = 0, cr = 0, ct = 0, cb = 0;
  if (r.Bits(1)) {
    cl = r.Ue();
    cr = r.Ue();
    ct = r.Ue();
    cb = r.Ue();
  }
  // Separately coded colour planes are cropped like monochrome, in single samples.
  const uint64_t arrayType = separate ? 0 : chroma;
  const uint64_t subW = (arrayType == 1 || arrayType == 2) ? 2 : 1;
  const uint64_t subH = arrayType == 1 ? 2 : 1;
  const uint64_t unitX = arrayType == 0 ? 1 : subW;
  // Without frame-only coding, height and vertical crop units both double. 34 units give 34 * 16 *
  // 2 = 1088 rows, and a bottom crop of 2 in 4:2:0 removes 2 * 4 = 8, leaving 1080.
  const uint64_t unitY = (arrayType == 0 ? 1 : subH) * (frameMbsOnly ? 1 : 2);
  return Finish(widthMbs * 16, heightUnits * 16 * (frameMbsOnly ? 1 : 2), unitX * (cl + cr), unitY * (ct + cb),
                r.ok());
}

std::optional<PictureSize> ParseHevcSpsSize(const uint8_t* nal, size_t size) {
  if (!nal || size < 4 || ((nal[0] >> 1) & 0x3F) != 33) return std::nullopt;
  // The HEVC NAL header is two bytes, against one in H.264.
  const std::vector<uint8_t> rbsp = UnescapeRbsp(nal + 2, size - 2);
  BitReader r(rbsp);
  r.Skip(4);  // sps_video_parameter_set_id
  const uint32_t maxSubLayersMinus1 = r.Bits(3);
  if (maxSubLayersMinus1 > 6) return std::nullopt;
  r.Skip(1);   // sps_temporal_id_nesting_flag
  r.Skip(96);  // general profile, tier and level
  bool profilePresent[8] = {}, levelPresent[8] = {};
  // The presence flags of all sub-layers come before the first sub-layer's data, so they are
  // stored for a second loop.
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = r.Bits(1) != 0;
    levelPresent[i] = r.Bits(1) != 0;
  }
  // The flag pairs are padded to eight entries: with a value of 2, two pairs are read and 12 bits
  // skipped, 16 in all.
  if (maxSubLayersMinus1 > 0) r.Skip(2 * (8 - maxSubLayersMinus1));
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i]) r.Skip(88);
    if (levelPresent[i]) r.Skip(8);
  }
  if (r.Ue() > 15) return std::nullopt;  // sps_seq_parameter_set_id
  const uint32_t chroma = r.Ue();
  if (chroma > 3) return std::nullopt;
  bool separate = false;
  if (chroma == 3) separate = r.Bits(1) != 0;
  // Already in luma samples, so no macroblock scaling: 1088 with a bottom crop of 4 in 4:2:0 gives
  // 1088 - 2 * 4 = 1080.
  const uint64_t width = r.Ue();
  const uint64_t height = r.Ue();
  uint64_t cl = 0, cr = 0, ct = 0, cb = 0;
  if (r.Bits(1)) {
    cl = r.Ue();
    cr = r.Ue();
    ct = r.Ue();
    cb = r.Ue();
  }
  const uint32_t arrayType = separate ? 0 : chroma;
  const uint64_t subW = (arrayType == 1 || arrayType == 2) ? 2 : 1;
  const uint64_t subH = arrayType == 1 ? 2 : 1;
  return Finish(width, height, subW * (cl + cr), subH * (ct + cb), r.ok());
}

}  // namespace kivo::platform
