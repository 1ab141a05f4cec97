// The cross-process notice center: names scoped by the app's bundle id,
// callbacks on the main queue, one registration per name, the relay's
// splitting of full names.
#include "pipeline/zvc_darwin_notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/darwin_notify.h"
#include "platform/dispatch_queue.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

using kivo::platform::ZVDarwinNotifyCenter;

// Fixture that gives a test its own folder for the notify center and puts the bundle id and
// extension flag back to the plain app's values. The reset matters because
// ExtensionScopesNamesByContainingApp changes both, and they are settings of the process, not of
// the fixture.
class DarwinNotificationCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVDarwinNotifyCenter::SetFolder(dir_.path() + "/notify");
    kivo::platform::SetBundleIdentifier("com.kivo.noticetest");
    kivo::platform::SetAppExtension(false, "");
  }
  void TearDown() override { ZVDarwinNotifyCenter::SetFolder(""); }

  // Built before SetUp and destroyed after TearDown, so the folder outlives the center's use of
  // it.
  kivo::test::TempDir dir_;
};

// Log of what the observers were told. An entry is the tag given to callback() plus the name
// received, such as "a:Ping", so a test can tell which callback ran as well as which name arrived.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> names;
  std::atomic<int> offMain{0};
  auto callback(const std::string& tag) {
    return [this, tag](const std::string& name) {
      if (!kivo::platform::IsMainThread()) offMain.fetch_add(1);
      std::lock_guard<std::mutex> lock(mutex);
      names.push_back(tag + ":" + name);
    };
  }
  // Returns a copy made under the lock, so a test can poll and compare while callbacks are still
  // appending.
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return names;
  }
};

TEST_F(DarwinNotificationCenterTest, PostedNameReachesObserverOfAnotherCenterOnMainQueue) {
  auto observing = ZVCDarwinNotificationCenter::create();
  auto posting = ZVCDarwinNotificationCenter::create();
  Calls calls;
  observing->addObserverWithName(std::string("Ping"), calls.callback("a"));
  // The system registration uses the bundle id, an underscore and the name, while the callback
  // below receives the short "Ping" again.
  EXPECT_EQ(ZVDarwinNotifyCenter::Shared().RegistrationCount("com.kivo.noticetest_Ping"), 1u);

  posting->postNotificationName("Ping");
  // Delivery is asynchronous, so the test polls for up to 20 seconds; the assertion ends the test
  // before the comparisons if nothing arrives.
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return !calls.snapshot().empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(calls.snapshot(), std::vector<std::string>{"a:Ping"});
  EXPECT_EQ(calls.offMain.load(), 0);
}

TEST_F(DarwinNotificationCenterTest, SecondObserverReplacesCallbackWithoutSecondRegistration) {
  auto center = ZVCDarwinNotificationCenter::create();
  Calls calls;
  center->addObserverWithName(std::string("Tick"), calls.callback("first"));
  // Same name, new callback: the center must swap the callback and leave the single system
  // registration alone.
  center->addObserverWithName(std::string("Tick"), calls.callback("second"));
  EXPECT_EQ(ZVDarwinNotifyCenter::Shared().RegistrationCount("com.kivo.noticetest_Tick"), 1u);

  center->postNotificationName("Tick");
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return !calls.snapshot().empty(); }, std::chrono::seconds(20)));
  // A later notice proves no second delivery is pending for the first post.
  center->postNotificationName("Tick");
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return calls.snapshot().size() >= 2; }, std::chrono::seconds(20)));
  // Two posts must give exactly two entries. A callback kept from the first call would show up as
  // "first:Tick", and a doubled registration as extra entries.
  EXPECT_EQ(calls.snapshot(), (std::vector<std::string>{"second:Tick", "second:Tick"}));
}

TEST_F(DarwinNotificationCenterTest, RemovingAnUnobservedNameStillUnregistersIt) {
  auto center = ZVCDarwinNotificationCenter::create();
  // Registered with the system without an observer in the center.
  center->registerForNotificationsWithName("Lone");
  EXPECT_EQ(ZVDarwinNotifyCenter::Shared().RegistrationCount("com.kivo.noticetest_Lone"), 1u);
  // Removal must reach the system even though the center holds no observer for the name; otherwise
  // the count would stay at 1.
  center->removeObserverWithName(std::string("Lone"));
  EXPECT_EQ(ZVDarwinNotifyCenter::Shared().RegistrationCount("com.kivo.noticetest_Lone"), 0u);
  // A missing name changes nothing.
  center->addObserverWithName(std::nullopt, [](const std::string&) {});
  EXPECT_EQ(ZVDarwinNotifyCenter::Shared().RegistrationCount(), 0u);
}

TEST_F(DarwinNotificationCenterTest, RelaySplitsFullNameAtUnderscores) {
  struct Case {
    std::string fullName;
    std::optional<std::string> relayed;
  };
  // The relayed text is the piece after the first underscore, up to the next one or the end. A
  // name without an underscore relays nothing at all, which differs from the trailing underscore
  // case, where an empty name is still relayed.
  const Case cases[] = {
      {"NoUnderscore", std::nullopt},
      {"com.kivo.app_Started", "Started"},
      // A bundle id with an underscore: the text between the first and the
      // second underscore.
      {"com_kivo_Started", "kivo"},
      {"com.kivo.app_", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    const void* sender = nullptr;
    // Only the address counts: it is handed in as the observer and must come out as the
    // notification's sender.
    const int marker = 0;
    auto token = kivo::platform::NotificationCenter::Default().AddObserver(
        ZVCDarwinNotificationCenter::kRelayNotification, [&](const kivo::platform::Notification& n) {
          // at() throws on a missing key and any_cast on another type, so this also demands a
          // std::string under "name".
          seen.push_back(std::any_cast<std::string>(n.user_info.at("name")));
          sender = n.sender;
        });
    ZVCDarwinNotificationCenter::ZVCDarwinNotificationCenterNotificationCallback(c.fullName, &marker);
    // Removed before the assertions, because a failing ASSERT leaves the test at once and the
    // shared center would keep a lambda that refers to dead locals. No wait is needed: the relay
    // delivers before it returns.
    kivo::platform::NotificationCenter::Default().RemoveObserver(token);
    if (c.relayed) {
      ASSERT_EQ(seen.size(), 1u) << c.fullName;
      EXPECT_EQ(seen[0], *c.relayed) << c.fullName;
      EXPECT_EQ(sender, &marker);
    } else {
      EXPECT_TRUE(seen.empty()) << c.fullName;
    }
  }
}

TEST_F(DarwinNotificationCenterTest, ExtensionScopesNamesByContainingApp) {
  auto app = ZVCDarwinNotificationCenter::create();
  EXPECT_EQ(app->mainBundleID(), "com.kivo.noticetest");
  // From here the process plays the extension, whose own id has the extra ".upload". Scoping by
  // the containing app's id gives both sides the same full names, without which neither would hear
  // the other.
  kivo::platform::SetBundleIdentifier("com.kivo.noticetest.upload");
  kivo::platform::SetAppExtension(true, "com.kivo.noticetest");
  auto extension = ZVCDarwinNotificationCenter::create();
  EXPECT_EQ(extension->mainBundleID(), "com.kivo.noticetest");
  EXPECT_EQ(extension->fullName("ZVBroadcastExtensionStarted"), "com.kivo.noticetest_ZVBroadcastExtensionStarted");
}

TEST_F(DarwinNotificationCenterTest, HandleNotificationIgnoresNonStringNames) {
  auto center = ZVCDarwinNotificationCenter::create();
  Calls calls;
  center->addObserverWithName(std::string("Ping"), calls.callback("a"));
  kivo::platform::Notification bad;
  // An int where a string is expected must be dropped without throwing.
  bad.user_info["name"] = 42;
  center->handleNotification(bad);
  kivo::platform::Notification good;
  good.user_info["name"] = std::string("Ping");
  center->handleNotification(good);
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return !calls.snapshot().empty(); }, std::chrono::seconds(20)));
  // The good notice was handled after the bad one, so a single entry shows that the bad one added
  // nothing.
  EXPECT_EQ(calls.snapshot(), std::vector<std::string>{"a:Ping"});
}

}  // namespace
}  // namespace zvmorvik
