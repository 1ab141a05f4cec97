// The reference convolution (explicit fmaf, loop nest as written) in GFLOP/s
// on four shapes, each beside im2col plus OpenBLAS's cblas_sgemm on the same
// shape as the side-by-side figure; the deconvolution's cost per pass; and
// the heap allocations of a steady pass of each (expected 0 after the first).
// The vectorised convolution rows: 1x1 direct against SGEMM against
// cblas_sgemm on the same O x (H·W) x C product, the depthwise kernels
// against the reference layer, ns per element of the vectorised Scale,
// TorchBn and Fma, the transformed kernel's size, and each row on both
// kernel builds (build 0: the machine's vector set, 1: the scalar twin).
// The direct k x k kernels in GFLOP/s on typical shapes, and the Winograd
// 3x3 path against the direct 3x3 kernel against im2col plus cblas_sgemm
// for C = O in {16, 32, 64} at 64x64 and 128x128, with its scratch bytes.
// The vectorised convolution on the four shapes beside oneDNN's direct
// convolution (f32, NCHW in and out, one thread).
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <omp.h>

#include <oneapi/dnnl/dnnl.hpp>
#include <unordered_map>

#include <cstdarg>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/layers/obraconvolution.h"
#include "nn/layers/obradeconvolution.h"
#include "nn/neon/obra_neon_kernels.h"
#include "nn/neon/obraconv_winograd.h"
#include "nn/neon/obraconvolution_neon.h"
#include "nn/neon/obrafma_neon.h"
#include "nn/neon/obrascale_neon.h"
#include "nn/neon/obratorchbn_neon.h"
#include "nn/runtime/obradevinfo.h"
#include "nn/runtime/obralayer.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/runtime/obratensor.h"
#include "support/alloc_counter.h"

namespace {

void NoOpLog(int, const char*, const char*, va_list) {}
const int g_quiet = MORVIK_OBRASetLogFunc(NoOpLog);

std::vector<float> Random(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<float> out(count);
  for (auto& v : out) v = dist(rng);
  return out;
}

std::string Bytes(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

struct Shape {
  int C, O, k, stride, dilate, group, pad, H, W;
  int Extent(int padded) const {
    return dilate > 1 ? (padded - (k - 1) * dilate) / stride : (padded - k) / stride + 1;
  }
  int OH() const { return Extent(H + 2 * pad); }
  int OW() const { return Extent(W + 2 * pad); }
  int Cg() const { return C / group; }
  double Flops() const { return 2.0 * O * OH() * OW() * Cg() * k * k; }
  size_t WeightCount() const { return size_t(O) * Cg() * k * k; }
};

// The benchmark shapes, by index.
const Shape kShapes[] = {
    {16, 16, 3, 1, 1, 1, 1, 64, 64},   // 3x3 s1 C=O=16 at 64x64
    {64, 64, 1, 1, 1, 1, 0, 32, 32},   // 1x1 C=O=64 at 32x32
    {32, 32, 3, 1, 1, 32, 1, 64, 64},  // depthwise 3x3
    {16, 16, 3, 1, 2, 1, 2, 64, 64},   // dilated 3x3
};
const char* kShapeNames[] = {"3x3_s1_c16_64x64", "1x1_c64_32x32", "dw3x3_c32_64x64",
                             "dil2_3x3_c16_64x64"};

// One direct-mode resource.
struct Direct {
  std::shared_ptr<obra::OBRARTResourceMgr> manager = obra::CreateOBRARTResourceMgr(nullptr);
  std::shared_ptr<obra::OBRARTResource> resource;
  Direct() {
    manager->GenerateRTResource4ThreadList({});
    resource = manager->resources().begin()->second;
  }
  std::shared_ptr<obra::OBRATensor> Input(int c, int h, int w) {
    auto t = std::make_shared<obra::OBRATensor>();
    t->SetDimension(1, w, h, c);
    const std::vector<float> x = Random(size_t(c) * h * w, 3);
    t->SyncFromCustomBuff(resource, obra::OBRADATATYPE_FP32, obra::OBRADATATYPE_FP32, x.data());
    return t;
  }
};

// Loads `conv` for shape `s` (seeded weights and bias) with `d`'s padding
// tensor; false when a step fails.
bool LoadConv(obra::OBRAConvolution& conv, const Shape& s, Direct& d) {
  conv.type_ = "ConvolutionDilated";
  obra::OBRATokenList tokens = {"1", "1", "x", "y", std::to_string(s.O), std::to_string(s.k),
                                std::to_string(s.stride), std::to_string(s.pad), "1",
                                std::to_string(s.group), std::to_string(s.dilate),
                                std::to_string(s.WeightCount())};
  if (conv.LoadParam(tokens, false) != 0) return false;
  std::istringstream in(Bytes(Random(s.WeightCount(), 1)) + Bytes(Random(size_t(s.O), 2)));
  return conv.LoadBin(in) == 0 && conv.SyncParamToDev(d.resource) == 0;
}

void SetFlops(benchmark::State& state, double flops_per_call) {
  state.counters["GFLOP/s"] = benchmark::Counter(flops_per_call * 1e-9 * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}

// Heap allocations of one more pass, after the timed ones.
template <typename F>
void CountAllocations(benchmark::State& state, F pass) {
  const int64_t before = kivo_bench::g_allocations.load();
  pass();
  state.counters["allocs_per_pass"] =
      static_cast<double>(kivo_bench::g_allocations.load() - before);
}

// Loads `conv` for `s`, then times its Forward on a seeded input.
void TimeConvolution(benchmark::State& state, obra::OBRAConvolution& conv, const Shape& s) {
  Direct d;
  if (!LoadConv(conv, s, d)) {
    state.SkipWithError("load failed");
    return;
  }
  auto input = d.Input(s.C, s.H, s.W);
  auto output = std::make_shared<obra::OBRATensor>();
  const obra::OBRATensorList inputs{input}, outputs{output};
  for (auto _ : state) {
    if (conv.Forward(d.resource, false, inputs, outputs) != 0) {
      state.SkipWithError("forward failed");
      return;
    }
  }
  SetFlops(state, s.Flops());
  CountAllocations(state, [&] { conv.Forward(d.resource, false, inputs, outputs); });
}

void BM_ReferenceConvolution(benchmark::State& state) {
  state.SetLabel(kShapeNames[state.range(0)]);
  obra::OBRAConvolution conv;
  TimeConvolution(state, conv, kShapes[state.range(0)]);
}
BENCHMARK(BM_ReferenceConvolution)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// y = the convolution of x by w for shape `s` (no bias): im2col (one
// column matrix per group into `col`) and one cblas_sgemm per group.
void Im2colSgemm(const Shape& s, const std::vector<float>& x, const std::vector<float>& w,
                 std::vector<float>& col, std::vector<float>& y) {
  const int oh = s.OH(), ow = s.OW(), cg = s.Cg(), og = s.O / s.group;
  const int kk = cg * s.k * s.k, n = oh * ow;
  col.resize(size_t(kk) * n);
  y.resize(size_t(s.O) * n);
  for (int g = 0; g < s.group; ++g) {
    for (int i = 0; i < cg; ++i) {
      const float* plane = x.data() + size_t(g * cg + i) * s.H * s.W;
      for (int ky = 0; ky < s.k; ++ky) {
        for (int kx = 0; kx < s.k; ++kx) {
          float* row = col.data() + size_t((i * s.k + ky) * s.k + kx) * n;
          for (int oy = 0; oy < oh; ++oy) {
            const int iy = oy * s.stride + ky * s.dilate - s.pad;
            for (int ox = 0; ox < ow; ++ox) {
              const int ix = ox * s.stride + kx * s.dilate - s.pad;
              row[oy * ow + ox] =
                  iy >= 0 && iy < s.H && ix >= 0 && ix < s.W ? plane[iy * s.W + ix] : 0.f;
            }
          }
        }
      }
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, og, n, kk, 1.f,
                w.data() + size_t(g) * og * kk, kk, col.data(), n, 0.f,
                y.data() + size_t(g) * og * n, n);
  }
}

// The same shape by im2col plus cblas_sgemm on a single OpenBLAS thread.
void TimeIm2colSgemm(benchmark::State& state, const Shape& s) {
  openblas_set_num_threads(1);
  const std::vector<float> x = Random(size_t(s.C) * s.H * s.W, 3);
  const std::vector<float> w = Random(s.WeightCount(), 1);
  std::vector<float> col, y;
  for (auto _ : state) {
    Im2colSgemm(s, x, w, col, y);
    benchmark::DoNotOptimize(y.data());
  }
  SetFlops(state, s.Flops());
}

void BM_Im2colSgemm(benchmark::State& state) {
  state.SetLabel(kShapeNames[state.range(0)]);
  TimeIm2colSgemm(state, kShapes[state.range(0)]);
}
BENCHMARK(BM_Im2colSgemm)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The vectorised layer on the four shapes (the machine's kernel set).
void BM_NeonConvolution(benchmark::State& state) {
  state.SetLabel(kShapeNames[state.range(0)]);
  obra::OBRAConvolutionNEON conv;
  TimeConvolution(state, conv, kShapes[state.range(0)]);
}
BENCHMARK(BM_NeonConvolution)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// oneDNN's convolution on the same shape: NCHW source and destination as our
// layers keep them, weights in the layout oneDNN picks (reordered once,
// outside the timing), one OpenMP thread.
void BM_ConvOneDnn(benchmark::State& state) {
  using tag = dnnl::memory::format_tag;
  using dt = dnnl::memory::data_type;
  const Shape& s = kShapes[state.range(0)];
  state.SetLabel(kShapeNames[state.range(0)]);
  omp_set_num_threads(1);
  dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  dnnl::stream stream(engine);
  const dnnl::memory::dims src_dims{1, s.C, s.H, s.W};
  const dnnl::memory::dims dst_dims{1, s.O, s.OH(), s.OW()};
  const dnnl::memory::dims w_dims = s.group > 1 ? dnnl::memory::dims{s.group, s.O / s.group, s.Cg(), s.k, s.k}
                                                : dnnl::memory::dims{s.O, s.C, s.k, s.k};
  const dnnl::memory::desc src(src_dims, dt::f32, tag::nchw);
  const dnnl::memory::desc dst(dst_dims, dt::f32, tag::nchw);
  const dnnl::memory::desc bias({s.O}, dt::f32, tag::x);
  const dnnl::memory::desc w_any(w_dims, dt::f32, tag::any);
  const dnnl::memory::desc w_plain(w_dims, dt::f32, s.group > 1 ? tag::goihw : tag::oihw);
  // oneDNN counts dilation from 0 (no gap); ours from 1.
  const dnnl::memory::dims dilation{s.dilate - 1, s.dilate - 1};
  // Our dilated shape keeps one output fewer where the usual rule would add
  // it: the right padding is trimmed to give the same output size.
  const int pad_r_h = (s.OH() - 1) * s.stride + (s.k - 1) * s.dilate + 1 - s.H - s.pad;
  const int pad_r_w = (s.OW() - 1) * s.stride + (s.k - 1) * s.dilate + 1 - s.W - s.pad;
  const dnnl::convolution_forward::primitive_desc pd(
      dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src,
                                      w_any, bias, dst, {s.stride, s.stride}, dilation, {s.pad, s.pad},
                                      {pad_r_h, pad_r_w}),
      engine);
  std::vector<float> x = Random(size_t(s.C) * s.H * s.W, 3);
  std::vector<float> w = Random(s.WeightCount(), 1);
  std::vector<float> b = Random(size_t(s.O), 2);
  std::vector<float> y(size_t(s.O) * s.OH() * s.OW());
  dnnl::memory src_m(src, engine, x.data()), dst_m(dst, engine, y.data()), b_m(bias, engine, b.data());
  dnnl::memory w_user(w_plain, engine, w.data());
  dnnl::memory w_m = w_user;
  if (pd.weights_desc() != w_plain) {
    w_m = dnnl::memory(pd.weights_desc(), engine);
    dnnl::reorder(w_user, w_m).execute(stream, w_user, w_m);
  }
  dnnl::memory scratch(pd.scratchpad_desc(), engine);
  dnnl::convolution_forward conv(pd);
  const std::unordered_map<int, dnnl::memory> args{{DNNL_ARG_SRC, src_m},   {DNNL_ARG_WEIGHTS, w_m},
                                                   {DNNL_ARG_BIAS, b_m},    {DNNL_ARG_DST, dst_m},
                                                   {DNNL_ARG_SCRATCHPAD, scratch}};
  for (auto _ : state) {
    conv.execute(stream, args);
    stream.wait();
    benchmark::DoNotOptimize(y.data());
  }
  state.SetLabel(std::string(kShapeNames[state.range(0)]) + " " + pd.impl_info_str());
  SetFlops(state, s.Flops());
}
BENCHMARK(BM_ConvOneDnn)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// Transposed convolution: kernel range(0), stride 2, 16 -> 8 channels at
// 32x32 (output about 64x64).
void BM_Deconvolution(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int C = 16, O = 8, H = 32, W = 32;
  Direct d;
  obra::OBRADeconvolution layer;
  layer.name_ = "up";
  const size_t weights = size_t(O) * C * k * k;
  obra::OBRATokenList tokens = {"1", "1", "x", "y", std::to_string(O), std::to_string(k), "2",
                                "0", "1", "1", std::to_string(weights)};
  layer.LoadParam(tokens, false);
  std::istringstream in("TAG!" + Bytes(Random(weights, 1)) + Bytes(Random(size_t(O), 2)));
  if (layer.LoadBin(in) != 0) {
    state.SkipWithError("load failed");
    return;
  }
  // No network here: give the layer and its inner convolution this
  // resource's tensors directly.
  layer.spread_inputs_[d.resource] = std::make_shared<obra::OBRATensor>();
  layer.conv_outputs_[d.resource] = std::make_shared<obra::OBRATensor>();
  layer.conv_->SyncParamToDev(d.resource);
  auto input = d.Input(C, H, W);
  auto output = std::make_shared<obra::OBRATensor>();
  const obra::OBRATensorList inputs{input}, outputs{output};
  for (auto _ : state) {
    if (layer.Forward(d.resource, false, inputs, outputs) != 0) {
      state.SkipWithError("forward failed");
      return;
    }
  }
  const double out_pixels = double((H - 1) * 2 + k) * ((W - 1) * 2 + k);
  SetFlops(state, 2.0 * O * out_pixels * C * k * k);
  CountAllocations(state, [&] { layer.Forward(d.resource, false, inputs, outputs); });
}
BENCHMARK(BM_Deconvolution)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

// Selects the kernel build of range(1) for the row's lifetime.
class KernelBuild {
 public:
  explicit KernelBuild(benchmark::State& state) {
    const bool scalar = state.range(1) == 1;
    obra::SetOBRANeonKernelsForTesting(scalar ? &obra::OBRAScalarNeonKernels() : nullptr);
    state.counters["scalar_build"] = scalar ? 1 : 0;
  }
  ~KernelBuild() { obra::SetOBRANeonKernelsForTesting(nullptr); }
  KernelBuild(const KernelBuild&) = delete;
  KernelBuild& operator=(const KernelBuild&) = delete;
};

// 1x1 convolution C = O = 64 at range(0) x range(0): range(2) picks the
// path (0 the direct kernel on the layer's buffers, 1 the layer's SGEMM
// path, which packs the input on every pass).
void BM_Neon1x1(benchmark::State& state) {
  KernelBuild build(state);
  const int side = static_cast<int>(state.range(0));
  const Shape s{64, 64, 1, 1, 1, 1, 0, side, side};
  Direct d;
  obra::OBRAConvolutionNEON conv;
  if (!LoadConv(conv, s, d)) {
    state.SkipWithError("load failed");
    return;
  }
  auto input = d.Input(s.C, s.H, s.W);
  auto output = std::make_shared<obra::OBRATensor>();
  const obra::OBRATensorList inputs{input}, outputs{output};
  if (conv.Forward(d.resource, false, inputs, outputs) != 0 || !conv.use_sgemm_) {
    state.SkipWithError("the layer did not take the SGEMM path");
    return;
  }
  const bool sgemm = state.range(2) == 1;
  state.SetLabel(sgemm ? "sgemm" : "direct");
  std::shared_ptr<obra::OBRABuff> in_buff, out_buff;
  input->GetDataBuff2Read(obra::OBRADATATYPE_FP32, in_buff);
  output->GetDataBuff2Write(obra::OBRADATATYPE_FP32, out_buff);
  auto* in = static_cast<obra::OBRABuffFp32*>(in_buff.get());
  auto* out = static_cast<obra::OBRABuffFp32*>(out_buff.get());
  auto pass = [&] {
    if (sgemm) {
      conv.Forward(d.resource, false, inputs, outputs);
    } else {
      obra::OBRAConvolutionNEONImpl::conv1x1s1_neon(d.resource, in, out, &conv);
    }
  };
  for (auto _ : state) {
    pass();
    benchmark::DoNotOptimize(out->data());
  }
  SetFlops(state, s.Flops());
  state.counters["kernel_tm_bytes"] = double(conv.sgemm_kernel_tm_->c()) *
                                      conv.sgemm_kernel_tm_->h() *
                                      conv.sgemm_kernel_tm_->row_stride() * sizeof(float);
  CountAllocations(state, pass);
}
BENCHMARK(BM_Neon1x1)
    ->ArgsProduct({{32, 64}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The same O x (H·W) x C product through OpenBLAS on one thread.
void BM_Cblas1x1(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const int C = 64, O = 64, n = side * side;
  openblas_set_num_threads(1);
  const std::vector<float> w = Random(size_t(O) * C, 1), x = Random(size_t(C) * n, 3);
  std::vector<float> y(size_t(O) * n);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, O, n, C, 1.f, w.data(), C, x.data(), n,
                0.f, y.data(), n);
    benchmark::DoNotOptimize(y.data());
  }
  SetFlops(state, 2.0 * O * n * C);
}
BENCHMARK(BM_Cblas1x1)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);

// Depthwise k x k, stride s, 32 channels at 64x64 (pad k/2): range(0) = k,
// range(2) = s; range(3) 0 runs the vectorised layer, 1 the reference.
void BM_Depthwise(benchmark::State& state) {
  KernelBuild build(state);
  const int k = static_cast<int>(state.range(0)), stride = static_cast<int>(state.range(2));
  const bool reference = state.range(3) == 1;
  const Shape s{32, 32, k, stride, 1, 32, k / 2, 64, 64};
  state.SetLabel(std::string(reference ? "reference" : "vector") + " dw" + std::to_string(k) +
                 "x" + std::to_string(k) + "s" + std::to_string(stride));
  std::unique_ptr<obra::OBRAConvolution> conv(
      reference ? new obra::OBRAConvolution() : new obra::OBRAConvolutionNEON());
  TimeConvolution(state, *conv, s);
}
BENCHMARK(BM_Depthwise)
    ->ArgsProduct({{3, 5}, {0, 1}, {1, 2}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// ns per element of the vectorised affine layers in place on 32 channels
// of 64x64: range(0) 0 Scale (with bias), 1 TorchBn, 2 Fma.
void BM_NeonAffine(benchmark::State& state) {
  KernelBuild build(state);
  const int C = 32, H = 64, W = 64;
  const int64_t elements = int64_t{C} * H * W;
  Direct d;
  std::unique_ptr<obra::OBRALayer> layer;
  obra::OBRATokenList tokens = {"1", "1", "x", "y"};
  std::string record;
  switch (state.range(0)) {
    case 0:
      layer = std::make_unique<obra::OBRAScaleNEON>();
      tokens.insert(tokens.end(), {std::to_string(C), "1"});
      record = Bytes(Random(C, 1)) + Bytes(Random(C, 2));
      state.SetLabel("Scale");
      break;
    case 1: {
      layer = std::make_unique<obra::OBRATorchBnNEON>();
      tokens.insert(tokens.end(), {std::to_string(C), "0"});
      std::vector<float> variance = Random(C, 2);
      for (float& v : variance) v = v * v + 0.1f;
      record = Bytes(Random(C, 1)) + Bytes(variance);
      state.SetLabel("TorchBn");
      break;
    }
    default:
      layer = std::make_unique<obra::OBRAFmaNEON>();
      tokens.push_back(std::to_string(elements));
      record = Bytes(Random(size_t(elements), 1)) + Bytes(Random(size_t(elements), 2));
      state.SetLabel("Fma");
      break;
  }
  std::istringstream in(record);
  if (layer->LoadParam(tokens, false) != 0 || layer->LoadBin(in) != 0) {
    state.SkipWithError("load failed");
    return;
  }
  auto blob = d.Input(C, H, W);
  const obra::OBRATensorList blobs{blob};
  for (auto _ : state) {
    if (layer->ForwardInplace(d.resource, false, blobs) != 0) {
      state.SkipWithError("forward failed");
      return;
    }
  }
  // Inverted rate of giga-elements: seconds per 1e-9 element, ns per element.
  state.counters["ns_per_element"] = benchmark::Counter(
      double(elements) * double(state.iterations()) * 1e-9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  CountAllocations(state, [&] { layer->ForwardInplace(d.resource, false, blobs); });
}
BENCHMARK(BM_NeonAffine)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);

// The direct kernels on typical shapes, called on the layer's own bordered
// buffers: range(0) indexes kDirectRows, range(1) the kernel build.
struct DirectRow {
  const char* name;
  obra::OBRAConvFunc func;
  Shape shape;  // no padding: H x W is the bordered input
};
const DirectRow kDirectRows[] = {
    {"conv2x2s1", obra::OBRAConvolutionNEONImpl::conv2x2s1_neon, {16, 16, 2, 1, 1, 1, 0, 64, 64}},
    {"conv3x3s1", obra::OBRAConvolutionNEONImpl::conv3x3s1_neon, {16, 16, 3, 1, 1, 1, 0, 66, 66}},
    {"conv3x3s2", obra::OBRAConvolutionNEONImpl::conv3x3s2_neon, {16, 32, 3, 2, 1, 1, 0, 65, 65}},
    {"conv3x3s4", obra::OBRAConvolutionNEONImpl::conv3x3s4_neon, {8, 16, 3, 4, 1, 1, 0, 127, 127}},
    {"conv4x4s4", obra::OBRAConvolutionNEONImpl::conv4x4s4_neon, {8, 16, 4, 4, 1, 1, 0, 128, 128}},
    {"conv5x5s1", obra::OBRAConvolutionNEONImpl::conv5x5s1_neon, {8, 8, 5, 1, 1, 1, 0, 68, 68}},
    {"conv5x5s2", obra::OBRAConvolutionNEONImpl::conv5x5s2_neon, {8, 16, 5, 2, 1, 1, 0, 67, 67}},
    {"conv5x5s4", obra::OBRAConvolutionNEONImpl::conv5x5s4_neon, {4, 16, 5, 4, 1, 1, 0, 129, 129}},
    {"conv7x7s1", obra::OBRAConvolutionNEONImpl::conv7x7s1_neon, {4, 8, 7, 1, 1, 1, 0, 70, 70}},
    {"conv7x7s2", obra::OBRAConvolutionNEONImpl::conv7x7s2_neon, {3, 16, 7, 2, 1, 1, 0, 133, 133}},
    {"conv7x7s4", obra::OBRAConvolutionNEONImpl::conv7x7s4_neon, {3, 16, 7, 4, 1, 1, 0, 131, 131}},
};

void BM_NeonDirect(benchmark::State& state) {
  KernelBuild build(state);
  const DirectRow& row = kDirectRows[state.range(0)];
  const Shape& s = row.shape;
  state.SetLabel(row.name);
  Direct d;
  obra::OBRAConvolution layer;
  if (!LoadConv(layer, s, d)) {
    state.SkipWithError("load failed");
    return;
  }
  auto input = d.Input(s.C, s.H, s.W);
  std::shared_ptr<obra::OBRABuff> in_buff;
  input->GetDataBuff2Read(obra::OBRADATATYPE_FP32, in_buff);
  obra::OBRABuffFp32 out;
  if (out.Initialize(d.resource, 1, s.OW(), s.OH(), s.O) != 0) {
    state.SkipWithError("no output");
    return;
  }
  auto* in = static_cast<obra::OBRABuffFp32*>(in_buff.get());
  for (auto _ : state) {
    row.func(d.resource, in, &out, &layer);
    benchmark::DoNotOptimize(out.data());
  }
  SetFlops(state, s.Flops());
  CountAllocations(state, [&] { row.func(d.resource, in, &out, &layer); });
}
BENCHMARK(BM_NeonDirect)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// 3x3 stride 1, pad 1, C = O = range(0) at range(2) x range(2): range(3)
// 0 runs the layer's Winograd path, 1 the same layer on the direct
// conv3x3s1 kernel, 2 im2col plus cblas_sgemm (one thread). GFLOP/s count
// the direct method's multiply-adds for all three.
void BM_Winograd3x3(benchmark::State& state) {
  KernelBuild build(state);
  const int c = static_cast<int>(state.range(0)), side = static_cast<int>(state.range(2));
  const int path = static_cast<int>(state.range(3));
  const Shape s{c, c, 3, 1, 1, 1, 1, side, side};
  state.SetLabel(path == 0 ? "winograd" : path == 1 ? "direct" : "im2col+cblas");
  if (path == 2) {
    TimeIm2colSgemm(state, s);
    return;
  }
  obra::OBRADevInfo::SetNEONSupportForTesting(path == 0);
  obra::OBRAConvolutionNEON conv;
  TimeConvolution(state, conv, s);
  obra::OBRADevInfo::SetNEONSupportForTesting(true);
  if (conv.use_winograd_ != (path == 0)) {
    state.SkipWithError("the layer did not take the path");
    return;
  }
  int64_t scratch = 0;
  for (const auto& [resource, set] : conv.winograd_scratch_) scratch += set->Bytes();
  state.counters["winograd_scratch_bytes"] = double(scratch);
}
BENCHMARK(BM_Winograd3x3)
    ->ArgsProduct({{16, 32, 64}, {0, 1}, {64, 128}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
