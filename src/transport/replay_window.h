// MediaReplayWindow: the receive side's record of one sender stay's stream,
// by the sender sequence every media packet carries (head bytes 3-6; each
// packet a sender writes, raw or FEC, takes the next number, and a copy or
// retransmission repeats the number of the packet it copies). A packet is
// taken when it is new within the last kWidth numbers; a repeat, or
// anything older than the window, is dropped, so captured packets sent
// again cannot reach the jitter buffers. A copy passes once per number (a
// retransmission of a packet that was lost, or arrives before the original).
//
// A number kWidth or more away from the mark, ahead or behind, moves
// nothing on its own: one stray or replayed datagram cannot push the window
// out of the live stream's reach. Only kRestartRun originals in a row, each
// at most kRunStep after the one before (losses allowed), restart the window
// at their numbering, as a sender that came back numbering afresh sends, and
// only once the current numbering has been quiet for kQuietMs: a burst
// replayed while the stream goes on is dropped whole. The packets of the
// run before its last are dropped. Restart() starts a new stay at once (the
// owner knows the sender entered again).
// A value type, used under its owner's lock.
#pragma once

#include <bitset>
#include <cstdint>

namespace zvmorvik {

class MediaReplayWindow {
 public:
  static constexpr uint32_t kWidth = 1024;
  static constexpr int kRestartRun = 3;
  static constexpr uint32_t kRunStep = 16;
  static constexpr uint64_t kQuietMs = 200;

  // True when the packet of `senderSeq` is to be taken; `copy` for a copy or
  // retransmission (packet types 1013 sent, 1014 received); `nowMs` the
  // receive time on a steady millisecond clock.
  bool Accept(uint32_t senderSeq, bool copy, uint64_t nowMs);

  // Forgets the stay: the next packet starts the window wherever it lies.
  void Restart();

  // True for the packet types of copies and retransmissions.
  static bool IsCopyType(uint16_t packetType) { return packetType == 1013 || packetType == 1014; }

 private:
  // A number far from the mark: counts it into the run that may restart
  // the window; true when it completed the run (the window then restarted).
  bool CountFarPacket(uint32_t senderSeq, uint64_t nowMs);

  bool any_ = false;
  uint32_t highest_ = 0;
  std::bitset<kWidth> originals_;
  std::bitset<kWidth> copies_;
  uint64_t last_taken_ms_ = 0;
  // The run of far originals seen since the last packet taken.
  uint32_t run_last_ = 0;
  int run_length_ = 0;
};

}  // namespace zvmorvik
