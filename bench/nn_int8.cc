// The 8-bit mode's costs: quantise and dequantise throughput in elements per
// ns (the plain scalar walk against the vector form, with the SSE4.1+FMA
// kernels and with their scalar twins), each wrapped 8-bit layer against its
// float32 class (what the added dequantise and quantise passes cost), and
// the 8-bit convolution (plain integer loops) against the reference float
// convolution on 3×3, stride 1, 16 → 16 channels at 64×64, µs per pass; the
// 8-bit LSTM and fully connected layers against their float32 classes (and
// OpenBLAS's sgemv), with the bytes of weights each keeps.
//
// Arg "path": 0 the scalar walk, 1 the vector kernels, 2 their scalar twins.
#include <benchmark/benchmark.h>

#include <cblas.h>

#include <cstdarg>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/int8/obra_int8_layers.h"
#include "nn/int8/obraquantize.h"
#include "nn/int8/obraquantize_kernels.h"
#include "nn/layers/obraconvolution.h"
#include "nn/layers/obra_neon_layers.h"
#include "nn/layers/obralinear.h"
#include "nn/layers/obralstm.h"
#include "nn/runtime/obratensor.h"
#include "support/nn_layer_bench.h"

namespace {

// The peer runs on one thread like our layers: OpenBLAS would otherwise use
// every core and its figures would not compare.
const bool g_one_blas_thread = [] {
  openblas_set_num_threads(1);
  return true;
}();

void NoOpLog(int, const char*, const char*, va_list) {}
const int g_quiet = MORVIK_OBRASetLogFunc(NoOpLog);

using kivo_bench::Bytes;
using kivo_bench::Direct;
using kivo_bench::Random;

std::shared_ptr<obra::OBRATensor> FloatBlob(Direct& d, int32_t w, int32_t h, int32_t c,
                                            uint32_t seed) {
  auto t = std::make_shared<obra::OBRATensor>();
  t->SetDimension(1, w, h, c);
  const std::vector<float> x = Random(size_t(w) * h * c, seed, 1.f);
  t->SyncFromCustomBuff(d.resource, obra::OBRADATATYPE_FP32, obra::OBRADATATYPE_FP32, x.data());
  return t;
}

// An int8 blob holding `source` quantised with `scale`.
std::shared_ptr<obra::OBRATensor> Int8Blob(Direct& d, const obra::OBRATensor& source,
                                           float scale) {
  auto t = std::make_shared<obra::OBRATensor>();
  t->SetDimension(source.n(), source.w(), source.h(), source.c());
  t->GenerateData(d.resource, obra::OBRADATATYPE_INT8, false);
  std::shared_ptr<obra::OBRABuff> src;
  std::shared_ptr<obra::OBRABuff> dst;
  source.GetDataBuff2Read(obra::OBRADATATYPE_FP32, src);
  t->GetDataBuff2Write(obra::OBRADATATYPE_INT8, dst);
  obra::Quantize(*src, *dst, scale);
  return t;
}

bool UseKernels(benchmark::State& state, int64_t path) {
  if (path == 1 && obra::OBRAVectorQuantKernels() == nullptr) {
    state.SkipWithError("no SSE4.1+FMA kernels on this machine");
    return false;
  }
  obra::SetOBRAQuantKernelsForTesting(path == 2 ? &obra::OBRAScalarQuantKernels()
                                                : obra::OBRAVectorQuantKernels());
  return true;
}

void ElementsPerNs(benchmark::State& state, double elements) {
  state.counters["elements_per_ns"] = benchmark::Counter(
      elements * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}

// 64 planes of 257 values: the noise suppressor's spectra.
constexpr int32_t kW = 257, kH = 1, kC = 64;

void BM_Quantize(benchmark::State& state) {
  const int64_t path = state.range(0);
  Direct d;
  auto f = FloatBlob(d, kW, kH, kC, 1);
  auto q = Int8Blob(d, *f, 100.f);
  std::shared_ptr<obra::OBRABuff> src;
  std::shared_ptr<obra::OBRABuff> dst;
  f->GetDataBuff2Read(obra::OBRADATATYPE_FP32, src);
  q->GetDataBuff2Write(obra::OBRADATATYPE_INT8, dst);
  if (path != 0 && !UseKernels(state, path)) return;
  for (auto _ : state) {
    if (path == 0) {
      obra::QuantizeScalar(*src, *dst, 100.f);
    } else {
      obra::QuantizeNEON(*src, *dst, 100.f);
    }
    benchmark::DoNotOptimize(dst->data());
  }
  ElementsPerNs(state, double(kW) * kH * kC);
  obra::SetOBRAQuantKernelsForTesting(nullptr);
}
BENCHMARK(BM_Quantize)->ArgName("path")->Arg(0)->Arg(1)->Arg(2);

void BM_Dequantize(benchmark::State& state) {
  const int64_t path = state.range(0);
  Direct d;
  auto f = FloatBlob(d, kW, kH, kC, 2);
  auto q = Int8Blob(d, *f, 100.f);
  std::shared_ptr<obra::OBRABuff> src;
  std::shared_ptr<obra::OBRABuff> dst;
  q->GetDataBuff2Read(obra::OBRADATATYPE_INT8, src);
  f->GetDataBuff2Write(obra::OBRADATATYPE_FP32, dst);
  if (path != 0 && !UseKernels(state, path)) return;
  for (auto _ : state) {
    if (path == 0) {
      obra::DequantizeScalar(*src, *dst, 100.f);
    } else {
      obra::DequantizeNEON(*src, *dst, 100.f);
    }
    benchmark::DoNotOptimize(dst->data());
  }
  ElementsPerNs(state, double(kW) * kH * kC);
  obra::SetOBRAQuantKernelsForTesting(nullptr);
}
BENCHMARK(BM_Dequantize)->ArgName("path")->Arg(0)->Arg(1)->Arg(2);

// Arg "layer": 0 ReLU, 1 Scale, 2 Eltwise (sum of two), 3 max Pooling 2×2,
// 4 bilinear ×2; arg "int8": the 8-bit class (1) or the float32 one (0).
// Blobs of 32 channels at 32×32.
void BM_WrappedLayer(benchmark::State& state) {
  const int64_t which = state.range(0);
  const bool int8 = state.range(1) != 0;
  Direct d;
  std::shared_ptr<obra::OBRALayer> layer;
  obra::OBRATokenList params;
  switch (which) {
    case 0:
      layer = int8 ? obra::create_OBRAReLUINT8() : std::make_shared<obra::OBRAReLU>();
      layer->type_ = "ReLU";
      break;
    case 1: {
      auto scale = int8 ? std::make_shared<obra::OBRAScaleINT8>() : std::make_shared<obra::OBRAScale>();
      scale->input_channel_cnt_ = 32;
      scale->scale_bias_ = true;
      scale->weight_scales_ = std::make_shared<std::vector<float>>(std::vector<float>{100.f});
      scale->input_scales_ = {100.f};
      std::istringstream in(Bytes(Random(64, 5, 1.f)));
      scale->LoadBin(in);
      layer = scale;
      break;
    }
    case 2:
      layer = int8 ? obra::create_OBRAEltwiseINT8() : std::make_shared<obra::OBRAEltwise>();
      params = {"1", "2", "1", "1"};
      layer->LoadParam(params, true);
      break;
    case 3:
      layer = int8 ? obra::create_OBRAPoolingINT8() : std::make_shared<obra::OBRAPooling>();
      params = {"0", "2", "2", "0", "0"};
      layer->LoadParam(params, true);
      static_cast<obra::OBRAPooling&>(*layer).padding_tensors_[d.resource] =
          std::make_shared<obra::OBRATensor>();
      break;
    default:
      layer = int8 ? obra::create_OBRABilinearUpsampleINT8()
                   : std::make_shared<obra::OBRABilinearUpsample>();
      layer->type_ = "Bilinearupsampling";
      params = {"2", "1"};
      layer->LoadParam(params, true);
      break;
  }
  layer->input_scales_ = {100.f, 100.f};
  layer->output_scales_ = {50.f};
  auto f0 = FloatBlob(d, 32, 32, 32, 7);
  auto f1 = FloatBlob(d, 32, 32, 32, 8);
  obra::OBRATensorList inputs = int8 ? obra::OBRATensorList{Int8Blob(d, *f0, 100.f)}
                                     : obra::OBRATensorList{f0};
  if (which == 2) inputs.push_back(int8 ? Int8Blob(d, *f1, 100.f) : f1);
  obra::OBRATensorList outputs{std::make_shared<obra::OBRATensor>()};
  for (auto _ : state) {
    if (layer->Forward(d.resource, false, inputs, outputs) != 0) {
      state.SkipWithError("forward failed");
      break;
    }
  }
  state.counters["us_per_pass"] = benchmark::Counter(
      double(state.iterations()) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WrappedLayer)
    ->ArgNames({"layer", "int8"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// 3×3, stride 1, pad 1, 16 → 16 channels on a 64×64 plane.
void BM_Convolution(benchmark::State& state) {
  const bool int8 = state.range(0) != 0;
  Direct d;
  std::shared_ptr<obra::OBRAConvolution> conv =
      int8 ? std::make_shared<obra::OBRAConvolutionINT8>() : std::make_shared<obra::OBRAConvolution>();
  conv->type_ = "ConvolutionDilated";
  conv->output_channel_ = 16;
  conv->kernel_w_ = conv->kernel_h_ = 3;
  conv->pad_x_ = conv->pad_y_ = 1;
  conv->has_bias_ = true;
  conv->weight_data_size_ = 16 * 16 * 9;
  conv->weight_scales_ = std::make_shared<std::vector<float>>(std::vector<float>(16, 300.f));
  conv->input_scales_ = {100.f};
  conv->output_scales_ = {20.f};
  std::istringstream in(Bytes(Random(16 * 16 * 9, 11, 0.3f)) + Bytes(Random(16, 12, 0.3f)));
  if (conv->LoadBin(in) != 0 || conv->SyncParamToDev(d.resource) != 0) {
    state.SkipWithError("load failed");
    return;
  }
  auto f = FloatBlob(d, 64, 64, 16, 13);
  obra::OBRATensorList inputs{int8 ? Int8Blob(d, *f, 100.f) : f};
  obra::OBRATensorList outputs{std::make_shared<obra::OBRATensor>()};
  for (auto _ : state) {
    if (conv->Forward(d.resource, false, inputs, outputs) != 0) {
      state.SkipWithError("forward failed");
      break;
    }
  }
  state.counters["us_per_pass"] = benchmark::Counter(
      double(state.iterations()) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Convolution)->ArgName("int8")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One LSTM step (I = 257, H = 256), µs per step. Arg "kind": 0 the float32
// reference, 1 the vectorised float32 class, 2 the 8-bit class (mode 14),
// 3 the vectorised 8-bit class (mode 16), 4 the same with approximate gates.
// Counter "weight_bytes": the matrices the class keeps.
void BM_Int8Lstm(benchmark::State& state) {
  constexpr int kI = 257, kH = 256;
  const int64_t kind = state.range(0);
  Direct d;
  std::shared_ptr<obra::OBRALstm> lstm;
  if (kind == 0) lstm = std::make_shared<obra::OBRALstm>();
  if (kind == 1) lstm = std::make_shared<obra::OBRALstmNEON>();
  if (kind == 2) lstm = std::make_shared<obra::OBRALstmINT8>();
  if (kind >= 3) lstm = std::make_shared<obra::OBRALstmNeonINT8>();
  lstm->input_blob_names_ = {"x"};  // outside a net the dynamic mode keeps its scale
  lstm->num_input_ = kI;
  lstm->num_output_ = kH;
  lstm->approximate_ = kind == 4;
  lstm->dynamic_quantize_ = true;
  lstm->weight_scales_ = std::make_shared<std::vector<float>>(std::vector<float>(2 * kH, 250.f));
  lstm->weight_qat_method_ = "per_channel";
  lstm->input_scales_ = {100.f};
  lstm->output_scales_ = {100.f};
  const size_t count = size_t{4} * (size_t{kH} * kI + size_t{kH} * kH + 2 * kH);
  std::istringstream in(Bytes(Random(count, 21, 0.4f)));
  if (lstm->LoadBin(in) != 0) {
    state.SkipWithError("load failed");
    return;
  }
  auto f = FloatBlob(d, kI, 1, 1, 22);
  obra::OBRATensorList inputs{kind >= 2 ? Int8Blob(d, *f, 100.f) : f};
  obra::OBRATensorList outputs{std::make_shared<obra::OBRATensor>()};
  for (auto _ : state) {
    if (lstm->Forward(d.resource, false, inputs, outputs) != 0) {
      state.SkipWithError("forward failed");
      break;
    }
  }
  size_t bytes = 0;
  for (int k = 0; k < 4; ++k) {
    bytes += (lstm->input_weights_[k].size() + lstm->recurrent_weights_[k].size()) * sizeof(float);
  }
  if (auto* q = dynamic_cast<obra::OBRALstmINT8*>(lstm.get())) {
    for (int k = 0; k < 4; ++k) {
      bytes += q->input_weights_int8_[k].size() + q->recurrent_weights_int8_[k].size();
    }
  }
  state.counters["weight_bytes"] = double(bytes);
  state.counters["us_per_step"] = benchmark::Counter(
      double(state.iterations()) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Int8Lstm)->ArgName("kind")->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

// A 256 × 257 fully connected layer, µs per pass. Arg "kind": 0 the
// vectorised float32 class, 1 OpenBLAS's cblas_sgemv on the same matrix,
// 2 / 3 the 8-bit classes in the dynamic mode (plain / vectorised),
// 4 / 5 the same in the static mode.
void BM_Int8Linear(benchmark::State& state) {
  constexpr int kI = 257, kO = 256;
  const int64_t kind = state.range(0);
  const std::vector<float> w = Random(size_t{kI} * kO, 31, 0.4f);
  const std::vector<float> b = Random(kO, 32, 0.2f);
  if (kind == 1) {
    const std::vector<float> x = Random(kI, 33, 1.f);
    std::vector<float> y(kO);
    for (auto _ : state) {
      y = b;
      cblas_sgemv(CblasRowMajor, CblasNoTrans, kO, kI, 1.f, w.data(), kI, x.data(), 1, 1.f,
                  y.data(), 1);
      benchmark::DoNotOptimize(y.data());
    }
    state.counters["weight_bytes"] = double(w.size() * sizeof(float));
  } else {
    Direct d;
    std::shared_ptr<obra::OBRALinear> fc;
    if (kind == 0) fc = std::make_shared<obra::OBRALinearNEON>();
    if (kind == 2 || kind == 4) fc = std::make_shared<obra::OBRALinearINT8>();
    if (kind == 3 || kind == 5) fc = std::make_shared<obra::OBRALinearNeonINT8>();
    fc->input_blob_names_ = {"x"};
    fc->num_input_ = kI;
    fc->num_output_ = kO;
    fc->dynamic_quantize_ = kind <= 3;
    fc->weight_scales_ = std::make_shared<std::vector<float>>(std::vector<float>(kO, 250.f));
    fc->input_scales_ = {100.f};
    fc->output_scales_ = {20.f};
    std::istringstream in(Bytes(w) + Bytes(b));
    if (fc->LoadBin(in) != 0) {
      state.SkipWithError("load failed");
      return;
    }
    auto f = FloatBlob(d, kI, 1, 1, 33);
    obra::OBRATensorList inputs{kind >= 2 ? Int8Blob(d, *f, 100.f) : f};
    obra::OBRATensorList outputs{std::make_shared<obra::OBRATensor>()};
    for (auto _ : state) {
      if (fc->Forward(d.resource, false, inputs, outputs) != 0) {
        state.SkipWithError("forward failed");
        break;
      }
    }
    const bool int8 = kind >= 2;
    state.counters["weight_bytes"] =
        double(int8 ? size_t{kI} * kO : fc->weights_.size() * sizeof(float));
  }
  state.counters["us_per_pass"] = benchmark::Counter(
      double(state.iterations()) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Int8Linear)->ArgName("kind")->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

}  // namespace
