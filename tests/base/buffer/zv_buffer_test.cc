// Growable owned byte array: construction, growth by half, moves, equality.
#include "base/buffer/zv_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace zvmorvik {
namespace {

// Copies size() bytes and ignores spare capacity. For a buffer without storage both iterators are
// equal and the result is empty.
std::vector<uint8_t> Bytes(const ZVBuffer& b) { return {b.cbegin(), b.cend()}; }

// Starts at 1, so for up to 255 bytes no value equals the zero fill and copied bytes can be told
// from fresh ones.
std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{1});
  return v;
}

TEST(ZVBuffer, ConstructorsSetSizeCapacityAndZeroFill) {
  ZVBuffer none;
  EXPECT_EQ(0u, none.size());
  EXPECT_EQ(0u, none.capacity());
  EXPECT_EQ(nullptr, none.cdata());
  EXPECT_TRUE(none.IsConsistent());

  ZVBuffer sized(4, 10);
  EXPECT_EQ(4u, sized.size());
  EXPECT_EQ(10u, sized.capacity());
  // Zero-filled, including the terminating byte past the capacity.
  for (size_t i = 0; i <= sized.capacity(); ++i) EXPECT_EQ(0, sized.cdata()[i]);

  ZVBuffer capped(8, 3);  // capacity never below size
  EXPECT_EQ(8u, capped.capacity());

  const uint8_t abc[] = {'a', 'b', 'c'};
  ZVBuffer copy(abc, 3, 16);
  EXPECT_EQ(std::vector<uint8_t>({'a', 'b', 'c'}), Bytes(copy));
  EXPECT_EQ(16u, copy.capacity());
  // One past the three bytes copied in: the spare capacity reads zero.
  EXPECT_EQ(0, copy.cdata()[3]);
}

TEST(ZVBuffer, AppendGrowsByHalfAndSetDataByHalfToo) {
  ZVBuffer b(100, 100);
  const auto ten = Counting(10);
  // 110 bytes are needed and the storage holds 100. Half as much again gives 150, which is enough,
  // so that becomes the capacity.
  b.AppendData(ten.data(), ten.size());
  EXPECT_EQ(110u, b.size());
  EXPECT_EQ(150u, b.capacity());
  EXPECT_EQ(1, b[100]);
  EXPECT_EQ(10, b[109]);

  // Headroom never falls below what is asked for.
  ZVBuffer small(2, 2);
  const auto many = Counting(20);
  // Here half as much again is only 3, below the 22 needed, so the request itself decides.
  small.AppendData(many.data(), many.size());
  EXPECT_EQ(22u, small.capacity());

  ZVBuffer s(10, 10);
  // SetData replaces the content, so 12 bytes are needed, not 22; growing 10 by half gives 15,
  // which covers them.
  s.SetData(many.data(), 12);
  EXPECT_EQ(15u, s.capacity());
  EXPECT_EQ(12u, s.size());
  EXPECT_EQ(std::vector<uint8_t>(many.begin(), many.begin() + 12), Bytes(s));
}

TEST(ZVBuffer, EnsureCapacityIsExactAndKeepsBytes) {
  const auto five = Counting(5);
  ZVBuffer b(five.data(), 5);
  b.EnsureCapacity(7);
  EXPECT_EQ(7u, b.capacity());
  EXPECT_EQ(five, Bytes(b));
  b.EnsureCapacity(3);  // never shrinks
  EXPECT_EQ(7u, b.capacity());
}

TEST(ZVBuffer, SetSizeExposesZeroedNewStorageAndKeepsOldBytes) {
  const auto four = Counting(4);
  ZVBuffer b(four.data(), 4, 8);
  // Clear only sets the size to 0. The storage and its bytes stay, which is what the SetSize below
  // relies on.
  b.Clear();
  EXPECT_EQ(0u, b.size());
  EXPECT_EQ(8u, b.capacity());
  b.SetSize(4);  // within the storage: old bytes are still there
  EXPECT_EQ(four, Bytes(b));
  b.SetSize(20);  // new storage: bytes past the old size read 0
  EXPECT_EQ(20u, b.capacity());
  for (size_t i = 4; i < 20; ++i) EXPECT_EQ(0, b[i]) << i;
}

TEST(ZVBuffer, MoveLeavesTheSourceInconsistent) {
  const auto three = Counting(3);
  ZVBuffer a(three.data(), 3);
  // Kept to show that a move hands over the same storage without copying.
  const uint8_t* storage = a.cdata();
  ZVBuffer b(std::move(a));
  EXPECT_EQ(storage, b.cdata());
  EXPECT_EQ(three, Bytes(b));
  // A default-made buffer has null data too but is consistent, so this check is what tells a
  // moved-from buffer from an empty one.
  EXPECT_FALSE(a.IsConsistent());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(nullptr, a.cdata());

  a = std::move(b);  // a moved-from buffer may be assigned to
  EXPECT_TRUE(a.IsConsistent());
  EXPECT_EQ(three, Bytes(a));
  EXPECT_FALSE(b.IsConsistent());  // NOLINT(bugprone-use-after-move)
}

TEST(ZVBuffer, EqualityComparesSizeAndBytesOnly) {
  const uint8_t x[] = {1, 2, 3};
  const uint8_t y[] = {1, 2, 4};
  EXPECT_EQ(ZVBuffer(x, 3), ZVBuffer(x, 3, 50));
  EXPECT_NE(ZVBuffer(x, 3), ZVBuffer(y, 3));
  // The first two bytes agree, so only the size makes these differ.
  EXPECT_NE(ZVBuffer(x, 3), ZVBuffer(x, 2));
  // No storage equals size-zero storage; the copy-on-write buffer tells these two apart.
  EXPECT_EQ(ZVBuffer(), ZVBuffer(size_t{0}, 10));
}

TEST(ZVBuffer, SwapExchangesEverything) {
  const auto two = Counting(2);
  ZVBuffer a(two.data(), 2, 5);
  ZVBuffer b;
  // One side has no storage, so the swap must also carry the null pointer and the zero capacity
  // across.
  swap(a, b);
  EXPECT_EQ(0u, a.capacity());
  EXPECT_EQ(nullptr, a.cdata());
  EXPECT_EQ(5u, b.capacity());
  EXPECT_EQ(two, Bytes(b));
}

TEST(ZVBuffer, AppendingItsOwnBytesWhileGrowingKeepsThem) {
  const auto four = Counting(4);
  ZVBuffer b(four.data(), 4);
  // The source lies in the storage that growing replaces, so the bytes must be copied before the
  // old storage is released.
  b.AppendData(b.cdata(), b.size());
  EXPECT_EQ(std::vector<uint8_t>({1, 2, 3, 4, 1, 2, 3, 4}), Bytes(b));
  // The buffer holds 1 2 3 4 1 2 3 4 and takes four bytes from index 2. Source (2 to 5) and target
  // (0 to 3) overlap, so the copy must allow for that.
  b.SetData(b.cdata() + 2, 4);
  EXPECT_EQ(std::vector<uint8_t>({3, 4, 1, 2}), Bytes(b));
}

}  // namespace
}  // namespace zvmorvik
