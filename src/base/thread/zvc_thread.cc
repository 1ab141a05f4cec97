#include "base/thread/zvc_thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/thread/zvc_condition.h"
#include "base/thread/zvc_spin_lock.h"

namespace zvmorvik {

namespace {

enum RoutineKind { kPlain = 0, kDelayed = 1, kPeriodic = 2 };

// Linux keeps 15 bytes of a thread name (16 with the terminator).
constexpr size_t kKernelNameBytes = 15;

}  // namespace

// Shared by every handle bound to it and every running thread; `lock`
// guards all other fields and is held only for short updates.
struct ZVCThread::ZVCRunnableReference {
  std::unique_ptr<ZVCRunnable> runnable;
  int64_t ref_count = 0;
  std::unique_ptr<std::thread> thread;
  bool joined = false;
  // A join() is inside std::thread::join; other joiners wait on
  // `ended_cond` instead of joining the same thread object twice.
  bool joining = false;
  bool ended = true;
  // Counts the runs started, so a waiting joiner returns when its run ended
  // even if a new run has begun since.
  uint64_t run_id = 0;
  std::condition_variable_any ended_cond;
  int64_t after_ms = std::numeric_limits<int64_t>::max();
  int64_t period_ms = std::numeric_limits<int64_t>::max();
  bool cancelled = false;
  ZVCCondition timer;
  ZVCSpinLock lock;
  char thread_name[128] = {};

  ~ZVCRunnableReference() { Retire(std::move(thread)); }

  // Drops one holder; the last one deletes the reference.
  void Release() {
    bool last;
    {
      std::lock_guard<ZVCSpinLock> guard(lock);
      last = --ref_count == 0;
    }
    if (last) delete this;
  }

  bool Cancelled() {
    std::lock_guard<ZVCSpinLock> guard(lock);
    return cancelled;
  }

  // Disposes of a thread object whose thread has ended (or is ending). A
  // thread left joinable (marked joined but never joined) is joined here
  // rather than destroyed joinable, which would end the process.
  static void Retire(std::unique_ptr<std::thread> old) {
    if (!old || !old->joinable()) return;
    if (old->get_id() == std::this_thread::get_id()) {
      old->detach();
    } else {
      old->join();
    }
  }

  void NameThread() {
    char name[sizeof(thread_name)];
    {
      std::lock_guard<ZVCSpinLock> guard(lock);
      std::memcpy(name, thread_name, sizeof(name));
    }
    if (name[0] == '\0') return;
    size_t cut = std::strlen(name);
    if (cut > kKernelNameBytes) {
      cut = kKernelNameBytes;
      // Do not leave half a UTF-8 character at the end.
      while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
      name[cut] = '\0';
    }
    pthread_setname_np(pthread_self(), name);
  }

  void Run() {
    if (runnable) runnable->run();
  }

  // Waits out `ms` on the timer unless cancelled first; a cancel that comes
  // before the wait begins still ends it at once (anyway-notification).
  void Delay(int64_t ms) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::min<int64_t>(ms, kFarMs));
    while (!Cancelled()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      timer.wait(static_cast<long>(left.count()));
    }
  }

  void CleanUp() {
    bool last;
    {
      std::lock_guard<ZVCSpinLock> guard(lock);
      ended = true;
      if (!joined && thread && thread->joinable()) thread->detach();
      joined = false;
      last = --ref_count == 0;
      // Waiting joiners hold a handle, so `last` is false whenever one waits.
      ended_cond.notify_all();
    }
    if (last) delete this;
  }

  static void Routine(ZVCRunnableReference* ref, int kind) {
    ref->NameThread();
    if (kind == kPlain) {
      ref->Run();
    } else if (kind == kDelayed) {
      int64_t after;
      {
        std::lock_guard<ZVCSpinLock> guard(ref->lock);
        after = ref->after_ms;
      }
      if (!ref->Cancelled()) ref->Delay(after);
      if (!ref->Cancelled()) ref->Run();
    } else {
      int64_t delay;
      {
        std::lock_guard<ZVCSpinLock> guard(ref->lock);
        delay = ref->after_ms;
      }
      while (!ref->Cancelled()) {
        ref->Delay(delay);
        if (ref->Cancelled()) break;
        ref->Run();
        std::lock_guard<ZVCSpinLock> guard(ref->lock);
        delay = ref->period_ms;
      }
    }
    ref->CleanUp();
  }

  // About 100 years: a delay beyond it means "until cancelled".
  static constexpr int64_t kFarMs = int64_t{100} * 365 * 24 * 3600 * 1000;
};

ZVCThread::ZVCThread(const char* name) { _init(nullptr, name); }

void ZVCThread::_init(ZVCRunnable* runnable, const char* name) {
  ref_ = new ZVCRunnableReference();
  ref_->runnable.reset(runnable);
  std::lock_guard<ZVCSpinLock> guard(ref_->lock);
  ref_->ref_count += 1;
  if (name) {
    std::strncpy(ref_->thread_name, name, sizeof(ref_->thread_name) - 1);
    ref_->thread_name[sizeof(ref_->thread_name) - 1] = '\0';
  }
}

ZVCThread::~ZVCThread() { ref_->Release(); }

bool ZVCThread::Launch(int kind, long after_ms, long period_ms, bool* started) {
  std::unique_ptr<std::thread> old;
  {
    std::lock_guard<ZVCSpinLock> guard(ref_->lock);
    // While a joiner is inside join() the old thread object must stay put.
    if (!ref_->ended || ref_->joining) {
      if (started) *started = false;
      return false;
    }
    if (kind != kPlain) {
      ref_->timer.cancelAnyWayNotify();
      ref_->cancelled = false;
      ref_->after_ms = after_ms;
      if (kind == kPeriodic) ref_->period_ms = period_ms;
    }
    ref_->ended = false;
    ref_->run_id += 1;
    ref_->ref_count += 1;
    old = std::move(ref_->thread);
    try {
      // The new thread waits on the spin lock until `thread` is stored, so
      // its clean-up always finds its own thread object.
      ref_->thread = std::make_unique<std::thread>(&ZVCRunnableReference::Routine, ref_, kind);
    } catch (const std::system_error&) {
      ref_->ended = true;
      ref_->ref_count -= 1;
      ref_->thread = std::move(old);
      if (started) *started = false;
      return false;
    }
    if (started) *started = true;
  }
  ZVCRunnableReference::Retire(std::move(old));
  return true;
}

bool ZVCThread::start(bool* started) { return Launch(kPlain, 0, 0, started); }

bool ZVCThread::start_after(long ms) { return Launch(kDelayed, ms, 0, nullptr); }

bool ZVCThread::start_periodic(long after_ms, long period_ms) {
  return Launch(kPeriodic, after_ms, period_ms, nullptr);
}

void ZVCThread::cancel_after() {
  {
    std::lock_guard<ZVCSpinLock> guard(ref_->lock);
    if (ref_->ended) return;
    ref_->cancelled = true;
  }
  ref_->timer.notifyAll(true);
}

bool ZVCThread::join() {
  std::thread* thread;
  {
    std::unique_lock<ZVCSpinLock> guard(ref_->lock);
    if (ref_->thread && ref_->thread->get_id() == std::this_thread::get_id()) return false;
    if (ref_->ended) return true;
    if (ref_->joining) {
      // Another thread joins this run: wait for its end rather than
      // joining the same thread twice (which would block for ever).
      const uint64_t run = ref_->run_id;
      ref_->ended_cond.wait(guard, [&] { return ref_->ended || ref_->run_id != run; });
      return true;
    }
    if (!ref_->thread || !ref_->thread->joinable()) return false;
    ref_->joined = true;
    ref_->joining = true;
    thread = ref_->thread.get();
  }
  thread->join();
  std::lock_guard<ZVCSpinLock> guard(ref_->lock);
  ref_->joining = false;
  return true;
}

void ZVCThread::outside_join() {
  std::lock_guard<ZVCSpinLock> guard(ref_->lock);
  if (!ref_->joined && ref_->ended) ref_->joined = true;
}

bool ZVCThread::isruning() const {
  std::lock_guard<ZVCSpinLock> guard(ref_->lock);
  return !ref_->ended;
}

pthread_t ZVCThread::tid() const {
  std::lock_guard<ZVCSpinLock> guard(ref_->lock);
  return ref_->thread ? ref_->thread->native_handle() : pthread_t{};
}

const char* ZVCThread::thread_name() const { return ref_->thread_name; }

}  // namespace zvmorvik
