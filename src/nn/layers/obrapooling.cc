/*
 * Reduces each channel to maxima or averages, over the whole plane or over square windows stepped
 * across it. The loaders store and check the parameters, and Forward picks the global or the
 * windowed path from them. The windowed path needs SyncParamToDev to have run, since it looks up a
 * scratch tensor by resource and writes the zero-bordered input there when padding is set. The
 * shape query and the windowed path take their extents from the same helper, so they agree.
 */
#include "nn/layers/obrapooling.h"

#include <json/json.h>

#include <cstdlib>

#include "nn/layers/obra_copy_frame.h"
#include "nn/layers/obra_layer_util.h"
#include "nn/layers/obrapadding.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAPooling";
// A lower bound: LoadParam refuses fewer tokens and leaves any surplus unread.
constexpr size_t kParamValues = 5;
// The start of every maximum: the lowest finite single-precision value.
constexpr float kLowest = -3.4028235e38f;

// maxNum for a running maximum that is never NaN: a NaN element fails the
// comparison and leaves it unchanged.
inline float MaxNum(float m, float x) { return x > m ? x : m; }

}  // namespace

int OBRAPooling::CheckWindow() const {
  // The global path reads neither kernel, stride nor pad, so their values do not matter there.
  if (global_pooling_) return 0;
  // WindowExtent divides by the stride and the average divides by the squared kernel, so neither
  // may be 0. The fields are public, which is why the shape query and PoolingCommon run this check
  // again.
  if (kernel_size_ < 1 || stride_ < 1 || pad_ < 0) {
    OBRA_LOGE(kTag, "layer:%s has kernel %d stride %d pad %d", name_.c_str(), kernel_size_,
              stride_, pad_);
    return 8;
  }
  return 0;
}

int32_t OBRAPooling::WindowExtent(int32_t extent) const {
  const int64_t padded = int64_t{extent} + (pad_ >= 1 ? 2 * int64_t{pad_} : 0);
  // Truncating division would turn a window wider than the plane into one
  // output that reads past it.
  if (padded < kernel_size_) return -1;
  // Only whole steps count. Extent 7 with pad 1, kernel 3 and stride 2 gives (9 - 3) / 2 + 1 = 4;
  // extent 8 also gives 4, and its last padded column falls in no window.
  return static_cast<int32_t>((padded - kernel_size_) / stride_ + 1);
}

int OBRAPooling::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  int32_t global = 0;
  // The chain stops at the first key that fails, so the fields after it, and global_pooling_, keep
  // their former values.
  if (!ReadParamInt(layer, "pooling_type", pooling_type_) ||
      !ReadParamInt(layer, "kernel_size", kernel_size_) ||
      !ReadParamInt(layer, "stride", stride_) || !ReadParamInt(layer, "pad", pad_) ||
      !ReadParamInt(layer, "global_pooling", global)) {
    return 8;
  }
  // Must be set before CheckWindow, which skips the window fields for a global layer.
  global_pooling_ = global == 1;
  return CheckWindow();
}

int OBRAPooling::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  if (tokens.size() < kParamValues) {
    OBRA_LOGE(kTag, "layer:%s has %zu of its %zu values", name_.c_str(), tokens.size(),
              kParamValues);
    return 8;
  }
  // Values are taken by position. std::atoi gives 0 for text that is not a number, which
  // CheckWindow refuses as the kernel or stride of a windowed layer.
  pooling_type_ = std::atoi(tokens[0].c_str());
  kernel_size_ = std::atoi(tokens[1].c_str());
  stride_ = std::atoi(tokens[2].c_str());
  pad_ = std::atoi(tokens[3].c_str());
  global_pooling_ = std::atoi(tokens[4].c_str()) == 1;
  return CheckWindow();
}

int OBRAPooling::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                         const OBRATensorList& inputs, const OBRATensorList& outputs) {
  // Both paths index the first input and output without testing them again. They also reshape the
  // output before reading the input's values, so one tensor cannot serve as both.
  if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0] || inputs[0] == outputs[0]) {
    OBRA_LOGE(kTag, "layer:%s needs one input and a separate output", name_.c_str());
    return 2;
  }
  // Both targets are virtual, so a subclass can replace the arithmetic and keep this check and
  // choice.
  return global_pooling_ ? PoolingGlobal(resource, shape_only, inputs, outputs)
                         : PoolingCommon(resource, shape_only, inputs, outputs);
}

// After this, windowed pooling returns 6 until SyncParamToDev has filled the map again.
int OBRAPooling::Clear() {
  padding_tensors_.clear();
  extension_tensors_.clear();
  return 0;
}

int OBRAPooling::SyncParamToDev() {
  AddTensorPerResource(net_, padding_tensors_);
  AddTensorPerResource(net_, extension_tensors_);
  return 0;
}

int OBRAPooling::GetOutputblobDimension(int32_t /*index*/, OBRABlobDimension_& dim,
                                        const OBRATensorList& inputs) {
  if (inputs.empty() || !inputs[0]) return 8;
  const OBRATensor& input = *inputs[0];
  dim.n = input.n();
  dim.c = input.c();
  if (global_pooling_) {
    dim.h = 1;
    dim.w = 1;
    return 0;
  }
  if (CheckWindow() != 0) return 2;
  dim.h = WindowExtent(input.h());
  dim.w = WindowExtent(input.w());
  if (dim.h < 0 || dim.w < 0) {
    OBRA_LOGE(kTag, "layer:%s window %d does not fit %dx%d with pad %d", name_.c_str(),
              kernel_size_, input.w(), input.h(), pad_);
    return 2;
  }
  return 0;
}

int OBRAPooling::PoolingCommon(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                               const OBRATensorList& inputs, const OBRATensorList& outputs) {
  if (CheckWindow() != 0) return 2;
  OBRATensor& input = *inputs[0];
  OBRATensor& output = *outputs[0];
  int ret = input.GenerateData(resource, OBRADATATYPE_FP32, !shape_only);
  if (ret != 0) {
    OBRA_LOGE(kTag, "generate data failed, ret:%d", ret);
    return ret;
  }
  // The lookup comes before the pad test, so a layer without padding needs its entry too.
  const auto entry = padding_tensors_.find(resource);
  if (entry == padding_tensors_.end() || !entry->second) {
    OBRA_LOGE(kTag, "fatal error, no padding tensor for rtreousrce!!!");
    return 6;
  }
  // The unpadded extents go in because WindowExtent adds the pad itself; the scratch tensor's
  // extents would count it twice.
  const int32_t ow = WindowExtent(input.w());
  const int32_t oh = WindowExtent(input.h());
  if (ow < 0 || oh < 0) {
    OBRA_LOGE(kTag, "layer:%s window %d does not fit %dx%d with pad %d", name_.c_str(),
              kernel_size_, input.w(), input.h(), pad_);
    return 2;
  }
  OBRATensor* source = &input;
  // Without padding the windows run directly on the input and no copy is made. The zero border
  // takes part in maxima as well: a border window whose real values are all negative yields 0.
  if (pad_ >= 1) {
    ret = CreateTensorWithConstValueBorder(resource, shape_only, inputs[0], entry->second, pad_,
                                           pad_, pad_, pad_, 0.f);
    if (ret != 0) {
      OBRA_LOGE(kTag, "generate data failed, ret:%d", ret);
      return ret;
    }
    source = entry->second.get();
  }
  ret = output.SetDimension(input.n(), ow, oh, input.c());
  if (ret == 0) ret = output.GenerateData(resource, OBRADATATYPE_FP32, false);
  if (ret != 0) {
    OBRA_LOGE(kTag, "generate data failed, ret:%d", ret);
    return ret;
  }
  if (shape_only) return 0;
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  ret = Fp32Buffers(kTag, *source, output, read, write);
  if (ret != 0) return ret;
  if (pooling_type_ != 0 && pooling_type_ != 1) return 0;
  const OBRABuff& in = *read;
  OBRABuff& out = *write;
  const float* src = Fp32Data(in);
  float* dst = Fp32Data(out);
  const int64_t in_row = OBRABuffFp32::RoundUp8(in.w());
  const int32_t k = kernel_size_;
  // The divisor is fixed even where a window covers the border: with kernel 3 and pad 1, the
  // corner window of a large plane of ones holds 4 ones and gives 4 / 9.
  const float divisor = static_cast<float>(k * k);
  for (int32_t n = 0; n < out.n(); ++n) {
    for (int32_t c = 0; c < out.c(); ++c) {
      for (int32_t oy = 0; oy < out.h(); ++oy) {
        float* row = dst + Fp32Index(out, n, c, oy, 0);
        for (int32_t ox = 0; ox < out.w(); ++ox) {
          // Points at the window's top-left element. The extents keep the far edge inside the
          // plane: for padded width 9, kernel 3 and stride 2, the last window starts at 6 and ends
          // at column 8.
          const float* window = src + Fp32Index(in, n, c, stride_ * oy, stride_ * ox);
          if (pooling_type_ == 1) {
            float sum = 0.f;
            for (int32_t y = 0; y < k; ++y) {
              for (int32_t x = 0; x < k; ++x) sum = sum + window[y * in_row + x];
            }
            row[ox] = sum / divisor;
          } else {
            // A window holding nothing but NaN leaves this start value as its result, whereas a
            // single NaN makes an average NaN.
            float m = kLowest;
            for (int32_t y = 0; y < k; ++y) {
              for (int32_t x = 0; x < k; ++x) m = MaxNum(m, window[y * in_row + x]);
            }
            row[ox] = m;
          }
        }
      }
    }
  }
  return 0;
}

int OBRAPooling::PrepareGlobal(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                               const OBRATensorList& inputs, const OBRATensorList& outputs,
                               std::shared_ptr<OBRABuff>& read, std::shared_ptr<OBRABuff>& write) {
  OBRATensor& input = *inputs[0];
  OBRATensor& output = *outputs[0];
  int ret = input.GenerateData(resource, OBRADATATYPE_FP32, !shape_only);
  if (ret != 0) {
    OBRA_LOGE(kTag, "generate bot data failed, layer_name:%s", name_.c_str());
    return ret;
  }
  const bool computes = pooling_type_ == 0 || pooling_type_ == 1;
  // The 64-bit product keeps a 65536 by 65536 plane from wrapping to 0 and passing for empty. The
  // test runs in a shape-only pass too, and before the output is reshaped.
  if (computes && int64_t{input.w()} * input.h() == 0) {
    // Neither an average nor a maximum of no values exists.
    OBRA_LOGE(kTag, "layer:%s pools an empty %dx%d plane", name_.c_str(), input.w(), input.h());
    return 2;
  }
  ret = output.SetDimension(input.n(), 1, 1, input.c());
  if (ret != 0) {
    OBRA_LOGE(kTag, "set dimension failed");
    return ret;
  }
  ret = output.GenerateData(resource, OBRADATATYPE_FP32, false);
  if (ret != 0) {
    OBRA_LOGE(kTag, "generate data failed");
    return ret;
  }
  if (shape_only) return 0;
  return Fp32Buffers(kTag, input, output, read, write);
}

int OBRAPooling::PoolingGlobal(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                               const OBRATensorList& inputs, const OBRATensorList& outputs) {
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret = PrepareGlobal(resource, shape_only, inputs, outputs, read, write);
  if (ret != 0 || shape_only) return ret;
  const bool computes = pooling_type_ == 0 || pooling_type_ == 1;
  const OBRABuff& in = *read;
  OBRABuff& out = *write;
  const float* src = Fp32Data(in);
  float* dst = Fp32Data(out);
  // No border is added on this path, so the divisor counts the plane's real elements only.
  const float divisor = static_cast<float>(int64_t{in.w()} * in.h());
  for (int32_t n = 0; n < out.n(); ++n) {
    for (int32_t c = 0; c < out.c(); ++c) {
      if (!computes) {
        OBRA_LOGE(kTag, " unsupported pooling type:%d", pooling_type_);
        continue;
      }
      // Each channel starts afresh. A 2 by 2 plane of 1, 2, 3 and 6 gives a maximum of 6, or an
      // average of 12 / 4 = 3.
      float value = pooling_type_ == 0 ? kLowest : 0.f;
      for (int32_t h = 0; h < in.h(); ++h) {
        // The offset is taken anew for each row and the inner loop stops at the real width, so row
        // padding never enters the result.
        const float* row = src + Fp32Index(in, n, c, h, 0);
        for (int32_t w = 0; w < in.w(); ++w) {
          value = pooling_type_ == 0 ? MaxNum(value, row[w]) : value + row[w];
        }
      }
      dst[Fp32Index(out, n, c, 0, 0)] = pooling_type_ == 0 ? value : value / divisor;
    }
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRAPooling() { return std::make_shared<OBRAPooling>(); }

}  // namespace obra
