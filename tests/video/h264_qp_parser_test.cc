// The frame QP read from H.264 headers: hand-made parameter sets and slice
// headers for the rules, real libx264 streams for the common encoders'
// syntax, and truncated or mutated frames that must never read outside
// their bytes.
#include <gtest/gtest.h>

#include <random>

#include "video/codec/h264_qp_parser.h"
#include "video/h264_fixtures.h"

namespace zvmorvik {
namespace {

using kivo::test::Concat;
using kivo::test::EncodeX264;
using kivo::test::MakePps;
using kivo::test::MakeSlice;
using kivo::test::MakeSps;
using kivo::test::PpsFields;
using kivo::test::SliceFields;
using kivo::test::SpsFields;
using kivo::test::X264Options;

int32_t Qp(const std::vector<uint8_t>& frame, H264Context* ctx) {
  return GetFrameQp(0, frame.data(), frame.size(), ctx);
}

TEST(H264QpTest, SpsPpsAndIdrGivePicInitQpPlusSliceDelta) {
  H264Context ctx;
  PpsFields pps;
  pps.pic_init_qp_minus26 = -2;
  SliceFields slice;
  slice.slice_qp_delta = 3;
  EXPECT_EQ(Qp(Concat({MakeSps({}), MakePps(pps), MakeSlice(slice)}), &ctx), 27);
  // A P slice of the next frame uses the stored sets.
  SliceFields p;
  p.nal_unit_type = 1;
  p.slice_type = 5;
  p.frame_num = 1;
  p.slice_qp_delta = 8;
  EXPECT_EQ(Qp(MakeSlice(p), &ctx), 32);
}

TEST(H264QpTest, UnparsableFramesKeepThePreviousQp) {
  H264Context ctx;
  EXPECT_EQ(GetFrameQp(0, nullptr, 10, &ctx), -1);
  const uint8_t one = 0;
  EXPECT_EQ(GetFrameQp(0, &one, 0, &ctx), -1);
  EXPECT_EQ(Qp({1, 2, 3, 4, 5}, &ctx), 0);  // no start code: a new context's 0
  SliceFields slice;
  slice.slice_qp_delta = 4;
  ASSERT_EQ(Qp(Concat({MakeSps({}), MakePps({}), MakeSlice(slice)}), &ctx), 30);

  SliceFields unknown_pps;
  unknown_pps.nal_unit_type = 1;
  unknown_pps.slice_type = 5;
  unknown_pps.pps_id = 9;
  unknown_pps.slice_qp_delta = -10;
  EXPECT_EQ(Qp(MakeSlice(unknown_pps), &ctx), 30);
  // SEI and access-unit delimiter only.
  EXPECT_EQ(Qp(Concat({{0, 0, 0, 1, 0x06, 0x05, 0x01, 0xFF, 0x80}, {0, 0, 1, 0x09, 0xF0}}), &ctx), 30);
}

TEST(H264QpTest, EmulationPreventionInTheHeaderIsRemovedFirst) {
  // first_mb_in_slice 2^22 - 1 is coded as 22 zeros, a one and 22 zeros:
  // the payload then begins 00 00 02, which the writer escapes as 00 00 03 02.
  SliceFields slice;
  slice.first_mb = (1u << 22) - 1;
  slice.slice_qp_delta = -5;
  const auto frame = Concat({MakeSps({}), MakePps({}), MakeSlice(slice)});
  const auto header = MakeSlice(slice);
  bool escaped = false;
  for (size_t i = 5; i + 2 < header.size(); ++i) {
    if (header[i] == 0 && header[i + 1] == 0 && header[i + 2] == 3) escaped = true;
  }
  ASSERT_TRUE(escaped) << "the fixture must contain 00 00 03";
  H264Context ctx;
  EXPECT_EQ(Qp(frame, &ctx), 21);
}

TEST(H264QpTest, FourByteStartCodesAndTrailingZerosSplitUnits) {
  SliceFields slice;
  slice.slice_qp_delta = 2;
  auto sps = MakeSps({});
  sps.push_back(0);  // trailing_zero_8bits before the next 4-byte start code
  H264Context ctx;
  EXPECT_EQ(Qp(Concat({sps, MakePps({}), MakeSlice(slice)}), &ctx), 28);
}

TEST(H264QpTest, RangeChecksRefuseBadSetsAndKeepTheStoredOnes) {
  H264Context ctx;
  SliceFields slice;
  slice.slice_qp_delta = 1;
  ASSERT_EQ(Qp(Concat({MakeSps({}), MakePps({}), MakeSlice(slice)}), &ctx), 27);
  ASSERT_NE(ctx.sps_list[0], nullptr);

  SpsFields bad;
  bad.sps_id = 32;
  bad.log2_max_frame_num_minus4 = 5;
  EXPECT_EQ(Qp(MakeSps(bad), &ctx), 27);
  EXPECT_EQ(ctx.sps.log2_max_frame_num, 4u);  // the stored SPS stays active

  PpsFields pps_bad_sps;
  pps_bad_sps.pps_id = 3;
  pps_bad_sps.sps_id = 7;  // never stored
  Qp(MakePps(pps_bad_sps), &ctx);
  EXPECT_EQ(ctx.pps_list[3], nullptr);
}

TEST(H264QpTest, QpLimitFollowsTheLumaBitDepth) {
  struct Case {
    uint32_t depth_minus8;
    int32_t init_minus26;
    int32_t delta;
    int32_t expected;
  } cases[] = {
      {0, 25, 1, 7},    // 52 at 8 bits: refused, previous QP (7) stays
      {0, 25, 0, 51},   // 51 accepted
      {2, 25, 12, 63},  // 63 accepted at 10 bits
      {2, 25, 13, 7},   // 64 refused at 10 bits
      {0, -26, -5, -5}, // negative QP accepted as the Part's signed compare allows
  };
  for (const Case& c : cases) {
    H264Context ctx;
    SliceFields seed;
    seed.slice_qp_delta = -19;  // 7
    SpsFields sps;
    sps.profile_idc = 110;
    sps.bit_depth_luma_minus8 = c.depth_minus8;
    ASSERT_EQ(Qp(Concat({MakeSps(sps), MakePps({}), MakeSlice(seed)}), &ctx), 7);
    PpsFields pps;
    pps.pic_init_qp_minus26 = c.init_minus26;
    SliceFields slice;
    slice.slice_qp_delta = c.delta;
    EXPECT_EQ(Qp(Concat({MakePps(pps), MakeSlice(slice)}), &ctx), c.expected)
        << "depth " << c.depth_minus8 + 8 << " qp " << 26 + c.init_minus26 + c.delta;
  }
}

TEST(H264QpTest, BitReaderNeverReadsPastItsEnd) {
  const uint8_t bytes[2] = {0x00, 0x01};
  GetBitContext gb;
  InitGetBits(&gb, bytes, 2);
  EXPECT_EQ(GetBits(&gb, 15), 0u);
  EXPECT_EQ(GetBits(&gb, 1), 1u);
  EXPECT_FALSE(gb.overrun);
  EXPECT_EQ(GetBits(&gb, 1), 0u);
  EXPECT_TRUE(gb.overrun);
  // A window of zeros longer than any code the reader accepts.
  const uint8_t zeros[8] = {};
  InitGetBits(&gb, zeros, sizeof zeros);
  EXPECT_EQ(GetUeGolombLong(&gb), UINT32_MAX);
  EXPECT_TRUE(gb.overrun);
  InitGetBits(&gb, zeros, 0);
  EXPECT_EQ(GetUeGolomb(&gb), UINT32_MAX);
  EXPECT_TRUE(gb.overrun);
  EXPECT_EQ(d264_decode_rbsp_trailing(0x80), 8);
  EXPECT_EQ(d264_decode_rbsp_trailing(0x01), 1);
  EXPECT_EQ(d264_decode_rbsp_trailing(0x00), 0);
}

class X264QpTest : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(X264QpTest, EveryFrameReadsBackTheConstantQp) {
  const auto [qp, bframes] = GetParam();
  X264Options o;
  o.qp = qp;
  o.bframes = bframes;
  o.preset = bframes ? "medium" : "veryfast";
  o.width = 320;
  o.height = 192;
  const auto frames = EncodeX264(o);
  ASSERT_EQ(frames.size(), 100u);
  H264Context ctx;
  int keys = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    keys += frames[i].key;
    ASSERT_EQ(Qp(frames[i].bytes, &ctx), qp) << "frame " << i;
  }
  EXPECT_EQ(keys, 2);
}

INSTANTIATE_TEST_SUITE_P(ConstantQp, X264QpTest,
                         ::testing::Values(std::make_tuple(20, 0), std::make_tuple(30, 0), std::make_tuple(40, 0),
                                           std::make_tuple(30, 2)));

TEST(H264QpTest, LongSliceHeadersParseFromTheWholeUnit) {
  // 720p x264 P frames with weighted prediction and several references:
  // the same QP whether or not the prefix shortcut applies.
  X264Options o;
  o.qp = 33;
  o.width = 1280;
  o.height = 720;
  o.frames = 12;
  o.preset = "slow";  // more references, weighted P
  const auto frames = EncodeX264(o);
  H264Context ctx;
  for (const auto& f : frames) EXPECT_EQ(Qp(f.bytes, &ctx), 33);
}

TEST(H264QpTest, TruncatedAndMutatedFramesStayInsideTheirBytes) {
  X264Options o;
  o.qp = 28;
  o.width = 160;
  o.height = 96;
  o.frames = 6;
  const auto frames = EncodeX264(o);
  std::mt19937 rng(96);
  for (const auto& f : frames) {
    // Every prefix: exact-size copies so that a read past the end is a
    // sanitizer finding.
    for (size_t len = 1; len <= std::min<size_t>(f.bytes.size(), 200); ++len) {
      H264Context ctx;
      std::vector<uint8_t> cut(f.bytes.begin(), f.bytes.begin() + static_cast<long>(len));
      const int32_t qp = Qp(cut, &ctx);
      EXPECT_TRUE(qp == 0 || qp == 28) << "length " << len << " qp " << qp;
    }
    for (int round = 0; round < 200; ++round) {
      H264Context ctx;
      std::vector<uint8_t> m(f.bytes.begin(), f.bytes.begin() + static_cast<long>(std::min<size_t>(f.bytes.size(), 120)));
      for (int k = 0; k < 4; ++k) m[rng() % m.size()] = static_cast<uint8_t>(rng());
      const int32_t qp = Qp(m, &ctx);
      EXPECT_LE(qp, 51 + 6 * 4);  // never above the deepest luma's limit
    }
  }
}

}  // namespace
}  // namespace zvmorvik
