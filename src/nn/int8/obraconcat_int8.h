// 8-bit Concat: joins int8 blobs along the channel axis, re-quantising each
// input from its own scale to the output scale (through its float32
// companion). Unlike the float32 Concat it never turns its inputs into views
// of the output.
//
// Threading: Forward runs on the worker running the network and writes the
// layer's float32 companions, so one net runs one Forward at a time. No lock.
#pragma once

#include <memory>

#include "nn/int8/obralayer_int8.h"
#include "nn/layers/obraconcat.h"

namespace obra {

class OBRAConcatINT8 : public OBRAConcat, public OBRALayerINT8 {
 public:
  OBRAConcatINT8() = default;
  ~OBRAConcatINT8() override = default;
  // -1 (logged) when an input's n, w or h differs from the output's; 2 when
  // there are fewer input scales than inputs.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  // Nothing: the inputs keep buffers of their own. 0.
  int AdjustTensorMemory(const std::shared_ptr<OBRARTResource>& resource,
                         const OBRATensorList& all_blobs) override;
};

std::shared_ptr<OBRALayer> create_OBRAConcatINT8();

}  // namespace obra
