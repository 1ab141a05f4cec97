// ZVINotifyDelegate: how a media module (camera, preprocessor, encoders,
// stream controllers) reports an event upward: an event id and a dictionary
// of parameters. The reporter holds its delegate weakly and calls it on the
// reporter's own thread or queue; an implementation must not block.
#pragma once

#include <cstdint>

#include "net/json/json.h"

namespace zvmorvik {

class ZVINotifyDelegate {
 public:
  virtual ~ZVINotifyDelegate() = default;
  virtual void onNotifyEvent(int32_t eventId, const json::Object& params) = 0;
};

}  // namespace zvmorvik
