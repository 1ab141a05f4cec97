// Shared pieces of the camera capturer tests: an event log, a frame sink, a
// synthetic camera picture and a fixture that puts the virtual camera and
// the device state back to their defaults around each test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status/zvc_status.h"
#include "platform/camera/virtual_camera.h"
#include "platform/device_state.h"
#include "platform/media/core_media.h"
#include "platform/media/core_video.h"
#include "video/capture/zvc_camera_capturer.h"
#include "video/codec/zvi_notify_delegate.h"

namespace zvmorvik::camera_test {

// Upper bound for the waits below. They return as soon as their condition holds, so only a wait
// that fails takes the full 30 seconds and then returns false.
inline constexpr auto kDeadline = std::chrono::seconds(30);

// Records the capturer's events in order.
class EventLog : public ZVINotifyDelegate {
 public:
  // Pushes the id and its message under one lock, so entry i of `ids_` and entry i of `messages_`
  // belong to the same event.
  void onNotifyEvent(int32_t eventId, const json::Object& params) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.push_back(eventId);
    // The lookup runs on a copy because `params` is const; whatever operator[] does for an absent
    // key stays out of the caller's object.
    json::Object copy = params;
    messages_.push_back(copy["EVT_MSG"].ToString());
    cv_.notify_all();
  }
  // Returns a copy, so a test can walk it while further events arrive. A later call to messages()
  // takes the lock anew and may already hold more entries.
  std::vector<int32_t> ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  size_t count(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(ids_.begin(), ids_.end(), id));
  }
  // Waits until `id` was seen `n` times.
  bool waitFor(int32_t id, size_t n = 1) {
    // The count covers the whole log, including events from before the call. To wait for a second
    // occurrence pass n = 2; with n = 1 an earlier event ends the wait at once.
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kDeadline,
                        [&] { return static_cast<size_t>(std::count(ids_.begin(), ids_.end(), id)) >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int32_t> ids_;
  std::vector<std::string> messages_;
};

// Keeps the frames and the first raw-picture calls the capturer hands over.
class FrameSink : public ZVICameraCapturerDelegate {
 public:
  // Bounds the raw samples held. Later calls are dropped without a trace, so raws() cannot be used
  // to count deliveries beyond five.
  static constexpr size_t kKeptRaws = 5;
  struct Raw {
    kivo::platform::CMSampleBufferRef sample;
    bool front = false;
    int64_t timestamp = 0;
  };
  void onCameraCaptureFrame(const std::shared_ptr<ZVSVFrame>& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(frame);
    cv_.notify_all();
  }
  void onCameraCaptureFrameFrontCamera(const kivo::platform::CMSampleBufferRef& sample, bool front,
                                       int64_t timestamp) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (raws_.size() < kKeptRaws) raws_.push_back({sample, front, timestamp});  // keeps the pictures alive
  }
  std::vector<std::shared_ptr<ZVSVFrame>> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<Raw> raws() {
    std::lock_guard<std::mutex> lock(mutex_);
    return raws_;
  }
  // `n` is the total number of frames since the sink was made, not the number of new ones.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kDeadline, [&] { return frames_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<ZVSVFrame>> frames_;
  std::vector<Raw> raws_;
};

// An NV12 ('420f') picture with a presentation time of value / timescale s.
inline kivo::platform::CMSampleBufferRef MakeSample(int width, int height, int64_t ptsValue = 0,
                                                    int32_t timescale = 1000) {
  using namespace kivo::platform;
  CVPixelBufferAttributes attrs;
  attrs.width = width;
  attrs.height = height;
  attrs.pixelFormat = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
  CVPixelBufferRef pixels;
  // Each failing step returns null, so a caller has to check the sample before relying on it.
  if (CVPixelBufferCreate(attrs, &pixels) != kCVReturnSuccess) return nullptr;
  CMVideoFormatDescriptionRef format;
  if (CMVideoFormatDescriptionCreateForImageBuffer(pixels, &format) != 0) return nullptr;
  // The fields are duration, presentation time and decode time. With ptsValue 500 and timescale
  // 1000 the picture is stamped 0.5 s; the duration stays 1/15 s whatever the stamp, and there is
  // no decode time.
  CMSampleTimingInfo timing{CMTimeMake(1, 15), CMTimeMake(ptsValue, timescale), kCMTimeInvalid};
  CMSampleBufferRef sample;
  if (CMSampleBufferCreateForImageBuffer(pixels, true, format, &timing, &sample) != 0) return nullptr;
  return sample;
}

class CapturerTest : public ::testing::Test {
 protected:
  // The platform is reset before the capturer is constructed, so the capturer never starts from
  // the orientation or camera state of an earlier test.
  void SetUp() override {
    ResetPlatform();
    capturer = std::make_shared<ZVCCameraCapturer>();
    capturer->setID(id);
    capturer->setStreamType(2);
    capturer->setNotifyDelegate(events);
  }
  // The capturer is stopped and released before the reset, so this fixture's reference is gone by
  // the time the camera and device state change under it.
  void TearDown() override {
    capturer->stop();
    capturer.reset();
    ResetPlatform();
  }
  // Static and free of capturer state, which lets it run both before the capturer exists and after
  // it is gone.
  static void ResetPlatform() {
    kivo::platform::VirtualCamera::Reset();
    kivo::platform::SetDeviceOrientation(1);
    kivo::platform::SetStatusBarOrientation(1);
    kivo::platform::SetMainScreenBounds(kivo::platform::CGRectMake(0, 0, 1080, 1920));
  }
  // Runs everything posted to the camera queue so far.
  void flush() { capturer->runZVCSynchronouslyOnCameraProcessingQueue([] {}); }
  // Hands `sample` to the capturer as the platform would.
  void deliver(const kivo::platform::CMSampleBufferRef& sample) {
    // Needs a capturer that already has an output and a connection. The ASSERT leaves only this
    // helper, so the calling test goes on after a failure unless it checks for one itself.
    auto output = capturer->videoOutput();
    auto connection = capturer->videoConnection();
    ASSERT_TRUE(output && connection);
    capturer->captureOutput(output.get(), sample, connection.get());
  }
  // The id and the 2 must match what SetUp gives to setID and setStreamType, as they select the
  // status entry to read.
  double fps() { return ZVCStatus::doubleValueForID(id, ZVCCameraCapturer::kStatusCaptureFps, 2); }

  const std::string id = "camera-capturer-test";
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<ZVCCameraCapturer> capturer;
};

}  // namespace zvmorvik::camera_test
