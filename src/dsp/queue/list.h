// Growable array of opaque item pointers (the layers of the small network
// runtime). Items are owned by the caller; one owner, one thread. Results
// follow the library's style: 1 done, 0 refused or failed growth.
#pragma once

#include <cstdint>

extern "C" {

typedef struct MORVIK_List {
  void** items;
  uint32_t count;
  uint32_t capacity;
} MORVIK_List;

MORVIK_List* MORVIK_list_alloc(void);
void MORVIK_list_free(MORVIK_List* list);  // frees the array and the list, not the items
int MORVIK_list_add(MORVIK_List* list, void* item);
int MORVIK_list_insert(MORVIK_List* list, void* item, uint32_t index);
uint32_t MORVIK_list_count(const MORVIK_List* list);
void* MORVIK_list_get(const MORVIK_List* list, uint32_t index);
void* MORVIK_list_last(const MORVIK_List* list);
int MORVIK_list_rem(MORVIK_List* list, uint32_t index);
int MORVIK_list_rem_last(MORVIK_List* list);
void MORVIK_list_del_item(MORVIK_List* list, const void* item);
int32_t MORVIK_list_find(const MORVIK_List* list, const void* item);
void MORVIK_list_reset(MORVIK_List* list);
// Item at *iterator (null beyond the count); increments *iterator.
void* MORVIK_list_enum(const MORVIK_List* list, uint32_t* iterator);
// Item at count − 1 − *iterator (null beyond); increments *iterator.
void* MORVIK_list_rev_enum(const MORVIK_List* list, uint32_t* iterator);
void* MORVIK_list_pop_front(MORVIK_List* list);
void* MORVIK_list_pop_back(MORVIK_List* list);
// Moves every item of source, front first, to the end of destination.
int MORVIK_list_transfer(MORVIK_List* destination, MORVIK_List* source);
// Exchanges the contents of a and b.
int MORVIK_list_swap(MORVIK_List* a, MORVIK_List* b);
// A new list with the items up to the first null item; null for null.
MORVIK_List* MORVIK_list_clone(const MORVIK_List* list);
// Reverses the order (stopping at a null item).
void MORVIK_list_reverse(MORVIK_List* list);

}  // extern "C"
