/*
 * Keeps packets in a list sorted by the Packet order, with one packet per timestamp, and hands
 * them out from the front. InsertPacket finds the place, settles duplicates and then applies the
 * drop rule, which measures the buffered duration, removes packets and feeds the count to a
 * windowed log. GetNextPacket rewrites the kind of packets that stay in the list when they lend
 * their FEC data, and those kinds steer both later hand-outs and later duplicate decisions. The
 * duration and sample counts depend on the rates given to SetSampleRate.
 */
#include "audio/jitter/packet_buffer.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "audio/jitter/operations.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "telemetry/online_log.h"

namespace zvmorvik {
namespace {

constexpr uint32_t kPayloadTypeAac = 10;
constexpr uint32_t kPayloadTypeOpus = 11;
constexpr uint16_t kLowEnergy = 1000;
constexpr size_t kLowEnergyMinFullMs = 200;
constexpr uint64_t kDropLogWindowMs = 2000;

// A packet carrying `source`'s bytes under `placeholder`'s description.
Packet FecPacketFrom(Packet&& placeholder, const Packet& source, int decode_type) {
  // The result keeps the placeholder's timestamp and sequence number. The source stays in the
  // list, to be handed out later as its own frame.
  Packet out = std::move(placeholder);
  out.payload = source.payload;
  out.frame.SetBuffer(source.frame.data, source.frame.length, false);
  out.decode_type = decode_type;
  return out;
}

}  // namespace

PacketBuffer::PacketBuffer(size_t max_duration_ms, const TickTimer* tick_timer)
    : max_duration_ms_(max_duration_ms), tick_timer_(tick_timer) {}

PacketBuffer::~PacketBuffer() = default;

void PacketBuffer::Flush() { buffer_.clear(); }

bool PacketBuffer::Empty() const { return buffer_.empty(); }

bool PacketBuffer::HasDecodablePacket() const {
  return std::any_of(buffer_.begin(), buffer_.end(),
                     [](const Packet& p) { return p.IsDecodable(); });
}

int PacketBuffer::InsertPacket(Packet&& packet) {
  // A placeholder has no bytes, so it needs a non-zero payload_size to get past this check.
  if (packet.IsEmpty()) return 0;
  // Searching from the back places a packet that arrives in order after a single comparison.
  auto it = buffer_.end();
  while (it != buffer_.begin() && packet < *std::prev(it)) --it;
  // Since a timestamp occurs at most once in the list, looking at the two neighbours is enough to
  // find a duplicate. A complete tie also ends here, so a repeated packet is refused.
  if (it != buffer_.begin() && std::prev(it)->Timestamp() == packet.Timestamp()) {
    return 0;  // the buffered packet wins
  }
  // For example, a retransmission (kind 3) replaces the buffered placeholder (kind 4) with the
  // same timestamp and sequence number.
  if (it != buffer_.end() && it->Timestamp() == packet.Timestamp()) {
    it = buffer_.erase(it);  // the new packet sorted before it: it wins
  }
  buffer_.insert(it, std::move(packet));
  // The count can include the packet just stored, since the drop rule does not exempt it.
  return DropPacketsIfFull();
}

int PacketBuffer::NextTimestamp(uint32_t* next_timestamp) const {
  if (Empty()) return kBufferEmpty;
  if (next_timestamp == nullptr) return kInvalidPointer;
  *next_timestamp = buffer_.front().Timestamp();
  return kOK;
}

int PacketBuffer::NextHigherTimestamp(uint32_t timestamp, uint32_t* next_timestamp) const {
  if (Empty()) return kBufferEmpty;
  if (next_timestamp == nullptr) return kInvalidPointer;
  for (const Packet& p : buffer_) {
    if (p.Timestamp() >= timestamp) {
      *next_timestamp = p.Timestamp();
      return kOK;
    }
  }
  return kNotFound;
}

const Packet* PacketBuffer::PeekNextPacket() const {
  return buffer_.empty() ? nullptr : &buffer_.front();
}

const Packet* PacketBuffer::PeekSecondPacket() const {
  if (buffer_.size() < 2) return nullptr;
  // List nodes do not move, so the pointer stays valid until this packet itself is removed.
  return &*std::next(buffer_.begin());
}

const Packet* PacketBuffer::PeekNextDecodablePacket() const {
  for (const Packet& p : buffer_) {
    if (p.IsDecodable()) return &p;
  }
  return nullptr;
}

const Packet* PacketBuffer::PeekBackDecodablePacket() const {
  for (auto it = buffer_.rbegin(); it != buffer_.rend(); ++it) {
    if (it->IsDecodable()) return &*it;
  }
  return nullptr;
}

Packet PacketBuffer::GetNextPacket() {
  if (buffer_.empty()) return Packet();
  Packet p = std::move(buffer_.front());
  buffer_.pop_front();
  if (p.inband_fec) {
    if (p.IsDecodable()) {
      p.decode_type = audio::kDecodeInbandMain;
      return p;
    }
    if (!buffer_.empty()) {
      auto n1 = buffer_.begin();
      if (n1->IsDecodable()) {
        // Kind 0 is still decodable, so the source later comes out as kDecodeInbandMain. It also
        // beats a late duplicate of kind 2 or 3.
        n1->kind = kPacketFecSource;
        return FecPacketFrom(std::move(p), *n1, audio::kDecodeFecNext);
      }
      // Two losses in a row: with 10 and 11 missing and 12 present, 10 is served from 12 as type
      // 3. On the next call 11 is at the front, finds 12 decodable right behind it and is served
      // as type 2.
      auto n2 = std::next(n1);
      if (n2 != buffer_.end() && n2->IsDecodable()) {
        n2->kind = kPacketFecSource;
        // Kind 1 is not decodable, yet it wins over a late arrival of 11 itself, so the slot keeps
        // taking its data from the packet behind it.
        n1->kind = kPacketFecSecond;
        return FecPacketFrom(std::move(p), *n2, audio::kDecodeFecAfterNext);
      }
    }
  }
  // Reached without in-band FEC, or when neither of the two following packets can be decoded.
  p.decode_type = audio::kDecodePlain;
  return p;
}

int PacketBuffer::DiscardNextPacket() {
  if (Empty()) return kBufferEmpty;
  buffer_.pop_front();
  return kOK;
}

int PacketBuffer::DiscardOldPackets(uint32_t timestamp_limit, uint32_t horizon_samples) {
  buffer_.remove_if([&](const Packet& p) {
    return p.Timestamp() != timestamp_limit &&
           IsObsoleteTimestamp(p.Timestamp(), timestamp_limit, horizon_samples);
  });
  return kOK;
}

int PacketBuffer::DiscardAllOldPackets(uint32_t timestamp_limit) {
  // A horizon of 0 removes the lower bound, so age alone decides.
  return DiscardOldPackets(timestamp_limit, 0);
}

void PacketBuffer::DiscardPacketsWithPayloadType(uint32_t payload_type) {
  buffer_.remove_if([&](const Packet& p) { return p.PayloadType() == payload_type; });
}

size_t PacketBuffer::NumPackets() const { return buffer_.size(); }

size_t PacketBuffer::NumSamples() const {
  if (buffer_.empty()) return 0;
  uint64_t samples = 0;
  for (const Packet& p : buffer_) {
    if (p.PayloadType() == kPayloadTypeOpus) {
      // A 20 ms packet at 48000 Hz adds 960 samples, which the conversion below turns into 320 for
      // a 16000 Hz output. Payload types other than these two add nothing.
      samples += static_cast<uint64_t>(packet_sample_rate_) * p.frame.frame_len_ms / 1000;
    } else if (p.PayloadType() == kPayloadTypeAac && p.frame.length > 0) {
      samples += static_cast<uint64_t>(frame_len_samples_);
    }
  }
  if (packet_sample_rate_ != 0 && packet_sample_rate_ != output_sample_rate_) {
    samples = samples * static_cast<uint64_t>(output_sample_rate_) /
              static_cast<uint64_t>(packet_sample_rate_);
  }
  return static_cast<size_t>(samples);
}

size_t PacketBuffer::DurationMs() const {
  if (buffer_.empty()) return 0;
  // Summed as float so that fractions build up: four AAC frames of 1024 samples at 48000 Hz give
  // 85 ms, where truncating each would give 84.
  float ms = 0.0f;
  for (const Packet& p : buffer_) {
    if (p.PayloadType() == kPayloadTypeOpus) {
      ms += static_cast<float>(p.frame.frame_len_ms);
    } else if (p.PayloadType() == kPayloadTypeAac && p.frame.length > 0 &&
               packet_sample_rate_ != 0) {
      ms += static_cast<float>(frame_len_samples_) * 1000.0f /
            static_cast<float>(packet_sample_rate_);
    }
  }
  return static_cast<size_t>(ms);
}

void PacketBuffer::SetSampleRate(int packet_sample_rate, int output_sample_rate,
                                 int frame_len_samples) {
  packet_sample_rate_ = packet_sample_rate;
  output_sample_rate_ = output_sample_rate;
  frame_len_samples_ = frame_len_samples;
}

void PacketBuffer::SetMaxDurationMsInBuffer(size_t max_duration_ms) {
  max_duration_ms_ = max_duration_ms;
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s set packet buffer max cache to %zu",
          "AudioEngine:", max_duration_ms);
}

int PacketBuffer::DropPacketsIfFull() {
  // With low-energy dropping on, a maximum of 100 ms is raised to 200 ms.
  const size_t limit =
      drop_low_energy_ ? std::max(max_duration_ms_, kLowEnergyMinFullMs) : max_duration_ms_;
  int dropped = 0;
  if (DurationMs() >= limit) {
    // Ten packets leave a target of 8; a single packet leaves 0, so it is dropped as well.
    const size_t target = buffer_.size() * 4 / 5;
    if (drop_low_energy_) {
      dropped = DropPacketsWithEnergy(target, kLowEnergy);
    } else {
      while (buffer_.size() > target) {
        buffer_.pop_front();
        ++dropped;
      }
    }
  }
  // Also called with 0, because a log window that has run out is only noticed on a later call.
  CombineDropLog(dropped);
  return dropped;
}

int PacketBuffer::DropPacketsWithEnergy(size_t max_packets, uint16_t min_energy) {
  const size_t before = buffer_.size();
  buffer_.remove_if([&](const Packet& p) { return p.frame.energy < min_energy; });
  if (buffer_.size() > max_packets) {
    const size_t excess = buffer_.size() - max_packets;
    // One packet goes per window. With 10 packets and a maximum of 8 the excess is 2 and the
    // stride 5, so each half loses its quietest. The stride is at least 1, as the excess cannot
    // exceed the size.
    const size_t stride = buffer_.size() / excess;
    auto it = buffer_.begin();
    while (it != buffer_.end()) {
      // One window of `stride` packets: remove its quietest (first on ties).
      auto quietest = it;
      size_t seen = 0;
      for (; it != buffer_.end() && seen < stride; ++it, ++seen) {
        if (it->frame.energy < quietest->frame.energy) quietest = it;
      }
      if (seen < stride) break;  // the list ended inside the window
      // The iterator already stands past the window, so erasing inside it leaves the walk intact.
      buffer_.erase(quietest);
    }
  }
  return static_cast<int>(before - buffer_.size());
}

void PacketBuffer::EnableDropLowEnergyPacket(bool enable) { drop_low_energy_ = enable; }

void PacketBuffer::CombineDropLog(int dropped) {
  if (dropped > 0) drop_log_count_ += static_cast<uint64_t>(dropped);
  if (drop_log_count_ == 0) return;
  const uint64_t now = zvf_gettickcount();
  // A start of 0 means that no window is open. With 2 drops at 5000 ms and 1 at 6000 ms, a call at
  // 7000 ms logs 3 and closes the window.
  if (drop_log_start_ms_ == 0) {
    drop_log_start_ms_ = now;
    return;
  }
  if (now - drop_log_start_ms_ < kDropLogWindowMs) return;
  const std::string text = std::string("AudioEngine:") + ": Buffer is full. Drop " +
                           std::to_string(drop_log_count_) + " old packets!";
  morvik::monitor::OnlineLog(4, text.c_str(), nullptr, 0, nullptr);
  drop_log_start_ms_ = 0;
  drop_log_count_ = 0;
}

std::list<Packet> PacketBuffer::CheckNotLost(uint16_t first_seq, uint16_t count) const {
  std::list<Packet> found;
  const Packet* first = PeekNextDecodablePacket();
  if (first == nullptr || count == 0) return found;
  const uint16_t lowest = first->SequenceNumber();
  // Cannot be null here, as the forward search has already found a decodable packet.
  const uint16_t highest = PeekBackDecodablePacket()->SequenceNumber();
  for (uint16_t i = 0; i < count; ++i) {
    // The cast wraps the number, so a range starting at 65535 continues with 0.
    const uint16_t s = static_cast<uint16_t>(first_seq + i);
    if (IsNewerUint16(s, highest) || IsNewerUint16(lowest, s)) continue;
    for (const Packet& p : buffer_) {
      if (p.IsDecodable() && p.SequenceNumber() == s) found.push_back(p.Reference());
    }
  }
  return found;
}

bool PacketBuffer::IsObsoleteTimestamp(uint32_t timestamp, uint32_t timestamp_limit,
                                       uint32_t horizon_samples) {
  // With limit 10000 and horizon 4800, timestamps 5201 to 9999 are obsolete, while 5200 and
  // somewhat older ones are not.
  return IsNewerUint32(timestamp_limit, timestamp) &&
         (horizon_samples == 0 ||
          IsNewerUint32(timestamp, timestamp_limit - horizon_samples));
}

}  // namespace zvmorvik
