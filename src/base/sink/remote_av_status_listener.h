// IRemoteAVStatusListener: the consumer of remote audio/video status changes,
// registered in the sink registry as SINK_REMOTE_AV_STATUS under
// kSinkLocalUserID and stream id 2^64-1. Producers (the remote jitter
// buffers) call it on their own threads; implementations must not block.
#pragma once

#include <cstdint>
#include <string>

#include "base/event/kivo_stream_type.h"

namespace zvmorvik {

// Status of a remote stream and the reason of its last change, as integers
// the producers define.
using ZVEAVStatusType = int32_t;
using ZVEAVStatusChangeReason = int32_t;

class IRemoteAVStatusListener {
 public:
  // Virtual: listeners are owned and destroyed through this base too.
  virtual ~IRemoteAVStatusListener() = default;
  // `userId` is the remote user's tiny id in decimal.
  virtual void OnRemoteVideoStatusUpdated(std::string userId, KivoStreamType type,
                                          ZVEAVStatusType status,
                                          ZVEAVStatusChangeReason reason) = 0;
  virtual void OnRemoteAudioStatusUpdated(std::string userId, ZVEAVStatusType status,
                                          ZVEAVStatusChangeReason reason) = 0;
};

}  // namespace zvmorvik
