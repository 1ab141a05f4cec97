// KIVOCloudProxy: the front of the shared room object. Every public method
// is forwarded to the room object it holds; after destroy() (or around a
// room object that failed to initialise) each call logs "Calling method on
// destroyed KIVOCloud: %p, %s" and returns the zero value.
//
// Threading: any thread. The room object pointer is copied under a small
// mutex for each call, so a call racing with destroy() either reaches the
// object or is logged and dropped; the lock is never held during a call.
#pragma once

#include <memory>
#include <mutex>

#include "api/kivo_cloud.h"

namespace kivo::api {

class KIVOCloudImpl;

class KIVOCloudProxy final : public KIVOCloud {
 public:
  explicit KIVOCloudProxy(std::shared_ptr<KIVOCloudImpl> instance);
  ~KIVOCloudProxy() override;
  KIVOCloudProxy(const KIVOCloudProxy&) = delete;
  KIVOCloudProxy& operator=(const KIVOCloudProxy&) = delete;

  // Logs "KIVOEngine:%p destroy", posts the room object's tear-down and
  // drops the proxy's reference.
  void destroy();
  std::shared_ptr<KIVOCloudImpl> cloudInstance() const;

#define KIVO_CLOUD_METHOD(Ret, Name, Params, Args) Ret Name Params override;
#include "api/kivo_cloud_methods.inc"
#undef KIVO_CLOUD_METHOD

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<KIVOCloudImpl> cloud_;  // guarded by mutex_
};

}  // namespace kivo::api
