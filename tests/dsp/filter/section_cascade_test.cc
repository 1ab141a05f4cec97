// The second-order cascade runs sample by sample through all sections with
// its state in registers; it must give what one section at a time over the
// block gives, to the bit, across blocks of changing length.
#include "dsp/filter/section_cascade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// One section at a time over the whole block, as the recursion is written.
void Reference(const float* b, const float* a, int32_t sections, float* x, int32_t n, float* xh, float* yh) {
  for (int32_t s = 0; s < sections; ++s) {
    const int32_t c = s * 3;
    for (int32_t i = 0; i < n; ++i) {
      const float in = x[i];
      float y = b[c] * in;
      y += b[c + 1] * xh[c + 1] - a[c + 1] * yh[c + 1];
      y += b[c + 2] * xh[c + 2] - a[c + 2] * yh[c + 2];
      if (std::fabs(y) < 1e-6f) y = 0.0f;
      x[i] = y;
      xh[c + 2] = xh[c + 1];
      yh[c + 2] = yh[c + 1];
      xh[c + 1] = in;
      yh[c + 1] = y;
    }
  }
}

TEST(SectionCascadeTest, SampleBySampleEqualsSectionBySectionToTheBit) {
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 3000.0f);
  for (int32_t sections = 1; sections <= 5; ++sections) {
    // Stable sections: poles of radius 0.5..0.97 at random angles (a high
    // radius keeps long decays, where denormal flushing matters).
    std::vector<float> b(3 * sections), a(3 * sections);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int32_t s = 0; s < sections; ++s) {
      const float r = 0.5f + 0.47f * u(rng), w = 3.1f * u(rng);
      a[3 * s] = 1.0f;
      a[3 * s + 1] = -2.0f * r * std::cos(w);
      a[3 * s + 2] = r * r;
      for (int k = 0; k < 3; ++k) b[3 * s + k] = u(rng) - 0.5f;
    }
    std::vector<float> xhA(3 * sections, 0.0f), yhA(3 * sections, 0.0f), xhB = xhA, yhB = yhA;
    for (int32_t n : {640, 1, 7, 320, 0, 160, 33, 2000}) {
      std::vector<float> x(n);
      // Loud blocks, then silence so the states decay through tiny values.
      for (float& v : x) v = n == 2000 ? 0.0f : noise(rng);
      std::vector<float> got = x, want = x;
      morvik_dsp::SectionCascade(b.data(), a.data(), 2, sections, got.data(), n, xhA.data(), yhA.data());
      Reference(b.data(), a.data(), sections, want.data(), n, xhB.data(), yhB.data());
      if (n > 0) {
        ASSERT_EQ(0, std::memcmp(got.data(), want.data(), sizeof(float) * n)) << sections << " sections, n " << n;
      }
      ASSERT_EQ(0, std::memcmp(xhA.data(), xhB.data(), sizeof(float) * xhA.size())) << sections;
      ASSERT_EQ(0, std::memcmp(yhA.data(), yhB.data(), sizeof(float) * yhA.size())) << sections;
    }
  }
}

}  // namespace
