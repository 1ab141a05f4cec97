// Connected-components labelling of a one-channel mask: every 4-connected
// region of non-zero values gets, as a float, 1 + the row-major index of its
// first pixel; the background stays 0. Union-find over a label buffer of
// W·H int32, the smaller root winning every join.
//
// Threading: Forward runs on the worker that runs the network and uses the
// layer's one label buffer, so one layer object serves one inference at a
// time (the buffer is sized by a shape-only pass, and again by a computing
// pass whose input size changed); Clear runs while no inference does. No
// lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRAConnectComponentsLabeling : public OBRALayer {
 public:
  OBRAConnectComponentsLabeling() = default;
  ~OBRAConnectComponentsLabeling() override = default;

  // 3 with "channel must be 1" for an input of more than one channel.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  // Releases the label buffer.
  int Clear() override;

  std::vector<int32_t> labels_;
  int32_t width_ = 0;
  int32_t height_ = 0;

 private:
  // Sizes the buffer for a width × height mask (allocates only on a change).
  void Reserve(int32_t width, int32_t height);
  int32_t Root(int32_t i);
  void Join(int32_t a, int32_t b);
  // Labels one plane of the mask into `out` (both with row stride `stride`).
  void Label(const float* mask, float* out, int64_t stride);
};

std::shared_ptr<OBRALayer> create_OBRAConnectComponentsLabeling();

}  // namespace obra
