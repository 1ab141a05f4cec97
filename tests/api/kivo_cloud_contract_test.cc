// The room object's public contract: the interface, the host receivers'
// respondsTo and the publisher map.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_publish_map.h"

namespace kivo::api {
namespace {

// Checks three things a host or the engine relies on: one shared room object that lasts until it
// is destroyed, receivers that announce their callbacks through a bit set, and a map from numbers
// to weakly held publishers. The map tests control expiry by dropping the last strong reference,
// then look at what get and size report. The last test runs writers and readers on one map
// together and checks its final state after the threads have joined.
TEST(SharedInstance, IsOneObjectUntilDestroyed) {
  auto a = KIVOCloud::sharedInstance();
  auto b = KIVOCloud::sharedInstance();
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(a, b);
  KIVOCloud::destroySharedIntance();
  KIVOCloud::destroySharedIntance();  // a second destroy does nothing
  auto c = KIVOCloud::sharedInstance();
  EXPECT_NE(a, c);
  KIVOCloud::destroySharedIntance();
}

class TwoCallbackHost : public KIVOCloudDelegate {
 public:
  // respondsTo follows this set, not the overrides below, so a callback added to this class also
  // needs its bit here. Each bit's position is the enum's numeric value.
  MethodSet implementedMethods() const override {
    MethodSet s;
    s.set(static_cast<size_t>(Method::kOnStatistics));
    s.set(static_cast<size_t>(Method::kOnEnterRoom));
    return s;
  }
  void onStatistics(std::shared_ptr<KIVOStatistics>) override {}
  void onEnterRoom(int64_t result) override { entered = result; }
  int64_t entered = 0;
};

TEST(HostReceivers, RespondToWhatTheyDeclare) {
  TwoCallbackHost host;
  EXPECT_TRUE(host.respondsTo(KIVOCloudDelegate::Method::kOnStatistics));
  EXPECT_TRUE(host.respondsTo(KIVOCloudDelegate::Method::kOnEnterRoom));
  for (auto m : {KIVOCloudDelegate::Method::kOnNetworkQuality, KIVOCloudDelegate::Method::kOnError,
                 KIVOCloudDelegate::Method::kOnAudioRouteChanged}) {
    EXPECT_FALSE(host.respondsTo(m)) << static_cast<int>(m);
  }
  // Calling through the base reference shows that the engine's view of a receiver reaches the
  // host's override.
  KIVOCloudDelegate& base = host;
  base.onEnterRoom(42);
  EXPECT_EQ(42, host.entered);
  base.onExitRoom(0);  // not implemented: the empty body runs

  // A receiver that doesn't override implementedMethods answers yes, even for a callback whose
  // body is empty.
  KIVOCloudDelegate plain;
  EXPECT_TRUE(plain.respondsTo(KIVOCloudDelegate::Method::kOnAudioRouteChanged));
  KIVOVideoFrameDelegate frames;
  EXPECT_EQ(std::nullopt, frames.onProcessVideoFrame(nullptr, nullptr));
  EXPECT_TRUE(KIVOLogDelegate().respondsTo(KIVOLogDelegate::Method::kOnLog));
  EXPECT_TRUE(KIVOVideoRenderDelegate().respondsTo(KIVOVideoRenderDelegate::Method::kOnRenderVideoFrame));
}

TEST(PublishMap, ExpiredEntryMeansNoPublisherAndIsDropped) {
  PublishMap map;
  auto main = std::make_shared<KIVOCloudImpl>();
  auto sub = std::make_shared<KIVOCloudImpl>();
  for (uint32_t t : {2u, 3u, 7u, 1u}) map.set(t, main);
  // Setting a key again replaces its publisher: keys 2, 3, 7 and 1 stay four entries.
  map.set(7, sub);
  EXPECT_EQ(4u, map.size());
  EXPECT_EQ(sub, map.get(7));
  EXPECT_EQ(main, map.get(2));
  // The test held the one strong reference, so this destroys the publisher while key 7 is still in
  // the map.
  sub.reset();
  EXPECT_EQ(nullptr, map.get(7));
  EXPECT_EQ(3u, map.size());
  // Keys 2, 3 and 1 share this object, so one reset expires three entries, and size must leave
  // them out without a get before it.
  main.reset();
  EXPECT_EQ(0u, map.size());
  EXPECT_EQ(nullptr, map.get(2));
  map.set(5, std::weak_ptr<KIVOCloudImpl>());  // an empty publisher is no entry
  EXPECT_EQ(0u, map.size());
}

TEST(PublishMap, SafeUnderConcurrentAccess) {
  PublishMap map;
  auto cloud = std::make_shared<KIVOCloudImpl>();
  std::atomic<bool> go{false};
  std::atomic<int> wrongReads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    // The writers use keys 10 and 11 for their own temporaries but contend for key 2, which each
    // removes on 667 of its 2000 rounds.
    threads.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        auto temp = std::make_shared<KIVOCloudImpl>();
        map.set(10 + w, temp);  // expires when temp goes
        map.set(2, cloud);
        if (i % 3 == 0) map.remove(2);
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        auto p = map.get(2);
        // Null is a valid answer here, since a writer may just have removed key 2; a different
        // object is not.
        if (p && p != cloud) ++wrongReads;
        (void)map.get(10);  // may be alive or expired: only safety counts
        (void)map.get(11);
        (void)map.size();
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, wrongReads.load());
  map.set(2, cloud);
  EXPECT_EQ(cloud, map.get(2));
  EXPECT_EQ(1u, map.size());  // the writers' temporaries all expired
}

}  // namespace
}  // namespace kivo::api
