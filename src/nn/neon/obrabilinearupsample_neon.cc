/*
 * Resizes every plane of a tensor by bilinear interpolation. Forward checks the tensors, obtains
 * the buffers, then has FillAxis tabulate the two source indices and the weight of each output
 * column and row. Each plane then walks its output rows in ascending order, resampling source rows
 * horizontally into two row buffers and blending that pair vertically. The tables must be filled
 * before the plane loop, which shares them across all planes, while the row buffers belong to one
 * plane.
 */
#include "nn/neon/obrabilinearupsample_neon.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "nn/layers/obra_layer_util.h"
#include "nn/neon/obra_neon_plane_kernels.h"
#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRABilinearUpsampleNEON";
// Source indices are 16-bit; this value also marks an empty row cache.
constexpr int32_t kNoRow = 65535;

// Source indices and weight of every output index along one axis.
struct Axis {
  uint16_t* i0;
  uint16_t* i1;
  float* f;
};

void FillAxis(const Axis& axis, int32_t in, int32_t out, bool align_corners) {
  if (align_corners) {
    // Maps the first and last outputs onto the first and last inputs. With in 4 and out 7 the step
    // is 0.5, so output 3 samples 1.5 and gets i0 1, i1 2, f 0.5. A single output has no step and
    // takes 0, which avoids dividing by zero.
    const float a =
        out >= 2 ? static_cast<float>(in - 1) / static_cast<float>(out - 1) : 0.f;
    for (int32_t o = 0; o < out; ++o) {
      const float s = a * static_cast<float>(o);
      const int32_t t = static_cast<int32_t>(s);
      const int32_t i0 = std::max(t, 0);
      axis.i0[o] = static_cast<uint16_t>(i0);
      axis.i1[o] = static_cast<uint16_t>(std::min(in - 1, t + 1));
      axis.f[o] = std::fabs(s - static_cast<float>(i0));
    }
    return;
  }
  // Pixel centres onto pixel centres.
  const float r = static_cast<float>(in) / static_cast<float>(out);
  const float last = static_cast<float>(in - 1);
  for (int32_t o = 0; o < out; ++o) {
    // Going from 2 to 4, output 0 samples -0.25: i0 is clamped to 0 and i1 truncates from 0.75 to
    // 0, so both name the edge pixel. Output 1 samples 0.25 and gets indices 0 and 1, and output 3
    // samples 1.25, where i1 is held at 1.
    const float s = static_cast<float>(
        std::fma(static_cast<double>(o) + 0.5, static_cast<double>(r), -0.5));
    const int32_t i0 = static_cast<int32_t>(std::max(s, 0.f));
    axis.i0[o] = static_cast<uint16_t>(i0);
    axis.i1[o] = static_cast<uint16_t>(static_cast<int32_t>(std::min(s + 1.f, last)));
    axis.f[o] = std::fabs(s - static_cast<float>(i0));
  }
}

}  // namespace

int OBRABilinearUpsampleNEON::Forward(const std::shared_ptr<OBRARTResource>& resource,
                                      bool shape_only, const OBRATensorList& inputs,
                                      const OBRATensorList& outputs) {
  // Input and output must differ because source rows are still read after output rows have been
  // written.
  if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0] || inputs[0] == outputs[0]) {
    OBRA_LOGE(kTag, "layer:%s needs one input and a separate output", name_.c_str());
    return 2;
  }
  if (inputs[0]->w() >= kNoRow || inputs[0]->h() >= kNoRow) {
    // Larger extents would wrap the table's 16-bit source indices.
    OBRA_LOGE(kTag, "layer:%s input %dx%d exceeds the %d rows or columns it can index",
              name_.c_str(), inputs[0]->w(), inputs[0]->h(), kNoRow - 1);
    return 2;
  }
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret =
      GenerateFp32Buffers(*this, kTag, resource, shape_only, inputs, outputs, read, write);
  // A shape-only call ends here, before any pixel is touched.
  if (ret != 0 || shape_only) return ret;
  const OBRABuff& in = *read;
  OBRABuff& out = *write;
  const int32_t w_in = in.w();
  const int32_t h_in = in.h();
  const int32_t w_out = out.w();
  const int32_t h_out = out.h();
  if (w_out <= 0 || h_out <= 0) return 0;
  // One block: x0, x1, fx for the columns, then y0, y1, fy for the rows.
  std::unique_ptr<uint8_t[]> table(new uint8_t[8 * (size_t(w_out) + size_t(h_out))]);
  // Each output index takes 8 bytes: two 16-bit indices and a float. For w_out 5 the columns'
  // parts start at bytes 0, 10 and 20 and the rows' at 40, so the floats stay 4-byte aligned.
  uint8_t* bytes = table.get();
  const Axis columns{reinterpret_cast<uint16_t*>(bytes),
                     reinterpret_cast<uint16_t*>(bytes + 2 * size_t(w_out)),
                     reinterpret_cast<float*>(bytes + 4 * size_t(w_out))};
  bytes += 8 * size_t(w_out);
  const Axis rows{reinterpret_cast<uint16_t*>(bytes),
                  reinterpret_cast<uint16_t*>(bytes + 2 * size_t(h_out)),
                  reinterpret_cast<float*>(bytes + 4 * size_t(h_out))};
  FillAxis(columns, w_in, w_out, align_corners_);
  FillAxis(rows, h_in, h_out, align_corners_);

  const OBRANeonPlaneKernels& k = OBRAActiveNeonPlaneKernels();
  // Rows are stored padded to a multiple of 8 floats, so a width of 10 advances 16 per row.
  const int64_t in_stride = OBRABuffFp32::RoundUp8(w_in);
  const int64_t out_stride = OBRABuffFp32::RoundUp8(w_out);
  const float* src = Fp32Data(in);
  float* dst = Fp32Data(out);
  for (int64_t plane = 0; plane < int64_t{out.n()} * out.c(); ++plane) {
    const float* x = src + plane * h_in * in_stride;
    float* y = dst + plane * h_out * out_stride;
    std::unique_ptr<float[]> first(new float[size_t(w_out)]);
    std::unique_ptr<float[]> second(new float[size_t(w_out)]);
    float* upper = first.get();
    float* lower = second.get();
    // Both markers restart for each plane, since the buffers still hold the previous plane's rows.
    // The extent check keeps real indices below kNoRow, so the first row always fills both.
    int32_t cached0 = kNoRow;
    int32_t cached1 = kNoRow;
    for (int32_t oy = 0; oy < h_out; ++oy) {
      const int32_t y0 = rows.i0[oy];
      const int32_t y1 = rows.i1[oy];
      if (y0 != cached0 || y1 != cached1) {
        // Moving from rows (3, 4) to (4, 5), the lower buffer already holds row 4, so the swap
        // makes it the upper one and only row 5 is resampled.
        if (y0 == cached1) {
          std::swap(upper, lower);
        } else {
          k.bilinear_row(x + y0 * in_stride, columns.i0, columns.i1, columns.f, w_out, upper);
        }
        k.bilinear_row(x + y1 * in_stride, columns.i0, columns.i1, columns.f, w_out, lower);
      }
      k.bilinear_blend(upper, lower, rows.f[oy], w_out, y + oy * out_stride);
      cached0 = y0;
      cached1 = y1;
    }
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRABilinearUpsampleNEON() {
  return std::make_shared<OBRABilinearUpsampleNEON>();
}

}  // namespace obra
