/*
 * Lets the float32 rectifier serve int8 blobs: each override hands a wrapper a callback that runs
 * the OBRAReLU method on the tensors the wrapper supplies.
 */
#include "nn/int8/obrarelu_int8.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAReLUINT8";

}  // namespace

int OBRAReLUINT8::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                  const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return ForwardWrapped(*this, kTag, resource, shape_only, inputs, outputs,
                        [&](const OBRATensorList& in, const OBRATensorList& out) {
                          // The qualified name bypasses virtual dispatch; a plain Forward would
                          // enter this override again.
                          return OBRAReLU::Forward(resource, shape_only, in, out);
                        });
}

int OBRAReLUINT8::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                         const OBRATensorList& tensors) {
  return ForwardInplaceWrapped(*this, kTag, resource, shape_only, tensors,
                               [&](const OBRATensorList& blobs) {
                                 return OBRAReLU::ForwardInplace(resource, shape_only, blobs);
                               });
}

std::shared_ptr<OBRALayer> create_OBRAReLUINT8() {
  auto layer = std::make_shared<OBRAReLUINT8>();
  // AddQuantNode sorts layers by this flag, and without it would treat this one as a float32
  // layer.
  layer->is_int8_layer_ = true;
  return layer;
}

}  // namespace obra
