// The receiving side of packet FEC in the ULMA parser: filing repair and
// source packets into their groups, the age rule and the rebuild.
#include <cstring>
#include <list>

#include "audio/engine/ulma_parser.h"
#include "audio/format/ulma_format.h"
#include "audio/jitter/packet.h"
#include "audio/jitter/packet_buffer.h"
#include "base/log/zvc_log.h"

namespace zvmorvik {
namespace {

// Bytes before the repair symbol: type at 0, the RS mark at 1 and 2, symbol length at 3 and 4,
// index, source count and repair count at 5 to 7, sequence number at 8 and 9. The two-byte CD mark
// follows the symbol.
constexpr int kFecHeaderBytes = 10;
// Receiver limits of a repair packet.
constexpr int kMaxIndex = 20;
constexpr int kMaxRepairs = 10;
constexpr int kMaxSum = 19;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Sequence numbers of the held decodable packets of a group.
std::set<uint16_t> HeldSeqs(PacketBuffer* buffer, uint16_t key, uint8_t count) {
  // A set, so a packet held twice counts once when the size is compared with the source count.
  std::set<uint16_t> held;
  if (buffer == nullptr) return held;
  for (const Packet& p : buffer->CheckNotLost(key, count)) held.insert(p.frame.seq);
  return held;
}

}  // namespace

int ZVCUlmaParser::DecodeFecHeader(const uint8_t* bytes, int length, FECHeader* header) {
  if (bytes == nullptr || header == nullptr || length < kRSPacketOverhead) return -1;
  header->type = bytes[0];
  header->length = Be16(bytes + 3);
  header->index = bytes[5];
  header->source_count = bytes[6];
  header->repair_count = bytes[7];
  // Brings the repair packets of a group to one key, the sequence number of its first source. With
  // 10 sources, number 100 at index 10 and number 101 at index 11 both give 100. The cast keeps
  // this right across the 16-bit wrap.
  header->seq = static_cast<uint16_t>(Be16(bytes + 8) + header->source_count - header->index);
  return 0;
}

// Judges the fields that DecodeFecHeader has filled in, so it must run after it. Each cause has
// its own log kind, so a frequent one does not use up the log turns of a rare one.
bool ZVCUlmaParser::IsValidFecPacket(const uint8_t* bytes, int length, FECHeader* h) {
  if (h->type != 1) {
    if (ShouldLog(kLogRsType)) {
      zvf_log(kLevelDebug, __FILE__, __LINE__, __func__, "[ERROR][FECDec] RS type: %d!", h->type);
    }
    return false;
  }
  if (h->length == 0 || h->length > kRSMaxSymbolLen) {
    if (ShouldLog(kLogRsLen)) {
      zvf_log(kLevelDebug, __FILE__, __LINE__, __func__, "[ERROR][FECDec] RS Len: %d!", h->length);
    }
    return false;
  }
  if (h->index >= kMaxIndex) {
    if (ShouldLog(kLogRsId)) {
      zvf_log(kLevelDebug, __FILE__, __LINE__, __func__, "[ERROR][FECDec] RS Id: %d!", h->index);
    }
    return false;
  }
  if (h->source_count == 0 || h->source_count > kRSMaxSources) {
    if (ShouldLog(kLogRsN)) {
      zvf_log(kLevelDebug, __FILE__, __LINE__, __func__, "[ERROR][FECDec] RS N: %d!",
              h->source_count);
    }
    return false;
  }
  // Sources and repairs together may reach 19: 10 and 9 pass this test, 10 and 10 do not.
  if (h->repair_count > kMaxRepairs || h->source_count + h->repair_count - 1 >= kMaxSum) {
    if (ShouldLog(kLogRsM)) {
      zvf_log(kLevelDebug, __FILE__, __LINE__, __func__, "[ERROR][FECDec] RS M: %d!",
              h->repair_count);
    }
    return false;
  }
  // The symbol and the trailer must lie inside the packet before either is read.
  if (length < h->length + kRSPacketOverhead) {
    if (ShouldLog(kLogRsShort)) {
      zvf_log(kLevelDebug, __FILE__, __LINE__, __func__,
              "[ERROR][FECDec] RS packet too short: %d for Len %d!", length, h->length);
    }
    return false;
  }
  if (bytes[1] != 'R' && bytes[2] != 'S') {
    if (ShouldLog(kLogRsSync)) {
      zvf_log(kLevelDebug, __FILE__, __LINE__, __func__,
              "[ERROR][CFECDec] Decode RS sync work fmt error.");
    }
    return false;
  }
  if (bytes[kFecHeaderBytes + h->length] != 'C' && bytes[kFecHeaderBytes + 1 + h->length] != 'D') {
    if (ShouldLog(kLogCdSync)) {
      zvf_log(kLevelDebug, __FILE__, __LINE__, __func__,
              "[ERROR][CFECDec] Decode CD sync work fmt error.");
    }
    return false;
  }
  return true;
}

void ZVCUlmaParser::FileSource(uint16_t key, ZVCFecGroup& group, uint16_t seq,
                               const uint8_t* bytes, int length) {
  const FECHeader& g = group.header();
  if (length > kRSSlotBytes) {
    // Not part of the group: a slot holds at most 2048 bytes.
    if (ShouldLog(kLogSourceLen)) {
      zvf_log(kLevelDebug, __FILE__, __LINE__, __func__,
              "%s fec source packet too long, seq:%u len:%d", "AudioEngine:", seq, length);
    }
    return;
  }
  FECHeader h;
  h.length = g.length;
  // The slot is the distance from the key in 16-bit arithmetic, so a group may cross the wrap: key
  // 65534 and sequence number 1 give slot 3.
  h.index = static_cast<uint8_t>(static_cast<uint16_t>(seq - key) % 256);
  h.source_count = g.source_count;
  h.repair_count = g.repair_count;
  h.seq = key;
  h.type = 1;
  group.SetSlot(h.index, h, bytes, length);
}

int ZVCUlmaParser::ParseUlmaFec(AudioFrame* frame, frame_s* record) {
  frame->packet_type = 2;
  const uint8_t* payload = nullptr;
  int payload_len = 0;
  if (fmt_payload(record, &payload, &payload_len) != 0 || payload == nullptr || payload_len <= 0) {
    return -1;
  }
  FECHeader header;
  // Stays with the group: RebuildGroup works out the times of rebuilt frames from it.
  header.timestamp_ms = frame->timestamp_ms;
  bool valid = DecodeFecHeader(payload, payload_len, &header) == 0;
  if (!valid) {
    if (ShouldLog(kLogRsShort)) {
      zvf_log(kLevelDebug, __FILE__, __LINE__, __func__,
              "[ERROR][FECDec] RS packet too short: %d!", payload_len);
    }
  } else {
    valid = IsValidFecPacket(payload, payload_len, &header);
  }
  if (!valid) {
    if (ShouldLog(kLogRsHeader)) {
      zvf_log(kLevelDebug, __FILE__, __LINE__, __func__,
              "[ERROR][CFECDec] Decode RS Header packet fmt error.");
    }
    return -1;
  }
  const uint16_t key = header.seq;
  bool opened = false;
  auto it = fec_groups_.find(key);
  if (it == fec_groups_.end()) {
    if (done_groups_.count(key) != 0) return 0;  // late packet of a decoded group
    if (fec_groups_.size() >= kMaxOpenGroups) {
      if (ShouldLog(kLogGroups)) {
        zvf_log(kLevelDebug, __FILE__, __LINE__, __func__,
                "%s too many open fec groups, dropping key:%u", "AudioEngine:", key);
      }
      return 0;
    }
    it = fec_groups_.emplace(key, TakeGroup()).first;
    opened = true;
  }
  ZVCFecGroup& group = *it->second;
  header.type = 1;
  // The header must be in place before sources are filed, because FileSource takes the symbol
  // length and the counts from it. A later repair packet of the group replaces it.
  group.set_header(header);
  group.SetSlot(header.index, header, payload + kFecHeaderBytes, header.length);
  // Sources that came before the group existed are fetched from the packet buffer once, on
  // opening. Later ones are filed one at a time by TryRecoverPackets.
  if (opened && packet_buffer_ != nullptr) {
    for (const Packet& p : packet_buffer_->CheckNotLost(key, header.source_count)) {
      FileSource(key, group, p.frame.seq, p.frame.data, p.frame.length);
    }
  }
  // The group is just marked here; the decoding itself waits for the next TryRecoverPackets.
  if (group.CheckFecDec()) ready_groups_.insert(key);
  last_fec_header_ = header;
  return 0;
}

// Spares were reset on release, so they are handed out as they are.
std::shared_ptr<ZVCFecGroup> ZVCUlmaParser::TakeGroup() {
  if (spare_groups_.empty()) return std::make_shared<ZVCFecGroup>();
  std::shared_ptr<ZVCFecGroup> group = std::move(spare_groups_.back());
  spare_groups_.pop_back();
  return group;
}

// Unless the group becomes a spare, this may destroy it, so a caller must not use its reference to
// the group afterwards.
void ZVCUlmaParser::ReleaseGroup(uint16_t key) {
  auto it = fec_groups_.find(key);
  if (it == fec_groups_.end()) return;
  // Taken out of the map before the erase, so that a count of 1 below means this local pointer is
  // the last holder.
  std::shared_ptr<ZVCFecGroup> group = std::move(it->second);
  fec_groups_.erase(it);
  // Reused only when nothing else still holds it.
  if (group.use_count() == 1 && spare_groups_.size() < kMaxSpareGroups) {
    group->Reset();
    spare_groups_.push_back(std::move(group));
  }
}

// Also drops the ready mark. It must not be called from the rebuild loop, which walks
// ready_groups_: erasing the current key would break the iteration, so RebuildGroup calls
// ReleaseGroup instead.
void ZVCUlmaParser::CloseGroup(uint16_t key) {
  ReleaseGroup(key);
  ready_groups_.erase(key);
}

int ZVCUlmaParser::TryRecoverPackets(AudioFrame* frame) {
  if (fec_groups_.empty()) return -1;
  // Repair packets were filed by ParseUlmaFec already, so only other frames are offered as
  // sources. One frame may belong to several open groups, hence the walk over them all.
  if (frame != nullptr && frame->packet_type != 2) {
    for (auto it = fec_groups_.begin(); it != fec_groups_.end();) {
      const uint16_t key = it->first;
      ZVCFecGroup& group = *it->second;
      ++it;  // the group may close below
      if (!group.IsGroupMember(frame->seq)) continue;
      const uint8_t n = group.header().source_count;
      if (HeldSeqs(packet_buffer_, key, n).size() >= n) {
        CloseGroup(key);  // every source arrived: nothing to rebuild
        continue;
      }
      FileSource(key, group, frame->seq, frame->data, frame->length);
      if (group.CheckFecDec()) ready_groups_.insert(key);
    }
  }

  // Age is measured against the next packet to be decoded, not the newest received, so a group
  // stays open while its sources can still be of use.
  const Packet* next = packet_buffer_ != nullptr ? packet_buffer_->PeekNextDecodablePacket() : nullptr;
  if (!fec_groups_.empty() && next != nullptr) {
    const uint32_t frame_len = last_audio_.frame_len_ms;
    // About 500 ms counted in packets: 26 for 20 ms frames, 13 for 40 ms, and 25 while the frame
    // length is unknown.
    const uint16_t window = static_cast<uint16_t>(frame_len == 0 ? 25 : 500 / frame_len + 1);
    const uint16_t s = next->frame.seq;
    for (auto it = fec_groups_.begin(); it != fec_groups_.end();) {
      const uint16_t key = it->first;
      // The first number after the group's sources. With key 100, 10 sources and a window of 26 it
      // is 110 and the limit is 135, so the group closes when the next packet is 136.
      const uint16_t end = static_cast<uint16_t>(key + it->second->header().source_count);
      ++it;
      if (end == 0 || IsNewerUint16(s, static_cast<uint16_t>(end + window - 1))) CloseGroup(key);
    }
    // Finished keys are remembered so that late repair packets do not reopen their group. They
    // must also be forgotten, or a key that comes round again after the 16-bit wrap would be
    // refused.
    for (auto it = done_groups_.begin(); it != done_groups_.end();) {
      if (IsNewerUint16(s, static_cast<uint16_t>(*it + window))) {
        it = done_groups_.erase(it);
      } else {
        ++it;
      }
    }
  }

  if (!fec_groups_.empty()) {
    for (uint16_t key : ready_groups_) {
      auto it = fec_groups_.find(key);
      if (it == fec_groups_.end()) continue;
      // RebuildGroup releases the group as its last step.
      RebuildGroup(key, *it->second);
    }
  }
  // Cleared in one go after the walk. Nothing is left to retry, since RebuildGroup releases a
  // group whether or not it could be decoded.
  ready_groups_.clear();
  return 0;
}

void ZVCUlmaParser::RebuildGroup(uint16_t key, ZVCFecGroup& group) {
  const FECHeader g = group.header();
  const int n = g.source_count;
  const int length = g.length;
  // Missing means absent from the packet buffer at this moment; sources it still holds are not
  // delivered a second time.
  const std::set<uint16_t> held = HeldSeqs(packet_buffer_, key, g.source_count);
  std::vector<int> missing;
  for (int k = 0; k < n; ++k) {
    if (held.count(static_cast<uint16_t>(key + k)) == 0) missing.push_back(k);
  }
  // The key is not marked as done here, so a later repair packet can open the group afresh.
  if (!group.DoFecDec()) {
    ReleaseGroup(key);
    return;
  }

  uint8_t packet[kRSSlotBytes];
  frame_s record;
  std::memset(packet, 0, sizeof(packet));
  // The last source serves as the time reference, whether or not it was missing: its header
  // timestamp is matched with the millisecond time of the repair packet. If it does not decode, no
  // frame of the group is delivered.
  std::memcpy(packet, group.Rebuilt(n - 1), static_cast<size_t>(length));
  if (fmt_decode(packet, length, &record) != 0) {
    if (ShouldLog(kLogRecover)) {
      zvf_log(kLevelWarn, __FILE__, __LINE__, __func__,
              "%s warning decode fec failed fec info:(%u,%u) seq:%u ts:%u", "AudioEngine:",
              static_cast<unsigned>(g.source_count), static_cast<unsigned>(g.repair_count),
              static_cast<unsigned>(key), g.timestamp_ms);
    }
  } else {
    AudioFrame reference;
    ConvertUlmaAudioInfo(&reference, &record, false);
    reference.timestamp_ms = g.timestamp_ms;
    for (int k : missing) {
      std::memset(packet, 0, sizeof(packet));
      std::memcpy(packet, group.Rebuilt(k), static_cast<size_t>(length));
      // One unreadable source is skipped and the others are still delivered.
      if (fmt_decode(packet, length, &record) != 0) continue;
      auto frame = std::make_unique<AudioFrame>(length);
      ConvertUlmaAudioInfo(frame.get(), &record, false);
      if (frame->AppendData(packet, length) != length) continue;
      // Type 2 also keeps a rebuilt frame from being filed as a source if it is passed to
      // TryRecoverPackets.
      frame->packet_type = 2;
      // Without a known rate, samples cannot be turned into milliseconds, so the frame takes the
      // reference time.
      if (reference.sample_rate == 0) {
        frame->timestamp_ms = reference.timestamp_ms;
      } else if (IsNewerUint32(reference.header_timestamp, frame->header_timestamp)) {
        // The frame is older than the reference: 1920 samples at 48 kHz put it 40 ms earlier. The
        // difference is widened to 64 bits because multiplying it by 1000 could overflow 32.
        const uint64_t diff = reference.header_timestamp - frame->header_timestamp;
        frame->timestamp_ms =
            reference.timestamp_ms - static_cast<uint32_t>(diff * 1000 / reference.sample_rate);
      } else {
        const uint64_t diff = frame->header_timestamp - reference.header_timestamp;
        frame->timestamp_ms =
            reference.timestamp_ms + static_cast<uint32_t>(diff * 1000 / reference.sample_rate);
      }
      rebuilt_.push_back(std::move(frame));
    }
  }
  // Reached even when the reference did not decode, so such a group counts as finished too and its
  // late repair packets are ignored.
  done_groups_.insert(key);
  ReleaseGroup(key);
}

}  // namespace zvmorvik
