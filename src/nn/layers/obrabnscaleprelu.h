// Batch normalisation, scale and learnt-slope rectifier as one layer
// ("TorchBnScalePRelu"). The inner layers read their values from the
// composite's own description and their weights from its record in that
// order. Runs in place as well; the output has the input's shape.
//
// Threading: loaders, LoadBin, SyncParamToDev and Clear run on the thread
// that initialises the network while no inference runs. Forward may run on
// several workers at once, as its inner layers may. No lock.
#pragma once

#include <functional>
#include <memory>

#include "nn/layers/obraprelu.h"
#include "nn/layers/obrascale.h"
#include "nn/layers/obratorchbn.h"
#include "nn/runtime/obralayer.h"

namespace obra {

class OBRABnScalePReLU : public OBRALayer {
 public:
  OBRABnScalePReLU() = default;
  ~OBRABnScalePReLU() override = default;

  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  int LoadBin(std::istream& in) override;
  // Output 0 takes input 0's shape; batch norm into it, then scale and
  // rectifier in place.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
  int Clear() override;
  int SyncParamToDev() override;
  bool support_inplace() override { return true; }

  // Each stores a new default inner layer in `layer`; 0.
  virtual int CreateHelperBn(std::shared_ptr<OBRATorchBn>& layer);
  virtual int CreateHelperScale(std::shared_ptr<OBRAScale>& layer);
  virtual int CreateHelperPReLU(std::shared_ptr<OBRAPReLU>& layer);

  std::shared_ptr<OBRATorchBn> bn_;
  std::shared_ptr<OBRAScale> scale_;
  std::shared_ptr<OBRAPReLU> prelu_;

 private:
  int CreateAndLoad(const std::function<int(OBRALayer&)>& load);
  // Scale and rectifier in place on `tensors`.
  int ScaleAndRectify(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                      const OBRATensorList& tensors);
};

std::shared_ptr<OBRALayer> create_OBRABnScalePReLU();

}  // namespace obra
