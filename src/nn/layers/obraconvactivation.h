// A convolution followed, in place on its output, by a clip or a learnt-
// slope rectifier ("ConvActivation"), chosen by the JSON "activation_type":
// "Clip", "PReLU", or any other text for a plain convolution. The weight
// record is the convolution's, then the rectifier's slopes. JSON only: a
// .param line answers 3.
//
// Threading: loaders, LoadBin, SyncParamToDev and Clear run on the thread
// that initialises the network while no inference runs. Forward may run on
// several workers at once, as its inner layers may. No lock.
#pragma once

#include <memory>
#include <string>

#include "nn/layers/obraclip.h"
#include "nn/layers/obraconvolution.h"
#include "nn/layers/obraprelu.h"
#include "nn/runtime/obralayer.h"

namespace obra {

class OBRAConvActivation : public OBRALayer {
 public:
  OBRAConvActivation() = default;
  ~OBRAConvActivation() override = default;

  // 8 without "activation_type"; otherwise the first failing inner
  // loader's code.
  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // The base loader's code, else 3.
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  int LoadBin(std::istream& in) override;
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  // 3: the convolution cannot run in place.
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
  int Clear() override;
  int SyncParamToDev() override;
  bool support_inplace() override { return false; }
  int GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                             const OBRATensorList& inputs) override;

  // Each stores a new default inner layer in `layer`; 0.
  virtual int CreateHelperConv(std::shared_ptr<OBRAConvolution>& layer);
  virtual int CreateHelperClip(std::shared_ptr<OBRAClip>& layer);
  virtual int CreateHelperPReLU(std::shared_ptr<OBRAPReLU>& layer);

  std::shared_ptr<OBRAConvolution> conv_;
  std::shared_ptr<OBRAClip> clip_;
  std::shared_ptr<OBRAPReLU> prelu_;
  std::string activation_type_;
};

std::shared_ptr<OBRALayer> create_OBRAConvActivation();

}  // namespace obra
