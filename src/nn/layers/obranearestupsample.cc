/*
 * Enlarges planes by repeating source values. GetOutputblobDimension multiplies height and width
 * by the stride; Forward works from the actual buffer sizes, turns them into tables of source
 * columns and rows, and then copies by lookup. The tables are refilled in each pass that computes
 * data, and since they belong to the thread, workers do not disturb each other's.
 */
#include "nn/layers/obranearestupsample.h"

#include <json/json.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "nn/layers/obra_copy_frame.h"
#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRANearestUpsample";

// The source index of every output column and row, kept per thread so a
// stream of same-shaped passes allocates nothing after the first. 32-bit
// entries: planes wider than 65536 index correctly too.
thread_local std::vector<uint32_t> t_index_table;

// trunc(min(in − 1, (in / out)·i)) in single precision for i < out.
void FillIndices(int32_t in, int32_t out, uint32_t* table) {
  // From 3 to 6 the ratio is 0.5 and the indices are 0, 0, 1, 1, 2, 2; for i = 5 the product 2.5
  // is first cut to last, which is 2. An out of 0 would divide by zero, so Forward skips the call
  // then.
  const float ratio = static_cast<float>(in) / static_cast<float>(out);
  const float last = static_cast<float>(in - 1);
  for (int32_t i = 0; i < out; ++i) {
    table[i] = static_cast<uint32_t>(std::min(last, ratio * static_cast<float>(i)));
  }
}

int CheckStride(const char* tag, const OBRALayer& layer, int32_t stride) {
  if (stride < 1) {
    OBRA_LOGE(tag, "layer:%s has stride %d", layer.name_.c_str(), stride);
    return 8;
  }
  return 0;
}

}  // namespace

int OBRANearestUpsample::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  if (!ReadParamInt(layer, "stride", stride_)) return 8;
  return CheckStride(kTag, *this, stride_);
}

int OBRANearestUpsample::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  if (tokens.size() != 1) {
    OBRA_LOGE(kTag, "param_tokens.size() is %d", static_cast<int>(tokens.size()));
    return 8;
  }
  stride_ = std::atoi(tokens[0].c_str());
  return CheckStride(kTag, *this, stride_);
}

int OBRANearestUpsample::GetOutputblobDimension(int32_t /*index*/, OBRABlobDimension_& dim,
                                                const OBRATensorList& inputs) {
  if (inputs.empty() || !inputs[0]) return 8;
  // The loaders store the stride before testing it, so a refused one can still be here. The answer
  // is 2, not the loaders' 8.
  if (CheckStride(kTag, *this, stride_) != 0) return 2;
  const OBRATensor& in = *inputs[0];
  // Multiplying in 64 bits lets the test below see an overflow: 40000 with a stride of 60000 is
  // 2400000000, above 2147483647. dim is written only once both sides fit.
  const int64_t h = int64_t{in.h()} * stride_;
  const int64_t w = int64_t{in.w()} * stride_;
  if (h > INT32_MAX || w > INT32_MAX) {
    OBRA_LOGE(kTag, "layer:%s output %lldx%lld is too large", name_.c_str(),
              static_cast<long long>(w), static_cast<long long>(h));
    return 2;
  }
  dim.n = in.n();
  dim.c = in.c();
  dim.h = static_cast<int32_t>(h);
  dim.w = static_cast<int32_t>(w);
  return 0;
}

int OBRANearestUpsample::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                                 const OBRATensorList& inputs, const OBRATensorList& outputs) {
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret = PrepareCopyFrame(*this, kTag, resource, shape_only, inputs, outputs, read, write);
  if (ret != 0 || shape_only) return ret;
  const OBRABuff& in = *read;
  OBRABuff& out = *write;
  const int32_t wo = out.w();
  const int32_t ho = out.h();
  std::vector<uint32_t>& table = t_index_table;
  // Columns come first, then rows: an output 4 wide and 6 high uses 10 entries, with rows from
  // entry 4. The pointers are taken after resize, which may move the storage.
  table.resize(static_cast<size_t>(wo) + static_cast<size_t>(ho));
  uint32_t* col = table.data();
  uint32_t* row = col + wo;
  if (wo >= 1) FillIndices(in.w(), wo, col);
  if (ho >= 1) FillIndices(in.h(), ho, row);
  const float* src = Fp32Data(in);
  float* dst = Fp32Data(out);
  for (int32_t n = 0; n < out.n(); ++n) {
    for (int32_t c = 0; c < out.c(); ++c) {
      for (int32_t j = 0; j < ho; ++j) {
        // The source row is looked up once per output row; the column entries then serve as
        // offsets from its first value.
        const float* from = src + Fp32Index(in, n, c, static_cast<int32_t>(row[j]), 0);
        float* to = dst + Fp32Index(out, n, c, j, 0);
        for (int32_t i = 0; i < wo; ++i) to[i] = from[col[i]];
      }
    }
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRANearestUpsample() {
  return std::make_shared<OBRANearestUpsample>();
}

}  // namespace obra
