/*
 * Pools int8 blobs by passing the float32 pooling to ForwardWrapped as a callback on the tensors
 * the wrapper provides.
 */
#include "nn/int8/obrapooling_int8.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAPoolingINT8";

}  // namespace

int OBRAPoolingINT8::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                  const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return ForwardWrapped(*this, kTag, resource, shape_only, inputs, outputs,
                        [&](const OBRATensorList& in, const OBRATensorList& out) {
                          // The qualified name calls the base version directly; a plain Forward
                          // call would dispatch virtually back into this override and recurse.
                          return OBRAPooling::Forward(resource, shape_only, in, out);
                        });
}

std::shared_ptr<OBRALayer> create_OBRAPoolingINT8() {
  auto layer = std::make_shared<OBRAPoolingINT8>();
  layer->is_int8_layer_ = true;
  return layer;
}

}  // namespace obra
