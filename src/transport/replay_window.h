// MediaReplayWindow: the receive side's record of one sender's stream, by
// the sender sequence every media packet carries (head bytes 3-6; each
// packet a sender writes, raw or FEC, takes the next number, and a copy or
// retransmission repeats the number of the packet it copies). A packet is
// taken when it is new within the last kWidth numbers; a repeat, or
// anything older than the window, is dropped, so captured packets sent
// again cannot reach the jitter buffers. A copy passes once per number (a
// retransmission of a packet that was lost, or arrives before the original).
//
// A stay is one run of the sender's numbering. The window keeps the range
// each of the last kKeptRanges stays used (from kWidth below its lowest
// number taken to its highest), and the current stay's range: the sender's
// key outlives a stay, so packets sealed during an earlier stay, or long
// ago in this one, still open. A number inside any of these ranges never
// starts a stay, neither after Restart() nor as a far run.
//
// A number kWidth or more away from the mark, ahead or behind, moves
// nothing on its own: one stray or replayed datagram cannot push the window
// out of the live stream's reach. Only kRestartRun originals in a row, each
// at most kRunStep after the one before (losses allowed), outside every
// kept range, restart the window at their numbering, as a sender that came
// back numbering afresh without its leave sends, and only once the current
// numbering has been quiet for kQuietMs: a burst replayed while the stream
// goes on is dropped whole. The packets of the run before its last are
// dropped. Restart() starts a new stay at once (the owner learnt from the
// service that the sender entered again or left).
// A value type, used under its owner's lock.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>

namespace zvmorvik {

class MediaReplayWindow {
 public:
  static constexpr uint32_t kWidth = 1024;
  static constexpr int kRestartRun = 3;
  static constexpr uint32_t kRunStep = 16;
  static constexpr uint64_t kQuietMs = 200;
  static constexpr size_t kKeptRanges = 8;

  // True when the packet of `senderSeq` is to be taken; `copy` for a copy or
  // retransmission (packet types 1013 sent, 1014 received); `nowMs` the
  // receive time on a steady millisecond clock.
  bool Accept(uint32_t senderSeq, bool copy, uint64_t nowMs);

  // Ends the stay: the next packet outside the kept ranges starts the
  // window wherever it lies.
  void Restart();

  // True for the packet types of copies and retransmissions.
  static bool IsCopyType(uint16_t packetType) { return packetType == 1013 || packetType == 1014; }

 private:
  struct Range {
    uint32_t low = 0;   // lowest number taken
    uint32_t high = 0;  // highest number taken
  };

  // A number far from the mark: counts it into the run that may restart
  // the window; true when it completed the run (the window then restarted).
  bool CountFarPacket(uint32_t senderSeq, uint64_t nowMs);
  // True when `senderSeq` lies in the range of a kept stay or the current one.
  bool InUsedRange(uint32_t senderSeq) const;

  bool any_ = false;
  uint32_t lowest_ = 0;
  uint32_t highest_ = 0;
  std::bitset<kWidth> originals_;
  std::bitset<kWidth> copies_;
  uint64_t last_taken_ms_ = 0;
  // The run of far originals seen since the last packet taken.
  uint32_t run_last_ = 0;
  int run_length_ = 0;
  // The ranges of earlier stays, a ring of the last kKeptRanges.
  std::array<Range, kKeptRanges> ranges_{};
  size_t range_count_ = 0;
  size_t range_next_ = 0;
};

}  // namespace zvmorvik
