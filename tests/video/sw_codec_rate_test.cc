// The software codec's rate control against the input frame rate: a camera
// or custom source that delivers fewer pictures than the encoder was started
// for (a slow machine, a dim camera) must still get the bitrate it was set
// to, in both rate-control modes. The encoder is driven directly on virtual
// time: the pictures carry capture pts, pacing sleeps move the clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "video/codec/zvc_software_video_codec.h"
#include "video/encode_test_util.h"
#include "video/sw_codec_test_util.h"

namespace {

using kivo::test::EncodedFrameSink;

constexpr uint32_t kW = 640;
constexpr uint32_t kH = 360;
constexpr uint32_t kStartFps = 30;
constexpr uint32_t kTargetKbps = 200;
constexpr int kSeconds = 12;
constexpr int kSettleSeconds = 2;  // the first key picture and the settling

std::vector<uint8_t> ClipBytes(int i) {
  const auto p = kivo::test::ClipPicture(kW, kH, i);
  std::vector<uint8_t> out(p.y);
  out.insert(out.end(), p.u.begin(), p.u.end());
  out.insert(out.end(), p.v.begin(), p.v.end());
  return out;
}

struct RateCase {
  int rcMethod;
  uint32_t inputFps;
};

std::string CaseName(const ::testing::TestParamInfo<RateCase>& info) {
  return "rc" + std::to_string(info.param.rcMethod) + "_" + std::to_string(info.param.inputFps) + "fps";
}

class SwCodecRateTest : public kivo::test::SwCodecFixture, public ::testing::WithParamInterface<RateCase> {
 protected:
  void SetUp() override {
    SwCodecFixture::SetUp();
    kivo::test::RegisterSink(sink, 2);
  }
  void TearDown() override {
    SwCodecFixture::TearDown();
    kivo::test::UnregisterSink(sink, 2);
  }
  std::shared_ptr<EncodedFrameSink> sink = std::make_shared<EncodedFrameSink>();
};

// The clip is a 30 fps scene; a source at a lower rate delivers every
// (30 / rate)-th picture of it, so the motion between pictures grows as the
// rate falls, as it does behind a real camera.
TEST_P(SwCodecRateTest, BitrateHoldsTheTargetAtTheInputRate) {
  const RateCase c = GetParam();
  zvmorvik::ZVSVideoEncoderParam p = kivo::test::SwParam(kW, kH, kStartFps, false);
  p.rcMethod = c.rcMethod;
  p.profile = 3;
  codec->setBitrate(kTargetKbps);
  ASSERT_EQ(0, codec->start(p));

  const int pictures = static_cast<int>(c.inputFps) * kSeconds;
  for (int i = 0; i < pictures; ++i) {
    const auto bytes = ClipBytes(i * static_cast<int>(kStartFps / c.inputFps));
    const uint64_t pts = 5000 + static_cast<uint64_t>(i) * 1000 / c.inputFps;
    codec->pushFrameSync(bytes.data(), kW, kH, pts);
  }
  ASSERT_TRUE(sink->WaitFrames(static_cast<size_t>(pictures)));

  uint64_t bytes = 0;
  uint64_t first = 0, last = 0;
  size_t counted = 0;
  for (const auto& f : sink->Frames()) {
    const uint64_t t = f.pts - 5000;
    if (t < kSettleSeconds * 1000u) continue;
    if (counted++ == 0) first = t;
    last = t;
    bytes += f.data.size();
  }
  ASSERT_GT(counted, 2u);
  // The pictures counted cover their own intervals: one more than the span.
  const double seconds = static_cast<double>(last - first) / 1000.0 + 1.0 / c.inputFps;
  const double kbps = static_cast<double>(bytes) * 8.0 / seconds / 1000.0;
  RecordProperty("kbps", std::to_string(static_cast<int>(kbps)));
  EXPECT_GE(kbps, 0.6 * kTargetKbps) << kbps << " kbps at " << c.inputFps << " fps in, rate control " << c.rcMethod;
  EXPECT_LE(kbps, 1.3 * kTargetKbps) << kbps << " kbps at " << c.inputFps << " fps in, rate control " << c.rcMethod;
}

INSTANTIATE_TEST_SUITE_P(InputRates, SwCodecRateTest,
                         ::testing::Values(RateCase{1, 4}, RateCase{1, 10}, RateCase{1, 30}, RateCase{2, 4},
                                           RateCase{2, 10}, RateCase{2, 30}),
                         CaseName);

}  // namespace
