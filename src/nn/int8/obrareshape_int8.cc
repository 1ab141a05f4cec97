/*
 * Copies int8 values unchanged into a blob of another shape, keeping their n-c-h-w order. Forward
 * resolves the target dimensions, checks the element count, obtains the buffers and then copies
 * one element at a time, because row padding differs between the two shapes.
 */
#include "nn/int8/obrareshape_int8.h"

#include "nn/int8/obra_int8_move.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAReshapeINT8";

// total / product, 0 for a product of 0.
int32_t Infer(int64_t total, int64_t product) {
  // The division truncates, but an uneven split does not get through: 10 / 4 gives 2, and Forward
  // then finds that 2 × 4 is not 10.
  return product == 0 ? 0 : static_cast<int32_t>(total / product);
}

}  // namespace

int OBRAReshapeINT8::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                             const OBRATensorList& inputs, const OBRATensorList& outputs) {
  if (inputs.empty() || !inputs[0]) {
    OBRA_LOGE(kTag, "generate bot data failed, layer_name:%s", name_.c_str());
    return 2;
  }
  const OBRATensor& input = *inputs[0];
  const int64_t total = int64_t{input.n()} * input.w() * input.h() * input.c();
  // The resolved targets stay for the life of the layer.
  if (n_ == -2) n_ = input.n();
  // Unknowns are solved in the order n, w, h, c. With 24 elements, n 1, c 3, h 2 and w -1, w
  // becomes 24 / 6 = 4.
  if (n_ == -1) n_ = Infer(total, int64_t{w_} * h_ * c_);
  if (w_ == -1) w_ = Infer(total, int64_t{h_} * n_ * c_);
  if (h_ == -1) h_ = Infer(total, int64_t{w_} * n_ * c_);
  if (c_ == -1) c_ = Infer(total, int64_t{w_} * n_ * h_);
  // The sign tests are needed beside the product: with 24 elements, n and c 1, and both w and h
  // -1, w becomes -24 and h -1, which multiply back to 24.
  if (int64_t{n_} * w_ * h_ * c_ != total || n_ < 0 || w_ < 0 || h_ < 0 || c_ < 0) {
    OBRA_LOGE(kTag, "input size error, _n,_c,_h,_w:%d %d %d %d, n, c, h, w:%d %d %d %d", n_, c_,
              h_, w_, input.n(), input.c(), input.h(), input.w());
    return -1;
  }
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret = PrepareInt8Move(*this, kTag, resource, shape_only, inputs, outputs, n_, w_, h_,
                                  c_, read, write);
  if (ret != 0 || shape_only) return ret;
  const auto* src = static_cast<const int8_t*>(read->data());
  auto* dst = static_cast<int8_t*>(write->data());
  const int64_t in_row = Int8RowBytes(input.w());
  const int64_t out_row = Int8RowBytes(w_);
  // Walk both logical orders together, row tails skipped on each side.
  int64_t out_line = 0;
  int32_t out_x = 0;
  const int64_t in_lines = int64_t{input.n()} * input.c() * input.h();
  for (int64_t line = 0; line < in_lines; ++line) {
    const int8_t* from = src + line * in_row;
    for (int32_t x = 0; x < input.w(); ++x) {
      dst[out_line * out_row + out_x] = from[x];
      if (++out_x == w_) {
        out_x = 0;
        ++out_line;
      }
    }
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRAReshapeINT8() {
  auto layer = std::make_shared<OBRAReshapeINT8>();
  layer->is_int8_layer_ = true;
  return layer;
}

}  // namespace obra
