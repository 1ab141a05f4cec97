// Vectorised pooling (running mode 1, "Pooling"): maximum or average over
// square windows, or over whole planes, with four adjacent outputs per
// vector. Every maximum propagates NaN. When the engine's training tool is 3
// output sizes round up: the plane is extended on the right and bottom by
// replicated edge cells, max(k, s) - r of them, so the last window never
// reads past the extension.
//
// Threading: as OBRAPooling. Forward runs on a worker with that worker's
// resource and touches only that resource's border and extension tensors
// (made by SyncParamToDev); several workers may run one object at once.
#pragma once

#include <memory>

#include "nn/layers/obrapooling.h"

namespace obra {

class OBRAPoolingNEON : public OBRAPooling {
 public:
  OBRAPoolingNEON() = default;
  ~OBRAPoolingNEON() override = default;

  // 2 for an empty plane of a computing type (no average or maximum exists).
  int PoolingGlobal(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                    const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  // 6 without a border (or, when rounding up, extension) tensor for
  // `resource`; 2 for a window larger than the padded plane.
  int PoolingCommon(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                    const OBRATensorList& inputs, const OBRATensorList& outputs) override;

 private:
  bool RoundsUp() const;
};

std::shared_ptr<OBRALayer> create_OBRAPoolingNEON();

}  // namespace obra
