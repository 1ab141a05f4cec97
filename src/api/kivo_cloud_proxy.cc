/*
 * Implements the forwarding front of the room object: the method list is expanded once through a
 * macro, giving each listed method the same body. That body takes its own reference through
 * cloudInstance(), so the target stays alive for the whole call even if destroy() runs meanwhile.
 * destroy() empties the same guarded pointer, after which calls take the zero-value path.
 */
#include "api/kivo_cloud_proxy.h"

#include <type_traits>
#include <utility>

#include "api/kivo_cloud_impl.h"
#include "base/log/zvc_log.h"

namespace kivo::api {
namespace {

template <typename R>
R zeroValue() {
  // For void the branch is discarded and the body is empty, so the macro can write one return
  // statement for every Ret.
  if constexpr (!std::is_void_v<R>) return R{};
}

}  // namespace

KIVOCloudProxy::KIVOCloudProxy(std::shared_ptr<KIVOCloudImpl> instance)
    : cloud_(std::move(instance)) {}

KIVOCloudProxy::~KIVOCloudProxy() = default;

void KIVOCloudProxy::destroy() {
  std::shared_ptr<KIVOCloudImpl> cloud;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the pointer out under the lock lets one caller alone start the tear-down; a second
    // destroy() finds null and only logs.
    cloud = std::move(cloud_);
    cloud_.reset();
  }
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "KIVOEngine:%p destroy",
          static_cast<void*>(cloud.get()));
  if (cloud) cloud->destroyClean();
}

std::shared_ptr<KIVOCloudImpl> KIVOCloudProxy::cloudInstance() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cloud_;
}

// Each forwarder copies the pointer under the lock and calls outside it.
#define KIVO_CLOUD_METHOD(Ret, Name, Params, Args)                                          \
  Ret KIVOCloudProxy::Name Params {                                                         \
    std::shared_ptr<KIVOCloudImpl> cloud = cloudInstance();                                 \
    if (!cloud) {                                                                           \
      zvf_log(kLevelError, __FILE__, __LINE__, __func__,                                    \
              "Calling method on destroyed KIVOCloud: %p, %s", static_cast<void*>(this), \
              __func__);                                                                    \
      return zeroValue<Ret>();                                                              \
    }                                                                                       \
    return cloud->Name Args;                                                                \
  }
#include "api/kivo_cloud_methods.inc"
#undef KIVO_CLOUD_METHOD

}  // namespace kivo::api
