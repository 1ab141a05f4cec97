// Constant border of a planar int8 tensor (rows padded to 32 bytes), the
// input copy the 8-bit convolution reads without bounds tests.
//
// Threading: a plain function; the caller's thread must own both tensors and
// the resource. With an unchanged destination shape nothing is allocated.
#pragma once

#include <cstdint>
#include <memory>

namespace obra {

class OBRARTResource;
class OBRATensor;

// Destination (n, w + left + right, h + top + bottom, c) of the source in
// int8; every byte of it (row tails included) set to `value`, then the
// source rows copied in at (top, left). With `shape_only` the destination
// only gets its shape and memory. 2 (logged) for a negative width, a missing
// tensor or a destination that is the source; a buffer's code otherwise.
int CreateTensorWithConstValueBorderINT8(const std::shared_ptr<OBRARTResource>& resource,
                                         bool shape_only,
                                         const std::shared_ptr<OBRATensor>& source,
                                         const std::shared_ptr<OBRATensor>& destination,
                                         int top, int left, int bottom, int right, int8_t value);

}  // namespace obra
