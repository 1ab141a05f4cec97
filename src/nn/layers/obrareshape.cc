/*
 * Copies a tensor into new dimensions without changing the order of its elements. The loaders
 * store the target, GetOutputblobDimension turns it into four concrete sizes that hold exactly the
 * input's elements, and Forward moves the values one by one. The copy relies on that equal count,
 * because its output cursor has no bounds check of its own.
 */
#include "nn/layers/obrareshape.h"

#include <json/json.h>

#include <cstdint>
#include <cstdlib>

#include "nn/layers/obra_copy_frame.h"
#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAReshape";

}  // namespace

int OBRAReshape::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  // A missing key resets n, so a value from an earlier load does not linger.
  if (!ReadParamInt(layer, "n", n_)) n_ = -2;
  if (!ReadParamInt(layer, "w", w_) || !ReadParamInt(layer, "h", h_) ||
      !ReadParamInt(layer, "c", c_)) {
    return 8;
  }
  return 0;
}

int OBRAReshape::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  // The token form has no place for n, which keeps its current value: the default -2 unless a JSON
  // load set it.
  if (tokens.size() != 3) return 8;
  w_ = std::atoi(tokens[0].c_str());
  h_ = std::atoi(tokens[1].c_str());
  c_ = std::atoi(tokens[2].c_str());
  return 0;
}

int OBRAReshape::GetOutputblobDimension(int32_t /*index*/, OBRABlobDimension_& dim,
                                        const OBRATensorList& inputs) {
  if (inputs.empty() || !inputs[0]) return 8;
  const OBRATensor& in = *inputs[0];
  // The working order is n, w, h, c, which is why the log and the results below pick indices 0, 3,
  // 2, 1 to get n, c, h, w.
  int64_t v[4] = {n_ == -2 ? in.n() : n_, w_, h_, c_};
  int below_one = 0;
  // Zero and other values below 1 count here along with -1, so at most one entry can be left to
  // infer.
  for (int64_t x : v) below_one += x < 1 ? 1 : 0;
  if (below_one >= 2) {
    OBRA_LOGE(kTag, "Reshape can not support multiple negative param");
    return 2;
  }
  const int64_t total = int64_t{in.w()} * in.h() * in.c() * in.n();
  for (int i = 0; i < 4; ++i) {
    if (v[i] != -1) continue;
    int64_t others = 1;
    for (int j = 0; j < 4; ++j) {
      if (j != i) others *= v[j];
    }
    // For an input of 48 elements and a target of n 1, h 1, c 4 and w -1, the others multiply to 4
    // and w becomes 12. With 50 elements the division also gives 12, and the product of 48 then
    // fails the size test below.
    v[i] = total / others;  // the other three are at least 1 here
  }
  // A target of another size would make Forward write past the output (or
  // leave part of it unwritten): refuse it.
  const int64_t target = v[0] * v[1] * v[2] * v[3];
  // The arithmetic is 64-bit, so an inferred size can exceed what the int32_t fields hold; the
  // limit stops the casts below from cutting it short.
  if (target != total || v[0] > INT32_MAX || v[1] > INT32_MAX || v[2] > INT32_MAX ||
      v[3] > INT32_MAX) {
    OBRA_LOGE(kTag, "Reshape target [%lld,%lld,%lld,%lld] holds %lld elements, the input %lld",
              static_cast<long long>(v[0]), static_cast<long long>(v[3]),
              static_cast<long long>(v[2]), static_cast<long long>(v[1]),
              static_cast<long long>(target), static_cast<long long>(total));
    return 2;
  }
  dim.n = static_cast<int32_t>(v[0]);
  dim.c = static_cast<int32_t>(v[3]);
  dim.h = static_cast<int32_t>(v[2]);
  dim.w = static_cast<int32_t>(v[1]);
  return 0;
}

int OBRAReshape::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                         const OBRATensorList& inputs, const OBRATensorList& outputs) {
  int ret = GenerateBlobData(OBRADATATYPE_FP32, resource, shape_only, inputs, outputs);
  if (ret != 0) {
    OBRA_LOGE(kTag, "generateblobdata failed, ret:%d", ret);
    return ret;
  }
  if (shape_only) return 0;
  if (outputs.empty() || !outputs[0]) return 2;
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  ret = Fp32Buffers(kTag, *inputs[0], *outputs[0], read, write);
  if (ret != 0) return ret;
  const OBRABuff& in = *read;
  OBRABuff& out = *write;
  const float* src = Fp32Data(in);
  float* dst = Fp32Data(out);
  // Walk the input in logical order and move an output cursor along in the
  // same order: both visit w fastest, then h, c, n.
  int32_t on = 0, oc = 0, oh = 0, ow = 0;
  for (int32_t n = 0; n < in.n(); ++n) {
    for (int32_t c = 0; c < in.c(); ++c) {
      for (int32_t h = 0; h < in.h(); ++h) {
        // The row pointer assumes that the input's w elements lie next to each other. The output
        // position is computed afresh for each element, as its rows may end elsewhere.
        const float* row = src + Fp32Index(in, n, c, h, 0);
        for (int32_t w = 0; w < in.w(); ++w) {
          dst[Fp32Index(out, on, oc, oh, ow)] = row[w];
          // Going from h 2, w 3 to h 3, w 2, the input's element (h 0, w 2) lands at (h 1, w 0):
          // ow reached 2, wrapped to 0 and carried into oh.
          if (++ow == out.w()) {
            ow = 0;
            if (++oh == out.h()) {
              oh = 0;
              if (++oc == out.c()) {
                oc = 0;
                ++on;
              }
            }
          }
        }
      }
    }
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRAReshape() { return std::make_shared<OBRAReshape>(); }

}  // namespace obra
