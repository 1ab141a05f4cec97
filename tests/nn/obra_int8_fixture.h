// Helpers of the 8-bit layer tests: int8 tensors from dense bytes and back,
// a plain reference quantiser written from the scale rule, and a scope that
// runs one set of quantisation kernels.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "nn/int8/obraquantize_kernels.h"
#include "nn/obra_layer_fixture.h"
#include "nn/runtime/obrabuff_int8.h"
#include "nn/runtime/obratensor.h"

namespace kivo::test {

// Round half away from zero, then clamp: the byte a listener of the scale
// rule expects, written independently of the runtime's helpers.
inline int8_t RefInt8(float v) {
  const double r = v >= 0 ? std::floor(double{v} + 0.5) : -std::floor(-double{v} + 0.5);
  return static_cast<int8_t>(std::max(-128.0, std::min(127.0, r)));
}
inline int32_t RefInt32(float v) {
  const double r = v >= 0 ? std::floor(double{v} + 0.5) : -std::floor(-double{v} + 0.5);
  return static_cast<int32_t>(std::max(-2147483648.0, std::min(2147483647.0, r)));
}

class Int8Fixture : public NnLayerFixture {
 protected:
  // An int8 tensor (1, w, h, c) holding dense c-h-w bytes; the row tails are
  // filled with 0x55 so a loop that reads them shows up.
  std::shared_ptr<obra::OBRATensor> Int8Tensor(int32_t w, int32_t h, int32_t c,
                                               const std::vector<int8_t>& bytes) {
    auto t = std::make_shared<obra::OBRATensor>();
    t->SetDimension(1, w, h, c);
    EXPECT_EQ(t->GenerateData(resource_, obra::OBRADATATYPE_INT8, false), 0);
    std::shared_ptr<obra::OBRABuff> buff;
    EXPECT_EQ(t->GetDataBuff2Write(obra::OBRADATATYPE_INT8, buff), 0);
    EXPECT_EQ(bytes.size(), static_cast<size_t>(w) * h * c);
    auto* data = static_cast<int8_t*>(buff->data());
    const int64_t stride = (w + 31) & ~31;
    for (int64_t row = 0; row < int64_t{c} * h; ++row) {
      for (int64_t x = 0; x < stride; ++x) {
        data[row * stride + x] = x < w ? bytes[static_cast<size_t>(row * w + x)] : int8_t{0x55};
      }
    }
    return t;
  }
  static std::vector<int8_t> DenseInt8(const obra::OBRATensor& t) {
    std::shared_ptr<obra::OBRABuff> buff;
    EXPECT_EQ(t.GetDataBuff2Read(obra::OBRADATATYPE_INT8, buff), 0);
    std::vector<int8_t> out;
    if (!buff) return out;
    const auto* data = static_cast<const int8_t*>(buff->data());
    const int64_t stride = (t.w() + 31) & ~31;
    for (int64_t row = 0; row < int64_t{t.n()} * t.c() * t.h(); ++row) {
      for (int32_t x = 0; x < t.w(); ++x) out.push_back(data[row * stride + x]);
    }
    return out;
  }
};

// Runs `kernels` for the scope's lifetime.
class QuantKernelScope {
 public:
  explicit QuantKernelScope(const obra::OBRAQuantKernels* kernels) {
    obra::SetOBRAQuantKernelsForTesting(kernels);
  }
  ~QuantKernelScope() { obra::SetOBRAQuantKernelsForTesting(nullptr); }
  QuantKernelScope(const QuantKernelScope&) = delete;
  QuantKernelScope& operator=(const QuantKernelScope&) = delete;
};

// The kernel sets this machine can run: the scalar twin, and the vector set
// when there is one.
inline std::vector<const obra::OBRAQuantKernels*> QuantKernelSets() {
  std::vector<const obra::OBRAQuantKernels*> sets{&obra::OBRAScalarQuantKernels()};
  if (obra::OBRAVectorQuantKernels() != nullptr) sets.push_back(obra::OBRAVectorQuantKernels());
  return sets;
}

}  // namespace kivo::test
