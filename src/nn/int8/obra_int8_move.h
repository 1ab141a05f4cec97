// The frame the byte-moving 8-bit layers share: input 0 as int8 data
// (converted unless shape-only), output 0 given `dims` and int8 memory, and
// outside a shape-only pass the two buffers. Logs under `tag` with the
// layers' messages. Stateless; runs on the thread that runs the layer.
#pragma once

#include <cstdint>
#include <memory>

#include "nn/runtime/obralayer.h"

namespace obra {

int PrepareInt8Move(OBRALayer& layer, const char* tag,
                    const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                    const OBRATensorList& inputs, const OBRATensorList& outputs, int32_t n,
                    int32_t w, int32_t h, int32_t c, std::shared_ptr<OBRABuff>& read,
                    std::shared_ptr<OBRABuff>& write);

inline int64_t Int8RowBytes(int32_t w) { return (int64_t{w} + 31) & ~int64_t{31}; }

}  // namespace obra
