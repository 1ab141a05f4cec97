// ZVCThreadLocalStore: one pointer-sized value per thread (a POSIX
// thread-specific key); each thread sees and changes only its own value.
// ZVCScopeRecursionLimit: counts, per thread, how deeply a scope is nested,
// so that code such as the log appender can refuse to re-enter itself.
#pragma once

#include <pthread.h>

namespace zvmorvik {

class ZVCThreadLocalStore {
 public:
  // `destructor` (may be null) is called with a thread's non-null value when
  // that thread ends.
  explicit ZVCThreadLocalStore(void (*destructor)(void*) = nullptr);
  ~ZVCThreadLocalStore();
  ZVCThreadLocalStore(const ZVCThreadLocalStore&) = delete;
  ZVCThreadLocalStore& operator=(const ZVCThreadLocalStore&) = delete;

  void* get() const;
  void set(void* value);

 private:
  pthread_key_t key_{};
  bool valid_ = false;
};

class ZVCScopeRecursionLimit {
 public:
  // Adds one to the calling thread's depth in `store`; the destructor takes
  // it off again. The store's value is the depth itself, not a pointer.
  explicit ZVCScopeRecursionLimit(ZVCThreadLocalStore* store);
  ~ZVCScopeRecursionLimit();
  ZVCScopeRecursionLimit(const ZVCScopeRecursionLimit&) = delete;
  ZVCScopeRecursionLimit& operator=(const ZVCScopeRecursionLimit&) = delete;

  // True when the depth is greater than `limit`.
  bool CheckLimit(int limit) const;
  long Get() const;

 private:
  ZVCThreadLocalStore* store_;
};

}  // namespace zvmorvik
