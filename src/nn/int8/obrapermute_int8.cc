/*
 * Permutes by walking the output in storage order and computing, for each output byte, the input
 * position it comes from. PrepareInt8Move receives the permuted sizes and supplies both buffers;
 * the loops run only after it succeeds on a full pass.
 */
#include "nn/int8/obrapermute_int8.h"

#include "nn/int8/obra_int8_move.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAPermuteINT8";

}  // namespace

int OBRAPermuteINT8::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                             const OBRATensorList& inputs, const OBRATensorList& outputs) {
  // Without an input the sizes stay -1 and PrepareInt8Move decides the result; the code after its
  // check dereferences input, so it relies on a non-zero code in that case.
  const OBRATensor* input = inputs.empty() ? nullptr : inputs[0].get();
  const int32_t n = input ? input->n() : -1;
  const int32_t w = input ? GetDimSize(w_dim_, *input) : -1;
  const int32_t h = input ? GetDimSize(h_dim_, *input) : -1;
  const int32_t c = input ? GetDimSize(c_dim_, *input) : -1;
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret =
      PrepareInt8Move(*this, kTag, resource, shape_only, inputs, outputs, n, w, h, c, read, write);
  if (ret != 0 || shape_only) return ret;
  const auto* src = static_cast<const int8_t*>(read->data());
  auto* dst = static_cast<int8_t*>(write->data());
  // Two strides are needed, since a permutation that moves the w axis changes the row length.
  const int64_t in_row = Int8RowBytes(input->w());
  const int64_t out_row = Int8RowBytes(w);
  // Each index is set only to a position along its own input axis, so reads
  // stay inside the input whatever the axis numbers.
  for (int32_t b = 0; b < n; ++b) {
    for (int32_t oc = 0; oc < c; ++oc) {
      for (int32_t oy = 0; oy < h; ++oy) {
        int8_t* out = dst + ((int64_t{b} * c + oc) * h + oy) * out_row;
        for (int32_t ox = 0; ox < w; ++ox) {
          // Slots are the input's channel, row and column, in that order. With c_dim_ 0, h_dim_ 2
          // and w_dim_ 1, output (oc, oy, ox) reads input channel oc, row ox, column oy.
          int32_t index[3] = {0, 0, 0};
          index[w_dim_] = ox;
          index[h_dim_] = oy;
          index[c_dim_] = oc;
          out[ox] = src[((int64_t{b} * input->c() + index[0]) * input->h() + index[1]) * in_row +
                        index[2]];
        }
      }
    }
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRAPermuteINT8() {
  auto layer = std::make_shared<OBRAPermuteINT8>();
  layer->is_int8_layer_ = true;
  return layer;
}

}  // namespace obra
