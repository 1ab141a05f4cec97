/*
 * Computes a grouped, strided and optionally dilated 2-D convolution on single-precision tensors
 * with plain loops. A loader reads the sizes, LoadBin the weights, and SyncParamToDev gives each
 * runtime resource a padding tensor; Forward needs all three. PrepareForward then validates the
 * input, pads it if asked, shapes the output and fetches the buffers, and Compute does the
 * arithmetic. Passes look up the padding tensor of their own resource and never insert one, so
 * workers with different resources do not share that scratch space.
 */
#include "nn/layers/obraconvolution.h"

#include <json/json.h>

#include <cmath>
#include <cstdlib>

#include "nn/layers/obra_layer_util.h"
#include "nn/layers/obrapadding.h"
#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obranet.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAConvolution";
// The type name selects the keys or token layout in both loaders, and LoadBin reads a leading tag
// for the plain type only.
constexpr const char* kPlain = "Convolution";
constexpr const char* kDilated = "ConvolutionDilated";
constexpr const char* kIrregular = "ConvolutionIrregularKernel";

// Values of a .param line after the common fields, per type name.
constexpr size_t kPlainValues = 7;
// The plain values plus the dilation, which sits before the weight count.
constexpr size_t kDilatedValues = 8;
// Kernel and pad each take two values here, and dilation is always present: 7 + 1 + 1 + 1 = 10.
// This is the largest count and also sizes the array in LoadParam, so a longer layout would need a
// larger array.
constexpr size_t kIrregularValues = 10;

}  // namespace

// Existing entries are replaced by new empty tensors. When the network has gone or has no context
// or manager, nothing is added and no error is reported; a later Forward then finds no entry and
// returns 6.
void AddTensorPerResource(const std::weak_ptr<OBRANet>& net, OBRAResourceTensorMap& map) {
  const std::shared_ptr<OBRANet> owner = net.lock();
  if (!owner || owner->context() == nullptr) return;
  const std::shared_ptr<OBRARTResourceMgr>& manager = owner->context()->rt_resource_mgr();
  if (!manager) return;
  for (const auto& [key, resource] : manager->resources()) {
    map[resource] = std::make_shared<OBRATensor>();
  }
}

// Number of kernel positions along one axis, where `padded` includes the border on both sides.
// Width 8 with pad 1 gives 10, so kernel 3 at stride 1 yields (10 - 3) / 1 + 1 = 8. With dilation
// 2 the taps span 5 samples and the first branch yields (10 - 4) / 1 = 6.
int32_t OBRAConvolution::OutputExtent(int32_t padded, int32_t kernel, int32_t stride,
                                      int32_t dilate) {
  if (dilate > 1) return (padded - (kernel - 1) * dilate) / stride;
  return (padded - dilate * kernel) / stride + 1;
}

// Shared by both loaders and LoadBin. Zero sizes pass, but stride must be at least 1 because
// OutputExtent divides by it. The kernel area is widened to 64 bits before multiplying, so large
// sizes cannot overflow there.
int OBRAConvolution::CheckParams() const {
  if (output_channel_ < 0 || kernel_w_ < 0 || kernel_h_ < 0 || pad_x_ < 0 || pad_y_ < 0) {
    OBRA_LOGE(kTag, "layer:%s has negative sizes: output %d kernel %dx%d pad %d,%d", name_.c_str(),
              output_channel_, kernel_w_, kernel_h_, pad_x_, pad_y_);
    return 8;
  }
  if (stride_w_ < 1 || stride_h_ < 1 || dilate_ < 1) {
    OBRA_LOGE(kTag, "layer:%s has stride %d,%d dilate %d", name_.c_str(), stride_w_, stride_h_,
              dilate_);
    return 8;
  }
  return CheckKernelWeights(kTag, *this, group_, output_channel_, int64_t{kernel_h_} * kernel_w_,
                            weight_data_size_)
             ? 0
             : 8;
}

int OBRAConvolution::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  int32_t value = 0;
  if (!ReadParamInt(layer, "output_channel", output_channel_)) return 8;
  if (!ReadParamInt(layer, "stride", value)) return 8;
  stride_w_ = stride_h_ = value;
  if (!ReadParamInt(layer, "has_bias", value)) return 8;
  // Only the value 1 turns the bias on; any other number means no bias.
  has_bias_ = value == 1;
  if (!ReadParamInt(layer, "group", group_)) return 8;
  if (!ReadParamInt(layer, "weight_data_size", weight_data_size_)) return 8;
  if (type_ == kPlain || type_ == kDilated) {
    if (!ReadParamInt(layer, "kernel", value)) return 8;
    kernel_w_ = kernel_h_ = value;
    if (!ReadParamInt(layer, "pad", value)) return 8;
    pad_x_ = pad_y_ = value;
    // The plain type never reads "dilate", so dilate_ keeps the value it had.
    if (type_ == kDilated && !ReadParamInt(layer, "dilate", dilate_)) return 8;
  } else if (type_ == kIrregular) {
    if (!ReadParamInt(layer, "kernel_h", kernel_h_) ||
        !ReadParamInt(layer, "kernel_w", kernel_w_) || !ReadParamInt(layer, "pad_y", pad_y_) ||
        !ReadParamInt(layer, "pad_x", pad_x_) || !ReadParamInt(layer, "dilate", dilate_)) {
      return 8;
    }
  } else {
    OBRA_LOGE(kTag, "error layer type:%s", type_.c_str());
    return 8;
  }
  return CheckParams();
}

// Takes this layer's values off the front of the list and leaves the rest, which lets a composite
// layer pass the same list on to its next inner layer. The count is checked first, so a short line
// changes neither the list nor the convolution's own fields.
int OBRAConvolution::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  size_t count = 0;
  if (type_ == kPlain) {
    count = kPlainValues;
  } else if (type_ == kDilated) {
    count = kDilatedValues;
  } else if (type_ == kIrregular) {
    count = kIrregularValues;
  } else {
    OBRA_LOGE(kTag, "error layer type:%s", type_.c_str());
    return 8;
  }
  if (tokens.size() < count) {
    OBRA_LOGE(kTag, "layer:%s has %zu of its %zu values", name_.c_str(), tokens.size(), count);
    return 8;
  }
  int32_t v[kIrregularValues] = {};
  // atoi turns text that is not a number into 0, so such a token is noticed only if CheckParams
  // rejects a zero in that place.
  for (size_t i = 0; i < count; ++i) v[i] = std::atoi(tokens[i].c_str());
  tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(count));
  // For the plain type, "16 3 1 1 1 1 1152" means 16 outputs, kernel 3x3, stride 1, pad 1, bias,
  // one group and 1152 weights, which suits 8 input channels: 16 * 9 * 8.
  output_channel_ = v[0];
  if (type_ == kIrregular) {
    // This layout gives height before width for both kernel and pad, unlike the x-then-y order
    // used elsewhere.
    kernel_h_ = v[1];
    kernel_w_ = v[2];
    stride_w_ = stride_h_ = v[3];
    pad_y_ = v[4];
    pad_x_ = v[5];
    has_bias_ = v[6] == 1;
    group_ = v[7];
    dilate_ = v[8];
    weight_data_size_ = v[9];
  } else {
    kernel_w_ = kernel_h_ = v[1];
    stride_w_ = stride_h_ = v[2];
    pad_x_ = pad_y_ = v[3];
    has_bias_ = v[4] == 1;
    group_ = v[5];
    if (type_ == kDilated) {
      dilate_ = v[6];
      weight_data_size_ = v[7];
    } else {
      weight_data_size_ = v[6];
    }
  }
  return CheckParams();
}

// Reads into local arrays and assigns the members only when everything has arrived, so a failed
// load keeps the earlier weights, although the stream has moved on. The sizes are checked again
// because they become allocation lengths.
int OBRAConvolution::LoadBin(std::istream& in) {
  int ret = CheckParams();
  if (ret != 0) return ret;
  if (type_ == kPlain) {
    // The four bytes are consumed to reach the weights, and their value is not examined.
    char tag[4];
    in.read(tag, sizeof(tag));
    if (in.gcount() != static_cast<std::streamsize>(sizeof(tag))) {
      OBRA_LOGE(kTag, "weight file ends early, layer name: %s", name_.c_str());
      return 9;
    }
  }
  // Four spare floats past the kernels, zero, for vector loads at the end.
  std::shared_ptr<float[]> weights(new float[static_cast<size_t>(weight_data_size_) + 4]());
  ret = ReadWeights(in, weights.get(), static_cast<size_t>(weight_data_size_));
  if (ret != 0) return ret;
  std::shared_ptr<float[]> bias;
  if (has_bias_) {
    bias.reset(new float[static_cast<size_t>(output_channel_)]());
    ret = ReadWeights(in, bias.get(), static_cast<size_t>(output_channel_));
    if (ret != 0) return ret;
  }
  weights_ = std::move(weights);
  weights_len_ = weight_data_size_;
  bias_ = std::move(bias);
  bias_len_ = has_bias_ ? output_channel_ : 0;
  return 0;
}

// Weights and sizes stay loaded. Until SyncParamToDev fills the map again, Forward returns 6, even
// for a layer without padding.
int OBRAConvolution::Clear() {
  padding_tensors_.clear();
  return 0;
}

int OBRAConvolution::SyncParamToDev() {
  AddTensorPerResource(net_, padding_tensors_);
  return 0;
}

// Prepares a single resource and leaves the entries of the others alone.
int OBRAConvolution::SyncParamToDev(const std::shared_ptr<OBRARTResource>& resource) {
  if (!resource) return 2;
  padding_tensors_[resource] = std::make_shared<OBRATensor>();
  return 0;
}

int OBRAConvolution::GetOutputblobDimension(int32_t /*index*/, OBRABlobDimension_& dim,
                                            const OBRATensorList& inputs) {
  if (inputs.empty() || !inputs[0]) return 8;
  const OBRATensor& input = *inputs[0];
  // Padding is added by arithmetic here, so the shape can be asked for before any padding tensor
  // exists.
  const int32_t ow = OutputExtent(input.w() + 2 * pad_x_, kernel_w_, stride_w_, dilate_);
  const int32_t oh = OutputExtent(input.h() + 2 * pad_y_, kernel_h_, stride_h_, dilate_);
  if (ow < 0 || oh < 0) return 2;
  dim.n = input.n();
  dim.c = output_channel_;
  dim.h = oh;
  dim.w = ow;
  return 0;
}

// Ties the input to the loaded weight count, since Compute indexes the weights without bounds
// checks. With 16 outputs, a 3x3 kernel and 8 input channels, one group needs 16 * 9 * 8 = 1152
// weights and 8 groups need 16 * 9 * 1 = 144. Testing group_ first keeps the remainder from
// dividing by zero.
int OBRAConvolution::CheckInputChannels(int32_t channels) const {
  const int64_t per_input = int64_t{output_channel_} * kernel_h_ * kernel_w_;
  const bool fits = group_ >= 1 && channels % group_ == 0 &&
                    per_input * (channels / group_) == int64_t{weight_data_size_};
  if (!fits) {
    OBRA_LOGE(kTag, "layer:%s input has %d channels for group %d and %d weights", name_.c_str(),
              channels, group_, weight_data_size_);
    return 2;
  }
  return 0;
}

int OBRAConvolution::PrepareForward(const char* tag,
                                    const std::shared_ptr<OBRARTResource>& resource,
                                    bool shape_only, const OBRATensorList& inputs,
                                    const OBRATensorList& outputs, const OBRATensor*& source,
                                    std::shared_ptr<OBRABuff>& read,
                                    std::shared_ptr<OBRABuff>& write) {
  // Input and output must be different tensors, because each output value reads a neighbourhood of
  // inputs that an in-place write would already have changed.
  if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0] || inputs[0] == outputs[0]) {
    OBRA_LOGE(tag, "layer:%s needs one input and a separate output", name_.c_str());
    return 2;
  }
  OBRATensor& input = *inputs[0];
  OBRATensor& output = *outputs[0];
  int ret = input.GenerateData(resource, OBRADATATYPE_FP32, !shape_only);
  if (ret != 0) {
    OBRA_LOGE(tag, "gen data failed, layer name:%s ret:%d", name_.c_str(), ret);
    return ret;
  }
  // The entry is required even when no padding is configured, which makes a missing SyncParamToDev
  // show up on every layer.
  const auto entry = padding_tensors_.find(resource);
  if (entry == padding_tensors_.end() || !entry->second) {
    OBRA_LOGE(tag, "fatal error, no padding tensor for rtreousrce!!!");
    return 6;
  }
  ret = CheckInputChannels(input.c());
  if (ret != 0) return ret;
  // `source` is a bare pointer to the input or to the map's padding tensor, so the map entry must
  // not be replaced or cleared until the pass has finished.
  source = &input;
  if (pad_x_ > 0 || pad_y_ > 0) {
    ret = CreateTensorWithConstValueBorder(resource, shape_only, inputs[0], entry->second, pad_y_,
                                           pad_x_, pad_y_, pad_x_, 0.f);
    if (ret != 0) {
      OBRA_LOGE(tag, "create padding tensor faild, ret: %d", ret);
      return ret;
    }
    source = entry->second.get();
  }
  const int32_t ow = OutputExtent(source->w(), kernel_w_, stride_w_, dilate_);
  const int32_t oh = OutputExtent(source->h(), kernel_h_, stride_h_, dilate_);
  if (ow < 0 || oh < 0) {
    OBRA_LOGE(tag, "layer:%s input %dx%d is smaller than its kernel", name_.c_str(), input.w(),
              input.h());
    return 2;
  }
  ret = output.SetDimension(input.n(), ow, oh, output_channel_);
  if (ret == 0) ret = output.GenerateData(resource, OBRADATATYPE_FP32, false);
  if (ret != 0) {
    OBRA_LOGE(tag, "gen data failed, layer name:%s ret:%d", name_.c_str(), ret);
    return ret;
  }
  // A shape-only pass ends here with `read` and `write` unset, and so does not need LoadBin to
  // have run.
  if (shape_only) return 0;
  if (!weights_ || weights_len_ < weight_data_size_ || (has_bias_ && bias_len_ < output_channel_)) {
    OBRA_LOGE(tag, "layer:%s has no weights loaded", name_.c_str());
    return 6;
  }
  ret = source->GetDataBuff2Read(OBRADATATYPE_FP32, read);
  if (ret != 0) {
    OBRA_LOGE(tag, "gen buff to read failed, layer name:%s ret:%d", name_.c_str(), ret);
    return ret;
  }
  ret = output.GetDataBuff2Write(OBRADATATYPE_FP32, write);
  if (ret != 0) {
    OBRA_LOGE(tag, "gen buff to write failed, layer name:%s ret:%d", name_.c_str(), ret);
    return ret;
  }
  return 0;
}

int OBRAConvolution::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                             const OBRATensorList& inputs, const OBRATensorList& outputs) {
  const OBRATensor* source = nullptr;
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret =
      PrepareForward(kTag, resource, shape_only, inputs, outputs, source, read, write);
  if (ret != 0 || shape_only) return ret;
  const OBRATensor& output = *outputs[0];
  Compute(*source, Fp32Data(*read), output.w(), output.h(), inputs[0]->n(), Fp32Data(*write));
  return 0;
}

// `source` already contains any border, so the loops test no edges and rely on ow and oh having
// been derived from its size. Weights are packed by output channel, input channel within the
// group, row and column, while image rows are padded to a multiple of 8 floats: a width of 10
// takes 16.
void OBRAConvolution::Compute(const OBRATensor& source, const float* src, int32_t ow, int32_t oh,
                              int32_t batch, float* dst) const {
  const int64_t src_stride = OBRABuffFp32::RoundUp8(source.w());
  const int64_t dst_stride = OBRABuffFp32::RoundUp8(ow);
  const int32_t channels = source.c();
  const int32_t rows = source.h();
  const int32_t cg = channels / group_;
  const int32_t og = output_channel_ / group_;
  const int32_t kh = kernel_h_;
  const int32_t kw = kernel_w_;
  const int32_t d = dilate_;
  const int64_t plane = int64_t{rows} * src_stride;
  const float* weights = weights_.get();
  for (int32_t n = 0; n < batch; ++n) {
    for (int32_t oc = 0; oc < output_channel_; ++oc) {
      // With 8 inputs, 16 outputs and 4 groups, cg is 2 and og is 4. Output channel 5 then falls
      // in group 1, reads input channels 2 and 3, and for a 3x3 kernel starts at weight 5 * 2 * 9
      // = 90.
      const int32_t g = oc / og;
      const float* group_src = src + (int64_t{n} * channels + int64_t{g} * cg) * plane;
      const float* kernel = weights + int64_t{oc} * cg * kh * kw;
      float* out = dst + (int64_t{n} * output_channel_ + oc) * oh * dst_stride;
      const float start = has_bias_ ? bias_[oc] : 0.f;
      for (int32_t oy = 0; oy < oh; ++oy) {
        for (int32_t ox = 0; ox < ow; ++ox) {
          float acc = start;
          // Input position under the kernel's top-left tap. Dilation spreads only the later taps,
          // not this starting point.
          const float* at = group_src + int64_t{stride_h_} * oy * src_stride +
                            int64_t{stride_w_} * ox;
          const float* tap = kernel;
          for (int32_t i = 0; i < cg; ++i) {
            const float* channel = at + i * plane;
            for (int32_t ky = 0; ky < kh; ++ky) {
              const float* row = channel + int64_t{d} * ky * src_stride;
              // `tap` advances once per product and is never repositioned, so the loop order must
              // match the weight layout. fmaf rounds once per step, so reordering the sum could
              // also change the last bits of the result.
              for (int32_t kx = 0; kx < kw; ++kx) acc = fmaf(row[d * kx], *tap++, acc);
            }
          }
          out[oy * dst_stride + ox] = acc;
        }
      }
    }
  }
}

std::shared_ptr<OBRALayer> create_OBRAConvolution() {
  return std::make_shared<OBRAConvolution>();
}

}  // namespace obra
