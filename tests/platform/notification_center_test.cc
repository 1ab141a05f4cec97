// The in-process notification center: delivery by name, order, payloads,
// removal, weakly held observers and re-entrant observers.
#include "platform/notification_center.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kivo::platform {
namespace {

// Pins the calling order for one post: the observer that pushes "all:" also hears "a" and runs in
// its registration place, between "first" and "second", not before or after the named ones. The
// observer for "b" stays silent.
TEST(NotificationCenter, DeliversByNameInRegistrationOrderWithPayload) {
  NotificationCenter center;
  std::vector<std::string> calls;
  center.AddObserver("a", [&](const Notification& n) {
    calls.push_back("first:" + n.name + ":" + std::any_cast<std::string>(n.user_info.at("k")));
  });
  center.AddObserver("b", [&](const Notification& n) { calls.push_back("other:" + n.name); });
  center.AddObserver("", [&](const Notification& n) { calls.push_back("all:" + n.name); });
  center.AddObserver("a", [&](const Notification& n) {
    calls.push_back("second:" + std::to_string(std::any_cast<int>(n.user_info.at("n"))));
  });
  int sender = 0;
  center.AddObserver("a", [&](const Notification& n) { calls.push_back(n.sender == &sender ? "sender" : "?"); });
  // The payload holds values of different types, so each observer must any_cast to the exact type
  // posted. The literal 5 is stored as int, which is why the second observer casts to int.
  center.Post("a", {{"k", std::string("v")}, {"n", 5}}, &sender);
  EXPECT_EQ(calls, (std::vector<std::string>{"first:a:v", "all:a", "second:5", "sender"}));
}

TEST(NotificationCenter, RemovedObserverIsNotCalledEvenMidPost) {
  NotificationCenter center;
  std::vector<int> calls;
  // Captured by reference and assigned only after the first observer exists. The lambda reads it
  // during Post, when it already holds the real token.
  NotificationCenter::Token second = 0;
  const NotificationCenter::Token first = center.AddObserver("x", [&](const Notification&) {
    calls.push_back(1);
    center.RemoveObserver(second);  // removes a later observer of this post
  });
  second = center.AddObserver("x", [&](const Notification&) { calls.push_back(2); });
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, first);
  center.Post("x");
  // The second observer was registered when the post began, so Post has to check that an observer
  // is still registered right before calling it.
  EXPECT_EQ(calls, std::vector<int>{1});
  center.RemoveObserver(first);
  center.RemoveObserver(first);  // unknown tokens are ignored
  center.Post("x");
  EXPECT_EQ(calls, std::vector<int>{1});
  EXPECT_EQ(center.ObserverCount(), 0u);
  // An empty callback is refused with token 0, the value that no successful registration returns.
  EXPECT_EQ(center.AddObserver("x", NotificationCenter::Observer()), 0u);
}

TEST(NotificationCenter, WeakObserverDiesWithItsOwner) {
  NotificationCenter center;
  auto owner = std::make_shared<int>(1);
  int calls = 0;
  center.AddObserver("x", owner, [&](const Notification&) { ++calls; });
  center.Post("x");
  EXPECT_EQ(calls, 1);
  // This drops the only strong reference. If the center kept the owner alive, the next post would
  // raise calls to 2.
  owner.reset();
  center.Post("x");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(center.ObserverCount(), 0u);
  std::shared_ptr<int> gone;
  EXPECT_EQ(center.AddObserver("x", gone, [&](const Notification&) { ++calls; }), 0u);
}

// The first observer registers and posts from inside its own callback, so the center cannot hold a
// non-recursive lock while calling observers. The nested post also sees the observer added just
// before it, hence "late" at the end.
TEST(NotificationCenter, ObserversMayPostAndAddWithoutDeadlock) {
  NotificationCenter center;
  std::vector<std::string> calls;
  center.AddObserver("outer", [&](const Notification&) {
    calls.push_back("outer");
    center.AddObserver("inner", [&](const Notification&) { calls.push_back("late"); });
    center.Post("inner");
  });
  center.AddObserver("inner", [&](const Notification&) { calls.push_back("inner"); });
  center.Post("outer");
  EXPECT_EQ(calls, (std::vector<std::string>{"outer", "inner", "late"}));
}

TEST(NotificationCenter, CalledOnThePostingThread) {
  NotificationCenter center;
  std::thread::id seen;
  center.AddObserver("x", [&](const Notification&) { seen = std::this_thread::get_id(); });
  std::thread::id poster;
  std::thread t([&] {
    poster = std::this_thread::get_id();
    center.Post("x");
  });
  // The join orders the writes to seen and poster before the comparison, so neither needs a lock.
  t.join();
  EXPECT_EQ(seen, poster);
}

TEST(NotificationCenter, ConcurrentPostsAndRemovals) {
  NotificationCenter center;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto owner = std::make_shared<int>(i);
        const auto token = center.AddObserver("stress", [&](const Notification&) { calls++; });
        center.AddObserver("stress", owner, [&](const Notification&) { calls++; });
        center.Post("stress");
        center.RemoveObserver(token);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each post reaches at least the two observers its own thread just added, giving 4 * 500 * 2 =
  // 4000 calls. Observers of other threads registered at that moment only add to this, so the
  // check is a lower bound.
  EXPECT_GE(calls.load(), 4 * 500 * 2);
  // Owners expire after their iteration's post, and no post follows the very last one, so the
  // count must leave out expired observers by itself.
  EXPECT_EQ(center.ObserverCount(), 0u);
}

}  // namespace
}  // namespace kivo::platform
