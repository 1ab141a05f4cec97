// Helpers the reference layers share: reading the "layer_param" values of a
// JSON description, planar single-precision addressing and the element-wise
// frame of the activation layers. Stateless; called on whatever thread runs
// the layer.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "nn/runtime/obrabuff.h"
#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obralayer.h"

namespace Json {
class Value;
}  // namespace Json

namespace obra {

// The most floats one weight vector of a layer may hold (1 GiB); a
// description asking for more is refused instead of allocated.
constexpr int64_t kOBRAMaxWeightFloats = int64_t{1} << 28;

// layer["layer_param"][key]; a null value when either is absent.
const Json::Value& LayerParam(const Json::Value& layer, const char* key);
// Reads an int / a float parameter: false when it is missing (null).
// A value of another JSON type throws Json::Exception, which the parser
// turns into 8.
bool ReadParamInt(const Json::Value& layer, const char* key, int32_t& out);
bool ReadParamFloat(const Json::Value& layer, const char* key, float& out);
// The two integer values of a layer's text description: 0, or 8 (logged
// under `tag`) unless exactly two are left.
int ReadTwoIntTokens(const char* tag, const OBRATokenList& tokens, int32_t& first, int32_t& second);

// Single-precision data of a buffer (null for another kind).
inline float* Fp32Data(OBRABuff& buff) { return static_cast<float*>(buff.data()); }
inline const float* Fp32Data(const OBRABuff& buff) {
  return static_cast<const float*>(buff.data());
}

// Prepares output 0 in input 0's shape and, outside a shape-only pass, the
// read buffer of input 0 and the write buffer of output 0. Logs "generate
// data failed, layer_name:%s" under `tag` on failure.
int PrepareSameShape(OBRALayer& layer, const char* tag,
                     const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& inputs, const OBRATensorList& outputs,
                     std::shared_ptr<OBRABuff>& read, std::shared_ptr<OBRABuff>& write);
// The same for tensor 0 computed in its own buffer.
int PrepareSameShapeInplace(OBRALayer& layer, const char* tag,
                            const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                            const OBRATensorList& tensors, std::shared_ptr<OBRABuff>& write);

// out(n, c, h, w) = f(in(n, c, h, w), c) over `out`'s dimensions, n outer
// then c, h, w; each buffer addressed with its own row stride. `in` may be
// `out` itself.
template <typename F>
void MapElements(const OBRABuff& in, OBRABuff& out, F f) {
  const int64_t in_row = OBRABuffFp32::RoundUp8(in.w());
  const int64_t out_row = OBRABuffFp32::RoundUp8(out.w());
  const float* src = Fp32Data(in);
  float* dst = Fp32Data(out);
  for (int32_t n = 0; n < out.n(); ++n) {
    for (int32_t c = 0; c < out.c(); ++c) {
      for (int32_t h = 0; h < out.h(); ++h) {
        const int64_t row = (int64_t{n} * out.c() + c) * out.h() + h;
        const int64_t in_row_index = (int64_t{n} * in.c() + c) * in.h() + h;
        const float* x = src + in_row_index * in_row;
        float* y = dst + row * out_row;
        for (int32_t w = 0; w < out.w(); ++w) y[w] = f(x[w], c);
      }
    }
  }
}

// The whole Forward / ForwardInplace of a layer whose output has its input's
// shape: prepares the buffers (logging under `tag`), stops there in a
// shape-only pass, else runs walk(read buffer, write buffer) and answers its
// code (0 for a walk that returns nothing).
template <typename Walk>
int ForwardSameShape(OBRALayer& layer, const char* tag,
                     const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& inputs, const OBRATensorList& outputs, Walk walk) {
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret = PrepareSameShape(layer, tag, resource, shape_only, inputs, outputs, read, write);
  if (ret != 0 || shape_only) return ret;
  if constexpr (std::is_void_v<decltype(walk(*read, *write))>) {
    walk(*read, *write);
    return 0;
  } else {
    return walk(*read, *write);
  }
}

template <typename Walk>
int ForwardSameShapeInplace(OBRALayer& layer, const char* tag,
                            const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                            const OBRATensorList& tensors, Walk walk) {
  std::shared_ptr<OBRABuff> write;
  const int ret = PrepareSameShapeInplace(layer, tag, resource, shape_only, tensors, write);
  if (ret != 0 || shape_only) return ret;
  if constexpr (std::is_void_v<decltype(walk(*write, *write))>) {
    walk(*write, *write);
    return 0;
  } else {
    return walk(*write, *write);
  }
}

// The same for an element-wise layer: out = f(in, c) per element.
template <typename F>
int ForwardElements(OBRALayer& layer, const char* tag,
                    const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                    const OBRATensorList& inputs, const OBRATensorList& outputs, F f) {
  return ForwardSameShape(layer, tag, resource, shape_only, inputs, outputs,
                          [&f](const OBRABuff& in, OBRABuff& out) { MapElements(in, out, f); });
}

template <typename F>
int ForwardElementsInplace(OBRALayer& layer, const char* tag,
                           const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                           const OBRATensorList& tensors, F f) {
  return ForwardSameShapeInplace(
      layer, tag, resource, shape_only, tensors,
      [&f](const OBRABuff& in, OBRABuff& out) { MapElements(in, out, f); });
}

// The single-precision buffers of a layer whose output shape differs from
// its input: `input` to read, `output` to write. 0, or the tensor's code
// (logged under `tag`).
int Fp32Buffers(const char* tag, OBRATensor& input, OBRATensor& output, std::shared_ptr<OBRABuff>& read,
                std::shared_ptr<OBRABuff>& write);
// The layer's own blobs through GenerateBlobData (a failure logged under
// `tag` as "gen data failed"), then, outside a shape-only pass, the
// buffers of input 0 and output 0 as Fp32Buffers gives them.
int GenerateFp32Buffers(OBRALayer& layer, const char* tag, const std::shared_ptr<OBRARTResource>& resource,
                        bool shape_only, const OBRATensorList& inputs, const OBRATensorList& outputs,
                        std::shared_ptr<OBRABuff>& read, std::shared_ptr<OBRABuff>& write);

// Refuses a weight vector size the loaders would otherwise try to allocate:
// false (logged under `tag`) for a negative or oversized count.
bool CheckWeightCount(const char* tag, const OBRALayer& layer, int64_t count);

// The weights of a grouped (de)convolution: a group count dividing the
// output channels, and a weight count that is a whole number of kernels of
// `kernel_values` values for each output channel. False (logged under `tag`)
// otherwise.
bool CheckKernelWeights(const char* tag, const OBRALayer& layer, int32_t group, int32_t output_channel,
                        int64_t kernel_values, int32_t weight_data_size);

}  // namespace obra
