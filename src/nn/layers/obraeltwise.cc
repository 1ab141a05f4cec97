/*
 * Runs by folding: input 0 overwrites output 0, and each later input is combined with what is
 * already there, so no intermediate tensor is needed. The loaders store the operation and its
 * optional coefficients. Forward checks the shapes, works out which of two inputs repeats along
 * which axis, calls GenerateBlobData to prepare the output, then calls Fold once per input with
 * the operation as a lambda. Those checks must come first, because Fold indexes its buffers
 * without testing any bounds.
 */
#include "nn/layers/obraeltwise.h"

#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "nn/layers/obra_copy_frame.h"
#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAEltwise";

void LogCountError(int32_t num_coeffs, int64_t count) {
  OBRA_LOGE(kTag, "the param cnt is error, _num_coeffs:%d, param_tokens.size();%d", num_coeffs,
            static_cast<int>(count));
}

// Whether axis sizes of the two inputs differ (then the one of size 1 is
// broadcast: input 0 when its size is 1, else input 1).
struct Broadcast {
  // A set flag makes Fold read index 0 of that input for the whole output axis; a clear flag reads
  // the input at the output's own index.
  bool c = false, h = false, w = false;
};

// Folds input `x` (broadcast per `b`) into `out` with `op`, n outer, then c,
// h, w over out's dimensions.
template <typename Op>
void Fold(const OBRABuff& x, const Broadcast& b, OBRABuff& out, Op op) {
  const float* src = Fp32Data(x);
  float* dst = Fp32Data(out);
  for (int32_t n = 0; n < out.n(); ++n) {
    for (int32_t c = 0; c < out.c(); ++c) {
      for (int32_t h = 0; h < out.h(); ++h) {
        // Each buffer computes its own row start, since a broadcast input has other extents than
        // the output. n has no flag and is used for both, which is why CheckInputs insists on
        // equal n.
        float* y = dst + Fp32Index(out, n, c, h, 0);
        const float* row = src + Fp32Index(x, n, b.c ? 0 : c, b.h ? 0 : h, 0);
        if (b.w) {
          // The input row holds a single element here, so it is read once and applied across the
          // output row: with out.w() = 4, y[0] to y[3] all use row[0].
          const float v = row[0];
          for (int32_t w = 0; w < out.w(); ++w) y[w] = op(y[w], v);
        } else {
          for (int32_t w = 0; w < out.w(); ++w) y[w] = op(y[w], row[w]);
        }
      }
    }
  }
}

}  // namespace

int OBRAEltwise::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  if (!ReadParamInt(layer, "op_type", op_type_)) return 8;
  if (!ReadParamInt(layer, "num_coeffs", num_coeffs_)) return 8;
  // Without coefficients the array is neither needed nor looked up; a weighted sum then uses 1 for
  // each input.
  if (num_coeffs_ == 0) return 0;
  if (CheckCoefficientCount() != 0) return 8;
  const Json::Value& values = LayerParam(layer, "num_coeffs_param");
  if (values.isNull()) return 8;
  if (!values.isArray()) {
    OBRA_LOGE(kTag, "layer:%s num_coeffs_param is not an array", name_.c_str());
    return 8;
  }
  // Compared as 64-bit signed values, so a negative num_coeffs_ never equals the array size and is
  // refused.
  if (static_cast<int64_t>(values.size()) != num_coeffs_) {
    LogCountError(num_coeffs_, values.size());
    return 8;
  }
  // Filled in a local array and moved into the member only after the last element has converted,
  // so a non-numeric entry leaves coefficients_ as it was.
  std::shared_ptr<float[]> coefficients(new float[values.size()]);
  for (Json::ArrayIndex i = 0; i < values.size(); ++i) {
    if (!values[i].isNumeric()) {
      OBRA_LOGE(kTag, "layer:%s coefficient %u is not a number", name_.c_str(), i);
      return 8;
    }
    coefficients[i] = values[i].asFloat();
  }
  coefficients_ = std::move(coefficients);
  return 0;
}

int OBRAEltwise::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  if (tokens.size() < 2) {
    OBRA_LOGE(kTag, "layer:%s needs op_type and num_coeffs, has %d values", name_.c_str(),
              static_cast<int>(tokens.size()));
    return 8;
  }
  op_type_ = std::atoi(tokens[0].c_str());
  num_coeffs_ = std::atoi(tokens[1].c_str());
  if (num_coeffs_ == 0) return 0;
  if (CheckCoefficientCount() != 0) return 8;
  // Counts what follows op_type and num_coeffs. The tokens "1 2 0.5 0.25" leave 2, which matches
  // num_coeffs. The count is never negative, so a negative num_coeffs_ is refused before it
  // reaches the array allocation below.
  const int64_t remaining = static_cast<int64_t>(tokens.size()) - 2;
  if (remaining != num_coeffs_) {
    LogCountError(num_coeffs_, remaining);
    return 8;
  }
  std::shared_ptr<float[]> coefficients(new float[static_cast<size_t>(num_coeffs_)]);
  for (int32_t i = 0; i < num_coeffs_; ++i) {
    coefficients[i] = static_cast<float>(std::atof(tokens[static_cast<size_t>(i) + 2].c_str()));
  }
  coefficients_ = std::move(coefficients);
  return 0;
}

int OBRAEltwise::CheckCoefficientCount() const {
  // An inner layer gets its inputs later: Forward checks them then.
  if (!input_blob_names_.empty() && !CoefficientsFit(input_blob_names_.size())) {
    OBRA_LOGE(kTag, "layer:%s has %d coefficients for %d inputs", name_.c_str(), num_coeffs_,
              static_cast<int>(input_blob_names_.size()));
    return 8;
  }
  return 0;
}

int OBRAEltwise::GetOutputblobDimension(int32_t /*index*/, OBRABlobDimension_& dim,
                                        const OBRATensorList& inputs) {
  if (inputs.empty() || !inputs[0]) return 8;
  dim.n = inputs[0]->n();
  // Starting from 0 and taking the maximum per axis yields the broadcast shape: c, h, w of
  // [16,1,1] and [1,20,30] give [16,20,30]. Whether the sizes are compatible is not tested here
  // but in Forward.
  dim.c = dim.h = dim.w = 0;
  for (const auto& in : inputs) {
    if (!in) return 8;
    dim.c = std::max(dim.c, in->c());
    dim.h = std::max(dim.h, in->h());
    dim.w = std::max(dim.w, in->w());
  }
  return 0;
}

// The model is trusted for nothing that would read outside an input: what
// the broadcast rule cannot cover is refused.
int OBRAEltwise::CheckInputs(const OBRATensorList& inputs) const {
  for (size_t i = 1; i < inputs.size(); ++i) {
    if (inputs[i]->n() != inputs[0]->n()) {
      OBRA_LOGE(kTag, "layer:%s input %d has n:%d, input 0 n:%d", name_.c_str(),
                static_cast<int>(i), inputs[i]->n(), inputs[0]->n());
      return 2;
    }
  }
  // Only a pair can broadcast; for three or more inputs Forward has already required equal c, h
  // and w.
  if (inputs.size() == 2) {
    const OBRATensor& a = *inputs[0];
    const OBRATensor& b = *inputs[1];
    auto fits = [](int32_t x, int32_t y) { return x == y || x == 1 || y == 1; };
    if (!fits(a.c(), b.c()) || !fits(a.h(), b.h()) || !fits(a.w(), b.w())) {
      OBRA_LOGE(kTag, "layer:%s cannot broadcast [%d,%d,%d] with [%d,%d,%d]", name_.c_str(),
                a.c(), a.h(), a.w(), b.c(), b.h(), b.w());
      return 2;
    }
  }
  // Repeated with the real input count, because at load time the check is skipped when no input
  // blob names are known. Forward reads coefficients_[i] for each input of a weighted sum, so the
  // counts have to agree.
  if (!CoefficientsFit(inputs.size())) {
    OBRA_LOGE(kTag, "layer:%s has %d coefficients for %d inputs", name_.c_str(), num_coeffs_,
              static_cast<int>(inputs.size()));
    return 2;
  }
  return 0;
}

int OBRAEltwise::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                         const OBRATensorList& inputs, const OBRATensorList& outputs) {
  // Null inputs are refused first, since the shape checks below dereference every entry.
  for (const auto& in : inputs) {
    if (!in) return 8;
  }
  if (inputs.empty() || outputs.empty() || !outputs[0]) return 8;
  if (inputs.size() >= 3) {
    const OBRATensor& first = *inputs[0];
    for (size_t i = 1; i < inputs.size(); ++i) {
      const OBRATensor& in = *inputs[i];
      if (in.c() != first.c() || in.w() != first.w() || in.h() != first.h()) {
        OBRA_LOGE(kTag,
                  "eltwise not support different tensor_size more than two tenser, "
                  "[%d,%d,%d] != [%d,%d,%d]",
                  in.c(), in.h(), in.w(), first.c(), first.h(), first.w());
        return 3;
      }
    }
  }
  int ret = CheckInputs(inputs);
  if (ret != 0) return ret;
  // Per input, the axes it is broadcast along (two inputs only).
  Broadcast broadcast[2];
  // CheckInputs has ensured that where sizes differ one of them is 1, so the other branch can only
  // mean input 1. Both inputs may broadcast at once: [16,1,1] with [1,20,30] sets h and w for
  // input 0 and c for input 1.
  if (inputs.size() == 2) {
    const OBRATensor& a = *inputs[0];
    const OBRATensor& b = *inputs[1];
    if (a.c() != b.c()) (a.c() == 1 ? broadcast[0] : broadcast[1]).c = true;
    if (a.h() != b.h()) (a.h() == 1 ? broadcast[0] : broadcast[1]).h = true;
    if (a.w() != b.w()) (a.w() == 1 ? broadcast[0] : broadcast[1]).w = true;
  }
  ret = GenerateBlobData(OBRADATATYPE_FP32, resource, shape_only, inputs, outputs);
  if (ret != 0) {
    OBRA_LOGE(kTag, "gen data failed, ret:%d", ret);
    return ret;
  }
  // The output has been through GenerateBlobData by now, so a shape-only pass ends before any
  // buffer is requested.
  if (shape_only) return 0;
  std::shared_ptr<OBRABuff> write;
  ret = outputs[0]->GetDataBuff2Write(OBRADATATYPE_FP32, write);
  if (ret != 0) {
    OBRA_LOGE(kTag, "get data buff to write failed");
    return ret;
  }
  if (op_type_ < 0 || op_type_ > 2) return 0;
  std::shared_ptr<OBRABuff> read;
  for (size_t i = 0; i < inputs.size(); ++i) {
    ret = inputs[i]->GetDataBuff2Read(OBRADATATYPE_FP32, read);
    if (ret != 0) {
      OBRA_LOGE(kTag, "get data buff to read failed");
      return ret;
    }
    // From the third input on, broadcast[0] serves as an all-clear entry: flags are set only when
    // there are exactly two inputs.
    const Broadcast& b = i < 2 ? broadcast[i] : broadcast[0];
    // The lambdas for the first input ignore the old output value, so the buffer needs no clearing
    // beforehand.
    const bool first = i == 0;
    switch (op_type_) {
      case 0:
        if (first) {
          Fold(*read, b, *write, [](float, float x) { return 1.f * x; });
        } else {
          Fold(*read, b, *write, [](float y, float x) { return y * x; });
        }
        break;
      case 1: {
        const float a = num_coeffs_ != 0 ? coefficients_[i] : 1.f;
        if (first) {
          // Starts the running sum. Inputs 2 and 3 with coefficients 0.5 and 2 give 1 here, then
          // fma(3, 2, 1) = 7 for the second input, each step rounded once.
          Fold(*read, b, *write, [a](float, float x) { return std::fma(x, a, 0.f); });
        } else {
          Fold(*read, b, *write, [a](float y, float x) { return std::fma(x, a, y); });
        }
        break;
      }
      default:
        // maxNum: a NaN operand gives the other operand.
        if (first) {
          // A plain copy, so a NaN in the first input stays in the output until a later input
          // supplies a number; with a single input it remains.
          Fold(*read, b, *write, [](float, float x) { return x; });
        } else {
          Fold(*read, b, *write, [](float y, float x) { return std::fmax(y, x); });
        }
        break;
    }
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRAEltwise() { return std::make_shared<OBRAEltwise>(); }

}  // namespace obra
