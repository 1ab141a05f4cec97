/*
 * Turns each column of channel values into softmax, or log-softmax on request, through one kernel,
 * SoftmaxColumns. Forward and ForwardInplace obtain buffers, stop early when only shapes are
 * wanted, and otherwise run that kernel, in place with the same buffer on both sides. The .param
 * loader only checks how many values remain.
 */
#include "nn/layers/obrasoftmax.h"

#include <cmath>
#include <limits>

#include "nn/layers/obra_copy_frame.h"
#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRASoftmax";

}  // namespace

void SoftmaxColumns(const OBRABuff& in, OBRABuff& out, bool log) {
  const float* src = Fp32Data(in);
  float* dst = Fp32Data(out);
  // The index of channel 1 is the distance between neighbouring channels. Input and output strides
  // are taken separately because the two buffers may be laid out differently.
  const int64_t in_plane = Fp32Index(in, 0, 1, 0, 0);
  const int64_t out_plane = Fp32Index(out, 0, 1, 0, 0);
  const int32_t channels = out.c();
  for (int32_t n = 0; n < out.n(); ++n) {
    for (int32_t h = 0; h < out.h(); ++h) {
      for (int32_t w = 0; w < out.w(); ++w) {
        const float* x = src + Fp32Index(in, n, 0, h, w);
        float* y = dst + Fp32Index(out, n, 0, h, w);
        float m = -std::numeric_limits<float>::infinity();
        bool finite = true;
        for (int32_t c = 0; c < channels; ++c) {
          const float v = x[c * in_plane];
          // The flag is needed because a NaN fails the comparison below and would leave m
          // unaffected.
          finite = finite && std::isfinite(v);
          m = v > m ? v : m;
        }
        if (!finite) {
          for (int32_t c = 0; c < channels; ++c) {
            y[c * out_plane] = std::numeric_limits<float>::quiet_NaN();
          }
          continue;
        }
        float s = 0.f;
        if (log) {
          // The sum is complete before the first write, so the input survives long enough when
          // both buffers are the same. For 1, 2, 3 the sum is about 1.503, its logarithm 0.408,
          // and the outputs are -2.408, -1.408 and -0.408.
          for (int32_t c = 0; c < channels; ++c) s += expf(x[c * in_plane] - m);
          const float log_s = logf(s);
          for (int32_t c = 0; c < channels; ++c) {
            y[c * out_plane] = (x[c * in_plane] - m) - log_s;
          }
          continue;
        }
        for (int32_t c = 0; c < channels; ++c) {
          // Each input is read before its own slot is overwritten, and m is already fixed, which
          // keeps in-place use correct. For 1, 2, 3 this stores 0.135, 0.368 and 1, later scaled
          // to 0.090, 0.245 and 0.665.
          const float e = expf(x[c * in_plane] - m);
          y[c * out_plane] = e;
          s += e;
        }
        // With the maximum subtracted s is at least 1 for finite columns;
        // the small-sum guard remains for NaN sums.
        const float factor =
            (std::fabs(static_cast<double>(s)) < 1e-5 || std::isnan(s)) ? 100000.f : 1.f / s;
        for (int32_t c = 0; c < channels; ++c) y[c * out_plane] *= factor;
      }
    }
  }
}

int LoadSoftmaxParam(OBRALayer& layer, OBRATokenList& tokens, bool inner_layer) {
  // The qualified name bypasses virtual dispatch. A plain call on an OBRASoftmax would enter its
  // LoadParam, which calls this function again without end.
  const int ret = layer.OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  return tokens.size() == 3 ? 0 : 8;
}

int OBRASoftmax::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  return OBRALayer::LoadParamJson(layer, inner_layer);
}

int OBRASoftmax::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  return LoadSoftmaxParam(*this, tokens, inner_layer);
}

int OBRASoftmax::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                         const OBRATensorList& inputs, const OBRATensorList& outputs) {
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret = PrepareSameShape(*this, kTag, resource, shape_only, inputs, outputs, read, write);
  if (ret != 0 || shape_only) return ret;
  SoftmaxColumns(*read, *write, false);
  return 0;
}

int OBRASoftmax::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                                const OBRATensorList& tensors) {
  std::shared_ptr<OBRABuff> write;
  const int ret = PrepareSameShapeInplace(*this, kTag, resource, shape_only, tensors, write);
  if (ret != 0 || shape_only) return ret;
  SoftmaxColumns(*write, *write, false);
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRASoftmax() { return std::make_shared<OBRASoftmax>(); }

}  // namespace obra
