/*
 * Upsamples by turning a transposed convolution into an ordinary one. The input values are spread
 * apart with zeros between and around them, a helper convolution with turned kernels slides over
 * the result at stride 1, and the padding is cut off its output. LoadBin reads the weights and
 * builds the helper, so it must run before SyncParamToDev, which adds the per-resource scratch
 * tensors and passes the network on to the helper. Forward then chains the steps through those
 * tensors, and a shape-only pass skips just the copying of values into the spread tensor.
 */
#include "nn/layers/obradeconvolution.h"

#include <json/json.h>

#include <algorithm>
#include <cstdlib>

#include "nn/layers/obra_layer_util.h"
#include "nn/layers/obrapadding.h"
#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRADeconvolution";
constexpr size_t kValues = 7;

// Extent of the spread tensor along one axis.
int64_t SpreadExtent(int32_t extent, int32_t kernel, int32_t stride) {
  // The three terms are the values, the stride - 1 zeros in each gap, and kernel - 1 zeros at both
  // ends. Extent 3, stride 2 and kernel 3 give 3 + 2 + 4 = 9.
  return int64_t{extent} + int64_t{extent - 1} * (stride - 1) + 2 * int64_t{kernel - 1};
}

}  // namespace

int OBRADeconvolution::CheckParams() const {
  if (kernel_ < 1 || stride_ < 1 || pad_ < 0 || output_channel_ < 0) {
    OBRA_LOGE(kTag, "layer:%s has kernel %d stride %d pad %d output %d", name_.c_str(), kernel_,
              stride_, pad_, output_channel_);
    return 8;
  }
  // The kernel area is formed in 64 bits, since the square of a large int32 kernel would overflow.
  // A failed weight check is reported with the same code 8 as a bad field.
  return CheckKernelWeights(kTag, *this, group_, output_channel_, int64_t{kernel_} * kernel_,
                            weight_data_size_)
             ? 0
             : 8;
}

int OBRADeconvolution::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  int32_t has_bias = 0;
  if (!ReadParamInt(layer, "output_channel", output_channel_) ||
      !ReadParamInt(layer, "kernel", kernel_) || !ReadParamInt(layer, "stride", stride_) ||
      !ReadParamInt(layer, "pad", pad_)) {
    return 8;
  }
  if (!ReadParamInt(layer, "has_bias", has_bias)) return 8;
  // Only the value 1 turns the bias on; other numbers count as no bias, as in the token loader.
  has_bias_ = has_bias == 1;
  if (!ReadParamInt(layer, "group", group_) ||
      !ReadParamInt(layer, "weight_data_size", weight_data_size_)) {
    return 8;
  }
  return CheckParams();
}

int OBRADeconvolution::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  if (tokens.size() < kValues) {
    OBRA_LOGE(kTag, "layer:%s has %zu of its %zu values", name_.c_str(), tokens.size(), kValues);
    return 8;
  }
  // Positions are fixed. The values 64 4 2 1 0 64 1024 mean 64 outputs, kernel 4, stride 2, pad 1,
  // no bias and 64 groups, with 64 · 4 · 4 = 1024 weights.
  output_channel_ = std::atoi(tokens[0].c_str());
  kernel_ = std::atoi(tokens[1].c_str());
  stride_ = std::atoi(tokens[2].c_str());
  pad_ = std::atoi(tokens[3].c_str());
  has_bias_ = std::atoi(tokens[4].c_str()) == 1;
  group_ = std::atoi(tokens[5].c_str());
  weight_data_size_ = std::atoi(tokens[6].c_str());
  // The values are consumed before they are checked, so a refused line has still lost these seven
  // tokens.
  tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(kValues));
  return CheckParams();
}

int OBRADeconvolution::LoadBin(std::istream& in) {
  // The fields are public and may have changed since a loader checked them, and the array sizes
  // below are taken from them.
  int ret = CheckParams();
  if (ret != 0) return ret;
  char tag[4];
  // The four bytes are read only to move past them; their content is not examined.
  in.read(tag, sizeof(tag));
  if (in.gcount() != static_cast<std::streamsize>(sizeof(tag))) {
    OBRA_LOGE(kTag, "weight file ends early, layer name: %s", name_.c_str());
    return 9;
  }
  // Weights and bias are read into locals, so a file that ends early leaves the arrays of a
  // previous load in place.
  std::shared_ptr<float[]> weights(new float[static_cast<size_t>(weight_data_size_)]());
  ret = ReadWeights(in, weights.get(), static_cast<size_t>(weight_data_size_));
  if (ret != 0) return ret;
  std::shared_ptr<float[]> bias;
  if (has_bias_) {
    bias.reset(new float[static_cast<size_t>(output_channel_)]());
    ret = ReadWeights(in, bias.get(), static_cast<size_t>(output_channel_));
    if (ret != 0) return ret;
  }
  weights_ = std::move(weights);
  // Without has_bias the local is empty, so this also drops a bias kept from an earlier load.
  bias_ = std::move(bias);
  return GenerateHelperConv(weights_, bias_);
}

int OBRADeconvolution::CreateHelperConv(std::shared_ptr<OBRAConvolution>& conv) {
  conv = std::make_shared<OBRAConvolution>();
  return 0;
}

int OBRADeconvolution::GenerateHelperConv(const std::shared_ptr<float[]>& weights,
                                          const std::shared_ptr<float[]>& bias) {
  // A helper that already exists is reused and its fields are overwritten, so a second load keeps
  // the tensors it holds per resource.
  if (!conv_) {
    const int ret = CreateHelperConv(conv_);
    if (ret != 0 || !conv_) {
      OBRA_LOGE(kTag, "create helper convolution failed");
      return ret != 0 ? ret : -1;
    }
  }
  OBRAConvolution& conv = *conv_;
  conv.output_channel_ = output_channel_;
  conv.kernel_w_ = conv.kernel_h_ = kernel_;
  // Stride and border are already built into the spread tensor; setting them here as well would
  // apply them twice.
  conv.stride_w_ = conv.stride_h_ = 1;
  conv.pad_x_ = conv.pad_y_ = 0;
  conv.has_bias_ = has_bias_;
  conv.group_ = group_;
  conv.weight_data_size_ = weight_data_size_;
  conv.name_ = name_ + "convolution";
  // Each k·k plane reversed: the kernel turned by 180 degrees. Four spare
  // floats as the convolution's own loader leaves them.
  const int64_t area = int64_t{kernel_} * kernel_;
  std::shared_ptr<float[]> turned(new float[static_cast<size_t>(weight_data_size_) + 4]());
  // Only the order inside a plane changes, so a 2·2 plane 1 2 3 4 becomes 4 3 2 1 while the planes
  // stay in sequence. Sliding a turned kernel over a lone value v stamps the original out: for the
  // row a b c, the turned c b a passing over 0 0 v 0 0 yields av, bv, cv. The area is at least 1
  // because CheckParams refuses smaller kernels.
  for (int64_t q = 0; q < weight_data_size_ / area; ++q) {
    const float* from = weights.get() + q * area;
    std::reverse_copy(from, from + area, turned.get() + q * area);
  }
  conv.weights_ = std::move(turned);
  // The length counts the real weights and leaves out the four spare floats.
  conv.weights_len_ = weight_data_size_;
  // The bias array is shared with this layer rather than copied, unlike the weights, which the
  // helper holds in turned form.
  conv.bias_ = bias;
  conv.bias_len_ = has_bias_ ? output_channel_ : 0;
  return 0;
}

int OBRADeconvolution::SyncParamToDev() {
  if (!conv_) {
    OBRA_LOGE(kTag, "layer:%s has no helper convolution: its weights were never loaded",
              name_.c_str());
    return 6;
  }
  AddTensorPerResource(net_, spread_inputs_);
  AddTensorPerResource(net_, conv_outputs_);
  // The helper needs the network before its own sync, which uses it to find the resources;
  // otherwise it would have no padding tensor and its Forward would return 6.
  conv_->net_ = net_;
  return conv_->SyncParamToDev();
}

int OBRADeconvolution::Clear() { return conv_ ? conv_->Clear() : 0; }

int OBRADeconvolution::GetOutputblobDimension(int32_t /*index*/, OBRABlobDimension_& dim,
                                              const OBRATensorList& inputs) {
  if (inputs.empty() || !inputs[0]) return 8;
  const OBRATensor& input = *inputs[0];
  // This must agree with what the steps of Forward produce. Width 14, stride 2, kernel 4 and pad 1
  // give 26 + 4 - 2 = 28; step by step, the spread is 33 wide, the convolution leaves 30 and the
  // cut removes 2.
  const int64_t w = int64_t{input.w() - 1} * stride_ + kernel_ - 2 * int64_t{pad_};
  const int64_t h = int64_t{input.h() - 1} * stride_ + kernel_ - 2 * int64_t{pad_};
  if (w < 0 || h < 0 || w > INT32_MAX || h > INT32_MAX) return 2;
  dim.n = input.n();
  dim.c = output_channel_;
  dim.h = static_cast<int32_t>(h);
  dim.w = static_cast<int32_t>(w);
  return 0;
}

// Gives the spread tensor its shape and memory. It runs in shape-only passes too, because the
// helper derives its output shape from this tensor.
int OBRADeconvolution::GenPreConvolutionInputData(int32_t type,
                                                  const std::shared_ptr<OBRARTResource>& resource,
                                                  const OBRATensorList& inputs,
                                                  const std::shared_ptr<OBRATensor>& spread) {
  OBRATensor& input = *inputs[0];
  int ret = input.GenerateData(resource, type, true);
  if (ret != 0) {
    OBRA_LOGE(kTag, "generate bot data failed, layer_name:%s", name_.c_str());
    return ret;
  }
  const int64_t w = SpreadExtent(input.w(), kernel_, stride_);
  const int64_t h = SpreadExtent(input.h(), kernel_, stride_);
  // An empty input is refused here, as the spread formula assumes at least one value per axis.
  if (input.w() < 1 || input.h() < 1 || w > INT32_MAX || h > INT32_MAX) {
    OBRA_LOGE(kTag, "layer:%s cannot spread a %dx%d input", name_.c_str(), input.w(), input.h());
    return 2;
  }
  // Width comes before height in this call, the reverse of the order in which the output
  // dimensions are filled.
  ret = spread->SetDimension(input.n(), static_cast<int32_t>(w), static_cast<int32_t>(h),
                             input.c());
  if (ret == 0) ret = spread->GenerateData(resource, type, false);
  if (ret != 0) {
    OBRA_LOGE(kTag, "Gen data failed");
    return ret;
  }
  return 0;
}

int OBRADeconvolution::PreConvImpl(const std::shared_ptr<OBRARTResource>& /*resource*/,
                                   const std::shared_ptr<OBRATensor>& input,
                                   const std::shared_ptr<OBRATensor>& spread) {
  std::shared_ptr<OBRABuff> read;
  int ret = input->GetDataBuff2Read(calc_data_type(), read);
  if (ret != 0) {
    OBRA_LOGE(kTag, "get data 2 read failed, ret:%d", ret);
    return ret;
  }
  std::shared_ptr<OBRABuff> write;
  ret = spread->GetDataBuff2Write(calc_data_type(), write);
  if (ret != 0) {
    OBRA_LOGE(kTag, "get data 2 write failed, ret:%d", ret);
    return ret;
  }
  const OBRATensor& in = *input;
  const OBRATensor& out = *spread;
  const int64_t in_stride = OBRABuffFp32::RoundUp8(in.w());
  const int64_t out_stride = OBRABuffFp32::RoundUp8(out.w());
  const int64_t planes = int64_t{in.n()} * in.c();
  const float* src = Fp32Data(*read);
  float* dst = Fp32Data(*write);
  // The copy below touches only one cell in stride_ along each axis, and the tensor is reused
  // between passes, so the gaps and the border have to be zeroed each time.
  std::fill_n(dst, planes * out.h() * out_stride, 0.f);
  const int32_t edge = kernel_ - 1;
  for (int64_t p = 0; p < planes; ++p) {
    for (int32_t y = 0; y < in.h(); ++y) {
      const float* row = src + (p * in.h() + y) * in_stride;
      // The offset of kernel - 1 lets the first input value meet the kernel's last cell first.
      // With width 3, stride 2 and kernel 3 the values land in columns 2, 4 and 6 of 9.
      float* to = dst + (p * out.h() + edge + int64_t{stride_} * y) * out_stride + edge;
      for (int32_t x = 0; x < in.w(); ++x) to[int64_t{stride_} * x] = row[x];
    }
  }
  return 0;
}

int OBRADeconvolution::DoConvImpl(const std::shared_ptr<OBRARTResource>& resource,
                                  bool shape_only, const OBRATensorList& inputs,
                                  const OBRATensorList& outputs) {
  // Relies on Forward having checked that the helper exists.
  return conv_->Forward(resource, shape_only, inputs, outputs);
}

int OBRADeconvolution::CutConvolutionOutput(const std::shared_ptr<OBRARTResource>& resource,
                                            const std::shared_ptr<OBRATensor>& conv_output,
                                            const std::shared_ptr<OBRATensor>& output) {
  return CreateTensorByCuttingBorder(resource, conv_output, output, pad_, pad_, pad_, pad_);
}

int OBRADeconvolution::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                               const OBRATensorList& inputs, const OBRATensorList& outputs) {
  if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0]) {
    OBRA_LOGE(kTag, "layer:%s needs one input and one output", name_.c_str());
    return 2;
  }
  const auto spread = spread_inputs_.find(resource);
  const auto conv_out = conv_outputs_.find(resource);
  if (!conv_ || spread == spread_inputs_.end() || conv_out == conv_outputs_.end()) {
    OBRA_LOGE(kTag, "fatal error, layer:%s has no tensors for this resource", name_.c_str());
    return 6;
  }
  const int32_t type = calc_data_type();
  int ret = GenPreConvolutionInputData(type, resource, inputs, spread->second);
  if (ret != 0) {
    OBRA_LOGE(kTag, "preforward failed, ret:%d", ret);
    return ret;
  }
  if (!shape_only) {
    ret = PreConvImpl(resource, inputs[0], spread->second);
    if (ret != 0) {
      OBRA_LOGE(kTag, "pre conv impl failed, ret:%d", ret);
      return ret;
    }
  }
  // One-element lists kept per thread, so a pass builds no vector.
  thread_local OBRATensorList conv_inputs(1);
  thread_local OBRATensorList conv_outputs(1);
  conv_inputs[0] = spread->second;
  // Without padding the helper writes straight into the caller's output; otherwise its larger
  // result goes to the scratch tensor first.
  conv_outputs[0] = pad_ == 0 ? outputs[0] : conv_out->second;
  ret = DoConvImpl(resource, shape_only, conv_inputs, conv_outputs);
  // Released before the result is examined, so that on failure as well the thread's lists do not
  // keep the tensors alive until the next pass.
  conv_inputs[0].reset();
  conv_outputs[0].reset();
  if (ret != 0) {
    OBRA_LOGE(kTag, "do convolution forward failed");
    return ret;
  }
  // With padding this is the one step that is handed the caller's output, so leaving it out would
  // leave that tensor without a result.
  if (pad_ != 0) {
    ret = CutConvolutionOutput(resource, conv_out->second, outputs[0]);
    if (ret != 0) {
      OBRA_LOGE(kTag, "cut output failed, ret:%d", ret);
      return ret;
    }
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRADeconvolution() {
  return std::make_shared<OBRADeconvolution>();
}

}  // namespace obra
