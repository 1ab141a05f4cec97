// Encoder steering through the room service: key-frame requests and RPS
// acknowledgements (0x200B) forwarded to the members they name as 0x2104,
// the sub-video seat (0x2005) kept in the sender's state bits, and the ping
// push (0x210E). Runs on the service thread with the service mutex held.
#pragma once

#include <cstdint>

namespace testroom {

inline constexpr uint32_t kCmdVideoFastCtrl = 0x200B;
inline constexpr uint32_t kCmdVideoSeat = 0x2005;
inline constexpr uint32_t kPushVideoFastCtrl = 0x2104;
inline constexpr uint32_t kPushPing = 0x210E;
// 0x200B body field 7 {1 type, 2 key-frame entries, 3 RPS entries}; the
// push carries field 11 {1 type, 2 or 3 the entries of its receiver}.
inline constexpr uint32_t kVideoFastCtrlField = 7;
inline constexpr uint32_t kVideoFastPushField = 11;
// 0x2005 body field 4 {1 seat type}: 3 takes the sub-video seat, 4 frees it.
inline constexpr uint32_t kVideoSeatField = 4;
inline constexpr uint32_t kSeatTakeSub = 3;
inline constexpr uint32_t kSeatFreeSub = 4;

}  // namespace testroom
