// ZVCMutex: a mutex that is recursive when asked for at construction.
// Any thread may lock it; it meets the standard Lockable requirements, so
// std::unique_lock<ZVCMutex> is how ZVCCondition's waits receive it.
#pragma once

#include <memory>
#include <mutex>

namespace zvmorvik {

class ZVCMutex {
 public:
  explicit ZVCMutex(bool recursive = false);
  ~ZVCMutex();
  ZVCMutex(const ZVCMutex&) = delete;
  ZVCMutex& operator=(const ZVCMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  bool recursive() const { return recursive_; }

 private:
  const bool recursive_;
  // Exactly one of the two exists, chosen by recursive_.
  std::unique_ptr<std::recursive_mutex> recursive_mutex_;
  std::unique_ptr<std::mutex> mutex_;
};

}  // namespace zvmorvik
