// Vectorised two-dimensional convolution (running mode 1). Everything but
// Forward, Clear and SyncParamToDev (which adds the Winograd scratch) is the
// reference OBRAConvolution's: loaders, weights, the per-resource padding
// tensors, the shape rule.
//
// On its first Forward the layer chooses once how it computes: a kernel of
// conv_func_table (by kernel width and stride), a depthwise kernel, the
// Winograd path (3x3 stride 1 with 16 or more channels each way, only when
// the processor has the vector unit) or the SGEMM path (1x1 stride 1 with 8
// or more channels each way, for outputs whose width and height are
// multiples of 8). Grouped layers run group by group over channel views,
// dilated stride-1 layers as d² phase convolutions, and batches image by
// image. What no kernel serves (unequal kernel sides, strides or pads, an
// empty table cell, dilation with a stride above 1) runs the reference
// Forward. The Winograd path keeps its scratch per runtime resource (made
// with the padding tensors), so a repeated pass allocates nothing. Clear
// forgets the choice, so the next Forward chooses and transforms again.
//
// Threading: loaders, SyncParamToDev and Clear run on the thread that
// initialises the network while no inference runs. The first Forward
// writes the choice and the transformed kernels and must not overlap
// another Forward of the same layer; later Forwards only read them and may
// run on several workers at once, each with its own resource. No lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "nn/layers/obraconvolution.h"
#include "nn/neon/obraconv_winograd.h"
#include "nn/runtime/obrabuff_fp32.h"

namespace obra {

// A buffer that shows caller memory as one image of the given extents
// (rows padded to 8 floats). It owns nothing; the memory must outlive it.
class OBRAFp32View : public OBRABuffFp32 {
 public:
  void Show(const std::shared_ptr<OBRARTResource>& resource, float* data, int32_t w, int32_t h,
            int32_t c) {
    SetCustomBuff(data);
    StoreShape(resource, 1, w, h, c);
  }
};

// Kernels computing `output` from the bordered `input`, with the weights,
// bias and has_bias of `layer` (the 1x1, SGEMM and depthwise kernels image 0
// only, the direct k x k and Winograd kernels every image; the layer hands
// them one image at a time).
using OBRAConvFunc = void (*)(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* input,
                              OBRABuffFp32* output, OBRAConvolution* layer);
// The same with a transformed kernel.
using OBRAConvTmFunc = void (*)(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* input,
                                OBRABuffFp32* output, OBRABuffFp32* kernel_tm,
                                OBRAConvolution* layer);
// Re-lays `kernel` (O x C kernels) into `kernel_tm`.
using OBRAConvTransformFunc = void (*)(std::shared_ptr<OBRARTResource> resource,
                                       const float* kernel, OBRABuffFp32* kernel_tm, int32_t C,
                                       int32_t O);

struct OBRAConvolutionNEONImpl {
  // 1x1 kernels: stride 1 over flat planes, stride 2, and the one-column
  // kernel of kernel_h rows at stride 4 (grouped).
  static void conv1x1s1_neon(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* input,
                             OBRABuffFp32* output, OBRAConvolution* layer);
  static void conv1x1s2_neon(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* input,
                             OBRABuffFp32* output, OBRAConvolution* layer);
  static void conv1x1s4_neon(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* input,
                             OBRABuffFp32* output, OBRAConvolution* layer);
  // Packs the weights for the SGEMM path: (1, 32, C/4 + C%4, O/8 + (O%8)/4
  // + O%4), planes of 8-channel, then 4-channel, then single-channel blocks.
  static void conv1x1s1_sgemm_transform_kernel_neon(std::shared_ptr<OBRARTResource> resource,
                                                    const float* kernel, OBRABuffFp32* kernel_tm,
                                                    int32_t C, int32_t O);
  // The packed product; the input width must be a multiple of 8. The packed
  // input is scratch of `resource`, released before returning.
  static void conv1x1s1_sgemm_neon(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* input,
                                   OBRABuffFp32* output, OBRABuffFp32* kernel_tm,
                                   OBRAConvolution* layer);
  // Depthwise kernels over `group` channels: the output is overwritten.
  static void convdw3x3s1_neon(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* input,
                               OBRABuffFp32* output, OBRAConvolution* layer);
  static void convdw3x3s2_neon(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* input,
                               OBRABuffFp32* output, OBRAConvolution* layer);
  static void convdw5x5s1_neon(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* input,
                               OBRABuffFp32* output, OBRAConvolution* layer);
  static void convdw5x5s2_neon(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* input,
                               OBRABuffFp32* output, OBRAConvolution* layer);

  // Direct kernels (the cells of conv_func_table): the output starts at the
  // bias (AddBias), then every input channel's products are added, for
  // every image. The stride-4 kernels of widths 3, 5 and 7 take kernel_h,
  // the strides and group from the layer.
  static void conv2x2s1_neon(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* input,
                             OBRABuffFp32* output, OBRAConvolution* layer);
  static void conv3x3s1_neon(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* input,
                             OBRABuffFp32* output, OBRAConvolution* layer);
  static void conv3x3s2_neon(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* input,
                             OBRABuffFp32* output, OBRAConvolution* layer);
  static void conv3x3s4_neon(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* input,
                             OBRABuffFp32* output, OBRAConvolution* layer);
  static void conv4x4s4_neon(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* input,
                             OBRABuffFp32* output, OBRAConvolution* layer);
  static void conv5x5s1_neon(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* input,
                             OBRABuffFp32* output, OBRAConvolution* layer);
  static void conv5x5s2_neon(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* input,
                             OBRABuffFp32* output, OBRAConvolution* layer);
  static void conv5x5s4_neon(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* input,
                             OBRABuffFp32* output, OBRAConvolution* layer);
  static void conv7x7s1_neon(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* input,
                             OBRABuffFp32* output, OBRAConvolution* layer);
  static void conv7x7s2_neon(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* input,
                             OBRABuffFp32* output, OBRAConvolution* layer);
  static void conv7x7s4_neon(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* input,
                             OBRABuffFp32* output, OBRAConvolution* layer);

  // Winograd F(6x6, 3x3): transforms the O x C 3x3 kernels (U = G·g·Gᵀ, 64
  // values at 8·column + row) into (1, 256·C, 1, ⌈O/4⌉): planes of 4 output
  // channels with input channels in pairs, the 1 to 3 leftover channels in
  // the last plane.
  static void conv3x3s1_winograd64_transform_kernel_neon(std::shared_ptr<OBRARTResource> resource,
                                                         const float* kernel,
                                                         OBRABuffFp32* kernel_tm, int32_t C,
                                                         int32_t O);
  // The 3x3 stride-1 convolution of the bordered input (w_out + 2, h_out + 2,
  // C) through the transformed kernel, every image; the bias of `layer` is
  // added once to every value. Scratch comes from `resource` and is
  // released before returning (the layer keeps its own, see
  // obraconv_winograd.h).
  static void conv3x3s1_winograd64_neon(std::shared_ptr<OBRARTResource> resource,
                                        OBRABuffFp32* input, OBRABuffFp32* output,
                                        OBRABuffFp32* kernel_tm, OBRAConvolution* layer);
};

// Direct kernels by kernel width 1..7 (rows) and stride 1..4 (columns);
// empty cells are null and run the reference Forward.
extern const OBRAConvFunc conv_func_table[7][4];

// Starts the output of a direct kernel: every float of every plane (the
// padded columns included) set to the channel's bias, or 0 without one.
void AddBias(std::shared_ptr<OBRARTResource> resource, OBRABuffFp32* output,
             OBRAConvolution* layer);

class OBRAConvolutionNEON : public OBRAConvolution {
 public:
  OBRAConvolutionNEON();
  ~OBRAConvolutionNEON() override;

  // The reference Forward for unequal kernel sides, strides or pads, for
  // dilation with a stride above 1, for a layer no path serves; otherwise
  // the chosen path. 6 (logged) when the resource has no padding tensor.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  // Drops the group copies and transformed kernels and the choice, then the
  // padding tensors (the reference Clear) and the Winograd scratch.
  int Clear() override;
  // The reference's padding tensors, plus a Winograd scratch set for every
  // resource that gets one.
  int SyncParamToDev() override;
  int SyncParamToDev(const std::shared_ptr<OBRARTResource>& resource) override;

  // Makes the choice once: 0 when it was made before or a kernel or path is
  // set now, 3 otherwise (the reference serves the layer).
  int CaseSelect(const std::shared_ptr<OBRARTResource>& resource);
  // Runs the chosen computation on one image.
  void CaseConv(const std::shared_ptr<OBRARTResource>& resource, OBRABuffFp32* input,
                OBRABuffFp32* output);

  bool use_winograd_ = false;
  bool use_sgemm_ = false;
  bool split_groups_ = false;
  bool case_selected_ = false;
  OBRAConvFunc conv_func_ = nullptr;
  std::shared_ptr<OBRABuffFp32> winograd_kernel_tm_;
  std::shared_ptr<OBRABuffFp32> sgemm_kernel_tm_;
  std::vector<std::shared_ptr<float[]>> group_weights_;
  std::vector<std::shared_ptr<float[]>> group_biases_;
  std::vector<std::shared_ptr<OBRABuffFp32>> group_kernel_tm_;
  // One layer per group that carries the group's weights, bias and counts
  // into the kernels (made with the choice).
  std::vector<std::shared_ptr<OBRAConvolution>> group_layers_;
  // Winograd scratch per runtime resource, keyed like the padding tensors.
  std::map<std::weak_ptr<OBRARTResource>, std::shared_ptr<OBRAWinogradScratch>, std::owner_less<>>
      winograd_scratch_;

 private:
  // The chosen path on one image with `layer` and its transformed kernel.
  void RunPath(const std::shared_ptr<OBRARTResource>& resource, OBRABuffFp32* input,
               OBRABuffFp32* output, OBRABuffFp32* kernel_tm, OBRAConvolution* layer,
               OBRAWinogradScratch* scratch);
  // The d² phases of a dilated stride-1 layer on one image.
  int RunPhases(const std::shared_ptr<OBRARTResource>& resource, OBRABuffFp32* input,
                OBRABuffFp32* output);
};

std::shared_ptr<OBRALayer> create_OBRAConvolutionNEON();

}  // namespace obra
