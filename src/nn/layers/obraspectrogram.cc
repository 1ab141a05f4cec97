/*
 * Computes log-magnitude spectra of windowed, possibly overlapping frames. The parameters must be
 * loaded first, since they size the window read by LoadBin and the FFT plans made by
 * SyncParamToDev. Forward looks up the work data of its runtime resource and calls Frame for each
 * batch item and frame; Frame windows, transforms and scales the samples, and SpectrumMagnitudes
 * reduces them to bins.
 */
#include "nn/layers/obraspectrogram.h"

#include <cmath>

#include "nn/layers/obra_layer_util.h"
#include "nn/layers/obraconvolution.h"
#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRASpectrogram";
// Besides lifting magnitudes off zero, this keeps the scale in LoadBin finite: a window summing to
// 0 gives 1 / 0.00001 instead of a division by zero.
constexpr double kFloor = 0.00001;

// sqrt(square + 0.00001) with the constant and the root in double.
inline float Magnitude(float square) {
  return static_cast<float>(std::sqrt(static_cast<double>(square) + kFloor));
}

}  // namespace

OBRASpectrogram::~OBRASpectrogram() = default;

int OBRASpectrogram::CheckParams() const {
  if (nperseg_ < 1 || noverlap_ < 0 || !CheckWeightCount(kTag, *this, nperseg_)) {
    OBRA_LOGE(kTag, "layer:%s has nperseg %d noverlap %d", name_.c_str(), nperseg_, noverlap_);
    return 8;
  }
  return 0;
}

int OBRASpectrogram::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  if (!ReadParamInt(layer, "nperseg", nperseg_)) return 8;
  if (!ReadParamInt(layer, "noverlap", noverlap_)) return 8;
  return CheckParams();
}

int OBRASpectrogram::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  ret = ReadTwoIntTokens(kTag, tokens, nperseg_, noverlap_);
  if (ret != 0) return ret;
  return CheckParams();
}

int OBRASpectrogram::LoadBin(std::istream& in) {
  // Checked again before sizing the window, because a negative nperseg_ cast to size_t would
  // request an enormous vector.
  const int check = CheckParams();
  if (check != 0) return check;
  std::vector<float> window(static_cast<size_t>(nperseg_));
  const int ret = ReadWeights(in, window.data(), window.size());
  if (ret != 0) return ret;
  // The window is replaced only after a complete read, so a short file leaves the previous one as
  // it was.
  window_ = std::move(window);
  float sum = 0.f;
  for (float v : window_) sum += v;
  window_sum_ = sum;
  const float square = sum * sum;
  // For a window of four ones the sum is 4 and the square 16, so the scale is about 0.0625, its
  // inverse root about 4 and window_square_ about 16.
  spectrum_scale_ = static_cast<float>(1.0 / (static_cast<double>(square) + kFloor));
  window_inverse_root_ = 1.f / std::sqrt(spectrum_scale_);
  window_square_ = window_inverse_root_ * window_inverse_root_;
  return 0;
}

int OBRASpectrogram::SyncParamToDev() {
  OBRAResourceTensorMap resources;
  AddTensorPerResource(net_, resources);
  for (const auto& entry : resources) {
    auto work = std::make_unique<Work>();
    work->plan = kiss_fft_init(nperseg_);
    if (work->plan == nullptr) {
      OBRA_LOGE(kTag, "layer:%s cannot make an FFT plan of %d points", name_.c_str(), nperseg_);
      return 6;
    }
    work->frame.assign(static_cast<size_t>(nperseg_), 0.f);
    work->spectrum.assign(static_cast<size_t>(nperseg_), 0.f);
    // Syncing again replaces the resource's entry and frees its old plan. If a later plan fails,
    // entries already stored stay in the map.
    work_[entry.first] = std::move(work);
  }
  return 0;
}

int OBRASpectrogram::Clear() {
  work_.clear();
  return 0;
}

int OBRASpectrogram::GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                                            const OBRATensorList& inputs) {
  if (index > 0) return -1;
  if (inputs.empty() || !inputs[0]) return 8;
  const OBRATensor& input = *inputs[0];
  dim.n = input.n();
  // Despite its name, noverlap_ is the step between frame starts. A row of 10 samples with nperseg
  // 4 and step 3 gives 6 / 3 + 1 = 3 frames, starting at 0, 3 and 6. A step of 0 is handled apart
  // to avoid dividing by it.
  dim.c = noverlap_ == 0 ? 1 : (input.w() - nperseg_) / noverlap_ + 1;
  dim.h = input.h();
  dim.w = nperseg_ / 2 + 1;
  return 0;
}

void OBRASpectrogram::Frame(Work& work, const float* row, int32_t frame, float* o,
                            int32_t bins) const {
  const int32_t n = nperseg_;
  // The offset is computed in 64 bits. With the frame count from GetOutputblobDimension, the last
  // frame ends within the row.
  const float* start = row + int64_t{noverlap_} * frame;
  float* x = work.frame.data();
  for (int32_t k = 0; k < n; ++k) x[k] = start[k] * window_[k];
  float* p = work.spectrum.data();
  kiss_fft2(work.plan, x, p);
  // The two factors are nearly reciprocal, so the spectrum keeps about its original size; merging
  // or reordering them can change the rounding.
  for (int32_t k = 0; k < n; ++k) p[k] = (p[k] * spectrum_scale_) * window_square_;
  SpectrumMagnitudes(p, n, bins, o);
  for (int32_t m = 0; m < bins; ++m) o[m] = logf((o[m] + 1.f) * (o[m] + 1.f));
}

void SpectrumMagnitudes(const float* p, int32_t n, int32_t bins, float* o) {
  o[0] = Magnitude(p[0] * p[0]);
  // Bin 0 is a single real value, and bin m then occupies p[2m-1] and p[2m]. For n = 8 the loop
  // covers bins 1 to 3 and bin 4 is p[7]; for n = 5 the last bin, 2, uses p[3] and p[4].
  for (int32_t m = 1; m < bins - 1; ++m) {
    o[m] = Magnitude(std::fma(p[2 * m], p[2 * m], p[2 * m - 1] * p[2 * m - 1]));
  }
  if (bins > 1) {
    const int32_t m = bins - 1;
    // Even n: the real value of bin n/2. Odd n: bin (n-1)/2 is a full pair,
    // so its magnitude takes both parts.
    o[m] = n % 2 == 0 ? Magnitude(p[n - 1] * p[n - 1])
                      : Magnitude(std::fma(p[2 * m], p[2 * m], p[2 * m - 1] * p[2 * m - 1]));
  }
}

int OBRASpectrogram::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                             const OBRATensorList& inputs, const OBRATensorList& outputs) {
  if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0]) {
    OBRA_LOGE(kTag, "layer:%s needs one input and one output", name_.c_str());
    return 2;
  }
  // A row shorter than one frame would be read past its end. The window size test catches a layer
  // whose weights were not loaded for the current nperseg_.
  if (inputs[0]->w() < nperseg_ || window_.size() != static_cast<size_t>(nperseg_)) {
    OBRA_LOGE(kTag, "layer:%s input row of %d samples, nperseg %d, window of %zu", name_.c_str(),
              inputs[0]->w(), nperseg_, window_.size());
    return 2;
  }
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  int ret = GenerateFp32Buffers(*this, kTag, resource, shape_only, inputs, outputs, read, write);
  if (ret != 0 || shape_only) return ret;
  // Lookup compares ownership of the resource, and the map's weak keys do not keep a resource
  // alive.
  const auto entry = work_.find(resource);
  if (entry == work_.end() || !entry->second || entry->second->plan == nullptr) {
    OBRA_LOGE(kTag, "layer:%s has no FFT plan for this runtime resource", name_.c_str());
    return 6;
  }
  const OBRATensor& input = *inputs[0];
  const OBRATensor& output = *outputs[0];
  // This is the distance between batch items, covering all channels, whereas out_plane spans a
  // single output channel. Both use the rounded row width, so plain widths would address the wrong
  // rows.
  const int64_t in_plane = int64_t{input.c()} * input.h() * OBRABuffFp32::RoundUp8(input.w());
  const int64_t out_plane = int64_t{output.h()} * OBRABuffFp32::RoundUp8(output.w());
  const float* in = Fp32Data(*read);
  float* out = Fp32Data(*write);
  for (int32_t b = 0; b < output.n(); ++b) {
    for (int32_t f = 0; f < output.c(); ++f) {
      Frame(*entry->second, in + b * in_plane, f, out + (int64_t{b} * output.c() + f) * out_plane,
            output.w());
    }
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRASpectrogram() {
  return std::make_shared<OBRASpectrogram>();
}

}  // namespace obra
