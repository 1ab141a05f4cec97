// The room object's lifecycle details: the dashboard's date formatter, the
// app moving to the background and back, and custom capture stopped when the
// object is torn down or released.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/kivo_cloud_impl.h"
#include "api/kivo_room_core.h"
#include "api/zv_date_formatter.h"
#include "base/event/zvc_event_msg.h"
#include "base/event/zvc_event_recorder.h"
#include "base/status/zvc_status_module.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "platform/app_activation.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "platform/notification_center.h"
#include "support/log_lines.h"
#include "support/test_support.h"
#include "telemetry/key_point_report.h"

namespace kivo::api {
namespace {

// Pins the local time zone for the test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(DateFormatter, FormatsPatternsInTheLocalTimeZone) {
  ScopedTimeZone utc("UTC");
  // 2026-12-14 13:05:09 UTC, and midnight of that day.
  constexpr int64_t kAfternoon = 1797253509;
  constexpr int64_t kMidnight = 1797206400;
  struct Case {
    const char* pattern;
    int64_t time;
    const char* expected;
  };
  const Case cases[] = {
      {"hh:mm:ss", kAfternoon, "01:05:09"},  // twelve-hour clock
      {"HH:mm:ss", kAfternoon, "13:05:09"},
      {"hh:mm:ss", kMidnight, "12:00:00"},
      {"yyyy-MM-dd", kAfternoon, "2026-12-14"},
      {"100% at hh", kAfternoon, "100% at 01"},  // other characters as they stand
      {"", kAfternoon, ""},
  };
  for (const Case& c : cases) {
    ZVDateFormatter formatter(c.pattern);
    EXPECT_EQ(c.expected, formatter.stringFromDate(c.time)) << c.pattern;
  }
}

TEST(DateFormatter, FollowsTheLocalTimeZone) {
  ScopedTimeZone tokyo("JST-9");
  EXPECT_EQ("10:05:09", ZVDateFormatter("hh:mm:ss").stringFromDate(1797253509));
}

// ---- lifecycle of the main room object ----

constexpr const char* kLocalStatusId = "18446744073709551615";

class StateEvents : public zvmorvik::ZVIEventRecorderDelegate {
 public:
  void onEventMsg(zvmorvik::ZVCEventMsg msg) override {
    if (msg.event_id() != 2001) return;
    std::lock_guard<std::mutex> lock(mutex_);
    params_.push_back(msg.uint32_param1());
  }
  std::vector<uint32_t> Params() {
    std::lock_guard<std::mutex> lock(mutex_);
    return params_;
  }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> params_;
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetDataRoot(dir_.path());
    oldFactory_ = KIVORoomCore::SetFactory(
        [](zvmorvik::KivoTerminalType, uint32_t) { return std::make_shared<KIVORoomCore>(nullptr); });
    zvmorvik::ZVCKeyPointReportModule::getInstance()->clearForTesting();
    zvmorvik::ZVCEventRecorder::getInstance()->addEventListener(kLocalStatusId, events_);
    cloud_ = KIVOCloudImpl::initInternal();
  }
  void TearDown() override {
    if (cloud_) cloud_->destroyClean();
    settle();
    if (cloud_) {
      auto released = cloud_->_queue;  // the object is destroyed on its queue
      cloud_.reset();
      released->Sync([] {}).wait();
    }
    KIVORoomCore::SetFactory(oldFactory_);
  }
  void settle() {
    if (cloud_) cloud_->_queue->Sync([] {}).wait();
  }
  void onQueue(std::function<void()> f) { cloud_->_queue->Sync(std::move(f)).wait(); }
  static void post(const char* name) { platform::NotificationCenter::Default().Post(name); }
  // The app-state values of the basic-info records, in order.
  static std::vector<int64_t> basicInfo() {
    std::vector<int64_t> values;
    for (const auto& call : zvmorvik::ZVCKeyPointReportModule::getInstance()->callsForTesting()) {
      if (call.kind == zvmorvik::ZVCKeyPointReportModule::Call::kBasicInfo && call.id == 50001) {
        values.push_back(call.value);
      }
    }
    return values;
  }
  bool captureInBackground() { return (cloud_->_capture->videoPauseFlag() & 2) != 0; }

  test::TempDir dir_;
  KIVORoomCore::Factory oldFactory_;
  std::shared_ptr<StateEvents> events_ = std::make_shared<StateEvents>();
  std::shared_ptr<KIVOCloudImpl> cloud_;
};

TEST_F(LifecycleTest, InitMakesTheDashboardDateFormatter) {
  ASSERT_TRUE(cloud_->_dashboardDateFormatter);
  EXPECT_EQ("hh:mm:ss", cloud_->_dashboardDateFormatter->dateFormat());
}

// A host may start its microphone before entering: the main controller
// encodes in the room's codec (Opus) from the moment the object is made.
TEST_F(LifecycleTest, InitChoosesTheRoomCodecBeforeAnyEnter) {
  settle();
  EXPECT_EQ(11, cloud_->_capture->audioFormat());
}

TEST_F(LifecycleTest, BackgroundAndForegroundReachTheCaptureOnlyInARoom) {
  onQueue([&] { cloud_->_roomState = 2; });
  post(zvmorvik::ZVCAppDidEnterBackground);
  EXPECT_TRUE(captureInBackground());
  EXPECT_EQ(1, cloud_->_selfIDStatusModule->getIntValue(11004));
  post(zvmorvik::ZVCAppWillEnterForeground);
  EXPECT_FALSE(captureInBackground());
  EXPECT_EQ(0, cloud_->_selfIDStatusModule->getIntValue(11004));

  // Outside a room the records are still written, the capture not told.
  onQueue([&] { cloud_->_roomState = 0; });
  post(zvmorvik::ZVCAppDidEnterBackground);
  EXPECT_FALSE(captureInBackground());
  EXPECT_EQ(1, cloud_->_selfIDStatusModule->getIntValue(11004));
  EXPECT_EQ((std::vector<uint32_t>{1, 0, 1}), events_->Params());
  EXPECT_EQ((std::vector<int64_t>{1, 0, 1}), basicInfo());
}

TEST_F(LifecycleTest, ATornDownObjectNoLongerObservesTheApp) {
  cloud_->destroyClean();
  settle();
  post(zvmorvik::ZVCAppDidEnterBackground);
  EXPECT_TRUE(events_->Params().empty());
  EXPECT_TRUE(basicInfo().empty());
}

TEST_F(LifecycleTest, TearDownStopsCustomCaptureOnlyWhenItIsOn) {
  for (bool custom : {false, true}) {
    onQueue([&] {
      cloud_->_enableCustomVideoCapture = custom;
      cloud_->_capture->startVideoCapture();
    });
    auto capture = cloud_->_capture;
    cloud_->destroyClean();
    settle();
    EXPECT_EQ(!custom, capture->hasCapture()) << custom;
    capture->stopVideoCapture();
    cloud_ = KIVOCloudImpl::initInternal();
  }
}

TEST_F(LifecycleTest, ReleaseStopsCustomCapture) {
  auto capture = cloud_->_capture;
  capture->setEnableCustomAudioCapture(true);
  capture->createCustomAudioBuffer();
  onQueue([&] { capture->startVideoCapture(); });
  std::weak_ptr<KIVOCloudImpl> weak = cloud_;
  char deallocLine[96];
  std::snprintf(deallocLine, sizeof(deallocLine), "KIVOEngine dealloc self:%p", static_cast<void*>(cloud_.get()));
  test::ScopedLogLines log;
  cloud_.reset();  // the last reference but for steps still queued
  // The count reaches zero before the destructor runs, and the destructor
  // runs on whichever queue let go last: an expired pointer says nothing
  // about its progress. Its last line says it is done; the test must not go
  // on (nor the process end) while it still tears the capture down.
  ASSERT_TRUE(test::WaitUntil([&] { return log.Count(deallocLine) == 1; }));
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(capture->hasCapture());
  EXPECT_EQ(0u, capture->customAudioBufferOffset());
  // The camera still runs for the pipeline, which outlives the room object:
  // stop it here, so no frame holds the pipeline on the camera's thread, nor
  // reaches the GL queue, while the process ends.
  capture->stopVideoCapture();
}

}  // namespace
}  // namespace kivo::api
