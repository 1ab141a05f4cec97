// Single-precision reference pooling ("Pooling"): per channel, the maximum
// or the average of square k×k windows stepped by s over the plane widened
// by p zeros on every side, or of the whole plane (global pooling). The
// average always divides by k·k, so padded zeros count as values.
//
// Threading: loaders, SyncParamToDev and Clear run on the thread that
// initialises the network while no inference runs. Forward runs on a worker
// with that worker's resource and touches only that resource's padding
// tensor. No lock.
#pragma once

#include <cstdint>
#include <memory>

#include "nn/layers/obraconvolution.h"
#include "nn/runtime/obralayer.h"

namespace obra {

class OBRAPooling : public OBRALayer {
 public:
  OBRAPooling() = default;
  ~OBRAPooling() override = default;

  // "pooling_type", "kernel_size", "stride", "pad", "global_pooling" (true
  // only for 1); 8 for the first missing key, or (windowed) for a kernel or
  // stride below 1 or a negative pad (logged).
  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // The same five values after the common fields; 8 when fewer remain.
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  // PoolingGlobal or PoolingCommon.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int Clear() override;
  int SyncParamToDev() override;
  // (n, c, 1, 1) for global pooling, else the windowed shape; 2 for fields
  // that make no window (set by hand) or a window larger than the padded
  // plane.
  int GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                             const OBRATensorList& inputs) override;

  // The steps every whole-plane form takes before its arithmetic: input
  // data, the empty-plane check (2), the (n, c, 1, 1) output and the float
  // buffers to read and write (left empty when only the shape is asked for).
  int PrepareGlobal(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                    const OBRATensorList& inputs, const OBRATensorList& outputs,
                    std::shared_ptr<OBRABuff>& read, std::shared_ptr<OBRABuff>& write);
  // Whole-plane pooling; 2 for an empty plane of a computing type.
  virtual int PoolingGlobal(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                            const OBRATensorList& inputs, const OBRATensorList& outputs);
  // Windowed pooling; 6 without a padding tensor for `resource`, 2 for a
  // window larger than the padded plane.
  virtual int PoolingCommon(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                            const OBRATensorList& inputs, const OBRATensorList& outputs);

  // 0, or 8 (logged) when the window fields cannot describe a window.
  int CheckWindow() const;
  // Output extent of a windowed axis of `extent` input values; -1 when the
  // window does not fit the padded extent.
  int32_t WindowExtent(int32_t extent) const;

  int32_t pooling_type_ = 0;
  int32_t kernel_size_ = 0;
  int32_t stride_ = 1;
  int32_t pad_ = 0;
  bool global_pooling_ = false;
  OBRAResourceTensorMap padding_tensors_;
  // The rounding-up extension a vectorised subclass keeps per resource;
  // unused here.
  OBRAResourceTensorMap extension_tensors_;
};

std::shared_ptr<OBRALayer> create_OBRAPooling();

}  // namespace obra
