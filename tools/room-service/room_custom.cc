// Custom-message channel packets on the access socket (0x2401 from a
// member: acknowledged with 0x2402 and forwarded to every other member as
// 0x2403; 0x2404 receipts are counted) and the JSON command answer. Runs on
// the service thread under the service mutex.
#include "room-service/room_custom.h"

#include <arpa/inet.h>

#include "room-service/room_frame.h"
#include "room-service/room_messages.h"
#include "room-service/test_room_impl.h"

namespace testroom {
namespace {

// The explicit length keeps zero bytes inside the key from ending the string.
std::string KeyText(const uint8_t key[16]) { return std::string(reinterpret_cast<const char*>(key), 16); }

}  // namespace

ChannelNonceBook::Seen ChannelNonceBook::Check(const uint8_t key[16], const uint8_t nonce[12],
                                               const Bytes& sealed) {
  const std::string key_text = KeyText(key);
  auto it = received_.find(key_text);
  if (it == received_.end()) {
    // At the limit, the least recently used key goes together with its nonces; a later packet
    // under that key starts with an empty book and counts as new.
    if (received_.size() >= kReceiveKeys) {
      received_.erase(received_order_.front());
      received_order_.pop_front();
    }
    it = received_.emplace(key_text, Received()).first;
  } else {
    // Removed here and appended below, which moves the key to the most recently used end.
    received_order_.remove(key_text);
  }
  received_order_.push_back(key_text);

  const std::string nonce_text(reinterpret_cast<const char*>(nonce), 12);
  const Bytes digest_bytes = Md5(sealed.data(), sealed.size());
  const std::string digest(digest_bytes.begin(), digest_bytes.end());
  Received& book = it->second;
  auto seen = book.digests.find(nonce_text);
  // A reuse does not replace the stored digest, so the first packet seen with a nonce stays the
  // reference.
  if (seen != book.digests.end()) return seen->second == digest ? Seen::kRepeat : Seen::kReuse;
  book.digests.emplace(nonce_text, digest);
  book.order.push_back(nonce_text);
  // digests and order hold the same nonces. The 1025th pushes out the oldest, which would then be
  // taken as new again.
  if (book.order.size() > kNoncesPerKey) {
    book.digests.erase(book.order.front());
    book.order.pop_front();
  }
  return Seen::kNew;
}

bool ChannelNonceBook::NextCounter(const uint8_t key[16], uint32_t* counter) {
  const std::string key_text = KeyText(key);
  auto it = counters_.find(key_text);
  if (it == counters_.end()) {
    // Unlike the received book, a full table refuses new keys instead of evicting, because a
    // forgotten counter would start again at 1 and repeat nonces.
    if (counters_.size() >= kCounterKeys) return false;
    it = counters_.emplace(key_text, 0).first;
  }
  // The stored value is the last one handed out, so a new key gets 1 and the highest is 2^21 - 1 =
  // 2097151, which still fits three 7-bit varint groups.
  if (it->second + 1 >= kCounterLimit) return false;
  *counter = ++it->second;
  return true;
}

Bytes JsonCommandAnswerBody(uint32_t sdkappid, const std::string& result) {
  PbWriter answer;
  answer.Bytes(1, result);
  return BuildWrapper(sdkappid, 23, &answer);
}

// The cleartext head names command and sender; the body is used only after the packet opens under
// that member's seal and its nonce is found new. A message is then acknowledged first and
// forwarded second.
void TestRoom::Impl::HandleChannel(const uint8_t* data, size_t size, const sockaddr_in& from,
                                   const PbMessage& head) {
  PbMessage in;
  SignalFrame frame;
  if (!head.Message(6, &in) || !ParseSignalFrame(data, size, &frame)) {
    ++framing_drops;
    return;
  }
  const auto sub_cmd = static_cast<uint32_t>(in.Varint(3));
  const uint64_t tiny_id = in.Varint(4);
  // Fetched before the command filter, so commands this handler does not serve are also counted,
  // as received and dropped.
  CommandCounters& counter = CounterFor(sub_cmd);
  ++counter.received;
  if (sub_cmd != kCmdChannelMessage && sub_cmd != kCmdChannelReceipt) {
    ++counter.dropped;
    return;
  }
  Room* room = nullptr;
  Member* sender = FindMemberAt(tiny_id, from, &room);
  if (sender == nullptr) {
    ++unknown_senders;
    ++counter.dropped;
    return;
  }
  const SealKey seal = sender->seal;
  // OpenSignal works on this copy, since the nonce check below still needs the sealed bytes in
  // data.
  Bytes packet(data, data + size);
  if (!seal.nocrypt) {
    // Opening comes before the nonce check, so a packet that fails to open never marks a nonce as
    // seen.
    if (!OpenSignal(&packet, seal.key, seal.tag_length)) {
      ++open_failures;
      ++counter.dropped;
      return;
    }
    uint8_t nonce[12];
    SignalNonce(data, frame.head_length, nonce);
    const Bytes sealed(data, data + size);
    switch (channel_nonces.Check(seal.key, nonce, sealed)) {
      case ChannelNonceBook::Seen::kReuse:
        ++nonce_reuses;
        ++counter.dropped;
        Log("channel 0x%x of %llu reuses a nonce with other content: dropped", sub_cmd,
            static_cast<unsigned long long>(tiny_id));
        return;
      case ChannelNonceBook::Seen::kRepeat:
        // A resend whose acknowledgement was lost: the same acknowledgement
        // again, and no second forward.
        if (sub_cmd == kCmdChannelMessage) {
          // Looked up by the sequence the acknowledgement was cached under. The cached bytes go
          // out unchanged, so no new counter is spent; without a cached answer nothing is sent.
          if (const Bytes* cached = CachedAnswer(seal, static_cast<uint32_t>(in.Varint(2)), kCmdChannelAck)) {
            SendRaw(4, from, *cached);
            ++counter.answered;
          }
        }
        return;
      case ChannelNonceBook::Seen::kNew:
        break;
    }
  }
  if (sub_cmd == kCmdChannelReceipt) return;  // a member's receipt of a forward

  // The first parse pointed frame at the sealed data; parsing again makes frame.body refer to the
  // opened bytes.
  ParseSignalFrame(packet.data(), packet.size(), &frame);
  PbMessage body;
  if (!PbMessage::Parse(frame.body, frame.body_length, &body)) {
    ++framing_drops;
    ++counter.dropped;
    return;
  }
  // Kept before the drop and failure switches, so the body is recorded even for a request that is
  // then dropped.
  KeepRequestBody(sub_cmd, tiny_id, frame.body, frame.body_length);
  // Tested before TakeFail, so a dropped request does not use up an injected failure.
  if (TakeDrop(sub_cmd)) {
    ++counter.dropped;
    return;
  }
  FailSpec fail;
  const bool failed = TakeFail(sub_cmd, &fail);
  PbMessage info;
  body.Message(17, &info);

  // Fields common to the acknowledgement and the forwards. Each copy then sets its own command,
  // sequence and lead counter.
  ChannelHead out;
  out.cmd_id = static_cast<uint32_t>(in.Varint(1));
  out.tiny_id = tiny_id;
  out.groupid = room->groupid;
  out.roomnum = room->roomnum;
  out.locationid = room->locationid;
  out.reliable = in.Varint(9) != 0;
  out.ordered = in.Varint(10) != 0;
  out.msg_seq = static_cast<uint32_t>(in.Varint(11));
  out.has_lead_seq = true;

  // The acknowledgement to the sender, under the sender's own sequence.
  ChannelHead ack = out;
  ack.seq = static_cast<uint32_t>(in.Varint(2));
  ack.sub_cmd = kCmdChannelAck;
  ack.result = failed ? fail.code : 0;
  ack.result_msg = failed ? "injected failure" : "OK";
  // The counter belongs to the key that seals the packet, here the sender's. When it is spent the
  // handler stops, so the message is not forwarded either.
  if (!channel_nonces.NextCounter(seal.key, &ack.lead_seq)) {
    Log("no fresh nonce left for channel packets to %llu: not sent", static_cast<unsigned long long>(tiny_id));
    return;
  }
  PbWriter receipt;
  receipt.Varint(1, tiny_id).Varint(2, out.cmd_id).Varint(3, out.msg_seq);
  const Bytes ack_body = BuildWrapper(sender->sdkappid, 17, &receipt);
  const Bytes sent = SendSealed(4, from, BuildSignalFrame(BuildChannelHead(ack), ack_body), seal,
                                DelayFor(sub_cmd), true, LinkOf(from));
  // Only an acknowledgement that produced bytes is cached for repeats and counted.
  if (!sent.empty()) {
    CacheAnswer(seal, ack.seq, kCmdChannelAck, sent);
    ++counter.answered;
  }
  // With an injected failure the sender is told the code and the other members receive nothing.
  if (failed) return;

  PbWriter message;
  message.Bytes(1, info.Bytes(1));
  // Every recipient has its own seal, so each forward is built and sealed separately with a
  // counter from that recipient's key.
  for (Member& to : room->members) {
    if (to.tiny_id == tiny_id) continue;
    ChannelHead forward = out;
    forward.sub_cmd = kCmdChannelPush;
    if (!channel_nonces.NextCounter(to.seal.key, &forward.lead_seq)) {
      Log("no fresh nonce left for channel packets to %llu: not sent",
          static_cast<unsigned long long>(to.tiny_id));
      // One member's spent counters do not keep the message from the others.
      continue;
    }
    // The recipient's counter also serves as the sequence, so the sender's own sequence is not
    // passed on.
    forward.seq = forward.lead_seq;
    const Bytes forward_body = BuildWrapper(to.sdkappid, 17, &message);
    if (!SendSealed(4, to.address, BuildSignalFrame(BuildChannelHead(forward), forward_body), to.seal, 0, true,
                    LinkOf(to.address))
             .empty()) {
      // Counts packets, not messages: one message in a room of four adds up to 3.
      ++pushes[kCmdChannelPush];
    }
  }
}

uint64_t TestRoom::nonceReuses() const {
  // The handlers change this counter under the same mutex. It is not recursive, so a caller must
  // not already hold it.
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->nonce_reuses;
}

void TestRoom::setJsonCommandAnswer(const std::string& text) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Replaces the text under the lock, so a handler sees either the old answer or the new one in
  // full.
  impl_->json_command_answer = text;
}

}  // namespace testroom
