#include "dsp/queue/list.h"

#include <cstdlib>
#include <cstring>

namespace {

// Capacity 0 → 10, else × 3 / 2; refuses a capacity the count cannot reach.
bool Grow(MORVIK_List* list) {
  if (list->count < list->capacity) return true;
  const uint64_t wanted = list->capacity == 0 ? 10u : static_cast<uint64_t>(list->capacity) * 3u / 2u;
  if (wanted > UINT32_MAX || wanted > SIZE_MAX / sizeof(void*)) return false;
  void** items = static_cast<void**>(std::realloc(list->items, wanted * sizeof(void*)));
  if (items == nullptr) return false;
  list->items = items;
  list->capacity = static_cast<uint32_t>(wanted);
  return true;
}

}  // namespace

extern "C" {

MORVIK_List* MORVIK_list_alloc(void) {
  return static_cast<MORVIK_List*>(std::calloc(1, sizeof(MORVIK_List)));
}

void MORVIK_list_free(MORVIK_List* list) {
  if (list == nullptr) return;
  std::free(list->items);
  std::free(list);
}

int MORVIK_list_add(MORVIK_List* list, void* item) {
  if (list == nullptr || !Grow(list)) return 0;
  list->items[list->count++] = item;
  return 1;
}

int MORVIK_list_insert(MORVIK_List* list, void* item, uint32_t index) {
  if (list == nullptr || item == nullptr) return 0;
  if (index >= list->count) return MORVIK_list_add(list, item);
  if (!Grow(list)) return 0;
  std::memmove(list->items + index + 1, list->items + index, (list->count - index) * sizeof(void*));
  list->items[index] = item;
  ++list->count;
  return 1;
}

uint32_t MORVIK_list_count(const MORVIK_List* list) { return list == nullptr ? 0 : list->count; }

void* MORVIK_list_get(const MORVIK_List* list, uint32_t index) {
  if (list == nullptr || index >= list->count) return nullptr;
  return list->items[index];
}

void* MORVIK_list_last(const MORVIK_List* list) {
  if (list == nullptr || list->count == 0) return nullptr;
  return list->items[list->count - 1];
}

int MORVIK_list_rem(MORVIK_List* list, uint32_t index) {
  if (list == nullptr || list->count == 0 || index >= list->count) return 0;
  std::memmove(list->items + index, list->items + index + 1, (list->count - index - 1) * sizeof(void*));
  --list->count;
  list->items[list->count] = nullptr;
  return 1;
}

int MORVIK_list_rem_last(MORVIK_List* list) {
  if (list == nullptr || list->count == 0) return 0;
  return MORVIK_list_rem(list, list->count - 1);
}

int32_t MORVIK_list_find(const MORVIK_List* list, const void* item) {
  if (list == nullptr) return -1;
  for (uint32_t i = 0; i < list->count; ++i) {
    if (list->items[i] == item) return static_cast<int32_t>(i);
  }
  return -1;
}

void MORVIK_list_del_item(MORVIK_List* list, const void* item) {
  const int32_t index = MORVIK_list_find(list, item);
  if (index >= 0) MORVIK_list_rem(list, static_cast<uint32_t>(index));
}

void MORVIK_list_reset(MORVIK_List* list) {
  if (list != nullptr) list->count = 0;
}

void* MORVIK_list_enum(const MORVIK_List* list, uint32_t* iterator) {
  if (list == nullptr || iterator == nullptr) return nullptr;
  void* item = MORVIK_list_get(list, *iterator);
  ++*iterator;
  return item;
}

void* MORVIK_list_rev_enum(const MORVIK_List* list, uint32_t* iterator) {
  if (list == nullptr || iterator == nullptr) return nullptr;
  void* item = *iterator < list->count ? list->items[list->count - 1 - *iterator] : nullptr;
  ++*iterator;
  return item;
}

void* MORVIK_list_pop_front(MORVIK_List* list) {
  if (list == nullptr || list->count == 0) return nullptr;
  void* item = list->items[0];
  MORVIK_list_rem(list, 0);
  return item;
}

void* MORVIK_list_pop_back(MORVIK_List* list) {
  if (list == nullptr || list->count == 0) return nullptr;
  void* item = list->items[list->count - 1];
  MORVIK_list_rem(list, list->count - 1);
  return item;
}

int MORVIK_list_transfer(MORVIK_List* destination, MORVIK_List* source) {
  if (destination == nullptr || source == nullptr) return 0;
  if (destination == source) return 1;
  while (source->count > 0) {
    if (!MORVIK_list_add(destination, source->items[0])) return 0;
    MORVIK_list_rem(source, 0);
  }
  return 1;
}

int MORVIK_list_swap(MORVIK_List* a, MORVIK_List* b) {
  if (a == nullptr || b == nullptr) return 0;
  if (a == b) return 1;
  // a gets b's items behind its own, then a's former items move over to b.
  const uint32_t former = a->count;
  if (!MORVIK_list_transfer(a, b)) return 0;
  for (uint32_t i = 0; i < former; ++i) {
    if (!MORVIK_list_add(b, a->items[0])) return 0;
    MORVIK_list_rem(a, 0);
  }
  return 1;
}

MORVIK_List* MORVIK_list_clone(const MORVIK_List* list) {
  if (list == nullptr) return nullptr;
  MORVIK_List* copy = MORVIK_list_alloc();
  if (copy == nullptr) return nullptr;
  for (uint32_t i = 0; i < list->count && list->items[i] != nullptr; ++i) {
    if (!MORVIK_list_add(copy, list->items[i])) {
      MORVIK_list_free(copy);
      return nullptr;
    }
  }
  return copy;
}

void MORVIK_list_reverse(MORVIK_List* list) {
  if (list == nullptr) return;
  MORVIK_List* copy = MORVIK_list_clone(list);
  if (copy == nullptr) return;  // nothing lost: the list stays as it was
  MORVIK_list_reset(list);
  for (uint32_t i = 0; i < copy->count; ++i) {
    // Room is there: the list held at least this many items before.
    MORVIK_list_insert(list, copy->items[i], 0);
  }
  MORVIK_list_free(copy);
}

}  // extern "C"
