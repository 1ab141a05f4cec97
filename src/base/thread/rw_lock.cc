/*
 * Wraps a pthread read/write lock whose creation can fail. Create() hands out only initialised
 * locks, and initialised_ tells the destructor and Init() whether there is something to destroy.
 */
#include "base/thread/rw_lock.h"

namespace morvik::basic {

std::unique_ptr<RWLockWrapper> RWLockWrapper::CreateRWLock() {
  return RWLockPosix::Create();
}

std::unique_ptr<RWLockPosix> RWLockPosix::Create() {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<RWLockPosix> lock(new RWLockPosix());
  if (!lock->Init()) return nullptr;
  return lock;
}

RWLockPosix::~RWLockPosix() {
  if (initialised_) pthread_rwlock_destroy(&lock_);
}

bool RWLockPosix::Init() {
  if (initialised_) {
    pthread_rwlock_destroy(&lock_);
    // Clearing the flag first records that no lock exists until the next initialisation succeeds.
    initialised_ = false;
  }
  initialised_ = pthread_rwlock_init(&lock_, nullptr) == 0;
  return initialised_;
}

void RWLockPosix::AcquireLockExclusive() { pthread_rwlock_wrlock(&lock_); }
void RWLockPosix::ReleaseLockExclusive() { pthread_rwlock_unlock(&lock_); }
void RWLockPosix::AcquireLockShared() { pthread_rwlock_rdlock(&lock_); }
void RWLockPosix::ReleaseLockShared() { pthread_rwlock_unlock(&lock_); }

}  // namespace morvik::basic
