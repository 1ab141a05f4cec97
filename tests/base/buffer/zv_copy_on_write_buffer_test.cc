// Copy-on-write payload: sharing, cloning on the first shared write, exact
// capacity on a held-alone write, release, equality.
#include "base/buffer/zv_copy_on_write_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zvmorvik {
namespace {

// A string must not be built from a null pointer, so missing storage gives "". Storage of size
// zero gives the same text, and tests that care about the difference check cdata() as well.
std::string Text(const ZVCopyOnWriteBuffer& b) {
  return b.cdata() ? std::string(reinterpret_cast<const char*>(b.cdata()), b.size()) : "";
}

ZVCopyOnWriteBuffer Of(const std::string& s, size_t capacity = 0) {
  return ZVCopyOnWriteBuffer(s.data(), s.size(), capacity);
}

// Size and capacity both 0 leave the data pointer null. A capacity alone is enough to get storage,
// although the buffer still counts as empty.
TEST(ZVCopyOnWriteBuffer, ConstructorsMakeStorageOnlyWhenAskedFor) {
  EXPECT_EQ(nullptr, ZVCopyOnWriteBuffer().cdata());
  EXPECT_EQ(nullptr, ZVCopyOnWriteBuffer(0).cdata());
  EXPECT_EQ(nullptr, ZVCopyOnWriteBuffer(size_t{0}, 0).cdata());
  EXPECT_NE(nullptr, ZVCopyOnWriteBuffer(size_t{0}, 10).cdata());
  ZVCopyOnWriteBuffer zeros(3);
  EXPECT_EQ(std::string(3, '\0'), Text(zeros));
  EXPECT_EQ(3u, zeros.capacity());
  EXPECT_EQ(8u, Of("ab", 8).capacity());
  EXPECT_TRUE(ZVCopyOnWriteBuffer().empty());
  EXPECT_TRUE(ZVCopyOnWriteBuffer(size_t{0}, 10).empty());
}

TEST(ZVCopyOnWriteBuffer, CopiesShareStorageUntilOneWrites) {
  ZVCopyOnWriteBuffer a = Of("hello");
  ZVCopyOnWriteBuffer b = a;
  EXPECT_EQ(a.cdata(), b.cdata());  // no bytes copied
  // The write finds the storage shared, so b moves to its own copy before appending and a keeps
  // its bytes.
  b.AppendData(" world", 6);
  EXPECT_EQ("hello", Text(a));
  EXPECT_EQ("hello world", Text(b));
  EXPECT_NE(a.cdata(), b.cdata());
}

TEST(ZVCopyOnWriteBuffer, AppendOnHeldAloneStorageEnsuresExactCapacityFirst) {
  ZVCopyOnWriteBuffer b(100, 100);
  const uint8_t* storage = b.cdata();
  // Capacity is first raised to exactly 100 + 10 = 110, so the buffer's own growth by half, which
  // would give 150, never starts. No headroom is left, and the next append that adds bytes moves
  // the storage again.
  b.AppendData(std::string(10, 'x').data(), 10);
  EXPECT_EQ(110u, b.size());
  EXPECT_EQ(110u, b.capacity());
  EXPECT_NE(storage, b.cdata());

  // Shared: the clone gets exactly max(capacity, size + n) too.
  ZVCopyOnWriteBuffer c(100, 100);
  ZVCopyOnWriteBuffer other = c;
  c.AppendData(std::string(10, 'x').data(), 10);
  EXPECT_EQ(110u, c.capacity());
  EXPECT_EQ(100u, other.size());
}

TEST(ZVCopyOnWriteBuffer, SetDataOnSharedStorageKeepsCapacityAndTheOtherHoldersBytes) {
  ZVCopyOnWriteBuffer a = Of("0123456789", 64);
  ZVCopyOnWriteBuffer b = a;
  // The old bytes are not needed, but the capacity of 64 carries over to the new storage.
  b.SetData("abcde", 5);
  EXPECT_EQ("abcde", Text(b));
  EXPECT_EQ(5u, b.size());
  EXPECT_EQ(64u, b.capacity());
  EXPECT_NE(a.cdata(), b.cdata());
  EXPECT_EQ("0123456789", Text(a));
}

TEST(ZVCopyOnWriteBuffer, EveryWriterClonesSharedStorage) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas in the table capture nothing.
    void (*write)(ZVCopyOnWriteBuffer&);
    std::string expect;
  };
  const Case cases[] = {
      {"SetData", [](ZVCopyOnWriteBuffer& b) { b.SetData("xy", 2); }, "xy"},
      {"AppendData", [](ZVCopyOnWriteBuffer& b) { b.AppendData("!", 1); }, "abcd!"},
      {"SetSize", [](ZVCopyOnWriteBuffer& b) { b.SetSize(2); }, "ab"},
      {"EnsureCapacity", [](ZVCopyOnWriteBuffer& b) { b.EnsureCapacity(40); }, "abcd"},
      {"Clear", [](ZVCopyOnWriteBuffer& b) { b.Clear(); }, ""},
      {"operator[]", [](ZVCopyOnWriteBuffer& b) { b[0] = 'z'; }, "zbcd"},
      {"data", [](ZVCopyOnWriteBuffer& b) { b.data()[3] = 'q'; }, "abcq"},
  };
  // Clear, SetSize and EnsureCapacity have to clone as well, since size and capacity belong to the
  // shared storage. The non-const operator[] and data() clone before anything is written, because
  // they hand out access the buffer cannot watch. Reading through cdata() keeps the sharing.
  for (const Case& c : cases) {
    ZVCopyOnWriteBuffer original = Of("abcd");
    ZVCopyOnWriteBuffer copy = original;
    c.write(copy);
    EXPECT_EQ("abcd", Text(original)) << c.name;
    EXPECT_EQ(c.expect, Text(copy)) << c.name;
    EXPECT_NE(original.cdata(), copy.cdata()) << c.name;
  }
}

TEST(ZVCopyOnWriteBuffer, WritersOnEmptyBuffers) {
  ZVCopyOnWriteBuffer a;
  // Zero-size requests on an empty buffer must not create storage; EnsureCapacity(12) below is the
  // first call that does.
  a.SetData("", 0);
  EXPECT_EQ(nullptr, a.cdata());
  a.SetSize(0);
  EXPECT_EQ(nullptr, a.cdata());
  a.EnsureCapacity(0);
  EXPECT_EQ(nullptr, a.cdata());
  a.Clear();
  EXPECT_EQ(nullptr, a.cdata());
  a.EnsureCapacity(12);
  EXPECT_EQ(12u, a.capacity());
  EXPECT_EQ(0u, a.size());

  ZVCopyOnWriteBuffer b;
  // No bytes were supplied, so the three exposed ones must read zero.
  b.SetSize(3);
  EXPECT_EQ(std::string(3, '\0'), Text(b));

  ZVCopyOnWriteBuffer c;
  c.AppendData("ab", 2);
  EXPECT_EQ("ab", Text(c));
  EXPECT_EQ(2u, c.capacity());
}

TEST(ZVCopyOnWriteBuffer, EqualityTellsEmptyFromSizeZeroStorage) {
  EXPECT_TRUE(ZVCopyOnWriteBuffer() == ZVCopyOnWriteBuffer());
  // Unlike in ZVBuffer, no storage and size-zero storage are unequal. Capacity alone makes no
  // difference once both sides have storage, as "abc" with 30 shows.
  EXPECT_FALSE(ZVCopyOnWriteBuffer() == ZVCopyOnWriteBuffer(size_t{0}, 10));
  EXPECT_TRUE(ZVCopyOnWriteBuffer() != ZVCopyOnWriteBuffer(size_t{0}, 10));
  EXPECT_TRUE(Of("abc") == Of("abc", 30));
  EXPECT_FALSE(Of("abc") == Of("abd"));
  ZVCopyOnWriteBuffer a = Of("x");
  ZVCopyOnWriteBuffer b = a;
  EXPECT_TRUE(a == b);
}

TEST(ZVCopyOnWriteBuffer, ReleaseMovesHeldAloneStorageAndCopiesSharedOne) {
  ZVCopyOnWriteBuffer alone = Of("abc", 10);
  const uint8_t* storage = alone.cdata();
  // The only holder gives its storage away, so the pointer and the spare capacity of 10 survive
  // without a copy.
  ZVBuffer out = alone.release();
  EXPECT_EQ(storage, out.cdata());
  EXPECT_EQ(10u, out.capacity());
  EXPECT_EQ(nullptr, alone.cdata());

  ZVCopyOnWriteBuffer shared = Of("xyz");
  ZVCopyOnWriteBuffer keeper = shared;
  // Another holder remains, so the bytes are copied and keeper is untouched. The released buffer
  // ends up empty in both cases.
  ZVBuffer copy = shared.release();
  EXPECT_NE(keeper.cdata(), copy.cdata());
  EXPECT_EQ(ZVBuffer("xyz", 3), copy);
  EXPECT_EQ("xyz", Text(keeper));
  EXPECT_EQ(nullptr, shared.cdata());

  ZVCopyOnWriteBuffer none;
  EXPECT_EQ(0u, none.release().capacity());
}

TEST(ZVCopyOnWriteBuffer, CloneIsPrivateWithTheLargerCapacity) {
  ZVCopyOnWriteBuffer a = Of("abc", 8);
  // The capacity is the larger of the old one and the request: 8 against 4 stays 8, while 20 below
  // wins over 8.
  ZVCopyOnWriteBuffer b = a.clone(4);
  EXPECT_EQ(8u, b.capacity());
  EXPECT_NE(a.cdata(), b.cdata());
  EXPECT_EQ("abc", Text(b));
  EXPECT_EQ(20u, a.clone(20).capacity());
  EXPECT_EQ(nullptr, ZVCopyOnWriteBuffer().clone(0).cdata());
  EXPECT_EQ(5u, ZVCopyOnWriteBuffer().clone(5).capacity());
}

TEST(ZVCopyOnWriteBuffer, SetDataAndAppendDataFromAnotherBuffer) {
  ZVCopyOnWriteBuffer a = Of("abc");
  ZVCopyOnWriteBuffer b;
  // Taking a whole buffer shares its storage and copies nothing.
  b.SetData(a);
  EXPECT_EQ(a.cdata(), b.cdata());
  b.AppendData(ZVCopyOnWriteBuffer());
  EXPECT_EQ(a.cdata(), b.cdata());  // nothing appended, still shared
  // Source and target are the same object, and its storage is shared with a. The clone replaces
  // that storage, so the source bytes must stay readable until they are appended.
  b.AppendData(b);                  // its own bytes
  EXPECT_EQ("abcabc", Text(b));
  EXPECT_EQ("abc", Text(a));
}

TEST(ZVCopyOnWriteBuffer, MoveLeavesTheSourceEmptyAndSwapExchanges) {
  ZVCopyOnWriteBuffer a = Of("abc");
  ZVCopyOnWriteBuffer b = std::move(a);
  EXPECT_EQ(nullptr, a.cdata());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ("abc", Text(b));
  // a was moved from and is empty, so the swap passes the text one way and the missing storage the
  // other.
  swap(a, b);
  EXPECT_EQ("abc", Text(a));
  EXPECT_EQ(nullptr, b.cdata());
}

// The threads share only the storage behind source. Each works on its own copies, so what is
// tested is that counting the holders and cloning stay correct when several threads do so at once.
TEST(ZVCopyOnWriteBuffer, CopiesWrittenOnSeveralThreadsStayApart) {
  const ZVCopyOnWriteBuffer source = Of(std::string(1000, 'a'));
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and the vector never moves.
  std::vector<std::string> results(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&source, &results, t] {
      ZVCopyOnWriteBuffer mine = source;
      for (int i = 0; i < 100; ++i) {
        ZVCopyOnWriteBuffer pass = mine;  // shared again every round
        // mine still holds the same storage, so every append clones. After 100 rounds exactly 100
        // letters have been added.
        pass.AppendData("b", 1);
        mine = pass;
      }
      results[t] = Text(mine);
    });
  }
  // The threads refer to source and results, so all must have finished before these are read or go
  // out of scope.
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(std::string(1000, 'a') + std::string(100, 'b'), r);
  EXPECT_EQ(std::string(1000, 'a'), Text(source));
}

}  // namespace
}  // namespace zvmorvik
