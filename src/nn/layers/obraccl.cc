/*
 * Labels the connected regions of each mask in a batch with a union-find forest stored in labels_.
 * Forward checks the shapes, sizes the buffer through Reserve and calls Label once per batch
 * entry. Label seeds each foreground pixel as its own root, merges neighbours with Join, then
 * writes the final roots out. The buffer is scratch space shared by all entries and rewritten for
 * each.
 */
#include "nn/layers/obraccl.h"

#include <limits>

#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAConnectComponentsLabeling";

}  // namespace

// Only the pixel count decides on reallocation: going from 4x6 to 6x4 keeps the buffer and changes
// just the dimensions. Old contents do no harm, since Label overwrites every entry before reading
// it.
void OBRAConnectComponentsLabeling::Reserve(int32_t width, int32_t height) {
  width_ = width;
  height_ = height;
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (labels_.size() != count) {
    labels_.assign(count, -1);
    labels_.shrink_to_fit();
  }
}

int OBRAConnectComponentsLabeling::Clear() {
  // Assigning a fresh vector gives the memory back, which clear() would not. The next Reserve
  // finds the size changed and allocates again.
  labels_ = std::vector<int32_t>();
  return 0;
}

// Expects a foreground index; a background entry holds -1, which is no valid link to follow.
int32_t OBRAConnectComponentsLabeling::Root(int32_t i) {
  // Halving the path on the way changes no root: every link still points to
  // a smaller index of the same region.
  while (labels_[i] != i) {
    labels_[i] = labels_[labels_[i]];
    i = labels_[i];
  }
  return i;
}

// Linking the larger root under the smaller makes each region's root its lowest index, the first
// pixel in row-major order. Equal roots are already joined.
void OBRAConnectComponentsLabeling::Join(int32_t a, int32_t b) {
  const int32_t ra = Root(a);
  const int32_t rb = Root(b);
  if (ra < rb) {
    labels_[rb] = ra;
  } else if (rb < ra) {
    labels_[ra] = rb;
  }
}

void OBRAConnectComponentsLabeling::Label(const float* mask, float* out, int64_t stride) {
  const int32_t w = width_;
  const int32_t h = height_;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const int32_t i = y * w + x;
      // NaN counts as foreground, -0.0 as background.
      labels_[i] = mask[y * stride + x] != 0.f ? i : -1;
      out[y * stride + x] = 0.f;
    }
  }
  // Looking left and up is enough, as every adjacent pair is met from its later pixel. For rows 1
  // 0 1 and 1 1 1, pixels 3, 4 and 5 join root 0; pixel 5 then meets pixel 2 above and links it to
  // 0, so all five get label 1.
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const int32_t i = y * w + x;
      if (labels_[i] == -1) continue;
      if (x > 0 && labels_[i - 1] != -1) Join(i, i - 1);
      if (y > 0 && labels_[i - w] != -1) Join(i, i - w);
    }
  }
  // Runs after all joins, when roots are final, so the visiting order does not affect the result.
  // Adding 1 keeps the region rooted at pixel 0 distinct from the background.
  for (int32_t x = 0; x < w; ++x) {
    for (int32_t y = 0; y < h; ++y) {
      const int32_t i = y * w + x;
      if (labels_[i] == -1) continue;
      const int32_t root = Root(i);
      labels_[i] = root;
      out[y * stride + x] = static_cast<float>(root + 1);
    }
  }
}

int OBRAConnectComponentsLabeling::Forward(const std::shared_ptr<OBRARTResource>& resource,
                                           bool shape_only, const OBRATensorList& inputs,
                                           const OBRATensorList& outputs) {
  if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0] || inputs[0] == outputs[0]) {
    OBRA_LOGE(kTag, "layer:%s needs one input and a separate output", name_.c_str());
    return 2;
  }
  OBRATensor& input = *inputs[0];
  OBRATensor& output = *outputs[0];
  int ret = input.GenerateData(resource, OBRADATATYPE_FP32, !shape_only);
  if (ret == 0) ret = output.SetDimension(input.n(), input.w(), input.h(), input.c());
  if (ret == 0) ret = output.GenerateData(resource, OBRADATATYPE_FP32, false);
  if (ret != 0) {
    OBRA_LOGE(kTag, "gen data failed, layer name:%s ret:%d", name_.c_str(), ret);
    return ret;
  }
  if (input.c() != 1) {
    OBRA_LOGE(kTag, "channel must be 1");
    return OBRAERRORCODE_NOT_SUPPORTED;
  }
  // The product is taken in 64 bits. Below this limit every pixel index, and root + 1, fits in
  // int32_t.
  if (int64_t{input.w()} * input.h() > int64_t{std::numeric_limits<int32_t>::max()}) {
    OBRA_LOGE(kTag, "layer:%s mask of %dx%d has more pixels than labels", name_.c_str(), input.w(),
              input.h());
    return OBRAERRORCODE_INVALID_PARAM;
  }
  if (shape_only) {
    Reserve(input.w(), input.h());
    return 0;
  }
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  ret = Fp32Buffers(kTag, input, output, read, write);
  if (ret != 0) return ret;
  // The buffer follows the mask being labelled, whatever the last
  // shape-only pass saw.
  Reserve(input.w(), input.h());
  // Rows of the tensor buffers lie this many floats apart, while labels_ is packed at the plain
  // width; Label therefore indexes the two differently.
  const int64_t stride = OBRABuffFp32::RoundUp8(input.w());
  const int64_t plane = int64_t{input.h()} * stride;
  const float* mask = Fp32Data(*read);
  float* out = Fp32Data(*write);
  // Each batch entry is numbered afresh, so equal labels in different entries are unrelated.
  for (int32_t b = 0; b < output.n(); ++b) Label(mask + b * plane, out + b * plane, stride);
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRAConnectComponentsLabeling() {
  return std::make_shared<OBRAConnectComponentsLabeling>();
}

}  // namespace obra
