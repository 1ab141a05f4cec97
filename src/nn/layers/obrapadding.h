// Border operations on planar single-precision tensors: widen a tensor by a
// constant border or by repeating its edge values, or cut a border off.
// Shared by the convolution, deconvolution, pooling and correlation layers.
//
// Threading: plain functions; the caller's thread must own both tensors and
// the resource (the worker that runs the layer). Nothing is locked and, with
// an unchanged destination shape, nothing is allocated.
#pragma once

#include <cstdint>
#include <memory>

namespace obra {

class OBRARTResource;
class OBRATensor;

// Destination (n, w + left + right, h + top + bottom, c) of the source; every
// float of it (row padding included) set to `value`, then the source rows
// copied in at (top, left). With `shape_only` the destination only gets its
// shape and buffer. 2 (logged) for a negative width, a missing tensor or a
// destination that is the source; a buffer's code otherwise.
int CreateTensorWithConstValueBorder(const std::shared_ptr<OBRARTResource>& resource,
                                     bool shape_only, const std::shared_ptr<OBRATensor>& source,
                                     const std::shared_ptr<OBRATensor>& destination, int32_t top,
                                     int32_t left, int32_t bottom, int32_t right, float value);
// As above, the border repeating the nearest source row and column (corners
// take the source's corner values).
int CreateTensorWithReplicateBorder(const std::shared_ptr<OBRARTResource>& resource,
                                    bool shape_only, const std::shared_ptr<OBRATensor>& source,
                                    const std::shared_ptr<OBRATensor>& destination, int32_t top,
                                    int32_t left, int32_t bottom, int32_t right);
// Destination (n, w − left − right, h − top − bottom, c): the source's inner
// window, always copied. 2 (logged) also when the cut leaves a negative
// extent.
int CreateTensorByCuttingBorder(const std::shared_ptr<OBRARTResource>& resource,
                                const std::shared_ptr<OBRATensor>& source,
                                const std::shared_ptr<OBRATensor>& destination, int32_t top,
                                int32_t left, int32_t bottom, int32_t right);

}  // namespace obra
