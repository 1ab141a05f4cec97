/*
 * Chooses a plain or a recursive standard mutex at construction and forwards the locking calls to
 * it. The choice is fixed for life, so lock() and unlock() reach the same mutex.
 */
#include "base/thread/zvc_mutex.h"

namespace zvmorvik {

ZVCMutex::ZVCMutex(bool recursive) : recursive_(recursive) {
  if (recursive_) {
    recursive_mutex_ = std::make_unique<std::recursive_mutex>();
  } else {
    mutex_ = std::make_unique<std::mutex>();
  }
}

ZVCMutex::~ZVCMutex() = default;

void ZVCMutex::lock() {
  if (recursive_) {
    recursive_mutex_->lock();
  } else {
    mutex_->lock();
  }
}

bool ZVCMutex::try_lock() {
  // Without recursion, a thread must not try a lock it already holds.
  return recursive_ ? recursive_mutex_->try_lock() : mutex_->try_lock();
}

void ZVCMutex::unlock() {
  if (recursive_) {
    recursive_mutex_->unlock();
  } else {
    mutex_->unlock();
  }
}

}  // namespace zvmorvik
