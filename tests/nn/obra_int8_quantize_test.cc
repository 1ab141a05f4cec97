// The 8-bit arithmetic: scale choice, rounding and saturation on the scalar
// and vector paths (both kernel builds), range statistics over padded rows,
// and the 8-bit layer base's companions and dequantise/quantise steps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "nn/int8/obralayer_int8.h"
#include "nn/int8/obraquantize.h"
#include "nn/obra_int8_fixture.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obrabuff_fp32.h"

namespace kivo::test {
namespace {

using obra::OBRABuff;
using obra::OBRATensor;

// Builds a float from its exact bit pattern, so a test can name a value without relying on decimal
// rounding. memcpy avoids the undefined behaviour of a pointer cast.
float Bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof(f));
  return f;
}

// The scale is 127 divided by the larger of |min| and |max|, so -2 and 4 give 31.75. Below a
// magnitude of 0.0001 it is fixed at 1270000. The last case has min above max and still works,
// since only magnitudes count.
TEST(ObraQuantizeScale, ChoiceFollowsTheLargestMagnitude) {
  struct Case {
    float min, max, want;
  } cases[] = {
      {0.f, 0.f, 1270000.0f},
      {-9.99999975e-05f, 0.f, 1270000.0f},   // below the double 0.0001
      {0.f, 9.99999975e-05f, 1270000.0f},
      {-0.5f, 0.25f, 254.f},
      {-2.f, 4.f, 127.f / 4.f},
      {std::nanf(""), 2.f, 63.5f},           // the other value is taken
      {3.4028235e38f, -3.4028235e38f, 127.f / 3.4028235e38f},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a call that leaves it unset is noticed.
    float scale = -1.f;
    obra::ChooseQuantizationParams(c.min, c.max, scale);
    EXPECT_EQ(scale, c.want) << c.min << " " << c.max;
  }
}

// The scale of an empty range is 127 divided by the largest float, the same result as min and max
// swapped at their extremes in the table above. It is tiny but not zero, and differs from the
// 1270000 of a range of real zeros.
TEST(ObraQuantizeScale, EmptyAndZeroRangesOnBothKernelSets) {
  for (const auto* kernels : QuantKernelSets()) {
    QuantKernelScope scope(kernels);
    float scale = 0.f;
    obra::StatisticsRange(nullptr, 0, scale);
    EXPECT_FLOAT_EQ(scale, 3.7321948e-37f) << kernels->name;
    const std::vector<float> zeros(37, 0.f);
    obra::StatisticsRange(zeros.data(), 37, scale);
    EXPECT_EQ(scale, 1270000.0f) << kernels->name;
    std::vector<float> data = zeros;
    // The larger magnitude sits in the tail on purpose: skipping the tail would leave 0.25 as the
    // maximum and give 508 instead of 254.
    data[35] = -0.5f;  // in the scalar tail
    data[2] = 0.25f;   // in a vector group
    obra::StatisticsRange(data.data(), 37, scale);
    EXPECT_EQ(scale, 254.f) << kernels->name;
  }
}

// Halves go away from zero and results are then clamped, so 127.5 gives 127 but -127.5 gives -128.
// NaN becomes 0. The value 0.49999997 must stay 0, although adding 0.5 to it in float arithmetic
// rounds up to 1.
TEST(ObraQuantizeRound, ScalarAndIntegerBoundaries) {
  struct Case {
    float v;
    int8_t want;
  } bytes[] = {{127.5f, 127}, {-127.5f, -128}, {-200.f, -128}, {2.5f, 3}, {-2.5f, -3},
               {0.5f, 1},     {-0.5f, -1},     {0.49999997f, 0}, {126.5f, 127}, {1e30f, 127},
               {std::nanf(""), 0}};
  for (const auto& c : bytes) EXPECT_EQ(obra::float2int8(c.v), c.want) << c.v;
  // 2^31 is one more than an int32_t can hold and is clamped, whereas -2^31 fits exactly.
  EXPECT_EQ(obra::float2int32(2147483648.0f), 2147483647);
  EXPECT_EQ(obra::float2int32(-2.5f), -3);
  EXPECT_EQ(obra::float2int32(2.5f), 3);
  EXPECT_EQ(obra::float2int32(-2147483648.0f), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(obra::float2int32(-1e20f), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(obra::float2int32(1e20f), 2147483647);
}

TEST(ObraQuantizeRound, VectorGroupsMatchTheScalarRuleAtEveryHalf) {
  // Every k + 0.5 boundary of the byte range and its neighbours, in groups
  // of eight and in the tail, on each kernel set.
  std::vector<float> values;
  // Runs a few steps past the byte range at both ends, so the clamping is covered along with the
  // rounding.
  for (int k = -131; k <= 131; ++k) {
    const float half = static_cast<float>(k) + 0.5f;
    values.push_back(half);
    values.push_back(std::nextafter(half, 1e9f));
    values.push_back(std::nextafter(half, -1e9f));
  }
  // With these two there are 791 values, 98 groups of eight and a tail of seven. Both land in the
  // tail, which adds a negative overflow and a zero to it.
  values.push_back(-200.f);
  values.push_back(0.f);
  for (const auto* kernels : QuantKernelSets()) {
    QuantKernelScope scope(kernels);
    std::vector<int8_t> got(values.size());
    obra::QuantizeBuffNEON(values.data(), got.data(), 1.0f, static_cast<int>(values.size()));
    std::vector<float> scales(values.size(), 1.0f);
    std::vector<int8_t> each(values.size());
    // This overload takes one scale per value. With every scale at 1 it must agree with the
    // single-scale call above.
    obra::QuantizeBuffNEON(values.data(), each.data(), scales.data(),
                           static_cast<int>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
      // ±0.49999997 is the one product the two roundings disagree on (below).
      if (std::fabs(values[i]) == Bits(0x3EFFFFFFu)) continue;
      EXPECT_EQ(got[i], RefInt8(values[i])) << kernels->name << " " << values[i];
      EXPECT_EQ(each[i], got[i]) << kernels->name << " " << i;
      EXPECT_EQ(obra::float2int8(values[i]), got[i]) << values[i];
    }
  }
}

// Pins down a known difference: 13 values are one group of eight, which yields 1, and five scalar
// ones, which yield 0. Changing either rounding, or the group size, shows up here.
TEST(ObraQuantizeRound, JustBelowHalfDependsOnThePositionInTheRow) {
  const float p = Bits(0x3EFFFFFFu);  // 0.49999997
  std::vector<float> row(13, p);
  std::vector<float> negative(13, -p);
  for (const auto* kernels : QuantKernelSets()) {
    QuantKernelScope scope(kernels);
    std::vector<int8_t> out(13);
    obra::QuantizeBuffNEON(row.data(), out.data(), 1.0f, 13);
    std::vector<int8_t> neg(13);
    obra::QuantizeBuffNEON(negative.data(), neg.data(), 1.0f, 13);
    for (int i = 0; i < 13; ++i) {
      EXPECT_EQ(out[i], i < 8 ? 1 : 0) << kernels->name << " " << i;
      EXPECT_EQ(neg[i], i < 8 ? -1 : 0) << kernels->name << " " << i;
    }
  }
}

class ObraQuantizeBuffers : public Int8Fixture {};

// Runs quantise and dequantise on whole tensors for each kernel set and compares both with the
// plain formula, not just with each other.
TEST_F(ObraQuantizeBuffers, TensorPathsAgreeWithTheFormulaAndSkipRowTails) {
  // Shapes whose rows end inside and outside a vector group.
  const int shapes[][3] = {{13, 2, 3}, {8, 1, 1}, {33, 3, 2}, {1, 5, 4}, {40, 2, 1}};
  // The fixed seed keeps the scales the same from run to run on a given library.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> scale_dist(0.5f, 300.f);
  for (const auto& s : shapes) {
    const int w = s[0], h = s[1], c = s[2];
    // Values lie within ±0.6 and scales go up to 300, so products can reach 180 and saturation may
    // occur as well as rounding.
    const std::vector<float> values = NnRandom(static_cast<size_t>(w) * h * c, 11 + w, 0.6f);
    auto fp = Tensor(1, w, h, c, values);
    const float scale = scale_dist(rng);
    std::vector<std::vector<int8_t>> results;
    for (const auto* kernels : QuantKernelSets()) {
      QuantKernelScope scope(kernels);
      // The target starts as zeros, and its row tails hold the 0x55 filler that is checked after
      // the call.
      auto q = Int8Tensor(w, h, c, std::vector<int8_t>(values.size(), 0));
      std::shared_ptr<OBRABuff> src, dst;
      ASSERT_EQ(fp->GetDataBuff2Read(obra::OBRADATATYPE_FP32, src), 0);
      ASSERT_EQ(q->GetDataBuff2Write(obra::OBRADATATYPE_INT8, dst), 0);
      EXPECT_EQ(obra::Quantize(*src, *dst, scale), 0);
      results.push_back(DenseInt8(*q));
      // The tails keep their filler: nothing past the width was written.
      if (w % 32 != 0) {
        EXPECT_EQ(static_cast<const int8_t*>(dst->data())[w], 0x55);
      }

      // Dequantising gives (1 / scale) × q, identical on both paths.
      auto back = Tensor(1, w, h, c, std::vector<float>(values.size(), 0.f));
      std::shared_ptr<OBRABuff> fdst;
      ASSERT_EQ(back->GetDataBuff2Write(obra::OBRADATATYPE_FP32, fdst), 0);
      EXPECT_EQ(obra::Dequantize(*dst, *fdst, scale), 0);
      const std::vector<float> dq = Dense(*back);
      const std::vector<int8_t> bytes = DenseInt8(*q);
      for (size_t i = 0; i < dq.size(); ++i) {
        ASSERT_EQ(dq[i], (1.0f / scale) * static_cast<float>(bytes[i])) << i;
        // Clamped values can be off by any amount, so the error bound applies only within ±127.
        // There it is half a step: at scale 10, 0.34 becomes 3 and returns as 0.3, off by 0.04
        // against a limit of 0.05. The extra 1e-6 covers float rounding.
        if (std::fabs(values[i] * scale) <= 127.f) {
          ASSERT_LE(std::fabs(dq[i] - values[i]), 0.5f / scale + 1e-6f) << i;
        }
      }
    }
    for (size_t i = 0; i < values.size(); ++i) {
      const float product = values[i] * scale;
      for (const auto& r : results) ASSERT_EQ(r[i], RefInt8(product)) << w << " " << i;
    }
  }
}

// Nine bytes cover one group of eight and one tail value. The expected value multiplies by 1 / 127
// because the exact comparison could fail against -128 / 127.
TEST_F(ObraQuantizeBuffers, DequantizeOfMinus128UsesTheReciprocal) {
  for (const auto* kernels : QuantKernelSets()) {
    QuantKernelScope scope(kernels);
    auto q = Int8Tensor(9, 1, 1, std::vector<int8_t>(9, -128));
    auto f = Tensor(1, 9, 1, 1, std::vector<float>(9, 0.f));
    std::shared_ptr<OBRABuff> src, dst;
    ASSERT_EQ(q->GetDataBuff2Read(obra::OBRADATATYPE_INT8, src), 0);
    ASSERT_EQ(f->GetDataBuff2Write(obra::OBRADATATYPE_FP32, dst), 0);
    obra::Dequantize(*src, *dst, 127.f);
    const float want = (1.0f / 127.f) * -128.f;
    for (float v : Dense(*f)) EXPECT_EQ(v, want) << kernels->name;
  }
}

TEST_F(ObraQuantizeBuffers, TensorRangeIgnoresPaddingAndReportsMissingBuffers) {
  auto fp = Tensor(1, 5, 2, 1, {0.1f, -0.2f, 0.3f, 0.05f, 0.f, 0.f, 0.f, -0.4f, 0.f, 0.2f});
  std::shared_ptr<OBRABuff> buff;
  ASSERT_EQ(fp->GetDataBuff(obra::OBRADATATYPE_FP32, buff), 0);
  // Rows are five wide, so cell 6 lies between the first and second row. If it were read, the
  // scale would drop to 127 / 1000 instead of the 127 / 0.4 set by -0.4 in the second row.
  static_cast<float*>(buff->data())[6] = 1000.f;  // a row-tail cell
  for (const auto* kernels : QuantKernelSets()) {
    QuantKernelScope scope(kernels);
    float scale = 0.f;
    EXPECT_EQ(obra::StatisticsRange(fp, scale), 0);
    EXPECT_EQ(scale, 127.f / 0.4f);
  }
  ObraLogCapture log;
  auto empty = std::make_shared<OBRATensor>();
  // The tensor has a shape but no data, so asking for its buffer fails. The error must come back
  // and the caller's scale must keep its 5.
  empty->SetDimension(1, 4, 1, 1);
  float scale = 5.f;
  EXPECT_NE(obra::StatisticsRange(empty, scale), 0);
  EXPECT_EQ(scale, 5.f);
  EXPECT_EQ(log.Count("gen buff to read failed"), 1);
}

class ObraLayerInt8Base : public Int8Fixture {
 protected:
  // gtest builds a new fixture for each test, so the float companions kept in this object never
  // carry over between tests.
  obra::OBRALayerINT8 base_;
};

// Blobs are handled in order with no rollback: in0 is already converted with scale 10 when in1
// fails, and its companion keeps the result.
TEST_F(ObraLayerInt8Base, DequantizeStopsAtTheFirstFailingBlob) {
  auto in0 = Int8Tensor(3, 1, 1, {10, -20, 30});
  auto in1 = Tensor(1, 3, 1, 1, {1.f, 2.f, 3.f});  // float32 only: no int8 data
  ObraLogCapture log;
  // Succeeds even for the float-only in1; the missing int8 data matters only once DequantizeData
  // reads it.
  ASSERT_EQ(base_.GenerateFp32Data(resource_, {in0, in1}, {}), 0);
  EXPECT_NE(base_.DequantizeData({in0, in1}, base_.fp32_inputs_, {10.f, 20.f}), 0);
  EXPECT_EQ(Dense(*base_.fp32_inputs_[0]), (std::vector<float>{1.f, -2.f, 3.f}));
  EXPECT_EQ(log.Count("gen buff to read failed"), 1);
  // Too few scales is refused rather than read past.
  EXPECT_EQ(base_.DequantizeData({in0}, {base_.fp32_inputs_[0]}, {}), 2);
}

TEST_F(ObraLayerInt8Base, CompanionsFollowTheBlobShapeAndAreReused) {
  auto a = Int8Tensor(4, 2, 1, std::vector<int8_t>(8, 1));
  ASSERT_EQ(base_.GenerateFp32Data(resource_, {a}, {a}), 0);
  std::shared_ptr<OBRABuff> first;
  base_.fp32_inputs_[0]->GetDataBuff(obra::OBRADATATYPE_FP32, first);
  // Taken after the first call, so the same-shaped second call must add nothing. The buffer
  // pointer is compared too, to show that the companion itself was kept.
  const int64_t blocks = NnBlockCount();
  ASSERT_EQ(base_.GenerateFp32Data(resource_, {a}, {a}), 0);
  EXPECT_EQ(NnBlockCount(), blocks);
  std::shared_ptr<OBRABuff> again;
  base_.fp32_inputs_[0]->GetDataBuff(obra::OBRADATATYPE_FP32, again);
  EXPECT_EQ(first, again);
  // A larger shape makes the same companion follow the new blob instead of keeping the old 4×2×1.
  auto b = Int8Tensor(7, 3, 2, std::vector<int8_t>(42, 2));
  ASSERT_EQ(base_.GenerateFp32Data(resource_, {b}, {b}), 0);
  EXPECT_EQ(base_.fp32_inputs_[0]->w(), 7);
  EXPECT_EQ(base_.fp32_inputs_[0]->c(), 2);
  ASSERT_EQ(base_.DequantizeData({b}, base_.fp32_inputs_, {4.f}), 0);
  EXPECT_EQ(Dense(*base_.fp32_inputs_[0]), std::vector<float>(42, 0.5f));
  // Writes back into b with a different scale: byte 2 at scale 4 is 0.5, and 0.5 at scale 8 is 4.
  ASSERT_EQ(base_.QuantizeData(base_.fp32_inputs_, {b}, {8.f}), 0);
  EXPECT_EQ(DenseInt8(*b), std::vector<int8_t>(42, 4));
}

}  // namespace
}  // namespace kivo::test
