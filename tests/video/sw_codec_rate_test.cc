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

// The codec with the main stream's sink registered.
class SwCodecReopenTest : public kivo::test::SwCodecFixture {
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

class SwCodecRateTest : public SwCodecReopenTest, public ::testing::WithParamInterface<RateCase> {};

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

// Outside real time x264 holds pictures back (frame threads). An encoder
// opened again for a new picture rate or, in rate control 2, for a new
// average hands those pictures out first: every picture comes out once, in
// order, and the stream decodes.
TEST_F(SwCodecReopenTest, AnEncoderOpenedAgainOutsideRealTimeLosesNoPicture) {
  struct Case {
    const char* name;
    int rcMethod;
    uint32_t laterFps;    // the picture rate of the second half
    uint32_t laterKbps;   // the target set for it
  };
  const Case cases[] = {
      {"picture rate falls, rate control 1", 1, 10, 300},
      {"picture rate falls, rate control 2", 2, 10, 300},
      {"target raised, rate control 2", 2, 30, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zvmorvik::ZVSVideoEncoderParam p = kivo::test::SwParam(320, 180, 30, false);
    p.realtimeMode = false;
    p.rcMethod = c.rcMethod;
    codec->setBitrate(300);
    ASSERT_EQ(0, codec->start(p));
    const size_t before = sink->Frames().size();
    std::vector<uint64_t> sentPts;
    uint64_t pts = 5000;
    for (int i = 0; i < 150; ++i) {
      const bool later = i >= 90;
      if (i == 90) codec->setBitrate(c.laterKbps);
      const int scene = later ? 90 + (i - 90) * static_cast<int>(30 / c.laterFps) : i;
      const std::vector<uint8_t> bytes = kivo::test::ClipI420(320, 180, scene);
      codec->pushFrameSync(bytes.data(), 320, 180, pts);
      sentPts.push_back(pts);
      pts += 1000 / (later ? c.laterFps : 30);
    }
    codec->signalEOSAndFlush();
    ASSERT_TRUE(sink->WaitFrames(before + sentPts.size()));
    const auto frames = sink->Frames();
    std::vector<uint64_t> outPts;
    kivo::test::StepDecoder decoder;
    size_t decoded = 0;
    for (size_t i = before; i < frames.size(); ++i) {
      outPts.push_back(frames[i].pts);
      decoded += decoder.Decode(frames[i].data.cdata(), frames[i].data.size()).width > 0 ? 1 : 0;
    }
    std::vector<uint64_t> want;
    for (uint64_t t : sentPts) want.push_back(static_cast<uint32_t>(t));
    EXPECT_EQ(want, outPts);
    // The decoder holds none back on a stream without reordering, but it
    // may on this one: all but its delay decode.
    EXPECT_GE(decoded + 4, sentPts.size());
    codec->stop();
  }
}

}  // namespace
