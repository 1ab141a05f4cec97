// Per-thread values and the recursion depth built on them.
#include "base/thread/zvc_thread_local_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/thread/multithreading.h"

namespace zvmorvik {
namespace {

// Checks that a slot keeps a separate value per thread, that an ending thread hands its value to
// the destroy callback, and that nested scopes count their depth per thread through such a slot.
// The two globals record how often the callback ran and with what; they are atomic because it runs
// on the ending thread.
std::atomic<int> g_destroyed{0};
std::atomic<void*> g_destroyed_value{nullptr};

void CountDestroy(void* value) {
  g_destroyed_value = value;
  ++g_destroyed;
}

TEST(ZVCThreadLocalStore, EachThreadSeesItsOwnValueAndEndingThreadsFreeTheirs) {
  g_destroyed = 0;
  ZVCThreadLocalStore store(&CountDestroy);
  int mine = 0, theirs = 0;
  store.set(&mine);
  // Starts non-null, so a null afterwards proves that the other thread really read an empty slot.
  void* seen_there = &mine;
  std::thread([&] {
    seen_there = store.get();
    store.set(&theirs);
  }).join();
  EXPECT_EQ(nullptr, seen_there);
  EXPECT_EQ(&mine, store.get());
  EXPECT_EQ(1, g_destroyed.load());
  EXPECT_EQ(&theirs, g_destroyed_value.load());
  // Empties the slot so that it does not keep the address of a local that is about to go.
  store.set(nullptr);
}

TEST(ZVCScopeRecursionLimit, DepthCountsNestedScopesPerThread) {
  ZVCThreadLocalStore store(nullptr);
  long other_inside = -1, other_own = -1;
  {
    ZVCScopeRecursionLimit one(&store);
    EXPECT_EQ(1, one.Get());
    EXPECT_FALSE(one.CheckLimit(1));
    {
      ZVCScopeRecursionLimit two(&store);
      ZVCScopeRecursionLimit three(&store);
      EXPECT_EQ(3, three.Get());
      // The outer scope also reports 3: Get() gives the thread's current depth, not the depth at
      // construction.
      EXPECT_EQ(3, one.Get());
      // The limit itself is still allowed: depth 3 exceeds 2 but not 3.
      EXPECT_TRUE(three.CheckLimit(2));
      EXPECT_FALSE(three.CheckLimit(3));
      std::thread([&] {
        other_inside = reinterpret_cast<intptr_t>(store.get());
        ZVCScopeRecursionLimit own(&store);
        other_own = own.Get();
      }).join();
    }
    EXPECT_EQ(1, one.Get());
  }
  EXPECT_EQ(nullptr, store.get());
  EXPECT_EQ(0, other_inside);
  EXPECT_EQ(1, other_own);
}

TEST(InitCocoaMultiThreading, IsHarmlessToCallRepeatedly) {
  InitCocoaMultiThreading();
  InitCocoaMultiThreading();
  SUCCEED();
}

}  // namespace
}  // namespace zvmorvik
