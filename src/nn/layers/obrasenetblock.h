// Squeeze-and-excitation block ("SENetBlock", JSON only): pooling, a
// permutation, fully connected, rectifier, fully connected, the same
// permutation again and a hard sigmoid make a gate from the input, and an
// element-wise layer combines the input with the gate (a per-channel product
// for the usual "op_type" 0). All seven inner layers read the block's one
// "layer_param" object, except the second fully connected layer, which
// reads "M_num_input" and "M_num_output". The weight record holds the two
// fully connected layers' weights in turn. The output has the input's shape.
//
// Threading: loaders, LoadBin, SyncParamToDev and Clear run on the thread
// that initialises the network while no inference runs. Forward runs on a
// worker with that worker's resource and touches only that resource's
// intermediate tensors. No lock.
#pragma once

#include <memory>

#include "nn/layers/obra_inner_layer.h"
#include "nn/layers/obraeltwise.h"
#include "nn/layers/obrahsigmoid.h"
#include "nn/layers/obralinear.h"
#include "nn/layers/obrapermute.h"
#include "nn/layers/obrapooling.h"
#include "nn/layers/obrarelu.h"
#include "nn/runtime/obralayer.h"

namespace obra {

class OBRASENetBlock : public OBRALayer {
 public:
  OBRASENetBlock() = default;
  ~OBRASENetBlock() override = default;

  // The first failing inner loader's code (logged with its step).
  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // The base loader's code, else 3.
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  // The two fully connected layers' weights.
  int LoadBin(std::istream& in) override;
  // 6 when the block is not loaded or the resource has no intermediates
  // (no SyncParamToDev); otherwise the first failing inner layer's code.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  // 3.
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
  int Clear() override;
  int SyncParamToDev() override;
  bool support_inplace() override { return false; }
  // Input 0's shape.
  int GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                             const OBRATensorList& inputs) override;

  // Each stores a new default inner layer in `layer`; 0.
  virtual int CreateHelperPooling(std::shared_ptr<OBRAPooling>& layer);
  virtual int CreateHelperPermute(std::shared_ptr<OBRAPermute>& layer);
  virtual int CreateHelperLinear(std::shared_ptr<OBRALinear>& layer);
  virtual int CreateHelperReLU(std::shared_ptr<OBRAReLU>& layer);
  virtual int CreateHelperHSigmoid(std::shared_ptr<OBRAHSigmoid>& layer);
  virtual int CreateHelperEltwise(std::shared_ptr<OBRAEltwise>& layer);

  std::shared_ptr<OBRAPooling> pooling_;
  std::shared_ptr<OBRAPermute> permute_;
  std::shared_ptr<OBRALinear> in_linear_;
  std::shared_ptr<OBRAReLU> relu_;
  std::shared_ptr<OBRALinear> out_linear_;
  std::shared_ptr<OBRAHSigmoid> hsigmoid_;
  std::shared_ptr<OBRAEltwise> eltwise_;
  // Per resource: pooled, permuted, squeezed, rectified, expanded, permuted
  // back, gate.
  OBRAScratchLists intermediates_{7};
};

std::shared_ptr<OBRALayer> create_OBRASENetBlock();

}  // namespace obra
