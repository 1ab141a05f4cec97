/*
 * Turns rows of samples into log-magnitude spectra, one output channel per frame. Each frame is
 * windowed, transformed, scaled, reduced to magnitudes and passed through a logarithm, in that
 * order. The scratch arrays and the transform plan belong to the resource, and each frame
 * overwrites the last one's scratch.
 */
#include "nn/neon/obraspectrogram_neon.h"

#include "nn/layers/obra_layer_util.h"
#include "nn/neon/obra_neon_plane_kernels.h"
#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRASpectrogramNEON";

}  // namespace

int OBRASpectrogramNEON::Forward(const std::shared_ptr<OBRARTResource>& resource,
                                 bool shape_only, const OBRATensorList& inputs,
                                 const OBRATensorList& outputs) {
  if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0]) {
    OBRA_LOGE(kTag, "layer:%s needs one input and one output", name_.c_str());
    return 2;
  }
  // The first frame needs nperseg samples, and the window product reads as many window values.
  if (inputs[0]->w() < nperseg_ || window_.size() != static_cast<size_t>(nperseg_)) {
    OBRA_LOGE(kTag, "layer:%s input row of %d samples, nperseg %d, window of %zu", name_.c_str(),
              inputs[0]->w(), nperseg_, window_.size());
    return 2;
  }
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret =
      GenerateFp32Buffers(*this, kTag, resource, shape_only, inputs, outputs, read, write);
  // A shape-only pass leaves before the plan lookup, so it works without a plan.
  if (ret != 0 || shape_only) return ret;
  const auto entry = work_.find(resource);
  if (entry == work_.end() || !entry->second || entry->second->plan == nullptr) {
    OBRA_LOGE(kTag, "fatal error, no fft plan for rtreousrce!!! layer:%s", name_.c_str());
    return 6;
  }
  Work& work = *entry->second;
  const OBRANeonPlaneKernels& k = OBRAActiveNeonPlaneKernels();
  const float g = spectrum_scale_ * window_square_;
  const int32_t n = nperseg_;
  const OBRABuff& in = *read;
  OBRABuff& out = *write;
  const int32_t bins = out.w();
  const int64_t in_item = int64_t{in.c()} * in.h() * OBRABuffFp32::RoundUp8(in.w());
  const int64_t out_plane = int64_t{out.h()} * OBRABuffFp32::RoundUp8(out.w());
  const float* src = Fp32Data(in);
  float* dst = Fp32Data(out);
  float* frame = work.frame.data();
  float* spectrum = work.spectrum.data();
  for (int32_t b = 0; b < out.n(); ++b) {
    const float* row = src + b * in_item;
    for (int32_t f = 0; f < out.c(); ++f) {
      // noverlap_ acts as the distance between frame starts: with 160 and an nperseg of 400, frame
      // 2 covers samples 320 to 719.
      k.multiply(row + int64_t{noverlap_} * f, window_.data(), frame, n);
      kiss_fft2(work.plan, frame, spectrum);
      k.scale(spectrum, g, n);
      // Frames are numbered across items: with 10 frames per item, frame 3 of item 1 goes to plane
      // 13.
      float* y = dst + (int64_t{b} * out.c() + f) * out_plane;
      SpectrumMagnitudes(spectrum, n, bins, y);
      k.log_square_plus_one(y, bins);
    }
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRASpectrogramNEON() {
  return std::make_shared<OBRASpectrogramNEON>();
}

}  // namespace obra
