// Border operations, the reference convolution and the deconvolution.
// Convolutions are checked against a direct double-precision convolution
// written another way (output pixel outermost, taps in another order,
// padding by bounds tests); the deconvolution against a scatter form that
// adds every input pixel's weighted kernel into the output.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "nn/layers/obraconvolution.h"
#include "nn/layers/obradeconvolution.h"
#include "nn/layers/obrapadding.h"
#include "nn/obra_conv_reference.h"
#include "nn/obra_layer_fixture.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

using kivo::test::NnBlockCount;
using kivo::test::NnRandom;
using kivo::test::NnRecord;
using kivo::test::NnTolerance;
using Records = std::vector<std::vector<float>>;
using kivo::test::ConvCase;
using kivo::test::DeconvCase;
using kivo::test::RefConv;
using kivo::test::RefDeconv;
using kivo::test::RefExtent;

class PaddingTest : public kivo::test::NnLayerFixture {};

// 2 x 3 source, values r*10 + c + 1 per channel offset.
std::vector<float> Source2x3(int channels) {
  std::vector<float> v;
  for (int c = 0; c < channels; ++c) {
    for (int y = 0; y < 2; ++y) {
      // Channel 1, row 1, column 2 holds 100 + 10 + 2 + 1 = 113, so a misplaced value tells where
      // it was taken from.
      for (int x = 0; x < 3; ++x) v.push_back(100.f * c + 10.f * y + x + 1.f);
    }
  }
  return v;
}

TEST_F(PaddingTest, ReplicatedBorderRepeatsEdgeRowsAndColumns) {
  auto src = Tensor(1, 3, 2, 2, Source2x3(2));
  auto dst = std::make_shared<OBRATensor>();
  // The widths are given as top, left, bottom, right. Here that makes 1 + 3 + 2 = 6 columns and 2
  // + 2 + 1 = 5 rows.
  ASSERT_EQ(CreateTensorWithReplicateBorder(resource_, false, src, dst, 2, 1, 1, 2), 0);
  ASSERT_EQ(dst->w(), 6);
  ASSERT_EQ(dst->h(), 5);
  ASSERT_EQ(dst->c(), 2);
  const std::vector<float> row0 = {1, 1, 2, 3, 3, 3};
  const std::vector<float> row1 = {11, 11, 12, 13, 13, 13};
  // Two rows above plus the source row give row0 three times; the last source row and one row
  // below give row1 twice. Corners follow from repeating rows that already have their columns
  // repeated.
  const std::vector<std::vector<float>> want = {row0, row0, row0, row1, row1};
  const std::vector<float> got = Dense(*dst);
  for (int c = 0; c < 2; ++c) {
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 6; ++x) {
        EXPECT_EQ(got[size_t((c * 5 + y) * 6 + x)], want[size_t(y)][size_t(x)] + 100.f * c)
            << c << "," << y << "," << x;
      }
    }
  }
}

TEST_F(PaddingTest, ConstantBorderFramesTheSourceAndCuttingRestoresIt) {
  const std::vector<float> values = Source2x3(3);
  auto src = Tensor(1, 3, 2, 3, values);
  auto framed = std::make_shared<OBRATensor>();
  // Four different widths, so that swapping two of them changes either the size or the place of
  // the source: 2 + 3 + 4 = 9 columns and 1 + 2 + 3 = 6 rows.
  ASSERT_EQ(CreateTensorWithConstValueBorder(resource_, false, src, framed, 1, 2, 3, 4, -7.5f), 0);
  ASSERT_EQ(framed->w(), 9);
  ASSERT_EQ(framed->h(), 6);
  const std::vector<float> got = Dense(*framed);
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 9; ++x) {
        // The source starts at row 1 and column 2, the top and left widths, and is 2 rows by 3
        // columns.
        const bool inside = y >= 1 && y < 3 && x >= 2 && x < 5;
        const float want = inside ? values[size_t((c * 2 + y - 1) * 3 + x - 2)] : -7.5f;
        EXPECT_EQ(got[size_t((c * 6 + y) * 9 + x)], want) << c << "," << y << "," << x;
      }
    }
  }
  auto cut = std::make_shared<OBRATensor>();
  // Cutting takes the same four widths in the same order, so it undoes the framing exactly.
  ASSERT_EQ(CreateTensorByCuttingBorder(resource_, framed, cut, 1, 2, 3, 4), 0);
  EXPECT_EQ(Dense(*cut), values);
}

TEST_F(PaddingTest, ZeroWidthBorderAndCutCopyTheSource) {
  // Two images of three channels with 11 columns, so a copy that ignores the batch, the channels
  // or the end of a row would show.
  const std::vector<float> values = NnRandom(2 * 3 * 5 * 11, 4);
  auto src = Tensor(2, 11, 5, 3, values);
  auto a = std::make_shared<OBRATensor>();
  auto b = std::make_shared<OBRATensor>();
  auto c = std::make_shared<OBRATensor>();
  // The border value 9 has nowhere to go with zero widths and must not appear in the result.
  ASSERT_EQ(CreateTensorWithConstValueBorder(resource_, false, src, a, 0, 0, 0, 0, 9.f), 0);
  ASSERT_EQ(CreateTensorWithReplicateBorder(resource_, false, src, b, 0, 0, 0, 0), 0);
  ASSERT_EQ(CreateTensorByCuttingBorder(resource_, src, c, 0, 0, 0, 0), 0);
  EXPECT_EQ(Dense(*a), values);
  EXPECT_EQ(Dense(*b), values);
  EXPECT_EQ(Dense(*c), values);
}

TEST_F(PaddingTest, RefusesNegativeWidthsOverCutsAndAliasedTensors) {
  kivo::test::ObraLogCapture log;
  auto src = Tensor(1, 3, 2, 1, Source2x3(1));
  auto dst = std::make_shared<OBRATensor>();
  // One negative width in each of the four positions, so that a check missing for a single side is
  // found.
  const int widths[4][4] = {{-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, -2}};
  for (const auto& w : widths) {
    EXPECT_EQ(CreateTensorWithConstValueBorder(resource_, false, src, dst, w[0], w[1], w[2], w[3],
                                               0.f),
              2);
    EXPECT_EQ(CreateTensorWithReplicateBorder(resource_, false, src, dst, w[0], w[1], w[2], w[3]),
              2);
    EXPECT_EQ(CreateTensorByCuttingBorder(resource_, src, dst, w[0], w[1], w[2], w[3]), 2);
  }
  // Four rows of widths times three functions make 12 refusals. The bound is a minimum, so a call
  // may log more than one line.
  EXPECT_GE(log.Count("negative border width"), 12);
  // A cut wider than the source, and a destination that is the source.
  EXPECT_EQ(CreateTensorByCuttingBorder(resource_, src, dst, 0, 2, 0, 2), 2);
  // Shaping the destination would destroy the source before it is read, so the same tensor in both
  // places is refused, and the values must still be there afterwards.
  EXPECT_EQ(CreateTensorWithConstValueBorder(resource_, false, src, src, 1, 1, 1, 1, 0.f), 2);
  EXPECT_EQ(Dense(*src), Source2x3(1));
}

TEST_F(PaddingTest, ShapeOnlyBorderShapesWithoutReadingTheSource) {
  auto src = std::make_shared<OBRATensor>();
  src->SetDimension(1, 4, 3, 2);  // no buffer at all: a read would fail
  auto dst = std::make_shared<OBRATensor>();
  ASSERT_EQ(CreateTensorWithConstValueBorder(resource_, true, src, dst, 1, 2, 1, 2, 5.f), 0);
  // Only the dimensions are used: 2 + 4 + 2 = 8 columns and 1 + 3 + 1 = 5 rows.
  EXPECT_EQ(dst->w(), 8);
  EXPECT_EQ(dst->h(), 5);
  std::shared_ptr<OBRABuff> buff;
  // The destination does have a float buffer after the shape-only call, even though the source has
  // none.
  EXPECT_EQ(dst->GetDataBuff(OBRADATATYPE_FP32, buff), 0);
  // The same call as a real pass has to read the source and fails for want of its buffer.
  EXPECT_EQ(CreateTensorWithConstValueBorder(resource_, false, src, dst, 1, 2, 1, 2, 5.f), -1);
}

// ------------------------------------------------------------ convolution

// The .param values of `k` in its type's order.
OBRATokenList ConvTokens(const ConvCase& k, int weight_count) {
  auto s = [](int v) { return std::to_string(v); };
  const std::string bias = k.bias ? "1" : "0";
  // The only type with separate height and width for kernel and pad. Its order is output,
  // kernel_h, kernel_w, stride, pad_y, pad_x, has_bias, group, dilate, weight count.
  if (k.type == "ConvolutionIrregularKernel") {
    return {s(k.O),      s(k.kh),    s(k.kw),      s(k.stride),       s(k.pad_y),
            s(k.pad_x),  bias,       s(k.group),   s(k.dilate),       s(weight_count)};
  }
  // Square types write one kernel and one pad, taken from kh and pad_y. A case of such a type
  // needs kw and pad_x equal to them, or the layer and the reference would compute different
  // shapes.
  OBRATokenList t = {s(k.O), s(k.kh), s(k.stride), s(k.pad_y), bias, s(k.group)};
  // The dilation goes between the group and the weight count. The plain type has no place for it,
  // so its cases need dilate 1.
  if (k.type == "ConvolutionDilated") t.push_back(s(k.dilate));
  t.push_back(s(weight_count));
  return t;
}

// Builds layers the way a model file would, from tokens and a binary stream, and compares them
// with RefConv. Load has to read parameters first, then weights, then attach, since each step uses
// what the one before it set.
class ConvolutionTest : public kivo::test::NnLayerFixture {
 protected:
  // Loads a layer for `k` from its .param values and a weight stream.
  std::shared_ptr<OBRAConvolution> Load(const ConvCase& k, const std::vector<float>& w,
                                        const std::vector<float>& b) {
    auto conv = std::make_shared<OBRAConvolution>();
    conv->type_ = k.type;
    conv->name_ = "conv";
    OBRATokenList tokens = ConvTokens(k, static_cast<int>(w.size()));
    // Four tokens stand ahead of the layer's own values and are consumed by LoadParam along with
    // them.
    tokens.insert(tokens.begin(), {"1", "1", "x", "y"});
    EXPECT_EQ(conv->LoadParam(tokens, false), 0);
    // Only the plain type has a tag in front of its weights. The bias is written only when the
    // case has one, because otherwise the check for the end of the stream below would fail.
    std::istringstream in(NnRecord(k.type == "Convolution", k.bias ? Records{w, b} : Records{w}));
    EXPECT_EQ(conv->LoadBin(in), 0);
    EXPECT_EQ(in.peek(), EOF) << "the whole record is read";
    EXPECT_EQ(Attach(*conv), 0);
    return conv;
  }

  // Runs `k` on seeded data and compares with the reference.
  void CheckAgainstReference(const ConvCase& k, uint32_t seed) {
    // The parity of the seed picks one or two images, so a table with rising seeds covers both.
    const int N = 1 + int(seed % 2);
    const std::vector<float> x = NnRandom(size_t(N) * k.C * k.H * k.W, seed);
    // Each output channel sees only the input channels of its own group, hence C / group.
    const std::vector<float> w = NnRandom(size_t(k.O) * (k.C / k.group) * k.kh * k.kw, seed + 1);
    const std::vector<float> b = NnRandom(size_t(k.O), seed + 2);
    auto conv = Load(k, w, b);
    auto input = Tensor(N, k.W, k.H, k.C, x);
    auto output = std::make_shared<OBRATensor>();
    ASSERT_EQ(conv->Forward(resource_, false, {input}, {output}), 0);
    int oh = 0, ow = 0;
    const std::vector<double> want = RefConv(k, N, x, w, b, &oh, &ow);
    ASSERT_EQ(output->w(), ow);
    ASSERT_EQ(output->h(), oh);
    ASSERT_EQ(output->c(), k.O);
    // The size query has to agree with the size Forward produced, so both are held against the
    // same reference.
    OBRABlobDimension_ dim{};
    ASSERT_EQ(conv->GetOutputblobDimension(0, dim, {input}), 0);
    EXPECT_EQ(dim.w, ow);
    EXPECT_EQ(dim.h, oh);
    EXPECT_EQ(dim.c, k.O);
    const std::vector<float> got = Dense(*output);
    // The number of products in one output value. Rounding error grows with the length of the sum,
    // so the tolerance is told how long it is.
    const int64_t terms = int64_t(k.C / k.group) * k.kh * k.kw;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_NEAR(got[i], want[i], NnTolerance(want[i], terms)) << "element " << i;
    }
  }
};

TEST_F(ConvolutionTest, MatchesDirectConvolutionOverASeededTableOfShapes) {
  // A fixed seed repeats the same rows in each run. The picks share one stream, so moving one of
  // them changes the rows that follow.
  std::mt19937 rng(20261214);
  auto pick = [&rng](std::initializer_list<int> values) {
    std::vector<int> v(values);
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  int cases = 0;
  // Counts rows that were really compared, not rounds. A shape without output moves the round on,
  // and with it the seed, but leaves the count alone.
  for (int round = 0; cases < 60; ++round) {
    ConvCase k;
    const int kernel = pick({1, 2, 3, 4, 5, 31});  // 31: the 3x1 kernel
    k.kh = kernel == 31 ? 3 : kernel;
    k.kw = kernel == 31 ? 1 : kernel;
    k.stride = pick({1, 2});
    k.dilate = pick({1, 2});
    k.pad_y = pick({0, 1, 2});
    // Only the 3x1 kernel may have a pad of its own in x, as the square types have a single pad
    // value.
    k.pad_x = kernel == 31 ? pick({0, 1}) : k.pad_y;
    const int grouping = pick({0, 1, 2});  // 1 group, 2 groups, depthwise
    k.C = pick({2, 4, 6});
    // All values of C are even, so two groups always divide it. The third choice makes one group
    // per channel.
    k.group = grouping == 0 ? 1 : grouping == 1 ? 2 : k.C;
    // One or two outputs per group, so the depthwise rows include layers with twice as many
    // outputs as inputs.
    k.O = k.group * pick({1, 2});
    // Without groups the output count is free, and odd counts that no pair of groups could have
    // are used.
    if (grouping == 0) k.O = pick({1, 3, 5});
    k.H = pick({5, 7, 9});
    k.W = pick({6, 8, 13});
    k.bias = pick({0, 1}) == 1;
    // The 3x1 kernel needs the irregular type, and dilation needs either that or the dilated type.
    // Where several types can express the shape, a draw decides, so the same kind of layer is
    // loaded through different token orders.
    k.type = kernel == 31 || pick({0, 1}) == 1 ? "ConvolutionIrregularKernel"
             : k.dilate > 1 || pick({0, 1}) == 1 ? "ConvolutionDilated"
                                                 : "Convolution";
    if (k.type == "Convolution") k.dilate = 1;
    // Kernels wider than the padded input have no output to compare.
    if (RefExtent(k.H + 2 * k.pad_y, k.kh, k.stride, k.dilate) < 1 ||
        RefExtent(k.W + 2 * k.pad_x, k.kw, k.stride, k.dilate) < 1) {
      continue;
    }
    // Spells out the shape, so that a failing row can be rebuilt by hand.
    SCOPED_TRACE(k.type + " k" + std::to_string(k.kh) + "x" + std::to_string(k.kw) + " s" +
                 std::to_string(k.stride) + " d" + std::to_string(k.dilate) + " g" +
                 std::to_string(k.group) + " C" + std::to_string(k.C) + " O" +
                 std::to_string(k.O) + " p" + std::to_string(k.pad_y) + "," +
                 std::to_string(k.pad_x) + " b" + std::to_string(k.bias));
    CheckAgainstReference(k, 100u + uint32_t(round));
    ++cases;
  }
  // A long sum: 64 channels of a 5x5 kernel (1600 terms per output).
  CheckAgainstReference({"Convolution", 64, 3, 5, 5, 1, 1, 1, 2, 2, 6, 6, true}, 7);
  EXPECT_EQ(cases, 60);
}

TEST_F(ConvolutionTest, OneByOneComputesPerPixelDotProducts) {
  // 3 channels of 2 pixels; 2 output channels.
  const std::vector<float> x = {1, 2, 3, 4, 5, 6};
  // One row of three weights per output. Pixel 0 of output 0 is 1 * 1 + 3 * 10 + 5 * 100 = 531,
  // since the pixels of a channel lie next to each other in x. The powers of ten keep the channels
  // apart in the sum.
  const std::vector<float> w = {1, 10, 100, -1, 0.5f, 2};
  auto conv = Load({"Convolution", 3, 2, 1, 1, 1, 1, 1, 0, 0, 1, 2, false}, w, {});
  auto output = std::make_shared<OBRATensor>();
  ASSERT_EQ(conv->Forward(resource_, false, {Tensor(1, 2, 1, 3, x)}, {output}), 0);
  EXPECT_EQ(Dense(*output), (std::vector<float>{1 + 30 + 500, 2 + 40 + 600, -1 + 1.5f + 10,
                                                -2 + 2 + 12}));
}

TEST_F(ConvolutionTest, EveryResourceNeedsItsPaddingTensorEvenWithoutPadding) {
  kivo::test::ObraLogCapture log;
  auto conv = Load({"Convolution", 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, false}, {2.f}, {});
  auto input = Tensor(1, 1, 1, 1, {3.f});
  auto output = std::make_shared<OBRATensor>();
  // A resource the layer has not been synced to, so it has no padding tensor there although the
  // pad is 0.
  auto other = manager_->CreateRTResource();
  EXPECT_EQ(conv->Forward(other, false, {input}, {output}), 6);
  EXPECT_EQ(log.Count("fatal error, no padding tensor for rtreousrce!!!"), 1);
  // Syncing makes the padding tensor for this resource only, after which the same call succeeds
  // with 2 * 3 = 6.
  ASSERT_EQ(conv->SyncParamToDev(other), 0);
  EXPECT_EQ(conv->Forward(other, false, {input}, {output}), 0);
  EXPECT_EQ(Dense(*output), std::vector<float>{6.f});
  ASSERT_EQ(conv->Clear(), 0);
  // Clear also drops the padding tensor of the resource used at loading, so that one is refused
  // now as well.
  EXPECT_EQ(conv->Forward(resource_, false, {input}, {output}), 6);
}

TEST_F(ConvolutionTest, OutputShapesFollowTheShapeRule) {
  struct Row {
    ConvCase k;
    // Expected width first, then height, the reverse of the order in ConvCase.
    int ow, oh;
  };
  // In the first row the height is (4 + 2 - 3) / 1 + 1 = 4 and the width (6 - 1) / 1 + 1 = 6. The
  // other two differ only in dilation, to show that the + 1 is left out when it is above 1.
  const Row rows[] = {
      // 3x1 kernel padding rows only keeps the size.
      {{"ConvolutionIrregularKernel", 1, 1, 3, 1, 1, 1, 1, 1, 0, 4, 6, false}, 6, 4},
      // dilate 2, kernel 3, stride 2, padded width 9: (9 - 4) / 2 = 2, not 3.
      {{"ConvolutionDilated", 1, 1, 3, 3, 2, 2, 1, 2, 2, 5, 5, false}, 2, 2},
      // dilate 1 keeps the usual rule: (9 - 3) / 2 + 1 = 4.
      {{"ConvolutionDilated", 1, 1, 3, 3, 2, 1, 1, 2, 2, 5, 5, false}, 4, 4},
  };
  for (const Row& row : rows) {
    const ConvCase& k = row.k;
    auto conv = Load(k, NnRandom(size_t(k.O) * k.C * k.kh * k.kw, 3), {});
    auto output = std::make_shared<OBRATensor>();
    ASSERT_EQ(conv->Forward(resource_, false, {Tensor(1, k.W, k.H, k.C, NnRandom(size_t(k.W) * k.H, 5))},
                            {output}),
              0);
    EXPECT_EQ(output->w(), row.ow) << k.type;
    EXPECT_EQ(output->h(), row.oh) << k.type;
  }
}

TEST_F(ConvolutionTest, DepthwiseOutputReadsOnlyItsOwnChannel) {
  // Channel c holds the constant c + 1; 3x3 kernels of ones, pad 1.
  const int C = 4;
  std::vector<float> x;
  // A constant per channel makes the result depend on the channel alone, so a read from a
  // neighbour would change the sum.
  for (int c = 0; c < C; ++c) x.insert(x.end(), 5 * 5, float(c + 1));
  auto conv = Load({"Convolution", C, C, 3, 3, 1, 1, C, 1, 1, 5, 5, false},
                   std::vector<float>(C * 9, 1.f), {});
  auto output = std::make_shared<OBRATensor>();
  ASSERT_EQ(conv->Forward(resource_, false, {Tensor(1, 5, 5, C, x)}, {output}), 0);
  const std::vector<float> y = Dense(*output);
  // In the middle all 9 taps lie inside, in the corner only 2 * 2 = 4 of them. Channel 2 holds 3s
  // and so gives 27 and 12.
  for (int c = 0; c < C; ++c) {
    EXPECT_EQ(y[size_t(c * 25 + 2 * 5 + 2)], 9.f * (c + 1)) << c;  // interior
    EXPECT_EQ(y[size_t(c * 25)], 4.f * (c + 1)) << c;              // corner
  }
}

TEST_F(ConvolutionTest, WeightRecordsFollowTheTypeName) {
  struct Row {
    std::string type;
    std::vector<std::string> values;
    std::string record;
    float want;
  };
  // y = 3 * x (+ 0.5 when a bias is read); x = 2.
  const float w = 3.f, b = 0.5f;
  // The 1x1 layers differ in their type, and with it in the order of values and the presence of
  // the tag. The result tells which bytes were taken as weight and bias: 3 * 2 + 0.5 = 6.5 with
  // the bias, 6 without.
  const Row rows[] = {
      {"Convolution", {"1", "1", "1", "0", "1", "1", "1"}, NnRecord(true, {{w}, {b}}), 6.5f},
      // no tag: the first four bytes are the first weight.
      {"ConvolutionDilated", {"1", "1", "1", "0", "1", "1", "1", "1"}, NnRecord(false, {{w}, {b}}),
       6.5f},
      {"ConvolutionIrregularKernel", {"1", "1", "1", "1", "0", "0", "1", "1", "1", "1"},
       NnRecord(false, {{w}, {b}}), 6.5f},
      // has_bias 2 counts as false: no bias is read.
      {"Convolution", {"1", "1", "1", "0", "2", "1", "1"}, NnRecord(true, {{w}}), 6.f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    OBRAConvolution conv;
    conv.type_ = row.type;
    OBRATokenList tokens = {"1", "1", "x", "y"};
    tokens.insert(tokens.end(), row.values.begin(), row.values.end());
    // A token beyond the layer's own values. LoadParam must take exactly what its type needs and
    // leave this one in the list.
    tokens.push_back("extra");
    ASSERT_EQ(conv.LoadParam(tokens, false), 0);
    EXPECT_EQ(tokens, OBRATokenList{"extra"});
    std::istringstream in(row.record);
    ASSERT_EQ(conv.LoadBin(in), 0);
    // An unread byte here would mean that the bias or the tag was treated in the wrong way for
    // this type.
    EXPECT_EQ(in.peek(), EOF);
    ASSERT_EQ(conv.SyncParamToDev(resource_), 0);
    auto output = std::make_shared<OBRATensor>();
    ASSERT_EQ(conv.Forward(resource_, false, {Tensor(1, 1, 1, 1, {2.f})}, {output}), 0);
    EXPECT_EQ(Dense(*output), std::vector<float>{row.want});
  }
}

TEST_F(ConvolutionTest, JsonParametersFollowTheTypeName) {
  Json::Value layer;
  layer["layer_param"]["output_channel"] = 2;
  layer["layer_param"]["stride"] = 2;
  layer["layer_param"]["has_bias"] = 1;
  layer["layer_param"]["group"] = 1;
  // 2 outputs, 3 input channels and a 1x3 kernel make 18 weights, a whole number of kernels.
  layer["layer_param"]["weight_data_size"] = 2 * 3 * 1 * 3;
  layer["layer_param"]["kernel_h"] = 1;
  layer["layer_param"]["kernel_w"] = 3;
  layer["layer_param"]["pad_y"] = 0;
  layer["layer_param"]["pad_x"] = 1;
  layer["layer_param"]["dilate"] = 2;
  OBRAConvolution irregular;
  irregular.type_ = "ConvolutionIrregularKernel";
  ASSERT_EQ(irregular.LoadParamJson(layer, false), 0);
  // Kernel and pad have different values in the two directions, so a swap of height and width
  // cannot go unnoticed.
  EXPECT_EQ(irregular.kernel_h_, 1);
  EXPECT_EQ(irregular.kernel_w_, 3);
  EXPECT_EQ(irregular.pad_x_, 1);
  EXPECT_EQ(irregular.pad_y_, 0);
  EXPECT_EQ(irregular.dilate_, 2);
  EXPECT_TRUE(irregular.has_bias_);
  // "Convolution" reads kernel and pad and never dilate.
  layer["layer_param"]["kernel"] = 3;
  layer["layer_param"]["pad"] = 1;
  // The kernel is now 3x3, so the count has to grow to 54. The dilate value of 2 is still in the
  // object and must be ignored by this type.
  layer["layer_param"]["weight_data_size"] = 2 * 3 * 3 * 3;
  OBRAConvolution plain;
  plain.type_ = "Convolution";
  ASSERT_EQ(plain.LoadParamJson(layer, false), 0);
  EXPECT_EQ(plain.dilate_, 1);
  EXPECT_EQ(plain.kernel_w_, 3);
  EXPECT_EQ(plain.pad_y_, 1);
  // The kernel and pad stay, so the missing dilation is the one thing the dilated type can object
  // to.
  layer["layer_param"].removeMember("dilate");
  OBRAConvolution dilated;
  dilated.type_ = "ConvolutionDilated";
  EXPECT_EQ(dilated.LoadParamJson(layer, false), 8);
}

TEST_F(ConvolutionTest, ShapeOnlyPassShapesOutputAndPaddingAndWritesNothing) {
  // Weights of one and bias values of 7 to 9 would leave clear traces in the output if the pass
  // computed anything.
  auto conv = Load({"Convolution", 2, 3, 3, 3, 1, 1, 1, 1, 1, 4, 5, true},
                   std::vector<float>(3 * 2 * 9, 1.f), {7.f, 8.f, 9.f});
  auto input = Tensor(1, 5, 4, 2, NnRandom(40, 9));
  auto output = std::make_shared<OBRATensor>();
  ASSERT_EQ(conv->Forward(resource_, true, {input}, {output}), 0);
  EXPECT_EQ(output->w(), 5);
  EXPECT_EQ(output->h(), 4);
  EXPECT_EQ(output->c(), 3);
  for (float v : Dense(*output)) ASSERT_EQ(v, 0.f);
  // The layer is attached to one resource only, so the first entry is the one this pass used.
  const auto& padding = conv->padding_tensors_.begin()->second;
  // The padded input is shaped too: 5 + 2 = 7 by 4 + 2 = 6. Its zeros show that the source was not
  // copied into it.
  EXPECT_EQ(padding->w(), 7);
  EXPECT_EQ(padding->h(), 6);
  for (float v : Dense(*padding)) ASSERT_EQ(v, 0.f);
}

TEST_F(ConvolutionTest, RepeatedSameSizedPassesAllocateNoTensorMemory) {
  // Pad 2 makes up for the dilated span: (8 + 4 - 4) / 1 = 8, so a padded copy is needed and the
  // output keeps its size.
  const ConvCase k{"ConvolutionDilated", 3, 4, 3, 3, 1, 2, 1, 2, 2, 8, 8, true};
  auto conv = Load(k, NnRandom(4 * 3 * 9, 1), NnRandom(4, 2));
  auto input = Tensor(1, 8, 8, 3, NnRandom(192, 3));
  auto output = std::make_shared<OBRATensor>();
  ASSERT_EQ(conv->Forward(resource_, false, {input}, {output}), 0);
  const std::vector<float> first = Dense(*output);
  // Reset after the first pass, which has to size the output and the padding tensor. Later passes
  // of the same size must find them large enough.
  NnBlockCount() = 0;
  for (int pass = 0; pass < 5; ++pass) {
    ASSERT_EQ(conv->Forward(resource_, false, {input}, {output}), 0);
  }
  EXPECT_EQ(NnBlockCount(), 0);
  // The reused tensors still hold the last pass, so this also shows that old contents do not enter
  // the result.
  EXPECT_EQ(Dense(*output), first);
}

// Loader values that would make the loops leave the source.
TEST_F(ConvolutionTest, RefusesParametersThatWouldReadOutsideTheSource) {
  kivo::test::ObraLogCapture log;
  struct Row {
    const char* what;
    std::string type;
    OBRATokenList values;
  };
  // "Convolution": output, kernel, stride, pad, has_bias, group, weight_data_size.
  const Row rows[] = {
      {"group 0", "Convolution", {"4", "3", "1", "1", "0", "0", "36"}},
      {"group not dividing", "Convolution", {"4", "3", "1", "1", "0", "3", "36"}},
      {"stride 0", "Convolution", {"4", "3", "0", "1", "0", "1", "36"}},
      {"negative pad", "Convolution", {"4", "3", "1", "-1", "0", "1", "36"}},
      {"negative kernel", "Convolution", {"4", "-3", "1", "1", "0", "1", "36"}},
      {"weights not whole kernels", "Convolution", {"4", "3", "1", "1", "0", "1", "37"}},
      {"negative weights", "Convolution", {"4", "3", "1", "1", "0", "1", "-36"}},
      {"line runs out", "Convolution", {"4", "3", "1", "1", "0", "1"}},
      {"dilate 0", "ConvolutionDilated", {"4", "3", "1", "1", "0", "1", "0", "36"}},
      {"unknown type", "Convolution3D", {"4", "3", "1", "1", "0", "1", "36"}},
  };
  // The common base is valid: 4 outputs of a 3x3 kernel with one input channel need 36 weights,
  // and a row departs from it in one point. The negative kernel has to be refused by its sign,
  // since (-3) * (-3) * 4 is 36 again and the weight count alone would accept it.
  for (const Row& row : rows) {
    OBRAConvolution conv;
    conv.type_ = row.type;
    // A new list for each row, because LoadParam removes the tokens it reads.
    OBRATokenList tokens = {"1", "1", "x", "y"};
    tokens.insert(tokens.end(), row.values.begin(), row.values.end());
    EXPECT_EQ(conv.LoadParam(tokens, false), 8) << row.what;
  }
  // Only the last row names a type the loader does not know. The other refusals must not be
  // reported under this message.
  EXPECT_EQ(log.Count("error layer type:Convolution3D"), 1);
}

TEST_F(ConvolutionTest, RefusesMismatchedInputsAndShortWeights) {
  // 4 outputs, 2 groups, 3x3 kernels over 2 input channels per group.
  const ConvCase k{"Convolution", 4, 4, 3, 3, 1, 1, 2, 1, 1, 5, 5, true};
  auto conv = Load(k, NnRandom(4 * 2 * 9, 1), NnRandom(4, 2));
  auto output = std::make_shared<OBRATensor>();
  // The weights are for 4 input channels. 2 and 6 would divide by the two groups, so testing
  // divisibility is not enough; the count has to match the weights.
  for (int channels : {2, 3, 6}) {
    EXPECT_EQ(conv->Forward(resource_, false, {Tensor(1, 5, 5, channels,
                                                      NnRandom(size_t(25 * channels), 3))},
                            {output}),
              2)
        << channels;
  }
  // Input smaller than the kernel span.
  OBRAConvolution wide;
  wide.type_ = "Convolution";
  // One output, kernel 5, stride 1, pad 0, no bias, one group and 25 weights. The parameters are
  // valid on their own, so only Forward, which knows the input size, can refuse.
  OBRATokenList tokens = {"1", "1", "x", "y", "1", "5", "1", "0", "0", "1", "25"};
  ASSERT_EQ(wide.LoadParam(tokens, false), 0);
  std::istringstream full(NnRecord(true, {NnRandom(25, 4)}));
  ASSERT_EQ(wide.LoadBin(full), 0);
  ASSERT_EQ(wide.SyncParamToDev(resource_), 0);
  // (2 - 5) / 1 + 1 = -2 leaves no output pixel.
  EXPECT_EQ(wide.Forward(resource_, false, {Tensor(1, 2, 2, 1, {1, 2, 3, 4})}, {output}), 2);
  // Short weight records: tag only, weights cut, bias cut.
  for (size_t cut : {size_t(2), size_t(4 + 4 * 10), size_t(4 + 4 * 72 + 4)}) {
    OBRAConvolution conv2;
    conv2.type_ = "Convolution";
    // 4 outputs, 2 groups and 3x3 kernels over 2 channels per group: 4 * 2 * 9 = 72 weights,
    // followed by 4 bias values.
    OBRATokenList t = {"1", "1", "x", "y", "4", "3", "1", "1", "1", "2", "72"};
    ASSERT_EQ(conv2.LoadParam(t, false), 0);
    // The cuts leave 2 of the 4 tag bytes, 10 of the 72 weights, or the weights and a single bias
    // value.
    std::istringstream in(NnRecord(true, {NnRandom(72, 1), NnRandom(4, 2)}).substr(0, cut));
    EXPECT_EQ(conv2.LoadBin(in), 9) << cut;
    // The failed load does not make the sync fail, so it is Forward that has to notice the
    // incomplete weights and return 6.
    ASSERT_EQ(conv2.SyncParamToDev(resource_), 0);
    EXPECT_EQ(conv2.Forward(resource_, false, {Tensor(1, 5, 5, 4, NnRandom(100, 3))}, {output}),
              6);
  }
}

// ---------------------------------------------------------- deconvolution

class DeconvolutionTest : public kivo::test::NnLayerFixture {
 protected:
  // Follows the same order as the convolution's loader: parameters, then the tagged weight record,
  // then attaching. The record must be read to its end.
  std::shared_ptr<OBRADeconvolution> Load(const DeconvCase& d, const std::vector<float>& w,
                                          const std::vector<float>& b) {
    auto layer = std::make_shared<OBRADeconvolution>();
    layer->type_ = "Deconvolution";
    layer->name_ = "deconv";
    auto s = [](int v) { return std::to_string(v); };
    // Four leading tokens, then output, kernel, stride, pad, has_bias, group and weight count.
    // Kernel and pad are square here, so one value of each is enough.
    OBRATokenList tokens = {"1",      "1",         "x",        "y",
                            s(d.O),   s(d.k),      s(d.stride), s(d.pad),
                            d.bias ? "1" : "0",    s(d.group), s(int(w.size()))};
    EXPECT_EQ(layer->LoadParam(tokens, false), 0);
    std::istringstream in(NnRecord(true, d.bias ? Records{w, b} : Records{w}));
    EXPECT_EQ(layer->LoadBin(in), 0);
    EXPECT_EQ(in.peek(), EOF);
    EXPECT_EQ(Attach(*layer), 0);
    return layer;
  }

  // Runs one case and compares it with RefDeconv, which scatters input pixels into the output and
  // so shares no loop with a layer that gathers through a convolution.
  void CheckAgainstScatter(const DeconvCase& d, uint32_t seed) {
    const int N = 1 + int(seed % 2);
    const std::vector<float> x = NnRandom(size_t(N) * d.C * d.H * d.W, seed);
    // Weights are laid out by output channel first, then by the input channels of its group, the
    // order RefDeconv indexes.
    const std::vector<float> w = NnRandom(size_t(d.O) * (d.C / d.group) * d.k * d.k, seed + 1);
    const std::vector<float> b = NnRandom(size_t(d.O), seed + 2);
    auto layer = Load(d, w, b);
    auto input = Tensor(N, d.W, d.H, d.C, x);
    auto output = std::make_shared<OBRATensor>();
    ASSERT_EQ(layer->Forward(resource_, false, {input}, {output}), 0);
    int oh = 0, ow = 0;
    const std::vector<double> want = RefDeconv(d, N, x, w, b, &oh, &ow);
    ASSERT_EQ(output->w(), ow);
    ASSERT_EQ(output->h(), oh);
    ASSERT_EQ(output->c(), d.O);
    OBRABlobDimension_ dim{};
    // The size asked for in advance has to match the pass, including the number of images.
    ASSERT_EQ(layer->GetOutputblobDimension(0, dim, {input}), 0);
    EXPECT_EQ(dim.w, ow);
    EXPECT_EQ(dim.h, oh);
    EXPECT_EQ(dim.c, d.O);
    EXPECT_EQ(dim.n, N);
    const std::vector<float> got = Dense(*output);
    // An upper bound on the products in one output value. With a stride above 1 fewer kernels
    // overlap, so the real sum may be shorter.
    const int64_t terms = int64_t(d.C / d.group) * d.k * d.k;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_NEAR(got[i], want[i], NnTolerance(want[i], terms)) << "element " << i;
    }
  }
};

TEST_F(DeconvolutionTest, MatchesTheScatterFormOverASeededTableOfShapes) {
  // Fixed, so a failing round comes back with the same shape; the round number in the seed also
  // gives it the same data.
  std::mt19937 rng(79);
  auto pick = [&rng](std::initializer_list<int> values) {
    std::vector<int> v(values);
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  for (int round = 0; round < 30; ++round) {
    DeconvCase d;
    d.k = pick({1, 2, 3, 4, 5});
    d.stride = pick({1, 2, 3});
    d.pad = std::min(pick({0, 1, 2}), d.k - 1);
    d.C = pick({2, 4});
    const int grouping = pick({0, 1, 2});
    // One group, two groups, or one group per input channel. C is 2 or 4, so two groups always
    // divide it.
    d.group = grouping == 0 ? 1 : grouping == 1 ? 2 : d.C;
    d.O = d.group * pick({1, 2});
    d.H = pick({1, 3, 4});
    d.W = pick({2, 3, 5});
    d.bias = pick({0, 1}) == 1;
    SCOPED_TRACE("k" + std::to_string(d.k) + " s" + std::to_string(d.stride) + " p" +
                 std::to_string(d.pad) + " g" + std::to_string(d.group) + " C" +
                 std::to_string(d.C) + " O" + std::to_string(d.O));
    CheckAgainstScatter(d, 500u + uint32_t(round));
  }
}

TEST_F(DeconvolutionTest, SpreadAndOutputSizes) {
  struct Row {
    DeconvCase d;
    // The spread input is as wide as (W - 1) * stride + 1 with kernel - 1 zeros added on each
    // side.
    int spread_w, out_w, out_h;
  };
  // For the second row that gives (3 - 1) * 2 + 1 + 2 = 7, and the output is (3 - 1) * 2 + 2 = 6
  // wide. The third row has the same spread width, because the pad is not taken off the spread
  // input but cut from the result.
  const Row rows[] = {
      {{1, 1, 3, 1, 0, 1, 4, 5, false}, 5 + 4, 7, 6},  // (W + 2) x (H + 2)
      {{1, 1, 2, 2, 0, 1, 2, 3, false}, 7, 6, 4},
      {{1, 1, 2, 2, 1, 1, 2, 3, false}, 7, 4, 2},      // pad 1 cuts each side
  };
  for (const Row& row : rows) {
    // Checks the values of the same shape first; the layer built afterwards is only there to have
    // its spread input looked at.
    CheckAgainstScatter(row.d, 3);
    auto layer = Load(row.d, NnRandom(size_t(row.d.k * row.d.k), 1), {});
    auto output = std::make_shared<OBRATensor>();
    ASSERT_EQ(layer->Forward(resource_, false,
                             {Tensor(1, row.d.W, row.d.H, 1, NnRandom(size_t(row.d.W * row.d.H), 2))},
                             {output}),
              0);
    // Scratch tensors are kept per resource, so the lookup uses the one the pass ran on.
    const auto& spread = layer->spread_inputs_.find(resource_)->second;
    EXPECT_EQ(spread->w(), row.spread_w);
    EXPECT_EQ(output->w(), row.out_w);
    EXPECT_EQ(output->h(), row.out_h);
  }
}

TEST_F(DeconvolutionTest, StrideTwoSpreadLeavesEverySecondColumnZero) {
  // One input row of 3 pixels with a 2x2 kernel: the spread is 7 wide and 1 + 2 = 3 high, and the
  // output is 6 by 2.
  auto layer = Load({1, 1, 2, 2, 0, 1, 1, 3, false}, {1, 2, 3, 4}, {});
  auto output = std::make_shared<OBRATensor>();
  ASSERT_EQ(layer->Forward(resource_, false, {Tensor(1, 3, 1, 1, {5, 6, 7})}, {output}), 0);
  const std::vector<float> spread = Dense(*layer->spread_inputs_.find(resource_)->second);
  ASSERT_EQ(spread.size(), size_t(7 * 3));
  // Row 1 (after the kernel − 1 frame): 0 5 0 6 0 7 0.
  EXPECT_EQ(std::vector<float>(spread.begin() + 7, spread.begin() + 14),
            (std::vector<float>{0, 5, 0, 6, 0, 7, 0}));
  // Output row 0 = input * kernel row 0: 5·1 5·2 6·1 6·2 7·1 7·2.
  const std::vector<float> y = Dense(*output);
  // The first window over the spread input meets the 5 in its lower right corner, yet the result
  // is 5 * 1, the upper left weight. The kernel therefore has to be applied turned by half a turn;
  // unturned, the first value would be 5 * 4 = 20.
  EXPECT_EQ(std::vector<float>(y.begin(), y.begin() + 6),
            (std::vector<float>{5, 10, 6, 12, 7, 14}));
}

TEST_F(DeconvolutionTest, ShapeOnlyPassGivesTheFinalShape) {
  auto layer = Load({2, 3, 3, 2, 1, 1, 4, 5, true}, NnRandom(3 * 2 * 9, 1), {1, 2, 3});
  auto output = std::make_shared<OBRATensor>();
  ASSERT_EQ(layer->Forward(resource_, true, {Tensor(1, 5, 4, 2, NnRandom(40, 3))}, {output}), 0);
  // 9 by 7 is the size after the pad is cut off. A shape-only pass that stopped at the inner
  // convolution would report 11 by 9.
  EXPECT_EQ(output->w(), (5 - 1) * 2 + 3 - 2);
  EXPECT_EQ(output->h(), (4 - 1) * 2 + 3 - 2);
  EXPECT_EQ(output->c(), 3);
  const auto& spread = layer->spread_inputs_.find(resource_)->second;
  // 5 pixels, 4 single zeros between them for stride 2, and 2 zeros at each end for kernel 3,
  // which makes 13. The height is 4 + 3 + 4 = 11 by the same count.
  EXPECT_EQ(spread->w(), 5 + 4 + 4);
  EXPECT_EQ(spread->h(), 4 + 3 + 4);
}

TEST_F(DeconvolutionTest, RepeatedPassesReuseEveryScratchTensor) {
  // Stride, pad and bias are all in use, so the spread input, the inner convolution and the final
  // cut each take part in the repeated passes.
  const DeconvCase d{3, 2, 3, 2, 1, 1, 6, 6, true};
  auto layer = Load(d, NnRandom(2 * 3 * 9, 1), NnRandom(2, 2));
  auto input = Tensor(1, 6, 6, 3, NnRandom(108, 3));
  auto output = std::make_shared<OBRATensor>();
  ASSERT_EQ(layer->Forward(resource_, false, {input}, {output}), 0);
  const std::vector<float> first = Dense(*output);
  // Counting begins once the first pass has sized the scratch tensors; the five passes after it
  // must not ask for another block.
  NnBlockCount() = 0;
  for (int pass = 0; pass < 5; ++pass) {
    ASSERT_EQ(layer->Forward(resource_, false, {input}, {output}), 0);
  }
  EXPECT_EQ(NnBlockCount(), 0);
  EXPECT_EQ(Dense(*output), first);
}

TEST_F(DeconvolutionTest, RefusesBadParametersMissingWeightsAndUnknownResources) {
  kivo::test::ObraLogCapture log;
  // output, kernel, stride, pad, has_bias, group, weight_data_size
  const OBRATokenList bad[] = {
      {"2", "0", "1", "0", "0", "1", "0"},   {"2", "3", "0", "0", "0", "1", "18"},
      {"2", "3", "1", "-1", "0", "1", "18"}, {"2", "3", "1", "0", "0", "0", "18"},
      {"2", "3", "1", "0", "0", "3", "18"},  {"2", "3", "1", "0", "0", "1", "17"},
      {"2", "3", "1", "0", "0", "1"},
  };
  // The base is 2 outputs of a 3x3 kernel over one channel, 18 weights. The rows spoil the kernel,
  // the stride, the pad, the group twice and the weight count, and the last one leaves the count
  // out.
  for (const auto& values : bad) {
    OBRADeconvolution layer;
    OBRATokenList tokens = {"1", "1", "x", "y"};
    tokens.insert(tokens.end(), values.begin(), values.end());
    EXPECT_EQ(layer.LoadParam(tokens, false), 8) << values[1] << " " << values.back();
  }
  OBRADeconvolution unloaded;
  OBRATokenList tokens = {"1", "1", "x", "y", "1", "2", "1", "0", "0", "1", "4"};
  ASSERT_EQ(unloaded.LoadParam(tokens, false), 0);
  // Attaching fails already when no weights were loaded, unlike the convolution above, whose sync
  // passes after a failed load and whose Forward refuses.
  EXPECT_EQ(Attach(unloaded), 6);
  EXPECT_EQ(log.Count("weights were never loaded"), 1);
  auto output = std::make_shared<OBRATensor>();
  EXPECT_EQ(unloaded.Forward(resource_, false, {Tensor(1, 1, 1, 1, {1.f})}, {output}), 6);
  // Three of the four weights a 2x2 kernel needs, so the load runs out of data.
  std::istringstream shorter(NnRecord(true, {{1, 2, 3}}));
  EXPECT_EQ(unloaded.LoadBin(shorter), 9);

  auto layer = Load({1, 1, 2, 1, 0, 1, 2, 2, false}, {1, 2, 3, 4}, {});
  // The layer is complete, but it has not been attached to this new resource and so has no scratch
  // tensors there.
  EXPECT_EQ(layer->Forward(manager_->CreateRTResource(), false, {Tensor(1, 2, 2, 1, {1, 2, 3, 4})},
                           {output}),
            6);
  // Channels that do not match the weights: the inner convolution refuses.
  EXPECT_EQ(layer->Forward(resource_, false, {Tensor(1, 2, 2, 2, NnRandom(8, 1))}, {output}), 2);
  // The outer layer passes on the inner convolution's code 2 and adds its own message, which shows
  // where the refusal came from.
  EXPECT_GE(log.Count("do convolution forward failed"), 1);
}

}  // namespace
}  // namespace obra
