// The block gain ramp on a tone: where the new gain is reached, what it holds
// after, and that a lift past full scale saturates rather than wraps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "dsp/base/gain_ramp.h"
#include "support/test_signals.h"

namespace {

using kivo::test::Pcm;

TEST(GainRampTest, ReachesTheNewGainAtTheRampsEndAndHoldsIt) {
  const struct {
    int ramp;
    float from, to;
  } cases[] = {{320, 1.0f, 0.5f}, {80, 0.5f, 1.0f}, {80, 1.0f, 0.02f}, {0, 0.25f, 1.0f}, {1000, 0.02f, 1.0f}};
  const Pcm tone = kivo::test::MakeTone(16000, 1000.0, 0.02, -6.0);
  const int n = static_cast<int>(tone.size());
  ASSERT_EQ(n, 320);
  for (const auto& c : cases) {
    Pcm x = tone;
    MORVIK_gain_ramp(x.data(), n, c.ramp, c.from, c.to);
    const int end = std::clamp(c.ramp, 1, n);
    // Past the ramp the tone sits at the new gain (truncation: within 1).
    for (int i = end; i < n; ++i) EXPECT_LE(std::abs(x[i] - tone[i] * c.to), 1.0f) << c.ramp << " " << i;
    // Along it the gain moves in a straight line, no step at its start.
    EXPECT_LE(std::abs(x[0] - tone[0] * (c.from + (c.to - c.from) / end)), 1.0f) << c.ramp;
    const int mid = end / 2;
    const float g = c.from + (c.to - c.from) * static_cast<float>(mid + 1) / static_cast<float>(end);
    EXPECT_LE(std::abs(x[mid] - tone[mid] * g), 1.0f) << c.ramp;
  }
}

TEST(GainRampTest, UnityLeavesTheBlockAndALiftSaturates) {
  Pcm x = kivo::test::MakeTone(16000, 1000.0, 0.02, -1.0);
  const Pcm tone = x;
  MORVIK_gain_ramp(x.data(), static_cast<int32_t>(x.size()), 80, 1.0f, 1.0f);
  EXPECT_EQ(x, tone);
  MORVIK_gain_ramp(x.data(), static_cast<int32_t>(x.size()), 80, 1.0f, 2.0f);
  int clipped = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    // Never a wrapped sign: a lifted sample keeps the tone's sign.
    if (tone[i] != 0) {
      EXPECT_EQ(x[i] > 0, tone[i] > 0) << i;
    }
    clipped += x[i] == 32767 || x[i] == -32768;
  }
  EXPECT_GT(clipped, 0);
  MORVIK_gain_ramp(x.data(), 0, 0, 0.5f, 0.5f);  // an empty block is no fault
}

}  // namespace
