// Bilinear warp of an image by a per-pixel displacement field: output pixel
// (h, w) samples the image at (w + F(0, h, w), h + F(1, h, w)); a sample
// whose inside corners carry less than 0.9999 of the weight is 0.
//
// The loaders (no parameters, no weights) and the output shape (input 0's)
// are the base class's.
//
// Threading: stateless; Forward runs on whichever worker runs the network,
// with that worker's resource and tensors. No lock.
#pragma once

#include <memory>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRAWarp : public OBRALayer {
 public:
  OBRAWarp() = default;
  ~OBRAWarp() override = default;

  // Input 0 the image, input 1 the field (channel 0 horizontal, channel 1
  // vertical, in pixels). 2 for a field with fewer than two channels or with
  // n, h or w other than the image's.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
};

std::shared_ptr<OBRALayer> create_OBRAWarp();

}  // namespace obra
