/*
 * Wraps a pthread key as a per-thread slot and keeps a nesting depth in it, raised and lowered by
 * scope objects.
 */
#include "base/thread/zvc_thread_local_store.h"

#include <cstdint>

namespace zvmorvik {

ZVCThreadLocalStore::ZVCThreadLocalStore(void (*destructor)(void*)) {
  valid_ = pthread_key_create(&key_, destructor) == 0;
}

ZVCThreadLocalStore::~ZVCThreadLocalStore() {
  // Deleting the key runs no destructor for values that threads still hold.
  if (valid_) pthread_key_delete(key_);
}

void* ZVCThreadLocalStore::get() const {
  return valid_ ? pthread_getspecific(key_) : nullptr;
}

void ZVCThreadLocalStore::set(void* value) {
  if (valid_) pthread_setspecific(key_, value);
}

ZVCScopeRecursionLimit::ZVCScopeRecursionLimit(ZVCThreadLocalStore* store)
    : store_(store) {
  store_->set(reinterpret_cast<void*>(reinterpret_cast<intptr_t>(store_->get()) + 1));
}

ZVCScopeRecursionLimit::~ZVCScopeRecursionLimit() {
  store_->set(reinterpret_cast<void*>(reinterpret_cast<intptr_t>(store_->get()) - 1));
}

// The depth includes this scope: with limit 1 the outermost scope gives false, one nested inside
// it true.
bool ZVCScopeRecursionLimit::CheckLimit(int limit) const { return Get() > limit; }

long ZVCScopeRecursionLimit::Get() const {
  return static_cast<long>(reinterpret_cast<intptr_t>(store_->get()));
}

}  // namespace zvmorvik
