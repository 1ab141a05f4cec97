// The element-wise, softmax and concat layers: ns per element of Eltwise
// (equal shapes and a channel broadcast), of Softmax over 64 channels and
// over a (1, 257, 1, 1) blob (one channel per element), and the cost of one
// Concat pass with the bytes it copies per pass (0 once merged).
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/layers/obraconcat.h"
#include "nn/layers/obraeltwise.h"
#include "nn/layers/obrasoftmax.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obranet.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/runtime/obratensor.h"

namespace {

void NoOpLog(int, const char*, const char*, va_list) {}
const int g_quiet = MORVIK_OBRASetLogFunc(NoOpLog);

// One direct-mode resource and a network that knows it (Concat keeps its
// merge state per resource of the network's context).
struct Direct {
  obra::OBRAContext context;
  std::shared_ptr<obra::OBRARTResourceMgr> manager;
  std::shared_ptr<obra::OBRARTResource> resource;
  std::shared_ptr<obra::OBRANet> net = std::make_shared<obra::OBRANet>();
  Direct() : manager(obra::CreateOBRARTResourceMgr(&context)) {
    manager->GenerateRTResource4ThreadList({});
    context.set_rt_resource_mgr(manager);
    resource = manager->resources().begin()->second;
    net->set_context(&context);
  }
};

// A blob (n 1, w, h 1, c) of seeded values in [-scale, scale].
std::shared_ptr<obra::OBRATensor> Blob(Direct& d, int32_t w, int32_t c, uint32_t seed,
                                       float scale = 4.f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(static_cast<size_t>(w) * c);
  for (float& x : v) x = dist(rng);
  auto t = std::make_shared<obra::OBRATensor>();
  t->SetDimension(1, w, 1, c);
  t->SyncFromCustomBuff(d.resource, obra::OBRADATATYPE_FP32, obra::OBRADATATYPE_FP32, v.data());
  return t;
}

// Seconds per element (shown with an SI prefix, e.g. "5.4ns").
void SetTimePerElement(benchmark::State& state, double elements) {
  state.counters["time_per_element"] = benchmark::Counter(
      elements, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Weighted sum of two (w 257, c 64) blobs; range(0) 1: the second has one
// channel, broadcast along c.
void BM_Eltwise(benchmark::State& state) {
  const bool broadcast = state.range(0) != 0;
  Direct d;
  obra::OBRAEltwise eltwise;
  obra::OBRATokenList tokens{"2", "1", "a", "b", "y", "1", "2", "0.5", "-1.5"};
  eltwise.LoadParam(tokens, false);
  const obra::OBRATensorList inputs{Blob(d, 257, 64, 1), Blob(d, 257, broadcast ? 1 : 64, 2)};
  const obra::OBRATensorList outputs{std::make_shared<obra::OBRATensor>()};
  eltwise.Forward(d.resource, false, inputs, outputs);
  for (auto _ : state) {
    benchmark::DoNotOptimize(eltwise.Forward(d.resource, false, inputs, outputs));
  }
  SetTimePerElement(state, 257.0 * 64);
}
BENCHMARK(BM_Eltwise)->ArgName("channel_broadcast")->Arg(0)->Arg(1);

// Softmax along c: range(0) channels, range(1) positions (w).
void BM_Softmax(benchmark::State& state) {
  const auto channels = static_cast<int32_t>(state.range(0));
  const auto width = static_cast<int32_t>(state.range(1));
  Direct d;
  obra::OBRASoftmax softmax;
  const obra::OBRATensorList inputs{Blob(d, width, channels, 3, 20.f)};
  const obra::OBRATensorList outputs{std::make_shared<obra::OBRATensor>()};
  softmax.Forward(d.resource, false, inputs, outputs);
  for (auto _ : state) {
    benchmark::DoNotOptimize(softmax.Forward(d.resource, false, inputs, outputs));
  }
  SetTimePerElement(state, static_cast<double>(channels) * width);
}
BENCHMARK(BM_Softmax)->ArgNames({"c", "w"})->Args({64, 1})->Args({64, 257})->Args({1, 257});

// One Concat pass of two (w 257, c 16 / 48) inputs as the network runs it
// (AdjustTensorMemory, then Forward). range(0) 1: the resource is known to
// the layer, so it merges after the first passes; 0: it copies every pass.
void BM_ConcatPass(benchmark::State& state) {
  const bool mergeable = state.range(0) != 0;
  Direct d;
  obra::OBRAConcat concat;
  concat.net_ = d.net;
  if (mergeable) concat.SyncParamToDev();
  obra::OBRATensorList blobs{Blob(d, 257, 16, 4), Blob(d, 257, 48, 5),
                             std::make_shared<obra::OBRATensor>()};
  concat.input_blob_indexes_ = {0, 1};
  concat.output_blob_indexes_ = {2};
  const obra::OBRATensorList inputs{blobs[0], blobs[1]};
  const obra::OBRATensorList outputs{blobs[2]};
  for (int warm = 0; warm < 3; ++warm) {
    concat.AdjustTensorMemory(d.resource, blobs);
    concat.Forward(d.resource, false, inputs, outputs);
  }
  const int64_t before = concat.copied_bytes();
  for (auto _ : state) {
    concat.AdjustTensorMemory(d.resource, blobs);
    benchmark::DoNotOptimize(concat.Forward(d.resource, false, inputs, outputs));
  }
  state.counters["bytes_copied_per_pass"] =
      static_cast<double>(concat.copied_bytes() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ConcatPass)->ArgName("merged")->Arg(0)->Arg(1);

}  // namespace
