// The vectorised convolution: its kernel choice, the paths it runs (1x1,
// SGEMM, depthwise, groups, dilation phases, batches) against the reference
// layer and a double-precision direct convolution, the SGEMM packing, the
// depthwise kernels' writes and reads, and the two kernel builds.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nn/guard_page_allocator.h"
#include "nn/layers/obraconvolution.h"
#include "nn/neon/obra_neon_kernels.h"
#include "nn/neon/obraconv_neon_kernels.h"
#include "nn/neon/obraconvolution_neon.h"
#include "nn/new_counter.h"
#include "nn/obra_conv_reference.h"
#include "nn/obra_layer_fixture.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obradevinfo.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

using kivo::test::ConvCase;
using kivo::test::NnRandom;
using kivo::test::NnRecord;
using kivo::test::RefConv;
using kivo::test::RefExtent;
using Impl = OBRAConvolutionNEONImpl;

std::string Describe(const ConvCase& k) {
  return "k" + std::to_string(k.kh) + "x" + std::to_string(k.kw) + " s" + std::to_string(k.stride) +
         " d" + std::to_string(k.dilate) + " g" + std::to_string(k.group) + " C" +
         std::to_string(k.C) + " O" + std::to_string(k.O) + " p" + std::to_string(k.pad_y) + "," +
         std::to_string(k.pad_x) + " " + std::to_string(k.H) + "x" + std::to_string(k.W) +
         (k.bias ? " bias" : "");
}

// 1e-5 relative, with an absolute floor that grows with the sum's length.
double Tolerance(double want, int64_t terms) {
  return std::max(1e-6 + 1e-7 * double(terms), 1e-5 * std::abs(want));
}

class ConvNeonTest : public kivo::test::NnLayerFixture {
 protected:
  void TearDown() override {
    OBRADevInfo::SetNEONSupportForTesting(true);
    SetOBRANeonKernelsForTesting(nullptr);
  }

  // A layer of class L loaded from a JSON description (every extent given
  // per axis) and a weight record.
  template <typename L>
  std::shared_ptr<L> Load(const ConvCase& k, const std::vector<float>& w,
                          const std::vector<float>& b, int stride_h = 0) {
    Json::Value layer;
    Json::Value& p = layer["layer_param"];
    p["output_channel"] = k.O;
    p["stride"] = k.stride;
    p["has_bias"] = k.bias ? 1 : 0;
    p["group"] = k.group;
    p["weight_data_size"] = static_cast<int>(w.size());
    p["kernel_h"] = k.kh;
    p["kernel_w"] = k.kw;
    p["pad_y"] = k.pad_y;
    p["pad_x"] = k.pad_x;
    p["dilate"] = k.dilate;
    auto conv = std::make_shared<L>();
    conv->type_ = "ConvolutionIrregularKernel";
    conv->name_ = "conv";
    EXPECT_EQ(conv->LoadParamJson(layer, false), 0);
    if (stride_h > 0) conv->stride_h_ = stride_h;
    std::istringstream in(NnRecord(false, k.bias ? std::vector<std::vector<float>>{w, b}
                                                 : std::vector<std::vector<float>>{w}));
    EXPECT_EQ(conv->LoadBin(in), 0);
    EXPECT_EQ(Attach(*conv), 0);
    return conv;
  }
  std::shared_ptr<OBRAConvolutionNEON> LoadNeon(const ConvCase& k, uint32_t seed = 1) {
    return Load<OBRAConvolutionNEON>(k, Weights(k, seed), NnRandom(size_t(k.O), seed + 1));
  }
  static std::vector<float> Weights(const ConvCase& k, uint32_t seed) {
    return NnRandom(size_t(k.O) * (k.C / k.group) * k.kh * k.kw, seed);
  }

  // Runs the vectorised layer and the reference on the same seeded data;
  // both must match the double-precision convolution, and each other.
  void CheckAgainstReference(const ConvCase& k, int N, uint32_t seed,
                             std::shared_ptr<OBRAConvolutionNEON>* used = nullptr) {
    SCOPED_TRACE(Describe(k) + " n" + std::to_string(N));
    const std::vector<float> x = NnRandom(size_t(N) * k.C * k.H * k.W, seed);
    const std::vector<float> w = Weights(k, seed + 1);
    const std::vector<float> b = NnRandom(size_t(k.O), seed + 2);
    auto neon = Load<OBRAConvolutionNEON>(k, w, b);
    auto reference = Load<OBRAConvolution>(k, w, b);
    auto input = Tensor(N, k.W, k.H, k.C, x);
    auto out_neon = std::make_shared<OBRATensor>();
    auto out_ref = std::make_shared<OBRATensor>();
    ASSERT_EQ(neon->Forward(resource_, false, {input}, {out_neon}), 0);
    ASSERT_EQ(reference->Forward(resource_, false, {input}, {out_ref}), 0);
    int oh = 0, ow = 0;
    const std::vector<double> want = RefConv(k, N, x, w, b, &oh, &ow);
    ASSERT_EQ(out_neon->n(), N);
    ASSERT_EQ(out_neon->w(), ow);
    ASSERT_EQ(out_neon->h(), oh);
    ASSERT_EQ(out_neon->c(), k.O);
    const std::vector<float> got = Dense(*out_neon);
    const std::vector<float> ref = Dense(*out_ref);
    const int64_t terms = int64_t(k.C / k.group) * k.kh * k.kw;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_NEAR(got[i], want[i], Tolerance(want[i], terms)) << "element " << i;
      ASSERT_NEAR(got[i], ref[i], Tolerance(ref[i], terms)) << "element " << i;
    }
    if (used != nullptr) *used = neon;
  }

  // Runs `conv` once on a (1, w, h, c) input so it makes its choice.
  void Choose(OBRAConvolutionNEON& conv, int w, int h, int c) {
    auto output = std::make_shared<OBRATensor>();
    ASSERT_EQ(conv.Forward(resource_, false, {Tensor(1, w, h, c, NnRandom(size_t(w) * h * c, 3))},
                           {output}),
              0);
  }
};

// ---- kernel choice

struct ChoiceCase {
  const char* name;
  ConvCase k;
  int stride_h;  // 0: the same as the stride
  bool neon;
  bool selected;
  OBRAConvFunc func;
  bool winograd, sgemm, split;
  size_t group_tms;
};

TEST_F(ConvNeonTest, ChoosesTheKernelFromShapesAndTheVectorUnitOnly) {
  const OBRAConvFunc none = nullptr;
  const ChoiceCase cases[] = {
      {"3x3 s1 16/16", {"", 16, 16, 3, 3, 1, 1, 1, 1, 1, 10, 10, true}, 0, true, true,
       conv_func_table[2][0], true, false, false, 0},
      {"3x3 s1 15/16", {"", 15, 16, 3, 3, 1, 1, 1, 1, 1, 10, 10, true}, 0, true, true,
       conv_func_table[2][0], false, false, false, 0},
      {"3x3 s1 16/16 without NEON", {"", 16, 16, 3, 3, 1, 1, 1, 1, 1, 10, 10, true}, 0, false,
       true, conv_func_table[2][0], false, false, false, 0},
      {"1x1 s1 8/8", {"", 8, 8, 1, 1, 1, 1, 1, 0, 0, 8, 16, false}, 0, true, true,
       Impl::conv1x1s1_neon, false, true, false, 0},
      {"1x1 s1 7/8", {"", 7, 8, 1, 1, 1, 1, 1, 0, 0, 8, 16, false}, 0, true, true,
       Impl::conv1x1s1_neon, false, false, false, 0},
      {"1x1 s2", {"", 8, 8, 1, 1, 2, 1, 1, 0, 0, 8, 17, false}, 0, true, true,
       Impl::conv1x1s2_neon, false, false, false, 0},
      {"1x1 s4", {"", 3, 5, 1, 1, 4, 1, 1, 0, 0, 9, 9, true}, 0, true, true, Impl::conv1x1s4_neon,
       false, false, false, 0},
      {"dw 3x3 s1", {"", 4, 4, 3, 3, 1, 1, 4, 1, 1, 9, 9, true}, 0, true, true,
       Impl::convdw3x3s1_neon, false, false, false, 0},
      {"dw 3x3 s2", {"", 4, 4, 3, 3, 2, 1, 4, 1, 1, 9, 9, true}, 0, true, true,
       Impl::convdw3x3s2_neon, false, false, false, 0},
      {"dw 5x5 s1", {"", 4, 4, 5, 5, 1, 1, 4, 2, 2, 9, 9, true}, 0, true, true,
       Impl::convdw5x5s1_neon, false, false, false, 0},
      {"dw 5x5 s2", {"", 4, 4, 5, 5, 2, 1, 4, 2, 2, 9, 9, true}, 0, true, true,
       Impl::convdw5x5s2_neon, false, false, false, 0},
      {"dw 3x3 s4", {"", 4, 4, 3, 3, 4, 1, 4, 1, 1, 9, 9, true}, 0, true, true,
       conv_func_table[2][3], false, false, true, 0},
      {"2 groups 16/16 3x3 s1", {"", 32, 32, 3, 3, 1, 1, 2, 1, 1, 8, 8, true}, 0, true, true,
       conv_func_table[2][0], true, false, true, 2},
      {"2 groups 8/8 1x1 s1", {"", 16, 16, 1, 1, 1, 1, 2, 0, 0, 8, 8, true}, 0, true, true,
       Impl::conv1x1s1_neon, false, true, true, 2},
      {"6x6", {"", 2, 2, 6, 6, 1, 1, 1, 0, 0, 9, 9, false}, 0, true, true, none, false, false,
       false, 0},
      {"2x2 s2", {"", 2, 2, 2, 2, 2, 1, 1, 0, 0, 9, 9, false}, 0, true, true, none, false, false,
       false, 0},
      {"1x1 s3", {"", 2, 2, 1, 1, 3, 1, 1, 0, 0, 9, 9, false}, 0, true, true, none, false, false,
       false, 0},
      {"3x3 s3", {"", 2, 2, 3, 3, 3, 1, 1, 0, 0, 9, 9, false}, 0, true, true, none, false, false,
       false, 0},
      {"8x8", {"", 1, 1, 8, 8, 1, 1, 1, 0, 0, 9, 9, false}, 0, true, true, none, false, false,
       false, 0},
      {"kernel 3x5", {"", 16, 16, 5, 3, 1, 1, 1, 1, 1, 9, 9, false}, 0, true, false, none, false,
       false, false, 0},
      {"strides 1,2", {"", 8, 8, 1, 1, 1, 1, 1, 0, 0, 8, 8, false}, 2, true, false, none, false,
       false, false, 0},
      {"pads 1,0", {"", 16, 16, 3, 3, 1, 1, 1, 0, 1, 9, 9, false}, 0, true, false, none, false,
       false, false, 0},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    OBRADevInfo::SetNEONSupportForTesting(c.neon);
    auto conv = LoadNeon(c.k);
    if (c.stride_h > 0) conv->stride_h_ = c.stride_h;
    Choose(*conv, c.k.W, c.k.H, c.k.C);
    EXPECT_EQ(conv->case_selected_, c.selected);
    EXPECT_EQ(conv->conv_func_, c.func);
    EXPECT_EQ(conv->use_winograd_, c.winograd);
    EXPECT_EQ(conv->use_sgemm_, c.sgemm);
    EXPECT_EQ(conv->split_groups_, c.split);
    EXPECT_EQ(conv->group_kernel_tm_.size(), c.group_tms);
    const bool served = c.func != nullptr || c.winograd;
    EXPECT_EQ(conv->group_weights_.size(), c.split && served ? size_t(c.k.group) : 0u);
    if (!c.selected || c.func == nullptr) {
      EXPECT_EQ(conv->sgemm_kernel_tm_->data(), nullptr) << "no transform";
    }
  }
}

TEST_F(ConvNeonTest, ChoiceIsMadeOnceAndOnlyTheSgemmShapeTestRepeats) {
  // 1x1 s1 8/8: the same layer takes SGEMM on a 16x8 output and the
  // direct kernel on a 12x8 one, without choosing or transforming again.
  const ConvCase k{"", 8, 8, 1, 1, 1, 1, 1, 0, 0, 8, 16, true};
  auto conv = LoadNeon(k, 5);
  Choose(*conv, 16, 8, 8);
  ASSERT_TRUE(conv->use_sgemm_);
  const void* packed = conv->sgemm_kernel_tm_->data();
  ASSERT_NE(packed, nullptr);
  CheckAgainstReference(k, 1, 11);
  ConvCase narrow = k;
  narrow.W = 12;
  std::shared_ptr<OBRAConvolutionNEON> used;
  CheckAgainstReference(narrow, 1, 12, &used);
  EXPECT_TRUE(used->use_sgemm_);
  for (int w : {12, 16, 13}) Choose(*conv, w, 8, 8);
  EXPECT_EQ(conv->sgemm_kernel_tm_->data(), packed) << "transformed once";
  EXPECT_EQ(conv->conv_func_, Impl::conv1x1s1_neon);
}

// ---- every path against the reference layer and the double convolution

TEST_F(ConvNeonTest, MatchesTheReferenceOverASeededTableOfShapes) {
  std::mt19937 rng(20261215);
  auto pick = [&rng](std::initializer_list<int> values) {
    std::vector<int> v(values);
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  std::set<OBRAConvFunc> funcs;
  int sgemm = 0, split = 0, dilated = 0, batches = 0;
  for (int round = 0; round < 140; ++round) {
    ConvCase k;
    k.kh = k.kw = pick({1, 1, 3, 5});
    k.stride = pick({1, 2, 4});
    k.dilate = pick({1, 1, 2});
    k.pad_y = k.pad_x = pick({0, 1, 2});
    const int grouping = pick({0, 0, 1, 2});  // 1 group, 2 groups, depthwise
    if (grouping == 2) {
      k.C = k.O = k.group = pick({1, 3, 8, 17});
    } else {
      k.group = grouping == 0 ? 1 : 2;
      k.C = k.group * pick({4, 7, 8, 9, 15, 16, 17});
      k.O = k.group * pick({3, 8, 9, 13, 15, 16});
    }
    k.H = pick({5, 8, 9, 16, 19});
    k.W = pick({5, 7, 8, 16, 17, 23});
    k.bias = pick({0, 1}) == 1;
    if (RefExtent(k.H + 2 * k.pad_y, k.kh, k.stride, k.dilate) < 1 ||
        RefExtent(k.W + 2 * k.pad_x, k.kw, k.stride, k.dilate) < 1) {
      continue;
    }
    const int N = pick({1, 2});
    std::shared_ptr<OBRAConvolutionNEON> used;
    CheckAgainstReference(k, N, 300u + uint32_t(round), &used);
    if (HasFatalFailure()) return;
    funcs.insert(used->conv_func_);
    sgemm += used->use_sgemm_ ? 1 : 0;
    split += used->split_groups_ && used->conv_func_ != nullptr ? 1 : 0;
    dilated += k.dilate > 1 && k.stride == 1 && used->conv_func_ != nullptr ? 1 : 0;
    batches += N > 1 && used->conv_func_ != nullptr ? 1 : 0;
  }
  // Every built path ran at least once.
  for (OBRAConvFunc f : {Impl::conv1x1s1_neon, Impl::conv1x1s2_neon, Impl::conv1x1s4_neon,
                         Impl::convdw3x3s1_neon, Impl::convdw3x3s2_neon, Impl::convdw5x5s1_neon,
                         Impl::convdw5x5s2_neon}) {
    EXPECT_EQ(funcs.count(f), 1u);
  }
  EXPECT_GT(sgemm, 0);
  EXPECT_GT(split, 0);
  EXPECT_GT(dilated, 0);
  EXPECT_GT(batches, 0);
}

TEST_F(ConvNeonTest, LongSgemmSumsStayWithinTheReferenceTolerance) {
  // 64 input channels into 13 outputs (8-, 4- and single-channel blocks),
  // 24x8 pixels: every product of the packed path.
  CheckAgainstReference({"", 64, 13, 1, 1, 1, 1, 1, 0, 0, 8, 24, true}, 2, 41);
  CheckAgainstReference({"", 9, 15, 1, 1, 1, 1, 1, 0, 0, 16, 8, false}, 1, 42);
}

// ---- shapes

TEST_F(ConvNeonTest, PaddingDilationAndBatchesGiveTheReferenceShapes) {
  // Padding 1 keeps the size of a 3x3 stride-1 layer (depthwise path).
  {
    auto conv = LoadNeon({"", 3, 3, 3, 3, 1, 1, 3, 1, 1, 7, 9, true});
    auto output = std::make_shared<OBRATensor>();
    ASSERT_EQ(conv->Forward(resource_, false, {Tensor(1, 9, 7, 3, NnRandom(189, 1))}, {output}), 0);
    EXPECT_EQ(output->w(), 9);
    EXPECT_EQ(output->h(), 7);
  }
  // Dilation 2 on a 10x10 input: 6x6 from four 3x3 phases.
  std::shared_ptr<OBRAConvolutionNEON> used;
  CheckAgainstReference({"", 4, 4, 3, 3, 1, 2, 4, 0, 0, 10, 10, true}, 1, 51, &used);
  EXPECT_EQ(used->conv_func_, Impl::convdw3x3s1_neon);
  // Dilation 2 with stride 2: the reference's shape and values.
  CheckAgainstReference({"", 3, 2, 3, 3, 2, 2, 1, 1, 1, 11, 12, true}, 2, 52, &used);
  EXPECT_FALSE(used->case_selected_);
  // Two images through the SGEMM, direct and grouped paths.
  CheckAgainstReference({"", 8, 8, 1, 1, 1, 1, 1, 0, 0, 8, 8, true}, 2, 53);
  CheckAgainstReference({"", 6, 5, 1, 1, 2, 1, 1, 0, 0, 9, 17, true}, 2, 54);
  CheckAgainstReference({"", 16, 16, 1, 1, 1, 1, 2, 0, 0, 8, 8, true}, 2, 55);
}

TEST_F(ConvNeonTest, ForwardAfterClearChoosesAndTransformsAgain) {
  for (const ConvCase& k : {ConvCase{"", 8, 9, 1, 1, 1, 1, 1, 0, 0, 8, 8, true},
                            ConvCase{"", 16, 16, 1, 1, 1, 1, 2, 1, 1, 6, 6, true}}) {
    SCOPED_TRACE(Describe(k));
    auto conv = LoadNeon(k, 61);
    auto input = Tensor(1, k.W, k.H, k.C, NnRandom(size_t(k.C) * k.H * k.W, 62));
    auto output = std::make_shared<OBRATensor>();
    ASSERT_EQ(conv->Forward(resource_, false, {input}, {output}), 0);
    const std::vector<float> first = Dense(*output);
    ASSERT_TRUE(conv->use_sgemm_);
    ASSERT_EQ(conv->Clear(), 0);
    EXPECT_FALSE(conv->case_selected_);
    EXPECT_EQ(conv->sgemm_kernel_tm_, nullptr);
    EXPECT_TRUE(conv->group_kernel_tm_.empty());
    ASSERT_EQ(conv->SyncParamToDev(), 0);
    auto again = std::make_shared<OBRATensor>();
    ASSERT_EQ(conv->Forward(resource_, false, {input}, {again}), 0);
    EXPECT_TRUE(conv->use_sgemm_);
    EXPECT_EQ(Dense(*again), first);
  }
}

TEST_F(ConvNeonTest, ShapeOnlyPassTransformsButWritesNoValue) {
  auto conv = LoadNeon({"", 8, 8, 1, 1, 1, 1, 1, 1, 1, 6, 6, true});
  auto output = std::make_shared<OBRATensor>();
  ASSERT_EQ(conv->Forward(resource_, true, {Tensor(1, 6, 6, 8, NnRandom(288, 1))}, {output}), 0);
  EXPECT_EQ(output->w(), 8);
  EXPECT_EQ(output->h(), 8);
  EXPECT_EQ(output->c(), 8);
  EXPECT_TRUE(conv->use_sgemm_);
  EXPECT_NE(conv->sgemm_kernel_tm_->data(), nullptr);
  for (float v : Dense(*output)) ASSERT_EQ(v, 0.f);
}

TEST_F(ConvNeonTest, MissingPaddingTensorGivesSixEvenWithoutPadding) {
  kivo::test::ObraLogCapture log;
  auto conv = LoadNeon({"", 2, 2, 1, 1, 1, 1, 1, 0, 0, 4, 4, false});
  auto other = manager_->CreateRTResource();
  auto output = std::make_shared<OBRATensor>();
  EXPECT_EQ(conv->Forward(other, false, {Tensor(1, 4, 4, 2, NnRandom(32, 1))}, {output}), 6);
  EXPECT_EQ(log.Count("fatal error, no padding tensor for rtreousrce!!!"), 1);
  EXPECT_EQ(log.Count("obra.OBRAConvolutionNEON|obraconvolution_neon.cc"), 1);
}

TEST_F(ConvNeonTest, RefusesInputsThatDoNotFitTheWeights) {
  kivo::test::ObraLogCapture log;
  auto conv = LoadNeon({"", 8, 8, 1, 1, 1, 1, 1, 0, 0, 8, 8, false});
  auto output = std::make_shared<OBRATensor>();
  EXPECT_EQ(conv->Forward(resource_, false, {Tensor(1, 8, 8, 9, NnRandom(576, 1))}, {output}), 2);
  auto dw = LoadNeon({"", 4, 4, 3, 3, 1, 1, 4, 1, 1, 8, 8, false});
  EXPECT_EQ(dw->Forward(resource_, false, {Tensor(1, 8, 8, 6, NnRandom(384, 1))}, {output}), 2);
}

}  // namespace
}  // namespace obra
