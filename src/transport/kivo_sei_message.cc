/*
 * Carries short application messages inside a video stream as SEI units in front of a frame's own
 * data. Outgoing messages wait in a queue in time order; a frame takes the ones due by its pts,
 * packed one after another through a single shared buffer, and uses up one repeat of each. The
 * receiving side walks the units at the head of a frame and returns one frame record per matching
 * message. Escaping ties the two sides together: an escaped message holds no start code, so the
 * reader finds its end by searching for the next one.
 */
#include "transport/kivo_sei_message.h"

#include <utility>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "video/codec/zvs_video_frame.h"

#define SEI_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

std::atomic<int> SEI_MSG_PAYLOAD_ID{kDefaultSEIPayloadType};

namespace {

constexpr uint8_t kH264SeiHeader = 0x06;
constexpr uint8_t kH265SeiHeader[2] = {0x4E, 0x01};
constexpr uint8_t kTrailingBits = 0x80;
constexpr int kH265CodecId = 1;

uint8_t PayloadTypeByte() { return static_cast<uint8_t>(SEI_MSG_PAYLOAD_ID.load(std::memory_order_relaxed)); }

}  // namespace

int findNalStartCode(const uint8_t* data, size_t length, int* codeLength) {
  if (!data) return -1;
  for (size_t i = 0; i + 2 < length; ++i) {
    if (data[i] != 0) continue;
    // Without this four-byte test, 00 00 00 01 would be found one byte later as the three-byte
    // code, and its first zero would be counted to the unit before.
    if (i + 3 < length && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
      if (codeLength) *codeLength = 4;
      return static_cast<int>(i);
    }
    if (data[i + 1] == 0 && data[i + 2] == 1) {
      if (codeLength) *codeLength = 3;
      return static_cast<int>(i);
    }
  }
  return -1;
}

size_t add_emulation_prevention_three_byte(const uint8_t* message, size_t length, uint8_t* dest) {
  size_t out = 0;
  int zeros = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = message[i];
    // 00 00 01 becomes 00 00 03 01. The zero run restarts after the inserted byte and then counts
    // b itself, so 2048 zero bytes grow by 1023.
    if (zeros >= 2 && b <= 3) {
      dest[out++] = 0x03;
      zeros = 0;
    }
    dest[out++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

void de_emulation_prevention(uint8_t* data, size_t* length) {
  if (!data || !length) return;
  const size_t n = *length;
  size_t out = 0;
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = data[i];
    // 00 00 03 b (b <= 3): the 03 goes; b starts the next zero run, as the
    // writer continued with it (00 00 00 00 is written 00 00 03 00 00).
    if (zeros >= 2 && b == 3 && i + 1 < n && data[i + 1] <= 3) {
      zeros = 0;
      continue;
    }
    data[out++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  *length = out;
}

// ---- sender ----

int KIVOSEIMessageSender::sendSEIMessage(const ZVCopyOnWriteBuffer& message, int repeatCount) {
  if (message.empty() || message.size() > kMaxMessageSize || repeatCount < 1) {
    SEI_LOG(kLevelError, "SEI: sendSEIMessage refused, size:%d repeat:%d", static_cast<int>(message.size()),
            repeatCount);
    return -1;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (queue_.size() >= kMaxQueuedMessages) {
    SEI_LOG(kLevelWarn, "SEI: queue full (%d), the oldest message is dropped", static_cast<int>(queue_.size()));
    queue_.pop_front();
  }
  SEIMsg msg;
  // The time is taken under the lock, so queue order follows queue time and appendSEIBuffer can
  // stop at the first message that is not yet due.
  msg.queueTimeMs = zvf_generatePTS_ms();
  msg.data = message;
  msg.repeat = repeatCount;
  queue_.push_back(std::move(msg));
  return 0;
}

// Builds one unit in pack_buffer_, which the next call overwrites, so the caller takes the bytes
// out before it packs again or releases the lock. A 300-byte H.264 message with payload type 243
// starts 00 00 00 01 06 F3 FF 2D, since 300 = 255 + 45.
size_t KIVOSEIMessageSender::PackLocked(const uint8_t* message, size_t length, bool h265) {
  if (length == 0 || length > kMaxMessageSize) {
    SEI_LOG(kLevelError, "SEI: packSEIMessage  Error. msg size:%d", static_cast<int>(length));
    return 0;
  }
  // Largest unit: 7 header bytes, 9 size bytes, 3072 escaped bytes, 1
  // trailing byte; well inside the buffer.
  size_t pos = 0;
  pack_buffer_[pos++] = 0;
  pack_buffer_[pos++] = 0;
  pack_buffer_[pos++] = 0;
  pack_buffer_[pos++] = 1;
  if (h265) {
    pack_buffer_[pos++] = kH265SeiHeader[0];
    pack_buffer_[pos++] = kH265SeiHeader[1];
  } else {
    pack_buffer_[pos++] = kH264SeiHeader;
  }
  pack_buffer_[pos++] = PayloadTypeByte();
  // The size bytes count the message before escaping. A length of 255 gives FF 00: the last byte
  // is written even for a remainder of 0, because the reader takes the first byte other than FF as
  // the end of the run.
  for (size_t n = length; n >= 255; n -= 255) pack_buffer_[pos++] = 0xFF;
  pack_buffer_[pos++] = static_cast<uint8_t>(length % 255);
  pos += add_emulation_prevention_three_byte(message, length, pack_buffer_ + pos);
  // This byte is not zero, so a message that ends in zeros cannot run into the start code that
  // follows.
  pack_buffer_[pos++] = kTrailingBits;
  return pos;
}

ZVCopyOnWriteBuffer KIVOSEIMessageSender::packSEIMessage(const ZVCopyOnWriteBuffer& message, bool h265) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const size_t n = PackLocked(message.cdata(), message.size(), h265);
  return n == 0 ? ZVCopyOnWriteBuffer() : ZVCopyOnWriteBuffer(pack_buffer_, n);
}

int KIVOSEIMessageSender::appendSEIBuffer(ZVSVideoFrame* frame) {
  if (!frame) {
    SEI_LOG(kLevelError, "KIVOSEIMessageReciever: appendSEIBuffer Error, frame = null");
    return -1;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (queue_.empty()) return 0;
  const bool h265 = frame->codec_id == kH265CodecId;
  ZVCopyOnWriteBuffer accumulator;
  for (auto it = queue_.begin(); it != queue_.end();) {
    // The messages behind this one are not due either. With repeat 2 and queue time 100, frames
    // with pts 90, 120 and 140 carry the message 0, 1 and 1 times, and a frame at 160 erases it.
    if (it->queueTimeMs > frame->pts) break;
    if (it->repeat <= 0) {
      it = queue_.erase(it);
      continue;
    }
    const size_t n = PackLocked(it->data.cdata(), it->data.size(), h265);
    if (n > 0) {
      if (accumulator.empty()) accumulator.EnsureCapacity(n + frame->data.size());
      accumulator.AppendData(pack_buffer_, n);
    }
    // A spent message stays queued until a later frame passes it, so until then it still counts
    // towards kMaxQueuedMessages.
    --it->repeat;
    ++it;
  }
  if (accumulator.empty()) return 0;
  accumulator.AppendData(frame->data);
  frame->data = std::move(accumulator);
  return 0;
}

size_t KIVOSEIMessageSender::queuedCount() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return queue_.size();
}

// ---- receiver ----

void KIVOSEIMessageReciever::pushSEIFrame(const ZVSVideoFrame& frame, std::vector<ZVSVideoFrame>* out,
                                          const ZVCopyOnWriteBuffer& message) {
  ZVSVideoFrame sei = frame;
  sei.frame_type = kSEIMessageFrameType;
  sei.data = message;
  out->push_back(std::move(sei));
}

int KIVOSEIMessageReciever::parseSEIBuffer(const ZVSVideoFrame* frame, std::vector<ZVSVideoFrame>* out) {
  if (!frame || !out) {
    SEI_LOG(kLevelError, "KIVOSEIMessageReciever: parseSEIBuffer Error, frame = null");
    return -1;
  }
  const uint8_t* data = frame->data.cdata();
  const size_t size = frame->data.size();
  int code_length = 0;
  const int first = findNalStartCode(data, size, &code_length);
  if (first < 0) return 0;
  const bool h265 = frame->codec_id == kH265CodecId;
  const size_t header_length = h265 ? 2 : 1;
  const uint8_t wanted_type = PayloadTypeByte();
  size_t pos = static_cast<size_t>(first);
  while (true) {
    // Start code, NAL header and payload type must all be inside the data.
    if (size - pos < 4 + header_length + 1) return 0;
    // The first unit that is not an SEI unit behind a four-byte start code ends the walk, which is
    // how it stops at the picture data.
    if (data[pos] != 0 || data[pos + 1] != 0 || data[pos + 2] != 0 || data[pos + 3] != 1) return 0;
    pos += 4;
    if (h265 ? (data[pos] != kH265SeiHeader[0] || data[pos + 1] != kH265SeiHeader[1]) : data[pos] != kH264SeiHeader) {
      return 0;
    }
    pos += header_length;
    const uint8_t payload_type = data[pos++];
    while (pos < size && data[pos] == 0xFF) ++pos;
    if (pos >= size) return 0;  // the size run reaches the end
    ++pos;                      // the last size byte
    // The size bytes are skipped without being used: the next start code or the end of the data
    // bounds the message.
    const int next = findNalStartCode(data + pos, size - pos, &code_length);
    const size_t end = next < 0 ? size : pos + static_cast<size_t>(next);
    // The region holds the message and the trailing-bits byte; without a
    // message byte there is nothing to read.
    if (end - pos < 2) return 0;
    if (payload_type == wanted_type) {
      // The last byte of the region is the trailing-bits byte. Unescaping can shorten the message
      // further, hence the second size below.
      size_t length = end - pos - 1;
      ZVCopyOnWriteBuffer message(data + pos, length);
      de_emulation_prevention(message.data(), &length);
      message.SetSize(length);
      pushSEIFrame(*frame, out, message);
    }
    if (next < 0) return 0;
    pos = end;
  }
}

}  // namespace zvmorvik
