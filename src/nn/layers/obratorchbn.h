// Single-precision batch normalisation with stored mean and variance
// ("TorchBn", "TorchBnFixedParam"), folded when its weights load into an
// inner OBRAScale: s = sqrtf(var + 0.00001f), scale 1/s, bias −mean/s.
//
// Threading: loaders and SyncParamToDev run on the thread that initialises
// the network; Forward only reads the inner scale. No lock.
#pragma once

#include <cstdint>
#include <memory>

#include "nn/layers/obrascale.h"
#include "nn/runtime/obralayer.h"

namespace obra {

class OBRATorchBn : public OBRALayer {
 public:
  OBRATorchBn() = default;
  ~OBRATorchBn() override = default;

  // "input_channel"; 8 when it is missing, 0 or negative.
  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // Two values: the channel count and one that is taken off unused.
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  // C means, C variances (9 on a short read), then InitInnerScale.
  int LoadBin(std::istream& in) override;
  // The inner scale's; 6 before the weights were loaded.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
  int SyncParamToDev() override;
  int Clear() override;
  bool support_inplace() override { return true; }

  // Makes the inner scale when there is none; 0.
  virtual int CreateInnerScale();
  // Folds mean and variance into the inner scale; 0.
  virtual int InitInnerScale();

  std::shared_ptr<OBRAScale> inner_scale_;
  std::shared_ptr<float[]> mean_;
  std::shared_ptr<float[]> variance_;
  int32_t input_channel_ = 0;

 private:
  int CheckChannels() const;
};

std::shared_ptr<OBRALayer> create_OBRATorchBn();

}  // namespace obra
