// Shared pieces of the layer benchmarks: seeded weights and inputs, weight
// files as bytes, and one direct-mode runtime resource. Benchmark thread
// only.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nn/runtime/obracontext.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrartresourcemgr.h"

namespace kivo_bench {

// `count` values uniform in [-scale, scale] from `seed`.
inline std::vector<float> Random(size_t count, uint32_t seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> out(count);
  for (auto& v : out) v = dist(rng);
  return out;
}

// The values as a little-endian weight file.
inline std::string Bytes(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// One direct-mode resource for the layer benchmarks.
struct Direct {
  obra::OBRAContext context;
  std::shared_ptr<obra::OBRARTResourceMgr> manager;
  std::shared_ptr<obra::OBRARTResource> resource;
  Direct() : manager(obra::CreateOBRARTResourceMgr(&context)) {
    manager->GenerateRTResource4ThreadList({});
    context.set_rt_resource_mgr(manager);
    resource = manager->resources().begin()->second;
  }
};

}  // namespace kivo_bench
