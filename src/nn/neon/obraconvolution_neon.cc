/*
 * Computes convolutions by choosing a kernel path per layer and feeding it one image at a time.
 * Forward sends the shapes these kernels do not cover to the base class; for the rest CaseSelect
 * picks the path once and transforms the weights. Each image then goes to CaseConv, directly or,
 * when dilated, through RunPhases, and CaseConv hands the whole image or its channel groups to
 * RunPath. The choice and the transformed kernels stay in members until Clear, so they do not
 * follow a later change of the weights before that.
 */
#include "nn/neon/obraconvolution_neon.h"

#include <algorithm>
#include <cstring>

#include "nn/layers/obra_layer_util.h"
#include "nn/neon/obraconv_neon_kernels.h"
#include "nn/runtime/obradevinfo.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAConvolutionNEON";

using Impl = OBRAConvolutionNEONImpl;

// Floats from one channel to the next. Rows are padded to a multiple of 8, so a channel 10 wide
// and 4 high takes 16·4 = 64 floats, not 40; stepping between channels by w·h would land inside
// the previous one.
int64_t Plane(const OBRABuff& buff) { return OBRABuffFp32::RoundUp8(buff.w()) * buff.h(); }

// The flag decides: a bias_ array that is present while has_bias_ is off still yields nullptr,
// which stands for no bias.
const float* BiasOf(const OBRAConvolution& layer) {
  return layer.has_bias_ ? layer.bias_.get() : nullptr;
}

}  // namespace

// Rows: kernel width 1..7; columns: stride 1..4.
const OBRAConvFunc conv_func_table[7][4] = {
    {Impl::conv1x1s1_neon, Impl::conv1x1s2_neon, nullptr, Impl::conv1x1s4_neon},
    {Impl::conv2x2s1_neon, nullptr, nullptr, nullptr},
    {Impl::conv3x3s1_neon, Impl::conv3x3s2_neon, nullptr, Impl::conv3x3s4_neon},
    {nullptr, nullptr, nullptr, Impl::conv4x4s4_neon},
    {Impl::conv5x5s1_neon, Impl::conv5x5s2_neon, nullptr, Impl::conv5x5s4_neon},
    {nullptr, nullptr, nullptr, nullptr},
    {Impl::conv7x7s1_neon, Impl::conv7x7s2_neon, nullptr, Impl::conv7x7s4_neon},
};

// Sets the output to each channel's bias rather than adding to what is there. It therefore has to
// run before the kernel that accumulates the products; run afterwards, it would wipe them out.
void AddBias(std::shared_ptr<OBRARTResource> /*resource*/, OBRABuffFp32* output,
             OBRAConvolution* layer) {
  const int64_t plane = Plane(*output);
  float* out = Fp32Data(*output);
  const float* bias = BiasOf(*layer);
  for (int32_t b = 0; b < output->n(); ++b) {
    OBRAActiveConvNeonKernels().fill_bias(out + int64_t{b} * output->c() * plane, plane,
                                          output->c(), bias);
  }
}

void OBRAConvolutionNEONImpl::conv1x1s1_neon(std::shared_ptr<OBRARTResource> resource,
                                             OBRABuffFp32* input, OBRABuffFp32* output,
                                             OBRAConvolution* layer) {
  AddBias(resource, output, layer);
  // One plane size, the output's, is passed for both buffers, so input and output must have the
  // same width and height here.
  OBRAActiveConvNeonKernels().conv1x1s1(Fp32Data(*input), input->c(), Fp32Data(*output),
                                        output->c(), Plane(*output), layer->weights_.get());
}

void OBRAConvolutionNEONImpl::conv1x1s2_neon(std::shared_ptr<OBRARTResource> resource,
                                             OBRABuffFp32* input, OBRABuffFp32* output,
                                             OBRAConvolution* layer) {
  AddBias(resource, output, layer);
  OBRAActiveConvNeonKernels().conv1x1s2(Fp32Data(*input), input->w(), input->h(), input->c(),
                                        Fp32Data(*output), output->w(), output->h(), output->c(),
                                        layer->weights_.get());
}

void OBRAConvolutionNEONImpl::conv1x1s4_neon(std::shared_ptr<OBRARTResource> resource,
                                             OBRABuffFp32* input, OBRABuffFp32* output,
                                             OBRAConvolution* layer) {
  AddBias(resource, output, layer);
  OBRAActiveConvNeonKernels().conv1xk_strided(
      Fp32Data(*input), input->w(), input->h(), input->c(), Fp32Data(*output), output->w(),
      output->h(), output->c(), layer->weights_.get(), layer->kernel_h_, layer->stride_w_,
      layer->stride_h_, layer->group_);
}

// Reorders the weights, stored output by output, so that the values a block of 8, 4 or 1 outputs
// needs for one input channel lie side by side: for a block of 8, outputs 0..7 of channel 0, then
// outputs 0..7 of channel 1. Every block starts a plane of its own. If the buffer cannot be had,
// it returns without packing.
void OBRAConvolutionNEONImpl::conv1x1s1_sgemm_transform_kernel_neon(
    std::shared_ptr<OBRARTResource> resource, const float* kernel, OBRABuffFp32* kernel_tm,
    int32_t C, int32_t O) {
  // A plane holds 32·(C/4 + C%4) floats, enough for the 8·C of the widest block: C = 10 gives 128
  // against 80. O = 13 splits into 8 + 4 + 1 outputs and takes 1 + 1 + 1 = 3 planes.
  if (kernel_tm->Initialize(resource, 1, 32, C / 4 + C % 4, O / 8 + (O % 8) / 4 + O % 4) != 0) {
    return;
  }
  const int64_t tm_plane = Plane(*kernel_tm);
  float* tm = Fp32Data(*kernel_tm);
  int32_t p = 0;
  auto pack = [&](int32_t block, int64_t plane_index) {
    float* t = tm + plane_index * tm_plane;
    for (int32_t q = 0; q < C; ++q) {
      for (int32_t o = 0; o < block; ++o) *t++ = kernel[int64_t{p + o} * C + q];
    }
  };
  for (; p + 7 < O; p += 8) pack(8, p / 8);
  for (; p + 3 < O; p += 4) pack(4, p / 8 + (p % 8) / 4);
  // The index numbers the blocks without gaps. With O = 13 the block of 8 is plane 0, the block of
  // 4 at p = 8 is plane 1, and the single output at p = 12 gets 1 + 1 + 0 = 2.
  for (; p < O; ++p) pack(1, p / 8 + (p % 8) / 4 + p % 4);
}

// Packs the pixels in blocks of 8, 4 and 1, the way the kernel was packed by outputs, then runs
// one matrix multiplication over them. The bias travels with that call, so AddBias is not used.
// When there are too many blocks or no memory for them, it returns before writing to the output.
void OBRAConvolutionNEONImpl::conv1x1s1_sgemm_neon(std::shared_ptr<OBRARTResource> resource,
                                                   OBRABuffFp32* input, OBRABuffFp32* output,
                                                   OBRABuffFp32* kernel_tm,
                                                   OBRAConvolution* layer) {
  const int32_t C = input->c();
  const int64_t S = int64_t{input->w()} * input->h();
  const int64_t blocks = S / 8 + (S % 8) / 4 + S % 4;
  if (blocks > INT32_MAX) return;
  OBRABuffFp32 packed;
  if (packed.Initialize(resource, 1, 32, C / 4 + C % 4, static_cast<int32_t>(blocks)) != 0) return;
  const int64_t packed_plane = Plane(packed);
  const int64_t in_plane = Plane(*input);
  const float* in = Fp32Data(*input);
  float* dst = Fp32Data(packed);
  int64_t i = 0;
  auto pack = [&](int32_t block, int64_t plane_index) {
    float* t = dst + plane_index * packed_plane;
    for (int32_t q = 0; q < C; ++q) {
      // Treats the channel as one run of S pixels, which holds only if rows carry no padding, so
      // the width must be a multiple of 8. At width 10, offset 10 would be padding, while row 1
      // starts at offset 16.
      const float* x = in + q * in_plane + i;
      for (int32_t k = 0; k < block; ++k) *t++ = x[k];
    }
  };
  for (; i + 7 < S; i += 8) pack(8, i / 8);
  for (; i + 3 < S; i += 4) pack(4, i / 8 + (i % 8) / 4);
  for (; i < S; ++i) pack(1, i / 8 + (i % 8) / 4 + i % 4);
  OBRAActiveConvNeonKernels().sgemm(dst, packed_plane, S, C, Fp32Data(*kernel_tm),
                                    Plane(*kernel_tm), output->c(), BiasOf(*layer),
                                    Fp32Data(*output), Plane(*output));
}

// These kernels receive the bias along with the weights, so no AddBias goes first. The group count
// doubles as the channel count, one filter per channel.
#define OBRA_DEPTHWISE_KERNEL(name, member)                                                    \
  void OBRAConvolutionNEONImpl::name(std::shared_ptr<OBRARTResource> /*resource*/,           \
                                     OBRABuffFp32* input, OBRABuffFp32* output,              \
                                     OBRAConvolution* layer) {                               \
    OBRAActiveConvNeonKernels().member(Fp32Data(*input), input->w(), input->h(),             \
                                       Fp32Data(*output), output->w(), output->h(),          \
                                       layer->group_, layer->weights_.get(),                 \
                                       layer->bias_.get());                                  \
  }
OBRA_DEPTHWISE_KERNEL(convdw3x3s1_neon, dw3x3s1)
OBRA_DEPTHWISE_KERNEL(convdw3x3s2_neon, dw3x3s2)
OBRA_DEPTHWISE_KERNEL(convdw5x5s1_neon, dw5x5s1)
OBRA_DEPTHWISE_KERNEL(convdw5x5s2_neon, dw5x5s2)
#undef OBRA_DEPTHWISE_KERNEL

namespace {

// Starts the output at the bias, then adds the products of `kernel` for
// every image both buffers hold.
void RunDirect(const std::shared_ptr<OBRARTResource>& resource, OBRABuffFp32* input,
               OBRABuffFp32* output, OBRAConvolution* layer,
               OBRAConvDirectKernel OBRAConvNeonKernels::*kernel) {
  AddBias(resource, output, layer);
  OBRAConvDirectArgs args{};
  args.in = Fp32Data(*input);
  args.in_w = input->w();
  args.in_h = input->h();
  args.in_c = input->c();
  args.out = Fp32Data(*output);
  args.out_w = output->w();
  args.out_h = output->h();
  args.out_c = output->c();
  args.images = std::min(input->n(), output->n());
  args.weights = layer->weights_.get();
  args.kernel_h = layer->kernel_h_;
  args.stride_w = layer->stride_w_;
  args.stride_h = layer->stride_h_;
  args.group = layer->group_;
  (OBRAActiveConvNeonKernels().*kernel)(args);
}

}  // namespace

// The pasted name picks both the method and the kernel table member, so conv3x3s2 becomes
// conv3x3s2_neon running OBRAConvNeonKernels::conv3x3s2. Passing a pointer to member leaves the
// lookup in the active table to each call.
#define OBRA_DIRECT_KERNEL(name)                                                         \
  void OBRAConvolutionNEONImpl::name##_neon(std::shared_ptr<OBRARTResource> resource,    \
                                            OBRABuffFp32* input, OBRABuffFp32* output,   \
                                            OBRAConvolution* layer) {                    \
    RunDirect(resource, input, output, layer, &OBRAConvNeonKernels::name);               \
  }
OBRA_DIRECT_KERNEL(conv2x2s1)
OBRA_DIRECT_KERNEL(conv3x3s1)
OBRA_DIRECT_KERNEL(conv3x3s2)
OBRA_DIRECT_KERNEL(conv3x3s4)
OBRA_DIRECT_KERNEL(conv4x4s4)
OBRA_DIRECT_KERNEL(conv5x5s1)
OBRA_DIRECT_KERNEL(conv5x5s2)
OBRA_DIRECT_KERNEL(conv5x5s4)
OBRA_DIRECT_KERNEL(conv7x7s1)
OBRA_DIRECT_KERNEL(conv7x7s2)
OBRA_DIRECT_KERNEL(conv7x7s4)
#undef OBRA_DIRECT_KERNEL

OBRAConvolutionNEON::OBRAConvolutionNEON()
    : winograd_kernel_tm_(std::make_shared<OBRABuffFp32>()),
      sgemm_kernel_tm_(std::make_shared<OBRABuffFp32>()) {}

OBRAConvolutionNEON::~OBRAConvolutionNEON() = default;

int OBRAConvolutionNEON::Clear() {
  group_weights_.clear();
  group_biases_.clear();
  group_kernel_tm_.clear();
  group_layers_.clear();
  // The buffers are dropped rather than emptied; CaseSelect makes new ones when it finds these
  // pointers null.
  winograd_kernel_tm_.reset();
  sgemm_kernel_tm_.reset();
  winograd_scratch_.clear();
  // The transformed kernels are gone: the next Forward chooses and
  // transforms again instead of running a path without its kernel.
  case_selected_ = false;
  return OBRAConvolution::Clear();
}

int OBRAConvolutionNEON::SyncParamToDev() {
  const int ret = OBRAConvolution::SyncParamToDev();
  for (const auto& [resource, tensor] : padding_tensors_) {
    // The keys of padding_tensors_ serve as the list of resources. A scratch set that already
    // exists is replaced by an empty one, whose buffers are made when the Winograd path first
    // needs them.
    winograd_scratch_[resource] = std::make_shared<OBRAWinogradScratch>();
  }
  return ret;
}

int OBRAConvolutionNEON::SyncParamToDev(const std::shared_ptr<OBRARTResource>& resource) {
  const int ret = OBRAConvolution::SyncParamToDev(resource);
  if (ret == 0) winograd_scratch_[resource] = std::make_shared<OBRAWinogradScratch>();
  return ret;
}

int OBRAConvolutionNEON::CaseSelect(const std::shared_ptr<OBRARTResource>& resource) {
  if (case_selected_) return 0;
  // Set before the checks, so a layer refused with 3 is not examined again until Clear. Forward
  // ignores the code: on a refusal conv_func_, use_winograd_ and use_sgemm_ are all unset, and
  // that is what sends it to the base class.
  case_selected_ = true;
  conv_func_ = nullptr;
  use_winograd_ = use_sgemm_ = split_groups_ = false;
  group_weights_.clear();
  group_biases_.clear();
  group_kernel_tm_.clear();
  group_layers_.clear();
  if (!winograd_kernel_tm_) winograd_kernel_tm_ = std::make_shared<OBRABuffFp32>();
  if (!sgemm_kernel_tm_) sgemm_kernel_tm_ = std::make_shared<OBRABuffFp32>();

  const int32_t k = kernel_w_;
  const int32_t s = stride_w_;
  const int32_t K = kernel_w_ * kernel_h_;
  const int32_t S = weight_data_size_;
  const int32_t G = group_;
  const int32_t O = output_channel_;
  if (k < 1 || s < 1 || K < 1 || O < 1 || G < 1) return 3;
  int32_t C = 0;
  int32_t Cg = 0;
  if (G < 2) {
    // The input channel count is derived from the weights: 4608 weights of a 3x3 kernel with 32
    // outputs give 4608 / 9 / 32 = 16.
    C = S / K / O;
    if (k > 7) return 3;
  } else {
    // Here the quotient is the inputs of one group. The same 4608 weights and 32 outputs with G =
    // 2 give Cg = 16 and C = 32.
    Cg = S / O / K;
    C = Cg * G;
    // One input and one output per group, in the four shapes that have a depthwise kernel. Other
    // depthwise shapes, such as 7x7 or stride 4, go on to the group split with Cg = 1.
    if ((k == 3 || k == 5) && C == G && O == G && (s == 1 || s == 2)) {
      conv_func_ = k == 3 ? (s == 1 ? Impl::convdw3x3s1_neon : Impl::convdw3x3s2_neon)
                          : (s == 1 ? Impl::convdw5x5s1_neon : Impl::convdw5x5s2_neon);
      return 0;
    }
    if (O % G != 0 || C % G != 0) return 3;
    split_groups_ = true;
    if (k > 7) return 3;
  }
  if (s > 4) return 3;
  // The bounds on k and s above keep this index inside the table: k = 5, s = 2 reads [4][1],
  // conv5x5s2_neon. An empty entry, such as any with stride 3, leaves conv_func_ null.
  conv_func_ = conv_func_table[k - 1][s - 1];

  // Winograd is the only rule that asks about the processor.
  auto choose = [&](int32_t channels, int32_t outputs) {
    // Both counts must reach 16, or a 3x3 layer stays on its direct kernel. With groups these are
    // the counts of one group, so a wide layer cut into many groups can fall below the limit.
    if (OBRADevInfo::IsSupportNEON() && k == 3) {
      use_winograd_ = channels >= 16 && s == 1 && outputs >= 16;
    } else {
      use_sgemm_ = k == 1 && channels >= 8 && s == 1 && outputs >= 8;
    }
    // use_sgemm_ needs no test here, because it implies k = 1 and s = 1, for which the table has a
    // kernel. RunPath relies on that kernel when the output size rules the packed path out.
    return conv_func_ != nullptr || use_winograd_;
  };
  auto transform = [&](const float* weights, OBRABuffFp32* tm, int32_t channels, int32_t outputs) {
    if (use_winograd_) {
      Impl::conv3x3s1_winograd64_transform_kernel_neon(resource, weights, tm, channels, outputs);
    } else if (use_sgemm_) {
      Impl::conv1x1s1_sgemm_transform_kernel_neon(resource, weights, tm, channels, outputs);
    }
  };
  if (!split_groups_) {
    if (!choose(C, O)) return 3;
    transform(weights_.get(), use_winograd_ ? winograd_kernel_tm_.get() : sgemm_kernel_tm_.get(), C,
              O);
    return 0;
  }
  const int32_t Og = O / G;
  // The choice is made once for all groups, as they share one shape. With 32 outputs and Cg = 16,
  // G = 2 gives Og = 16 and Winograd can be used; G = 4 gives Og = 8 and the direct kernel runs.
  if (!choose(Cg, Og)) return 3;
  const int32_t group_size = S / G;
  for (int32_t g = 0; g < G; ++g) {
    // This layer only carries parameters: RunPath passes it to the kernels, and its own Forward is
    // not called. Group 1 and dilation 1 are set because the split and RunPhases have already
    // dealt with both.
    auto layer = std::make_shared<OBRAConvolution>();
    layer->name_ = name_;
    layer->type_ = type_;
    layer->kernel_w_ = kernel_w_;
    layer->kernel_h_ = kernel_h_;
    layer->stride_w_ = stride_w_;
    layer->stride_h_ = stride_h_;
    layer->pad_x_ = pad_x_;
    layer->pad_y_ = pad_y_;
    layer->has_bias_ = has_bias_;
    layer->dilate_ = 1;
    layer->group_ = 1;
    layer->output_channel_ = Og;
    layer->weight_data_size_ = group_size;
    if (has_bias_) {
      std::shared_ptr<float[]> bias(new float[static_cast<size_t>(Og)]);
      std::memcpy(bias.get(), bias_.get() + int64_t{g} * Og, sizeof(float) * static_cast<size_t>(Og));
      group_biases_.push_back(bias);
      layer->bias_ = bias;
      layer->bias_len_ = Og;
    }
    // The 4 extra floats are zeroed and not counted in weights_len_; with them a 4-float load that
    // starts at the last weight stays inside the array.
    std::shared_ptr<float[]> weights(new float[static_cast<size_t>(group_size) + 4]());
    std::memcpy(weights.get(), weights_.get() + int64_t{g} * Og * Cg * K,
                sizeof(float) * static_cast<size_t>(group_size));
    group_weights_.push_back(weights);
    layer->weights_ = weights;
    layer->weights_len_ = group_size;
    if (use_winograd_ || use_sgemm_) {
      auto tm = std::make_shared<OBRABuffFp32>();
      transform(weights.get(), tm.get(), Cg, Og);
      // Either every group adds a transformed kernel or none does, so index g fits this list and
      // group_layers_ alike, and CaseConv need only ask whether the list is empty.
      group_kernel_tm_.push_back(tm);
    }
    group_layers_.push_back(std::move(layer));
  }
  return 0;
}

void OBRAConvolutionNEON::RunPath(const std::shared_ptr<OBRARTResource>& resource,
                                  OBRABuffFp32* input, OBRABuffFp32* output,
                                  OBRABuffFp32* kernel_tm, OBRAConvolution* layer,
                                  OBRAWinogradScratch* scratch) {
  if (use_winograd_) {
    if (scratch != nullptr) {
      OBRAConvWinograd64(resource, input, output, kernel_tm, layer, scratch);
    } else {
      Impl::conv3x3s1_winograd64_neon(resource, input, output, kernel_tm, layer);
    }
  } else if (use_sgemm_ && output->w() % 8 == 0 && output->h() % 8 == 0) {
    // A width divisible by 8 means rows without padding, which the packing needs. Other sizes take
    // the direct kernel below, so one layer may switch between the two as its input size changes.
    Impl::conv1x1s1_sgemm_neon(resource, input, output, kernel_tm, layer);
  } else {
    conv_func_(resource, input, output, layer);
  }
}

void OBRAConvolutionNEON::CaseConv(const std::shared_ptr<OBRARTResource>& resource,
                                   OBRABuffFp32* input, OBRABuffFp32* output) {
  // A resource without its own scratch (none was synced for it) runs the
  // Winograd path on scratch made for the call.
  OBRAWinogradScratch* scratch = nullptr;
  if (use_winograd_) {
    const auto it = winograd_scratch_.find(resource);
    if (it != winograd_scratch_.end()) scratch = it->second.get();
  }
  if (!split_groups_) {
    RunPath(resource, input, output,
            use_winograd_ ? winograd_kernel_tm_.get() : sgemm_kernel_tm_.get(), this, scratch);
    return;
  }
  // The views point into the caller's buffers at the group's first channel, so a group reads and
  // writes in place without copying. The groups run in turn and share one scratch set, which their
  // equal shapes let them reuse.
  const int32_t groups = static_cast<int32_t>(group_layers_.size());
  const int32_t Cg = group_ > 0 ? input->c() / group_ : 0;
  const int32_t Og = groups > 0 ? output->c() / groups : 0;
  const int64_t in_plane = Plane(*input);
  const int64_t out_plane = Plane(*output);
  for (int32_t g = 0; g < groups; ++g) {
    OBRAFp32View in_view;
    OBRAFp32View out_view;
    in_view.Show(resource, Fp32Data(*input) + int64_t{g} * Cg * in_plane, input->w(), input->h(),
                 Cg);
    out_view.Show(resource, Fp32Data(*output) + int64_t{g} * Og * out_plane, output->w(),
                  output->h(), Og);
    OBRABuffFp32* tm = group_kernel_tm_.empty() ? nullptr : group_kernel_tm_[size_t(g)].get();
    RunPath(resource, &in_view, &out_view, tm, group_layers_[size_t(g)].get(), scratch);
  }
}

// Runs a dilated convolution as d·d ordinary ones. Input pixels whose column is px and row is py
// modulo d form a smaller image in which the kernel's taps are adjacent; its result goes back to
// the output positions with the same remainders.
int OBRAConvolutionNEON::RunPhases(const std::shared_ptr<OBRARTResource>& resource,
                                   OBRABuffFp32* input, OBRABuffFp32* output) {
  const int32_t d = dilate_;
  const int32_t W = input->w();
  const int32_t H = input->h();
  const int64_t in_row = OBRABuffFp32::RoundUp8(W);
  const int64_t in_plane = Plane(*input);
  const int64_t out_row = OBRABuffFp32::RoundUp8(output->w());
  const int64_t out_plane = Plane(*output);
  const float* src = Fp32Data(*input);
  float* dst = Fp32Data(*output);
  for (int32_t py = 0; py < d; ++py) {
    for (int32_t px = 0; px < d; ++px) {
      // Counts the columns px, px + d, ... below W. For W = 11, d = 2 that is 6 and 5; a kernel of
      // 3 then gives 4 and 3 output columns, together the 7 that a dilated extent of 5 leaves.
      const int32_t wp = (W + d - 1 - px) / d;
      const int32_t hp = (H + d - 1 - py) / d;
      const int32_t sw = (wp - kernel_w_) / stride_w_ + 1;
      const int32_t sh = (hp - kernel_h_) / stride_h_ + 1;
      // A phase smaller than the kernel has no output. With W = 5, d = 2 and a kernel of 3, phase
      // 1 has 2 columns and is skipped, while phase 0 yields the single output column.
      if (wp < kernel_w_ || hp < kernel_h_ || sw < 1 || sh < 1) continue;
      OBRABuffFp32 sub_in;
      int ret = sub_in.Initialize(resource, 1, wp, hp, input->c());
      OBRABuffFp32 sub_out;
      if (ret == 0) ret = sub_out.Initialize(resource, 1, sw, sh, output->c());
      if (ret != 0) {
        OBRA_LOGE(kTag, "gen data failed, layer name:%s ret:%d", name_.c_str(), ret);
        // Phases finished before the failure have already been written, so the output is partly
        // filled when this returns.
        return ret;
      }
      const int64_t sub_in_row = OBRABuffFp32::RoundUp8(wp);
      float* sin = Fp32Data(sub_in);
      for (int32_t ch = 0; ch < input->c(); ++ch) {
        for (int32_t y = 0; y < hp; ++y) {
          const float* from = src + ch * in_plane + (py + int64_t{y} * d) * in_row + px;
          float* to = sin + (int64_t{ch} * hp + y) * sub_in_row;
          for (int32_t x = 0; x < wp; ++x) to[x] = from[int64_t{x} * d];
        }
      }
      CaseConv(resource, &sub_in, &sub_out);
      const int64_t sub_out_row = OBRABuffFp32::RoundUp8(sw);
      const float* sout = Fp32Data(sub_out);
      // Limits the copy to the positions this phase has in the output, so the scattered writes
      // stay within its rows and columns: an output 7 wide with d = 2 has 4 columns for px = 0 and
      // 3 for px = 1.
      const int32_t rows = std::min(sh, (output->h() - py + d - 1) / d);
      const int32_t cols = std::min(sw, (output->w() - px + d - 1) / d);
      for (int32_t ch = 0; ch < output->c(); ++ch) {
        for (int32_t y = 0; y < rows; ++y) {
          const float* from = sout + (int64_t{ch} * sh + y) * sub_out_row;
          float* to = dst + ch * out_plane + (py + int64_t{y} * d) * out_row + px;
          for (int32_t x = 0; x < cols; ++x) to[int64_t{x} * d] = from[x];
        }
      }
    }
  }
  return 0;
}

int OBRAConvolutionNEON::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                                 const OBRATensorList& inputs, const OBRATensorList& outputs) {
  // The length checks matter to CaseSelect, which copies and transforms weights by
  // weight_data_size_ and copies biases by output_channel_. Input and output must be distinct
  // tensors, since the kernels start writing results before they have finished reading the input.
  const bool usable = !inputs.empty() && inputs[0] && !outputs.empty() && outputs[0] &&
                      inputs[0] != outputs[0] && weights_ && weights_len_ >= weight_data_size_ &&
                      (!has_bias_ || (bias_ && bias_len_ >= output_channel_));
  // Dilated layers with a stride above 1 keep the reference's arithmetic:
  // the phase split tiles the output only at stride 1.
  if (!usable || kernel_w_ != kernel_h_ || stride_w_ != stride_h_ || pad_x_ != pad_y_ ||
      (dilate_ > 1 && stride_w_ > 1)) {
    return OBRAConvolution::Forward(resource, shape_only, inputs, outputs);
  }
  // The square-kernel and equal-stride tests come first because CaseSelect looks only at the width
  // and the horizontal stride. The selection, weight transform included, also happens on a
  // shape_only call.
  CaseSelect(resource);
  if (conv_func_ == nullptr && !use_winograd_ && !use_sgemm_) {
    return OBRAConvolution::Forward(resource, shape_only, inputs, outputs);
  }
  const OBRATensor* source = nullptr;
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  int ret = PrepareForward(kTag, resource, shape_only, inputs, outputs, source, read, write);
  if (ret != 0 || shape_only) return ret;
  // The kernels compute one image: run them image by image over views.
  const int64_t in_image = Plane(*read) * read->c();
  const int64_t out_image = Plane(*write) * write->c();
  // Images lie Plane·c floats apart, and a failed phase split ends the loop, leaving later images
  // uncomputed.
  for (int32_t b = 0; b < read->n(); ++b) {
    OBRAFp32View in_view;
    OBRAFp32View out_view;
    in_view.Show(resource, Fp32Data(*read) + b * in_image, read->w(), read->h(), read->c());
    out_view.Show(resource, Fp32Data(*write) + b * out_image, write->w(), write->h(), write->c());
    if (dilate_ < 2) {
      CaseConv(resource, &in_view, &out_view);
    } else {
      ret = RunPhases(resource, &in_view, &out_view);
      if (ret != 0) return ret;
    }
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRAConvolutionNEON() {
  return std::make_shared<OBRAConvolutionNEON>();
}

}  // namespace obra
