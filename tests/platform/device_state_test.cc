/*
 * Checks the process-wide orientation and screen-size setters: each returns whether it took the
 * value, and a refused value leaves the stored one as it was. That state outlives a test, so each
 * test ends by putting back a known value. A status bar change also travels through the
 * notification center to an observer that runs on the main queue.
 */
#include "platform/device_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/dispatch_queue.h"
#include "platform/notification_center.h"

namespace kivo::platform {
namespace {

TEST(DeviceState, OrientationsKeepValidValuesAndRefuseOthers) {
  struct Case {
    int64_t value;
    bool device_ok;
    bool interface_ok;
  } cases[] = {{0, true, true}, {1, true, true}, {4, true, true}, {5, true, false},
               {6, true, false}, {7, false, false}, {-1, false, false}};
  for (const auto& c : cases) {
    // Both start each round at 1, so a refused value must read back as 1: 5 is kept as the device
    // orientation but leaves the status bar at 1.
    SetDeviceOrientation(1);
    SetStatusBarOrientation(1);
    EXPECT_EQ(SetDeviceOrientation(c.value), c.device_ok) << c.value;
    EXPECT_EQ(CurrentDeviceOrientation(), c.device_ok ? c.value : 1) << c.value;
    EXPECT_EQ(SetStatusBarOrientation(c.value), c.interface_ok) << c.value;
    EXPECT_EQ(StatusBarOrientation(), c.interface_ok ? c.value : 1) << c.value;
  }
  SetDeviceOrientation(1);
  SetStatusBarOrientation(1);
}

TEST(DeviceState, StatusBarChangeIsAnnouncedOnTheMainQueueOnce) {
  SetStatusBarOrientation(1);
  DispatchQueue::Main().Sync([] {}).wait();  // drain an earlier announcement
  std::atomic<int> calls{0};
  std::promise<bool> onMain;
  auto token = NotificationCenter::Default().AddObserver(kApplicationDidChangeStatusBarOrientationNotification,
                                                         [&](const Notification&) {
                                                           // Only the first call may set the promise, since a
                                                           // second set_value would throw; later calls are
                                                           // still counted.
                                                           if (calls.fetch_add(1) == 0) onMain.set_value(IsMainThread());
                                                         });
  ASSERT_TRUE(SetStatusBarOrientation(3));
  ASSERT_TRUE(SetStatusBarOrientation(3));  // unchanged: no second notice
  auto f = onMain.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  // The queue is serial, so a second notice, had one been posted, would be counted before this
  // returns.
  DispatchQueue::Main().Sync([] {}).wait();
  EXPECT_EQ(calls.load(), 1);
  NotificationCenter::Default().RemoveObserver(token);
  SetStatusBarOrientation(1);
}

TEST(DeviceState, MainScreenBoundsRefuseEmptySizes) {
  const CGRect before = MainScreenBounds();
  EXPECT_FALSE(SetMainScreenBounds(CGRectMake(0, 0, 0, 800)));
  EXPECT_FALSE(SetMainScreenBounds(CGRectMake(0, 0, 375, -1)));
  EXPECT_EQ(MainScreenBounds(), before);
  ASSERT_TRUE(SetMainScreenBounds(CGRectMake(0, 0, 375, 667)));
  EXPECT_EQ(MainScreenBounds(), CGRectMake(0, 0, 375, 667));
  SetMainScreenBounds(before);
}

}  // namespace
}  // namespace kivo::platform
