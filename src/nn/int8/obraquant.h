// The converters the 8-bit rewrite puts where float32 and 8-bit layers meet:
// OBRAQuant turns a float32 blob into an int8 blob, OBRADequant the reverse,
// with one scale for the whole blob (input scale = output scale). In the
// static mode the scale is the producer's output scale, fetched once after
// loading; with dynamic quantisation the Quant measures it from the data on
// every pass and the Dequant re-reads its producer's scale on every pass.
// No model names them and the registry has no factory for them.
//
// AddQuantNode rewrites a loaded 8-bit layer list by blob names so every
// layer reads the data type it computes on and the net's outputs stay
// float32.
//
// Threading: ParseLayerScale and AddQuantNode run on the thread that loads
// the network; Forward on the worker running it, writing the scales only in
// the dynamic mode (one Forward of a net at a time). No lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRAQuant : public OBRALayer {
 public:
  OBRAQuant() = default;
  ~OBRAQuant() override = default;
  // Scale of the producer of input 0 for that blob; the lookup's code when
  // there is no producer. Both scale vectors hold one entry afterwards.
  int ParseLayerScale() override;
  // 2 (logged) in the static mode when the scale is 0 or not finite.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
};

class OBRADequant : public OBRALayer {
 public:
  OBRADequant() = default;
  ~OBRADequant() override = default;
  int ParseLayerScale() override;
  // 2 (logged) when the scale is 0 or not finite.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
};

}  // namespace obra
