// The vectorised pooling layer against the reference layer (rounding-down
// sizes) and against a dense model of replicated-edge extension (rounding-up
// sizes), on a fixed-seed table of kernels, strides, paddings and widths, on
// both kernel sets; its scratch tensors, NaN rule and refusals.
#include "nn/neon/obrapooling_neon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "nn/neon_plane_fixture.h"
#include "nn/new_counter.h"
#include "nn/obra_test_log.h"

namespace obra {
namespace {

using kivo::test::ExpectPlanesNear;
using kivo::test::PlaneRandom;

// One square pooling window: type 0 takes the maximum and type 1 the average, k is the side, s the
// step, and pad the zero border on each of the four sides.
struct Window {
  int type, k, s, pad;
};

// The pooled planes of dense n·c planes of h×w: zero border of `pad`, then
// (rounding up) replicated right and bottom cells as far as the last window
// reads.
std::vector<float> DensePool(const std::vector<float>& x, int planes, int w, int h,
                             const Window& p, bool round_up, int* out_w, int* out_h) {
  const int wp = w + 2 * p.pad, hp = h + 2 * p.pad;
  // Windows along one padded side e, which must be at least k. For e = 4, k = 3, s = 2, q is 0 and
  // r is 1, giving 1 window rounding down and 2 rounding up. Integer division truncates towards
  // zero, so a slightly smaller e would still count a window.
  auto extent = [&](int e, int* out) {
    const int q = (e - p.k) / p.s, r = (e - p.k) - q * p.s;
    *out = q + 1 + (round_up && r != 0 ? 1 : 0);
  };
  extent(wp, out_w);
  extent(hp, out_h);
  std::vector<float> y;
  for (int plane = 0; plane < planes; ++plane) {
    // Reads a cell in padded coordinates. The clamp comes before the pad is taken off, so with a
    // pad above 0 the replicated cells repeat the zero border, not the plane. For w = 5 and pad =
    // 1, column 7 clamps to 6, becomes 5 and reads 0.
    auto at = [&](int row, int col) -> float {
      // Replicated cells repeat the padded plane's last row and column.
      row = std::min(row, hp - 1);
      col = std::min(col, wp - 1);
      row -= p.pad;
      col -= p.pad;
      if (row < 0 || col < 0 || row >= h || col >= w) return 0.f;
      return x[(size_t(plane) * h + row) * w + col];
    };
    for (int oy = 0; oy < *out_h; ++oy) {
      for (int ox = 0; ox < *out_w; ++ox) {
        double sum = 0;
        // The lowest finite float, so that any finite cell can replace it.
        float m = -3.40282347e38f;
        for (int dy = 0; dy < p.k; ++dy) {
          for (int dx = 0; dx < p.k; ++dx) {
            const float v = at(oy * p.s + dy, ox * p.s + dx);
            sum += v;
            // std::max(m, NaN) returns m because the comparison is false, so a NaN cell would be
            // lost. The explicit test makes the result NaN and keeps it so for the rest of the
            // window.
            m = std::isnan(v) || std::isnan(m) ? NAN : std::max(m, v);
          }
        }
        // The divisor is k * k even where the window covers border cells. The sum is kept in
        // double and rounded to float once.
        y.push_back(p.type == 0 ? m : float(sum / (p.k * p.k)));
      }
    }
  }
  return y;
}

class NeonPoolingTest : public kivo::test::NeonPlaneFixture {
 protected:
  // Builds a layer through its parameter tokens, which end with type, kernel, stride, pad and the
  // global flag in that order, then attaches it. A layer that skips Attach has no scratch tensors,
  // which the refusal test relies on.
  template <typename Layer>
  std::shared_ptr<Layer> Make(const Window& p, bool global = false) {
    auto layer = std::make_shared<Layer>();
    layer->name_ = "pool";
    OBRATokenList tokens{"1",
                         "1",
                         "x",
                         "y",
                         std::to_string(p.type),
                         std::to_string(p.k),
                         std::to_string(p.s),
                         std::to_string(p.pad),
                         global ? "1" : "0"};
    EXPECT_EQ(layer->LoadParam(tokens, false), 0);
    EXPECT_EQ(Attach(*layer), 0);
    return layer;
  }
  // Switches the net between the two roundings through training tool 3 or 0. Tests call it before
  // making the layers it is meant for. The other engine parameters return to their defaults.
  void RoundUp(bool on) {
    OBRANetEngineParam param;
    param.train_tool = on ? 3 : 0;
    net_->set_engine_param(param);
  }
  // Runs one full pass into a fresh output tensor. A non-zero code gives an empty vector, so a
  // caller that ignores ret still fails when it compares values.
  std::vector<float> Run(OBRALayer& layer, int n, int w, int h, int c,
                         const std::vector<float>& x, int* ret = nullptr,
                         std::shared_ptr<OBRATensor>* shaped = nullptr) {
    auto out = std::make_shared<OBRATensor>();
    const int code = layer.Forward(resource_, false, {Tensor(n, w, h, c, x)}, {out});
    if (ret != nullptr) *ret = code;
    if (shaped != nullptr) *shaped = out;
    return code == 0 ? Dense(*out) : std::vector<float>{};
  }

  kivo::test::ObraLogCapture log_;
};

TEST_F(NeonPoolingTest, MatchesTheReferenceAndTheDenseModelOnEveryShape) {
  // The table includes a stride above the kernel and pads as large as the kernel. With {0, 2, 3,
  // 2} the first window covers padded cells 0 and 1 only, lies wholly in the border and gives 0.
  const Window windows[] = {{0, 2, 2, 0}, {1, 2, 2, 0}, {0, 3, 2, 0}, {0, 3, 1, 1},
                            {1, 3, 1, 1}, {1, 4, 4, 0}, {0, 2, 3, 2}, {1, 3, 3, 2},
                            {0, 1, 1, 0}, {1, 2, 1, 2}, {0, 4, 4, 1}, {1, 3, 2, 1}};
  const int sizes[][2] = {{4, 4}, {7, 5}, {3, 3}, {13, 6}, {17, 9}, {9, 12}};
  uint32_t seed = 10;
  for (const Window& p : windows) {
    for (const auto& size : sizes) {
      const int w = size[0], h = size[1];
      // Leaves out planes smaller than the window, for which DensePool has no valid size. Here
      // that is kernel 4 without padding on the 3x3 plane.
      if (w + 2 * p.pad < p.k || h + 2 * p.pad < p.k) continue;
      // Positive values for averages keep the sums free of cancellation.
      std::vector<float> x = PlaneRandom(size_t(2) * 3 * w * h, seed++, 2.f);
      if (p.type == 1) {
        for (float& v : x) v = std::fabs(v) + 0.25f;
      }
      const std::string what = "type " + std::to_string(p.type) + " k" + std::to_string(p.k) +
                               " s" + std::to_string(p.s) + " p" + std::to_string(p.pad) + " " +
                               std::to_string(w) + "x" + std::to_string(h);
      for (bool up : {false, true}) {
        RoundUp(up);
        auto neon = Make<OBRAPoolingNEON>(p);
        const std::vector<float> got = SameOnEveryKernelSet(
            [&] {
              // Starts at -1 so that a code of 0 can only come from the pass itself.
              int ret = -1;
              std::vector<float> y = Run(*neon, 2, w, h, 3, x, &ret);
              EXPECT_EQ(ret, 0) << what;
              return y;
            },
            what);
        int ow = 0, oh = 0;
        const std::vector<float> dense = DensePool(x, 6, w, h, p, up, &ow, &oh);
        // A maximum picks an existing value and must match exactly. An average may differ by
        // rounding, since the order and precision of the sums can vary.
        ExpectPlanesNear(got, dense, p.type == 0 ? 0.0 : 1e-6, what + (up ? " up" : " down"));
        if (!up) {
          auto reference = Make<OBRAPooling>(p);
          ExpectPlanesNear(got, Run(*reference, 2, w, h, 3, x), p.type == 0 ? 0.0 : 1e-6,
                           what + " reference");
        }
      }
    }
  }
}

TEST_F(NeonPoolingTest, SizesBordersAndRoundingUpGiveTheListedValues) {
  std::shared_ptr<OBRATensor> out;
  const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // 4×4, k2 s2 -> 2×2.
  EXPECT_EQ(Run(*Make<OBRAPoolingNEON>({0, 2, 2, 0}), 1, 4, 4, 1, x),
            (std::vector<float>{6, 8, 14, 16}));
  // k3 s2: 1×1 rounding down, 2×2 rounding up from replicated edges.
  EXPECT_EQ(Run(*Make<OBRAPoolingNEON>({0, 3, 2, 0}), 1, 4, 4, 1, x), (std::vector<float>{11}));
  RoundUp(true);
  // The second window starts at cell 2 and reads cells 2, 3 and a copy of 3. The top right maximum
  // is therefore 12, from row 2, and the bottom row gives 15 and 16.
  EXPECT_EQ(Run(*Make<OBRAPoolingNEON>({0, 3, 2, 0}), 1, 4, 4, 1, x, nullptr, &out),
            (std::vector<float>{11, 12, 15, 16}));
  EXPECT_EQ(out->w(), 2);
  EXPECT_EQ(out->h(), 2);
  // The average of the window at the replicated corner: rows 2, 3, 3 and
  // columns 2, 3, 3 of the plane.
  const std::vector<float> avg = Run(*Make<OBRAPoolingNEON>({1, 3, 2, 0}), 1, 4, 4, 1, x);
  ASSERT_EQ(avg.size(), 4u);
  // Row 3 is read twice and column 3 counts twice in each row, so the sum is 35 + 2 * 47 = 129
  // over 9 cells.
  EXPECT_FLOAT_EQ(avg[3], (11 + 12 + 12 + 2 * (15 + 16 + 16)) / 9.f);
  // The cases below leave no remainder. In the next one a 2x2 plane grows to 4x4, and each window
  // holds a single 1 and three border zeros, hence 0.25.
  RoundUp(false);
  // The average divides border windows by k·k.
  EXPECT_EQ(Run(*Make<OBRAPoolingNEON>({1, 2, 2, 1}), 1, 2, 2, 1, {1, 1, 1, 1}),
            (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f}));
  // The maximum over an all-negative plane is 0 where the window meets the
  // zero border, the plane's value elsewhere.
  std::vector<float> negative(25);
  for (size_t i = 0; i < negative.size(); ++i) negative[i] = -1.f - float(i);
  const std::vector<float> m = Run(*Make<OBRAPoolingNEON>({0, 3, 1, 1}), 1, 5, 5, 1, negative);
  ASSERT_EQ(m.size(), 25u);
  for (int y = 0; y < 5; ++y) {
    for (int c = 0; c < 5; ++c) {
      const bool edge = y == 0 || c == 0 || y == 4 || c == 4;
      // Values fall as the index grows, so the largest cell of an inner window is its top left
      // one, a row above and a column left of the centre.
      EXPECT_EQ(m[y * 5 + c], edge ? 0.f : negative[(y - 1) * 5 + (c - 1)]) << y << "," << c;
    }
  }
}

// Rounding up, (7 - 2) / 3 is 1 with remainder 2, which gives 3 windows a side, starting at 0, 3
// and 6.
TEST_F(NeonPoolingTest, StrideAboveKernelRoundingUpStaysInsideTheExtension) {
  // 7×7 with k2 s3: the last window starts at column 6 and needs column 7,
  // one replicated cell; the guard page sits right behind each buffer.
  RoundUp(true);
  for (int type : {0, 1}) {
    std::vector<float> x = PlaneRandom(2 * 49, 21, 3.f);
    if (type == 1) {
      for (float& v : x) v = std::fabs(v) + 0.25f;
    }
    const Window p{type, 2, 3, 0};
    std::shared_ptr<OBRATensor> out;
    auto layer = Make<OBRAPoolingNEON>(p);
    const std::vector<float> got = Run(*layer, 1, 7, 7, 2, x, nullptr, &out);
    EXPECT_EQ(out->w(), 3);
    EXPECT_EQ(out->h(), 3);
    int ow = 0, oh = 0;
    ExpectPlanesNear(got, DensePool(x, 2, 7, 7, p, true, &ow, &oh), type == 0 ? 0.0 : 1e-6,
                     "k2 s3");
    // The extension ends where the last window ends: 2 * 3 + 2 = 8 cells a side, one more than the
    // plane.
    const std::shared_ptr<OBRATensor> extension = layer->extension_tensors_.begin()->second;
    EXPECT_EQ(extension->w(), 8);
    EXPECT_EQ(extension->h(), 8);
  }
}

TEST_F(NeonPoolingTest, GlobalPoolingUsesEveryColumnAndNoStrideCell) {
  // The widths fall below, on and just past multiples of four, so both whole vectors and leftover
  // columns take part.
  for (int w : {1, 3, 4, 5, 9, 16}) {
    const int h = 3;
    const std::vector<float> x = PlaneRandom(size_t(2) * w * h, 30 + w, 2.f);
    for (int type : {0, 1}) {
      // Kernel 1 and stride 1 without the global flag would return the plane unchanged, so these
      // values cannot stand in for a real window size.
      auto neon = Make<OBRAPoolingNEON>({type, 1, 1, 0}, true);
      auto reference = Make<OBRAPooling>({type, 1, 1, 0}, true);
      const std::string what = "global type " + std::to_string(type) + " w" + std::to_string(w);
      const std::vector<float> got =
          SameOnEveryKernelSet([&] { return Run(*neon, 1, w, h, 2, x); }, what);
      ExpectPlanesNear(got, Run(*reference, 1, w, h, 2, x), type == 0 ? 0.0 : 1e-6, what);
    }
  }
}

TEST_F(NeonPoolingTest, NaNReachesEveryMaximumWhoseWindowHoldsIt) {
  // A NaN in the last column (scalar tail) and one in the vector part.
  const int w = 11, h = 4;
  std::vector<float> x = PlaneRandom(w * h, 40);
  // All three windows reach column 10 with their last step: they start at 9, 8 and 9 there. Kernel
  // 2 with stride 3 yields one output row over rows 0 and 1, so it meets this NaN but not the one
  // in row 2.
  x[1 * w + 10] = kNaN;
  x[2 * w + 2] = kNaN;
  for (const Window& p : {Window{0, 2, 1, 0}, Window{0, 3, 2, 0}, Window{0, 2, 3, 0}}) {
    int ow = 0, oh = 0;
    const std::vector<float> want = DensePool(x, 1, w, h, p, false, &ow, &oh);
    const std::vector<float> got =
        SameOnEveryKernelSet([&] { return Run(*Make<OBRAPoolingNEON>(p), 1, w, h, 1, x); }, "nan");
    ExpectPlanesNear(got, want, 0.0, "nan k" + std::to_string(p.k) + " s" + std::to_string(p.s));
  }
  const std::vector<float> global = Run(*Make<OBRAPoolingNEON>({0, 1, 1, 0}, true), 1, w, h, 1, x);
  ASSERT_EQ(global.size(), 1u);
  // NaN compares unequal to itself, so the value has to be tested with isnan.
  EXPECT_TRUE(std::isnan(global[0]));
}

TEST_F(NeonPoolingTest, MissingScratchGivesSixAndShapeOnlyWritesNothing) {
  // Set up by hand and not through Make, so it is not attached and has no padding tensor to work
  // in.
  auto detached = std::make_shared<OBRAPoolingNEON>();
  detached->pooling_type_ = 0;
  detached->kernel_size_ = 2;
  detached->stride_ = 2;
  int ret = -1;
  Run(*detached, 1, 4, 4, 1, PlaneRandom(16, 1), &ret);
  EXPECT_EQ(ret, 6);
  EXPECT_EQ(log_.Count("fatal error, no padding tensor for rtreousrce!!!"), 1);
  // Rounding up needs the extension tensor as well.
  RoundUp(true);
  auto layer = Make<OBRAPoolingNEON>({0, 3, 2, 0});
  // Only the extension tensors are removed and the layer stays attached, so the refusal comes from
  // this second need. A 4x4 plane with kernel 3 and stride 2 has remainder 1 and does need
  // extending.
  layer->extension_tensors_.clear();
  Run(*layer, 1, 4, 4, 1, PlaneRandom(16, 1), &ret);
  EXPECT_EQ(ret, 6);
  // The log capture counts over the whole test, so the second refusal brings the total to 2.
  EXPECT_EQ(log_.Count("fatal error, no padding tensor for rtreousrce!!!"), 2);
  // Shape only: shaped, zero, nothing computed.
  layer = Make<OBRAPoolingNEON>({0, 3, 2, 1});
  auto out = std::make_shared<OBRATensor>();
  // Calls Forward directly because Run passes false for the shape-only argument. The padded side
  // is 7, and (7 - 3) / 2 + 1 = 3 with no remainder, so rounding up adds nothing.
  ASSERT_EQ(layer->Forward(resource_, true, {Tensor(1, 5, 5, 2, PlaneRandom(50, 2, 5.f))}, {out}),
            0);
  EXPECT_EQ(out->w(), 3);
  EXPECT_EQ(out->h(), 3);
  EXPECT_EQ(out->c(), 2);
  for (float v : Dense(*out)) EXPECT_EQ(v, 0.f);
}

TEST_F(NeonPoolingTest, RepeatedPassesAllocateNothing) {
  RoundUp(true);
  // The padded side of 10 leaves remainder 1 with kernel 3 and stride 2, so the pass uses both the
  // border and the extension.
  auto layer = Make<OBRAPoolingNEON>({1, 3, 2, 1});
  const OBRATensorList inputs = {Tensor(1, 8, 8, 4, PlaneRandom(256, 3))};
  const OBRATensorList outputs = {std::make_shared<OBRATensor>()};
  // The first pass may allocate while it shapes the output and the scratch tensors, so it runs
  // before counting starts.
  ASSERT_EQ(layer->Forward(resource_, false, inputs, outputs), 0);
  kivo::test::ResetCountedNews();
  kivo::test::CountNewsOnThisThread(true);
  const int ret = layer->Forward(resource_, false, inputs, outputs);
  // Counting stops before the checks, which may allocate memory themselves.
  kivo::test::CountNewsOnThisThread(false);
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(kivo::test::CountedNews(), 0);
}

}  // namespace
}  // namespace obra
