// Every way a video encoder's target bitrate changes while it runs must show
// in what it sends: the host's encoder parameters raised or lowered, the
// bandwidth estimate going down and back up, a key-picture request right
// after a change, and a restart at a new size or after an error (the stream
// controller sets the target before each start). Each case encodes the
// moving test clip on virtual time and measures the bytes sent per second
// in windows after each change, for the software encoder in both of its
// rate-control modes (main and screen-share stream, with and without
// reference selection) and for the hardware encoder over the
// compression-session stand-in (H.264 in both modes, H.265).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "video/codec/zvc_hw_video_encoder.h"
#include "video/codec/zvc_software_video_codec.h"
#include "video/codec/zvc_video_codec_utils_testing.h"
#include "video/encode_test_util.h"
#include "video/sw_codec_test_util.h"

namespace kivo::test {
namespace {

constexpr uint32_t kFps = 15;
// The clip is a 30 fps scene; at 15 fps every second picture of it comes.
constexpr double kSceneFps = 30;

// One encoded picture as the stream carries it: capture time and size.
struct Sent {
  uint64_t ptsMs;
  size_t bytes;
  bool key;
};

// The encoder under test behind the calls its stream controller makes.
class RateEncoder {
 public:
  virtual ~RateEncoder() = default;
  // Sets the target, then starts at the given size.
  virtual void Start(uint32_t width, uint32_t height, uint32_t kbps) = 0;
  virtual void Stop() = 0;
  virtual void SetBitrate(uint32_t kbps) = 0;
  virtual void SetBitrateFromQos(uint32_t kbps) = 0;
  virtual void RequestKeyPicture() = 0;
  // Encodes scene picture `scene` captured at `ptsMs`.
  virtual void Push(int scene, uint64_t ptsMs) = 0;
  // Everything sent so far, once the pictures pushed have come out.
  virtual std::vector<Sent> Drain(size_t pushed) = 0;
};

// The software codec on a steerable clock, delivering to the stream's sink.
class SoftwareRateEncoder : public RateEncoder {
 public:
  SoftwareRateEncoder(int rcMethod, int streamType, bool rps = false)
      : rcMethod_(rcMethod), streamType_(streamType), rps_(rps) {
    RegisterSink(sink_, streamType_);
  }
  ~SoftwareRateEncoder() override {
    clock_.Release();
    if (codec_) codec_->stop();
    UnregisterSink(sink_, streamType_);
  }
  void Start(uint32_t width, uint32_t height, uint32_t kbps) override {
    if (!codec_) {
      codec_ = std::make_shared<zvmorvik::ZVCSoftwareVideoCodec>();
      codec_->setClockForTesting(clock_.Clock());
    }
    zvmorvik::ZVSVideoEncoderParam p = SwParam(width, height, kFps, rps_);
    p.rcMethod = rcMethod_;
    p.profile = 3;
    p.streamType = static_cast<uint32_t>(streamType_);
    width_ = width;
    height_ = height;
    codec_->setBitrate(kbps);
    ASSERT_EQ(0, codec_->start(p));
  }
  void Stop() override { codec_->stop(); }
  void SetBitrate(uint32_t kbps) override { codec_->setBitrate(kbps); }
  void SetBitrateFromQos(uint32_t kbps) override { codec_->setBitrateFromQos(kbps, kbps + 64); }
  void RequestKeyPicture() override { codec_->OnRequestIFrame(); }
  void Push(int scene, uint64_t ptsMs) override {
    const std::vector<uint8_t> bytes = ClipI420(static_cast<int>(width_), static_cast<int>(height_), scene);
    codec_->pushFrameSync(bytes.data(), width_, height_, ptsMs);
  }
  std::vector<Sent> Drain(size_t pushed) override {
    EXPECT_TRUE(sink_->WaitFrames(pushed));
    std::vector<Sent> out;
    for (const auto& f : sink_->Frames()) out.push_back({f.pts, f.data.size(), f.frame_type == 0});
    return out;
  }

 private:
  const int rcMethod_;
  const int streamType_;
  const bool rps_;
  SteerableClock clock_;
  std::shared_ptr<EncodedFrameSink> sink_ = std::make_shared<EncodedFrameSink>();
  std::shared_ptr<zvmorvik::ZVCSoftwareVideoCodec> codec_;
  uint32_t width_ = 0, height_ = 0;
};

// The hardware encoder over the compression-session stand-in.
class HardwareRateEncoder : public RateEncoder {
 public:
  HardwareRateEncoder(int rcMethod, bool hevc) : rcMethod_(rcMethod), hevc_(hevc) {
    encoder_->setDelegate(delegate_);
    zvmorvik::setH265EncodeAnnouncedForTesting(hevc_);
  }
  ~HardwareRateEncoder() override {
    encoder_->stop();
    zvmorvik::setH265EncodeAnnouncedForTesting(false);
  }
  void Start(uint32_t width, uint32_t height, uint32_t kbps) override {
    width_ = width;
    height_ = height;
    encoder_->setBitrate(kbps);
    zvmorvik::ZVSVideoEncoderParam p = RealtimeEncoderParam(width, height, kFps, 2);
    p.rcMethod = rcMethod_;
    p.enableHEVC = hevc_;
    ASSERT_EQ(0, encoder_->startWith(&p));
    ASSERT_EQ(hevc_, encoder_->isH265());
  }
  void Stop() override { encoder_->stop(); }
  void SetBitrate(uint32_t kbps) override { encoder_->setBitrate(kbps); }
  void SetBitrateFromQos(uint32_t kbps) override { encoder_->setBitrateFromQos(kbps, static_cast<int32_t>(kbps) + 64); }
  void RequestKeyPicture() override { encoder_->restartIDR(); }
  void Push(int scene, uint64_t ptsMs) override {
    ASSERT_EQ(0, encoder_->pushSampleBuffer(
                     PictureSample(ClipPicture(static_cast<int>(width_), static_cast<int>(height_), scene), 0), ptsMs));
  }
  std::vector<Sent> Drain(size_t pushed) override {
    // Outside real time (rate control 2) the session holds pictures back
    // until it is told the input ended; the last one or two may still be on
    // its callback thread.
    encoder_->finishPushSampleBuffer();
    EXPECT_TRUE(WaitUntil([&] { return delegate_->PacketCount() + 2 >= pushed; }, std::chrono::seconds(60)));
    std::vector<Sent> out;
    for (const auto& p : delegate_->Packets()) out.push_back({p.pts, p.nalData.size(), p.nalType == 0});
    return out;
  }

 private:
  const int rcMethod_;
  const bool hevc_;
  std::shared_ptr<RecordingEncoderDelegate> delegate_ = std::make_shared<RecordingEncoderDelegate>();
  std::shared_ptr<zvmorvik::ZVCHWVideoEncoder> encoder_ = std::make_shared<zvmorvik::ZVCHWVideoEncoder>();
  uint32_t width_ = 0, height_ = 0;
};

enum class Kind {
  kSoftwareCrf,
  kSoftwareAbr,
  kSoftwareAbrSub,
  kSoftwareCrfRps,
  kSoftwareAbrRps,
  kSoftwareAbrRpsSub,
  kHardware,
  kHardwareVbr,
  kHardwareH265,
};

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kSoftwareCrf: return "software, rate control 1";
    case Kind::kSoftwareAbr: return "software, rate control 2";
    case Kind::kSoftwareAbrSub: return "software, rate control 2, screen share";
    case Kind::kSoftwareCrfRps: return "software, rate control 1, reference selection";
    case Kind::kSoftwareAbrRps: return "software, rate control 2, reference selection";
    case Kind::kSoftwareAbrRpsSub: return "software, rate control 2, reference selection, screen share";
    case Kind::kHardware: return "hardware, rate control 1";
    case Kind::kHardwareVbr: return "hardware, rate control 2";
    case Kind::kHardwareH265: return "hardware, H.265";
  }
  return "";
}

// Stream type 7 is the screen share, whose encoder has its own quantiser
// range and ceiling.
std::unique_ptr<RateEncoder> MakeEncoder(Kind k) {
  switch (k) {
    case Kind::kSoftwareCrf: return std::make_unique<SoftwareRateEncoder>(1, 2);
    case Kind::kSoftwareAbr: return std::make_unique<SoftwareRateEncoder>(2, 2);
    case Kind::kSoftwareAbrSub: return std::make_unique<SoftwareRateEncoder>(2, 7);
    case Kind::kSoftwareCrfRps: return std::make_unique<SoftwareRateEncoder>(1, 2, true);
    case Kind::kSoftwareAbrRps: return std::make_unique<SoftwareRateEncoder>(2, 2, true);
    case Kind::kSoftwareAbrRpsSub: return std::make_unique<SoftwareRateEncoder>(2, 7, true);
    case Kind::kHardware: return std::make_unique<HardwareRateEncoder>(1, false);
    case Kind::kHardwareVbr: return std::make_unique<HardwareRateEncoder>(2, false);
    case Kind::kHardwareH265: return std::make_unique<HardwareRateEncoder>(1, true);
  }
  return nullptr;
}

enum class Action {
  kHost,         // the host's encoder parameters (setBitrate)
  kQos,          // the bandwidth estimate (setBitrateFromQos)
  kHostThenKey,  // a new target, then a key-picture request a frame later
  kRestart,      // stop, then start again with the target (error or size change)
  kPictureRate,  // the capture's picture rate changes (a dim camera, a loaded machine)
};

// Targets and sizes are given relative to each encoder's setup, so that
// every kind is asked for rates its picture size and rate control can give.
enum class Level { kLow, kHigh, kHigher };
enum class Size { kSame, kLarger, kSmaller };

struct Step {
  double atSeconds;
  Action action;
  Level level;
  Size size = Size::kSame;
  double fps = 0;  // kPictureRate: the new rate
};

struct Route {
  const char* name;
  Level start;
  std::vector<Step> steps;
  double endSeconds;
  // The windows start this long after each change. The hardware encoder's
  // session reopens at a new picture rate only once it has held for 3 s.
  double settleSeconds = 2.0;
};

struct EncoderSetup {
  Kind kind;
  uint32_t width, height;
  uint32_t low, high;  // kbit/s; kHigher is 1.5 x high, for a larger picture
};

uint32_t Kbps(const EncoderSetup& s, Level l) {
  switch (l) {
    case Level::kLow: return s.low;
    case Level::kHigh: return s.high;
    case Level::kHigher: return s.high * 3 / 2;
  }
  return 0;
}

// kbit/s (1000 bits, as the targets are given) of the pictures captured in
// [from, to) seconds.
double KbpsBetween(const std::vector<Sent>& sent, uint64_t t0, double from, double to) {
  size_t bytes = 0;
  for (const Sent& s : sent) {
    const double t = (static_cast<double>(s.ptsMs) - static_cast<double>(t0)) / 1000.0;
    if (t >= from && t < to) bytes += s.bytes;
  }
  return static_cast<double>(bytes) * 8.0 / (to - from) / 1000.0;
}

// The figures of one settled window.
struct Window {
  uint32_t target;
  double kbps;
  double from, to;
};

// Runs `route` on a fresh encoder of `setup`; answers a window from 2 s
// after each change (the start included) to the next change.
std::vector<Window> RunRoute(const EncoderSetup& setup, const Route& route) {
  auto encoder = MakeEncoder(setup.kind);
  uint32_t width = setup.width, height = setup.height;
  encoder->Start(width, height, Kbps(setup, route.start));
  const uint64_t t0 = 5000;
  size_t pushed = 0;
  size_t next = 0;
  bool keyDue = false;
  double fps = kFps;
  for (double t = 0; t < route.endSeconds; t += 1.0 / fps) {
    if (keyDue) {
      encoder->RequestKeyPicture();
      keyDue = false;
    }
    while (next < route.steps.size() && t >= route.steps[next].atSeconds) {
      const Step& s = route.steps[next++];
      const uint32_t kbps = Kbps(setup, s.level);
      switch (s.action) {
        case Action::kHost: encoder->SetBitrate(kbps); break;
        case Action::kQos: encoder->SetBitrateFromQos(kbps); break;
        case Action::kHostThenKey:
          encoder->SetBitrate(kbps);
          keyDue = true;
          break;
        case Action::kRestart:
          encoder->Drain(pushed);
          encoder->Stop();
          if (s.size == Size::kLarger) {
            width = setup.width * 3 / 2;
            height = setup.height * 3 / 2;
          } else if (s.size == Size::kSmaller) {
            width = setup.width / 2;
            height = setup.height / 2;
          }
          encoder->Start(width, height, kbps);
          break;
        case Action::kPictureRate: fps = s.fps; break;
      }
    }
    // A slower capture skips pictures of the scene.
    encoder->Push(static_cast<int>(std::lround(t * kSceneFps)), t0 + static_cast<uint64_t>(t * 1000 + 0.5));
    ++pushed;
  }
  const std::vector<Sent> sent = encoder->Drain(pushed);
  std::vector<Window> out;
  double from = route.settleSeconds;
  uint32_t target = Kbps(setup, route.start);
  for (size_t i = 0; i <= route.steps.size(); ++i) {
    const double to = i < route.steps.size() ? route.steps[i].atSeconds : route.endSeconds;
    out.push_back({target, KbpsBetween(sent, t0, from, to), from, to});
    if (i < route.steps.size()) {
      from = route.steps[i].atSeconds + route.settleSeconds;
      target = Kbps(setup, route.steps[i].level);
    }
  }
  return out;
}

class EncoderRateRoutesTest : public ::testing::TestWithParam<EncoderSetup> {};

TEST_P(EncoderRateRoutesTest, EveryRouteOfATargetChangeReachesWhatIsSent) {
  const EncoderSetup& setup = GetParam();
  const Route routes[] = {
      {"host raises", Level::kLow, {{6, Action::kHost, Level::kHigh}}, 14},
      {"host lowers", Level::kHigh, {{6, Action::kHost, Level::kLow}}, 14},
      {"bandwidth estimate down and back up",
       Level::kHigh,
       {{6, Action::kQos, Level::kLow}, {12, Action::kQos, Level::kHigh}},
       20},
      {"raise with a key-picture request", Level::kLow, {{6, Action::kHostThenKey, Level::kHigh}}, 14},
      {"restart after an error at a new target", Level::kLow, {{6, Action::kRestart, Level::kHigh}}, 14},
      {"restart at a larger size", Level::kLow, {{6, Action::kRestart, Level::kHigher, Size::kLarger}}, 14},
      {"restart at a smaller size", Level::kHigh, {{6, Action::kRestart, Level::kLow, Size::kSmaller}}, 14},
      // At 5 fps the clip takes at most about 900 kbit/s at 640 x 360.
      {"picture rate dips to 5 fps and returns",
       Level::kLow,
       {{6, Action::kPictureRate, Level::kLow, Size::kSame, 5}, {14, Action::kPictureRate, Level::kLow, Size::kSame, 15}},
       22,
       4.0},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(std::string(KindName(setup.kind)) + ": " + route.name);
    const std::vector<Window> windows = RunRoute(setup, route);
    std::printf("%-60s %-40s", KindName(setup.kind), route.name);
    for (const Window& w : windows) std::printf("  [%.0f-%.0f s] %u -> %.0f", w.from, w.to, w.target, w.kbps);
    std::printf(" kbit/s\n");
    for (const Window& w : windows) {
      SCOPED_TRACE("from " + std::to_string(w.from) + " s, target " + std::to_string(w.target));
      // A stream held at its VBV ceiling rather than at its target reads
      // 1.18 or more here (the software encoder's ceiling is 1.15 x the
      // target of 1024-bit kilobits, 1.35 x on the screen share). The
      // hardware encoder in rate control 2 reopens at a new picture rate
      // only once it has held for 3 s, and its average-bitrate control then
      // climbs from below over a few seconds of 5 fps pictures.
      EXPECT_LE(w.kbps, 1.15 * w.target);
      EXPECT_GE(w.kbps, (setup.kind == Kind::kHardwareVbr ? 0.7 : 0.75) * w.target);
    }
  }
}

// The software encoder opens at a size default (about 880 kbit/s at
// 640 x 360) and takes the target with its first picture: the high targets
// lie above that default. Rate control 1 is a ceiling over a constant
// quality, so its targets lie under what the clip asks for at that quality;
// the screen share's quantiser range caps it near 180 kbit/s at 320 x 180
// and its lowest quality near 75. With reference selection x264 is opened
// for the key-picture mode's 8 fps and never reopened; in rate control 2
// its high targets lie above what the size default's average would give
// (880 x 15 / 8, about 1650 kbit/s at 15 fps), where a VBV ceiling over
// that average sent about 1650.
INSTANTIATE_TEST_SUITE_P(
    Encoders, EncoderRateRoutesTest,
    ::testing::Values(EncoderSetup{Kind::kSoftwareCrf, 640, 360, 150, 400},
                      EncoderSetup{Kind::kSoftwareAbr, 640, 360, 300, 1500},
                      EncoderSetup{Kind::kSoftwareAbrSub, 320, 180, 90, 150},
                      EncoderSetup{Kind::kSoftwareCrfRps, 640, 360, 150, 400},
                      EncoderSetup{Kind::kSoftwareAbrRps, 640, 360, 300, 2000},
                      EncoderSetup{Kind::kSoftwareAbrRpsSub, 320, 180, 90, 150},
                      EncoderSetup{Kind::kHardware, 640, 360, 300, 1500},
                      EncoderSetup{Kind::kHardwareVbr, 640, 360, 300, 1500},
                      EncoderSetup{Kind::kHardwareH265, 640, 360, 300, 1500}),
    [](const ::testing::TestParamInfo<EncoderSetup>& info) {
      switch (info.param.kind) {
        case Kind::kSoftwareCrf: return std::string("SoftwareRc1");
        case Kind::kSoftwareAbr: return std::string("SoftwareRc2");
        case Kind::kSoftwareAbrSub: return std::string("SoftwareRc2ScreenShare");
        case Kind::kSoftwareCrfRps: return std::string("SoftwareRc1Rps");
        case Kind::kSoftwareAbrRps: return std::string("SoftwareRc2Rps");
        case Kind::kSoftwareAbrRpsSub: return std::string("SoftwareRc2RpsScreenShare");
        case Kind::kHardware: return std::string("Hardware");
        case Kind::kHardwareVbr: return std::string("HardwareRc2");
        case Kind::kHardwareH265: return std::string("HardwareH265");
      }
      return std::string();
    });

}  // namespace
}  // namespace kivo::test
