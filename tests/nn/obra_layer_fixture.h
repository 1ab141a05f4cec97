// A direct-mode context with one runtime resource and a network that layers
// can be attached to, so their SyncParamToDev finds the resource the way a
// loaded model's layers do; plus dense tensor helpers and weight streams.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "nn/runtime/obracontext.h"
#include "nn/runtime/obralayer.h"
#include "nn/runtime/obramem.h"
#include "nn/runtime/obranet.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/runtime/obratensor.h"

namespace kivo::test {

// Counts the tensor blocks handed out, so a test can see that a repeated
// same-shaped pass allocates none.
inline int64_t& NnBlockCount() {
  static int64_t blocks = 0;
  return blocks;
}
inline std::shared_ptr<obra::OBRAMem> CountingNnAllocator() {
  return std::make_shared<obra::OBRAMem>(
      [](uint64_t size) -> void* {
        ++NnBlockCount();
        return std::calloc(1, static_cast<size_t>(size));
      },
      [](void* block) { std::free(block); });
}

class NnLayerFixture : public ::testing::Test {
 protected:
  NnLayerFixture() : manager_(obra::CreateOBRARTResourceMgr(&context_)) {
    manager_->SetAllocatorForTesting(CountingNnAllocator());
    manager_->GenerateRTResource4ThreadList({});
    context_.set_rt_resource_mgr(manager_);
    resource_ = manager_->resources().begin()->second;
    net_ = std::make_shared<obra::OBRANet>();
    net_->set_context(&context_);
  }

  // Attaches `layer` to the network (as a loaded model does) and syncs it.
  int Attach(obra::OBRALayer& layer) {
    layer.net_ = net_;
    return layer.SyncParamToDev();
  }

  // A tensor (n, w, h, c) holding dense n-c-h-w values.
  std::shared_ptr<obra::OBRATensor> Tensor(int32_t n, int32_t w, int32_t h, int32_t c,
                                           const std::vector<float>& values) {
    auto t = std::make_shared<obra::OBRATensor>();
    t->SetDimension(n, w, h, c);
    EXPECT_EQ(values.size(), static_cast<size_t>(n) * w * h * c);
    EXPECT_EQ(t->SyncFromCustomBuff(resource_, obra::OBRADATATYPE_FP32, obra::OBRADATATYPE_FP32,
                                    values.data()),
              0);
    return t;
  }
  static std::vector<float> Dense(const obra::OBRATensor& t) {
    std::vector<float> out(static_cast<size_t>(t.n()) * t.w() * t.h() * t.c());
    const_cast<obra::OBRATensor&>(t).SyncToCustomBuff(nullptr, obra::OBRADATATYPE_FP32,
                                                      out.data());
    return out;
  }

  obra::OBRAContext context_;
  std::shared_ptr<obra::OBRARTResourceMgr> manager_;
  std::shared_ptr<obra::OBRARTResource> resource_;
  std::shared_ptr<obra::OBRANet> net_;
};

// Uniform values in [-scale, scale] from `seed`.
inline std::vector<float> NnRandom(size_t count, uint32_t seed, float scale = 1.f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> out(count);
  for (auto& v : out) v = dist(rng);
  return out;
}

// A weight stream: an optional 4-byte tag, then the float records.
inline std::string NnRecord(bool tagged, const std::vector<std::vector<float>>& records) {
  std::string bytes = tagged ? std::string("TAG!") : std::string();
  for (const auto& r : records) {
    bytes.append(reinterpret_cast<const char*>(r.data()), r.size() * sizeof(float));
  }
  return bytes;
}

// Tolerance of a float result against a double reference: 1e-5 relative,
// with an absolute floor of 1e-5 for long sums (more than 100 terms) and
// 1e-6 otherwise.
inline double NnTolerance(double want, int64_t terms) {
  return std::max(terms > 100 ? 1e-5 : 1e-6, 1e-5 * std::abs(want));
}

}  // namespace kivo::test
