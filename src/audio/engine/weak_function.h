// WeakFunction: the task wrapper of every post of the audio streams. It
// holds its target weakly; when called after the target is gone it does
// nothing, otherwise it keeps the target alive for the call and runs the
// plain callable when set, else the one that takes the target.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace zvmorvik {

template <class T>
class WeakFunction {
 public:
  WeakFunction(std::weak_ptr<T> target, std::function<void()> fn)
      : target_(std::move(target)), plain_(std::move(fn)) {}
  WeakFunction(std::weak_ptr<T> target, std::function<void(std::shared_ptr<T>)> fn)
      : target_(std::move(target)), with_target_(std::move(fn)) {}

  void operator()() const {
    std::shared_ptr<T> locked = target_.lock();
    if (!locked) return;
    if (plain_) {
      plain_();
    } else if (with_target_) {
      with_target_(std::move(locked));
    }
  }

 private:
  std::weak_ptr<T> target_;
  std::function<void(std::shared_ptr<T>)> with_target_;
  std::function<void()> plain_;
};

}  // namespace zvmorvik
