// The Winograd F(6x6, 3x3) path of the vectorised convolution: the buffers
// one call works in, kept by the caller so that repeated calls of the same
// shape allocate nothing. The kernel transform and the convolution entry
// points are OBRAConvolutionNEONImpl's (obraconvolution_neon.h).
//
// A scratch set belongs to one runtime resource and is used by one thread
// at a time; the calls take no lock.
#pragma once

#include <memory>

#include "nn/layers/obraconvolution.h"
#include "nn/runtime/obrabuff_fp32.h"

namespace obra {

struct OBRAWinogradScratch {
  OBRABuffFp32 bordered_input;      // (6·tiles_w + 2, 6·tiles_h + 2, C)
  OBRABuffFp32 transformed_input;   // (4, 16·tiles, C)
  OBRABuffFp32 transformed_output;  // (4, 16·tiles, O)
  OBRABuffFp32 bordered_output;     // (6·tiles_w, 6·tiles_h, O)
  // Bytes the four buffers hold now.
  int64_t Bytes() const;
};

// The convolution of every image of the bordered `input` (w_out + 2 columns,
// h_out + 2 rows, C channels) into `output`, with `kernel_tm` from the
// transform for the same C and O and the bias of `layer`. The scratch
// buffers are re-made only when the shape they need changes. Nothing is
// written (logged) when the transformed kernel does not fit C and O or the
// scratch cannot be had.
void OBRAConvWinograd64(const std::shared_ptr<OBRARTResource>& resource, OBRABuffFp32* input,
                        OBRABuffFp32* output, OBRABuffFp32* kernel_tm, OBRAConvolution* layer,
                        OBRAWinogradScratch* scratch);

}  // namespace obra
