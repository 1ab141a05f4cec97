// The vectorised convolution: its kernel choice, the paths it runs (1x1,
// SGEMM, depthwise, groups, dilation phases, batches) against the reference
// layer and a double-precision direct convolution, the SGEMM packing, the
// depthwise kernels' writes and reads, and the two kernel builds.
#include <gtest/gtest.h>
#include <cblas.h>
#include <json/json.h>

#include <algorithm>
#include <array>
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
#include "nn/obra_conv_neon_fixture.h"
#include "nn/obra_conv_reference.h"
#include "nn/obra_layer_fixture.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obradevinfo.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

using Impl = OBRAConvolutionNEONImpl;

// ---- kernel choice

struct ChoiceCase {
  // Goes into the trace message, so a failing expectation tells which row of the table it came
  // from.
  const char* name;
  // Filled by position after the type: C, O, kh, kw, stride, dilate, group, pad_y, pad_x, H, W,
  // bias. The row named "kernel 3x5" therefore has height 5 and width 3.
  ConvCase k;
  int stride_h;  // 0: the same as the stride
  bool neon;
  // Expected case_selected_. It is about the regularity of the shape, not about a kernel being
  // found: the 6x6 row expects true together with a null function, while unequal kernel sides,
  // strides or pads expect false.
  bool selected;
  OBRAConvFunc func;
  bool winograd, sgemm, split;
  // Expected number of packed per-group kernels: 2 for the two-group rows that take Winograd or
  // SGEMM, and 0 for the depthwise 3x3 stride-4 row, which is split into groups but has nothing to
  // pack.
  size_t group_tms;
};

// Rows come in pairs around the thresholds: 16/16 channels take Winograd and 15/16 do not, 8/8
// channels at 1x1 take SGEMM and 7/8 do not. A changed threshold therefore shows up as one failing
// neighbour.
TEST_F(ConvNeonTest, ChoosesTheKernelFromShapesAndTheVectorUnitOnly) {
  const OBRAConvFunc none = nullptr;
  // The table entries expected here sit at [kernel - 1][stride - 1]: 3x3 with stride 1 is [2][0]
  // and 3x3 with stride 4 is [2][3].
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
    // Has to come before the layer is loaded and its kernel chosen, because the third row expects
    // the same 16/16 shape to lose Winograd when the vector unit is reported absent.
    OBRADevInfo::SetNEONSupportForTesting(c.neon);
    auto conv = LoadNeon(c.k);
    // ConvCase has a single stride, so unequal strides can only be made by overwriting the loaded
    // layer. With stride 1 and stride_h 2 the choice must be refused.
    if (c.stride_h > 0) conv->stride_h_ = c.stride_h;
    // The order is width, height, channels, whereas ConvCase stores H before W.
    Choose(*conv, c.k.W, c.k.H, c.k.C);
    EXPECT_EQ(conv->case_selected_, c.selected);
    EXPECT_EQ(conv->conv_func_, c.func);
    EXPECT_EQ(conv->use_winograd_, c.winograd);
    EXPECT_EQ(conv->use_sgemm_, c.sgemm);
    EXPECT_EQ(conv->split_groups_, c.split);
    EXPECT_EQ(conv->group_kernel_tm_.size(), c.group_tms);
    // Split weights are expected only where a kernel or Winograd will use them. The depthwise 3x3
    // stride-4 row expects 4 weight tensors, the two-group rows 2, and a row that is not split
    // expects 0.
    const bool served = c.func != nullptr || c.winograd;
    EXPECT_EQ(conv->group_weights_.size(), c.split && served ? size_t(c.k.group) : 0u);
    // The transform object itself exists by now, as it is dereferenced here, but it must hold no
    // data when there is no kernel to use it.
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
  // The address serves as the identity of the packed weights. If a later choice packed them again
  // into another block, the comparison at the end would notice.
  const void* packed = conv->sgemm_kernel_tm_->data();
  ASSERT_NE(packed, nullptr);
  CheckAgainstReference(k, 1, 11);
  ConvCase narrow = k;
  narrow.W = 12;
  std::shared_ptr<OBRAConvolutionNEON> used;
  CheckAgainstReference(narrow, 1, 12, &used);
  // The flag depends on kernel and channels, not on the output size, so it stays true for the 12x8
  // output too. Which of the two kernels runs is settled again for each pass.
  EXPECT_TRUE(used->use_sgemm_);
  // Goes from a width without SGEMM to one with it and back to one without, so that neither
  // direction of the change may trigger a new transform.
  for (int w : {12, 16, 13}) Choose(*conv, w, 8, 8);
  EXPECT_EQ(conv->sgemm_kernel_tm_->data(), packed) << "transformed once";
  EXPECT_EQ(conv->conv_func_, Impl::conv1x1s1_neon);
}

// ---- every path against the reference layer and the double convolution

TEST_F(ConvNeonTest, MatchesTheReferenceOverASeededTableOfShapes) {
  // The fixed seed makes a failing round repeatable. Draws follow one another in a single stream,
  // so adding, removing or moving a pick changes the rows after it and may leave a path uncovered,
  // which the counts at the end then report. Another standard library may also map the stream to
  // other values.
  std::mt19937 rng(20261215);
  // Repeating a value raises its odds: {1, 1, 3, 5} gives a 1x1 kernel in about half of the
  // rounds.
  auto pick = [&rng](std::initializer_list<int> values) {
    std::vector<int> v(values);
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  // Collects the function pointers the layers ended up with. Shapes without a kernel add a null
  // pointer, which does no harm to the lookups below.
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
      // Depthwise means one input and one output channel per group, so the three counts have to be
      // equal.
      k.C = k.O = k.group = pick({1, 3, 8, 17});
    } else {
      k.group = grouping == 0 ? 1 : 2;
      // Channels are drawn per group and then multiplied, so C always divides by the group count.
      // The values lie on both sides of the SGEMM threshold of 8 and the Winograd threshold of 16.
      k.C = k.group * pick({4, 7, 8, 9, 15, 16, 17});
      k.O = k.group * pick({3, 8, 9, 13, 15, 16});
    }
    k.H = pick({5, 8, 9, 16, 19});
    k.W = pick({5, 7, 8, 16, 17, 23});
    k.bias = pick({0, 1}) == 1;
    // Shapes without a single output pixel are dropped. Kernel 3 with dilate 2 and stride 4 on 5
    // unpadded pixels gives (5 - 4) / 4 = 0, for instance.
    if (RefExtent(k.H + 2 * k.pad_y, k.kh, k.stride, k.dilate) < 1 ||
        RefExtent(k.W + 2 * k.pad_x, k.kw, k.stride, k.dilate) < 1) {
      continue;
    }
    const int N = pick({1, 2});
    // The Winograd path (3x3 stride 1, 16 or more channels each way per
    // group) rounds more than the direct kernels.
    const bool winograd = k.kh == 3 && k.stride == 1 && k.C / k.group >= 16 && k.O / k.group >= 16;
    std::shared_ptr<OBRAConvolutionNEON> used;
    // The helper hands back the layer it ran through `used`, so the counts below can look at the
    // path really taken instead of the one the shape suggests.
    CheckAgainstReference(k, N, 300u + uint32_t(round), &used, winograd ? 1e-4 : 0);
    // An ASSERT inside the helper returns from the helper only. Without this check the loop would
    // go on and dereference `used`, which may still be null.
    if (HasFatalFailure()) return;
    funcs.insert(used->conv_func_);
    sgemm += used->use_sgemm_ ? 1 : 0;
    // The flag alone does not prove that a split path ran, so a kernel is required as well.
    split += used->split_groups_ && used->conv_func_ != nullptr ? 1 : 0;
    // Only stride 1 counts, because a dilated layer with a larger stride is not given to the
    // vector kernels.
    dilated += k.dilate > 1 && k.stride == 1 && used->conv_func_ != nullptr ? 1 : 0;
    batches += N > 1 && used->conv_func_ != nullptr ? 1 : 0;
  }
  // Every built path ran at least once.
  for (OBRAConvFunc f : {Impl::conv1x1s1_neon, Impl::conv1x1s2_neon, Impl::conv1x1s4_neon,
                         Impl::convdw3x3s1_neon, Impl::convdw3x3s2_neon, Impl::convdw5x5s1_neon,
                         Impl::convdw5x5s2_neon}) {
    // Guards the table itself: if a change of the lists above means that one of these kernels is
    // no longer reached, the test fails instead of quietly covering less.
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
  // 15 outputs split into 8 + 4 + 3 single channels, and 9 inputs into two fours and one left
  // over. There is no bias here and the output has 128 pixels.
  CheckAgainstReference({"", 9, 15, 1, 1, 1, 1, 1, 0, 0, 16, 8, false}, 1, 42);
}

// ---- shapes

TEST_F(ConvNeonTest, PaddingDilationAndBatchesGiveTheReferenceShapes) {
  // Padding 1 keeps the size of a 3x3 stride-1 layer (depthwise path).
  {
    auto conv = LoadNeon({"", 3, 3, 3, 3, 1, 1, 3, 1, 1, 7, 9, true});
    auto output = std::make_shared<OBRATensor>();
    ASSERT_EQ(conv->Forward(resource_, false, {Tensor(1, 9, 7, 3, NnRandom(189, 1))}, {output}), 0);
    // (9 + 2 - 3) / 1 + 1 = 9, and the height follows in the same way from 7.
    EXPECT_EQ(output->w(), 9);
    EXPECT_EQ(output->h(), 7);
  }
  // Dilation 2 on a 10x10 input: 6x6 from four 3x3 phases.
  std::shared_ptr<OBRAConvolutionNEON> used;
  // By the dilated shape rule (10 - 2 * 2) / 1 = 6. Taking every second row and column gives 2 * 2
  // = 4 phases, each an ordinary stride-1 problem, which is why the plain depthwise kernel is
  // expected next.
  CheckAgainstReference({"", 4, 4, 3, 3, 1, 2, 4, 0, 0, 10, 10, true}, 1, 51, &used);
  EXPECT_EQ(used->conv_func_, Impl::convdw3x3s1_neon);
  // Dilation 2 with stride 2: the reference's shape and values.
  CheckAgainstReference({"", 3, 2, 3, 3, 2, 2, 1, 1, 1, 11, 12, true}, 2, 52, &used);
  EXPECT_FALSE(used->case_selected_);
  // Two images through the SGEMM, direct and grouped paths.
  CheckAgainstReference({"", 8, 8, 1, 1, 1, 1, 1, 0, 0, 8, 8, true}, 2, 53);
  CheckAgainstReference({"", 6, 5, 1, 1, 2, 1, 1, 0, 0, 9, 17, true}, 2, 54);
  // Two groups of 8 channels each reach the SGEMM threshold on their own, so the batch, the group
  // split and the packed path are combined here.
  CheckAgainstReference({"", 16, 16, 1, 1, 1, 1, 2, 0, 0, 8, 8, true}, 2, 55);
}

TEST_F(ConvNeonTest, ForwardAfterClearChoosesAndTransformsAgain) {
  // The first layer keeps its packed weights in sgemm_kernel_tm_, the second, with two groups, in
  // group_kernel_tm_, so both kinds of state go through Clear. The padded 6x6 input of the second
  // gives the same 8x8 output.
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
    // Needed before the next Forward: a resource that has not been synced has no padding tensor,
    // and Forward would return 6. The weights themselves survive Clear, since no record is loaded
    // again.
    ASSERT_EQ(conv->SyncParamToDev(), 0);
    auto again = std::make_shared<OBRATensor>();
    ASSERT_EQ(conv->Forward(resource_, false, {input}, {again}), 0);
    EXPECT_TRUE(conv->use_sgemm_);
    // Exact equality is right here, because the same kernel runs on the same weights packed in the
    // same way.
    EXPECT_EQ(Dense(*again), first);
  }
}

TEST_F(ConvNeonTest, ShapeOnlyPassTransformsButWritesNoValue) {
  // Padding 1 turns the 6x6 input into an 8x8 output, a size that takes SGEMM, so the shape-only
  // pass has a transform to do.
  auto conv = LoadNeon({"", 8, 8, 1, 1, 1, 1, 1, 1, 1, 6, 6, true});
  auto output = std::make_shared<OBRATensor>();
  ASSERT_EQ(conv->Forward(resource_, true, {Tensor(1, 6, 6, 8, NnRandom(288, 1))}, {output}), 0);
  EXPECT_EQ(output->w(), 8);
  EXPECT_EQ(output->h(), 8);
  EXPECT_EQ(output->c(), 8);
  EXPECT_TRUE(conv->use_sgemm_);
  EXPECT_NE(conv->sgemm_kernel_tm_->data(), nullptr);
  // Input and weights are random and a bias is present, so a computed value would almost surely
  // differ from zero.
  for (float v : Dense(*output)) ASSERT_EQ(v, 0.f);
}

TEST_F(ConvNeonTest, MissingPaddingTensorGivesSixEvenWithoutPadding) {
  kivo::test::ObraLogCapture log;
  auto conv = LoadNeon({"", 2, 2, 1, 1, 1, 1, 1, 0, 0, 4, 4, false});
  // Created after the layer was loaded and attached, so the layer has no padding tensor under this
  // key.
  auto other = manager_->CreateRTResource();
  auto output = std::make_shared<OBRATensor>();
  EXPECT_EQ(conv->Forward(other, false, {Tensor(1, 4, 4, 2, NnRandom(32, 1))}, {output}), 6);
  EXPECT_EQ(log.Count("fatal error, no padding tensor for rtreousrce!!!"), 1);
  // The tag shows that the message came from the vectorised layer and not from the reference one.
  EXPECT_EQ(log.Count("|obra.OBRAConvolutionNEON|"), 1);
}

TEST_F(ConvNeonTest, RefusesInputsThatDoNotFitTheWeights) {
  kivo::test::ObraLogCapture log;
  auto conv = LoadNeon({"", 8, 8, 1, 1, 1, 1, 1, 0, 0, 8, 8, false});
  auto output = std::make_shared<OBRATensor>();
  // 9 input channels against weights for 8. The count has to be compared before a kernel runs, as
  // the kernels take their reads from these sizes.
  EXPECT_EQ(conv->Forward(resource_, false, {Tensor(1, 8, 8, 9, NnRandom(576, 1))}, {output}), 2);
  auto dw = LoadNeon({"", 4, 4, 3, 3, 1, 1, 4, 1, 1, 8, 8, false});
  EXPECT_EQ(dw->Forward(resource_, false, {Tensor(1, 8, 8, 6, NnRandom(384, 1))}, {output}), 2);
}

// ---- SGEMM packing

TEST_F(ConvNeonTest, SgemmPacksOutputBlocksOfEightFourAndOneIntoPlanes) {
  const int32_t C = 10;
  for (int32_t O : {8, 13, 15}) {
    SCOPED_TRACE("O " + std::to_string(O));
    std::vector<float> w(size_t(O) * C);
    // Distinct non-zero values let a packed float be traced to exactly one weight, and they are
    // small enough to be exact in float.
    for (size_t i = 0; i < w.size(); ++i) w[i] = float(i + 1);
    OBRABuffFp32 tm;
    Impl::conv1x1s1_sgemm_transform_kernel_neon(resource_, w.data(), &tm, C, O);
    // A plane row has room for 8 outputs times 4 inputs. Ten inputs make 10 / 4 + 10 % 4 = 4 rows,
    // and 13 outputs make 1 + 1 + 1 = 3 planes.
    ASSERT_EQ(tm.w(), 32);
    ASSERT_EQ(tm.h(), C / 4 + C % 4);
    ASSERT_EQ(tm.c(), O / 8 + (O % 8) / 4 + O % 4);
    const float* t = static_cast<const float*>(tm.data());
    const int64_t plane = 32 * int64_t{tm.h()};
    // (plane, block width, first output channel) of every block.
    std::vector<std::array<int, 3>> blocks = {{0, 8, 0}};
    if (O >= 12) blocks.push_back({1, 4, 8});
    // This list fits O = 8 and O from 12 to 15. For 9 outputs the single channels would start at 8
    // and not at 12, so another O needs its own list; the size check that follows catches the
    // mismatch.
    for (int p = 12; p < O; ++p) blocks.push_back({2 + (p - 12), 1, p});
    ASSERT_EQ(blocks.size(), size_t(tm.c()));
    for (const auto& [index, width, first] : blocks) {
      for (int q = 0; q < C; ++q) {
        for (int o = 0; o < width; ++o) {
          // Inside a block the output channel runs fastest. With O = 13, plane 1, q = 3 and o = 2,
          // the float at 128 + 3 * 4 + 2 must be w[10 * 10 + 3] = 104. The unused tail of the
          // narrower planes is not looked at.
          ASSERT_EQ(t[index * plane + q * width + o], w[size_t(first + o) * C + q])
              << "plane " << index << " q " << q << " o " << o;
        }
      }
    }
  }
}

TEST_F(ConvNeonTest, SgemmWithoutBiasStartsFromZero) {
  // One-hot inputs pick single weights: with no bias every output is
  // exactly that weight (8-, 4- and single-channel blocks, 8x8 pixels).
  const ConvCase k{"", 9, 13, 1, 1, 1, 1, 1, 0, 0, 8, 8, false};
  const std::vector<float> w = Weights(k, 71);
  auto conv = Load<OBRAConvolutionNEON>(k, w, {});
  std::vector<float> x(size_t(k.C) * 64, 0.f);
  // Pixel i has its 1 in channel i % 9, so all nine input channels are picked within the 64
  // pixels, including the one left over after two blocks of four.
  for (int i = 0; i < 64; ++i) x[size_t(i % k.C) * 64 + size_t(i)] = 1.f;
  auto output = std::make_shared<OBRATensor>();
  ASSERT_EQ(conv->Forward(resource_, false, {Tensor(1, 8, 8, k.C, x)}, {output}), 0);
  ASSERT_TRUE(conv->use_sgemm_);
  const std::vector<float> y = Dense(*output);
  for (int p = 0; p < k.O; ++p) {
    for (int i = 0; i < 64; ++i) {
      // Equality without tolerance works because the sum is one weight times 1 plus products with
      // 0. Anything left in the accumulator from before would change it.
      ASSERT_EQ(y[size_t(p) * 64 + size_t(i)], w[size_t(p) * k.C + size_t(i % k.C)]);
    }
  }
}

TEST_F(ConvNeonTest, SgemmMatchesCblasOnTheSameProduct) {
  struct Case {
    int C, O, H, W;
  };
  for (const Case& c : {Case{10, 13, 8, 8}, Case{64, 64, 8, 16}, Case{17, 15, 16, 8}}) {
    SCOPED_TRACE(std::to_string(c.C) + " -> " + std::to_string(c.O));
    const ConvCase k{"", c.C, c.O, 1, 1, 1, 1, 1, 0, 0, c.H, c.W, true};
    const std::vector<float> w = Weights(k, 121), b = NnRandom(size_t(c.O), 122);
    const std::vector<float> x = NnRandom(size_t(c.C) * c.H * c.W, 123, 2.f);
    auto conv = Load<OBRAConvolutionNEON>(k, w, b);
    auto output = std::make_shared<OBRATensor>();
    ASSERT_EQ(conv->Forward(resource_, false, {Tensor(1, c.W, c.H, c.C, x)}, {output}), 0);
    // Without this the comparison could pass on the direct kernel and say nothing about the packed
    // product.
    ASSERT_TRUE(conv->use_sgemm_);
    // O x (H·W) = (O x C) · (C x H·W), then the bias per row.
    const int n = c.H * c.W;
    std::vector<float> want(size_t(c.O) * n);
    // Weights are stored one row per output, so their leading dimension is C; input and result
    // have one row per channel, hence n. With beta 0 the old contents of `want` do not count.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, c.O, n, c.C, 1.f, w.data(), c.C,
                x.data(), n, 0.f, want.data(), n);
    const std::vector<float> got = Dense(*output);
    for (size_t i = 0; i < want.size(); ++i) {
      // Index i / n is the output channel, as each row of the product holds the n pixels of one
      // channel.
      const double expected = double(want[i]) + b[i / size_t(n)];
      ASSERT_NEAR(got[i], expected, Tolerance(expected, c.C)) << i;
    }
  }
}

// ---- depthwise kernels on bare buffers

struct DepthwiseCase {
  OBRAConvFunc func;
  int k, s;
};
const DepthwiseCase kDepthwise[] = {{Impl::convdw3x3s1_neon, 3, 1},
                                    {Impl::convdw3x3s2_neon, 3, 2},
                                    {Impl::convdw5x5s1_neon, 5, 1},
                                    {Impl::convdw5x5s2_neon, 5, 2}};

// Fills a buffer's every float (padded columns included) with `v`.
void FillAll(OBRABuffFp32& b, float v) {
  float* d = static_cast<float*>(b.data());
  // Uses the row stride and not the width, so the padded columns are set as well. The depthwise
  // test below needs that to see whether they were written.
  std::fill(d, d + int64_t{b.n()} * b.c() * b.h() * b.row_stride(), v);
}

TEST_F(ConvNeonTest, DepthwiseKernelsOverwriteOnlyTheirChannels) {
  // NaN marks what has not been written. It also spreads through arithmetic, so a kernel that adds
  // to the old output instead of replacing it is caught.
  const float kJunk = std::nanf("");
  for (const DepthwiseCase& d : kDepthwise) {
    for (int out_w : {1, 3, 9}) {
      for (bool bias : {false, true}) {
        SCOPED_TRACE("k" + std::to_string(d.k) + " s" + std::to_string(d.s) + " w" +
                     std::to_string(out_w) + (bias ? " bias" : ""));
        const int out_h = 3;  // an odd row count
        // The shape rule turned round: 9 output columns of a 5x5 stride-2 kernel need (9 - 1) * 2
        // + 5 = 21 input columns.
        const int in_w = (out_w - 1) * d.s + d.k, in_h = (out_h - 1) * d.s + d.k;
        // Two channels convolved, a third that must stay untouched.
        const ConvCase k{"", 2, 2, d.k, d.k, d.s, 1, 2, 0, 0, in_h, in_w, bias};
        auto layer = LoadNeon(k, 81);
        OBRABuffFp32 in, out;
        // The buffers have three channels while the layer has two, so the kernel must take its
        // channel count from the layer.
        ASSERT_EQ(in.Initialize(resource_, 1, in_w, in_h, 3), 0);
        ASSERT_EQ(out.Initialize(resource_, 1, out_w, out_h, 3), 0);
        // Sized by the row stride, so the input's padded columns hold ordinary numbers too and
        // cannot be the source of a NaN.
        const std::vector<float> x = NnRandom(size_t(3) * in_h * in.row_stride(), 82);
        std::memcpy(in.data(), x.data(), x.size() * sizeof(float));
        float* src = static_cast<float*>(in.data());
        // Large enough to show in any valid output that read it.
        std::fill(src + 2 * in_h * in.row_stride(), src + 3 * in_h * in.row_stride(), 1e30f);
        FillAll(out, kJunk);
        // Called directly, without the layer's choice, padding or group handling, so that the
        // result depends on the kernel alone.
        d.func(resource_, &in, &out, layer.get());
        const float* y = static_cast<const float*>(out.data());
        const int64_t stride = out.row_stride();
        for (int c = 0; c < 3; ++c) {
          for (int r = 0; r < out_h; ++r) {
            for (int col = 0; col < stride; ++col) {
              const float got = y[(c * out_h + r) * stride + col];
              if (c == 2) {
                ASSERT_TRUE(std::isnan(got)) << "channel 2 written at " << r << "," << col;
                continue;
              }
              // The kernels fill rows up to the stride. Only the fact that a padded column was
              // written is checked, as its value has no meaning.
              if (col >= out_w) {
                ASSERT_FALSE(std::isnan(got)) << "padded column " << col << " not written";
                continue;
              }
              double want = bias ? layer->bias_[c] : 0.0;
              for (int ky = 0; ky < d.k; ++ky) {
                for (int kx = 0; kx < d.k; ++kx) {
                  // Depthwise weights have a single input channel per output, so channel c starts
                  // at c * k * k.
                  want += double(src[(c * in_h + r * d.s + ky) * in.row_stride() + col * d.s + kx]) *
                          layer->weights_[size_t((c * d.k + ky) * d.k + kx)];
                }
              }
              ASSERT_NEAR(got, want, Tolerance(want, d.k * d.k)) << r << "," << col;
            }
          }
        }
      }
    }
  }
}

TEST_F(ConvNeonTest, KernelReadsStayInsideTheBufferSpareFloats) {
  // Every block ends right before an inaccessible page: a read past a
  // buffer's spare floats faults.
  manager_->SetAllocatorForTesting(kivo::test::GuardPageAllocator::Make());
  for (const DepthwiseCase& d : kDepthwise) {
    // Widths 1 to 17 go through every remainder of a division by 4 and by 8, where the kernels'
    // row ends differ.
    for (int out_w = 1; out_w <= 17; ++out_w) {
      // The input is exactly one kernel high, so the last row read is also the last row of the
      // block.
      const int in_w = (out_w - 1) * d.s + d.k, in_h = d.k;
      auto layer = LoadNeon({"", 1, 1, d.k, d.k, d.s, 1, 1, 0, 0, in_h, in_w, true}, 91);
      OBRABuffFp32 in, out;
      ASSERT_EQ(in.Initialize(resource_, 1, in_w, in_h, 1), 0);
      ASSERT_EQ(out.Initialize(resource_, 1, out_w, 1, 1), 0);
      // No value is compared; the check is that the call returns without a fault.
      d.func(resource_, &in, &out, layer.get());
    }
  }
  // The 1x1 kernels through the layer: stride 1 direct and SGEMM, 2 and 4.
  for (const ConvCase& k : {ConvCase{"", 3, 5, 1, 1, 1, 1, 1, 0, 0, 3, 5, true},
                            ConvCase{"", 9, 9, 1, 1, 1, 1, 1, 0, 0, 8, 8, true},
                            ConvCase{"", 3, 5, 1, 1, 2, 1, 1, 0, 0, 3, 17, true},
                            ConvCase{"", 3, 5, 1, 1, 4, 1, 1, 0, 0, 5, 29, true}}) {
    SCOPED_TRACE(Describe(k));
    CheckAgainstReference(k, 1, 92);
  }
}

// ---- the two kernel builds

TEST_F(ConvNeonTest, VectorAndScalarBuildsGiveTheSameBits) {
  if (OBRAVectorConvNeonKernels() == nullptr) GTEST_SKIP() << "no vector kernels on this machine";
  // If the scalar kernels were active already, both passes below would run the same code and agree
  // for no reason.
  EXPECT_EQ(&OBRAActiveConvNeonKernels(), OBRAVectorConvNeonKernels());
  const ConvCase cases[] = {
      {"", 10, 13, 1, 1, 1, 1, 1, 0, 0, 5, 7, true},    // 1x1 direct
      {"", 17, 15, 1, 1, 1, 1, 1, 0, 0, 8, 16, true},   // SGEMM
      {"", 5, 6, 1, 1, 2, 1, 1, 1, 1, 9, 17, true},     // 1x1 s2
      {"", 4, 6, 1, 1, 4, 1, 2, 0, 0, 13, 21, true},    // 1x1 s4, grouped
      {"", 6, 6, 3, 3, 1, 1, 6, 1, 1, 9, 11, true},     // dw 3x3 s1
      {"", 6, 6, 3, 3, 2, 1, 6, 1, 1, 9, 11, false},    // dw 3x3 s2
      {"", 6, 6, 5, 5, 1, 2, 6, 2, 2, 13, 11, true},    // dw 5x5 s1, dilated
      {"", 6, 6, 5, 5, 2, 1, 6, 2, 2, 9, 11, true},     // dw 5x5 s2
      // The direct k x k kernels, every table cell, and Winograd.
      {"", 5, 3, 2, 2, 1, 1, 1, 1, 1, 5, 11, true},
      {"", 5, 3, 3, 3, 1, 1, 1, 1, 1, 6, 12, true},
      {"", 5, 3, 3, 3, 2, 1, 1, 1, 1, 9, 21, true},
      {"", 5, 3, 3, 3, 4, 1, 1, 1, 1, 15, 39, true},
      {"", 5, 3, 4, 4, 4, 1, 1, 1, 1, 16, 40, true},
      {"", 5, 3, 5, 5, 1, 1, 1, 1, 1, 8, 14, true},
      {"", 5, 3, 5, 5, 2, 1, 1, 1, 1, 11, 23, true},
      {"", 5, 3, 5, 5, 4, 1, 1, 1, 1, 17, 41, true},
      {"", 5, 3, 7, 7, 1, 1, 1, 1, 1, 10, 16, true},
      {"", 5, 3, 7, 7, 2, 1, 1, 1, 1, 13, 25, true},
      {"", 5, 3, 7, 7, 4, 1, 1, 1, 1, 19, 43, true},
      {"", 17, 19, 3, 3, 1, 1, 1, 1, 1, 13, 14, true},
  };
  for (const ConvCase& k : cases) {
    SCOPED_TRACE(Describe(k));
    auto conv = LoadNeon(k, 101);
    auto input = Tensor(2, k.W, k.H, k.C, NnRandom(size_t(2) * k.C * k.H * k.W, 102, 4.f));
    auto vec = std::make_shared<OBRATensor>();
    ASSERT_EQ(conv->Forward(resource_, false, {input}, {vec}), 0);
    // Makes sure that a vectorised kernel is in use, since two passes through the reference path
    // would match trivially.
    ASSERT_NE(conv->conv_func_, nullptr);
    // One switch changes both kernel sets: the convolution kernels follow the general ones, which
    // the next line confirms. The layer stays the same, so the second pass uses the weights
    // already packed in the first.
    SetOBRANeonKernelsForTesting(&OBRAScalarNeonKernels());
    ASSERT_EQ(&OBRAActiveConvNeonKernels(), &OBRAScalarConvNeonKernels());
    auto scalar = std::make_shared<OBRATensor>();
    ASSERT_EQ(conv->Forward(resource_, false, {input}, {scalar}), 0);
    // Goes back to the machine's own choice; otherwise the first pass of the next case would be
    // scalar too.
    SetOBRANeonKernelsForTesting(nullptr);
    const std::vector<float> a = Dense(*vec), b = Dense(*scalar);
    // Compares bytes, so unlike a float comparison it also tells -0 from +0.
    ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
  }
}

// ---- memory

TEST_F(ConvNeonTest, RepeatedPassesAllocateOnlyResourceScratch) {
  const ConvCase cases[] = {
      {"", 10, 13, 1, 1, 1, 1, 1, 1, 1, 5, 7, true},   // direct, padded
      {"", 9, 9, 1, 1, 1, 1, 1, 0, 0, 8, 8, true},     // SGEMM: packed input
      {"", 16, 16, 1, 1, 1, 1, 2, 0, 0, 8, 8, true},   // grouped SGEMM
      {"", 6, 6, 3, 3, 1, 2, 6, 0, 0, 9, 11, true},    // dilated: phases
  };
  for (const ConvCase& k : cases) {
    SCOPED_TRACE(Describe(k));
    auto conv = LoadNeon(k, 111);
    auto input = Tensor(2, k.W, k.H, k.C, NnRandom(size_t(2) * k.C * k.H * k.W, 112));
    auto output = std::make_shared<OBRATensor>();
    // The first pass chooses the kernel, packs the weights and sizes the tensors. Counting starts
    // only after it.
    ASSERT_EQ(conv->Forward(resource_, false, {input}, {output}), 0);
    const std::vector<float> first = Dense(*output);
    // SGEMM packs its input and dilation builds its phases in blocks taken from the resource, so
    // the block count is required to be zero only for the other cases.
    const bool scratch = conv->use_sgemm_ || k.dilate > 1;
    // Built outside the counted passes, so that making the lists cannot add to the count.
    const OBRATensorList inputs = {input}, outputs = {output};
    kivo::test::NnBlockCount() = 0;
    kivo::test::ResetCountedNews();
    kivo::test::CountNewsOnThisThread(true);
    int ret = 0;
    // Return codes are gathered and checked after counting stops, which keeps the assertions out
    // of the counted stretch.
    for (int pass = 0; pass < 4; ++pass) ret |= conv->Forward(resource_, false, inputs, outputs);
    kivo::test::CountNewsOnThisThread(false);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(kivo::test::CountedNews(), 0);
    if (!scratch) {
      EXPECT_EQ(kivo::test::NnBlockCount(), 0);
    }
    EXPECT_EQ(Dense(*output), first);
  }
}

}  // namespace
}  // namespace obra
