// _KIVOAccountInfo: one entry of the room's user lists, as the room session
// reports them to the API layer (onAVUserListChange, onWholeUserListChange).
// A plain record: copy it freely; no thread rule of its own.
#pragma once

#include <cstdint>
#include <string>

namespace zvmorvik {

struct _KIVOAccountInfo {
  uint64_t tinyId = 0;      // the user's numeric id assigned by the service
  std::string strTinyId;    // decimal text of tinyId
  std::string userId;       // UTF-8; the decimal tiny id when the service sent none
  uint32_t extraValue = 0;  // carried from the service's entry, never interpreted
  // Stream-state bits: 0x1 big, 0x2 small, 0x4 sub video, 0x8 audio,
  // 0x10/0x20/0x40 muted big/sub/audio, 0x80 cross-room connection.
  uint32_t state = 0;
  uint32_t prevState = 0;   // the state before this change (0 for a user who just entered)
  uint32_t exitReason = 0;  // the service's reason code when the user left
};

}  // namespace zvmorvik
