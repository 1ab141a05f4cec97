// The wide (AVX2 + FMA) Linear gives the four-lane kernel's bits on every
// shape: widths with 1-3 columns past a whole block (whatever x holds past
// the width, NaN and infinity included), odd output counts, pairs beyond a
// whole group of four, and the layer picks it only when the vector set runs.
// The LSTM's gate stage, eight units at a time, gives the C library's expf
// and tanhf bits on every class of gate sum and cell value.
#include "nn/neon/obra_wide_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <random>
#include <vector>

#include "nn/neon/obra_neon_kernels.h"

namespace obra {
namespace {

std::vector<float> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

TEST(OBRAWideLinearTest, GivesTheFourLaneKernelsBitsOnEveryShape) {
  const OBRAWideKernels* wide = OBRAWideKernelsIfAvailable();
  if (wide == nullptr) GTEST_SKIP() << "no AVX2 and FMA on this machine";
  const OBRANeonKernels& four = OBRAScalarNeonKernels();
  for (int32_t width : {1, 3, 4, 7, 8, 9, 32, 129, 256, 257}) {
    for (int32_t outputs : {1, 2, 3, 7, 8, 9, 15, 16, 17, 129, 257}) {
      SCOPED_TRACE(::testing::Message() << width << " -> " << outputs);
      const int64_t row = width;  // the loader's rows: num_input apart
      std::vector<float> w = Random(size_t(row) * outputs + 4, uint32_t(width * 1000 + outputs));
      std::vector<float> x = Random(size_t(width) + 4, 7);
      // Past the width: values no lane may take in.
      x[size_t(width)] = std::numeric_limits<float>::quiet_NaN();
      x[size_t(width) + 1] = std::numeric_limits<float>::infinity();
      x[size_t(width) + 2] = 1e30f;
      const std::vector<float> bias = Random(size_t(outputs), 3);
      std::vector<float> packed(size_t(wide->packed_size(width, outputs)));
      wide->pack(w.data(), row, width, outputs, packed.data());
      std::vector<float> want(size_t(outputs) + 1, -7.0f), got(size_t(outputs) + 1, -7.0f);
      four.linear(x.data(), width, w.data(), row, bias.data(), outputs, want.data());
      wide->linear(x.data(), width, packed.data(), bias.data(), outputs, got.data());
      for (int32_t o = 0; o <= outputs; ++o) {
        ASSERT_EQ(std::bit_cast<uint32_t>(got[size_t(o)]), std::bit_cast<uint32_t>(want[size_t(o)])) << "output " << o;
      }
    }
  }
}

TEST(OBRAWideLstmTest, GivesTheFourLaneKernelsBitsOnEveryShape) {
  const OBRAWideKernels* wide = OBRAWideKernelsIfAvailable();
  if (wide == nullptr) GTEST_SKIP() << "no AVX2 and FMA on this machine";
  const OBRANeonKernels& four = OBRAScalarNeonKernels();
  for (int32_t inputs : {1, 3, 4, 5, 8, 31, 257}) {
    for (int32_t units : {1, 2, 3, 4, 5, 8, 9, 33, 128}) {
      SCOPED_TRACE(::testing::Message() << inputs << " inputs, " << units << " units");
      const uint32_t seed = uint32_t(inputs * 1000 + units);
      std::vector<float> wi[4], wh[4], b1[4], b2[4];
      OBRALstmKernelWeights w{};
      for (int k = 0; k < 4; ++k) {
        wi[k] = Random(size_t(units) * inputs, seed + k);
        wh[k] = Random(size_t(units) * units, seed + 10 + k);
        b1[k] = Random(size_t(units), seed + 20 + k);
        b2[k] = Random(size_t(units), seed + 30 + k);
        w.input[k] = wi[k].data();
        w.recurrent[k] = wh[k].data();
        w.bias1[k] = b1[k].data();
        w.bias2[k] = b2[k].data();
      }
      std::vector<float> pin(size_t(wide->lstm_packed_size(inputs, units)));
      std::vector<float> prec(size_t(wide->lstm_packed_size(units, units)));
      wide->lstm_pack(w.input, inputs, units, pin.data());
      wide->lstm_pack(w.recurrent, units, units, prec.data());
      std::vector<float> h_want(size_t(units), 0.f), c_want(size_t(units), 0.f), h_got = h_want, c_got = c_want;
      std::vector<float> y_want(static_cast<size_t>(units)), y_got(static_cast<size_t>(units));
      for (int step = 0; step < 3; ++step) {
        const std::vector<float> x = Random(size_t(inputs), seed + 40 + uint32_t(step));
        four.lstm_step(w, inputs, units, x.data(), h_want.data(), c_want.data(), y_want.data());
        wide->lstm_step(w, pin.data(), prec.data(), inputs, units, x.data(), h_got.data(), c_got.data(), y_got.data());
        for (int32_t j = 0; j < units; ++j) {
          ASSERT_EQ(std::bit_cast<uint32_t>(y_got[size_t(j)]), std::bit_cast<uint32_t>(y_want[size_t(j)]))
              << "step " << step << " unit " << j;
          ASSERT_EQ(std::bit_cast<uint32_t>(c_got[size_t(j)]), std::bit_cast<uint32_t>(c_want[size_t(j)]));
        }
        h_want = y_want;
        h_got = y_got;
      }
    }
  }
}

// The gate stage against the gate functions written out with the C
// library: sigmoid(a) = 1.0 / (double(expf(-a)) + 1.0) rounded to float,
// tanhf, and the cell as one fused multiply-add.
void LibraryCell(const float a[4], float* c, float* y) {
  auto sigmoid = [](float v) { return static_cast<float>(1.0 / (static_cast<double>(expf(-v)) + 1.0)); };
  const float cell = fmaf(*c, sigmoid(a[1]), tanhf(a[2]) * sigmoid(a[0]));
  *c = cell;
  *y = tanhf(cell) * sigmoid(a[3]);
}

bool SameFloat(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

TEST(OBRAWideLstmTest, GateStageGivesTheLibrarysBitsOnEveryClassOfSum) {
  const OBRAWideKernels* wide = OBRAWideKernelsIfAvailable();
  if (wide == nullptr) GTEST_SKIP() << "no AVX2 and FMA on this machine";
  std::cout << "gate functions " << (wide->vector_gates() ? "eight lanes wide" : "library calls") << "\n";
  // Gate sums: a dense sweep of +-30 (where the sums of trained nets lie;
  // many land next to a float rounding boundary of e^x), the neighbours of
  // each class boundary of tanhf and of the expm1f inside it (2^-55, 2^-26,
  // ln2/4, 1.5 ln2/2, 1, 22) and of the +-80 limit of the eight-lane
  // exponential, the far range, zeros, the smallest floats, infinities, NaN.
  std::vector<float> values;
  for (int i = 0; i <= 60000; ++i) values.push_back(-30.0f + 0.001f * static_cast<float>(i) * 1.00003f);
  for (uint32_t edge : {0x24000000u, 0x32800000u, 0x3e317218u, 0x3f051592u, 0x3f800000u, 0x41b00000u, 0x42a00000u,
                        0x42b17218u, 0x00000001u, 0x00800000u}) {
    for (uint32_t sign : {0u, 0x80000000u}) {
      for (uint32_t b = edge - 3; b != edge + 4; ++b) values.push_back(std::bit_cast<float>(b | sign));
    }
  }
  for (float v : {0.0f, -0.0f, 100.0f, -100.0f, 1e30f, -1e30f, std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    values.push_back(v);
  }
  const size_t n = values.size();  // not a multiple of eight: a partial block ends it
  ASSERT_NE(n % 8, 0u);
  // Each gate sees every value (rotated between gates, so each unit mixes
  // classes), the cells start anywhere in +-4 and at the values themselves.
  std::vector<float> sums[4];
  for (int k = 0; k < 4; ++k) {
    sums[k].resize(n);
    for (size_t j = 0; j < n; ++j) sums[k][j] = values[(j + size_t(k) * 7919) % n];
  }
  const float* const sum_rows[4] = {sums[0].data(), sums[1].data(), sums[2].data(), sums[3].data()};
  for (int round = 0; round < 2; ++round) {
    std::vector<float> c_got(n), y_got(n, -7.0f);
    if (round == 0) {
      c_got = Random(n, 5);
      for (float& v : c_got) v *= 4.0f;
    } else {
      c_got = values;
    }
    std::vector<float> c_want = c_got, y_want(n);
    wide->lstm_cell(sum_rows, int32_t(n), c_got.data(), y_got.data());
    for (size_t j = 0; j < n; ++j) {
      const float a[4] = {sums[0][j], sums[1][j], sums[2][j], sums[3][j]};
      LibraryCell(a, &c_want[j], &y_want[j]);
      ASSERT_TRUE(SameFloat(c_got[j], c_want[j])) << "unit " << j << " sums " << a[0] << " " << a[1] << " " << a[2]
                                                  << " " << a[3] << ": cell " << c_got[j] << " not " << c_want[j];
      ASSERT_TRUE(SameFloat(y_got[j], y_want[j])) << "unit " << j << " cell " << c_want[j] << ": output "
                                                  << y_got[j] << " not " << y_want[j];
    }
  }
}

}  // namespace
}  // namespace obra
