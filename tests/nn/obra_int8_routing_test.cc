// 8-bit Concat (re-quantised to the output scale), Permute and Reshape
// (bytes moved unchanged).
#include <gtest/gtest.h>

#include <vector>

#include "nn/int8/obraconcat_int8.h"
#include "nn/int8/obrapermute_int8.h"
#include "nn/int8/obrareshape_int8.h"
#include "nn/obra_int8_fixture.h"
#include "nn/obra_test_log.h"

namespace kivo::test {
namespace {

// Values cycle through -125 to 125, so the cast loses nothing. No test here asks for more than 120
// bytes, which makes every byte of an input distinct and any misplaced one visible.
std::vector<int8_t> Ramp(size_t n) {
  std::vector<int8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<int8_t>(static_cast<int>(i % 251) - 125);
  return out;
}

class ObraInt8Routing : public Int8Fixture {
 protected:
  std::shared_ptr<obra::OBRATensor> Empty() { return std::make_shared<obra::OBRATensor>(); }
};

// Each input has its own scale, so equal bytes mean different values: byte 20 is 2.0 at scale 10
// but 1.0 at scale 20. At output scale 5 they become 10 and 5.
TEST_F(ObraInt8Routing, ConcatRequantisesEachInputToTheOutputScale) {
  auto concat = obra::create_OBRAConcatINT8();
  ASSERT_EQ(Attach(*concat), 0);
  concat->input_scales_ = {10.f, 20.f};
  concat->output_scales_ = {5.f};
  const std::vector<int8_t> a = {20, 20, -20, 0, 127, -128, 3, 7};             // 2 channels of 2×2
  const std::vector<int8_t> b = {20, 20, 20, 20, 40, -40, 100, -100, 1, 2, 3, 4};  // 3 channels
  auto out = Empty();
  std::vector<std::shared_ptr<obra::OBRATensor>> all{out};
  ASSERT_EQ(concat->AdjustTensorMemory(resource_, all), 0);
  ASSERT_EQ(concat->Forward(resource_, false, {Int8Tensor(2, 2, 2, a), Int8Tensor(2, 2, 3, b)},
                            {out}),
            0);
  EXPECT_EQ(out->c(), 5);
  const auto got = DenseInt8(*out);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got[0], 10);   // byte 20 of input 0: 2.0
  EXPECT_EQ(got[8], 5);    // byte 20 of input 1: 1.0
  for (size_t i = 0; i < a.size(); ++i) {
    // The expected value goes through float in two steps, reciprocal of the input scale first and
    // output scale second, because folding them into one factor could round differently.
    EXPECT_EQ(got[i], RefInt8(5.f * ((1.f / 10.f) * a[i]))) << i;
  }
  for (size_t i = 0; i < b.size(); ++i) {
    // The second input starts at 8, after the two 2×2 channels of the first.
    EXPECT_EQ(got[8 + i], RefInt8(5.f * ((1.f / 20.f) * b[i]))) << i;
  }
  // Inputs of different heights do not fit one output.
  ObraLogCapture log;
  EXPECT_EQ(concat->Forward(resource_, false, {Int8Tensor(2, 2, 1, {1, 2, 3, 4}),
                                               Int8Tensor(2, 1, 1, {1, 2})},
                            {out}),
            -1);
  EXPECT_EQ(log.Count("concat wrong enter"), 1);
}

// Each of w_dim_, h_dim_ and c_dim_ names the input axis it takes, with 0 for c, 1 for h and 2 for
// w. So {2, 1, 0} leaves the layout alone, and {2, 0, 1} turns c 3, h 4, w 5 into c 4, h 3, w 5.
TEST_F(ObraInt8Routing, PermuteMovesBytesByAxis) {
  auto permute = obra::create_OBRAPermuteINT8();
  auto& p = static_cast<obra::OBRAPermute&>(*permute);
  const int axes[][3] = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}, {2, 1, 0}};
  const auto bytes = Ramp(3 * 4 * 5);  // c 3, h 4, w 5
  for (const auto& ax : axes) {
    p.w_dim_ = ax[0];
    p.h_dim_ = ax[1];
    p.c_dim_ = ax[2];
    auto out = Empty();
    ASSERT_EQ(permute->Forward(resource_, false, {Int8Tensor(5, 4, 3, bytes)}, {out}), 0);
    const int size[3] = {3, 4, 5};  // c, h, w of the input
    ASSERT_EQ(out->w(), size[ax[0]]);
    ASSERT_EQ(out->h(), size[ax[1]]);
    ASSERT_EQ(out->c(), size[ax[2]]);
    const auto got = DenseInt8(*out);
    for (int c = 0; c < out->c(); ++c) {
      for (int h = 0; h < out->h(); ++h) {
        for (int w = 0; w < out->w(); ++w) {
          // Maps an output position back to its source. For {2, 0, 1}, output c 1, h 2, w 3 comes
          // from input c 2, h 1, w 3, which is byte (2 * 4 + 1) * 5 + 3 = 48.
          int idx[3] = {0, 0, 0};
          idx[ax[0]] = w;
          idx[ax[1]] = h;
          idx[ax[2]] = c;
          ASSERT_EQ(got[static_cast<size_t>((c * out->h() + h) * out->w() + w)],
                    bytes[static_cast<size_t>((idx[0] * 4 + idx[1]) * 5 + idx[2])]);
        }
      }
    }
  }
  // Axis numbers end at 2, so 3 is refused with code 2.
  p.w_dim_ = 3;
  auto out = Empty();
  EXPECT_EQ(permute->Forward(resource_, false, {Int8Tensor(5, 4, 3, bytes)}, {out}), 2);
}

TEST_F(ObraInt8Routing, ReshapeKeepsTheLogicalOrderAndItsResolvedTargets) {
  auto reshape = obra::create_OBRAReshapeINT8();
  auto& r = static_cast<obra::OBRAReshape&>(*reshape);
  r.n_ = -2;
  r.w_ = -1;
  r.h_ = 1;
  r.c_ = 1;
  const auto bytes = Ramp(8 * 2 * 3);  // n 1, w 8, h 2, c 3
  auto out = Empty();
  ASSERT_EQ(reshape->Forward(resource_, true, {Int8Tensor(8, 2, 3, bytes)}, {out}), 0);
  // The shape-only pass replaces the -1 with 8 * 2 * 3 = 48 in the layer itself.
  EXPECT_EQ(r.w_, 48);
  ASSERT_EQ(reshape->Forward(resource_, false, {Int8Tensor(8, 2, 3, bytes)}, {out}), 0);
  EXPECT_EQ(out->w(), 48);
  EXPECT_EQ(DenseInt8(*out), bytes);
  ObraLogCapture log;
  // Because w_ now holds 48, an input of 24 values no longer fits. The width is not worked out
  // again, so a new input size needs the targets set anew.
  EXPECT_EQ(reshape->Forward(resource_, false, {Int8Tensor(4, 2, 3, Ramp(24))}, {out}), -1);
  EXPECT_EQ(log.Count("input size error"), 1);

  // Rows longer than 32 bytes on both sides: 40×3 → 24×5.
  r.n_ = 1;
  r.w_ = 24;
  r.h_ = 5;
  r.c_ = -1;
  // Rows of 40 become rows of 24, so row ends fall at different places on the two sides and a copy
  // of whole padded rows would scramble the order. The open c_ resolves to 120 / (24 * 5) = 1.
  const auto wide = Ramp(40 * 3);
  ASSERT_EQ(reshape->Forward(resource_, false, {Int8Tensor(40, 3, 1, wide)}, {out}), 0);
  EXPECT_EQ(out->c(), 1);
  EXPECT_EQ(DenseInt8(*out), wide);

  r.n_ = 1;
  r.w_ = 4;
  r.h_ = 4;
  r.c_ = 4;
  // With no -1 left to adjust, 4 * 4 * 4 = 64 cannot match the 60 input values. The message lists
  // sizes as n, c, h, w, not in the w, h, c order of Int8Tensor's arguments.
  EXPECT_EQ(reshape->Forward(resource_, false, {Int8Tensor(5, 4, 3, Ramp(60))}, {out}), -1);
  EXPECT_EQ(log.Count("input size error, _n,_c,_h,_w:1 4 4 4, n, c, h, w:1 3 4 5"), 1);
}

}  // namespace
}  // namespace kivo::test
