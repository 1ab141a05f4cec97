// SinkHook: implements a one-operation encoder sink by forwarding to a
// member function of a weakly held owner, so that the sink registry never
// keeps the owner alive. HookSink/UnhookSink may run on any thread;
// onSinkCall runs on the producer's thread, copies owner and member under
// the hook's mutex and calls outside it, so UnhookSink never waits for a
// running call, and a call that starts after UnhookSink does nothing.
#pragma once

#include <memory>
#include <mutex>

namespace zvmorvik {

template <class Owner, class Interface, class Frame>
class SinkHook : public Interface {
 public:
  using Method = void (Owner::*)(Frame);

  SinkHook() = default;
  SinkHook(const SinkHook&) = delete;
  SinkHook& operator=(const SinkHook&) = delete;

  void HookSink(std::weak_ptr<Owner> owner, Method method) {
    std::lock_guard<std::mutex> lock(mutex_);
    owner_ = std::move(owner);
    method_ = method;
  }

  void UnhookSink() {
    std::lock_guard<std::mutex> lock(mutex_);
    owner_.reset();
    method_ = nullptr;
  }

  void onSinkCall(Frame frame) override {
    std::shared_ptr<Owner> owner;
    Method method = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      owner = owner_.lock();
      method = method_;
    }
    if (owner && method) ((*owner).*method)(frame);
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<Owner> owner_;  // guarded by mutex_
  Method method_ = nullptr;     // guarded by mutex_
};

}  // namespace zvmorvik
