// MediaReplayWindow: the receive side's record of one sender's stream, by
// the sender sequence every media packet carries (head bytes 3-6; each
// packet a sender writes, raw or FEC, takes the next number, and a copy or
// retransmission repeats the number of the packet it copies). A packet is
// taken when it is new within the last kWidth numbers; a repeat, or
// anything older than the window, is dropped, so captured packets sent
// again cannot reach the jitter buffers. A copy passes once per number (a
// retransmission of a packet that was lost, or arrives before the original).
// A value type, used under its owner's lock.
#pragma once

#include <bitset>
#include <cstdint>

#include "base/util/seq_num_unwrapper.h"

namespace zvmorvik {

class MediaReplayWindow {
 public:
  static constexpr uint64_t kWidth = 1024;

  // True when the packet of `senderSeq` is to be taken; `copy` for a copy or
  // retransmission (packet types 1013 sent, 1014 received).
  bool Accept(uint32_t senderSeq, bool copy);

  // True for the packet types of copies and retransmissions.
  static bool IsCopyType(uint16_t packetType) { return packetType == 1013 || packetType == 1014; }

 private:
  SeqNumUnwrapper unwrapper_;
  bool any_ = false;
  uint64_t highest_ = 0;
  std::bitset<kWidth> originals_;
  std::bitset<kWidth> copies_;
};

}  // namespace zvmorvik
