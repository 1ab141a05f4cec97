// The camera's pictures paused and resumed at the local stream controller,
// every way the sender's camera pauses: the preview stopped and started
// again, an interruption of the camera by the system, the local video
// muted, the app in the background. The virtual camera films one grey
// before the pause, another during it (while the camera runs on) and a
// third from the resume on; the encoded units the controller hands on are
// decoded in order. No picture filmed before or during the pause is sent
// after the resume, and the first camera picture sent after it is a fresh
// one: camera pictures are never queued across a pause.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/media_test_util.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "platform/camera/virtual_camera.h"
#include "support/test_support.h"
#include "video/capture/zvc_camera_capturer.h"

namespace zvmorvik {
namespace {

using namespace kivo::platform;
using kivo::test::WaitUntil;
using Clock = std::chrono::steady_clock;

constexpr int kW = 160, kH = 96;
constexpr int kBeforeGrey = 60, kDuringGrey = 125, kAfterGrey = 190;

class Units : public ZVICaptureAndEncDelegate {
 public:
  struct Unit {
    Clock::time_point at;
    std::vector<uint8_t> bytes;
  };
  void onEncNAL(const ZVSNALPacketPtr& packet) override {
    std::lock_guard<std::mutex> lock(mutex_);
    units_.push_back({Clock::now(), packet->nalData});
  }
  std::vector<Unit> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return units_;
  }
  size_t CountSince(Clock::time_point t) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(
        std::count_if(units_.begin(), units_.end(), [t](const Unit& u) { return u.at >= t; }));
  }

 private:
  std::mutex mutex_;
  std::vector<Unit> units_;
};

// A file of one flat grey NV12 picture, which the camera replays.
std::string GreyFile(const kivo::test::TempDir& dir, int grey) {
  const std::string path = dir.file("grey" + std::to_string(grey) + ".nv12");
  std::vector<uint8_t> bytes(static_cast<size_t>(kW) * kH, static_cast<uint8_t>(grey));
  bytes.resize(bytes.size() + static_cast<size_t>(kW) * kH / 2, 128);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return {};
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

double MeanLuma(const testing::Yuv420& p) {
  double sum = 0;
  for (uint8_t v : p.y) sum += v;
  return p.y.empty() ? 0 : sum / static_cast<double>(p.y.size());
}

enum class CameraPause { kStopStart, kInterruption, kMute, kBackground };

// The encoder behind the camera: the software codec in real-time mode (as
// the room object sets both its streams) or outside it (the controller's
// own default, where x264's threads and look-ahead hold pictures back), or
// the compression-session encoder.
enum class CameraEncoder { kSoftware, kSoftwareWithDelay, kHardware };

struct CameraPauseCase {
  CameraPause pause;
  int ms;
  const char* name;
  CameraEncoder encoder = CameraEncoder::kSoftware;
};

class CameraPauseTest : public ::testing::TestWithParam<CameraPauseCase> {
 protected:
  void SetUp() override {
    VirtualCamera::Reset();
    controller_ = ZVCCaptureAndEnc::initWithStreamType(2);
    controller_->setID(std::string("camera-pause-") + GetParam().name);
    controller_->setDelegate(units_);
    controller_->setEnableVideoHWAcceleration(GetParam().encoder == CameraEncoder::kHardware);
    controller_->setRealtimeMode(GetParam().encoder != CameraEncoder::kSoftwareWithDelay);
    controller_->setIsAnnexB(true);
    controller_->setEnableNalCallback(true);
    controller_->setVideoSize(kW, kH);
    controller_->setVideoFPS(15);
    controller_->setVideoEncodeGop(1);
    controller_->setVideoBitrate(300);
    controller_->setFrontCamera(false);
    controller_->setHomeOrientation(0);
    controller_->cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {});
  }
  void TearDown() override {
    controller_->stopVideoCapture();
    controller_.reset();
    VirtualCamera::Reset();
  }
  bool Film(int grey) { return VirtualCamera::UseNv12File(GreyFile(dir_, grey), kW, kH); }

  kivo::test::TempDir dir_;
  std::shared_ptr<ZVCCaptureAndEnc> controller_;
  std::shared_ptr<Units> units_ = std::make_shared<Units>();
};

TEST_P(CameraPauseTest, TheFirstPictureSentAfterTheResumeIsFreshAndNothingOlderFollows) {
  const CameraPauseCase c = GetParam();
  ASSERT_TRUE(Film(kBeforeGrey));
  controller_->startPush();
  controller_->startVideoCapture();
  // A second of pictures before the pause.
  ASSERT_TRUE(WaitUntil([&] { return units_->All().size() >= 15; }, std::chrono::seconds(60)));
  switch (c.pause) {
    case CameraPause::kStopStart: controller_->stopVideoCapture(); break;
    case CameraPause::kInterruption: VirtualCamera::BeginInterruption(1); break;
    case CameraPause::kMute: controller_->setVideoMuted(true); break;
    case CameraPause::kBackground: controller_->notifyAppStateInBackground(true); break;
  }
  // Whatever the camera still films now belongs to the pause. The camera
  // films the last grey from two picture intervals before the resume on:
  // a picture filmed just before the resume and still on its way through
  // the capture queue when it comes is the newest picture, not an old one.
  ASSERT_TRUE(Film(kDuringGrey));
  constexpr int kLastFilmedMs = 150;  // two picture intervals at 15 fps, and some
  std::this_thread::sleep_for(std::chrono::milliseconds(c.ms - kLastFilmedMs));  // the pause is a span of time
  ASSERT_TRUE(Film(kAfterGrey));
  std::this_thread::sleep_for(std::chrono::milliseconds(kLastFilmedMs));
  const Clock::time_point resumed = Clock::now();
  switch (c.pause) {
    case CameraPause::kStopStart: controller_->startVideoCapture(); break;
    case CameraPause::kInterruption: VirtualCamera::EndInterruption(); break;
    case CameraPause::kMute:
      controller_->setVideoMuted(false);
      controller_->restartIDR(2);  // as the room object unmutes
      break;
    case CameraPause::kBackground: controller_->notifyAppStateInBackground(false); break;
  }
  // A second of pictures after the resume.
  ASSERT_TRUE(WaitUntil([&] { return units_->CountSince(resumed) >= 15; }, std::chrono::seconds(60)));
  controller_->stopVideoCapture();

  const auto units = units_->All();
  std::vector<std::vector<uint8_t>> bytes;
  for (const auto& u : units) bytes.push_back(u.bytes);
  const auto pictures = testing::DecodeH264Sequence(bytes);
  std::ostringstream after;
  int first_camera = -1, stale = 0, fresh = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    if (units[i].at < resumed) continue;
    if (!pictures[i]) {
      after << " ?";
      continue;
    }
    const double grey = MeanLuma(*pictures[i]);
    after << " " << static_cast<int>(grey);
    const bool old = std::abs(grey - kBeforeGrey) < 20 || std::abs(grey - kDuringGrey) < 20;
    const bool now = std::abs(grey - kAfterGrey) < 20;
    stale += old;
    fresh += now;
    if (first_camera < 0 && (old || now)) first_camera = static_cast<int>(grey);
  }
  SCOPED_TRACE("grey of the pictures sent from the resume on:" + after.str());
  EXPECT_EQ(stale, 0) << "pictures filmed before or during the pause sent after it";
  EXPECT_NEAR(first_camera, kAfterGrey, 20) << "the first camera picture sent after the resume";
  EXPECT_GE(fresh, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, CameraPauseTest,
    ::testing::Values(CameraPauseCase{CameraPause::kStopStart, 500, "StopStartHalfSecond"},
                      CameraPauseCase{CameraPause::kStopStart, 3000, "StopStartThreeSeconds"},
                      CameraPauseCase{CameraPause::kInterruption, 500, "InterruptionHalfSecond"},
                      CameraPauseCase{CameraPause::kInterruption, 3000, "InterruptionThreeSeconds"},
                      CameraPauseCase{CameraPause::kMute, 500, "MuteHalfSecond"},
                      CameraPauseCase{CameraPause::kMute, 3000, "MuteThreeSeconds"},
                      CameraPauseCase{CameraPause::kBackground, 500, "BackgroundHalfSecond"},
                      CameraPauseCase{CameraPause::kBackground, 3000, "BackgroundThreeSeconds"},
                      CameraPauseCase{CameraPause::kStopStart, 500, "DelayingStopStartHalfSecond",
                                      CameraEncoder::kSoftwareWithDelay},
                      CameraPauseCase{CameraPause::kStopStart, 3000, "DelayingStopStartThreeSeconds",
                                      CameraEncoder::kSoftwareWithDelay},
                      CameraPauseCase{CameraPause::kInterruption, 500, "DelayingInterruptionHalfSecond",
                                      CameraEncoder::kSoftwareWithDelay},
                      CameraPauseCase{CameraPause::kInterruption, 3000, "DelayingInterruptionThreeSeconds",
                                      CameraEncoder::kSoftwareWithDelay},
                      CameraPauseCase{CameraPause::kMute, 3000, "DelayingMuteThreeSeconds",
                                      CameraEncoder::kSoftwareWithDelay},
                      CameraPauseCase{CameraPause::kBackground, 3000, "DelayingBackgroundThreeSeconds",
                                      CameraEncoder::kSoftwareWithDelay},
                      CameraPauseCase{CameraPause::kStopStart, 3000, "HardwareStopStartThreeSeconds",
                                      CameraEncoder::kHardware},
                      CameraPauseCase{CameraPause::kInterruption, 3000, "HardwareInterruptionThreeSeconds",
                                      CameraEncoder::kHardware},
                      CameraPauseCase{CameraPause::kMute, 3000, "HardwareMuteThreeSeconds", CameraEncoder::kHardware},
                      CameraPauseCase{CameraPause::kBackground, 3000, "HardwareBackgroundThreeSeconds",
                                      CameraEncoder::kHardware}),
    [](const ::testing::TestParamInfo<CameraPauseCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zvmorvik
