/*
 * Convolves int8 inputs with int8 weights in 32-bit integer sums and goes through float only to
 * bring each sum to the output's scale. LoadBin must have run before a full Forward: it either
 * reads weights that are already quantised or quantises float ones with the per-channel weight
 * scales. Forward pads the input into a tensor held per resource, sizes the output from the padded
 * extents and leaves the arithmetic to Compute. A shape-only pass needs no weights.
 */
#include "nn/int8/obraconvolution_int8.h"

#include "nn/int8/obrapadding_int8.h"
#include "nn/int8/obraquantize.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAConvolutionINT8";

// Bytes from one row to the next, a multiple of 32: a width of 32 takes 32, a width of 33 takes
// 64.
int64_t RowBytes(int32_t w) { return (int64_t{w} + 31) & ~int64_t{31}; }

}  // namespace

// Fills local arrays and hands them to the members only at the end, so a failed load leaves
// weights_int8_ and bias_int32_ as they were. The return value is 0 or the code of the first step
// that failed.
int OBRAConvolutionINT8::LoadBin(std::istream& in) {
  int ret = CheckParams();
  if (ret != 0) return ret;
  // The requantisation reads one weight scale per output channel.
  if (!weight_scales_ || weight_scales_->size() < static_cast<size_t>(output_channel_)) {
    OBRA_LOGE(kTag, "layer:%s has %zu weight scales for %d output channels", name_.c_str(),
              weight_scales_ ? weight_scales_->size() : size_t{0}, output_channel_);
    return 8;
  }
  const auto count = static_cast<size_t>(weight_data_size_);
  std::shared_ptr<int8_t[]> weights(new int8_t[count]());
  std::shared_ptr<int32_t[]> bias;
  if (has_bias_) bias.reset(new int32_t[static_cast<size_t>(output_channel_)]());
  if (quantized_weights_) {
    // For this type four bytes stand ahead of the weights in the stream. They are read only to
    // move past them; without that, each weight would be taken from four bytes too early.
    if (type_ == "Convolution") {
      char tag[4];
      ret = ReadInt8Weights(kTag, *this, in, reinterpret_cast<int8_t*>(tag), sizeof(tag));
      if (ret != 0) return ret;
    }
    ret = ReadInt8Weights(kTag, *this, in, weights.get(), weight_data_size_);
    if (ret == 0 && has_bias_) ret = ReadInt32Weights(kTag, *this, in, bias.get(), output_channel_);
    if (ret != 0) return ret;
  } else {
    float s_in = 0.f;
    // Only the bias needs the input scale, so a layer without bias loads even when that scale
    // can't be had.
    if (has_bias_) {
      ret = LayerInputScale(kTag, *this, s_in);
      if (ret != 0) return ret;
    }
    ret = OBRAConvolution::LoadBin(in);
    if (ret != 0) return ret;
    const std::vector<float>& s_w = *weight_scales_;
    // Weights lie one output channel after another: 72 weights for 8 channels give 9 each, and
    // weight 4 of channel 2 is at 2 * 9 + 4 = 22.
    const int64_t per_channel = output_channel_ > 0 ? weight_data_size_ / output_channel_ : 0;
    for (int32_t oc = 0; oc < output_channel_; ++oc) {
      for (int64_t i = 0; i < per_channel; ++i) {
        const int64_t k = oc * per_channel + i;
        weights[static_cast<size_t>(k)] = float2int8(s_w[oc] * weights_[k]);
      }
      // The bias is added straight to sums of input times weight, so it carries both scales. A
      // bias of 0.5 with s_w 200 and s_in 10 becomes 1000.
      if (has_bias_) bias[oc] = float2int32(s_w[oc] * bias_[oc] * s_in);
    }
  }
  weights_int8_ = std::move(weights);
  bias_int32_ = std::move(bias);
  return 0;
}

int OBRAConvolutionINT8::Forward(const std::shared_ptr<OBRARTResource>& resource,
                                 bool shape_only, const OBRATensorList& inputs,
                                 const OBRATensorList& outputs) {
  if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0] || inputs[0] == outputs[0]) {
    OBRA_LOGE(kTag, "layer:%s needs one input and a separate output", name_.c_str());
    return 2;
  }
  OBRATensor& input = *inputs[0];
  OBRATensor& output = *outputs[0];
  int ret = input.GenerateData(resource, OBRADATATYPE_INT8, !shape_only);
  if (ret != 0) {
    OBRA_LOGE(kTag, "gen data failed, layer name:%s ret:%d", name_.c_str(), ret);
    return ret;
  }
  // Looked up even when no padding is asked for, so a resource without an entry fails here with 6
  // in either case.
  const auto entry = padding_tensors_.find(resource);
  if (entry == padding_tensors_.end() || !entry->second) {
    OBRA_LOGE(kTag, "fatal error, no padding tensor for rtreousrce!!!");
    return 6;
  }
  ret = CheckInputChannels(input.c());
  if (ret != 0) return ret;
  std::shared_ptr<OBRATensor> source = inputs[0];
  // From here on source is the padded copy, whose extents already include the border; Compute can
  // then walk the kernel without testing for edges. The fill value 0 stands for a real 0.0, as the
  // scales carry no zero offset.
  if (pad_x_ > 0 || pad_y_ > 0) {
    ret = CreateTensorWithConstValueBorderINT8(resource, shape_only, inputs[0], entry->second,
                                               pad_y_, pad_x_, pad_y_, pad_x_, 0);
    if (ret != 0) {
      OBRA_LOGE(kTag, "create padding tensor faild, ret: %d", ret);
      return ret;
    }
    source = entry->second;
  }
  const int32_t ow = OutputExtent(source->w(), kernel_w_, stride_w_, dilate_);
  const int32_t oh = OutputExtent(source->h(), kernel_h_, stride_h_, dilate_);
  // An extent of 0 passes and gives an empty output; only a negative one is an error.
  if (ow < 0 || oh < 0) {
    OBRA_LOGE(kTag, "layer:%s input %dx%d is smaller than its kernel", name_.c_str(), input.w(),
              input.h());
    return 2;
  }
  ret = output.SetDimension(input.n(), ow, oh, output_channel_);
  if (ret == 0) ret = output.GenerateData(resource, OBRADATATYPE_INT8, false);
  if (ret != 0) {
    OBRA_LOGE(kTag, "gen data failed, layer name:%s ret:%d", name_.c_str(), ret);
    return ret;
  }
  if (shape_only) return 0;
  // Checked only for a full pass, as Compute indexes these arrays without tests of its own.
  if (!weights_int8_ || (has_bias_ && !bias_int32_) || !weight_scales_ ||
      weight_scales_->size() < static_cast<size_t>(output_channel_) || input_scales_.empty() ||
      output_scales_.empty()) {
    OBRA_LOGE(kTag, "layer:%s has no weights or scales loaded", name_.c_str());
    return 6;
  }
  std::shared_ptr<OBRABuff> read;
  ret = source->GetDataBuff2Read(OBRADATATYPE_INT8, read);
  if (ret != 0) {
    OBRA_LOGE(kTag, "gen buff to read failed, layer name:%s ret:%d", name_.c_str(), ret);
    return ret;
  }
  std::shared_ptr<OBRABuff> write;
  ret = output.GetDataBuff2Write(OBRADATATYPE_INT8, write);
  if (ret != 0) {
    OBRA_LOGE(kTag, "gen buff to write failed, layer name:%s ret:%d", name_.c_str(), ret);
    return ret;
  }
  Compute(*read, ow, oh, *write);
  return 0;
}

// Expects the padded source and the extents Forward worked out from it. Data lies as batch,
// channel, row, with padded rows on both sides; each output value is one sum over the kernel
// window in the channels of its group.
void OBRAConvolutionINT8::Compute(const OBRABuff& source, int32_t ow, int32_t oh,
                                  OBRABuff& output) const {
  const auto* src = static_cast<const int8_t*>(source.data());
  auto* dst = static_cast<int8_t*>(output.data());
  const int64_t src_row = RowBytes(source.w());
  const int64_t dst_row = RowBytes(ow);
  const int32_t channels = source.c();
  const int32_t cg = channels / group_;
  const int32_t og = output_channel_ / group_;
  const int32_t kh = kernel_h_;
  const int32_t kw = kernel_w_;
  const int32_t d = dilate_;
  const int64_t plane = int64_t{source.h()} * src_row;
  const float s_in = input_scales_[0];
  const float s_out = output_scales_[0];
  const std::vector<float>& s_w = *weight_scales_;
  for (int32_t n = 0; n < source.n(); ++n) {
    for (int32_t oc = 0; oc < output_channel_; ++oc) {
      // With 8 input channels, 4 output channels and 2 groups, cg is 4 and og is 2, so output
      // channel 3 falls in group 1 and reads input channels 4 to 7.
      const int32_t g = oc / og;
      const int8_t* group_src = src + (int64_t{n} * channels + int64_t{g} * cg) * plane;
      const int8_t* kernel = weights_int8_.get() + int64_t{oc} * cg * kh * kw;
      int8_t* out = dst + (int64_t{n} * output_channel_ + oc) * oh * dst_row;
      const uint32_t start = has_bias_ ? static_cast<uint32_t>(bias_int32_[oc]) : 0u;
      // The integer sum is the real value times both scales, so dividing by them gives the real
      // value back. For s_in 10, s_w 200 and s_out 20 a sum of 5000 stands for 2.5 and becomes 20
      // * 5000 / 2000 = 50.
      const float divisor = s_in * s_w[oc];
      for (int32_t oy = 0; oy < oh; ++oy) {
        for (int32_t ox = 0; ox < ow; ++ox) {
          // Unsigned arithmetic: the 32-bit sum wraps as specified, without
          // signed overflow.
          uint32_t acc = start;
          for (int32_t ic = 0; ic < cg; ++ic) {
            const int8_t* in_plane = group_src + ic * plane;
            const int8_t* k = kernel + int64_t{ic} * kh * kw;
            for (int32_t ky = 0; ky < kh; ++ky) {
              // Stride moves the window and dilation spreads its taps: with both 2, output row 3
              // and kernel row 1 read source row 2 * 3 + 2 * 1 = 8.
              const int8_t* row = in_plane + (int64_t{stride_h_} * oy + int64_t{d} * ky) * src_row +
                                  int64_t{stride_w_} * ox;
              for (int32_t kx = 0; kx < kw; ++kx) {
                acc += static_cast<uint32_t>(int32_t{row[d * kx]} * int32_t{k[ky * kw + kx]});
              }
            }
          }
          const auto sum = static_cast<int32_t>(acc);
          out[int64_t{oy} * dst_row + ox] = float2int8((s_out * static_cast<float>(sum)) / divisor);
        }
      }
    }
  }
}

std::shared_ptr<OBRALayer> create_OBRAConvolutionINT8() {
  auto layer = std::make_shared<OBRAConvolutionINT8>();
  // Marks the layer as int8 before anyone else holds it.
  layer->is_int8_layer_ = true;
  return layer;
}

}  // namespace obra
