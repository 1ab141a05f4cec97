// Log-magnitude spectrogram inside a model: row 0 of each input batch item is
// cut into frames of nperseg samples whose starts lie noverlap samples apart
// (one frame when noverlap is 0), each frame weighted by the window from the
// weight file and transformed by the real FFT; output plane (b, f) row 0
// holds logf((sqrt(|X|^2 + 0.00001) + 1)^2) for the nperseg/2 + 1 bins.
//
// Threading: loaders, SyncParamToDev and Clear run on the thread that
// initialises the network while no inference runs. Forward runs on a worker
// with that worker's resource and touches only that resource's plan and
// buffers (made by SyncParamToDev), so it allocates nothing and computes no
// trigonometric function. No lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "nn/layers/obra_real_fft.h"
#include "nn/runtime/obralayer.h"

namespace obra {

class OBRASpectrogram : public OBRALayer {
 public:
  OBRASpectrogram() = default;
  ~OBRASpectrogram() override;

  // "nperseg", "noverlap"; 8 when either is missing, nperseg < 1 or
  // noverlap < 0.
  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // The two values after the common fields; 8 unless exactly two remain or
  // for the values LoadParamJson refuses.
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  // nperseg window floats; 9 on a short file. Sets S, E, A and A².
  int LoadBin(std::istream& in) override;
  // 2 for an input row shorter than nperseg; 6 when `resource` has no plan
  // (SyncParamToDev did not prepare it, or Clear ran since).
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  // Releases every plan and buffer.
  int Clear() override;
  // A plan and zeroed frame and spectrum buffers for every runtime resource
  // of the network's context.
  int SyncParamToDev() override;
  // (n, frames, h, nperseg/2 + 1) of input 0; -1 for an index above 0.
  int GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                             const OBRATensorList& inputs) override;
  bool support_inplace() override { return false; }

  // The per-resource work data: a plan and two buffers of nperseg floats.
  struct Work {
    Work() = default;
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    ~Work() { kiss_fft_uninit(plan); }
    kft_t* plan = nullptr;
    std::vector<float> frame;
    std::vector<float> spectrum;
  };

  int32_t nperseg_ = 0;
  int32_t noverlap_ = 0;
  float window_inverse_root_ = 0.f;  // A = 1 / sqrt(E)
  float window_square_ = 0.f;        // A²
  float window_sum_ = 0.f;           // S
  float spectrum_scale_ = 0.f;       // E = 1 / (S·S + 0.00001)
  std::vector<float> window_;
  std::map<std::weak_ptr<OBRARTResource>, std::unique_ptr<Work>, std::owner_less<>> work_;

 private:
  int CheckParams() const;
  // Frame `frame` of `row` into `out` (Wo values).
  void Frame(Work& work, const float* row, int32_t frame, float* out, int32_t bins) const;
};

// sqrt(|X|² + 0.00001) (sum and root in double) of the `bins` bins of the
// half-complex spectrum p of n values (the real FFT's order); for odd n the
// last bin is the full pair of bin (n - 1)/2.
void SpectrumMagnitudes(const float* p, int32_t n, int32_t bins, float* out);

std::shared_ptr<OBRALayer> create_OBRASpectrogram();

}  // namespace obra
