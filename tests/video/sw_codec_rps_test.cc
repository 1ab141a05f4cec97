// The reference-picture-selection state machine of the software codec,
// driven through a scripted stand-in for x264's selection calls: the
// acknowledgement set, frame-number unwrapping, the mode cycle, the
// nearest-flag cycle, pacing per mode, the distance limit and key-frame
// requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "base/log/zvc_log.h"
#include "base/status/zvc_status.h"
#include "support/log_lines.h"
#include "support/test_support.h"
#include "video/codec/zvc_software_video_codec.h"
#include "video/sw_codec_test_util.h"

namespace {

using namespace std::chrono_literals;
using kivo::test::ClipI420;
using kivo::test::LogLines;
using kivo::test::SwCodecListener;
using kivo::test::EncodedFrameSink;
using kivo::test::ScriptedRpsExtension;
using kivo::test::SteerableClock;
using kivo::test::SwParam;
using kivo::test::WaitUntil;
using zvmorvik::ZVCSoftwareVideoCodec;
using zvmorvik::ZVSVideoEncoderParam;

constexpr uint32_t kW = 64;
constexpr uint32_t kH = 64;

class SwCodecRpsTest : public kivo::test::SwCodecFixture {
 protected:
  void SetUp() override {
    SwCodecFixture::SetUp();
    codec->setRpsExtensionForTesting(fake);
    kivo::test::RegisterSink(sink, 2);
  }
  void TearDown() override {
    SwCodecFixture::TearDown();
    kivo::test::UnregisterSink(sink, 2);
  }
  void Start(uint32_t firstFrameIndex = 0, bool rps = true, uint32_t gop = 2) {
    ZVSVideoEncoderParam p = SwParam(kW, kH, 15, rps);
    p.firstFrameIndex = firstFrameIndex;
    p.gop = gop;
    ASSERT_EQ(0, codec->start(p));
  }
  // Encodes `n` frames one after the other (each waits for its output).
  void Encode(int n) {
    for (int i = 0; i < n; ++i) {
      const size_t before = sink->Frames().size();
      const auto bytes = ClipI420(kW, kH, pushed);
      codec->pushFrameSync(bytes.data(), kW, kH, static_cast<uint64_t>(pushed) * 66);
      ++pushed;
      ASSERT_TRUE(sink->WaitFrames(before + 1));
    }
  }
  std::vector<int> Types() { return fake->PictureTypes(); }
  // The pacing sleep after the last frame pushed: every frame sleeps once
  // here, since the steered clock moves only by those sleeps.
  uint64_t LastSleep() {
    if (!clock.WaitSleeps(static_cast<size_t>(pushed))) return 0;
    return clock.Sleeps().back();
  }

  std::shared_ptr<EncodedFrameSink> sink = std::make_shared<EncodedFrameSink>();
  std::shared_ptr<ScriptedRpsExtension> fake = std::make_shared<ScriptedRpsExtension>();
  int pushed = 0;
};

TEST_F(SwCodecRpsTest, InstallsItsConfigurationOnceAfterOpen) {
  Start();
  ASSERT_EQ(1, fake->Installs());
  const auto c = fake->Config();
  EXPECT_EQ(0u, c.reserved0);
  EXPECT_EQ(1.0f, c.reserved1);
  EXPECT_EQ(1u, c.enabled);
  EXPECT_EQ(9u, c.reserved5);
  EXPECT_EQ(7u, c.reserved6);
  EXPECT_EQ(static_cast<void*>(codec.get()), c.context);
  EXPECT_NE(nullptr, c.preEncode);
  EXPECT_NE(nullptr, c.event);
  const x264_param_t x = codec->paramForTesting();
  EXPECT_EQ(16, x.i_dpb_size);
  EXPECT_EQ(1, x.i_frame_reference);
  EXPECT_EQ(0, x.i_bframe);
  EXPECT_EQ(1, x.i_threads);
  EXPECT_EQ(1 << 30, x.i_keyint_max);
  EXPECT_EQ(8, x.i_fps_num);  // the IDR-mode rate first
}

TEST_F(SwCodecRpsTest, AcknowledgementBitmapMarksFramesOncePerFrame) {
  Start(80);
  Encode(21);  // frames 80 .. 100
  ASSERT_EQ(101u, codec->frameNumberForTesting());
  EXPECT_EQ(0, codec->setRPSRefBitmap(100, 0x8001, 0));  // 100 and 85
  EXPECT_EQ(2u, codec->ackedFramesForTesting());
  EXPECT_EQ(0, codec->setRPSRefBitmap(100, 0x8001, 0));  // nothing new
  EXPECT_EQ(2u, codec->ackedFramesForTesting());
  Encode(2);  // the first drains the acknowledgements, the second sets the reference
  EXPECT_EQ((std::vector<int64_t>{100, 85}), fake->LongTermRefs());

  EXPECT_EQ(-1, codec->setRPSRefBitmap(500, 0xFFFF, 0));
  EXPECT_EQ(1u, LogLines::Count("RPS[E] push: ack error:Current encoded frame number[103], ack frame number[500]"));
  EXPECT_EQ(2u, codec->ackedFramesForTesting());

  // Frames before the first of this start were never sent: skipped, no wrap.
  EXPECT_EQ(0, codec->setRPSRefBitmap(81, 0xFFFF, 0));
  EXPECT_EQ(4u, codec->ackedFramesForTesting());
}

TEST_F(SwCodecRpsTest, AcknowledgedSetKeepsAtMost200) {
  Start();
  Encode(260);
  for (int f = 15; f < 260; f += 16) codec->setRPSRefBitmap(f, 0xFFFF, 0);
  EXPECT_EQ(199u, codec->ackedFramesForTesting());
}

TEST_F(SwCodecRpsTest, ReportsUnwrapSixteenBitNumbersAndIgnoreWhatCannotBePlaced) {
  Start(65270);
  Encode(12);  // frames 65270 .. 65281, the last two delivered as 256 and 257
  codec->OnRpsReport(255, 255, 0x8000, 0);  // 65535 -> frame 65279
  codec->OnRpsReport(1, 1, 0x8000, 0);      // 257 -> frame 65281
  codec->OnRpsReport(0, 5, 0x8000, 0);      // 5 is no frame number
  EXPECT_EQ(1u, LogLines::Count("RPS[E] push: ack ignored"));
  EXPECT_EQ(2u, codec->ackedFramesForTesting());
  Encode(2);
  EXPECT_EQ((std::vector<int64_t>{65279, 65281}), fake->LongTermRefs());
}

TEST_F(SwCodecRpsTest, ModesRunIdrThenIThenPAndBackToIdrOnlyWhenAcknowledgementsStop) {
  Start();
  Encode(2);
  // One intra picture a second: the next predicts from it until an
  // acknowledgement comes.
  EXPECT_EQ((std::vector<int>{X264_TYPE_IDR, X264_TYPE_P}), Types());
  codec->setRPSRefBitmap(1, 0x8000, 0);
  Encode(1);  // the acknowledgement lands and switches to I for the next
  clock.Advance(1000);
  Encode(1);
  EXPECT_EQ(1u, LogLines::Count("RPS[I] push: setEncodeMode: I"));
  EXPECT_EQ(zvmorvik::kRPSEncodeModeI, codec->encodeModeForTesting());
  EXPECT_EQ((std::vector<int>{X264_TYPE_IDR, X264_TYPE_P, X264_TYPE_P, X264_TYPE_I}), Types());
  fake->SetEvent(1);
  Encode(2);
  EXPECT_EQ(X264_TYPE_P, Types().back());
  EXPECT_EQ(1u, LogLines::Count("RPS[I] push: setLongTermRefFrame: 1"));
  EXPECT_EQ(15u, codec->currentFpsForTesting());
  EXPECT_EQ(7, sink->Frames().back().frame_type);
  // The reference lost while acknowledgements still come: the pictures
  // predict from the nearest one, at the full rate, no key picture.
  codec->setRPSRefBitmap(static_cast<int64_t>(codec->frameNumberForTesting()) - 1, 0x8000, 0);
  fake->SetEvent(0);
  Encode(2);
  EXPECT_EQ(1u, LogLines::Count("RPS[I] push: setLongTermRefFrame: 0"));
  EXPECT_EQ(zvmorvik::kRPSEncodeModeP, codec->encodeModeForTesting());
  EXPECT_EQ(X264_TYPE_P, Types().back());
  EXPECT_EQ(15u, codec->currentFpsForTesting());
  // A second without an acknowledgement: back to IDR.
  clock.Advance(1001);
  Encode(2);
  EXPECT_EQ(X264_TYPE_IDR, Types().back());
  EXPECT_EQ(8u, codec->currentFpsForTesting());
}

// Whatever asks for them (the reference lost, key-frame requests, the
// distance limit), intra pictures keep a second apart.
TEST_F(SwCodecRpsTest, IntraPicturesKeepASecondApart) {
  Start();
  Encode(1);
  for (int i = 0; i < 6; ++i) {
    codec->restartIDR();
    codec->OnRequestIFrame();
    Encode(1);
  }
  auto types = Types();
  EXPECT_EQ(1, std::count(types.begin(), types.end(), X264_TYPE_IDR)) << "7 pictures in 0.9 s";
  clock.Advance(1000);
  codec->restartIDR();
  Encode(2);
  types = Types();
  EXPECT_EQ(2, std::count(types.begin(), types.end(), X264_TYPE_IDR));
  EXPECT_EQ(X264_TYPE_P, types.back());
}

TEST_F(SwCodecRpsTest, NearestFlagsCycleAndNZeroAlwaysChoosesTheLongTermReference) {
  codec->setID("sw-rps-status");
  codec->runSetterTasksForTesting();
  zvmorvik::ZVCStatus::startRecord("sw-rps-status");
  Start();
  Encode(8);
  EXPECT_EQ((std::vector<int>{1, 1, 1, 0, 1, 1, 1, 0}), fake->Flags());
  codec->enableNearestRPS(0);
  Encode(4);
  const auto flags = fake->Flags();
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), std::vector<int>(flags.begin() + 8, flags.end()));
  EXPECT_EQ(1, zvmorvik::ZVCStatus::intValueForID("sw-rps-status", 13006, 2));
  EXPECT_EQ(1u, LogLines::Count("set Nearest Mode [0]"));
  codec->enableNearestRPS(2);
  Encode(1);
  EXPECT_EQ(2, zvmorvik::ZVCStatus::intValueForID("sw-rps-status", 13006, 2));
  zvmorvik::ZVCStatus::stopRecord("sw-rps-status");
}

TEST_F(SwCodecRpsTest, SwitchingToIdrLogsAndPacesAtTheIdrRate) {
  Start();
  Encode(1);
  EXPECT_EQ(125u, LastSleep());  // 8 fps while in IDR mode
  codec->setRPSRefBitmap(0, 0x8000, 0);
  fake->SetEvent(1);
  Encode(4);
  ASSERT_EQ(zvmorvik::kRPSEncodeModeP, codec->encodeModeForTesting());
  EXPECT_EQ(66u, LastSleep());  // 15 fps
  fake->SetEvent(-1);
  clock.Advance(1000);
  codec->restartIDR();
  EXPECT_EQ(1u, LogLines::Count("RPS[I] push: restartIDR"));
  Encode(1);
  EXPECT_EQ(1u, LogLines::Count("RPS[I] push: setEncodeMode: IDR"));
  EXPECT_EQ(125u, LastSleep());
  EXPECT_EQ(X264_TYPE_IDR, Types().back());
}

TEST_F(SwCodecRpsTest, AReferenceOf120FramesOrMoreSendsTheEncoderBackToIdr) {
  Start();
  codec->setRPSRefBitmap(0, 0x8000, 0);
  fake->SetEvent(1);
  Encode(4);
  ASSERT_EQ(zvmorvik::kRPSEncodeModeP, codec->encodeModeForTesting());
  fake->SetEvent(-1);
  fake->SetRefRule([](int64_t f) { return f - 119; });
  Encode(2);
  EXPECT_EQ(zvmorvik::kRPSEncodeModeP, codec->encodeModeForTesting());
  fake->SetRefRule([](int64_t f) { return f - 120; });
  clock.Advance(1000);  // past the intra pictures' spacing
  Encode(2);
  EXPECT_EQ(1u, LogLines::Count("RPS[W] push: encoded frame with a long term reference."));
  EXPECT_EQ(zvmorvik::kRPSEncodeModeIDR, codec->encodeModeForTesting());
  const auto last = sink->Frames().back();
  EXPECT_EQ(0, last.frame_type);
}

TEST_F(SwCodecRpsTest, AcknowledgementLagIsPublishedEveryElevenAndSlowAcksWarn) {
  codec->setID("sw-rps-lag");
  codec->runSetterTasksForTesting();
  zvmorvik::ZVCStatus::startRecord("sw-rps-lag");
  Start();
  Encode(12);  // frames 0 .. 11
  codec->setRPSRefBitmap(11, 0xFFE0, 0);  // 11 .. 1
  Encode(1);
  // Lags 0 .. 10 against the last frame delivered.
  EXPECT_EQ(5, zvmorvik::ZVCStatus::intValueForID("sw-rps-lag", 13015, 2));
  clock.Advance(1001);
  codec->setRPSRefBitmap(12, 0x8000, 0);
  Encode(1);
  EXPECT_EQ(1u, LogLines::Count("RPS[W] push: rps ack recv too slowly"));
  zvmorvik::ZVCStatus::stopRecord("sw-rps-lag");
}

TEST_F(SwCodecRpsTest, KeyFrameRequestsOutsideTheWindowAreIgnoredWithoutSelection) {
  struct Case {
    uint32_t gop;
    uint64_t after;
    bool rps;
    bool honoured;
  };
  const Case cases[] = {{5, 500, false, false}, {2, 1500, false, false}, {5, 1500, false, true},
                        {5, 4001, false, false}, {2, 500, true, true}};
  for (const Case& c : cases) {
    codec->stop();
    LogLines::Clear();
    Start(0, c.rps, c.gop);
    const uint64_t t0 = clock.Now();
    Encode(1);  // the IDR at t0
    const uint64_t target = t0 + c.after;
    if (clock.Now() < target) clock.Advance(target - clock.Now());
    codec->OnRequestIFrame();
    EXPECT_EQ(c.honoured ? 1u : 0u, LogLines::Count("RPS[I] push: requestIFrame"))
        << c.gop << " " << c.after << " " << c.rps;
  }
  // Honoured without selection: the next picture is an IDR.
  codec->stop();
  Start(0, false, 5);
  const uint64_t t0 = clock.Now();
  Encode(2);
  clock.Advance(t0 + 1500 - clock.Now());
  codec->OnRequestIFrame();
  Encode(1);
  EXPECT_EQ(0, sink->Frames().back().frame_type);
}

}  // namespace
