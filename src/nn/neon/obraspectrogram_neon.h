// Vectorised log-magnitude spectrogram (running mode 1, "Spectrogram"):
// per frame the window product and the spectrum scaling in lanes, the
// reference real FFT, magnitudes in double, then ln((m + 1)²) by a
// four-lane logarithm with logf for the last (N/2 + 1) mod 4 bins of a row.
// An odd nperseg takes its last bin from the full pair of bin (N - 1)/2, as
// the reference layer does.
//
// Threading: as OBRASpectrogram. Forward runs on a worker with that
// worker's resource and uses only that resource's plan and buffers (made by
// SyncParamToDev); it allocates nothing. No lock.
#pragma once

#include <memory>

#include "nn/layers/obraspectrogram.h"

namespace obra {

class OBRASpectrogramNEON : public OBRASpectrogram {
 public:
  OBRASpectrogramNEON() = default;
  ~OBRASpectrogramNEON() override = default;

  // 2 for an input row shorter than nperseg; 6 (logged) when `resource` has
  // no plan and buffers.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
};

std::shared_ptr<OBRALayer> create_OBRASpectrogramNEON();

}  // namespace obra
