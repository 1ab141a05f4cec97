// Correlation volume of two feature maps: for every output position and every
// displacement of a (2·⌊d/s2⌋ + 1)² grid, the mean over a k·k patch and all
// channels of the product (corr_multiply 1) or absolute difference of input
// 0 and the displaced input 1, both bordered by pad_size zeros.
//
// Threading: loaders, SyncParamToDev and Clear run on the thread that
// initialises the network while no inference runs. Several workers may run
// Forward at once: each touches only its own resource's bordered copies,
// made by SyncParamToDev. No lock.
#pragma once

#include <cstdint>
#include <memory>

#include "nn/layers/obraconvolution.h"
#include "nn/runtime/obralayer.h"

namespace obra {

class OBRACorrelation : public OBRALayer {
 public:
  OBRACorrelation() = default;
  ~OBRACorrelation() override = default;

  // The six keys in order; 8 at the first missing one, or for values the
  // loops cannot run with (see CheckParams).
  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // Six values off the front of the list after the common fields; 8 when
  // fewer remain or for refused values.
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  // -1 for inputs whose channel counts differ; 2 when input 1's n, h or w
  // differ from input 0's; 6 when `resource` has no bordered copies.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int Clear() override;
  int SyncParamToDev() override;
  // (n, G², outH, outW) of input 0 for any index; 2 when the bordered input
  // is smaller than the displacement border or the result does not fit.
  int GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                             const OBRATensorList& inputs) override;

  // 8 (logged) for stride1 < 1, kernel_size < 1, or a negative pad_size,
  // max_displacement or stride2, or a grid whose channel count overflows.
  int CheckParams() const;
  // ⌊d / s2⌋, 0 when s2 is 0.
  int32_t GridRadius() const { return stride2_ == 0 ? 0 : max_displacement_ / stride2_; }

  int32_t corr_multiply_ = 0;
  int32_t kernel_size_ = 0;
  int32_t max_displacement_ = 0;
  int32_t pad_size_ = 0;
  int32_t stride1_ = 0;
  int32_t stride2_ = 0;
  OBRAResourceTensorMap padded0_;
  OBRAResourceTensorMap padded1_;
};

std::shared_ptr<OBRALayer> create_OBRACorrelation();

}  // namespace obra
