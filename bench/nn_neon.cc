// The vectorised layers against their reference layers on the noise
// suppressor's shapes: µs per LSTM step (I = 257, H = 128 and 256), per
// Linear 256 -> 257 call and per activation pass over 64 planes of 257
// floats, with ns per element and the speed-up over the reference class,
// once with the SSE4.1+FMA kernels and once with the scalar twins; the
// Linear beside OpenBLAS's cblas_sgemv on the same matrix, and the Linear and
// the LSTM step beside oneDNN's inner product and LSTM primitives (both peers
// on one thread, like our layers). The element-wise,
// pooling, bilinear and spectrogram layers on 16 planes of 64×64 (the
// spectrogram on 512-sample frames), with allocations per call for the
// bilinear resize, whose table and row buffers belong to the call.
//
// Arg "kernels": 0 the reference class, 1 the vector kernels, 2 the scalar
// twins.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <omp.h>

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/layers/obra_neon_layers.h"
#include "nn/neon/obra_neon_kernels.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obranet.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/runtime/obratensor.h"
#include "support/alloc_counter.h"
#include "support/nn_layer_bench.h"

namespace {

// The peer runs on one thread like our layers: OpenBLAS would otherwise use
// every core and its figures would not compare.
const bool g_one_blas_thread = [] {
  // This lambda runs during static initialisation, so the thread limit is already in force when
  // BM_LinearSgemv makes its first cblas call. The constant exists only to give the call a place
  // to run; its value is not read.
  openblas_set_num_threads(1);
  return true;
}();

// Takes the runtime's log callback signature and drops the line, so that formatting and output of
// log text stay out of the timings.
void NoOpLog(int, const char*, const char*, va_list) {}
// Installed during static initialisation too, before any registered benchmark runs; the stored
// result is not read afterwards.
const int g_quiet = MORVIK_OBRASetLogFunc(NoOpLog);

using kivo_bench::Bytes;
using kivo_bench::Direct;
using kivo_bench::Random;

// Builds a tensor of n = 1, width w, h = 1 and c channels, filled with w·c generated floats. The
// seed is fixed at 3, so two calls with the same shape and scale ask for the same data, and only
// the shape and scale tell inputs apart.
std::shared_ptr<obra::OBRATensor> Blob(Direct& d, int32_t w, int32_t c, float scale) {
  auto t = std::make_shared<obra::OBRATensor>();
  // The shape has to be set before the data is handed over: SyncFromCustomBuff receives a bare
  // pointer with no length, so the tensor's dimensions are the only record of how many floats to
  // take.
  t->SetDimension(1, w, 1, c);
  const std::vector<float> x = Random(size_t(w) * c, 3, scale);
  t->SyncFromCustomBuff(d.resource, obra::OBRADATATYPE_FP32, obra::OBRADATATYPE_FP32, x.data());
  return t;
}

// Chooses the kernel set for the "kernels" arg; false when the set is
// missing on this machine.
bool UseKernels(benchmark::State& state, int64_t kernels) {
  // Only kernels 1 can be missing. The error marks the run as skipped, and the caller must return
  // at once on false, because no kernel set has been chosen.
  if (kernels == 1 && obra::OBRAVectorNeonKernels() == nullptr) {
    state.SkipWithError("no SSE4.1+FMA kernels on this machine");
    return false;
  }
  // The choice is global, not tied to a layer or to this state, and it has to stay in place until
  // Measure has finished timing. Callers do not come here for kernels 0, so every value other than
  // 2 that arrives means the vector set.
  obra::SetOBRANeonKernelsForTesting(kernels == 2 ? &obra::OBRAScalarNeonKernels()
                                                  : obra::OBRAVectorNeonKernels());
  return true;
}

// oneDNN on one thread: its OpenMP runtime is limited once, before the first
// primitive is made.
dnnl::engine& OneDnnEngine() {
  // The function-local static makes the lambda run once, on the first call, and later calls share
  // the same engine. It is allocated with new and not deleted, so no engine destructor runs at
  // program exit while other static objects are being torn down.
  static dnnl::engine* engine = [] {
    omp_set_num_threads(1);
    return new dnnl::engine(dnnl::engine::kind::cpu, 0);
  }();
  return *engine;
}

// Mean wall-clock nanoseconds of one call over reps calls. The benchmark loop cannot time a second
// function, so the speed-up is measured here by hand; reps must be above 0, as it is the divisor.
double NsPerCall(const std::function<void()>& call, int reps) {
  // One untimed call first, so that buffers made on first use and cold caches do not weigh on the
  // mean.
  call();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) call();
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / reps;
}

// Times `ours` in the benchmark loop; reports ns per element and, for a
// vectorised run, its speed-up over `reference` (timed beside it).
void Measure(benchmark::State& state, int64_t kernels, double elements,
             const std::function<void()>& ours, const std::function<void()>& reference) {
  // Each iteration is one whole Forward, reached through std::function; the cost of that indirect
  // call is part of the figure, for the reference as well as for the vectorised class.
  for (auto _ : state) ours();
  // kIsRate divides the element total by the elapsed seconds and kInvert flips the result, which
  // leaves seconds per element; the console adds the SI prefix. With 65536 elements and 65.536 µs
  // per call it prints 1n. Multiplying by the iteration count is needed because the time covers
  // the whole loop.
  state.counters["ns_per_element"] =
      benchmark::Counter(elements * double(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // For kernels 0 `ours` is already the reference, so a ratio would only compare it with itself.
  // Otherwise both are timed with the same number of calls, straight after each other: 300 ns
  // against 100 ns gives a speed-up of 3.
  if (kernels != 0) {
    const int reps = 200;
    state.counters["speedup"] = NsPerCall(reference, reps) / NsPerCall(ours, reps);
  }
  // Takes back the override made in UseKernels, so that it does not carry over into the next
  // benchmark. It has to stay below the speed-up block, which calls `ours` again and needs the
  // chosen set.
  obra::SetOBRANeonKernelsForTesting(nullptr);
}

// Shared by the LSTM benchmarks as their input width and by the activation benchmark as its plane
// width, so a change here moves both.
constexpr int kInputs = 257;

// Builds a reference or vectorised LSTM from the same text parameters and the same seeded weights,
// so that the two classes differ only in their code.
template <typename Lstm>
std::unique_ptr<Lstm> MakeLstm(int h) {
  auto lstm = std::make_unique<Lstm>();
  // With false as LoadParam's second argument the list opens with the input and output counts and
  // the blob names, here one "x" and one "y"; the layer's own values follow, hidden units before
  // input width.
  obra::OBRATokenList tokens{"1", "1", "x", "y", std::to_string(h), std::to_string(kInputs), "1"};
  lstm->LoadParam(tokens, false);
  // The float count must match what LoadBin reads for this shape: 4·h·257 input weights, 4·h·h
  // recurrent weights and 8·h further values. For h = 128 that is 131584 + 65536 + 1024 = 198144
  // floats.
  std::istringstream in(Bytes(Random(4u * h * kInputs + 4u * h * h + 8u * h, 1, 0.1f)));
  lstm->LoadBin(in);
  return lstm;
}

// Args: hidden units, kernels.
void BM_LstmStep(benchmark::State& state) {
  const int h = static_cast<int>(state.range(0));
  const int64_t kernels = state.range(1);
  if (kernels != 0 && !UseKernels(state, kernels)) return;
  Direct d;
  auto ref = MakeLstm<obra::OBRALstm>(h);
  auto neon = MakeLstm<obra::OBRALstmNEON>(h);
  // One input and one output tensor serve both layers, so ours and the reference read the same
  // data and write to the same place.
  const obra::OBRATensorList inputs{Blob(d, kInputs, 1, 1.f)};
  const obra::OBRATensorList outputs{std::make_shared<obra::OBRATensor>()};
  obra::OBRALstm& run = kernels == 0 ? *ref : *neon;
  // An element is one weight of the four gates, with the biases left out: h = 128 gives 4·128·(257
  // + 128) = 197120 per step. BM_LstmStepOneDnn uses the same formula, so the two counters can be
  // compared.
  Measure(
      state, kernels, 4.0 * h * (kInputs + h),
      [&] { benchmark::DoNotOptimize(run.Forward(d.resource, false, inputs, outputs)); },
      [&] { benchmark::DoNotOptimize(ref->Forward(d.resource, false, inputs, outputs)); });
}
BENCHMARK(BM_LstmStep)
    ->ArgNames({"hidden", "kernels"})
    ->ArgsProduct({{128, 256}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

// oneDNN's LSTM (f32, one layer, one direction, one time step, batch 1) on
// the same shapes, the hidden and cell state fed back each call.
void BM_LstmStepOneDnn(benchmark::State& state) {
  using tag = dnnl::memory::format_tag;
  using dt = dnnl::memory::data_type;
  const int h = static_cast<int>(state.range(0));
  dnnl::engine& engine = OneDnnEngine();
  dnnl::stream stream(engine);
  const dnnl::memory::desc src({1, 1, kInputs}, dt::f32, tag::tnc);
  // State is laid out as layers, directions, batch, channels. The one descriptor serves the hidden
  // and the cell state, both going in and coming out.
  const dnnl::memory::desc state_desc({1, 1, 1, h}, dt::f32, tag::ldnc);
  // The dimensions are layers, directions, inputs, gates, outputs, so for each input the four
  // gates' weights lie next to each other. The recurrent weights below use the same order, with h
  // in place of the input width.
  const dnnl::memory::desc wx({1, 1, kInputs, 4, h}, dt::f32, tag::ldigo);
  const dnnl::memory::desc wh({1, 1, h, 4, h}, dt::f32, tag::ldigo);
  const dnnl::memory::desc bias({1, 1, 4, h}, dt::f32, tag::ldgo);
  const dnnl::memory::desc dst({1, 1, h}, dt::f32, tag::tnc);
  // All descriptors name a fixed layout instead of format_tag::any, so the implementation has to
  // accept the arrays as they lie and no reorder of the weights is needed before the loop.
  const dnnl::lstm_forward::primitive_desc pd(
      dnnl::lstm_forward::desc(dnnl::prop_kind::forward_inference, dnnl::rnn_direction::unidirectional_left2right,
                               src, state_desc, state_desc, wx, wh, bias, dst, state_desc, state_desc),
      engine);
  std::vector<float> x = Random(kInputs, 3, 1.f);
  std::vector<float> wx_v = Random(4u * h * kInputs, 1, 0.1f);
  std::vector<float> wh_v = Random(4u * h * h, 2, 0.1f);
  std::vector<float> b_v = Random(4u * h, 4, 0.1f);
  // The state starts at zero; from the second iteration on it holds what the previous step
  // produced.
  std::vector<float> h_in(static_cast<size_t>(h), 0.f), c_in(static_cast<size_t>(h), 0.f);
  std::vector<float> y(static_cast<size_t>(h)), h_out(static_cast<size_t>(h)), c_out(static_cast<size_t>(h));
  // These memory objects wrap the vectors' storage without owning it. The vectors must outlive
  // them and must not be resized while the loop runs.
  dnnl::memory src_m(src, engine, x.data()), wx_m(wx, engine, wx_v.data()), wh_m(wh, engine, wh_v.data()),
      b_m(bias, engine, b_v.data()), hi_m(state_desc, engine, h_in.data()), ci_m(state_desc, engine, c_in.data()),
      dst_m(dst, engine, y.data()), ho_m(state_desc, engine, h_out.data()), co_m(state_desc, engine, c_out.data());
  dnnl::memory scratch(pd.scratchpad_desc(), engine);
  dnnl::lstm_forward lstm(pd);
  const std::unordered_map<int, dnnl::memory> args{
      {DNNL_ARG_SRC_LAYER, src_m},   {DNNL_ARG_SRC_ITER, hi_m},        {DNNL_ARG_SRC_ITER_C, ci_m},
      {DNNL_ARG_WEIGHTS_LAYER, wx_m}, {DNNL_ARG_WEIGHTS_ITER, wh_m},   {DNNL_ARG_BIAS, b_m},
      {DNNL_ARG_DST_LAYER, dst_m},   {DNNL_ARG_DST_ITER, ho_m},        {DNNL_ARG_DST_ITER_C, co_m},
      {DNNL_ARG_SCRATCHPAD, scratch}};
  for (auto _ : state) {
    lstm.execute(stream, args);
    // execute may return before the work is done; waiting is what makes h_out and c_out ready for
    // the copies below.
    stream.wait();
    // The argument map is bound to fixed buffers, so feeding the state back means copying it
    // rather than swapping vectors: a swap would exchange the storage but leave the memory objects
    // pointing at the old addresses. The copies of 2·h floats are part of the measured time.
    std::copy(h_out.begin(), h_out.end(), h_in.begin());
    std::copy(c_out.begin(), c_out.end(), c_in.begin());
    benchmark::DoNotOptimize(y.data());
  }
  // The label shows which implementation oneDNN picked for this CPU, which is needed to judge
  // figures from different machines.
  state.SetLabel(pd.impl_info_str());
  state.counters["ns_per_element"] =
      benchmark::Counter(4.0 * h * (kInputs + h) * double(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LstmStepOneDnn)->ArgName("hidden")->Arg(128)->Arg(256)->Unit(benchmark::kMicrosecond);

// Same scheme as MakeLstm: equal parameters and an equal seed for either class. The stream holds
// the weight matrix and one bias per output, for 256 -> 257 that is 65792 + 257 = 66049 floats.
template <typename Linear>
std::unique_ptr<Linear> MakeLinear(int in_width, int out_width) {
  auto linear = std::make_unique<Linear>();
  obra::OBRATokenList tokens{
      "1", "1", "x", "y", std::to_string(in_width), std::to_string(out_width)};
  linear->LoadParam(tokens, false);
  std::istringstream in(Bytes(Random(size_t(in_width) * out_width + out_width, 1, 0.1f)));
  linear->LoadBin(in);
  return linear;
}

constexpr int kLinearIn = 256;
constexpr int kLinearOut = 257;

// Arg: kernels.
void BM_Linear(benchmark::State& state) {
  const int64_t kernels = state.range(0);
  if (kernels != 0 && !UseKernels(state, kernels)) return;
  Direct d;
  auto ref = MakeLinear<obra::OBRALinear>(kLinearIn, kLinearOut);
  auto neon = MakeLinear<obra::OBRALinearNEON>(kLinearIn, kLinearOut);
  const obra::OBRATensorList inputs{Blob(d, kLinearIn, 1, 1.f)};
  const obra::OBRATensorList outputs{std::make_shared<obra::OBRATensor>()};
  obra::OBRALinear& run = kernels == 0 ? *ref : *neon;
  // Counts weights only, 256·257 = 65792, as the two peer benchmarks of this shape do.
  Measure(
      state, kernels, double(kLinearIn) * kLinearOut,
      [&] { benchmark::DoNotOptimize(run.Forward(d.resource, false, inputs, outputs)); },
      [&] { benchmark::DoNotOptimize(ref->Forward(d.resource, false, inputs, outputs)); });
}
BENCHMARK(BM_Linear)->ArgNames({"kernels"})->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_LinearSgemv(benchmark::State& state) {
  const std::vector<float> w = Random(size_t(kLinearIn) * kLinearOut, 1, 0.1f);
  const std::vector<float> bias = Random(kLinearOut, 2, 0.1f);
  const std::vector<float> x = Random(kLinearIn, 3, 1.f);
  std::vector<float> y(kLinearOut);
  for (auto _ : state) {
    // sgemv runs with beta = 1 and so adds W·x to what y already holds; loading the bias first
    // turns that into W·x + bias. Without this line each pass would add to the last result. The
    // sizes are equal, so the assignment reuses y's storage and allocates nothing.
    y = bias;
    // Row-major with one row per output: 257 rows of 256 columns, so the leading dimension is the
    // input width.
    cblas_sgemv(CblasRowMajor, CblasNoTrans, kLinearOut, kLinearIn, 1.f, w.data(), kLinearIn,
                x.data(), 1, 1.f, y.data(), 1);
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["ns_per_element"] =
      benchmark::Counter(double(kLinearIn) * kLinearOut * double(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LinearSgemv)->Unit(benchmark::kMicrosecond);

// oneDNN's inner product (f32, batch 1) on the Linear's shape.
void BM_LinearOneDnn(benchmark::State& state) {
  using tag = dnnl::memory::format_tag;
  using dt = dnnl::memory::data_type;
  dnnl::engine& engine = OneDnnEngine();
  dnnl::stream stream(engine);
  const dnnl::memory::desc src({1, kLinearIn}, dt::f32, tag::nc);
  // Outputs come first, then inputs, which is the same row-per-output order that BM_LinearSgemv
  // passes to cblas_sgemv.
  const dnnl::memory::desc weights({kLinearOut, kLinearIn}, dt::f32, tag::oi);
  const dnnl::memory::desc bias({kLinearOut}, dt::f32, tag::x);
  const dnnl::memory::desc dst({1, kLinearOut}, dt::f32, tag::nc);
  const dnnl::inner_product_forward::primitive_desc pd(
      dnnl::inner_product_forward::desc(dnnl::prop_kind::forward_inference, src, weights, bias, dst), engine);
  std::vector<float> w = Random(size_t(kLinearIn) * kLinearOut, 1, 0.1f);
  std::vector<float> b = Random(kLinearOut, 2, 0.1f);
  std::vector<float> x = Random(kLinearIn, 3, 1.f);
  std::vector<float> y(kLinearOut);
  dnnl::memory src_m(src, engine, x.data()), w_m(weights, engine, w.data()), b_m(bias, engine, b.data()),
      dst_m(dst, engine, y.data());
  dnnl::inner_product_forward ip(pd);
  const std::unordered_map<int, dnnl::memory> args{
      {DNNL_ARG_SRC, src_m}, {DNNL_ARG_WEIGHTS, w_m}, {DNNL_ARG_BIAS, b_m}, {DNNL_ARG_DST, dst_m}};
  for (auto _ : state) {
    ip.execute(stream, args);
    // The output is complete only after the wait, so it belongs inside the timed loop.
    stream.wait();
    benchmark::DoNotOptimize(y.data());
  }
  state.SetLabel(pd.impl_info_str());
  state.counters["ns_per_element"] =
      benchmark::Counter(double(kLinearIn) * kLinearOut * double(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LinearOneDnn)->Unit(benchmark::kMicrosecond);

constexpr int kPlanes = 64;

// Args: activation (0 Sigmoid, 1 ReLU, 2 Clip, 3 PReLU), kernels.
void BM_Activation(benchmark::State& state) {
  const int64_t which = state.range(0);
  const int64_t kernels = state.range(1);
  if (kernels != 0 && !UseKernels(state, kernels)) return;
  std::shared_ptr<obra::OBRALayer> ref, neon;
  switch (which) {
    case 0:
      ref = obra::create_OBRASigmoid();
      neon = obra::create_OBRASigmoidNEON();
      break;
    case 1:
      ref = obra::create_OBRAReLU();
      neon = obra::create_OBRAReLUNEON();
      break;
    case 2:
      ref = obra::create_OBRAClip();
      neon = obra::create_OBRAClipNEON();
      break;
    default: {
      const std::vector<float> slopes = Random(kPlanes, 7, 0.5f);
      // Walks over the addresses of the two pointers, so that the body can fill each one and tell
      // by address which class to create. Both read the same 64 slopes, one per plane.
      for (auto* layer : {&ref, &neon}) {
        *layer = layer == &ref ? obra::create_OBRAPReLU() : obra::create_OBRAPReLUNEON();
        auto* prelu = static_cast<obra::OBRAPReLU*>(layer->get());
        // No LoadParam runs for this layer, so the slope count is set by hand, and before LoadBin,
        // which is handed a stream of exactly that many floats.
        prelu->num_slope_ = kPlanes;
        // Reading uses a stream up, so each layer gets a fresh one over the same slopes.
        std::istringstream in(Bytes(slopes));
        prelu->LoadBin(in);
      }
    }
  }
  ref->type_ = neon->type_ = which == 1 ? "ReLU" : "";
  Direct d;
  const obra::OBRATensorList inputs{Blob(d, kInputs, kPlanes, 8.f)};
  const obra::OBRATensorList outputs{std::make_shared<obra::OBRATensor>()};
  obra::OBRALayer& run = kernels == 0 ? *ref : *neon;
  Measure(
      state, kernels, double(kInputs) * kPlanes,
      [&] { benchmark::DoNotOptimize(run.Forward(d.resource, false, inputs, outputs)); },
      [&] { benchmark::DoNotOptimize(ref->Forward(d.resource, false, inputs, outputs)); });
}
BENCHMARK(BM_Activation)
    ->ArgNames({"activation", "kernels"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);


constexpr int kSide = 64;
constexpr int kChannels = 16;

// Like Blob, but with a height and a seed of the caller's choice, so that two inputs of one layer
// can hold different data.
std::shared_ptr<obra::OBRATensor> Planes(Direct& d, int32_t w, int32_t h, int32_t c, uint32_t seed) {
  auto t = std::make_shared<obra::OBRATensor>();
  t->SetDimension(1, w, h, c);
  const std::vector<float> x = Random(size_t(w) * h * c, seed, 2.f);
  t->SyncFromCustomBuff(d.resource, obra::OBRADATATYPE_FP32, obra::OBRADATATYPE_FP32, x.data());
  return t;
}

// A network over the benchmark's context, so per-resource scratch is made.
std::shared_ptr<obra::OBRANet> Attach(Direct& d, obra::OBRALayer& layer) {
  auto net = std::make_shared<obra::OBRANet>();
  // The context must be in the network, and the network in the layer, before SyncParamToDev, which
  // looks up the resources through them. The network gets a plain pointer to d.context, so d has
  // to outlive it; callers declare d first, which makes it the last to be destroyed.
  net->set_context(&d.context);
  layer.net_ = net;
  layer.SyncParamToDev();
  return net;
}

// Arg: kernels. A weighted sum of 16×64×64 with a 16×1×1 input spread over
// space.
void BM_EltwiseBroadcast(benchmark::State& state) {
  const int64_t kernels = state.range(0);
  if (kernels != 0 && !UseKernels(state, kernels)) return;
  Direct d;
  auto ref = std::make_shared<obra::OBRAEltwise>();
  auto neon = std::make_shared<obra::OBRAEltwiseNEON>();
  // The casts give both pointers one type; a braced list of two different pointer types would not
  // compile in a range-for.
  for (obra::OBRAEltwise* layer : {static_cast<obra::OBRAEltwise*>(ref.get()),
                                   static_cast<obra::OBRAEltwise*>(neon.get())}) {
    // Two inputs and one output with their names, then the operation and two coefficients: the
    // result is 0.5·a − 1·b.
    obra::OBRATokenList tokens{"2", "1", "a", "b", "y", "1", "2", "0.5", "-1"};
    layer->LoadParam(tokens, false);
  }
  // The second input has one value per channel, which the layer has to spread over all 64·64
  // positions of that channel.
  const obra::OBRATensorList inputs{Planes(d, kSide, kSide, kChannels, 1),
                                    Planes(d, 1, 1, kChannels, 2)};
  const obra::OBRATensorList outputs{std::make_shared<obra::OBRATensor>()};
  obra::OBRALayer& run = kernels == 0 ? static_cast<obra::OBRALayer&>(*ref) : *neon;
  Measure(
      state, kernels, double(kSide) * kSide * kChannels,
      [&] { benchmark::DoNotOptimize(run.Forward(d.resource, false, inputs, outputs)); },
      [&] { benchmark::DoNotOptimize(ref->Forward(d.resource, false, inputs, outputs)); });
}
BENCHMARK(BM_EltwiseBroadcast)->ArgNames({"kernels"})->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Args: type (0 max, 1 average), kernel, stride (0: global), kernels.
void BM_Pooling(benchmark::State& state) {
  const int64_t type = state.range(0), k = state.range(1), s = state.range(2);
  const int64_t kernels = state.range(3);
  if (kernels != 0 && !UseKernels(state, kernels)) return;
  Direct d;
  auto ref = std::make_shared<obra::OBRAPooling>();
  auto neon = std::make_shared<obra::OBRAPoolingNEON>();
  for (obra::OBRAPooling* layer : {static_cast<obra::OBRAPooling*>(ref.get()),
                                   static_cast<obra::OBRAPooling*>(neon.get())}) {
    // Stride 0 is this benchmark's own sign for global pooling and is not passed on: s = 0 turns
    // into stride "1" with the last flag "1". For k = 2, s = 2 the values are type, "2", "2", "0",
    // "0", and a 64-wide plane shrinks to 32.
    obra::OBRATokenList tokens{"1", "1", "x", "y", std::to_string(type), std::to_string(k),
                               std::to_string(s == 0 ? 1 : s), "0", s == 0 ? "1" : "0"};
    layer->LoadParam(tokens, false);
  }
  // The returned networks are held in locals until the function ends, so they stay alive through
  // every Forward.
  const auto keep_ref = Attach(d, *ref);
  const auto keep_neon = Attach(d, *neon);
  const obra::OBRATensorList inputs{Planes(d, kSide, kSide, kChannels, 3)};
  const obra::OBRATensorList outputs{std::make_shared<obra::OBRATensor>()};
  obra::OBRALayer& run = kernels == 0 ? static_cast<obra::OBRALayer&>(*ref) : *neon;
  // Elements are input values, 64·64·16 = 65536 for each pooling shape, however small the output
  // is.
  Measure(
      state, kernels, double(kSide) * kSide * kChannels,
      [&] { benchmark::DoNotOptimize(run.Forward(d.resource, false, inputs, outputs)); },
      [&] { benchmark::DoNotOptimize(ref->Forward(d.resource, false, inputs, outputs)); });
}
// Each ArgsProduct call adds to the list: 2·2, 3·1 and global pooling give 6 runs apiece, 18 in
// total.
BENCHMARK(BM_Pooling)
    ->ArgNames({"type", "k", "s", "kernels"})
    ->ArgsProduct({{0, 1}, {2}, {2}, {0, 1, 2}})
    ->ArgsProduct({{0, 1}, {3}, {1}, {0, 1, 2}})
    ->ArgsProduct({{0, 1}, {1}, {0}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

// Arg: kernels. 16×64×64 resized to 128×128 (pixel centres); reports the
// allocations of one call.
void BM_BilinearTwice(benchmark::State& state) {
  const int64_t kernels = state.range(0);
  if (kernels != 0 && !UseKernels(state, kernels)) return;
  Direct d;
  auto ref = std::make_shared<obra::OBRABilinearUpsample>();
  auto neon = std::make_shared<obra::OBRABilinearUpsampleNEON>();
  for (obra::OBRABilinearUpsample* layer : {static_cast<obra::OBRABilinearUpsample*>(ref.get()),
                                            static_cast<obra::OBRABilinearUpsample*>(neon.get())}) {
    layer->type_ = "Bilinearupsampling";
    // With true as LoadParam's second argument the list holds only the layer's values, without
    // counts or blob names.
    obra::OBRATokenList values{"2", "0"};
    layer->LoadParam(values, true);
  }
  const obra::OBRATensorList inputs{Planes(d, kSide, kSide, kChannels, 4)};
  const obra::OBRATensorList outputs{std::make_shared<obra::OBRATensor>()};
  obra::OBRALayer& run = kernels == 0 ? static_cast<obra::OBRALayer&>(*ref) : *neon;
  // An uncounted first call gives the output tensor its buffer, so that the count below shows what
  // a repeated call still allocates.
  run.Forward(d.resource, false, inputs, outputs);
  kivo_bench::SetCountingThisThread(true);
  // The difference around a single call is used, so whatever the counter held before does not
  // matter.
  const int64_t before = kivo_bench::g_allocations.load();
  run.Forward(d.resource, false, inputs, outputs);
  state.counters["allocations_per_call"] = double(kivo_bench::g_allocations.load() - before);
  // Unlike pooling, this counts output values: 128·128·16 = 262144, four times the input.
  Measure(
      state, kernels, 4.0 * kSide * kSide * kChannels,
      [&] { benchmark::DoNotOptimize(run.Forward(d.resource, false, inputs, outputs)); },
      [&] { benchmark::DoNotOptimize(ref->Forward(d.resource, false, inputs, outputs)); });
}
BENCHMARK(BM_BilinearTwice)->ArgNames({"kernels"})->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Arg: kernels. N = 512, D = 256 over one second at 16 kHz (61 frames);
// reports the time per frame.
void BM_Spectrogram(benchmark::State& state) {
  const int64_t kernels = state.range(0);
  if (kernels != 0 && !UseKernels(state, kernels)) return;
  constexpr int kN = 512, kStep = 256, kSamples = 16000;
  // Only whole frames count, and the division rounds down: (16000 − 512) / 256 = 60.5 gives 60,
  // plus the first frame makes 61.
  constexpr int kFrames = (kSamples - kN) / kStep + 1;
  Direct d;
  auto ref = std::make_shared<obra::OBRASpectrogram>();
  auto neon = std::make_shared<obra::OBRASpectrogramNEON>();
  const std::vector<float> window = Random(kN, 5, 1.f);
  for (obra::OBRASpectrogram* layer : {static_cast<obra::OBRASpectrogram*>(ref.get()),
                                       static_cast<obra::OBRASpectrogram*>(neon.get())}) {
    obra::OBRATokenList values{std::to_string(kN), std::to_string(kStep)};
    layer->LoadParam(values, true);
    // Each layer reads the window from its own stream, since LoadBin moves the read position to
    // the end.
    std::istringstream in(Bytes(window));
    layer->LoadBin(in);
  }
  const auto keep_ref = Attach(d, *ref);
  const auto keep_neon = Attach(d, *neon);
  const obra::OBRATensorList inputs{Planes(d, kSamples, 1, 1, 6)};
  const obra::OBRATensorList outputs{std::make_shared<obra::OBRATensor>()};
  obra::OBRALayer& run = kernels == 0 ? static_cast<obra::OBRALayer&>(*ref) : *neon;
  // An element is one frequency bin of one frame: 512 / 2 + 1 = 257 bins over 61 frames, 15677 per
  // call.
  Measure(
      state, kernels, double(kFrames) * (kN / 2 + 1),
      [&] { benchmark::DoNotOptimize(run.Forward(d.resource, false, inputs, outputs)); },
      [&] { benchmark::DoNotOptimize(ref->Forward(d.resource, false, inputs, outputs)); });
  // Seconds per frame, printed with its own prefix (µs).
  state.counters["time_per_frame"] =
      benchmark::Counter(kFrames * double(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Spectrogram)->ArgNames({"kernels"})->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
