// The reference pooling layer: windowed maximum and average against naive
// double loops that test window bounds instead of padding, global pooling,
// the small planes whose answers are known by hand, and the refusals.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "nn/layers/obrapooling.h"
#include "nn/obra_layer_fixture.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

using kivo::test::NnRandom;

// One windowed case. RefPool treats type 1 as the average and any other type as the maximum, and
// uses k, s and p alike for rows and columns.
struct PoolCase {
  // Case rows give H before W, while the fixture's Tensor call takes the width first, so the 6x7
  // and 5x9 cases would expose a swap.
  int type, k, s, p, N, C, H, W;
};

// Windowed pooling in double: out-of-plane positions inside the padded
// frame count as zeros; positions past the padded frame never occur.
std::vector<double> RefPool(const PoolCase& q, const std::vector<float>& x, int* oh, int* ow) {
  *oh = (q.H + 2 * q.p - q.k) / q.s + 1;
  *ow = (q.W + 2 * q.p - q.k) / q.s + 1;
  // Integer division drops a window that does not fit: H 6 with k3 s2 p1 gives (6 + 2 - 3) / 2 + 1
  // = 3 rows, W 7 gives 4 columns. The formula only holds while the padded plane is at least k
  // wide and high.
  std::vector<double> y(size_t(q.N) * q.C * *oh * *ow);
  for (int n = 0; n < q.N; ++n) {
    for (int c = 0; c < q.C; ++c) {
      for (int oy = 0; oy < *oh; ++oy) {
        for (int ox = 0; ox < *ow; ++ox) {
          // The maximum starts at minus infinity, so a window lying wholly in negative values
          // keeps its negative answer.
          double sum = 0, m = -std::numeric_limits<double>::infinity();
          for (int ky = 0; ky < q.k; ++ky) {
            for (int kx = 0; kx < q.k; ++kx) {
              // The window origin is shifted back by the padding: with p 1, the first window
              // starts at row -1 and column -1, which the bounds test turns into zeros.
              const int iy = oy * q.s + ky - q.p, ix = ox * q.s + kx - q.p;
              const bool inside = iy >= 0 && iy < q.H && ix >= 0 && ix < q.W;
              const double v = inside ? x[size_t(((n * q.C + c) * q.H + iy) * q.W + ix)] : 0.0;
              sum += v;
              m = std::max(m, v);
            }
          }
          // The average divides by the full k·k even where part of the window is padding, so a k3
          // corner over ones gives 4/9 and not 1.
          y[size_t(((n * q.C + c) * *oh + oy) * *ow + ox)] = q.type == 1 ? sum / (q.k * q.k) : m;
        }
      }
    }
  }
  return y;
}

// The global flag is an int rather than a bool so that a test can pass values other than 0 and 1.
Json::Value PoolJson(int type, int k, int s, int p, int global) {
  Json::Value layer;
  // Indexing a missing member creates it, so writes through this reference land in the returned
  // object.
  Json::Value& param = layer["layer_param"];
  param["pooling_type"] = type;
  param["kernel_size"] = k;
  param["stride"] = s;
  param["pad"] = p;
  param["global_pooling"] = global;
  return layer;
}

class PoolingTest : public kivo::test::NnLayerFixture {
 protected:
  // A windowed or global pooling layer attached to the fixture's network.
  std::unique_ptr<OBRAPooling> Make(int type, int k, int s, int p, int global = 0) {
    // The layer comes back loaded and attached, ready for Forward; tests of refused parameters
    // call the loaders directly instead.
    auto layer = std::make_unique<OBRAPooling>();
    layer->name_ = "pool";
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used in
    // a function that returns one.
    EXPECT_EQ(layer->LoadParamJson(PoolJson(type, k, s, p, global), true), 0);
    EXPECT_EQ(Attach(*layer), 0);
    return layer;
  }
  // Runs one computing pass and checks its return code. Pass a tensor as out when the test needs
  // the output shape or wants to reuse earlier contents.
  std::vector<float> Run(OBRALayer& layer, const std::shared_ptr<OBRATensor>& in,
                         std::shared_ptr<OBRATensor> out = nullptr, int expected = 0) {
    if (!out) out = std::make_shared<OBRATensor>();
    EXPECT_EQ(layer.Forward(resource_, false, {in}, {out}), expected);
    // A pass expected to be refused has no output worth reading, so the caller gets an empty
    // vector.
    return expected == 0 ? Dense(*out) : std::vector<float>();
  }
};

TEST_F(PoolingTest, WindowedPoolingFollowsTheNaiveWindowSums) {
  // The rows mix overlapping windows (s below k), windows that leave a remainder, the k1 identity,
  // several batches and channels, and planes that are not square.
  const PoolCase cases[] = {
      {0, 2, 2, 0, 1, 2, 5, 5}, {1, 2, 2, 0, 1, 2, 5, 5}, {0, 3, 1, 1, 2, 3, 4, 4},
      {1, 3, 1, 1, 2, 3, 4, 4}, {1, 3, 2, 1, 1, 2, 6, 7}, {0, 3, 2, 1, 1, 2, 6, 7},
      {0, 1, 1, 0, 1, 1, 3, 9}, {1, 4, 3, 2, 2, 1, 5, 9}, {0, 4, 3, 2, 2, 1, 5, 9},
      {1, 2, 1, 0, 1, 4, 17, 13},
  };
  for (const PoolCase& q : cases) {
    SCOPED_TRACE("type " + std::to_string(q.type) + " k" + std::to_string(q.k) + " s" +
                 std::to_string(q.s) + " p" + std::to_string(q.p) + " " + std::to_string(q.W) +
                 "x" + std::to_string(q.H));
    auto layer = Make(q.type, q.k, q.s, q.p);
    const std::vector<float> x = NnRandom(size_t(q.N) * q.C * q.H * q.W, 7 + q.k, 3.f);
    auto out = std::make_shared<OBRATensor>();
    const std::vector<float> y = Run(*layer, Tensor(q.N, q.W, q.H, q.C, x), out);
    int oh = 0, ow = 0;
    const std::vector<double> want = RefPool(q, x, &oh, &ow);
    // The shape and size checks stop the test on a mismatch, so the loop below compares matching
    // positions and stays inside both vectors.
    ASSERT_EQ(out->h(), oh);
    ASSERT_EQ(out->w(), ow);
    ASSERT_EQ(out->c(), q.C);
    ASSERT_EQ(out->n(), q.N);
    ASSERT_EQ(y.size(), want.size());
    for (size_t i = 0; i < y.size(); ++i) {
      if (q.type == 0) {
        // The maximum is one of the inputs or zero, and float converts to double exactly, so
        // equality is the right test.
        ASSERT_EQ(double(y[i]), want[i]) << i;
      } else {
        // Window values are at most 3 in size: the float sum of k·k of them
        // is within k·k·3·2^-23 of the exact one.
        ASSERT_NEAR(y[i], want[i], std::max(1e-6 * std::fabs(want[i]), 4e-7)) << i;
      }
    }
  }
}

TEST_F(PoolingTest, SmallPlanesGiveTheirKnownAnswers) {
  {
    SCOPED_TRACE("max k2 s2 on 5x5 never reads the last row or column");
    std::vector<float> x(25, 0.f);
    // Lays 0..15 into the top left 4x4 of the 5-wide plane: i = 6 goes to row 1, column 2, index
    // 7.
    for (int i = 0; i < 16; ++i) x[size_t(i / 4 * 5 + i % 4)] = float(i);
    // A window that strayed into the last row or column would answer 1000 instead of 5, 7, 13 or
    // 15.
    for (int i = 0; i < 5; ++i) x[size_t(4 * 5 + i)] = x[size_t(i * 5 + 4)] = 1000.f;
    auto out = std::make_shared<OBRATensor>();
    auto layer = Make(0, 2, 2, 0);
    EXPECT_EQ(Run(*layer, Tensor(1, 5, 5, 1, x), out), (std::vector<float>{5, 7, 13, 15}));
    EXPECT_EQ(out->w(), 2);
    EXPECT_EQ(out->h(), 2);
  }
  {
    SCOPED_TRACE("average k3 s1 p1 on ones counts the padded zeros");
    auto layer = Make(1, 3, 1, 1);
    const std::vector<float> y = Run(*layer, Tensor(1, 4, 4, 1, std::vector<float>(16, 1.f)));
    // A corner window holds four ones and an edge window six; the divisor stays nine for both.
    const float corner = 4.f / 9.f, edge = 6.f / 9.f;
    EXPECT_EQ(y, (std::vector<float>{corner, edge, edge, corner, edge, 1, 1, edge,  //
                                     edge, 1, 1, edge, corner, edge, edge, corner}));
  }
  {
    SCOPED_TRACE("max with p1 over -1 is 0 wherever the window touches the border");
    auto layer = Make(0, 3, 1, 1);
    // Only the four inner windows lie wholly inside the 4x4 plane; in the other twelve a padded
    // zero beats -1.
    const std::vector<float> y = Run(*layer, Tensor(1, 4, 4, 1, std::vector<float>(16, -1.f)));
    EXPECT_EQ(y, (std::vector<float>{0, 0, 0, 0, 0, -1, -1, 0, 0, -1, -1, 0, 0, 0, 0, 0}));
  }
}

TEST_F(PoolingTest, GlobalPoolingTakesTheWholePlane) {
  // Two channels of a 3x2 plane: 1..6 and an all-negative one with a NaN.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> x = {1, 2, 3, 4, 5, 6, -9, -4, nan, -7, -2.5f, -8};
  // Kernel, stride and padding are all 0 here, which the loader accepts because the global flag is
  // 1.
  auto average = Make(1, 0, 0, 0, 1);
  auto maximum = Make(0, 0, 0, 0, 1);
  auto out = std::make_shared<OBRATensor>();
  const std::vector<float> avg = Run(*average, Tensor(1, 3, 2, 2, x), out);
  EXPECT_EQ(out->w(), 1);
  EXPECT_EQ(out->h(), 1);
  EXPECT_EQ(avg[0], 21.f / 6.f);
  // The NaN spreads through the sum of the second channel.
  EXPECT_TRUE(std::isnan(avg[1]));
  // The maximum is expected to pass over the NaN and to stay negative, so it must not start from
  // zero.
  EXPECT_EQ(Run(*maximum, Tensor(1, 3, 2, 2, x)), (std::vector<float>{6.f, -2.5f}));
  // A single plane of -3.4e38 stays at the lowest finite value.
  EXPECT_EQ(Run(*maximum, Tensor(1, 1, 1, 1, {-3.4028235e38f})),
            (std::vector<float>{-3.4028235e38f}));
}

TEST_F(PoolingTest, UnsupportedTypeWritesNothing) {
  const std::vector<float> x = NnRandom(2 * 16, 3);
  auto out = std::make_shared<OBRATensor>();
  {
    auto windowed = Make(0, 2, 2, 0);
    // Fills out with a real result first, so that the pass with the bad type has something it
    // could overwrite.
    const std::vector<float> first = Run(*windowed, Tensor(1, 4, 4, 2, x), out);
    // The type is changed after a good pass. Forward still returns 0 for it, and different input
    // must leave the old values in place.
    windowed->pooling_type_ = 2;
    EXPECT_EQ(Run(*windowed, Tensor(1, 4, 4, 2, NnRandom(32, 4)), out), first);
  }
  // The capture starts after the windowed block, so only messages of the global layer are counted:
  // two batches of one channel give two.
  kivo::test::ObraLogCapture log;
  auto global = Make(2, 0, 0, 0, 1);
  auto global_out = std::make_shared<OBRATensor>();
  Run(*global, Tensor(2, 4, 4, 1, NnRandom(32, 5)), global_out);
  EXPECT_EQ(log.Count(" unsupported pooling type:2"), 2) << "once per (n, c)";
}

TEST_F(PoolingTest, LoadersReadFiveValuesAndRefuseWindowsThatCannotExist) {
  {
    OBRAPooling layer;
    ASSERT_EQ(layer.LoadParamJson(PoolJson(1, 3, 2, 1, 2), true), 0);
    EXPECT_FALSE(layer.global_pooling_) << "only 1 turns global pooling on";
    EXPECT_EQ(layer.kernel_size_, 3);
    EXPECT_EQ(layer.stride_, 2);
    EXPECT_EQ(layer.pad_, 1);
    EXPECT_EQ(layer.pooling_type_, 1);
  }
  {
    OBRAPooling layer;
    // Two counts, the blob names x and y, then the five values; the closing 1 turns global pooling
    // on.
    OBRATokenList tokens = {"1", "1", "x", "y", "0", "2", "2", "0", "1"};
    ASSERT_EQ(layer.LoadParam(tokens, false), 0);
    EXPECT_TRUE(layer.global_pooling_);
    EXPECT_EQ(layer.input_blob_names_, std::vector<std::string>{"x"});
  }
  struct Bad {
    const char* what;
    Json::Value layer;
    int want;
  };
  Json::Value missing = PoolJson(0, 2, 2, 0, 0);
  // Takes one key out of an otherwise valid layer, so the refusal can only come from the missing
  // pad.
  missing["layer_param"].removeMember("pad");
  const Bad cases[] = {
      {"missing pad", missing, 8},
      {"kernel 0", PoolJson(0, 0, 1, 0, 0), 8},
      {"stride 0", PoolJson(1, 2, 0, 0, 0), 8},
      {"negative pad", PoolJson(1, 2, 1, -1, 0), 8},
      {"global pooling needs no window", PoolJson(1, 0, 0, 0, 1), 0},
  };
  for (const Bad& c : cases) {
    // A new layer for each case keeps values loaded by an earlier one from hiding a refusal.
    OBRAPooling layer;
    EXPECT_EQ(layer.LoadParamJson(c.layer, true), c.want) << c.what;
  }
  OBRAPooling layer;
  // The accepted line from above without its last value.
  OBRATokenList short_line = {"1", "1", "x", "y", "0", "2", "2", "0"};
  EXPECT_EQ(layer.LoadParam(short_line, false), 8);
}

TEST_F(PoolingTest, ForwardRefusesPlanesThatDoNotFitAndMissingScratch) {
  {
    SCOPED_TRACE("k5 on 3x3 and k3 s2 on 2x2 (truncation would give one output)");
    auto wide = Make(0, 5, 1, 0);
    Run(*wide, Tensor(1, 3, 3, 1, std::vector<float>(9, 1.f)), nullptr, 2);
    auto odd = Make(1, 3, 2, 0);
    // (2 - 3) / 2 is 0 in C++, so the size formula alone would report one output; the fit has to
    // be tested before dividing.
    Run(*odd, Tensor(1, 2, 2, 1, std::vector<float>(4, 1.f)), nullptr, 2);
    OBRABlobDimension_ dim{};
    // The dimension query must refuse the same plane with the same code as Forward.
    EXPECT_EQ(odd->GetOutputblobDimension(0, dim, {Tensor(1, 2, 2, 1, std::vector<float>(4))}), 2);
  }
  {
    SCOPED_TRACE("global pooling of an empty plane");
    auto global = Make(1, 0, 0, 0, 1);
    auto empty = std::make_shared<OBRATensor>();
    // With no rows and no columns there is nothing to average, so Forward must refuse.
    empty->SetDimension(1, 0, 0, 2);
    Run(*global, empty, nullptr, 2);
  }
  {
    SCOPED_TRACE("no padding tensor before SyncParamToDev and after Clear");
    // This layer is loaded but never attached, which is why Forward returns 6.
    OBRAPooling loose;
    ASSERT_EQ(loose.LoadParamJson(PoolJson(0, 2, 2, 0, 0), true), 0);
    Run(loose, Tensor(1, 4, 4, 1, std::vector<float>(16)), nullptr, 6);
    auto layer = Make(0, 2, 2, 0);
    Run(*layer, Tensor(1, 4, 4, 1, std::vector<float>(16)));
    layer->Clear();
    Run(*layer, Tensor(1, 4, 4, 1, std::vector<float>(16)), nullptr, 6);
    // Syncing again after Clear is enough to make the layer usable; the parameters need no reload.
    ASSERT_EQ(layer->SyncParamToDev(), 0);
    Run(*layer, Tensor(1, 4, 4, 1, std::vector<float>(16)));
  }
  {
    SCOPED_TRACE("fields set by hand are checked again");
    auto layer = Make(0, 2, 2, 0);
    // The loader refuses stride 0, but this write comes after loading, so Forward has to catch it
    // itself.
    layer->stride_ = 0;
    Run(*layer, Tensor(1, 4, 4, 1, std::vector<float>(16)), nullptr, 2);
  }
}

TEST_F(PoolingTest, ShapeOnlyPassShapesAndRepeatedPassesAllocateNothing) {
  auto layer = Make(1, 3, 2, 1);
  auto in = Tensor(2, 7, 6, 3, NnRandom(2 * 3 * 6 * 7, 9));
  auto out = std::make_shared<OBRATensor>();
  ASSERT_EQ(layer->Forward(resource_, true, {in}, {out}), 0);
  // Width (7 + 2 - 3) / 2 + 1 = 4 and height (6 + 2 - 3) / 2 + 1 = 3.
  EXPECT_EQ(out->w(), 4);
  EXPECT_EQ(out->h(), 3);
  const auto& padding = layer->padding_tensors_.begin()->second;
  // The padding tensor is the input plane plus one on each side, 9 by 8, and the shape-only pass
  // already sizes it.
  EXPECT_EQ(padding->w(), 9);
  EXPECT_EQ(padding->h(), 8);
  ASSERT_EQ(layer->Forward(resource_, false, {in}, {out}), 0);
  const std::vector<float> computed = Dense(*out);
  // The input has the same shape but different values, so any computing would change the output.
  ASSERT_EQ(layer->Forward(resource_, true, {Tensor(2, 7, 6, 3, NnRandom(2 * 3 * 6 * 7, 10))},
                           {out}),
            0);
  EXPECT_EQ(Dense(*out), computed) << "a shape-only pass computes nothing";
  // Counted after a full pass has sized the output and padding tensors; three more passes must not
  // change the count.
  const int64_t blocks = kivo::test::NnBlockCount();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(layer->Forward(resource_, false, {in}, {out}), 0);
  EXPECT_EQ(kivo::test::NnBlockCount(), blocks);
}

}  // namespace
}  // namespace obra
