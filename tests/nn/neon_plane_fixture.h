// Fixture of the vectorised element-wise, pooling, bilinear and spectrogram
// layer tests: one runtime resource whose buffers end in front of a guard
// page, a network the layers attach to (so their per-resource scratch is
// made), tensors whose row cells past the width hold NaN (a kernel that
// reads them as data shows it), and a runner over both kernel sets.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nn/guard_page_allocator.h"
#include "nn/neon/obra_neon_kernels.h"
#include "nn/neon/obra_neon_plane_kernels.h"
#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obranet.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/runtime/obratensor.h"

namespace kivo::test {

class NeonPlaneFixture : public ::testing::Test {
 protected:
  NeonPlaneFixture() : manager_(obra::CreateOBRARTResourceMgr(&context_)) {
    manager_->GenerateRTResource4ThreadList({});
    manager_->SetAllocatorForTesting(GuardPageAllocator::Make());
    context_.set_rt_resource_mgr(manager_);
    resource_ = manager_->resources().begin()->second;
    net_ = std::make_shared<obra::OBRANet>();
    net_->set_context(&context_);
  }
  ~NeonPlaneFixture() override { obra::SetOBRANeonKernelsForTesting(nullptr); }

  int Attach(obra::OBRALayer& layer) {
    layer.net_ = net_;
    return layer.SyncParamToDev();
  }

  // A tensor (n, w, h, c) from dense n-c-h-w values, NaN past every row.
  std::shared_ptr<obra::OBRATensor> Tensor(int32_t n, int32_t w, int32_t h, int32_t c,
                                           const std::vector<float>& values) {
    auto t = std::make_shared<obra::OBRATensor>();
    t->SetDimension(n, w, h, c);
    EXPECT_EQ(values.size(), size_t(n) * w * h * c);
    EXPECT_EQ(t->SyncFromCustomBuff(resource_, obra::OBRADATATYPE_FP32, obra::OBRADATATYPE_FP32,
                                    values.data()),
              0);
    std::shared_ptr<obra::OBRABuff> buff;
    EXPECT_EQ(t->GetDataBuff(obra::OBRADATATYPE_FP32, buff), 0);
    auto* data = static_cast<float*>(buff->data());
    const int64_t stride = obra::OBRABuffFp32::RoundUp8(w);
    for (int64_t row = 0; row < int64_t{n} * c * h; ++row) {
      for (int64_t x = w; x < stride; ++x) data[row * stride + x] = kNaN;
    }
    return t;
  }
  static std::vector<float> Dense(const obra::OBRATensor& t) {
    std::vector<float> out(size_t(t.n()) * t.w() * t.h() * t.c());
    const_cast<obra::OBRATensor&>(t).SyncToCustomBuff(nullptr, obra::OBRADATATYPE_FP32,
                                                      out.data());
    return out;
  }

  // The kernel sets this machine has: the vector set (when present), then
  // the scalar twin.
  static std::vector<const obra::OBRANeonKernels*> KernelSets() {
    std::vector<const obra::OBRANeonKernels*> sets;
    if (obra::OBRAVectorNeonKernels() != nullptr) sets.push_back(obra::OBRAVectorNeonKernels());
    sets.push_back(&obra::OBRAScalarNeonKernels());
    return sets;
  }
  // run() once per kernel set; the results must agree bit for bit.
  static std::vector<float> SameOnEveryKernelSet(const std::function<std::vector<float>()>& run,
                                                 const std::string& what) {
    std::vector<float> first;
    for (const obra::OBRANeonKernels* set : KernelSets()) {
      obra::SetOBRANeonKernelsForTesting(set);
      std::vector<float> got = run();
      if (set == KernelSets().front()) {
        first = got;
        continue;
      }
      EXPECT_EQ(got.size(), first.size()) << what;
      for (size_t i = 0; i < got.size() && i < first.size(); ++i) {
        uint32_t a, b;
        std::memcpy(&a, &got[i], 4);
        std::memcpy(&b, &first[i], 4);
        if (a != b) {
          ADD_FAILURE() << what << ": kernel sets differ at " << i << ": " << got[i] << " vs "
                        << first[i];
          break;
        }
      }
    }
    obra::SetOBRANeonKernelsForTesting(nullptr);
    return first;
  }

  static constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

  obra::OBRAContext context_;
  std::shared_ptr<obra::OBRARTResourceMgr> manager_;
  std::shared_ptr<obra::OBRARTResource> resource_;
  std::shared_ptr<obra::OBRANet> net_;
};

// Uniform values in [-scale, scale] from `seed`.
inline std::vector<float> PlaneRandom(size_t count, uint32_t seed, float scale = 1.f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> out(count);
  for (auto& v : out) v = dist(rng);
  return out;
}

// got == want exactly (NaN matching NaN), or within rel·max(|want|, 1e-3)
// when rel > 0.
inline void ExpectPlanesNear(const std::vector<float>& got, const std::vector<float>& want,
                             double rel, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      ASSERT_TRUE(std::isnan(got[i])) << what << " element " << i;
      continue;
    }
    if (rel == 0) {
      ASSERT_EQ(got[i], want[i]) << what << " element " << i;
    } else {
      ASSERT_NEAR(got[i], want[i], rel * std::max(1e-3, double(std::fabs(want[i]))))
          << what << " element " << i;
    }
  }
}

}  // namespace kivo::test
