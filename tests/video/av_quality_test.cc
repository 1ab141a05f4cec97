// The per-frame quality score, the period averages it publishes and the
// key-point report of the remote mean.
#include <gtest/gtest.h>

#include "base/status/zvc_status_recorder.h"
#include "telemetry/key_point_report.h"
#include "video/codec/zvc_av_quality.h"
#include "video/h264_fixtures.h"

namespace zvmorvik {
namespace {

// Every row goes through GetVideoFrameQuality with the same fourth and seventh arguments, so only
// the listed columns can move a score. At 1280x720, qp 10 scores 50 and qp 30 scores 30. At qp 50
// both picture sizes score 5. A qp of 0 or above 51 scores 0.
TEST(AVQualityTest, FrameScoresFollowQpSizeAndStream) {
  struct Case {
    const char* name;
    int32_t kind;
    // A float, because the H.265 rows turn on rounding: 30.4 and 30.5 fall on different table
    // entries and give 27 and 25. The failed-parse value is stored as 4294967296, the nearest
    // float, which is still far above 51.
    float qp;
    uint32_t bytes, width, height;
    // 7 marks the sub stream. With all other columns equal, it lowers the 1080p score from 34 to
    // 26.
    uint8_t mark;
    uint32_t expected;
  } cases[] = {
      {"qp30 720p", 1, 30, 5000, 1280, 720, 0, 30},
      {"qp50 any size", 1, 50, 5000, 1920, 1080, 0, 5},
      {"qp50 small", 1, 50, 5000, 320, 180, 0, 5},
      {"qp10 720p", 0, 10, 5000, 1280, 720, 0, 50},
      // Sub stream at 1080p: r = 0, so 0.75*30+49-45 = 26.5 -> 26 (main: 34.8 -> 34).
      {"sub 1080p", 1, 30, 5000, 1920, 1080, 7, 26},
      {"main 1080p", 1, 30, 5000, 1920, 1080, 0, 34},
      {"qp above 51", 1, 52, 5000, 1280, 720, 0, 0},
      {"qp 0", 1, 0, 5000, 1280, 720, 0, 0},
      {"failed parse", 1, 4294967295.0f, 5000, 1280, 720, 0, 0},
      {"9 bytes", 1, 30, 9, 1280, 720, 0, 0},
      // H.265 table: 30.4 -> index 30 (31), 30.5 -> index 31 (32).
      {"h265 30.4", 6, 30.4f, 5000, 1280, 720, 0, 27},
      {"h265 30.5", 6, 30.5f, 5000, 1280, 720, 0, 25},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetVideoFrameQuality(c.kind, c.qp, c.bytes, 0, c.width, c.height, false, c.mark), c.expected) << c.name;
  }
}

// With mark 0, seven scores are too few and the average is 0, while eight are enough. The mean is
// cut, not rounded: 20 to 27 add up to 188, and 188 / 8 = 23.5 gives 23. The low row adds up to
// 17, a mean of about 2.1, yet 5 is expected, so a small mean is raised to 5.
TEST(AVQualityTest, AveragesNeedEnoughScores) {
  const uint32_t seven[7] = {30, 30, 30, 30, 30, 30, 30};
  EXPECT_EQ(GetAvgVideoQuality(seven, 7, 0), 0u);
  EXPECT_EQ(GetAvgVideoQuality(seven, 4, 7), 30u);  // the sub stream needs 4
  const uint32_t rising[8] = {20, 21, 22, 23, 24, 25, 26, 27};
  EXPECT_EQ(GetAvgVideoQuality(rising, 8, 0), 23u);
  const uint32_t low[8] = {1, 1, 1, 1, 1, 1, 1, 10};
  EXPECT_EQ(GetAvgVideoQuality(low, 8, 0), 5u);
  EXPECT_EQ(GetAvgVideoQuality(nullptr, 0, 0), 0u);
}

// For type 2 a gap of 100 leaves the score of 40 alone and a gap of 1000 cuts it to 5. A score of
// 0 stays 0 and is not raised to 5.
TEST(AVQualityTest, DisplayGapDiscount) {
  EXPECT_EQ(GetLastDispVideoQuality(false, 40, 100, 2), 40u);
  EXPECT_EQ(GetLastDispVideoQuality(false, 40, 1000, 2), 5u);
  EXPECT_EQ(GetLastDispVideoQuality(false, 40, 200, 7), 40u);
  EXPECT_EQ(GetLastDispVideoQuality(false, 0, 100, 2), 0u);
}

class AVQualityStreamTest : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "4242";
  void SetUp() override {
    ZVCStatusRecorder::sharedInstance()->startRecord(kUser);
    // Width goes in the upper 16 bits and height in the lower 16. The index 2 must match the one
    // given to setUserID, as the score depends on the picture size.
    ZVCStatusRecorder::sharedInstance()->setValue(kUser, ZVCStatusRecorder::MakeKey(5003, 2),
                                                  static_cast<long long>((1280 << 16) | 720));
  }
  // The recorder is one shared instance, so each test ends the recording that it started.
  void TearDown() override { ZVCStatusRecorder::sharedInstance()->stopRecord(kUser); }
  long long Published() {
    return ZVCStatusRecorder::sharedInstance()->getIntValue(kUser, ZVCStatusRecorder::MakeKey(17019, 2));
  }
};

// The period is over only when more than 2000 has passed since the first call: t0 + 2000 still
// returns 0 and t0 + 2001 returns 1. The 30 frames end at t0 + 1160, well inside it.
TEST_F(AVQualityStreamTest, RealFramesArePublishedEveryPeriodAndReported) {
  kivo::test::X264Options o;
  o.qp = 30;
  o.width = 1280;
  o.height = 720;
  o.frames = 30;
  const auto frames = kivo::test::EncodeX264(o);
  ZVCAVQuality quality;
  quality.setUserID(kUser, 2, false);
  const uint64_t t0 = 2000000000;
  EXPECT_EQ(quality.freshVideoQuality(t0), 0);  // first call starts the period
  for (size_t i = 0; i < frames.size(); ++i) {
    quality.getVideoFrameQuality(t0 + 40 * i, frames[i].key ? 0 : 1, frames[i].bytes.data(), frames[i].bytes.size());
    // The qp is known as soon as a frame is parsed, although its score is held back until the next
    // frame arrives.
    EXPECT_EQ(quality.lastQp(), 30u);
  }
  EXPECT_EQ(quality.freshVideoQuality(t0 + 2000), 0);
  EXPECT_EQ(quality.freshVideoQuality(t0 + 2001), 1);
  EXPECT_EQ(Published(), 30);  // 29 scores of 30 (the last waits for the next frame)
  // Publishing uses up the collected scores, so the next period starts from none.
  EXPECT_EQ(quality.pendingScores(), 0u);
  const auto fields = ZVCKeyPointReportModule::getInstance()->fieldsForTesting();
  const auto it = fields.remoteQuality.find({kUser, 40011, 2});
  ASSERT_NE(it, fields.remoteQuality.end());
  EXPECT_EQ(it->second, 30u);
}

// Eight frames leave seven finished scores, one short of the eight that a main stream average
// needs, so the period ends with 0 published.
TEST_F(AVQualityStreamTest, SevenScoresPublishZeroAndH265IsNotScored) {
  ZVCAVQuality quality;
  quality.setUserID(kUser, 2, false);
  kivo::test::X264Options o;
  o.qp = 30;
  o.frames = 8;
  const auto frames = kivo::test::EncodeX264(o);
  quality.freshVideoQuality(1000);
  for (size_t i = 0; i < frames.size(); ++i) {
    quality.getVideoFrameQuality(1000 + 40 * i, 1, frames[i].bytes.data(), frames[i].bytes.size());
  }
  EXPECT_EQ(quality.pendingScores(), 7u);
  // The same bytes labelled H.265 change nothing.
  EXPECT_EQ(quality.getVideoFrameQuality(1400, 1, frames[0].bytes.data(), frames[0].bytes.size(), 1), 0u);
  // Had the H.265 call completed the waiting eighth frame, this would be 8.
  EXPECT_EQ(quality.pendingScores(), 7u);
  // 3100 is 2100 after the period began at 1000, so this call publishes.
  ASSERT_EQ(quality.freshVideoQuality(3100), 1);
  EXPECT_EQ(Published(), 0);
}

// No recording was started for this user, so there is no picture size to score against. The bytes
// are a start code and an H.264 IDR header byte, with the rest zero.
TEST(AVQualityTest, UnknownPictureSizeIsNotScored) {
  ZVCAVQuality quality;
  quality.setUserID("777", 2, true);
  const uint8_t bytes[16] = {0, 0, 1, 0x65};
  EXPECT_EQ(quality.getVideoFrameQuality(10, 0, bytes, sizeof bytes), 0u);
  EXPECT_EQ(quality.pendingScores(), 0u);
}

}  // namespace
}  // namespace zvmorvik
