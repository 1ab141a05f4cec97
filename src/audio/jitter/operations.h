// The playout operations a jitter-buffer pass decides on and the decode
// types with which a taken packet is decoded. Plain values, no state.
#pragma once

namespace zvmorvik {

// Result of the playout decision; kUndefined asks for a stream reset.
enum Operations {
  kUndefined = -1,
  kExpand = 0,
  kMerge = 1,
  kFastAccelerate = 2,
  kPreemptiveExpand = 3,
  kAccelerate = 4,
  kNormal = 5,
};

namespace audio {

// How a packet is decoded. The packet buffer sets it when a packet is taken.
enum DecodeType {
  kDecodeInbandMain = 0,      // a packet of an in-band FEC stream, its own frame
  kDecodeConceal = 1,         // no packet: conceal one frame
  kDecodeFecNext = 2,         // this frame from the FEC the next packet carries
  kDecodeFecAfterNext = 3,    // this frame from the second FEC slot of the packet after next
  kDecodePlain = 4,           // no in-band FEC: decode as is (conceal when empty)
};

}  // namespace audio
}  // namespace zvmorvik
