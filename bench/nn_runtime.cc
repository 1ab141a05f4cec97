// The inference runtime's fixed costs: one log line, one task hand-off, one
// intra-layer batch, and the allocations of a steady stream of same-shaped
// frames (expected 0 after the first pass); and the model loader's: µs to
// open and parse a 50-layer description written as .param, .json and
// enciphered .param.en, and the decipher rate in MB/s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <memory>
#include <new>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/runtime/obra_decrypt.h"
#include "nn/runtime/obra_net_parse.h"
#include "nn/runtime/obralayerreg.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obramem.h"
#include "nn/runtime/obramultithreadacc.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/runtime/obrataskqueuewithresourcemgr.h"
#include "nn/runtime/obratensor.h"
#include "support/nn_model_writer.h"
#include "support/temp_path.h"

// Every heap allocation of the program is counted.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<int64_t> g_heap_allocations{0};
}  // namespace

void* operator new(size_t size) {
  g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// The runtime's lines go nowhere while the benchmarks run.
void NoOpLog(int, const char*, const char*, va_list) {}
const int g_quiet = MORVIK_OBRASetLogFunc(NoOpLog);

void BM_LogLine(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    OBRA_LOGE("obra.OBRANet", "forward layer %s failed, ret:%d", "lstm_1", ++i);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine);

class NopTask : public obra::OBRATask {
 public:
  void Run(const std::shared_ptr<void>&) override { result = 0; }
};

// One RunTaskSync round trip: inline (0 workers) or through 1 or 2 workers.
void BM_RunTaskSync(benchmark::State& state) {
  obra::OBRAContext context;
  context.set_rt_resource_mgr(obra::CreateOBRARTResourceMgr(&context));
  {
    obra::OBRATaskQueueWithResourceMgr queue(&context);
    queue.Start(static_cast<int>(state.range(0)));
    auto task = std::make_shared<NopTask>();
    for (auto _ : state) {
      benchmark::DoNotOptimize(queue.RunTaskSync(task));
      // Inline runs leave the done signal behind; take it back.
      if (state.range(0) == 0) task->done.Wait();
    }
    queue.Stop();
  }
  context.rt_resource_mgr()->ClearAllResource();
}
BENCHMARK(BM_RunTaskSync)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// Eight small callables, split over a pool of four (state 1) or run inline
// (state 0).
void BM_RunTasksBatch(benchmark::State& state) {
  obra::OBRAMultiThreadAccSTL pool(4);
  std::vector<float> sums(8 * 16, 0.0f);
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back([&sums, i] {
      for (int k = 0; k < 256; ++k) sums[i * 16] += static_cast<float>(k) * 0.5f;
    });
  }
  const int max_threads = state.range(0) == 0 ? 0 : 4;
  for (auto _ : state) {
    pool.RunTasks(tasks, max_threads);
    benchmark::DoNotOptimize(sums.data());
  }
  pool.Uninit();
}
BENCHMARK(BM_RunTasksBatch)->Arg(0)->Arg(1)->UseRealTime();

std::atomic<int64_t> g_block_allocations{0};
void* CountingAlloc(uint64_t size) {
  g_block_allocations.fetch_add(1);
  return std::calloc(1, static_cast<size_t>(size));
}
void CountingFree(void* block) { std::free(block); }

// One frame of a recurrent audio model: caller data in, output generated.
void BM_SteadyFrameAllocations(benchmark::State& state) {
  auto manager = obra::CreateOBRARTResourceMgr(nullptr);
  manager->SetAllocatorForTesting(std::make_shared<obra::OBRAMem>(&CountingAlloc, &CountingFree));
  auto resource = manager->CreateRTResource();
  obra::OBRATensor input;
  obra::OBRATensor output;
  std::vector<float> frame(257, 0.25f);
  auto pass = [&] {
    input.SetDimension(1, 257, 1, 1);
    input.SyncFromCustomBuff(resource, 1, 1, frame.data());
    output.SetDimension(1, 257, 1, 1);
    output.Invalide();
    output.GenerateData(resource, 1, false);
  };
  pass();  // the first pass makes the buffers
  const int64_t heap_before = g_heap_allocations.load();
  const int64_t blocks_before = g_block_allocations.load();
  for (auto _ : state) pass();
  const double passes = static_cast<double>(state.iterations());
  state.counters["heap_allocs_per_pass"] =
      static_cast<double>(g_heap_allocations.load() - heap_before) / passes;
  state.counters["block_allocs_per_pass"] =
      static_cast<double>(g_block_allocations.load() - blocks_before) / passes;
}
BENCHMARK(BM_SteadyFrameAllocations);

// An input and a chain of 49 ReLU layers.
std::vector<kivo::test::NnLayerSpec> FiftyLayers() {
  std::vector<kivo::test::NnLayerSpec> layers = {{"Input", "in", {}, {"b0"}, {}}};
  for (int i = 1; i < 50; ++i) {
    layers.push_back({"ReLU", "relu" + std::to_string(i), {"b" + std::to_string(i - 1)},
                      {"b" + std::to_string(i)}, {{"slope", "0"}}});
  }
  return layers;
}

// Opens the description file (reading, and deciphering an .en file) and
// parses it into layers, as a model load does before its weights.
void ParseFile(benchmark::State& state, const std::string& extension) {
  obra::OBRALayerMapInit();
  const obra::OBRALayerCreatorMap creators = obra::OBRALayerRegistry::ShareRegistry()->GetLayerCreatorMap(0);
  const auto layers = FiftyLayers();
  std::string bytes = extension == ".json" ? kivo::test::WriteNnJson(layers) : kivo::test::WriteNnParam(layers);
  if (extension == ".param.en") bytes = kivo::test::EncipherNnModel(bytes, obra::GetModelDecipherKey(), 7);
  const std::string path = kivo_bench::TempRoot() + "/kivo-bench-model-" + std::to_string(getpid()) + extension;
  if (!kivo::test::WriteNnFile(path, bytes)) return state.SkipWithError("cannot write the model file");
  for (auto _ : state) {
    std::string text;
    std::unique_ptr<obra::OBRANetParse> parser;
    if (obra::OBRAOpenModelDescription(path, creators, 0, text, parser) != 0) {
      state.SkipWithError("open failed");
      break;
    }
    std::istringstream in(text);
    obra::OBRALayerList parsed;
    if (parser->ParseParam(in, parsed) != 0 || parsed.size() != 50) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(parsed.data());
  }
  std::remove(path.c_str());
}
BENCHMARK_CAPTURE(ParseFile, param, std::string(".param"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ParseFile, json, std::string(".json"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ParseFile, param_en, std::string(".param.en"))->Unit(benchmark::kMicrosecond);

// Deciphers a 1 MB description in memory (bytes/s = MB/s of ciphertext).
void BM_Decrypt(benchmark::State& state) {
  std::string text(1 << 20, ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  const std::string cipher = kivo::test::EncipherNnModel(text, obra::GetModelDecipherKey(), 7);
  std::vector<uint8_t> out(cipher.size());
  for (auto _ : state) {
    int32_t length = static_cast<int32_t>(out.size());
    if (!obra::Decrypt(reinterpret_cast<const uint8_t*>(cipher.data()), static_cast<int32_t>(cipher.size()),
                       out.data(), &length)) {
      state.SkipWithError("decipher failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cipher.size()));
}
BENCHMARK(BM_Decrypt)->Unit(benchmark::kMicrosecond);

}  // namespace
