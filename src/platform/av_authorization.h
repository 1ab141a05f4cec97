// The platform's media permission states, shared by the microphone and the
// camera: not asked yet, restricted by policy, denied by the user, granted.
#pragma once

#include <cstdint>

namespace kivo::platform {

enum AVAuthorizationStatus : int64_t {
  AVAuthorizationStatusNotDetermined = 0,
  AVAuthorizationStatusRestricted = 1,
  AVAuthorizationStatusDenied = 2,
  AVAuthorizationStatusAuthorized = 3,
};

}  // namespace kivo::platform
