// The device manager: camera questions and commands to the local stream
// controller, audio commands to the audio engine, host calls on the
// caller's thread, and commands dropped with the manager.
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/zv_device_manager.h"
#include "audio/engine/audio_engine.h"
#include "base/event/zvc_event_recorder.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "platform/dispatch_queue.h"
#include "telemetry/online_log.h"
#include "video/capture/zvc_camera_capturer.h"

namespace kivo::api {
namespace {

using platform::DispatchQueue;

// Stores each host call together with the thread it came on, at the same index. Booleans are
// written as 1 or 0, so switching to the back camera reads "switch:0".
class HostDelegate : public ZVDeviceManagerDelegate {
 public:
  void onSwitchCamera(bool front) override { add("switch:" + std::to_string(front)); }
  void onEnableCameraAutoFocus(bool enable) override { add("focus:" + std::to_string(enable)); }
  void onSetSystemVolumeType(int64_t type) override { add("volume:" + std::to_string(type)); }
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;

 private:
  void add(std::string call) {
    calls.push_back(std::move(call));
    threads.push_back(std::this_thread::get_id());
  }
};

// Listens to the event recorder and keeps only the first parameter of event 3004, the one the
// route test compares with the values it set. The lock covers both writing and copying the list.
class RouteEvents : public zvmorvik::ZVIEventRecorderDelegate {
 public:
  void onEventMsg(zvmorvik::ZVCEventMsg msg) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (msg.event_id() == 3004) routes.push_back(msg.uint32_param1());
  }
  std::vector<uint32_t> Routes() {
    std::lock_guard<std::mutex> lock(mutex);
    return routes;
  }
  std::mutex mutex;
  std::vector<uint32_t> routes;
};

class DeviceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first queue runs the commands and the second is the delegate queue. The collaborators
    // are set afterwards, before any command is issued.
    manager_ = std::make_shared<ZVDeviceManager>(queue_, DispatchQueue::Create("TestDelegateQueue"));
    manager_->setCapture(capture_);
    manager_->setAudioEngine(zvmorvik::audio::AudioEngine::GetInstance());
    manager_->setDelegate(host_);
  }
  // Order matters: commands run on the engine queue and may hand work to the camera queue, so the
  // engine queue is drained first. Waiting the other way round could miss camera work queued by
  // the last command.
  void settle() {
    queue_->Sync([] {}).wait();
    capture_->cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {});
  }

  // These members are initialized before SetUp runs, so the queue, the capture and the host exist
  // when the manager is built and wired.
  KIVODispatchQueuePtr queue_ = DispatchQueue::Create("TestEngineQueue");
  std::shared_ptr<zvmorvik::ZVCCaptureAndEnc> capture_ = zvmorvik::ZVCCaptureAndEnc::initWithStreamType(2);
  std::shared_ptr<HostDelegate> host_ = std::make_shared<HostDelegate>();
  std::shared_ptr<ZVDeviceManager> manager_;
};

TEST_F(DeviceManagerTest, CameraCommandsReachTheController) {
  // Auto focus is a switch between two modes: on means face detection without touch focus, off
  // means the reverse. Both flags are checked each way so that neither is left behind.
  EXPECT_EQ(0, manager_->enableCameraAutoFocus(true));
  settle();
  EXPECT_TRUE(capture_->enableFaceDetect());
  EXPECT_FALSE(capture_->enableTouchFocus());
  EXPECT_EQ(0, manager_->enableCameraAutoFocus(false));
  settle();
  EXPECT_FALSE(capture_->enableFaceDetect());
  EXPECT_TRUE(capture_->enableTouchFocus());

  // Every command answers 0, though the camera is not running.
  capture_->cameraCapturer().clearCallsForTesting();
  EXPECT_EQ(0, manager_->setCameraZoomRatio(2.5));
  EXPECT_EQ(0, manager_->setCameraFocusPosition(KIVOPoint{0.25, 0.75}));
  EXPECT_EQ(0, manager_->enableCameraTorch(true));
  EXPECT_EQ(0, manager_->switchCamera(false));
  EXPECT_FALSE(manager_->isFrontCamera());  // switched on the caller's thread
  settle();
  const auto calls = capture_->cameraCapturer().callsForTesting();
  // Looks for each call anywhere in the list, so the order and any further camera calls do not
  // matter.
  for (const char* expected : {"setZoomScale(2.5)", "setFocusPosition(0.25,0.75)", "setFlashEnable(1)", "setFront(0)"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), expected), calls.end()) << expected;
  }

  // Queries are the camera's answers: no zoom before the camera runs; the
  // virtual back camera has a torch.
  EXPECT_FALSE(manager_->isCameraZoomSupported());
  EXPECT_EQ(1.0, manager_->getCameraZoomMaxRatio());
  EXPECT_FALSE(manager_->isAutoFocusEnabled());
  EXPECT_TRUE(manager_->isCameraTorchSupported());

  // The host hears on the caller's thread.
  EXPECT_EQ((std::vector<std::string>{"focus:1", "focus:0", "switch:0"}), host_->calls);
  for (auto id : host_->threads) EXPECT_EQ(std::this_thread::get_id(), id);
}

TEST_F(DeviceManagerTest, AudioRouteAndVolumeTypeGoToTheEngineAndTheOnlineLog) {
  // The online log is shared by the whole process, so lines left by earlier tests have to go
  // before this one compares the full list.
  morvik::monitor::ClearOnlineLogForTesting();
  auto events = std::make_shared<RouteEvents>();
  zvmorvik::ZVCEventRecorder::getInstance()->addEventListener("18446744073709551615", events);
  // Routes 0 and 2 are both logged as speakerphone and 1 as earpiece, while the engine receives
  // the number unchanged. The event list and the log lines below check the two sides separately.
  EXPECT_EQ(0, manager_->setAudioRoute(0));
  EXPECT_EQ(0, manager_->setAudioRoute(2));
  EXPECT_EQ(0, manager_->setAudioRoute(1));
  EXPECT_EQ(0, manager_->setSystemVolumeType(2));
  settle();
  // Taken off before the route is restored at the end, so that last change is not recorded.
  zvmorvik::ZVCEventRecorder::getInstance()->removeEventListener("18446744073709551615", events);
  EXPECT_EQ((std::vector<uint32_t>{0, 2, 1}), events->Routes());  // raw values reach the engine

  std::vector<std::string> lines;
  for (const auto& line : morvik::monitor::OnlineLogLinesForTesting()) {
    // Keeps only this manager's lines and cuts each at " self:", because what follows differs from
    // run to run.
    if (line.extra == "kivo_api | device_manager") lines.push_back(line.message.substr(0, line.message.find(" self:")));
  }
  EXPECT_EQ((std::vector<std::string>{"setAudioRoute: speakerphone", "setAudioRoute: speakerphone",
                                      "setAudioRoute: earpiece",
                                      "setSystemVolumeType type:2,  auto(0),media(1),VOIP(2)"}),
            lines);
  // The three route changes do not reach the host; only the volume type does.
  EXPECT_EQ((std::vector<std::string>{"volume:2"}), host_->calls);
  // The engine is a singleton, so route 1 would otherwise carry over into later tests.
  zvmorvik::audio::AudioEngine::GetInstance()->SetAudioRoute(0);
}

TEST_F(DeviceManagerTest, ACommandStillQueuedWhenTheManagerGoesIsDropped) {
  std::promise<void> release;
  // A shared future can be copied, which lets the queued lambda hold its own handle to the gate.
  std::shared_future<void> gate = release.get_future().share();
  queue_->Async([gate] { gate.wait(); });
  capture_->cameraCapturer().clearCallsForTesting();
  // The queue is blocked by the gate, so this command is accepted with 0 but cannot run yet.
  EXPECT_EQ(0, manager_->setCameraZoomRatio(3.5));
  // The fixture's pointer is released while the command still waits. The gate opens only
  // afterwards, and it must open before settle(), which would otherwise wait forever on the
  // blocked queue.
  manager_.reset();
  release.set_value();
  settle();
  for (const auto& call : capture_->cameraCapturer().callsForTesting()) EXPECT_NE("setZoomScale(3.5)", call);

  // Without a queue a command runs at once.
  auto inline_manager = std::make_shared<ZVDeviceManager>(nullptr, nullptr);
  inline_manager->setCapture(capture_);
  // No settle() follows, because with a null queue the flags must already have changed when the
  // call returns.
  inline_manager->enableCameraAutoFocus(true);
  EXPECT_TRUE(capture_->enableFaceDetect());
  EXPECT_FALSE(capture_->enableTouchFocus());
}

}  // namespace
}  // namespace kivo::api
