// Media relay: a UDT v3 packet of a member is opened with its key, its
// packet type turned from the sent to the received code, and resealed for
// every other member of the room whose forward mask for the sender takes
// its stream type.
#include "room-service/room_frame.h"
#include "room-service/room_messages.h"
#include "room-service/test_room_impl.h"

namespace testroom {
namespace {

uint16_t ReceivedType(uint16_t sent) {
  switch (sent) {
    case 1009: return 1010;  // raw media
    case 1011: return 1012;  // FEC
    case 1013: return 1014;  // copy or retransmission
    default: return 0;
  }
}

// The forward-mask bit and the publisher state bit of a stream type; 0 for
// types that are always forwarded.
uint32_t ForwardBitOf(uint8_t stream_type) {
  switch (stream_type) {
    case 1: return kForwardAudio;
    case 2: return kForwardBig;
    case 3: return kForwardSmall;
    case 7: return kForwardSub;
    default: return 0;
  }
}

uint32_t StateBitOf(uint8_t stream_type) {
  switch (stream_type) {
    case 1: return kStateAudio;
    case 2: return kStateBigVideo;
    case 3: return kStateSmallVideo;
    case 7: return kStateSubVideo;
    default: return 0;
  }
}

}  // namespace

uint32_t ForwardMaskOf(const Member& receiver, uint64_t sender) {
  auto it = receiver.forward_masks.find(sender);
  if (it != receiver.forward_masks.end()) return it->second;
  switch (receiver.recv_mode) {
    case 2: return kForwardAudio;
    case 3: return kForwardBig | kForwardSub;
    case 4: return 0;
    default: return kForwardAudio | kForwardBig | kForwardSub;
  }
}

void TestRoom::Impl::CountArrived(Member* sender, const UdtPacket& udt) {
  SeqWindow& w = sender->windows[udt.stream_type];
  if (!w.any) {
    w.any = true;
    w.first = w.last = udt.sender_seq;
  } else if (static_cast<int32_t>(udt.sender_seq - w.last) > 0) {
    w.last = udt.sender_seq;
  }
  ++w.received;
}

void TestRoom::Impl::CountStaleMedia(const uint8_t* data, size_t size, const sockaddr_in& from, uint64_t now) {
  last_stale_drop_ms = now;
  UdtPacket udt;
  if (!ParseUdtV3(data, size, &udt) || udt.packet_type == 1013) return;  // copies repeat a counted sequence
  Room* room = nullptr;
  Member* sender = FindMemberByAddress(from, &room);
  if (sender == nullptr) return;
  // The stream type is sealed: opening costs one decryption, against the
  // resealing for every receiver that the drop saves.
  Bytes packet(data, data + size);
  if (!sender->seal.nocrypt && !OpenUdt(&packet, sender->seal.key, sender->seal.tag_length)) return;
  if (!ParseUdtV3(packet.data(), packet.size(), &udt) || udt.tiny_id != sender->tiny_id) return;
  HeardMedia(*sender, now, udt);
  CountArrived(sender, udt);
}

bool TestRoom::Impl::DroppingMedia(uint64_t now) const {
  return last_stale_drop_ms != 0 && now - last_stale_drop_ms < StreamLossWatch::kHoldMs;
}

void TestRoom::Impl::WatchMediaNonce(const SealKey& seal, const uint8_t* data, size_t size) {
  uint8_t nonce[12];
  UdtNonce(data, nonce);
  std::string pair(reinterpret_cast<const char*>(seal.key), sizeof(seal.key));
  pair.append(reinterpret_cast<const char*>(nonce), sizeof(nonce));
  const Bytes md5 = Md5(data, size);
  const std::string digest(md5.begin(), md5.end());
  constexpr size_t kMaxWatchedNonces = size_t{1} << 20;
  auto it = media_nonces.find(pair);
  if (it == media_nonces.end()) {
    if (media_nonces.size() < kMaxWatchedNonces) media_nonces.emplace(pair, digest);
    return;
  }
  // The same bytes again are a copy on the way, not a second sealing.
  if (it->second != digest) ++media_nonce_reuses;
}

void TestRoom::Impl::HandleMedia(const uint8_t* data, size_t size, const sockaddr_in& from,
                                 uint64_t now) {
  UdtPacket udt;
  if (!ParseUdtV3(data, size, &udt)) {
    ++framing_drops;
    return;
  }
  Room* room = nullptr;
  Member* sender = FindMemberByAddress(from, &room);
  if (sender == nullptr) {
    ++unknown_senders;
    return;
  }
  Bytes packet(data, data + size);
  if (!sender->seal.nocrypt && !OpenUdt(&packet, sender->seal.key, sender->seal.tag_length)) {
    ++open_failures;
    return;
  }
  ParseUdtV3(packet.data(), packet.size(), &udt);
  if (udt.tiny_id != sender->tiny_id) {
    ++unknown_senders;
    return;
  }
  HeardMedia(*sender, now, udt);
  if (watch_media_nonces && !sender->seal.nocrypt) WatchMediaNonce(sender->seal, data, size);
  const uint16_t received_type = ReceivedType(udt.packet_type);
  if (received_type == 0) {
    ++framing_drops;
    return;
  }
  WriteU16(&packet[7], received_type);

  if (udt.packet_type != 1013) CountArrived(sender, udt);  // copies repeat a sender sequence already counted
  if (udt.stream_type == 2 && udt.packet_type != 1013 && size_t{37} + udt.ext_length < packet.size() &&
      (big_video_from.size() < kMaxCounterKeys || big_video_from.count(sender->tiny_id) != 0)) {
    // The control head after the extension: time stamp, stream type, frame type.
    const uint8_t* head = packet.data() + 31 + udt.ext_length;
    const uint32_t stamp = ReadU32(head);
    BigVideoCount& c = big_video_from[sender->tiny_id];
    if (!c.any || static_cast<int32_t>(stamp - c.last_stamp) > 0) {
      c.any = true;
      c.last_stamp = stamp;
      ++c.counts.pictures;
      const bool key = head[5] == 0 || head[5] == 8;
      if (key) ++c.counts.keys;
      c.stamps.emplace_back(stamp, key);
      if (c.stamps.size() > BigVideoCount::kMaxStamps) c.stamps.pop_front();
    }
  }
  // The first packet of a stream makes its sender a publisher of it.
  bool announce = false;
  const uint32_t state_bit = StateBitOf(udt.stream_type);
  if (state_bit != 0 && (sender->state_bits & state_bit) == 0) {
    sender->state_bits |= state_bit;
    announce = true;
  }

  const uint64_t from_id = sender->tiny_id;
  const uint32_t forward_bit = ForwardBitOf(udt.stream_type);
  for (Member& to : room->members) {
    if (to.tiny_id == from_id) continue;
    if (forward_bit != 0 && (ForwardMaskOf(to, from_id) & forward_bit) == 0) continue;
    Bytes sent = SendSealed(4, to.address, packet, to.seal, 0, false, LinkOf(to.address));
    if (!sent.empty()) {
      CountRelayed(from_id, to.tiny_id, udt.stream_type, udt.packet_type == 1013);
      if (keep_sealed_media) {
        std::deque<Bytes>& kept = last_sealed_media[{to.tiny_id, udt.stream_type}];
        kept.push_back(std::move(sent));
        if (kept.size() > TestRoom::kKeptSealedMedia) kept.pop_front();
      }
    }
  }
  if (announce) PushUserList(*room);
}

}  // namespace testroom
