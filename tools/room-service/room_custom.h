// The room service's custom-message channel and custom JSON commands: the
// per-key book that keeps every channel packet the service seals under a
// distinct nonce and catches client packets that reuse one, and the JSON
// command answer. Values only; TestRoom::Impl holds them under its mutex.
//
// Nonces of channel packets: the signaling nonce is the head length and the
// first eight head bytes, which for a channel head hold the command id and
// only the low 7 bits of the sequence. The service writes its own per-key
// counter first (three varint bytes: unique for 2^21 packets per key) and
// refuses to seal beyond that. A client's channel heads follow the peer's
// wire rule and repeat a nonce after 128 sequence steps of one command id
// with an equal head length; such repeats with other content are dropped and
// counted, so tests keep under 128 messages per command id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>

#include "room-service/room_crypto.h"

namespace testroom {

inline constexpr uint32_t kCmdCustomJson = 0x201B;
// A member's receipt of a forwarded channel message.
inline constexpr uint32_t kCmdChannelReceipt = 0x2404;

class ChannelNonceBook {
 public:
  enum class Seen { kNew, kRepeat, kReuse };
  // Nonces remembered per key, keys remembered for received packets, and
  // keys the service keeps a counter for (a counter is never forgotten, so
  // it never starts again under one key).
  static constexpr size_t kNoncesPerKey = 1024;
  static constexpr size_t kReceiveKeys = 256;
  static constexpr size_t kCounterKeys = 4096;
  static constexpr uint32_t kCounterLimit = 1u << 21;

  // A client packet sealed under `key` with `nonce`: new, an exact repeat
  // (same sealed bytes), or a reuse with other content. New ones are kept.
  Seen Check(const uint8_t key[16], const uint8_t nonce[12], const Bytes& sealed);
  // The next counter for a packet the service seals under `key` (from 1);
  // false when the key's counters are spent or the table is full.
  bool NextCounter(const uint8_t key[16], uint32_t* counter);

 private:
  struct Received {
    std::map<std::string, std::string> digests;  // nonce -> MD5 of the sealed bytes
    std::deque<std::string> order;
  };
  std::map<std::string, Received> received_;
  std::list<std::string> received_order_;  // least recently used first
  std::map<std::string, uint32_t> counters_;
};

// The body of a 0x201C answer: field 23 {1 result text}.
Bytes JsonCommandAnswerBody(uint32_t sdkappid, const std::string& result);

}  // namespace testroom
