/*
 * Exercises the virtual camera through the capture classes an app would use: devices, inputs,
 * sessions and outputs. Most camera tests start a session through the shared fixture, whose output
 * delivers on a dispatch queue to a sink that copies each picture, and the test thread then waits
 * on the sink or polls counters. The camera's settings are static and shared by the whole process,
 * so they are reset around tests that change them. Timing checks wait for a condition under a long
 * deadline and allow for a picture already in flight, so a slow machine should not fail them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <unistd.h>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/camera/capture_device.h"
#include "platform/camera/capture_session.h"
#include "platform/camera/virtual_camera.h"
#include "platform/dispatch_queue.h"
#include "platform/notification_center.h"

namespace kivo::platform {
namespace {

// Only a failing wait uses the full time; a passing one returns as soon as its condition holds.
constexpr auto kDeadline = std::chrono::seconds(20);

// Collects the pictures a video output delivers; `hold` keeps the first call
// busy until Release().
class PictureSink : public AVCaptureVideoDataOutputSampleBufferDelegate {
 public:
  struct Picture {
    int width = 0, height = 0;
    OSType format = 0;
    int64_t ptsNs = 0;
    std::vector<uint8_t> y, uv;  // tightly packed
  };

  // Runs on the delegate queue. The pixels are copied before the mutex is taken, so the test
  // thread is not kept waiting during the copy.
  void captureOutput(AVCaptureOutput*, const CMSampleBufferRef& sample, AVCaptureConnection*) override {
    Picture p;
    CVPixelBufferRef buf = CMSampleBufferGetImageBuffer(sample);
    p.width = CVPixelBufferGetWidth(buf);
    p.height = CVPixelBufferGetHeight(buf);
    p.format = CVPixelBufferGetPixelFormatType(buf);
    const CMTime t = CMSampleBufferGetPresentationTimeStamp(sample);
    p.ptsNs = static_cast<int64_t>(CMTimeGetSeconds(t) * 1e9);
    for (int r = 0; r < p.height; ++r) {
      // Rows are stepped by the plane's stride, which may be larger than the width, and only width
      // bytes are kept. That is why tests can index y as row * width + column.
      const uint8_t* row = CVPixelBufferGetBaseAddressOfPlane(buf, 0) + r * CVPixelBufferGetBytesPerRowOfPlane(buf, 0);
      p.y.insert(p.y.end(), row, row + p.width);
    }
    // The chroma plane has half the rows, but each is still width bytes long, because it holds
    // width / 2 pairs of U and V.
    for (int r = 0; r < p.height / 2; ++r) {
      const uint8_t* row = CVPixelBufferGetBaseAddressOfPlane(buf, 1) + r * CVPixelBufferGetBytesPerRowOfPlane(buf, 1);
      p.uv.insert(p.uv.end(), row, row + p.width);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    pictures_.push_back(std::move(p));
    ++calls_;
    cv_.notify_all();
    // The picture is stored and counted before blocking, so a held call already shows in calls()
    // and WaitFor(). Waiting gives up the mutex, which lets the test thread use the other methods
    // meanwhile.
    cv_.wait(lock, [&] { return !hold_; });
  }

  // Counts the pictures not yet taken, so after Take() the count starts again from zero. The total
  // in calls() is not affected by Take().
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kDeadline, [&] { return pictures_.size() >= n; });
  }
  std::vector<Picture> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(pictures_, {});
  }
  // Call this before the session starts if the very first delivery has to block.
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Picture> pictures_;
  bool hold_ = false;
  int calls_ = 0;
};

// The predicate runs at least once and then about every 5 ms, so it may have side effects such as
// draining the sink. A predicate that blocks can carry the wait past the deadline, since time is
// checked only between calls.
template <class Pred>
bool WaitUntil(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool SetFps(const std::shared_ptr<AVCaptureDevice>& device, int fps) {
  if (!device->lockForConfiguration(nullptr)) return false;
  // Equal minimum and maximum durations pin the rate: 15 fps sets both to 1/15 s. The result is
  // kept in a variable so that the device is unlocked on failure too.
  const bool ok = device->setActiveVideoMinFrameDuration(CMTimeMake(1, fps)) &&
                  device->setActiveVideoMaxFrameDuration(CMTimeMake(1, fps));
  device->unlockForConfiguration();
  return ok;
}

class VirtualCameraTest : public ::testing::Test {
 protected:
  void SetUp() override { VirtualCamera::Reset(); }
  // The session stops before the queue it delivers to, and the static camera state is cleared last
  // for the next test.
  void TearDown() override {
    if (session_) session_->stopRunning();
    queue_->Stop();
    VirtualCamera::Reset();
  }

  // A running session on `position` with a video output delivering to sink_.
  std::shared_ptr<AVCaptureDevice> Start(AVCaptureDevicePosition position, int fps,
                                         const std::string& preset = AVCaptureSessionPreset640x480) {
    auto device = AVCaptureDevice::defaultDeviceWithPosition(position);
    // EXPECT is used here because the ASSERT macros return without a value, which does not compile
    // in a function that returns a device.
    EXPECT_TRUE(device);
    EXPECT_TRUE(SetFps(device, fps));
    session_ = AVCaptureSession::Create();
    // Input, preset and output are set inside one begin/commit pair, and the session starts only
    // once the setup is committed.
    session_->beginConfiguration();
    auto input = AVCaptureDeviceInput::deviceInputWithDevice(device, nullptr);
    EXPECT_TRUE(session_->canAddInput(input));
    session_->addInput(input);
    EXPECT_TRUE(session_->setSessionPreset(preset));
    output_ = std::make_shared<AVCaptureVideoDataOutput>();
    EXPECT_TRUE(output_->setPixelFormat(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange));
    output_->setSampleBufferDelegate(sink_, queue_);
    session_->addOutput(output_);
    session_->commitConfiguration();
    session_->startRunning();
    return device;
  }

  // GoogleTest builds a new fixture for each test, so a stopped queue or a held sink does not
  // carry over.
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::Create("cam.delegate");
  std::shared_ptr<PictureSink> sink_ = std::make_shared<PictureSink>();
  std::shared_ptr<AVCaptureSession> session_;
  std::shared_ptr<AVCaptureVideoDataOutput> output_;
};

TEST(VirtualCameraSize, RefusesEmptyOddAndOversizedPictures) {
  struct Case {
    int w, h;
    bool ok;
  } cases[] = {{640, 480, true},  {3840, 2160, true}, {2160, 3840, true}, {0, 480, false},
               {640, 0, false},   {641, 480, false},  {640, 481, false},  {3842, 2160, false},
               {3840, 2162, false}, {-2, 2, false}};
  for (const auto& c : cases) EXPECT_EQ(VirtualCameraSizeValid(c.w, c.h), c.ok) << c.w << "x" << c.h;
  EXPECT_FALSE(VirtualCamera::SetPatternSize(641, 480));
  EXPECT_FALSE(MakeNv12FileSource("/nonexistent", 7, 8));
}

TEST_F(VirtualCameraTest, DeliversMovingFullRangeNv12AtTheDeviceRate) {
  Start(AVCaptureDevicePositionFront, 15);
  // Sixteen pictures give at least fifteen gaps, about one second of capture at 15 fps.
  ASSERT_TRUE(sink_->WaitFor(16));
  auto pics = sink_->Take();
  std::vector<int64_t> gaps;
  for (size_t i = 0; i < pics.size(); ++i) {
    EXPECT_EQ(pics[i].format, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    EXPECT_EQ(pics[i].width, 640);
    EXPECT_EQ(pics[i].height, 480);
    if (i > 0) gaps.push_back(pics[i].ptsNs - pics[i - 1].ptsNs);
  }
  // The producer runs on a 1/15 s grid: the typical spacing is 66.7 ms even
  // when a busy machine delays single pictures.
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  const double medianMs = gaps[gaps.size() / 2] / 1e6;
  EXPECT_GT(medianMs, 50.0);
  EXPECT_LT(medianMs, 90.0);
  // The pattern moves: consecutive pictures differ, and the bright square is
  // somewhere in each.
  EXPECT_NE(pics[0].y, pics[1].y);
  // The brightest luma is exactly 235, not 255, although the format is full range.
  EXPECT_EQ(*std::max_element(pics[0].y.begin(), pics[0].y.end()), 235);
}

TEST_F(VirtualCameraTest, DropsPicturesWhileTheDelegateCallIsBusy) {
  // Must come before Start(), otherwise the first call could return before the hold is set.
  sink_->Hold();
  Start(AVCaptureDevicePositionBack, 30);
  // Three drops with a single call show that late pictures are discarded while the delegate is
  // busy. At 30 fps this takes about a tenth of a second.
  ASSERT_TRUE(WaitUntil([&] { return sink_->calls() == 1 && output_->droppedCount() >= 3; }));
  EXPECT_EQ(sink_->calls(), 1);  // nothing queued behind the busy call
  sink_->Release();
  // The held picture was stored before it blocked and counts as the first, so two further
  // deliveries are needed.
  ASSERT_TRUE(sink_->WaitFor(3));
  EXPECT_TRUE(output_->alwaysDiscardsLateVideoFrames());
}

TEST_F(VirtualCameraTest, AnOutputDroppedWhileADeliveryIsQueuedIsNeverCalled) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // Blocks the delegate queue before the session starts, so the first delivery is queued but
  // cannot run until the gate opens.
  queue_->Async([opened] { opened.wait(); });
  Start(AVCaptureDevicePositionBack, 30);
  // One picture waits behind the gate, the next ones are dropped as late.
  ASSERT_TRUE(WaitUntil([&] { return output_->droppedCount() >= 1; }));
  // The output is detached and the fixture's reference released while the delivery is still
  // queued. Opening the gate earlier would let that delivery reach the sink.
  session_->stopRunning();
  session_->removeOutput(output_);
  output_.reset();
  gate.set_value();
  // This empty block is queued behind the delivery, so once it has finished the delivery has had
  // its turn and a count of zero is conclusive.
  queue_->Sync([] {}).wait();
  EXPECT_EQ(sink_->calls(), 0);
}

TEST_F(VirtualCameraTest, PresetAndSourceResolutionSetThePictureSize) {
  Start(AVCaptureDevicePositionBack, 30, AVCaptureSessionPresetHigh);
  ASSERT_TRUE(sink_->WaitFor(1));
  EXPECT_EQ(sink_->Take()[0].width, 1920);
  // The size changes while the session runs. Pictures of the old size may still arrive, so the
  // predicate looks at the newest one and keeps draining until it is 320x240.
  ASSERT_TRUE(VirtualCamera::SetPatternSize(320, 240));
  ASSERT_TRUE(WaitUntil([&] {
    auto p = sink_->Take();
    return !p.empty() && p.back().width == 320 && p.back().height == 240;
  }));
  EXPECT_FALSE(session_->setSessionPreset("AVCaptureSessionPreset352x288"));
}

// The process id goes in front of the name, as in 4242cam.y4m, so test programs running at the
// same time do not share files.
std::string TempPath(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::to_string(getpid()) + name)).string();
}

TEST_F(VirtualCameraTest, ReplaysY4mAndRawNv12FilesInALoop) {
  const int w = 64, h = 48;
  const std::string y4m = TempPath("cam.y4m");
  {
    FILE* f = fopen(y4m.c_str(), "wb");
    ASSERT_TRUE(f);
    fprintf(f, "YUV4MPEG2 W%d H%d F15:1 Ip A1:1 C420jpeg\n", w, h);
    for (int k = 0; k < 2; ++k) {
      fprintf(f, "FRAME\n");
      // Planar layout for 64x48: 3072 luma bytes of 50 or 150, then 768 of U and 768 of V. Each
      // resize fills only the bytes it adds, so the earlier planes keep their values.
      std::vector<uint8_t> pic(w * h, static_cast<uint8_t>(50 + 100 * k));
      pic.resize(w * h + w * h / 4, 90);       // U
      pic.resize(w * h * 3 / 2, 170);          // V
      fwrite(pic.data(), 1, pic.size(), f);
    }
    fclose(f);
  }
  ASSERT_TRUE(VirtualCamera::UseY4mFile(y4m));
  Start(AVCaptureDevicePositionBack, 30);
  // Every picture is one of the file's two (the file loops; a picture the
  // output finds late is discarded, as a camera does on a busy machine, so
  // the two need not strictly alternate), with the planar chroma
  // interleaved, until both have come.
  std::set<int> seen;
  ASSERT_TRUE(WaitUntil([&] {
    sink_->WaitFor(1);
    for (const auto& pic : sink_->Take()) {
      EXPECT_EQ(pic.width, w);
      // The sample positions below assume the file's picture size, so a picture of another width
      // is reported and skipped.
      if (pic.width != w) continue;
      const int luma = pic.y[w * h / 2];
      EXPECT_TRUE(luma == 50 || luma == 150) << luma;
      EXPECT_EQ(pic.y[0], luma);
      // U comes first in each chroma pair, so the file's separate planes of 90 and 170 must arrive
      // as 90, 170.
      EXPECT_EQ(pic.uv[0], 90);
      EXPECT_EQ(pic.uv[1], 170);
      seen.insert(luma);
    }
    return seen.size() == 2;
  }));
  session_->stopRunning();

  const std::string nv12 = TempPath("cam.nv12");
  {
    FILE* f = fopen(nv12.c_str(), "wb");
    std::vector<uint8_t> pic(w * h, 77);
    // NV12 chroma is already interleaved: even offsets hold U (30) and odd ones V (200).
    for (int i = 0; i < w * h / 2; ++i) pic.push_back(i % 2 ? 200 : 30);
    fwrite(pic.data(), 1, pic.size(), f);
    fclose(f);
  }
  ASSERT_TRUE(VirtualCamera::UseNv12File(nv12, w, h));
  // The file holds 4608 bytes, while one 640x480 picture needs 460800. The refused call must also
  // leave the source set just before in place, since the pictures checked below come from it.
  EXPECT_FALSE(VirtualCamera::UseNv12File(nv12, 640, 480));  // no whole picture
  // Discards Y4M pictures left from the first half, so that WaitFor(2) counts only those made
  // after the restart.
  sink_->Take();
  session_->startRunning();
  ASSERT_TRUE(sink_->WaitFor(2));
  auto raw = sink_->Take();
  // The file contains a single picture, so a correct second one shows that the replay starts over.
  EXPECT_EQ(raw[1].y[5], 77);
  EXPECT_EQ(raw[1].uv[0], 30);
  EXPECT_EQ(raw[1].uv[1], 200);
  std::remove(y4m.c_str());
  std::remove(nv12.c_str());
}

TEST(VirtualCameraFiles, RefusesOtherChromaLayoutsAndBadHeaders) {
  const std::string path = TempPath("bad.y4m");
  // In turn: a chroma layout other than 4:2:0, an odd width, an empty size and a wrong signature.
  for (const char* header : {"YUV4MPEG2 W64 H48 C444\n", "YUV4MPEG2 W63 H48\n", "YUV4MPEG2 W0 H0\n", "RIFF"}) {
    FILE* f = fopen(path.c_str(), "wb");
    fputs(header, f);
    fclose(f);
    EXPECT_FALSE(MakeY4mSource(path)) << header;
  }
  std::remove(path.c_str());
  EXPECT_FALSE(MakeY4mSource("/nonexistent.y4m"));
}

TEST_F(VirtualCameraTest, InterruptionStopsPicturesUntilItEnds) {
  std::mutex m;
  std::vector<std::string> seen;
  // The empty name subscribes to every notification. The center is shared by the process, so the
  // sender check keeps only this test's session.
  auto token = NotificationCenter::Default().AddObserver("", [&](const Notification& n) {
    if (n.sender != session_.get()) return;
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(n.name);
    if (n.name == AVCaptureSessionRuntimeErrorNotification) {
      EXPECT_EQ(std::any_cast<std::string>(n.user_info.at("AVCaptureSessionErrorKey")), "media services reset");
    }
  });
  Start(AVCaptureDevicePositionFront, 30);
  ASSERT_TRUE(sink_->WaitFor(1));
  VirtualCamera::BeginInterruption(2);
  EXPECT_TRUE(session_->isInterrupted());
  const uint64_t made = session_->VirtualPictureCount();
  // Posted during the interruption on purpose: the final comparison expects the error between the
  // interrupted and ended notifications.
  VirtualCamera::PostRuntimeError("media services reset");
  // While interrupted nothing is made (one picture begun just before the
  // interruption may still complete). Absence needs an interval to look at.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(session_->VirtualPictureCount(), made + 1);
  VirtualCamera::EndInterruption();
  EXPECT_FALSE(session_->isInterrupted());
  // Needs at least three more pictures than before. One may be the picture that was in flight, so
  // at least two were made after the interruption ended.
  ASSERT_TRUE(WaitUntil([&] { return session_->VirtualPictureCount() > made + 2; }));
  // The observer refers to m and seen by reference, so it has to be removed before they go out of
  // scope.
  NotificationCenter::Default().RemoveObserver(token);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(seen, (std::vector<std::string>{AVCaptureSessionWasInterruptedNotification,
                                            AVCaptureSessionRuntimeErrorNotification,
                                            AVCaptureSessionInterruptionEndedNotification}));
}

TEST_F(VirtualCameraTest, StallLeavesAGapThenPicturesResume) {
  Start(AVCaptureDevicePositionBack, 30);
  ASSERT_TRUE(sink_->WaitFor(1));
  auto nowNs = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  // The stall starts somewhere between these two readings (a loaded
  // machine may hold this thread between them): nothing is made from just
  // after the later one until 600 ms after the earlier one.
  const int64_t beforeStallNs = nowNs();
  VirtualCamera::Stall(600);
  const int64_t afterStallNs = nowNs();
  // The second condition covers a thread held up so long that the 600 ms have already passed.
  EXPECT_TRUE(VirtualCamera::IsStalled() || nowNs() >= beforeStallNs + 600000000);
  ASSERT_TRUE(WaitUntil([] { return !VirtualCamera::IsStalled(); }));
  ASSERT_TRUE(WaitUntil([&] {
    sink_->WaitFor(1);
    auto p = sink_->Take();
    for (const auto& pic : p) {
      // Nothing is made inside the stall (a picture made just before it may
      // still be in flight).
      EXPECT_FALSE(pic.ptsNs > afterStallNs + 50000000 && pic.ptsNs < beforeStallNs + 590000000) << pic.ptsNs;
    }
    return !p.empty() && p.back().ptsNs >= beforeStallNs + 600000000;
  }));
}

class FaceSink : public AVCaptureMetadataOutputObjectsDelegate {
 public:
  void captureOutput(AVCaptureOutput*, const std::vector<AVMetadataObject>& objects, AVCaptureConnection*) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Each call replaces the previous list, so got holds only the latest report.
    got = objects;
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<AVMetadataObject> got;
};

TEST_F(VirtualCameraTest, MetadataOutputReportsInjectedFaces) {
  Start(AVCaptureDevicePositionFront, 30);
  auto meta = std::make_shared<AVCaptureMetadataOutput>();
  ASSERT_TRUE(session_->canAddOutput(meta));
  session_->addOutput(meta);
  EXPECT_FALSE(meta->setMetadataObjectTypes({"barcode"}));
  ASSERT_TRUE(meta->setMetadataObjectTypes({AVMetadataObjectTypeFace}));
  auto faces = std::make_shared<FaceSink>();
  meta->setMetadataObjectsDelegate(faces, queue_);
  VirtualCamera::InjectFaces({CGRectMake(0.25, 0.5, 0.2, 0.1)});
  std::unique_lock<std::mutex> lock(faces->mutex);
  // The predicate also covers a report that came before the wait began, and it ignores empty
  // lists. The lock stays held for the checks below, so a later report cannot replace the list
  // while it is read.
  ASSERT_TRUE(faces->cv.wait_for(lock, kDeadline, [&] { return !faces->got.empty(); }));
  EXPECT_EQ(faces->got[0].type, AVMetadataObjectTypeFace);
  EXPECT_DOUBLE_EQ(faces->got[0].bounds.origin.x, 0.25);
  EXPECT_DOUBLE_EQ(faces->got[0].bounds.size.height, 0.1);
}

TEST(VirtualCameraAuthorization, AskPathAnswersOnTheMainQueueAndKeepsTheAnswer) {
  VirtualCamera::Reset();
  struct Case {
    AVAuthorizationStatus status;
    bool prompt;
    bool granted;
    AVAuthorizationStatus after;
  } cases[] = {
      {AVAuthorizationStatusNotDetermined, false, false, AVAuthorizationStatusDenied},
      {AVAuthorizationStatusNotDetermined, true, true, AVAuthorizationStatusAuthorized},
      {AVAuthorizationStatusRestricted, true, false, AVAuthorizationStatusRestricted},
      {AVAuthorizationStatusDenied, true, false, AVAuthorizationStatusDenied},
      {AVAuthorizationStatusAuthorized, false, true, AVAuthorizationStatusAuthorized},
  };
  for (const auto& c : cases) {
    VirtualCamera::SetAuthorizationStatus(c.status);
    VirtualCamera::SetPromptAnswer(c.prompt);
    std::promise<std::pair<bool, bool>> answer;
    AVCaptureDevice::requestAccessForMediaType([&](bool granted) { answer.set_value({granted, IsMainThread()}); });
    auto f = answer.get_future();
    // This thread blocks while the answer is delivered, so the main queue must be served without
    // its help.
    ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
    const auto [granted, onMain] = f.get();
    EXPECT_EQ(granted, c.granted) << c.status;
    EXPECT_TRUE(onMain);
    EXPECT_EQ(AVCaptureDevice::authorizationStatusForMediaType(), c.after);
  }
  // 7 is not a valid status and must be ignored, which leaves Authorized from the last case.
  VirtualCamera::SetAuthorizationStatus(static_cast<AVAuthorizationStatus>(7));
  EXPECT_EQ(VirtualCamera::AuthorizationStatus(), AVAuthorizationStatusAuthorized);
  VirtualCamera::Reset();
}

TEST(VirtualCameraDevice, ControlsNeedTheLockAndStayInRange) {
  VirtualCamera::Reset();
  auto back = AVCaptureDevice::defaultDeviceWithPosition(AVCaptureDevicePositionBack);
  auto front = AVCaptureDevice::defaultDeviceWithPosition(AVCaptureDevicePositionFront);
  ASSERT_TRUE(back && front);
  EXPECT_TRUE(back->hasTorch());
  EXPECT_FALSE(front->hasTorch());
  EXPECT_FALSE(back->setTorchMode(AVCaptureTorchModeOn));  // not locked
  ASSERT_TRUE(back->lockForConfiguration(nullptr));
  EXPECT_TRUE(back->setTorchMode(AVCaptureTorchModeOn));
  EXPECT_EQ(back->torchMode(), AVCaptureTorchModeOn);
  EXPECT_FALSE(back->setVideoZoomFactor(0.5));
  EXPECT_FALSE(back->setVideoZoomFactor(17));
  // The upper limit is inclusive: 16 is accepted and 17 refused, and the active format reports the
  // same maximum.
  EXPECT_TRUE(back->setVideoZoomFactor(16));
  EXPECT_DOUBLE_EQ(back->activeFormat().videoMaxZoomFactor, 16.0);
  EXPECT_FALSE(back->setExposureTargetBias(8.5f));
  EXPECT_TRUE(back->setExposureTargetBias(-8.0f));
  EXPECT_FALSE(back->setActiveVideoMinFrameDuration(CMTimeMake(1, 60)));
  EXPECT_TRUE(back->setFocusPointOfInterest({0.2, 0.7}));
  EXPECT_TRUE(back->setFocusMode(AVCaptureModeAuto));
  EXPECT_DOUBLE_EQ(back->focusPointOfInterest().y, 0.7);
  back->unlockForConfiguration();
  // The front camera is locked here too, so these refusals come from its own limits: no torch, no
  // focus point and a narrower exposure range than the back camera, which took -8.
  ASSERT_TRUE(front->lockForConfiguration(nullptr));
  EXPECT_FALSE(front->setTorchMode(AVCaptureTorchModeOn));
  EXPECT_FALSE(front->setFocusPointOfInterest({0.2, 0.7}));
  EXPECT_FALSE(front->setExposureTargetBias(-5.0f));
  front->unlockForConfiguration();

  VirtualCamera::SetConfigurationLockRefused(true);
  std::string error;
  EXPECT_FALSE(back->lockForConfiguration(&error));
  EXPECT_FALSE(error.empty());
  VirtualCamera::SetInputFailure(true);
  EXPECT_FALSE(AVCaptureDeviceInput::deviceInputWithDevice(front, &error));
  // The reset must clear the injected input failure, or the next line would still fail. A null
  // device is refused even then.
  VirtualCamera::Reset();
  EXPECT_TRUE(AVCaptureDeviceInput::deviceInputWithDevice(front, &error));
  EXPECT_FALSE(AVCaptureDeviceInput::deviceInputWithDevice(nullptr, &error));
}

}  // namespace
}  // namespace kivo::platform
