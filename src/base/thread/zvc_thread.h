// ZVCThread: a named thread object that runs its runnable once, once after a
// delay, or periodically until cancelled. Any thread may call its methods.
// The runnable is shared between the handle and the running thread: it lives
// until the handle is gone and the last run has ended, so destroying the
// handle of a running thread is safe (the thread finishes on its own).
// The full name is kept here; the kernel gets its first 15 bytes.
#pragma once

#include <pthread.h>

#include <type_traits>
#include <utility>

namespace zvmorvik {

class ZVCRunnable {
 public:
  virtual ~ZVCRunnable() = default;
  virtual void run() = 0;
};

template <class F>
class ZVCRunnableFunctor : public ZVCRunnable {
 public:
  explicit ZVCRunnableFunctor(F f) : f_(std::move(f)) {}
  void run() override { f_(); }

 private:
  F f_;
};

class ZVCThread {
 public:
  struct ZVCRunnableReference;

  // A thread without work: its starts run nothing.
  explicit ZVCThread(const char* name = nullptr);

  // A thread that calls `f()` on every run.
  template <class F, class = std::enable_if_t<std::is_invocable_v<F&>>>
  explicit ZVCThread(F f, const char* name = nullptr) {
    _init(new ZVCRunnableFunctor<F>(std::move(f)), name);
  }

  virtual ~ZVCThread();
  ZVCThread(const ZVCThread&) = delete;
  ZVCThread& operator=(const ZVCThread&) = delete;

  // Runs once on a new thread. False, with *started false, while a thread
  // of this object still runs.
  bool start(bool* started = nullptr);
  // Waits `ms`, then runs once unless cancelled. False while a thread runs.
  bool start_after(long ms);
  // Waits `after_ms`, then runs and waits `period_ms` (end of one run to the
  // start of the next) until cancelled. False while a thread runs.
  bool start_periodic(long after_ms, long period_ms);
  // Ends a delayed or periodic thread at its next wait (at once when it is
  // waiting or has not started waiting yet); a run in progress completes.
  void cancel_after();
  void cancel_periodic() { cancel_after(); }

  // Waits for the running thread to end. False at once when called from
  // that thread itself; true at once when no thread runs.
  bool join();
  // Marks the thread as joined when nothing runs, so that its next run does
  // not detach itself. Does not wait.
  void outside_join();
  bool isruning() const;
  // The running thread's handle; 0 when none.
  pthread_t tid() const;
  // The full name given at construction.
  const char* thread_name() const;

 private:
  void _init(ZVCRunnable* runnable, const char* name);
  bool Launch(int kind, long after_ms, long period_ms, bool* started);

  ZVCRunnableReference* ref_ = nullptr;
};

}  // namespace zvmorvik
