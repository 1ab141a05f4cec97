/*
 * Exercises a growable list of untyped pointers by comparing its whole contents after each kind of
 * change. Lists are built and read back through two helpers, so most expectations are plain
 * vectors in list order. The items are addresses of four globals, which the list is never asked to
 * free. Return codes are checked as well: 1 for done and 0 for refused, with -1 as the not-found
 * index.
 */
#include "dsp/queue/list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Only the addresses matter; the values are never read.
int A, B, C, D;

std::vector<void*> Items(const MORVIK_List* list) {
  std::vector<void*> out;
  for (uint32_t i = 0; i < MORVIK_list_count(list); ++i) out.push_back(MORVIK_list_get(list, i));
  return out;
}

// The caller owns the returned list and has to free it. Null items are passed on to the list as
// they are, which the clone test relies on.
MORVIK_List* Make(std::initializer_list<void*> items) {
  MORVIK_List* list = MORVIK_list_alloc();
  for (void* item : items) MORVIK_list_add(list, item);
  return list;
}

// Nothing is reserved until the first add, which makes room for 10. After that a full list grows
// by half, rounded down: 10 to 15, then 15 to 22. Reset drops the items but keeps the room.
TEST(ListTest, GrowsTenFifteenTwentyTwo) {
  MORVIK_List* list = MORVIK_list_alloc();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->capacity, 0u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(MORVIK_list_add(list, &A), 1);
  EXPECT_EQ(list->capacity, 10u);
  MORVIK_list_add(list, &B);
  EXPECT_EQ(list->capacity, 15u);
  for (int i = 0; i < 5; ++i) MORVIK_list_add(list, &C);
  EXPECT_EQ(list->capacity, 22u);
  EXPECT_EQ(MORVIK_list_count(list), 16u);
  MORVIK_list_reset(list);
  EXPECT_EQ(MORVIK_list_count(list), 0u);
  EXPECT_EQ(list->capacity, 22u);
  MORVIK_list_free(list);
}

TEST(ListTest, InsertRemoveFind) {
  MORVIK_List* list = Make({&A, &B});
  EXPECT_EQ(MORVIK_list_insert(list, &C, 0), 1);
  EXPECT_EQ(Items(list), (std::vector<void*>{&C, &A, &B}));
  // A position past the end appends: with three items, 5 lands at index 3. A null item is refused
  // by insert, although add accepts one.
  EXPECT_EQ(MORVIK_list_insert(list, &D, 5), 1);
  EXPECT_EQ(Items(list), (std::vector<void*>{&C, &A, &B, &D}));
  EXPECT_EQ(MORVIK_list_insert(list, nullptr, 0), 0);
  EXPECT_EQ(MORVIK_list_find(list, &B), 2);
  EXPECT_EQ(MORVIK_list_find(list, nullptr), -1);
  EXPECT_EQ(MORVIK_list_rem(list, 1), 1);
  EXPECT_EQ(list->items[3], nullptr);  // freed slot cleared
  // After the removal three items remain, so index 3 is one past the end and nothing is removed.
  EXPECT_EQ(MORVIK_list_rem(list, 3), 0);
  MORVIK_list_del_item(list, &B);
  EXPECT_EQ(Items(list), (std::vector<void*>{&C, &D}));
  EXPECT_EQ(MORVIK_list_last(list), &D);
  EXPECT_EQ(MORVIK_list_rem_last(list), 1);
  EXPECT_EQ(MORVIK_list_pop_front(list), &C);
  EXPECT_EQ(MORVIK_list_pop_back(list), nullptr);
  EXPECT_EQ(MORVIK_list_rem_last(list), 0);
  EXPECT_EQ(MORVIK_list_last(list), nullptr);
  EXPECT_EQ(MORVIK_list_get(list, 0), nullptr);
  MORVIK_list_free(list);
}

// Both directions start from a cursor of 0, so the reverse one counts steps from the tail instead
// of holding an index.
TEST(ListTest, Enumerators) {
  MORVIK_List* list = Make({&A, &B, &C});
  uint32_t it = 0;
  EXPECT_EQ(MORVIK_list_rev_enum(list, &it), &C);
  EXPECT_EQ(MORVIK_list_rev_enum(list, &it), &B);
  EXPECT_EQ(MORVIK_list_rev_enum(list, &it), &A);
  EXPECT_EQ(MORVIK_list_rev_enum(list, &it), nullptr);
  it = 0;
  EXPECT_EQ(MORVIK_list_enum(list, &it), &A);
  EXPECT_EQ(MORVIK_list_enum(list, &it), &B);
  EXPECT_EQ(MORVIK_list_enum(list, &it), &C);
  EXPECT_EQ(MORVIK_list_enum(list, &it), nullptr);
  // The call that returns null advances the cursor too: three items plus the end make 4.
  EXPECT_EQ(it, 4u);
  MORVIK_list_free(list);
}

TEST(ListTest, TransferSwapCloneReverse) {
  MORVIK_List* a = Make({&A, &B});
  MORVIK_List* b = Make({&C});
  EXPECT_EQ(MORVIK_list_swap(a, b), 1);
  EXPECT_EQ(Items(a), (std::vector<void*>{&C}));
  EXPECT_EQ(Items(b), (std::vector<void*>{&A, &B}));
  EXPECT_EQ(MORVIK_list_transfer(a, b), 1);
  EXPECT_EQ(Items(a), (std::vector<void*>{&C, &A, &B}));
  EXPECT_EQ(MORVIK_list_count(b), 0u);
  // Transferring a list to itself reports success and must not duplicate or drop items; the
  // reversed contents below still show exactly three.
  EXPECT_EQ(MORVIK_list_transfer(a, a), 1);
  EXPECT_EQ(MORVIK_list_transfer(a, nullptr), 0);
  EXPECT_EQ(MORVIK_list_swap(nullptr, a), 0);

  MORVIK_List* copy = MORVIK_list_clone(a);
  EXPECT_EQ(Items(copy), Items(a));
  MORVIK_list_reverse(a);
  EXPECT_EQ(Items(a), (std::vector<void*>{&B, &A, &C}));
  EXPECT_EQ(MORVIK_list_clone(nullptr), nullptr);
  MORVIK_list_free(copy);
  MORVIK_list_free(a);
  MORVIK_list_free(b);
  MORVIK_list_free(nullptr);
}

// A null entry ends the copy, so the clone holds one item and &B behind the gap is left out.
TEST(ListTest, CloneStopsAtNullItem) {
  MORVIK_List* list = Make({&A, nullptr, &B});
  MORVIK_List* copy = MORVIK_list_clone(list);
  EXPECT_EQ(Items(copy), (std::vector<void*>{&A}));
  MORVIK_list_free(copy);
  MORVIK_list_free(list);
}

TEST(ListTest, NullListIsHarmless) {
  EXPECT_EQ(MORVIK_list_count(nullptr), 0u);
  EXPECT_EQ(MORVIK_list_add(nullptr, &A), 0);
  EXPECT_EQ(MORVIK_list_get(nullptr, 0), nullptr);
  EXPECT_EQ(MORVIK_list_find(nullptr, &A), -1);
  EXPECT_EQ(MORVIK_list_pop_front(nullptr), nullptr);
  uint32_t it = 0;
  EXPECT_EQ(MORVIK_list_enum(nullptr, &it), nullptr);
  MORVIK_list_reverse(nullptr);
  MORVIK_list_reset(nullptr);
}

}  // namespace
