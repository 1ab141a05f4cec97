/*
 * Checks how a counter that wraps is turned into a 64-bit number that keeps counting. The first
 * value lands one full range up, which leaves room for a step back below it. Each later value is
 * placed relative to the one before, so the order of Unwrap calls matters, and Reset makes the
 * next value a first one again.
 */
#include "base/util/seq_num_unwrapper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zvmorvik {
namespace {

constexpr uint64_t k32 = 1ull << 32;

struct UnwrapCase {
  const char* name;
  std::vector<uint64_t> inputs;
  std::vector<uint64_t> expected;
};

TEST(SeqNumUnwrapperTest, ThirtyTwoBitTimestampSequences) {
  const UnwrapCase cases[] = {
      {"forward", {10, 20}, {k32 + 10, k32 + 20}},
      {"forward across the wrap", {k32 - 16, 5}, {2 * k32 - 16, 2 * k32 + 5}},
      {"back across the wrap", {5, k32 - 16}, {k32 + 5, k32 - 16}},
      {"plain step back", {100, 40}, {k32 + 100, k32 + 40}},
      {"two wraps",
       {k32 - 1, 0, k32 / 2 - 1, k32 - 2, 1},
       {2 * k32 - 1, 2 * k32, 2 * k32 + k32 / 2 - 1, 3 * k32 - 2, 3 * k32 + 1}},
      {"half range counts as a step back", {0, k32 / 2}, {k32, k32 / 2}},
  };
  for (const auto& c : cases) {
    SeqNumUnwrapper u;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      EXPECT_EQ(u.Unwrap(c.inputs[i]), c.expected[i]) << c.name << " step " << i;
    }
  }
}

TEST(SeqNumUnwrapperTest, OutOfRangeReturnsZeroAndChangesNothing) {
  SeqNumUnwrapper u;
  EXPECT_EQ(u.Unwrap(k32), 0u);  // before any value: stays unstarted
  EXPECT_FALSE(u.has_last());
  EXPECT_EQ(u.Unwrap(7), k32 + 7);
  EXPECT_EQ(u.Unwrap(k32 + 5), 0u);
  EXPECT_EQ(u.Unwrap(9), k32 + 9);
}

TEST(SeqNumUnwrapperTest, SixteenBitRangeWithOffsetMinimum) {
  SeqNumUnwrapper u(0, 0xFFFF);
  EXPECT_EQ(u.range(), 65536u);
  EXPECT_EQ(u.Unwrap(65535), 65536u + 65535);
  EXPECT_EQ(u.Unwrap(2), 2 * 65536u + 2);
  // Offsets count from the minimum: 355 is 255 in the first lap, giving 256 + 255 = 511, and 100
  // then wraps to 2 * 256 = 512.
  SeqNumUnwrapper shifted(100, 355);  // range 256
  EXPECT_EQ(shifted.Unwrap(99), 0u);
  EXPECT_EQ(shifted.Unwrap(355), 256u + 255);
  EXPECT_EQ(shifted.Unwrap(100), 512u);
}

TEST(SeqNumUnwrapperTest, ResetTakesNextValueAsFirst) {
  SeqNumUnwrapper u;
  u.Unwrap(1000);
  u.Reset();
  EXPECT_EQ(u.Unwrap(3), k32 + 3);
}

}  // namespace
}  // namespace zvmorvik
