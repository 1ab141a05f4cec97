/*
 * Runs the float32 resize inside the int8 wrapper, which hands the lambda the tensor lists to work
 * on in place of the layer's own.
 */
#include "nn/int8/obrabilinearupsample_int8.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRABilinearUpsampleINT8";

}  // namespace

int OBRABilinearUpsampleINT8::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                  const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return ForwardWrapped(*this, kTag, resource, shape_only, inputs, outputs,
                        [&](const OBRATensorList& in, const OBRATensorList& out) {
                          // The class name is needed: a plain virtual call would land in this
                          // override again and recurse without end.
                          return OBRABilinearUpsample::Forward(resource, shape_only, in, out);
                        });
}

std::shared_ptr<OBRALayer> create_OBRABilinearUpsampleINT8() {
  auto layer = std::make_shared<OBRABilinearUpsampleINT8>();
  layer->is_int8_layer_ = true;
  return layer;
}

}  // namespace obra
