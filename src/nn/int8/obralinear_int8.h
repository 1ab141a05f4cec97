// 8-bit fully connected layer ("Linear" under running mode 14): row 0 of
// every (n, c) plane of the int8 input times the int8 weight matrix (one
// weight scale per output unit), 32-bit integer sums.
//   - dynamic mode: float output acc / (ws[j]·s_in) + b[j], then the output
//     scale from the data and the int8 output quantised with it;
//   - static mode: (acc + bq[j]) requantised with m[j] = s_out / (ws[j]·s_in)
//     per unit, rounded half away from zero (groups of eight and the tail as
//     the vector quantiser rounds them, so both classes give the same bytes).
//
// Threading: LoadBin runs on the thread that initialises the network;
// Forward on the worker running it, one at a time (the static scratch
// belongs to the object). No lock; Forward allocates nothing.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>

#include "nn/int8/obralayer_int8.h"
#include "nn/layers/obralinear.h"

namespace obra {

class OBRALinearINT8 : public OBRALinear, public OBRALayerINT8 {
 public:
  OBRALinearINT8() = default;
  ~OBRALinearINT8() override = default;

  // Weights-quantised flag set: O·I int8 weights (row j = unit j), then O
  // float32 biases; flag clear: the float32 record, quantised per unit. 8
  // for fewer than O usable weight scales or (static) no usable input or
  // output scale; 9 on a short stream.
  int LoadBin(std::istream& in) override;
  // 2 for an input width other than num_input, 6 without weights, 8 without
  // a usable input scale; the buffer requests' codes.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  bool is_support_dynamic_quantize() override { return true; }

  std::shared_ptr<int8_t[]> weights_int8_;  // roundup8(O·I) bytes, zero-filled
  std::shared_ptr<int32_t[]> bias_int32_;   // static mode: O biases in sum units
  std::shared_ptr<float[]> multipliers_;    // static mode: O requantisation factors
  std::shared_ptr<float[]> scratch_;        // static mode: one plane's O sums

 protected:
  // Forward with the scalar (`vector` false) or vectorised kernels.
  int Run(const char* tag, const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
          const OBRATensorList& inputs, const OBRATensorList& outputs, bool vector);
};

std::shared_ptr<OBRALayer> create_OBRALinearINT8();

}  // namespace obra
