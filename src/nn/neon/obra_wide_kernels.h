// Wide forms of the vectorised Linear and LSTM step for processors with AVX2
// and FMA, chosen once when first asked for (null on other processors and
// builds). The weights are packed so that one 256-bit load holds two rows'
// four-column block (Linear: rows 2p and 2p + 1; LSTM: two gates of one
// unit), and each load and fused multiply-add serves two rows. Every lane
// still runs the same chain of fused multiply-adds as in the four-lane
// kernels (columns l, l + 4, l + 8 ... in order) and folds in the same
// order: the outputs are bit for bit those of OBRANeonKernels::linear and
// ::lstm_step. The LSTM's gate functions run eight units at a time with the
// C library's bits (obra_wide_gates.h).
//
// Pure functions over caller buffers: no allocation, no lock, any thread.
#pragma once

#include <cstdint>

#include "nn/neon/obra_neon_kernels.h"

namespace obra {

struct OBRAWideKernels {
  const char* name;  // "avx2+fma"
  // Floats the packed form of `outputs` rows of `width` weights takes.
  int64_t (*packed_size)(int32_t width, int32_t outputs);
  // Packs rows o < outputs (at o · row_length) of `weights`, columns below
  // width; the cells past them are 0.
  void (*pack)(const float* weights, int64_t row_length, int32_t width, int32_t outputs, float* packed);
  // y[o] for o < outputs from x[0..width) (read up to width rounded up to
  // 4; lanes at width and beyond count as 0, whatever x holds there).
  void (*linear)(const float* x, int32_t width, const float* packed, const float* bias, int32_t outputs,
                 float* y);
  // Floats the packed gate rows of `units` units over `columns` columns take.
  int64_t (*lstm_packed_size)(int32_t columns, int32_t units);
  // Packs rows[k] + j · columns (gate k of unit j) for j < units.
  void (*lstm_pack)(const float* const rows[4], int32_t columns, int32_t units, float* packed);
  // One step as OBRANeonKernels::lstm_step, every weight read from
  // `packed_input` and `packed_recurrent` (w's biases only from w).
  void (*lstm_step)(const OBRALstmKernelWeights& w, const float* packed_input, const float* packed_recurrent,
                    int32_t inputs, int32_t units, const float* x, const float* h, float* c, float* y);
  // lstm_step's gate stage alone: gates, cell and output of `units` units
  // from their four sums (sums[k][j] for gate k of unit j).
  void (*lstm_cell)(const float* const sums[4], int32_t units, float* c, float* y);
  // True when the gate functions run eight lanes at a time: they gave the C
  // library's expf and tanhf bits on a probe when the kernels were chosen
  // (otherwise each unit calls the library, as the four-lane kernels do).
  bool (*vector_gates)();
};

const OBRAWideKernels* OBRAWideKernelsIfAvailable();

}  // namespace obra
