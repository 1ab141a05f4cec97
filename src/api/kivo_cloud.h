// KIVOCloud: the room object of the public interface, as an abstract
// interface. One object per room connection; the process-wide one comes from
// sharedInstance(), a second connection from createSubCloud().
//
// Threading: every instance method may be called from any thread. State
// changes run on the object's engine queue; host callbacks run on its
// delegate queue. The statics are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/kivo_cloud_types.h"

namespace kivo::api {

class KIVOCloud {
 public:
  virtual ~KIVOCloud() = default;

  // The process-wide room object, created on the first call.
  static std::shared_ptr<KIVOCloud> sharedInstance();
  // Destroys the process-wide object (spelt so); nothing without one.
  static void destroySharedIntance();
  // Selects the server environment; the custom environment 6 is refused.
  static void setNetEnv(int32_t env);
  static std::string getSDKVersion();

  // Process-wide log settings, shared by every room object.
  static void setLogLevel(int64_t level);
  static void setConsoleEnabled(bool enabled);
  static void setLogCompressEnabled(bool enabled);
  static void setLogDirPath(const std::string& path);
  // Receives every log line on the thread that logs; held weakly.
  static void setLogDelegate(std::shared_ptr<KIVOLogDelegate> delegate);

#define KIVO_CLOUD_METHOD(Ret, Name, Params, Args) virtual Ret Name Params = 0;
#include "api/kivo_cloud_methods.inc"
#undef KIVO_CLOUD_METHOD
};

}  // namespace kivo::api
