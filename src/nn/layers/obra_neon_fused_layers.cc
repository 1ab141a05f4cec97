#include "nn/layers/obra_neon_fused_layers.h"

namespace obra {

std::shared_ptr<OBRALayer> create_OBRAPoolingNEON() { return std::make_shared<OBRAPoolingNEON>(); }
std::shared_ptr<OBRALayer> create_OBRABilinearUpsampleNEON() {
  return std::make_shared<OBRABilinearUpsampleNEON>();
}

}  // namespace obra
