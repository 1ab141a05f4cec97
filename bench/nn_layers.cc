// The reference recurrent and fully connected layers: µs per LSTM time step
// (257 -> H) and per Linear call, with GFLOP/s, beside OpenBLAS's sgemv on
// the same matrices as the roofline; and the heap allocations of one whole
// inference of a 257 -> 32 -> 257 mask model (expected 0 after the first).
// Pooling, upsampling and the squeeze-and-excitation block in ns per output
// element, and a fused convolution beside its inner layers run one by one.
// The spectrogram per frame of 512 and its bare real FFT beside FFTW's r2c
// and the signal-processing library's real FFT on the same input; the
// correlation (k1 d4 on 64×48×32) and the labelling of a 256×256 mask per
// pass.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <fftw3.h>
#include <json/json.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/fft/dsp_fft.h"
#include "dsp/obra/obra_api.h"
#include "nn/layers/obra_real_fft.h"
#include "nn/layers/obrabilinearupsample.h"
#include "nn/layers/obraccl.h"
#include "nn/layers/obraconvbnscalerelu.h"
#include "nn/layers/obracorrelation.h"
#include "nn/layers/obralinear.h"
#include "nn/layers/obralstm.h"
#include "nn/layers/obranearestupsample.h"
#include "nn/layers/obrapooling.h"
#include "nn/layers/obrasenetblock.h"
#include "nn/layers/obraspectrogram.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obralayerreg.h"
#include "nn/runtime/obranet.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/runtime/obratensor.h"
#include "support/alloc_counter.h"
#include "support/nn_layer_bench.h"
#include "support/temp_path.h"

namespace {

// The peer runs on one thread like our layers: OpenBLAS would otherwise use
// every core and its figures would not compare.
const bool g_one_blas_thread = [] {
  // Runs in a namespace-scope initialiser, so the limit is set before main starts any benchmark;
  // the bool exists to give the initialiser a value.
  openblas_set_num_threads(1);
  return true;
}();

void NoOpLog(int, const char*, const char*, va_list) {}
// Initialised at namespace scope for the same reason as the thread limit: the silent callback is
// installed before main, so no log output lands in a timed loop.
const int g_quiet = MORVIK_OBRASetLogFunc(NoOpLog);

using kivo_bench::Bytes;
using kivo_bench::Direct;
using kivo_bench::Random;

// The fixed seed 3 matters: BM_LstmStepSgemv and BM_LinearSgemv draw their x with the same seed
// and scale, so the layer and the bare product work on the same input values.
std::shared_ptr<obra::OBRATensor> Frame(Direct& d, int32_t width) {
  auto t = std::make_shared<obra::OBRATensor>();
  t->SetDimension(1, width, 1, 1);
  const std::vector<float> x = Random(static_cast<size_t>(width), 3, 1.f);
  t->SyncFromCustomBuff(d.resource, obra::OBRADATATYPE_FP32, obra::OBRADATATYPE_FP32, x.data());
  return t;
}

void SetFlops(benchmark::State& state, double flops_per_call) {
  state.counters["GFLOP/s"] = benchmark::Counter(flops_per_call * 1e-9 * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}

// The mask model text below spells out 257 as well, so a change here has to be made there too, or
// the frame no longer fits the model.
constexpr int kInputs = 257;

void BM_LstmStep(benchmark::State& state) {
  const int h = static_cast<int>(state.range(0));
  Direct d;
  obra::OBRALstm lstm;
  // With false as its second argument LoadParam gets the blob counts and names ahead of the
  // layer's own values; the calls that pass true leave them out. The LSTM takes its output width
  // before its input width, the reverse of the Linear layer.
  obra::OBRATokenList tokens{"1", "1", "x", "y", std::to_string(h), std::to_string(kInputs), "1"};
  lstm.LoadParam(tokens, false);
  std::istringstream in(Bytes(Random(4u * h * kInputs + 4u * h * h + 8u * h, 1, 0.1f)));
  lstm.LoadBin(in);
  const obra::OBRATensorList inputs{Frame(d, kInputs)};
  const obra::OBRATensorList outputs{std::make_shared<obra::OBRATensor>()};
  // One untimed pass keeps first-call work, such as shaping the empty output tensor, out of the
  // measurement.
  lstm.Forward(d.resource, false, inputs, outputs);
  for (auto _ : state) {
    benchmark::DoNotOptimize(lstm.Forward(d.resource, false, inputs, outputs));
  }
  // A multiply and an add per weight: 2 × 4H × (I + H), or 1,050,624 for H = 256. Biases and gate
  // functions are left out, so the figure uses the same count as the sgemv benchmark and the two
  // rates compare directly.
  SetFlops(state, 8.0 * h * (kInputs + h));
}
BENCHMARK(BM_LstmStep)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMicrosecond);

// The matrix-vector products of one LSTM step: 4H x I and 4H x H.
void BM_LstmStepSgemv(benchmark::State& state) {
  const int h = static_cast<int>(state.range(0));
  const std::vector<float> wi = Random(4u * h * kInputs, 1, 0.1f);
  const std::vector<float> wr = Random(4u * h * h, 2, 0.1f);
  const std::vector<float> x = Random(kInputs, 3, 1.f);
  const std::vector<float> hs = Random(static_cast<size_t>(h), 4, 1.f);
  std::vector<float> y(4u * h);
  for (auto _ : state) {
    // Beta 0 overwrites y, which discards the previous iteration's result. The recurrent product
    // then adds to it with beta 1, so the two calls cannot change places.
    cblas_sgemv(CblasRowMajor, CblasNoTrans, 4 * h, kInputs, 1.f, wi.data(), kInputs, x.data(), 1,
                0.f, y.data(), 1);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, 4 * h, h, 1.f, wr.data(), h, hs.data(), 1, 1.f,
                y.data(), 1);
    benchmark::DoNotOptimize(y.data());
  }
  SetFlops(state, 8.0 * h * (kInputs + h));
}
BENCHMARK(BM_LstmStepSgemv)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_Linear(benchmark::State& state) {
  const int in_width = static_cast<int>(state.range(0));
  const int out_width = static_cast<int>(state.range(1));
  Direct d;
  obra::OBRALinear linear;
  obra::OBRATokenList tokens{"1", "1", "x", "y", std::to_string(in_width),
                             std::to_string(out_width)};
  linear.LoadParam(tokens, false);
  // The weights and then one bias per output come from a single run of floats: 257 × 129 + 129 =
  // 33,282 for the first argument pair.
  std::istringstream in(Bytes(Random(size_t(in_width) * out_width + out_width, 1, 0.1f)));
  linear.LoadBin(in);
  const obra::OBRATensorList inputs{Frame(d, in_width)};
  const obra::OBRATensorList outputs{std::make_shared<obra::OBRATensor>()};
  for (auto _ : state) {
    benchmark::DoNotOptimize(linear.Forward(d.resource, false, inputs, outputs));
  }
  // Two operations per weight, with the bias additions uncounted: 66,306 for 257 → 129.
  // BM_LinearSgemv uses the same formula.
  SetFlops(state, 2.0 * in_width * out_width);
}
BENCHMARK(BM_Linear)->Args({257, 129})->Args({256, 257})->Unit(benchmark::kMicrosecond);

void BM_LinearSgemv(benchmark::State& state) {
  const int in_width = static_cast<int>(state.range(0));
  const int out_width = static_cast<int>(state.range(1));
  const std::vector<float> w = Random(size_t(in_width) * out_width, 1, 0.1f);
  const std::vector<float> bias = Random(static_cast<size_t>(out_width), 2, 0.1f);
  const std::vector<float> x = Random(static_cast<size_t>(in_width), 3, 1.f);
  std::vector<float> y(static_cast<size_t>(out_width));
  for (auto _ : state) {
    // With beta 1 sgemv adds into y, so y has to start from the bias again on each iteration or
    // the results would pile up. The copy is timed on purpose of comparison, as the layer adds a
    // bias too; the sizes match, so it does not reallocate.
    y = bias;
    cblas_sgemv(CblasRowMajor, CblasNoTrans, out_width, in_width, 1.f, w.data(), in_width,
                x.data(), 1, 1.f, y.data(), 1);
    benchmark::DoNotOptimize(y.data());
  }
  SetFlops(state, 2.0 * in_width * out_width);
}
BENCHMARK(BM_LinearSgemv)->Args({257, 129})->Args({256, 257})->Unit(benchmark::kMicrosecond);

// One inference of Input -> LSTM 257->32 -> Linear 32->257 -> Sigmoid through
// the network, with the heap allocations it makes.
void BM_MaskModelInference(benchmark::State& state) {
  const std::string made = kivo_bench::MakeTempDir("kivo_nn_bench_");
  // Points into `made`, which therefore has to stay alive and unchanged until rmdir. An empty
  // string means the folder was not created.
  const char* dir = made.empty() ? nullptr : made.c_str();
  if (dir == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string param = std::string(dir) + "/mask.param";
  const std::string bin = std::string(dir) + "/mask.bin";
  // The pair "32 257" reads differently on the two lines: the LSTM gives 32 outputs from 257
  // inputs, the Linear layer takes 32 inputs to 257 outputs. The stream is a temporary, so the
  // file is flushed and closed at the end of this statement, before Initialize opens it.
  std::ofstream(param) << "4 4\nInput input 0 1 data\nLSTM lstm 1 1 data hidden 32 257 1\n"
                          "Linear fc 1 1 hidden fc 32 257\nSigmoid mask 1 1 fc mask\n";
  // Weights follow in layer order without separators: 32,896 + 4,096 + 256 floats for the LSTM,
  // then 8,224 + 257 for the Linear layer, 45,729 in all. Changing a width in the text above means
  // changing this sum.
  std::ofstream(bin, std::ios::binary)
      << Bytes(Random(4u * 32 * 257 + 4u * 32 * 32 + 8u * 32 + 32u * 257 + 257, 5, 0.1f));
  // Declared before the net and so destroyed after it, which keeps the context alive for as long
  // as this function's net may point to it.
  Direct d;
  obra::OBRALayerMapInit();
  auto net = std::make_shared<obra::OBRANet>();
  net->set_context(&d.context);
  const int ret =
      net->Initialize(param, bin, true, {"data"}, {"mask"}, nullptr,
                      obra::OBRALayerRegistry::ShareRegistry()->GetLayerCreatorMap(0));
  // The files go before ret is checked, so a failed load leaves nothing behind. Both must be
  // unlinked before rmdir, which removes only an empty folder.
  unlink(param.c_str());
  unlink(bin.c_str());
  rmdir(dir);
  if (ret != 0) {
    state.SkipWithError("model did not load");
    return;
  }
  obra::OBRATensorList* tensors = nullptr;
  // Yields the list of tensors the resource holds for this net, indexed by the numbers in the blob
  // table. The input frame is stored once under "data" and reused by all passes; at() throws if
  // the name is unknown.
  d.resource->GetTensorMap4Net(net.get(), &tensors);
  (*tensors)[static_cast<size_t>(net->blob_table().at("data"))] = Frame(d, kInputs);
  const std::vector<std::string> inputs{"data"};
  const std::string output = "mask";
  net->Forward(d.resource, false, inputs, output, *tensors);  // first pass sets up
  // Read after the first pass and after the name strings above are built, so their allocations
  // stay out of the difference. 2,000 allocations over 1,000 iterations would show as 2.
  const int64_t before = kivo_bench::g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(net->Forward(d.resource, false, inputs, output, *tensors));
  }
  state.counters["allocs_per_inference"] =
      static_cast<double>(kivo_bench::g_allocations.load() - before) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_MaskModelInference)->Unit(benchmark::kMicrosecond);

// A resource whose network context lets layers make their per-resource
// scratch tensors, as a loaded model's layers do.
struct Attached {
  // Must stay ahead of net: members are built in order and destroyed in reverse, so the context
  // whose address the net receives exists before it and outlasts it.
  Direct d;
  std::shared_ptr<obra::OBRANet> net = std::make_shared<obra::OBRANet>();
  Attached() { net->set_context(&d.context); }
  // Delegates first, so the net already has its context when the layer is attached.
  explicit Attached(obra::OBRALayer& layer) : Attached() { Attach(layer); }
  // Call this after LoadParam and LoadBin, once the layer knows its sizes and weights. net_ is set
  // before SyncParamToDev because that call is given no resource here and depends on the network
  // context.
  void Attach(obra::OBRALayer& layer) {
    layer.net_ = net;
    layer.SyncParamToDev();
  }
  // Takes channels, height, width, while SetDimension wants batch, width, height, channels.
  // Swapping h and w goes unnoticed on the square planes used below.
  std::shared_ptr<obra::OBRATensor> Planes(int32_t c, int32_t h, int32_t w, uint32_t seed) {
    auto t = std::make_shared<obra::OBRATensor>();
    t->SetDimension(1, w, h, c);
    const std::vector<float> x = Random(static_cast<size_t>(c) * h * w, seed, 1.f);
    t->SyncFromCustomBuff(d.resource, obra::OBRADATATYPE_FP32, obra::OBRADATATYPE_FP32, x.data());
    return t;
  }
};

// Runs `layer` on `input` until the benchmark ends and reports ns per
// element of its output.
void RunPerOutputElement(benchmark::State& state, obra::OBRALayer& layer, Attached& a,
                         const std::shared_ptr<obra::OBRATensor>& input) {
  const obra::OBRATensorList inputs{input};
  const obra::OBRATensorList outputs{std::make_shared<obra::OBRATensor>()};
  // This untimed pass both tests that the layer accepts the input and shapes the output, whose
  // dimensions are read after the loop.
  if (layer.Forward(a.d.resource, false, inputs, outputs) != 0) {
    state.SkipWithError("layer refused the input");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(layer.Forward(a.d.resource, false, inputs, outputs));
  }
  // Counting output rather than input elements makes the figure depend on the layer: 2×2 pooling
  // with stride 2 turns 16×64×64 into 16×32×32 = 16,384 elements. With the rate inverted, the 1e-9
  // factor turns seconds into nanoseconds, so a pass of 8.192 µs reads as 0.5.
  const obra::OBRATensor& out = *outputs[0];
  const double elements = static_cast<double>(out.n()) * out.c() * out.h() * out.w();
  state.counters["ns_per_out"] =
      benchmark::Counter(elements * 1e-9 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Pooling of 16x64x64: args type (0 max, 1 average), kernel, stride, pad,
// global.
void BM_Pooling(benchmark::State& state) {
  Attached a;
  obra::OBRAPooling pool;
  obra::OBRATokenList tokens;
  // The benchmark arguments become the layer's tokens in the same order, so the ArgNames order
  // below is also the order LoadParam expects.
  for (int i = 0; i < 5; ++i) tokens.push_back(std::to_string(state.range(i)));
  pool.LoadParam(tokens, true);
  a.Attach(pool);
  RunPerOutputElement(state, pool, a, a.Planes(16, 64, 64, 1));
}
// The last two rows pool globally and pass kernel 0. They leave one value per channel, so each of
// the 16 outputs carries the cost of reading 4,096 inputs and its figure is far larger than in the
// other rows.
BENCHMARK(BM_Pooling)
    ->ArgNames({"type", "k", "s", "p", "global"})
    ->Args({0, 2, 2, 0, 0})
    ->Args({1, 2, 2, 0, 0})
    ->Args({0, 3, 1, 1, 0})
    ->Args({1, 3, 1, 1, 0})
    ->Args({0, 0, 1, 0, 1})
    ->Args({1, 0, 1, 0, 1});

// x2 upsampling of 16x64x64: nearest, bilinear with aligned corners and
// with centred pixels.
void BM_Upsample(benchmark::State& state) {
  Attached a;
  std::unique_ptr<obra::OBRALayer> layer;
  if (state.range(0) == 0) {
    layer = std::make_unique<obra::OBRANearestUpsample>();
    obra::OBRATokenList tokens{"2"};
    layer->LoadParam(tokens, true);
  } else {
    layer = std::make_unique<obra::OBRABilinearUpsample>();
    // The layer is built directly rather than by a net, so its type name has to be filled in by
    // hand, here before LoadParam.
    layer->type_ = "Bilinearupsampling";
    // Argument 1 gives the token "1" for aligned corners, argument 2 gives "0" for centred pixels.
    obra::OBRATokenList tokens{"2", state.range(0) == 1 ? "1" : "0"};
    layer->LoadParam(tokens, true);
  }
  // The layer is not attached to the net; `a` only supplies the resource and the input. The output
  // has 16×128×128 = 262,144 elements.
  RunPerOutputElement(state, *layer, a, a.Planes(16, 64, 64, 2));
}
BENCHMARK(BM_Upsample)->ArgName("nearest0_aligned1_centred2")->Arg(0)->Arg(1)->Arg(2);

// A squeeze-and-excitation block (16 -> 4 -> 16) on 16x32x32.
void BM_SENetBlock(benchmark::State& state) {
  Attached a;
  obra::OBRASENetBlock block;
  Json::Value layer;
  // Has to be a reference: the settings below are written through p into `layer`, which is what
  // LoadParamJson receives. A copy would leave layer_param empty.
  Json::Value& p = layer["layer_param"];
  p["pooling_type"] = 1;
  p["kernel_size"] = 0;
  p["stride"] = 1;
  p["pad"] = 0;
  p["global_pooling"] = 1;
  p["w_dim"] = 0;
  p["h_dim"] = 1;
  p["c_dim"] = 2;
  // The first pair of widths squeezes 16 channels to 4 and the M_ pair expands them again, so
  // num_output has to equal M_num_input, and M_num_output the channel count of the input.
  p["num_input"] = 16;
  p["num_output"] = 4;
  p["M_num_input"] = 4;
  p["M_num_output"] = 16;
  p["slope"] = 0.0;
  p["op_type"] = 0;
  p["num_coeffs"] = 0;
  block.LoadParamJson(layer, true);
  // Weights and biases of the two inner products in turn: 64 + 4 + 64 + 16 = 148 floats.
  std::istringstream in(Bytes(Random(16 * 4 + 4 + 4 * 16 + 16, 3, 0.5f)));
  block.LoadBin(in);
  a.Attach(block);
  RunPerOutputElement(state, block, a, a.Planes(16, 32, 32, 4));
}
BENCHMARK(BM_SENetBlock);

// conv 3x3 pad 1 (16 -> 16, bias) + batch norm + scale + ReLU on 16x32x32:
// the fused layer (arg 1) beside the same four layers run one by one (0).
void BM_ConvBnScaleReLU(benchmark::State& state) {
  Attached a;
  // Four marker bytes precede the weights in this record, ahead of 2,304 weights and 16 biases.
  // The batch norm and scale records start directly with their values.
  const std::string conv_record =
      "TAG!" + Bytes(Random(16 * 16 * 9, 5, 0.2f)) + Bytes(Random(16, 6, 0.1f));
  // A constant positive variance, since batch norm takes its square root and Random also yields
  // negative values.
  std::vector<float> variance(16, 0.5f);
  const std::string bn_record = Bytes(Random(16, 7, 0.1f)) + Bytes(variance);
  const std::string scale_record = Bytes(Random(16, 8, 1.f)) + Bytes(Random(16, 9, 0.1f));
  // The last token is the weight count, 16 × 16 × 3 × 3 = 2304, and has to agree with the channels
  // and kernel as well as with conv_record.
  const obra::OBRATokenList conv_values{"16", "3", "1", "1", "1", "1", "2304"};
  // Keeps the order the layers need: parameters first, since they give the sizes by which the
  // record is read, then weights, then attaching. Tokens come by value, so LoadParam works on its
  // own copy and conv_values can be used again.
  auto load = [&a](obra::OBRALayer& layer, obra::OBRATokenList tokens, const std::string& record) {
    layer.LoadParam(tokens, true);
    std::istringstream in(record);
    layer.LoadBin(in);
    a.Attach(layer);
  };
  const std::shared_ptr<obra::OBRATensor> input = a.Planes(16, 32, 32, 10);
  if (state.range(0) == 1) {
    obra::OBRAConvBnScaleReLU fused;
    fused.type_ = "ConvTorchBnScaleRelu";
    obra::OBRATokenList tokens = conv_values;
    // These are the tokens of the batch norm {16, 0}, the scale {16, 1} and the ReLU {0} strung
    // together, just as the weight record joins the three separate ones. Both variants thus run
    // the same parameters and weights, and a change to one side must be made on the other.
    tokens.insert(tokens.end(), {"16", "0", "16", "1", "0"});
    load(fused, tokens, conv_record + bn_record + scale_record);
    RunPerOutputElement(state, fused, a, input);
    return;
  }
  obra::OBRAConvolution conv;
  conv.type_ = "Convolution";
  obra::OBRATorchBn bn;
  obra::OBRAScale scale;
  obra::OBRAReLU relu;
  relu.type_ = "ReLU";
  load(conv, conv_values, conv_record);
  load(bn, {"16", "0"}, bn_record);
  load(scale, {"16", "1"}, scale_record);
  load(relu, {"0"}, "");
  // Five lists for four layers: blobs[0] holds the input, and layer i reads blobs[i] and writes
  // blobs[i + 1], so the ReLU's result ends up in blobs[4].
  std::vector<obra::OBRATensorList> blobs{{input}};
  for (int i = 0; i < 4; ++i) blobs.push_back({std::make_shared<obra::OBRATensor>()});
  obra::OBRALayer* chain[] = {&conv, &bn, &scale, &relu};
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) {
      benchmark::DoNotOptimize(chain[i]->Forward(a.d.resource, false, blobs[size_t(i)],
                                                 blobs[size_t(i) + 1]));
    }
  }
  // Counts the final 16×32×32 output alone, not the three intermediate ones. The padded 3×3
  // convolution keeps the plane size, so this is the same divisor that the fused run reads from
  // its output tensor.
  state.counters["ns_per_out"] = benchmark::Counter(
      16.0 * 32 * 32 * 1e-9 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ConvBnScaleReLU)->ArgName("fused")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);


// Seconds per item (shown as µs) from the items of every iteration.
void PerItem(benchmark::State& state, const char* name, double items_per_iteration) {
  // Rate and invert together give time divided by items: 8 frames in a pass of 80 µs show as 10
  // µs. Unlike ns_per_out there is no scale factor, so the value is in seconds and the library
  // prints the prefix.
  state.counters[name] = benchmark::Counter(items_per_iteration * static_cast<double>(state.iterations()),
                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

constexpr int kFftSize = 512;

// Spectrogram of 8 frames of 512 (hop 128) under a Hann window, per frame.
void BM_SpectrogramFrame(benchmark::State& state) {
  constexpr int frames = 8;
  constexpr int hop = 128;
  // The shortest signal that holds 8 full frames: 512 + 7 × 128 = 1,408 samples. per_frame divides
  // by the same `frames`, so the two have to change together.
  constexpr int width = kFftSize + (frames - 1) * hop;
  obra::OBRASpectrogram layer;
  obra::OBRATokenList tokens{"1", "1", "x", "y", std::to_string(kFftSize), std::to_string(hop)};
  layer.LoadParam(tokens, false);
  std::vector<float> window(kFftSize);
  // Divides by the size, not the size minus one, which gives the periodic window: 0 at k = 0, 1 at
  // k = 256, and the next zero would fall at k = 512, just past the end.
  for (int k = 0; k < kFftSize; ++k) window[k] = 0.5f - 0.5f * std::cos(6.2831853f * k / kFftSize);
  std::istringstream in(Bytes(window));
  layer.LoadBin(in);
  // Built after the window is loaded, because this constructor attaches the layer at once.
  Attached a(layer);
  const obra::OBRATensorList inputs{Frame(a.d, width)};
  const obra::OBRATensorList outputs{std::make_shared<obra::OBRATensor>()};
  if (layer.Forward(a.d.resource, false, inputs, outputs) != 0) {
    state.SkipWithError("spectrogram failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(layer.Forward(a.d.resource, false, inputs, outputs));
  }
  PerItem(state, "per_frame", frames);
}
BENCHMARK(BM_SpectrogramFrame)->Unit(benchmark::kMicrosecond);

// The bare real FFT of 512 the spectrogram runs per frame.
void BM_RealFft512(benchmark::State& state) {
  obra::kft_t* plan = obra::kiss_fft_init(kFftSize);
  const std::vector<float> x = Random(kFftSize, 7, 1.f);
  // A real transform of 512 points has 512 independent numbers: two real bins, DC and Nyquist, and
  // 255 complex ones. The FFTW and signal-processing buffers below have room for all 257 complex
  // bins instead, 514 floats.
  std::vector<float> out(kFftSize);
  for (auto _ : state) {
    obra::kiss_fft2(plan, x.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  obra::kiss_fft_uninit(plan);
}
BENCHMARK(BM_RealFft512)->Unit(benchmark::kMicrosecond);

// FFTW's single-precision r2c of the same input (measured plan).
void BM_FftwR2c512(benchmark::State& state) {
  // FFTW's allocator gives the alignment its SIMD code wants; such memory has to go back through
  // fftwf_free.
  float* in = fftwf_alloc_real(kFftSize);
  fftwf_complex* spectrum = fftwf_alloc_complex(kFftSize / 2 + 1);
  // FFTW_MEASURE times trial transforms and overwrites both arrays, so the input is copied in only
  // after planning. The later runs leave it intact, as an out-of-place r2c transform preserves its
  // input by default.
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(kFftSize, in, spectrum, FFTW_MEASURE);
  const std::vector<float> x = Random(kFftSize, 7, 1.f);
  std::copy(x.begin(), x.end(), in);
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(spectrum);
  }
  fftwf_destroy_plan(plan);
  fftwf_free(spectrum);
  fftwf_free(in);
}
BENCHMARK(BM_FftwR2c512)->Unit(benchmark::kMicrosecond);

// The signal-processing library's real FFT of the same input.
void BM_DspRealFft512(benchmark::State& state) {
  ne10_fft_r2c_plan_float32_t* plan = MORVIK_dsp_fft_open(kFftSize);
  const std::vector<float> x = Random(kFftSize, 7, 1.f);
  std::vector<float> out(kFftSize + 2);
  for (auto _ : state) {
    MORVIK_dsp_fft_forward(plan, x.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  MORVIK_dsp_fft_close(plan);
}
BENCHMARK(BM_DspRealFft512)->Unit(benchmark::kMicrosecond);

// Correlation k1 d4 (81 displacement channels, pad 4 keeps the 64×48 size)
// of two 32-channel maps, per pass.
void BM_Correlation(benchmark::State& state) {
  obra::OBRACorrelation layer;
  // Two inputs, a and b, and one output, y, come before the layer's values. A displacement of 4
  // either way gives (2 × 4 + 1)² = 81 output channels.
  obra::OBRATokenList tokens{"2", "1", "a", "b", "y", "1", "1", "4", "4", "1", "1"};
  layer.LoadParam(tokens, false);
  Attached a(layer);
  // The seed is a parameter so that the two maps differ; the width is 64 and the height 48.
  auto map = [&](uint32_t seed) {
    auto t = std::make_shared<obra::OBRATensor>();
    t->SetDimension(1, 64, 48, 32);
    const std::vector<float> v = Random(64u * 48u * 32u, seed, 1.f);
    t->SyncFromCustomBuff(a.d.resource, obra::OBRADATATYPE_FP32, obra::OBRADATATYPE_FP32, v.data());
    return t;
  };
  const obra::OBRATensorList inputs{map(1), map(2)};
  const obra::OBRATensorList outputs{std::make_shared<obra::OBRATensor>()};
  if (layer.Forward(a.d.resource, false, inputs, outputs) != 0) {
    state.SkipWithError("correlation failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(layer.Forward(a.d.resource, false, inputs, outputs));
  }
}
BENCHMARK(BM_Correlation)->Unit(benchmark::kMicrosecond);

// Labelling of a 256×256 mask of random blobs (about half foreground), per
// pass.
void BM_Labeling256(benchmark::State& state) {
  Direct d;
  obra::OBRAConnectComponentsLabeling layer;
  auto mask = std::make_shared<obra::OBRATensor>();
  mask->SetDimension(1, 256, 256, 1);
  std::vector<float> v = Random(256u * 256u, 9, 1.f);
  // Makes the mask strictly 0 or 1; a value of exactly 0 counts as background.
  for (float& x : v) x = x > 0.f ? 1.f : 0.f;
  mask->SyncFromCustomBuff(d.resource, obra::OBRADATATYPE_FP32, obra::OBRADATATYPE_FP32, v.data());
  const obra::OBRATensorList inputs{mask};
  const obra::OBRATensorList outputs{std::make_shared<obra::OBRATensor>()};
  // The only call in this file that passes true as the second argument; it comes before the
  // ordinary pass, whose status is the one checked. Both stay outside the timed loop.
  layer.Forward(d.resource, true, inputs, outputs);
  if (layer.Forward(d.resource, false, inputs, outputs) != 0) {
    state.SkipWithError("labelling failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(layer.Forward(d.resource, false, inputs, outputs));
  }
}
BENCHMARK(BM_Labeling256)->Unit(benchmark::kMicrosecond);

}  // namespace
