// The NAL walk over Annex-B frames: classification, lengths, start codes and
// bounds (every truncation of a real frame stays inside the buffer).
#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <vector>

#include "video/codec/zvc_video_decoder_util.h"
#include "video/h264_fixtures.h"

namespace zvmorvik {
namespace {

// Feeds hand-written Annex-B byte strings and one encoded key frame to ZVCVideoDecoderUtil and
// compares the units it reports with expected length and kind pairs. Walk wraps the bytes in a
// ZVSFrame and collects what the enumAllNal callback receives; the parameterised cases compare
// that list as a whole, so order and count matter as much as values. Two further tests call
// getNalPtr and getFirstNalu directly and cut the encoded frame at each possible length.
struct Nal {
  int64_t len;
  int32_t kind;
  bool operator==(const Nal&) const = default;
};

std::vector<Nal> Walk(const std::vector<uint8_t>& bytes, bool hevc = false, int32_t frameType = 1) {
  ZVSFrame frame;
  frame.codecId = hevc ? 1 : 0;
  frame.frameType = frameType;
  frame.frameData = ZVCopyOnWriteBuffer(bytes.data(), bytes.size());
  std::vector<Nal> out;
  // The lambda fills a local list that is returned right after the call, so this relies on the
  // callbacks being finished when enumAllNal returns.
  ZVCVideoDecoderUtil::enumAllNal(frame, [&](const uint8_t* nal, int64_t len, int32_t kind) {
    // Bounds come from the frame's own buffer, so the check holds whether or not it shares storage
    // with `bytes`.
    EXPECT_GE(nal, frame.frameData.cdata());
    EXPECT_LE(nal + len, frame.frameData.cdata() + bytes.size());
    out.push_back({len, kind});
  });
  return out;
}

// Expected lengths leave out the start code. In sps_pps two four-byte codes are each followed by
// two bytes, which gives {2, 3} for 0x67 and {2, 4} for 0x68. Slices and SEI report the frameType
// passed in as their kind.
struct WalkCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool hevc;
  int32_t frameType;
  std::vector<Nal> expected;
};

class NalWalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(NalWalkTest, ReportsKindsAndLengths) {
  const WalkCase& c = GetParam();
  EXPECT_EQ(c.expected, Walk(c.bytes, c.hevc, c.frameType));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NalWalkTest,
    ::testing::Values(
        WalkCase{"idr_slice", {0, 0, 1, 0x65, 0x88}, false, 0, {{2, 0}}},
        WalkCase{"sps_pps", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}, false, 0, {{2, 3}, {2, 4}}},
        WalkCase{"too_short", {0, 0, 1}, false, 0, {}},
        WalkCase{"no_start_code", {1, 2, 3, 4, 5, 6, 7, 8}, false, 0, {}},
        WalkCase{"short_trailing_nal", {0, 0, 1, 0x41, 0x9A, 0x20, 0, 0, 1, 0x41}, false, 1, {{3, 1}, {1, 1}}},
        WalkCase{"back_to_back_start_codes", {0, 0, 1, 0, 0, 1, 0x41, 0x9A, 0x55}, false, 1, {{3, 1}}},
        WalkCase{"sei_takes_frame_type", {0, 0, 1, 0x06, 0x05, 0x10, 0, 0, 1, 0x65, 0x88}, false, 0, {{3, 0}, {2, 0}}},
        WalkCase{"hevc_vps", {0, 0, 1, 0x40, 0x01, 0x0C}, true, 0, {{3, 5}}},
        WalkCase{"hevc_slice_takes_frame_type", {0, 0, 1, 0x26, 0x01, 0xAF}, true, 1, {{3, 1}}},
        WalkCase{"hevc_sps_pps", {0, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 1, 0x44, 0x01, 0xC1}, true, 0, {{3, 3}, {3, 4}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NalPointerTest, FindsTheLowestStartCodeOfEitherForm) {
  int32_t sc = -1;
  const std::vector<uint8_t> three = {7, 7, 0, 0, 1, 9};
  // The result points just past the start code: here it fills indices 2 to 4, so the unit begins
  // at 5.
  EXPECT_EQ(three.data() + 5, ZVCVideoDecoderUtil::getNalPtr(three.data(), 6, &sc));
  EXPECT_EQ(3, sc);
  const std::vector<uint8_t> four = {9, 0, 0, 0, 1, 9};
  // The four-byte code at index 1 contains the three-byte one at index 2 and both end at 5, so
  // only the reported size of 4 tells them apart.
  EXPECT_EQ(four.data() + 5, ZVCVideoDecoderUtil::getNalPtr(four.data(), 6, &sc));
  EXPECT_EQ(4, sc);
  // 00 00 00 at the very end: no start code.
  const std::vector<uint8_t> tail = {9, 9, 9, 0, 0, 0};
  EXPECT_EQ(nullptr, ZVCVideoDecoderUtil::getNalPtr(tail.data(), 6, &sc));
  EXPECT_EQ(nullptr, ZVCVideoDecoderUtil::getNalPtr(nullptr, 6, &sc));
  // Out arguments may be absent.
  int64_t len = 0;
  const std::vector<uint8_t> idr = {0, 0, 1, 0x65, 0x88};
  EXPECT_NE(nullptr, ZVCVideoDecoderUtil::getFirstNalu(idr.data(), 5, &len, nullptr, nullptr, false));
  EXPECT_EQ(2, len);
}

// Every prefix of a real key frame (SPS, PPS, SEI, IDR) walks inside the
// buffer and reports NAL units that tile it without overlap.
TEST(NalWalkBoundsTest, EveryTruncationOfARealFrameStaysInside) {
  kivo::test::X264Options o;
  o.width = 64;
  o.height = 48;
  o.frames = 2;
  const auto frames = kivo::test::EncodeX264(o);
  ASSERT_FALSE(frames.empty());
  const std::vector<uint8_t>& full = frames[0].bytes;
  const auto whole = Walk(full, false, 0);
  ASSERT_GE(whole.size(), 3u);
  EXPECT_EQ(3, whole[0].kind);
  EXPECT_EQ(4, whole[1].kind);
  for (size_t n = 0; n <= full.size(); ++n) {
    // A heap copy of exactly n bytes, so a sanitizer sees any overread.
    std::unique_ptr<uint8_t[]> cut(new uint8_t[n == 0 ? 1 : n]);
    std::copy(full.begin(), full.begin() + static_cast<long>(n), cut.get());
    ZVSFrame frame;
    frame.frameType = 0;
    frame.frameData = ZVCopyOnWriteBuffer(cut.get(), n);
    int64_t total = 0;
    // A failed ASSERT leaves only the lambda, so the walk itself goes on with the next unit.
    ZVCVideoDecoderUtil::enumAllNal(frame, [&](const uint8_t* nal, int64_t len, int32_t) {
      ASSERT_GE(nal, frame.frameData.cdata());
      ASSERT_LE(nal + len, frame.frameData.cdata() + n);
      total += len;
    });
    // Lengths exclude start codes, so units that do not overlap add up to at most n.
    EXPECT_LE(total, static_cast<int64_t>(n));
  }
}

}  // namespace
}  // namespace zvmorvik
