/*
 * Applies one of several rectifiers to each plane, into a second tensor or in place. The entry
 * points differ in the flag they give Choose, which turns the type name and slope into an
 * operation; Run then carries that out through the active kernels.
 */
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
    // The slope is compared exactly, so even a tiny non-zero value selects the leaky form.
    if (slope != 0.f) return Op::kLeaky;
    return inplace ? Op::kSelect : Op::kMax;
  }
  // Here the slope is the upper bound, not a factor: with slope 6, 7.5 becomes 6 and -1 becomes 0.
  if (type == "ReLUX") return Op::kClip;
  return Op::kNone;
}

// 3 (nothing computed) for an unknown type name.
int Run(Op op, float slope, const OBRABuff& in, OBRABuff& out) {
  // Tested before any plane is visited, so the output values stay untouched.
  if (op == Op::kNone) return 3;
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
      // Cannot be reached after the early return; it keeps the switch complete for every
      // enumerator.
      case Op::kNone:
        break;
    }
  });
  return 0;
}

}  // namespace

int OBRAReLUNEON::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                          const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return ForwardSameShape(*this, kTag, resource, shape_only, inputs, outputs,
                          [this](const OBRABuff& in, OBRABuff& out) {
                            return Run(Choose(type_, slope_, false), slope_, in, out);
                          });
}

int OBRAReLUNEON::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                                 const OBRATensorList& tensors) {
  return ForwardSameShapeInplace(*this, kTag, resource, shape_only, tensors,
                                 [this](const OBRABuff& in, OBRABuff& out) {
                                   // The flag matters only for "ReLU" with slope 0.
                                   return Run(Choose(type_, slope_, true), slope_, in, out);
                                 });
}

std::shared_ptr<OBRALayer> create_OBRAReLUNEON() { return std::make_shared<OBRAReLUNEON>(); }

}  // namespace obra
