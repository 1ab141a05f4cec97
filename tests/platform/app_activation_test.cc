// The activation monitor driven through the application-state stand-in:
// one notification per change, the inactive check's logging and its
// catching up after a missed notification.
#include "platform/app_activation.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log/log_capture.h"
#include "platform/application.h"
#include "platform/dispatch_queue.h"
#include "platform/notification_center.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

using kivo::platform::ApplicationState;
using kivo::platform::DispatchQueue;
using kivo::platform::NotificationCenter;
using kivo::platform::SetApplicationState;
using kivo::test::WaitUntil;

// Drives the shared monitor through SetApplicationState and watches two outputs: the
// notifications, gathered in posted_ by observers, and the log lines, gathered by LogCapture. A
// test changes the state, calls Flush so that the main queue has handled the change, then checks
// TakePosted and LogCount. The monitor and the application state outlive each test, so TearDown
// puts the state and the check interval back.
class AppActivationTest : public kivo::test::LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    InstallHook();
    // An hour between checks leaves just the timer's immediate first firing within a test, so a
    // test can call onActivationCheck itself and know the total.
    ZVCAppActivationMonitor::setActivationCheckIntervalForTesting(3600 * 1000);
    ZVCAppActivationMonitor::start();
    // Lets the start-up work finish before the observers exist, so that nothing it posts lands in
    // posted_.
    Flush();
    for (const char* name : {ZVCAppDidEnterBackground, ZVCAppWillEnterForeground, ZVCAppWillResignActive,
                             ZVCAppDidBecomeActive}) {
      tokens_.push_back(NotificationCenter::Default().AddObserver(name, [this](const kivo::platform::Notification& n) {
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_EQ(n.sender, nullptr);
        EXPECT_TRUE(n.user_info.empty());
        posted_.push_back(n.name);
      }));
    }
  }
  void TearDown() override {
    // Returns to active and drains the queue while the observers are still registered. They
    // capture this fixture, so they must be removed before it is destroyed.
    SetApplicationState(ApplicationState::kActive);
    Flush();
    for (auto token : tokens_) NotificationCenter::Default().RemoveObserver(token);
    ZVCAppActivationMonitor::setActivationCheckIntervalForTesting(2000);
    LogCapture::TearDown();
  }

  // Runs everything the main queue holds now, and what that posts at once.
  static void Flush() {
    // Each pass waits behind the tasks queued so far, and what those post is caught by the next
    // pass. Delayed work is not waited for.
    for (int i = 0; i < 3; ++i) DispatchQueue::Main().Sync([] { return 0; }).get();
  }
  std::vector<std::string> TakePosted() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    // The swap empties the list, so each check sees just the notifications since the last one.
    out.swap(posted_);
    return out;
  }
  // Matches the whole message and counts from the start of the test; unlike TakePosted, it resets
  // nothing.
  int LogCount(const std::string& message) {
    int n = 0;
    for (const auto& h : hooks()) n += h.message == message ? 1 : 0;
    return n;
  }

  std::mutex mutex_;
  std::vector<std::string> posted_;
  std::vector<NotificationCenter::Token> tokens_;
};

TEST_F(AppActivationTest, StartsActiveInTheForeground) {
  EXPECT_TRUE(ZVCAppActivationMonitor::isAppActive());
  EXPECT_TRUE(ZVCAppActivationMonitor::isAppInForeground());
  EXPECT_FALSE(ZVCAppActivationMonitor::isAnySceneActive());
  EXPECT_FALSE(ZVCAppActivationMonitor::isAnySceneInForeground());
  EXPECT_TRUE(ZVCAppActivationMonitor::checkAppActiveState());
  EXPECT_EQ(ZVCAppActivationMonitor::sharedInstance(), ZVCAppActivationMonitor::sharedInstance());
  auto monitor = ZVCAppActivationMonitor::sharedInstance();
  // The timer is queried on the main queue, where the tests also run onActivationCheck.
  EXPECT_FALSE(DispatchQueue::Main().Sync([&] { return monitor->hasActivationCheckTimer(); }).get());
}

TEST_F(AppActivationTest, EachChangePostsExactlyOneNotification) {
  SetApplicationState(ApplicationState::kBackground);
  Flush();
  // Going from active to background crosses two boundaries and gives one notification for each, in
  // this order. The way back below gives the opposite pair, foreground first.
  EXPECT_EQ(TakePosted(), (std::vector<std::string>{"ZVCAppWillResignActive", "ZVCAppDidEnterBackground"}));
  EXPECT_FALSE(ZVCAppActivationMonitor::isAppActive());
  EXPECT_FALSE(ZVCAppActivationMonitor::isAppInForeground());
  EXPECT_EQ(LogCount("AppState: Inactive"), 1);
  EXPECT_EQ(LogCount("AppState: Background"), 1);

  SetApplicationState(ApplicationState::kBackground);  // no change
  Flush();
  EXPECT_TRUE(TakePosted().empty());

  SetApplicationState(ApplicationState::kActive);
  Flush();
  EXPECT_EQ(TakePosted(), (std::vector<std::string>{"ZVCAppWillEnterForeground", "ZVCAppDidBecomeActive"}));
  EXPECT_TRUE(ZVCAppActivationMonitor::isAppActive());
  EXPECT_TRUE(ZVCAppActivationMonitor::isAppInForeground());
  EXPECT_EQ(LogCount("AppState: Foreground"), 1);
  EXPECT_EQ(LogCount("AppState: Active"), 1);

  SetApplicationState(ApplicationState::kInactive);
  Flush();
  EXPECT_EQ(TakePosted(), std::vector<std::string>{"ZVCAppWillResignActive"});
  // Inactive still counts as foreground: just the active flag changes, so no background or
  // foreground notification goes with it.
  EXPECT_TRUE(ZVCAppActivationMonitor::isAppInForeground());
  SetApplicationState(ApplicationState::kActive);
  Flush();
  EXPECT_EQ(TakePosted(), std::vector<std::string>{"ZVCAppDidBecomeActive"});
}

TEST_F(AppActivationTest, InactiveChecksLogEveryTenthAndCatchUpOnce) {
  auto monitor = ZVCAppActivationMonitor::sharedInstance();
  SetApplicationState(ApplicationState::kInactive);
  Flush();  // includes the check timer's immediate first firing
  EXPECT_EQ(TakePosted(), std::vector<std::string>{"ZVCAppWillResignActive"});
  EXPECT_TRUE(DispatchQueue::Main().Sync([&] { return monitor->hasActivationCheckTimer(); }).get());
  // 29 more checks: 30 in all, a minute of 2 s checks.
  DispatchQueue::Main().Sync([&] {
    for (int i = 0; i < 29; ++i) monitor->onActivationCheck();
    return 0;
  }).get();
  // One immediate check plus 29 by hand makes 30, and one line in ten checks gives 3.
  EXPECT_EQ(LogCount("AppState: 1, sceneActive: 0"), 3);

  // The app became active but its notification was missed: the next check
  // catches up with one line and one notification, and the timer stops.
  SetApplicationState(ApplicationState::kActive, /*notify=*/false);
  Flush();
  EXPECT_TRUE(TakePosted().empty());
  DispatchQueue::Main().Sync([&] {
    monitor->onActivationCheck();
    // The second check finds the change already handled and must add neither a notification nor a
    // log line.
    monitor->onActivationCheck();
    return 0;
  }).get();
  EXPECT_EQ(TakePosted(), std::vector<std::string>{"ZVCAppDidBecomeActive"});
  EXPECT_EQ(LogCount("AppState: Active"), 1);
  // The app was inactive but not in the background, so catching up has no return to the foreground
  // to report.
  EXPECT_EQ(LogCount("AppState: Foreground"), 0);
  EXPECT_FALSE(DispatchQueue::Main().Sync([&] { return monitor->hasActivationCheckTimer(); }).get());
  EXPECT_TRUE(ZVCAppActivationMonitor::isAppActive());
}

TEST_F(AppActivationTest, CheckTimerRunsWhileInactive) {
  ZVCAppActivationMonitor::setActivationCheckIntervalForTesting(2);
  SetApplicationState(ApplicationState::kBackground);
  // At one line in ten checks, two lines need more than ten of them, so the timer must keep firing
  // by itself.
  ASSERT_TRUE(WaitUntil([&] { return LogCount("AppState: 2, sceneActive: 0") >= 2; }));
  SetApplicationState(ApplicationState::kActive, /*notify=*/false);
  ASSERT_TRUE(WaitUntil([&] { return ZVCAppActivationMonitor::isAppActive(); }));
  // The active flag may be seen before both notifications are delivered; the flush waits for them.
  Flush();
  EXPECT_EQ(TakePosted(), (std::vector<std::string>{"ZVCAppWillResignActive", "ZVCAppDidEnterBackground",
                                                    "ZVCAppWillEnterForeground", "ZVCAppDidBecomeActive"}));
  EXPECT_EQ(LogCount("AppState: Active"), 1);
  auto monitor = ZVCAppActivationMonitor::sharedInstance();
  EXPECT_FALSE(DispatchQueue::Main().Sync([&] { return monitor->hasActivationCheckTimer(); }).get());
}

}  // namespace
}  // namespace zvmorvik
