// Custom SEI messages: short application messages that ride inside the
// video stream as SEI NAL units, so they stay in step with the frames.
//
// One unit as written (Annex B, the same for H.264 and H.265):
//   00 00 00 01 | 06 (H.264) or 4E 01 (H.265) | payload type |
//   n / 255 bytes FF, then n % 255 | the n message bytes, escaped | 80
//
// KIVOSEIMessageSender queues messages of one local video stream and puts
// every due message in front of the next frames, a given number of times.
// Threads: sendSEIMessage from the room core's threads, appendSEIBuffer on
// the stream's send loop; both take the sender's recursive mutex.
//
// KIVOSEIMessageReciever finds the SEI units at the start of a received
// frame and turns each message into a frame record of its own. It has no
// state; every read is bounded by the frame's data (the bytes come from
// the network).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "base/buffer/zv_copy_on_write_buffer.h"

namespace zvmorvik {

struct ZVSVideoFrame;

// The SEI payload type of custom messages, process-wide (default 243). Only
// its low byte is written and compared.
extern std::atomic<int> SEI_MSG_PAYLOAD_ID;
constexpr int kDefaultSEIPayloadType = 243;
// The frame type of a message frame made by the receiver.
constexpr int32_t kSEIMessageFrameType = 17;

// Position of the first start code in `data` (00 00 00 01 or 00 00 01),
// its length (4 or 3) in `codeLength`; -1 when there is none.
int findNalStartCode(const uint8_t* data, size_t length, int* codeLength);
// Writes `message` with an 03 inserted wherever two zero bytes would be
// followed by a byte of 0..3; `dest` holds at least length * 3 / 2 + 1
// bytes. Returns the written length.
size_t add_emulation_prevention_three_byte(const uint8_t* message, size_t length, uint8_t* dest);
// Removes the inserted bytes in place (00 00 03 b with b <= 3 loses the
// 03, and b counts towards the next zero run); `length` in: the data's
// length, out: the new length.
void de_emulation_prevention(uint8_t* data, size_t* length);

class KIVOSEIMessageSender {
 public:
  static constexpr size_t kMaxMessageSize = 2048;
  // With video muted nothing consumes the queue: beyond this many messages
  // the oldest is dropped.
  static constexpr size_t kMaxQueuedMessages = 64;
  static constexpr size_t kPackBufferSize = 4096;

  struct SEIMsg {
    uint64_t queueTimeMs = 0;  // zvf_generatePTS_ms when queued
    ZVCopyOnWriteBuffer data;
    int32_t repeat = 0;  // frames still to carry it
  };

  KIVOSEIMessageSender() = default;
  KIVOSEIMessageSender(const KIVOSEIMessageSender&) = delete;
  KIVOSEIMessageSender& operator=(const KIVOSEIMessageSender&) = delete;

  // 0 when queued; -1 for an empty message, one above 2048 bytes or a
  // repeat count below 1 (nothing queued).
  int sendSEIMessage(const ZVCopyOnWriteBuffer& message, int repeatCount);
  // Puts every message due by the frame's pts in front of its data (one
  // copy of the frame's bytes when any is due). -1 for a null frame.
  int appendSEIBuffer(ZVSVideoFrame* frame);
  // One SEI unit for `message`; empty for an empty or over-long message.
  ZVCopyOnWriteBuffer packSEIMessage(const ZVCopyOnWriteBuffer& message, bool h265);

  size_t queuedCount();

 private:
  // Packs into pack_buffer_ (mutex held); the unit's length, 0 on refusal.
  size_t PackLocked(const uint8_t* message, size_t length, bool h265);

  std::recursive_mutex mutex_;
  std::deque<SEIMsg> queue_;                 // guarded by mutex_
  uint8_t pack_buffer_[kPackBufferSize] = {};  // guarded by mutex_
};

class KIVOSEIMessageReciever {
 public:
  // Appends one frame of type 17 per custom message at the start of the
  // frame's data (the data itself is left unchanged). -1 for a null frame.
  static int parseSEIBuffer(const ZVSVideoFrame* frame, std::vector<ZVSVideoFrame>* out);
  // Appends a copy of `frame` with frame type 17 and `message` as data.
  static void pushSEIFrame(const ZVSVideoFrame& frame, std::vector<ZVSVideoFrame>* out,
                           const ZVCopyOnWriteBuffer& message);
};

}  // namespace zvmorvik
