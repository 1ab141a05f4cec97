// 16-pixel size alignment: the documented cases and the tie and ratio rules.
#include "base/util/size_align.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace zvmorvik {
namespace {

struct AlignCase {
  int64_t w, h, out_w, out_h;
};

void PrintTo(const AlignCase& c, std::ostream* os) { *os << c.w << "x" << c.h; }

class SizeAlign16 : public ::testing::TestWithParam<AlignCase> {};

TEST_P(SizeAlign16, Aligns) {
  const AlignCase c = GetParam();
  int64_t w = -1, h = -1;
  getSizeAlign16(c.w, c.h, w, h);
  EXPECT_EQ(w, c.out_w);
  EXPECT_EQ(h, c.out_h);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SizeAlign16,
    ::testing::Values(AlignCase{100, 64, 112, 80},     // 1.4 is closer to 1.5625 than 1.75
                      AlignCase{640, 360, 640, 368},   // kept long side
                      AlignCase{360, 640, 368, 640},
                      AlignCase{1280, 720, 1280, 720}, // already aligned
                      AlignCase{656, 360, 672, 368},   // the general rule moves the width
                      AlignCase{320, 180, 336, 192},
                      AlignCase{1920, 1080, 1936, 1088},
                      AlignCase{1080, 1920, 1088, 1936},
                      AlignCase{24, 16, 32, 16},       // 2.0 and 1.0 tie around 1.5: keep
                      AlignCase{8, 16, 16, 32},
                      AlignCase{100, 70, 112, 80}),    // both unaligned: both round up
    [](const ::testing::TestParamInfo<AlignCase>& info) {
      return std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
    });

TEST(SizeAlign16Edge, ZeroAndNegativeSidesDoNotTrap) {
  int64_t w = -1, h = -1;
  getSizeAlign16(10, 0, w, h);
  EXPECT_EQ(w, 16);
  EXPECT_EQ(h, 0);
  getSizeAlign16(0, 0, w, h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  getSizeAlign16(-5, 7, w, h);
  EXPECT_EQ(w % 16, 0);
  EXPECT_EQ(h % 16, 0);
}

}  // namespace
}  // namespace zvmorvik
