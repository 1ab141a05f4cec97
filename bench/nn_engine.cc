// Model engines through the C interface as the audio callers drive them:
// µs per MORVIK_OBRAModelEngineDoProcess in direct mode for the suppressors'
// shapes (inputs 257, 129, 49 and 64; LSTM hidden 64..256; one or two LSTM
// layers) in modes 0 and 1 (mode 1 also with the scalar twins of the
// vectorised kernels), with the real-time factor against the 20 ms hop
// and heap allocations per frame; ms for a first engine creation against a
// pooled re-creation; resident bytes per engine. And the usage reports: µs a
// DoReport of 10 pairs costs its caller, and µs per Encrypt of 256 bytes.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/neon/obra_neon_kernels.h"
#include "nn/report/telvo.h"
#include "nn/report/telvo_context.h"
#include "nn/report/telvo_tea.h"
#include "nn/runtime/obracontext.h"
#include "support/alloc_counter.h"
#include "support/nn_model_writer.h"
#include "support/temp_path.h"

namespace {

constexpr double kHopSeconds = 0.020;

void NoOpLog(int, const char*, const char*, va_list) {}
void NoOpTelvoLog(int, const char*) {}
const bool g_quiet = [] {
  MORVIK_OBRASetLogFunc(NoOpLog);
  MORVIK_TelvoSetLogFunc(NoOpTelvoLog);
  obra::OBRAReportSettings settings;
  settings.enabled = false;  // engines report nothing while measured
  obra::SetOBRAReportSettings(settings);
  return true;
}();

// Input(width) → LSTM(hidden) [→ LSTM(hidden)] → Linear(width) → Sigmoid,
// written once per shape into a folder of its own.
struct Model {
  std::string param;
  std::string bin;
};

Model WriteModel(int width, int hidden, int layers) {
  const std::string dir = kivo_bench::MakeTempDir("kivo-bench-nn-");
  std::string text = std::to_string(layers + 3) + " " + std::to_string(layers + 3) + "\n";
  text += "Input input 0 1 Input_1\n";
  std::string weights;
  std::string from = "Input_1";
  int in = width;
  for (int l = 0; l < layers; ++l) {
    const std::string to = "hidden" + std::to_string(l);
    text += "LSTM lstm" + std::to_string(l) + " 1 1 " + from + " " + to + " " +
            std::to_string(hidden) + " " + std::to_string(in) + " 1\n";
    const size_t count = size_t(4) * (size_t(hidden) * in + size_t(hidden) * hidden + 2 * hidden);
    weights += kivo::test::WriteNnWeights(count, false, 7 + l, nullptr);
    from = to;
    in = hidden;
  }
  text += "Linear fc 1 1 " + from + " fc " + std::to_string(hidden) + " " + std::to_string(width) +
          "\n";
  weights += kivo::test::WriteNnWeights(size_t(hidden) * width + width, false, 3, nullptr);
  text += "Sigmoid mask 1 1 fc Linear_4\n";
  Model model{dir + "/model.param", dir + "/model.bin"};
  kivo::test::WriteNnFile(model.param, text);
  kivo::test::WriteNnFile(model.bin, weights);
  return model;
}

void* NewContext() {
  OBRAInitParam_* init = nullptr;
  MORVIK_OBRAGetInitParam4CPU(0, &init);
  init->parallel_task_count = 0;  // direct mode: inference on the caller
  void* context = nullptr;
  if (MORVIK_OBRAInitialize(init, &context) != 0) {
    std::free(init->device_param);
    std::free(init);
    return nullptr;
  }
  return context;
}

struct EngineParam {
  const char* inputs[1] = {"Input_1"};
  const char* outputs[1] = {"Linear_4"};
  OBRABlobDimension_ dim{1, 1, 1, 0};
  OBRAModelEngineParam_ param{};
  EngineParam(const Model& model, int width, int mode) {
    dim.w = width;
    param.model_path = model.param.c_str();
    param.weight_path = model.bin.c_str();
    param.input_blob_names = inputs;
    param.input_blob_count = 1;
    param.output_blob_names = outputs;
    param.output_blob_count = 1;
    param.inplace = 1;
    param.input_dims = &dim;
    param.running_mode = mode;
    param.input_data_type = 1;
    param.output_data_type = 1;
  }
};

// A dynamic quant table for the 8-bit modes beside the model: one weight
// scale per unit for every LSTM and for the Linear.
std::string WriteDynamicTable(const Model& model, int width, int hidden, int layers) {
  auto scales = [](int count) {
    std::string list = "[";
    for (int i = 0; i < count; ++i) list += (i ? ",200" : "200");
    return list + "]";
  };
  std::string table = "{\"dynamic_quantization\": true, \"quant_table\": [{\"layer_type\":\"Input\"}";
  for (int l = 0; l < layers; ++l) {
    table += ",{\"layer_type\":\"LSTM\",\"weight_scale\":" + scales(hidden) + "}";
  }
  table += ",{\"layer_type\":\"Linear\",\"weight_scale\":" + scales(width) + "}";
  table += ",{\"layer_type\":\"Sigmoid\"}]}";
  const std::string path = model.param + ".table";
  kivo::test::WriteNnFile(path, table);
  return path;
}

// Args: width, hidden, LSTM layers, running mode.
void BM_EngineDoProcess(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int hidden = static_cast<int>(state.range(1));
  const int layers = static_cast<int>(state.range(2));
  const int mode = static_cast<int>(state.range(3));
  const Model model = WriteModel(width, hidden, layers);
  void* context = NewContext();
  EngineParam p(model, width, mode);
  const bool int8 = mode == 14 || mode == 16;
  const std::string table = int8 ? WriteDynamicTable(model, width, hidden, layers) : std::string();
  if (int8) p.param.quant_table_path = table.c_str();
  void* engine = nullptr;
  if (context == nullptr || MORVIK_OBRAModelEngineCreate(context, &p.param, &engine) != 0) {
    state.SkipWithError("engine creation failed");
    if (engine != nullptr) MORVIK_OBRAModelEngineDestroy(engine);
    if (context != nullptr) MORVIK_OBRAUninitialize(context);
    return;
  }
  std::vector<float> in(static_cast<size_t>(width)), out(static_cast<size_t>(width));
  for (int i = 0; i < width; ++i) in[size_t(i)] = 0.5f + 0.4f * float(i % 7) / 7.0f;
  void* ins[1] = {in.data()};
  void* outs[1] = {out.data()};
  MORVIK_OBRAModelEngineDoProcess(engine, ins, outs);  // the first frame makes the tensors
  kivo_bench::SetCountingThisThread(true);
  const int64_t allocations_before = kivo_bench::g_allocations.load();
  for (auto _ : state) {
    MORVIK_OBRAModelEngineDoProcess(engine, ins, outs);
    benchmark::DoNotOptimize(out.data());
  }
  const int64_t allocations = kivo_bench::g_allocations.load() - allocations_before;
  kivo_bench::SetCountingThisThread(false);
  state.counters["allocs_per_frame"] =
      benchmark::Counter(double(allocations) / double(state.iterations()));
  // Frames per second of wall time against 50 hops per second.
  state.counters["rt_factor"] =
      benchmark::Counter(kHopSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(state.iterations());
  MORVIK_OBRAModelEngineDestroy(engine);
  MORVIK_OBRAUninitialize(context);
  std::remove(model.param.c_str());
  std::remove(model.bin.c_str());
  if (int8) std::remove(table.c_str());
}
BENCHMARK(BM_EngineDoProcess)
    ->ArgNames({"width", "hidden", "lstm", "mode"})
    ->ArgsProduct({{257}, {64, 128, 256}, {1, 2}, {0, 1}})
    ->ArgsProduct({{129, 49, 64}, {64, 128}, {1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// Mode 1 per frame with the scalar twins of the vectorised kernels in place
// of the SSE4.1+FMA ones (the same bits, the cost without vector units).
void BM_EngineDoProcessScalarKernels(benchmark::State& state) {
  obra::SetOBRANeonKernelsForTesting(&obra::OBRAScalarNeonKernels());
  BM_EngineDoProcess(state);
  obra::SetOBRANeonKernelsForTesting(nullptr);
}
// The 8-bit modes (dynamic quantisation): 14 plain, 16 vectorised.
BENCHMARK(BM_EngineDoProcess)
    ->Name("BM_EngineDoProcessInt8")
    ->ArgNames({"width", "hidden", "lstm", "mode"})
    ->ArgsProduct({{257}, {64, 128, 256}, {1, 2}, {14, 16}})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_EngineDoProcessScalarKernels)
    ->ArgNames({"width", "hidden", "lstm", "mode"})
    ->ArgsProduct({{257}, {64, 128, 256}, {1, 2}, {1}})
    ->Unit(benchmark::kMicrosecond);

double Milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A first creation loads and traces the model; a re-creation with the same
// parameters takes the idle net from the context's pool.
void BM_EngineCreateFirstVsPooled(benchmark::State& state) {
  const Model model = WriteModel(257, 128, 2);
  EngineParam p(model, 257, 1);
  double first_ms = 0, pooled_ms = 0;
  for (auto _ : state) {
    void* context = NewContext();
    void* engine = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    MORVIK_OBRAModelEngineCreate(context, &p.param, &engine);
    first_ms += Milliseconds(std::chrono::steady_clock::now() - t0);
    MORVIK_OBRAModelEngineDestroy(engine);
    t0 = std::chrono::steady_clock::now();
    MORVIK_OBRAModelEngineCreate(context, &p.param, &engine);
    pooled_ms += Milliseconds(std::chrono::steady_clock::now() - t0);
    MORVIK_OBRAModelEngineDestroy(engine);
    MORVIK_OBRAUninitialize(context);
  }
  state.counters["first_ms"] = benchmark::Counter(first_ms / double(state.iterations()));
  state.counters["pooled_ms"] = benchmark::Counter(pooled_ms / double(state.iterations()));
  std::remove(model.param.c_str());
  std::remove(model.bin.c_str());
}
BENCHMARK(BM_EngineCreateFirstVsPooled)->Unit(benchmark::kMillisecond)->Iterations(20);

int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return int64_t{resident} * sysconf(_SC_PAGESIZE);
}

// Heap bytes in use (the allocator's own count; resident pages may come from
// memory freed earlier and not show).
int64_t HeapBytesInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// Eight live engines of one model (each holds its own net) after one frame
// each; the weights of LSTM 257→128→128 → Linear 128→257 are ~1.45 MB.
void BM_EngineResidentBytes(benchmark::State& state) {
  constexpr int kEngines = 8;
  const Model model = WriteModel(257, 128, 2);
  EngineParam p(model, 257, 1);
  double per_engine = 0, heap_per_engine = 0;
  for (auto _ : state) {
    void* context = NewContext();
    const int64_t before = ResidentBytes();
    const int64_t heap_before = HeapBytesInUse();
    std::vector<void*> engines;
    std::vector<float> in(257, 0.5f), out(257);
    void* ins[1] = {in.data()};
    void* outs[1] = {out.data()};
    for (int e = 0; e < kEngines; ++e) {
      void* engine = nullptr;
      MORVIK_OBRAModelEngineCreate(context, &p.param, &engine);
      MORVIK_OBRAModelEngineDoProcess(engine, ins, outs);
      engines.push_back(engine);
    }
    per_engine += double(ResidentBytes() - before) / kEngines;
    heap_per_engine += double(HeapBytesInUse() - heap_before) / kEngines;
    for (void* engine : engines) MORVIK_OBRAModelEngineDestroy(engine);
    MORVIK_OBRAUninitialize(context);
  }
  state.counters["resident_bytes_per_engine"] =
      benchmark::Counter(per_engine / double(state.iterations()));
  state.counters["heap_bytes_per_engine"] =
      benchmark::Counter(heap_per_engine / double(state.iterations()));
  std::remove(model.param.c_str());
  std::remove(model.bin.c_str());
}
BENCHMARK(BM_EngineResidentBytes)->Unit(benchmark::kMillisecond)->Iterations(3);

// A report of 10 pairs: building the text and starting its sending thread
// (the exchange itself, to a closed loopback port, runs on that thread).
void BM_TelvoDoReport(benchmark::State& state) {
  const bool excluded = state.range(0) != 0;
  telvo::SetSystemInfoForTesting(excluded ? "iOS 9.0" : "");
  void* handle = nullptr;
  MORVIK_TelvoInit("http://127.0.0.1:1/usage", "bench01", "bench-key-012345", &handle);
  int64_t id = -1;
  MORVIK_TelvoGenReportData(handle, &id);
  for (int i = 0; i < 10; ++i) {
    MORVIK_TelvoAddReportItm(handle, id, ("key_" + std::to_string(i)).c_str(),
                             "value with = and & and spaces");
  }
  for (auto _ : state) MORVIK_TelvoDoReport(handle, id);
  MORVIK_TelvoUninit(handle);
  telvo::SetSystemInfoForTesting("");
  state.SetLabel(excluded ? "text only (excluded system)" : "text + sending thread");
}
BENCHMARK(BM_TelvoDoReport)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TelvoDoReport)->Arg(0)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_TelvoEncrypt256(benchmark::State& state) {
  const telvo::TelvoTea tea("bench-key-012345");
  std::vector<uint8_t> in(256, 0x61), out(size_t(telvo::TelvoTea::GetEncryptSize(256)));
  for (auto _ : state) {
    tea.Encrypt(in.data(), 256, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 256);
}
BENCHMARK(BM_TelvoEncrypt256)->Unit(benchmark::kMicrosecond);

}  // namespace
