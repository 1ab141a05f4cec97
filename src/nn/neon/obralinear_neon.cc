/*
 * Computes a fully connected layer for each plane, with either the plain vector kernel or a wide
 * kernel working on repacked weights. LoadBin prepares the packed copy once, and Forward uses it
 * only while it still matches the weights and the input width, falling back to the unpacked
 * weights otherwise.
 */
#include "nn/neon/obralinear_neon.h"

#include "nn/layers/obra_layer_util.h"
#include "nn/neon/obra_neon_kernels.h"
#include "nn/neon/obra_wide_kernels.h"
#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRALinearNEON";

}  // namespace

int OBRALinearNEON::LoadBin(std::istream& in) {
  const int ret = OBRALinear::LoadBin(in);
  // The old copy goes before any early return, so a failed or short load cannot leave packed
  // weights from a previous one in use.
  packed_.clear();
  packed_from_ = nullptr;
  packed_count_ = 0;
  const OBRAWideKernels* wide = OBRAWideKernelsIfAvailable();
  if (ret != 0 || wide == nullptr || num_input_ <= 0 || num_output_ <= 0) return ret;
  if (static_cast<int64_t>(weights_.size()) < int64_t{num_output_} * num_input_) return ret;
  packed_.resize(static_cast<size_t>(wide->packed_size(num_input_, num_output_)));
  wide->pack(weights_.data(), num_input_, num_input_, num_output_, packed_.data());
  packed_from_ = weights_.data();
  packed_count_ = weights_.size();
  return ret;
}

int OBRALinearNEON::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                            const OBRATensorList& inputs, const OBRATensorList& outputs) {
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret = PrepareForward(kTag, resource, shape_only, inputs, outputs, read, write);
  if (ret != 0 || shape_only) return ret;
  const int32_t width = read->w();
  // The last row's vector reads reach the width rounded up to 4: the loader
  // pads the weights for them; refuse weights set without that padding.
  const int64_t reach =
      int64_t{num_output_ - 1} * num_input_ + ((int64_t{width} + 3) & ~int64_t{3});
  // With 3 outputs, 10 inputs and width 10 the reach is 2 * 10 + 12 = 32 floats, two more than the
  // 30 weights themselves.
  if (num_output_ > 0 && static_cast<int64_t>(weights_.size()) < reach) {
    OBRA_LOGE(kTag, "layer:%s has no weights loaded", name_.c_str());
    return 6;
  }
  // The packing is laid out for full rows of num_input_, so a narrower input has to take the plain
  // kernel. The recorded address and count show whether weights_ was reallocated or resized since
  // packing; values changed in place go unnoticed, so new weights must come through LoadBin.
  const OBRANeonKernels& k = OBRAActiveNeonKernels();
  // The wide kernel stands in for the vector set's (same bits).
  const OBRAWideKernels* wide =
      &k == OBRAVectorNeonKernels() && width == num_input_ && packed_from_ == weights_.data() &&
              packed_count_ == weights_.size() && !packed_.empty()
          ? OBRAWideKernelsIfAvailable()
          : nullptr;
  const int64_t in_plane = int64_t{read->h()} * OBRABuffFp32::RoundUp8(read->w());
  const int64_t out_plane = int64_t{write->h()} * OBRABuffFp32::RoundUp8(write->w());
  const float* src = Fp32Data(*read);
  float* dst = Fp32Data(*write);
  for (int32_t n = 0; n < write->n(); ++n) {
    for (int32_t c = 0; c < write->c(); ++c) {
      const float* x = src + (int64_t{n} * read->c() + c) * in_plane;
      float* y = dst + (int64_t{n} * write->c() + c) * out_plane;
      if (wide != nullptr) {
        wide->linear(x, width, packed_.data(), bias_.data(), num_output_, y);
      } else {
        k.linear(x, width, weights_.data(), num_input_, bias_.data(), num_output_, y);
      }
    }
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRALinearNEON() { return std::make_shared<OBRALinearNEON>(); }

}  // namespace obra
