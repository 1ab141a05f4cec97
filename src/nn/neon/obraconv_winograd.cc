/*
 * Runs 3x3 stride-1 convolutions by the Winograd F(6x6, 3x3) method, where each 8x8 input block
 * yields 6x6 outputs. The kernel must first be transformed and packed into `kernel_tm`;
 * OBRAConvWinograd64 checks that shape before using it. Each image is then copied into a
 * zero-extended plane, passed through the active kernel set's input transform, multiply and output
 * transform, and cropped to the output's size. The intermediate planes live in a scratch object
 * that later calls can reuse, so two calls must not share one at the same time.
 */
#include "nn/neon/obraconv_winograd.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nn/layers/obra_layer_util.h"
#include "nn/neon/obraconv_neon_kernels.h"
#include "nn/neon/obraconvolution_neon.h"
#include "nn/runtime/obralog.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAConvolutionNEON";

// The kernel transform G of F(6x6, 3x3) (interpolation points 0, 1, -1, 2,
// -2, 1/2, -1/2 and infinity), each entry the float nearest its fraction.
const float ktm[8][3] = {
    {1.0f, 0.0f, 0.0f},
    {-2.0f / 9, -2.0f / 9, -2.0f / 9},
    {-2.0f / 9, 2.0f / 9, -2.0f / 9},
    {1.0f / 90, 1.0f / 45, 2.0f / 45},
    {1.0f / 90, -1.0f / 45, 2.0f / 45},
    {1.0f / 45, 1.0f / 90, 1.0f / 180},
    {1.0f / 45, -1.0f / 90, 1.0f / 180},
    {0.0f, 0.0f, 1.0f},
};

int64_t Plane(const OBRABuff& buff) { return OBRABuffFp32::RoundUp8(buff.w()) * buff.h(); }

// Gives `buff` the extents (1, w, h, c) unless it has them already.
int Ensure(OBRABuffFp32& buff, const std::shared_ptr<OBRARTResource>& resource, int32_t w,
           int32_t h, int32_t c) {
  // A matching buffer is kept with its old contents, so every stage must overwrite whatever a
  // later one reads.
  if (buff.data() != nullptr && buff.n() == 1 && buff.w() == w && buff.h() == h && buff.c() == c) {
    return 0;
  }
  return buff.Initialize(resource, 1, w, h, c);
}

int64_t BlockFloats(const OBRABuffFp32& buff) {
  return buff.data() == nullptr ? 0 : int64_t{buff.n()} * buff.c() * Plane(buff);
}

}  // namespace

// Counts 4 bytes per float, row padding included; a buffer without data counts as 0.
int64_t OBRAWinogradScratch::Bytes() const {
  return 4 * (BlockFloats(bordered_input) + BlockFloats(transformed_input) +
              BlockFloats(transformed_output) + BlockFloats(bordered_output));
}

void OBRAConvolutionNEONImpl::conv3x3s1_winograd64_transform_kernel_neon(
    std::shared_ptr<OBRARTResource> resource, const float* kernel, OBRABuffFp32* kernel_tm,
    int32_t C, int32_t O) {
  // 256·C becomes the int32 width of the packed kernel, which limits C to 8388607. This return
  // leaves `kernel_tm` as it was and reports nothing; if it was empty, OBRAConvWinograd64 later
  // logs and refuses it.
  if (C < 1 || O < 1 || int64_t{C} * 256 > INT32_MAX) return;
  OBRABuffFp32 u;
  if (u.Initialize(resource, 1, 64, C, O) != 0) return;
  const int64_t u_plane = Plane(u);  // 64·C
  float* U = Fp32Data(u);
  for (int32_t p = 0; p < O; ++p) {
    for (int32_t q = 0; q < C; ++q) {
      const float* k = kernel + (int64_t{p} * C + q) * 9;
      float tmp[8][3];
      // First pass, along each kernel row j: tmp[i][j] combines that row's three weights with row
      // i of ktm. The second pass does the same down the columns and stores at 8·column + row. As
      // a check, out[0] is k[0], out[7] is k[6] and out[63] is k[8].
      for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 3; ++j) {
          float s = ktm[i][0] * k[3 * j];
          s = std::fma(ktm[i][1], k[3 * j + 1], s);
          tmp[i][j] = std::fma(ktm[i][2], k[3 * j + 2], s);
        }
      }
      float* out = U + p * u_plane + int64_t{q} * 64;
      for (int j = 0; j < 8; ++j) {
        for (int i = 0; i < 8; ++i) {
          float s = tmp[j][0] * ktm[i][0];
          s = std::fma(tmp[j][1], ktm[i][1], s);
          out[j * 8 + i] = std::fma(tmp[j][2], ktm[i][2], s);
        }
      }
    }
  }
  // A plane holds 4 outputs of 64 values for each input channel. The count rounds up: 6 outputs
  // take 2 planes, the second for outputs 4 and 5.
  if (kernel_tm->Initialize(resource, 1, 256 * C, 1, (O + 3) / 4) != 0) return;
  const int64_t tm_plane = Plane(*kernel_tm);
  float* tm = Fp32Data(*kernel_tm);
  auto values = [&](int32_t p, int32_t q) { return U + p * u_plane + int64_t{q} * 64; };
  int32_t p = 0;
  for (; p + 3 < O; p += 4) {
    float* t = tm + (p / 4) * tm_plane;
    int32_t q = 0;
    // Interleaves two input channels: for each of the 16 value groups, each of the 4 outputs
    // stores its 4 floats for q, then for q + 1. A pair fills 512 floats and an odd last channel
    // 256. The multiply stage depends on this order, so the two must change together.
    for (; q + 1 < C; q += 2) {
      for (int r = 0; r < 16; ++r) {
        for (int j = 0; j < 4; ++j) {
          for (int qq = 0; qq < 2; ++qq, t += 4) std::memcpy(t, values(p + j, q + qq) + 4 * r, 16);
        }
      }
    }
    for (; q < C; ++q) {
      for (int r = 0; r < 16; ++r) {
        for (int j = 0; j < 4; ++j, t += 4) std::memcpy(t, values(p + j, q) + 4 * r, 16);
      }
    }
  }
  // The 1 to 3 leftover outputs are not interleaved: each takes 64·C consecutive floats. When O is
  // a multiple of 4 this points just past the last plane, but the loop below does not run.
  float* last = tm + (O / 4) * tm_plane;
  for (int32_t j = 0; p < O; ++p, ++j) {
    for (int32_t q = 0; q < C; ++q) {
      std::memcpy(last + int64_t{64} * C * j + int64_t{64} * q, values(p, q), 64 * sizeof(float));
    }
  }
}

// The scratch lives only for this call, so its buffers are set up anew each time; repeated calls
// can avoid that by keeping one and calling OBRAConvWinograd64.
void OBRAConvolutionNEONImpl::conv3x3s1_winograd64_neon(std::shared_ptr<OBRARTResource> resource,
                                                        OBRABuffFp32* input, OBRABuffFp32* output,
                                                        OBRABuffFp32* kernel_tm,
                                                        OBRAConvolution* layer) {
  OBRAWinogradScratch scratch;
  OBRAConvWinograd64(resource, input, output, kernel_tm, layer, &scratch);
}

void OBRAConvWinograd64(const std::shared_ptr<OBRARTResource>& resource, OBRABuffFp32* input,
                        OBRABuffFp32* output, OBRABuffFp32* kernel_tm, OBRAConvolution* layer,
                        OBRAWinogradScratch* scratch) {
  const int32_t C = input->c();
  const int32_t O = output->c();
  const int32_t w_out = output->w();
  const int32_t h_out = output->h();
  if (w_out < 1 || h_out < 1 || O < 1 || output->n() < 1) return;
  if (kernel_tm == nullptr || kernel_tm->data() == nullptr || C < 1 ||
      int64_t{kernel_tm->w()} != int64_t{256} * C || kernel_tm->c() != (O + 3) / 4 ||
      input->n() < output->n()) {
    OBRA_LOGE(kTag, "winograd kernel does not fit the call, layer name:%s", layer->name_.c_str());
    return;
  }
  // Rounds up to whole 6x6 blocks: an output 20 wide takes 4 tiles, so the bordered input is 26
  // wide and the bordered output 24.
  const int32_t tiles_w = (w_out + 5) / 6;
  const int32_t tiles_h = (h_out + 5) / 6;
  const int64_t tiles = int64_t{tiles_w} * tiles_h;
  // The transformed planes are 16·tiles rows high, and that height must fit an int32.
  if (16 * tiles > INT32_MAX) return;
  const int32_t bw = 6 * tiles_w + 2;
  const int32_t bh = 6 * tiles_h + 2;
  // The transformed planes hold 4 values per row, yet rows are padded to 8 floats, which is the
  // row distance the kernels expect.
  if (Ensure(scratch->bordered_input, resource, bw, bh, C) != 0 ||
      Ensure(scratch->transformed_input, resource, 4, static_cast<int32_t>(16 * tiles), C) != 0 ||
      Ensure(scratch->transformed_output, resource, 4, static_cast<int32_t>(16 * tiles), O) != 0 ||
      Ensure(scratch->bordered_output, resource, bw - 2, bh - 2, O) != 0) {
    OBRA_LOGE(kTag, "winograd scratch failed, layer name:%s", layer->name_.c_str());
    return;
  }
  const OBRAConvNeonKernels& k = OBRAActiveConvNeonKernels();
  const float* bias = layer->has_bias_ ? layer->bias_.get() : nullptr;
  const int64_t in_row = OBRABuffFp32::RoundUp8(input->w());
  const int64_t in_plane = Plane(*input);
  const int64_t b_row = OBRABuffFp32::RoundUp8(bw);
  const int64_t b_plane = Plane(scratch->bordered_input);
  const int64_t o_row = OBRABuffFp32::RoundUp8(bw - 2);
  const int64_t o_plane = Plane(scratch->bordered_output);
  const int64_t out_row = OBRABuffFp32::RoundUp8(w_out);
  const int64_t out_plane = Plane(*output);
  // Input beyond what the tiles cover is ignored, and a smaller input is filled up with zeros
  // below.
  const int32_t copy_w = std::min(input->w(), bw);
  const int32_t copy_h = std::min(input->h(), bh);
  float* bordered = Fp32Data(scratch->bordered_input);
  float* tin = Fp32Data(scratch->transformed_input);
  float* tout = Fp32Data(scratch->transformed_output);
  float* bout = Fp32Data(scratch->bordered_output);
  // The scratch planes hold one image at a time, so all stages of an image must finish before the
  // next one is copied in.
  for (int32_t b = 0; b < output->n(); ++b) {
    const float* src = Fp32Data(*input) + b * in_plane * C;
    // The input, zero-extended right and below (the buffer is reused, so
    // every float outside the copy is cleared again).
    for (int32_t q = 0; q < C; ++q) {
      for (int32_t y = 0; y < bh; ++y) {
        float* to = bordered + q * b_plane + y * b_row;
        int32_t x = 0;
        // Rows below the input keep x at 0 and are cleared across their whole width.
        if (y < copy_h) {
          std::memcpy(to, src + q * in_plane + y * in_row, sizeof(float) * size_t(copy_w));
          x = copy_w;
        }
        std::memset(to + x, 0, sizeof(float) * size_t(bw - x));
      }
    }
    k.winograd_input(bordered, b_row, b_plane, C, tiles_w, tiles_h, tin,
                     Plane(scratch->transformed_input));
    k.winograd_multiply(tin, Plane(scratch->transformed_input), C, tiles, Fp32Data(*kernel_tm),
                        Plane(*kernel_tm), O, tout, Plane(scratch->transformed_output));
    k.winograd_output(tout, Plane(scratch->transformed_output), O, tiles_w, tiles_h, bias, bout,
                      o_row, o_plane);
    float* dst = Fp32Data(*output) + b * out_plane * O;
    for (int32_t p = 0; p < O; ++p) {
      for (int32_t y = 0; y < h_out; ++y) {
        // Crops the tiles: for an output 20 wide, 20 of the 24 computed columns are copied, and
        // the output's row padding is left untouched.
        std::memcpy(dst + p * out_plane + y * out_row, bout + p * o_plane + y * o_row,
                    sizeof(float) * size_t(w_out));
      }
    }
  }
}

}  // namespace obra
