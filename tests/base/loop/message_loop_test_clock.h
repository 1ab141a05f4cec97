// A steady clock for loop tests that moves only when told, starting at
// 2,000,000,000 ms, and small helpers to synchronise with a loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/loop/message_loop.h"
#include "support/test_support.h"

namespace kivo::test {

class LoopTestClock {
 public:
  static constexpr int64_t kStartMs = 2000000000;

  // The source shares the clock's state, so a loop may outlive the clock.
  zvmorvik::MessageLoop::SteadyNsSource Source() const {
    return [ns = ns_] { return ns->load(); };
  }
  void AdvanceMs(int64_t ms) { *ns_ += ms * 1000000; }
  int64_t NowMs() const { return ns_->load() / 1000000; }

 private:
  std::shared_ptr<std::atomic<int64_t>> ns_ =
      std::make_shared<std::atomic<int64_t>>(kStartMs * 1000000);
};

// Returns once every task the loop was running or had queued before the
// call has finished (a marker posted now has run).
inline bool FlushLoop(zvmorvik::MessageLoop& loop) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  loop.PostTask([done] { *done = true; });
  return WaitUntil([&] { return done->load(); });
}

// A gate that a task can wait on until the test opens it.
class Gate {
 public:
  void Open() { open_ = true; }
  void Wait() const { WaitUntil([this] { return open_.load(); }); }

 private:
  std::atomic<bool> open_{false};
};

}  // namespace kivo::test
