/*
 * Combines int8 blobs by way of the float32 layer: ForwardWrapped dequantises the inputs, the
 * callback computes, and the results are quantised back.
 */
#include "nn/int8/obraeltwise_int8.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAEltwiseINT8";

}  // namespace

int OBRAEltwiseINT8::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                  const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return ForwardWrapped(*this, kTag, resource, shape_only, inputs, outputs,
                        [&](const OBRATensorList& in, const OBRATensorList& out) {
                          // The qualified call reaches the float32 base; a plain Forward would
                          // re-enter this override.
                          return OBRAEltwise::Forward(resource, shape_only, in, out);
                        });
}

std::shared_ptr<OBRALayer> create_OBRAEltwiseINT8() {
  auto layer = std::make_shared<OBRAEltwiseINT8>();
  layer->is_int8_layer_ = true;
  return layer;
}

}  // namespace obra
