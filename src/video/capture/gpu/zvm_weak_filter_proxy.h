// ZVMWeakFilterProxy: a frame target that forwards every target operation
// to a filter it does not keep alive, so a filter can be the target of
// another source without being retained by it (breaking ownership cycles).
// While the filter lives the calls reach it; once it is gone they are
// dropped and answer 0, false or the zero size.
//
// Which operations the target supplies itself (rather than the interface's
// empty defaults) is answered from the class kept when the proxy was made,
// so the answer stays the same after the target is gone.
//
// Threading: the proxy may be called from any thread; each call locks the
// weak reference first, so a target being destroyed is simply not called.
// The target's own threading rules apply to forwarded calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "video/capture/gpu/zvc_output.h"

namespace zvmorvik {

// The operations of the frame-target interface.
enum class ZVCInputSelector : uint32_t {
  kNewFrameReadyAtTime = 0,
  kSetInputFramebuffer,
  kNextAvailableTextureIndex,
  kSetInputSize,
  kSetInputRotation,
  kMaximumOutputSize,
  kEndProcessing,
  kShouldIgnoreUpdatesToThisTarget,
  kEnabled,
  kWantsMonochromeInput,
  kSetCurrentlyReceivingMonochromeInput,
};

// What the proxy keeps of its target's class: its name and the set of
// target operations the class (or a base between it and the interface)
// supplies itself.
struct ZVMTargetClass {
  std::string name;
  uint32_t implemented = 0;  // bit i: ZVCInputSelector i
  bool respondsToSelector(ZVCInputSelector selector) const {
    return (implemented >> static_cast<uint32_t>(selector)) & 1u;
  }

  template <class T>
  static std::shared_ptr<const ZVMTargetClass> of();
};

namespace weak_proxy_detail {

template <class M>
struct DeclaringClass;
template <class C, class R, class... A>
struct DeclaringClass<R (C::*)(A...)> {
  using type = C;
};

// Whether &T::op names a member declared below the interface.
template <class M>
constexpr bool Overrides() {
  return !std::is_same_v<typename DeclaringClass<M>::type, ZVCInput>;
}

}  // namespace weak_proxy_detail

template <class T>
std::shared_ptr<const ZVMTargetClass> ZVMTargetClass::of() {
  using weak_proxy_detail::Overrides;
  const bool supplies[] = {
      Overrides<decltype(&T::newFrameReadyAtTime)>(),
      Overrides<decltype(&T::setInputFramebuffer)>(),
      Overrides<decltype(&T::nextAvailableTextureIndex)>(),
      Overrides<decltype(&T::setInputSize)>(),
      Overrides<decltype(&T::setInputRotation)>(),
      Overrides<decltype(&T::maximumOutputSize)>(),
      Overrides<decltype(&T::endProcessing)>(),
      Overrides<decltype(&T::shouldIgnoreUpdatesToThisTarget)>(),
      Overrides<decltype(&T::enabled)>(),
      Overrides<decltype(&T::wantsMonochromeInput)>(),
      Overrides<decltype(&T::setCurrentlyReceivingMonochromeInput)>(),
  };
  auto info = std::make_shared<ZVMTargetClass>();
  info->name = typeid(T).name();
  for (uint32_t i = 0; i < sizeof(supplies) / sizeof(supplies[0]); ++i) {
    if (supplies[i]) info->implemented |= 1u << i;
  }
  return info;
}

class ZVMWeakFilterProxy : public ZVCInput {
 public:
  // A proxy holding `target` weakly and its class strongly.
  template <class T>
  static std::shared_ptr<ZVMWeakFilterProxy> proxyWithTarget(const std::shared_ptr<T>& target) {
    static_assert(std::is_base_of_v<ZVCInput, T>, "a proxy forwards frame-target operations");
    return std::make_shared<ZVMWeakFilterProxy>(std::weak_ptr<ZVCInput>(target), ZVMTargetClass::of<T>());
  }

  ZVMWeakFilterProxy(std::weak_ptr<ZVCInput> target, std::shared_ptr<const ZVMTargetClass> targetClass);

  // Answered from the class kept at creation, alive target or not.
  bool respondsToSelector(ZVCInputSelector selector) const;
  std::shared_ptr<ZVCInput> target() const { return target_.lock(); }
  const std::shared_ptr<const ZVMTargetClass>& targetClass() const { return targetClass_; }

  void newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) override;
  void setInputFramebuffer(const ZVCFramebufferRef& framebuffer, int64_t index) override;
  int64_t nextAvailableTextureIndex() override;
  void setInputSize(ZVCSize size, int64_t index) override;
  void setInputRotation(uint64_t mode, int64_t index) override;
  ZVCSize maximumOutputSize() override;
  void endProcessing() override;
  bool shouldIgnoreUpdatesToThisTarget() override;
  bool enabled() override;
  bool wantsMonochromeInput() override;
  void setCurrentlyReceivingMonochromeInput(bool on) override;

 private:
  std::weak_ptr<ZVCInput> target_;
  std::shared_ptr<const ZVMTargetClass> targetClass_;
};

}  // namespace zvmorvik
