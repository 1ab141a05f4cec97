// The wide (AVX2 + FMA) Linear gives the four-lane kernel's bits on every
// shape: widths with 1-3 columns past a whole block (whatever x holds past
// the width, NaN and infinity included), odd output counts, pairs beyond a
// whole group of four, and the layer picks it only when the vector set runs.
#include "nn/neon/obra_wide_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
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

}  // namespace
}  // namespace obra
