/*
 * Runs the fully connected pass with vector kernels: Forward hands `vector` true and its own log
 * tag to the inherited Run, which keeps all checks and buffer handling.
 */
#include "nn/int8/obralinear_neon_int8.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRALinearNeonINT8";

}  // namespace

int OBRALinearNeonINT8::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                                const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return Run(kTag, resource, shape_only, inputs, outputs, true);
}

std::shared_ptr<OBRALayer> create_OBRALinearNeonINT8() {
  auto layer = std::make_shared<OBRALinearNeonINT8>();
  layer->is_int8_layer_ = true;
  return layer;
}

}  // namespace obra
