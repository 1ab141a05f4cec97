// _KIVOAccountInfo: one entry of the room's user lists, as the room session
// reports them to the API layer (onAVUserListChange, onWholeUserListChange).
// A plain record: copy it freely; no thread rule of its own.
#pragma once

#include <cstdint>
#include <string>

namespace zvmorvik {

struct _KIVOAccountInfo {
  uint64_t tinyId = 0;     // the user's tiny id assigned by the service
  std::string userId;      // UTF-8
  int32_t videoState = 0;  // bits: 1 big, 2 small, 4 sub, 8 audio, 16/32/64 muted main/sub/audio
  uint32_t exitReason = 0; // the server's reason code when the user left
};

}  // namespace zvmorvik
