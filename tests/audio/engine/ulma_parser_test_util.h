// A sender (packager + FEC encoder) and a receiver (packet buffer + parser)
// wired as the local stream and a jitter buffer use them, for the parser
// tests.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "audio/engine/fec/fec_encoder.h"
#include "audio/engine/ulma_packager.h"
#include "audio/engine/ulma_parser.h"
#include "audio/jitter/packet_buffer.h"

namespace zvmorvik::test {

using Bytes = std::vector<uint8_t>;

struct SentPacket {
  Bytes bytes;
  uint16_t seq = 0;
  uint32_t timestamp_ms = 0;
};

// Send packs a payload, records it in audio and passes it to the encoder; finished repair packets
// come back through Listener and land in fec. Listener keeps a raw pointer to this object, so a
// sender must stay where it was constructed.
class UlmaSender {
 public:
  explicit UlmaSender(uint8_t n, uint8_t m) : listener_(std::make_shared<Listener>(this)) {
    encoder_.SetListener(listener_);
    encoder_.SetRatio(n, m);
  }
  // Packs one 20 ms 48 kHz frame and feeds it to the FEC encoder.
  const SentPacket& Send(uint16_t seq, const Bytes& payload, uint32_t timestamp_ms) {
    // The frame is built on a writable pointer, so the const payload is copied first; the copy
    // outlives the packing call.
    Bytes copy = payload;
    AudioFrame in(copy.data(), static_cast<int>(copy.size()));
    in.seq = seq;
    // 960 samples at 48 kHz are 20 ms.
    in.samples_per_channel = 960;
    in.timestamp_ms = timestamp_ms;
    in.energy = 3000;
    AudioFrame out;
    packager_.PackEncodedFrame(in, out);
    audio.push_back({Bytes(out.data, out.data + out.length), seq, timestamp_ms});
    // The encoder gets its own copy, so the packet recorded in audio cannot be altered through
    // source.
    Bytes packet = audio.back().bytes;
    AudioFrame source(packet.data(), static_cast<int>(packet.size()));
    source.seq = seq;
    source.timestamp_ms = timestamp_ms;
    encoder_.EncodeOneFrame(source);
    // The reference holds until the next Send, when audio may grow and move its elements.
    return audio.back();
  }
  std::vector<SentPacket> audio;
  std::vector<SentPacket> fec;

 private:
  class Listener : public audio::FECEncoderListener {
   public:
    explicit Listener(UlmaSender* s) : s_(s) {}
    // Repair packets go through the same packager_ as the audio, and the bytes are copied because
    // out ends with this call.
    void OnFECPacket(AudioFrame& repair) override {
      AudioFrame out;
      s_->packager_.PackFECFrame(repair, out);
      s_->fec.push_back({Bytes(out.data, out.data + out.length), repair.seq, repair.timestamp_ms});
    }

   private:
    UlmaSender* s_;
  };
  audio::UlmaPackager packager_;
  audio::FECEncoder encoder_;
  std::shared_ptr<Listener> listener_;
};

// Holds copies of a recovered frame's fields, so tests can inspect them after the parser has freed
// the frame.
struct RebuiltPacket {
  Bytes bytes;
  uint16_t seq = 0;
  uint32_t timestamp_ms = 0;
  uint32_t header_timestamp = 0;
  uint32_t packet_type = 0;
  uint32_t sample_rate = 0;
};

class UlmaReceiver {
 public:
  UlmaReceiver() : buffer(100000, nullptr), parser(&buffer) {}
  // The write path of a jitter buffer: parse, store audio, try recovery,
  // store what was rebuilt.
  int Receive(const SentPacket& p) { return Receive(p.bytes, p.timestamp_ms); }
  // A refused packet returns early: nothing is stored and no recovery is tried.
  int Receive(const Bytes& bytes, uint32_t timestamp_ms) {
    AudioFrame frame(static_cast<int>(bytes.size()));
    frame.AppendData(bytes.data(), static_cast<int>(bytes.size()));
    frame.timestamp_ms = timestamp_ms;
    frame.packet_type = 1;
    const int result = parser.ReceivePacket(&frame);
    if (result != 0) return result;
    // Types 2 and 4 and empty frames are not stored as audio, but they still reach
    // TryRecoverPackets below. Type 4 is what an end-of-stream packet becomes.
    if (frame.packet_type != 2 && frame.packet_type != 4 && frame.length > 0) {
      Packet packet(frame);
      packet.kind = kPacketFirst;
      buffer.InsertPacket(std::move(packet));
    }
    // Runs after the insert, so the packet just received is already in the buffer the parser was
    // built on.
    parser.TryRecoverPackets(&frame);
    for (auto& r : parser.GetRecoveredPackets()) {
      rebuilt.push_back({Bytes(r->data, r->data + r->length), r->seq, r->timestamp_ms,
                         r->header_timestamp, r->packet_type, r->sample_rate});
      Packet packet(*r);
      packet.kind = kPacketOther;
      buffer.InsertPacket(std::move(packet));
    }
    // Must come after the loop, which still reads the recovered frames through r.
    parser.FreeRecoveredPackets();
    return result;
  }
  // Declared before parser, whose constructor takes its address.
  PacketBuffer buffer;
  ZVCUlmaParser parser;
  std::vector<RebuiltPacket> rebuilt;
};

// Bytes placed so that they end right at an inaccessible page: a read past
// their end faults.
class GuardedBytes {
 public:
  // Maps two pages and blocks the second. With 4096-byte pages, 26 bytes start at offset 4070, so
  // data()[26] is the first blocked byte. The input must fit in one page.
  explicit GuardedBytes(const Bytes& bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base_ = static_cast<uint8_t*>(
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + page_, page_, PROT_NONE);
    data_ = base_ + page_ - bytes.size();
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  ~GuardedBytes() { munmap(base_, 2 * page_); }
  // A copy would unmap the same pages a second time.
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  uint8_t* data() { return data_; }
  int size() const { return static_cast<int>(size_); }

 private:
  size_t page_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace zvmorvik::test
