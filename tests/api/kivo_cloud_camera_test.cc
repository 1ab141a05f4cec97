// The room object's camera-side operations: beauty calls reaching the
// manager and the running preprocessor, camera controls through the device
// manager, the watermark's image check, and snapshots of local and remote
// pictures with their completions on the right queue.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/kivo_beauty_manager.h"
#include "api/kivo_cloud_test_fixture.h"
#include "api/kivo_view.h"
#include "api/zv_beauty_manager.h"
#include "api/zv_device_manager.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "platform/camera/virtual_camera.h"
#include "video/capture/zvc_video_preprocessor_ex.h"

namespace kivo::api {
namespace {

using kivo::test::WaitUntil;
constexpr auto kDeadline = std::chrono::seconds(30);

class CloudCameraTest : public CloudTestFixture {
 protected:
  void SetUp() override {
    platform::VirtualCamera::Reset();
    CloudTestFixture::SetUp();
  }
  void TearDown() override {
    if (cloud_ && cloud_->_capture) cloud_->_capture->stopCameraCapture();
    CloudTestFixture::TearDown();
    platform::VirtualCamera::Reset();
  }
  std::shared_ptr<ZVBeautyManager> Beauty() {
    return std::dynamic_pointer_cast<ZVBeautyManager>(cloud_->getBeautyManager());
  }
  // A level of the running preprocessor's record, read on its GL queue
  // (after every change posted before).
  static float PreprocessorLevel(const std::shared_ptr<zvmorvik::ZVCVideoPreprocessorEx>& p,
                                 float (zvmorvik::ZVCBeautyParams::*get)() const) {
    float value = -1;
    p->runSynchronouslyOnVideoProcessingQueue([&] { value = ((*p->beautyParams()).*get)(); });
    return value;
  }
};

// What a snapshot completion saw: the image and whether it ran on the
// expected queue.
struct SnapshotResult {
  std::atomic<bool> done{false};
  std::atomic<bool> onQueue{false};
  std::atomic<int> width{-1};  // -1: no image
};

KIVOSnapshotCompletion Recording(const std::shared_ptr<SnapshotResult>& result, KIVODispatchQueuePtr queue) {
  return [result, queue](std::shared_ptr<KIVOImage> image) {
    result->onQueue = queue->IsCurrent();
    result->width = image ? image->width : -1;
    result->done = true;
  };
}

// A remote controller that answers a snapshot with a `width` x 1 picture
// from another thread, and records that it was asked.
class SnapshotRender : public LevelRender {
 public:
  explicit SnapshotRender(int width) : width_(width) {}
  bool snapshotFrom(uint32_t sourceType,
                    std::function<void(std::shared_ptr<zvmorvik::ZVCImage>)> completion) override {
    lastSource = static_cast<int64_t>(sourceType);
    ++asked;
    auto picture = std::make_shared<zvmorvik::ZVCImage>();
    picture->width = width_;
    picture->height = 1;
    picture->rgba.assign(static_cast<size_t>(width_) * 4, 255);
    worker_->Async([completion = std::move(completion), picture] { completion(picture); });
    return true;
  }
  std::atomic<int> asked{0};
  std::atomic<int64_t> lastSource{-1};

 private:
  const int width_;
  KIVODispatchQueuePtr worker_ = platform::DispatchQueue::Create("SnapshotWorker");
};

TEST_F(CloudCameraTest, OlderBeautyCallsReachTheManager) {
  auto beauty = Beauty();
  ASSERT_TRUE(beauty);
  // The levels' low 32 bits count.
  cloud_->setBeautyStyle(1, 5, (int64_t{1} << 32) | 3, 2);
  cloud_->setFilterConcentration(0.7f);
  cloud_->setMotionMute(true);
  cloud_->setGreenScreenFile(std::string("file:///tmp/green%20room.mp4"));
  struct Case {
    const char* name;
    void (KIVOCloudImpl::*set)(float);
    float (zvmorvik::ZVCBeautyParams::*get)() const;
  } cases[] = {
      {"eye scale", &KIVOCloudImpl::setEyeScaleLevel, &zvmorvik::ZVCBeautyParams::eyeScaleLevel},
      {"face scale is face slim", &KIVOCloudImpl::setFaceScaleLevel, &zvmorvik::ZVCBeautyParams::faceSlimLevel},
      {"face V", &KIVOCloudImpl::setFaceVLevel, &zvmorvik::ZVCBeautyParams::faceVLevel},
      {"chin", &KIVOCloudImpl::setChinLevel, &zvmorvik::ZVCBeautyParams::chinLevel},
      {"face short", &KIVOCloudImpl::setFaceShortLevel, &zvmorvik::ZVCBeautyParams::faceShortLevel},
      {"nose slim", &KIVOCloudImpl::setNoseSlimLevel, &zvmorvik::ZVCBeautyParams::noseSlimLevel},
  };
  float level = 1;
  for (const auto& c : cases) ((*cloud_).*c.set)(level++);
  settle();

  EXPECT_EQ(beauty->beautyStyle(), 1);
  const auto& params = beauty->beautyParams();
  EXPECT_FLOAT_EQ(params.beautyLevel(), 0.5f);
  EXPECT_FLOAT_EQ(params.whiteLevel(), 0.3f);
  EXPECT_FLOAT_EQ(params.ruddyLevel(), 0.2f);
  EXPECT_FLOAT_EQ(params.leftFilterStrength(), 0.7f);
  EXPECT_TRUE(params.motionMuted());
  EXPECT_EQ(params.greenScreenFile(), "/tmp/green room.mp4");
  EXPECT_EQ(Lines::Count("setGreenScreenFile file:file:///tmp/green%20room.mp4"), 1u);
  level = 1;
  for (const auto& c : cases) EXPECT_FLOAT_EQ((params.*c.get)(), level++ / 10) << c.name;
  // Only the face-shape calls go unlogged.
  EXPECT_EQ(Lines::Count("setFilterConcentration concentration:0.70"), 1u);
  EXPECT_EQ(Lines::Count("setMotionMute motionMute:1"), 1u);
  EXPECT_EQ(Lines::Count("setFaceScaleLevel"), 0u);
}

TEST_F(CloudCameraTest, BeautySetBeforeAndAfterTheCameraStartsReachesTheRunningPreprocessor) {
  auto& capture = *cloud_->_capture;
  // Made while the camera runs: the manager talks to its preprocessor.
  ASSERT_EQ(capture.startCameraCapture(), 0);
  auto first = capture.videoPreprocessor();
  ASSERT_TRUE(first);
  auto beauty = Beauty();
  ASSERT_TRUE(beauty);
  EXPECT_EQ(beauty->preprocessor().get(), static_cast<zvmorvik::ZVCBeautyParamSetter*>(first.get()));
  beauty->setBeautyLevel(7);
  EXPECT_FLOAT_EQ(PreprocessorLevel(first, &zvmorvik::ZVCBeautyParams::beautyLevel), 0.7f);

  // Set while no camera runs: the next preprocessor gets the whole record.
  capture.stopCameraCapture();
  first.reset();
  cloud_->getBeautyManager()->setBeautyLevel(5);
  cloud_->setFaceScaleLevel(4);
  settle();
  ASSERT_EQ(capture.startCameraCapture(), 0);
  auto second = capture.videoPreprocessor();
  ASSERT_TRUE(second);
  EXPECT_FLOAT_EQ(PreprocessorLevel(second, &zvmorvik::ZVCBeautyParams::beautyLevel), 0.5f);
  EXPECT_FLOAT_EQ(PreprocessorLevel(second, &zvmorvik::ZVCBeautyParams::faceSlimLevel), 0.4f);
  // And later changes through the room object follow at once.
  cloud_->setFaceScaleLevel(9);
  settle();
  EXPECT_FLOAT_EQ(PreprocessorLevel(second, &zvmorvik::ZVCBeautyParams::faceSlimLevel), 0.9f);
}

TEST_F(CloudCameraTest, CameraControlsGoThroughTheDeviceManager) {
  const bool front = cloud_->deviceManager()->isFrontCamera();
  cloud_->switchCamera();
  EXPECT_NE(cloud_->deviceManager()->isFrontCamera(), front);
  cloud_->switchCamera();
  EXPECT_EQ(cloud_->deviceManager()->isFrontCamera(), front);
  EXPECT_EQ(cloud_->_capture->enableFrontCamera(), front);

  EXPECT_TRUE(cloud_->enbaleTorch(true));
  EXPECT_TRUE(cloud_->enbaleTorch(false));
  EXPECT_EQ(cloud_->isCameraZoomSupported(), cloud_->_capture->isCameraZoomSupported());
  EXPECT_EQ(cloud_->isCameraTorchSupported(), cloud_->_capture->isCameraTorchSupported());
  EXPECT_EQ(cloud_->isCameraFocusPositionInPreviewSupported(),
            cloud_->_capture->isCameraFocusPositionInPreviewSupported());
}

TEST_F(CloudCameraTest, ImagesWhosePixelsDoNotFillTheirSizeAreRefused) {
  auto broken = std::make_shared<KIVOImage>();
  broken->width = 100;
  broken->height = 100;
  broken->rgba.resize(16);
  cloud_->setWatermark(broken, 0, KIVORect{0.1, 0.1, 0.2, 0});
  cloud_->setFilter(broken);
  settle();
  EXPECT_EQ(Lines::Count("invalid image 100x100 with 16 bytes"), 2u);
  // The sub stream's watermark is ignored: nothing is checked or posted.
  cloud_->setWatermark(broken, 2, KIVORect{});
  settle();
  EXPECT_EQ(Lines::Count("invalid image 100x100"), 2u);
  EXPECT_EQ(Lines::Count("addWatermark image:"), 2u);
}

TEST_F(CloudCameraTest, WatermarkAndLocalSnapshotShowTheMarkOnTheStreamPicture) {
  constexpr int kW = 640, kH = 360;
  // The camera films a flat grey picture (a raw NV12 file replayed).
  const std::string file = dir_.file("grey.nv12");
  {
    std::vector<uint8_t> picture(kW * kH, 100);
    picture.resize(kW * kH * 3 / 2, 128);
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(picture.data(), 1, picture.size(), f);
    std::fclose(f);
  }
  ASSERT_TRUE(platform::VirtualCamera::UseNv12File(file, kW, kH));
  auto& capture = *cloud_->_capture;
  capture.setEnableVideoHWAcceleration(false);
  capture.setVideoSize(kW, kH);
  capture.setFrontCamera(false);
  capture.setHomeOrientation(0);
  // A white mark a quarter of the width wide from the centre: (320, 180,
  // 160, 80) on 640 x 360.
  auto mark = std::make_shared<KIVOImage>();
  mark->width = 64;
  mark->height = 32;
  mark->rgba.assign(64 * 32 * 4, 255);
  cloud_->setWatermark(mark, 0, KIVORect{0.5, 0.5, 0.25, 0});
  settle();
  ASSERT_EQ(capture.startCameraCapture(), 0);

  // The stream picture: served by a frame on its way to the encoders, a
  // few frames in so the mark is surely drawn.
  std::shared_ptr<KIVOImage> got;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto result = std::make_shared<SnapshotResult>();
    std::mutex mutex;
    cloud_->snapshotVideo(std::nullopt, 0, 0, [&, result](std::shared_ptr<KIVOImage> image) {
      std::lock_guard<std::mutex> lock(mutex);
      result->onQueue = hostQueue_->IsCurrent();
      got = std::move(image);
      result->done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return result->done.load(); }, kDeadline));
    EXPECT_TRUE(result->onQueue.load());
  }
  ASSERT_TRUE(got);
  ASSERT_EQ(got->width, kW);
  ASSERT_EQ(got->height, kH);
  auto pixel = [&](int x, int y) { return got->rgba.data() + (static_cast<size_t>(y) * kW + x) * 4; };
  for (int x : {340, 400, 460}) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(pixel(x, 220)[c], 255, 12) << "inside the mark, x " << x;
  }
  for (int x : {40, 200, 600}) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(pixel(x, 60)[c], 91, 16) << "outside the mark, x " << x;
  }
}

TEST_F(CloudCameraTest, RemoteSnapshotsComeFromTheStreamTypesControllerOnTheDelegateQueue) {
  auto user = AddUser("carol", 11);
  auto main = std::make_shared<SnapshotRender>(4);
  auto sub = std::make_shared<SnapshotRender>(8);
  user->setRender(main);
  user->subRender = sub;
  struct Case {
    int64_t streamType;
    int width;  // of the controller asked
  } cases[] = {{0, 4}, {1, 8}, {2, 8}};
  for (const auto& c : cases) {
    auto result = std::make_shared<SnapshotResult>();
    cloud_->snapshotVideo(std::string("carol"), c.streamType, 5, Recording(result, hostQueue_));
    ASSERT_TRUE(WaitUntil([&] { return result->done.load(); }, kDeadline)) << c.streamType;
    EXPECT_TRUE(result->onQueue.load()) << c.streamType;
    EXPECT_EQ(result->width.load(), c.width) << c.streamType;
  }
  EXPECT_EQ(main->asked.load(), 1);
  EXPECT_EQ(sub->asked.load(), 2);
  EXPECT_EQ(sub->lastSource.load(), 5);
  // The shorter form takes what the view shows (source 1).
  auto result = std::make_shared<SnapshotResult>();
  cloud_->snapshotVideo(std::string("carol"), 0, Recording(result, hostQueue_));
  ASSERT_TRUE(WaitUntil([&] { return result->done.load(); }, kDeadline));
  EXPECT_EQ(main->lastSource.load(), 1);
}

TEST_F(CloudCameraTest, MissingUsersControllersAndScreensAnswerNull) {
  auto user = AddUser("dave", 12);  // no controllers yet
  AddUser("erin", 13);
  cloud_->_roomInfo->removeUserForId(std::string("erin"));  // left the room
  struct Case {
    std::optional<std::string> userId;
    int64_t streamType;
    bool onEngineQueue;
  } cases[] = {
      {std::string("dave"), 0, false},   // no controller
      {std::string("erin"), 0, false},   // left
      {std::string("nobody"), 1, false},  // never there
      {std::nullopt, 0, false},           // local preview, none set
      {std::string(), 2, true},           // the shared screen: null on the engine queue
  };
  for (const auto& c : cases) {
    auto result = std::make_shared<SnapshotResult>();
    auto queue = c.onEngineQueue ? cloud_->_queue : hostQueue_;
    cloud_->snapshotVideo(c.userId, c.streamType, 1, Recording(result, queue));
    ASSERT_TRUE(WaitUntil([&] { return result->done.load(); }, kDeadline)) << c.userId.value_or("(null)");
    EXPECT_TRUE(result->onQueue.load()) << c.userId.value_or("(null)");
    EXPECT_EQ(result->width.load(), -1) << c.userId.value_or("(null)");
  }
}

TEST_F(CloudCameraTest, NullCompletionAsksNoController) {
  auto user = AddUser("frank", 14);
  auto main = std::make_shared<SnapshotRender>(4);
  user->setRender(main);
  cloud_->snapshotVideo(std::string("frank"), 0, nullptr);
  cloud_->snapshotVideo(std::string("frank"), 0, 3, nullptr);
  settle();
  EXPECT_EQ(main->asked.load(), 0);
}

}  // namespace
}  // namespace kivo::api
