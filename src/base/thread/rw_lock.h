// Read/write lock behind an abstract interface. Any thread may acquire it;
// the object that CreateRWLock returns is owned by the caller.
#pragma once

#include <pthread.h>

#include <memory>

namespace morvik::basic {

class RWLockWrapper {
 public:
  // A POSIX lock, or null when it cannot be initialised.
  static std::unique_ptr<RWLockWrapper> CreateRWLock();

  virtual ~RWLockWrapper() = default;
  virtual void AcquireLockExclusive() = 0;
  virtual void ReleaseLockExclusive() = 0;
  virtual void AcquireLockShared() = 0;
  virtual void ReleaseLockShared() = 0;
};

class RWLockPosix : public RWLockWrapper {
 public:
  // Null when the lock cannot be initialised.
  static std::unique_ptr<RWLockPosix> Create();

  ~RWLockPosix() override;
  RWLockPosix(const RWLockPosix&) = delete;
  RWLockPosix& operator=(const RWLockPosix&) = delete;

  void AcquireLockExclusive() override;  // write lock
  void ReleaseLockExclusive() override;
  void AcquireLockShared() override;  // read lock
  void ReleaseLockShared() override;

  // (Re)initialises the lock with default attributes; must not be called
  // while the lock is held. True on success.
  bool Init();

 private:
  RWLockPosix() = default;

  pthread_rwlock_t lock_{};
  bool initialised_ = false;
};

}  // namespace morvik::basic
