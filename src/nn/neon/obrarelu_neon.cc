#include "nn/neon/obrarelu_neon.h"

#include "nn/neon/obra_neon_kernels.h"
#include "nn/neon/obra_neon_layer_util.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAReLUNEON";

enum class Op { kMax, kSelect, kLeaky, kClip, kNone };

// The operation the type name and slope select; `inplace` picks the select
// form of the plain rectifier.
Op Choose(const std::string& type, float slope, bool inplace) {
  if (type == "ReLU") {
    if (slope != 0.f) return Op::kLeaky;
    return inplace ? Op::kSelect : Op::kMax;
  }
  if (type == "ReLUX") return Op::kClip;
  return Op::kNone;
}

void Run(Op op, float slope, const OBRABuff& in, OBRABuff& out) {
  const OBRANeonKernels& k = OBRAActiveNeonKernels();
  ForEachPlane(in, out, [&k, op, slope](const float* x, float* y, int64_t count, int32_t) {
    switch (op) {
      case Op::kMax:
        k.relu_max(x, y, count);
        break;
      case Op::kSelect:
        k.relu_select(x, y, count);
        break;
      case Op::kLeaky:
        k.relu_leaky(x, y, count, slope);
        break;
      case Op::kClip:
        k.clip(x, y, count, 0.f, slope);
        break;
      case Op::kNone:
        break;
    }
  });
}

}  // namespace

int OBRAReLUNEON::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                          const OBRATensorList& inputs, const OBRATensorList& outputs) {
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret = PrepareSameShape(*this, kTag, resource, shape_only, inputs, outputs, read, write);
  if (ret != 0 || shape_only) return ret;
  const Op op = Choose(type_, slope_, false);
  if (op == Op::kNone) return 3;
  Run(op, slope_, *read, *write);
  return 0;
}

int OBRAReLUNEON::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                                 const OBRATensorList& tensors) {
  std::shared_ptr<OBRABuff> write;
  const int ret = PrepareSameShapeInplace(*this, kTag, resource, shape_only, tensors, write);
  if (ret != 0 || shape_only) return ret;
  const Op op = Choose(type_, slope_, true);
  if (op == Op::kNone) return 3;
  Run(op, slope_, *write, *write);
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRAReLUNEON() { return std::make_shared<OBRAReLUNEON>(); }

}  // namespace obra
