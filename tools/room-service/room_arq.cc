// Retransmission forwarding. A member's 0x200F names, per entry, a sender
// S, a stream type and the sequences it misses; each entry whose S is in the
// requester's room goes to S as a 0x2106 push. The requester's answer 0x2010
// leaves once every pushed member answered (0x2107) or 300 ms later: result
// 0 for the sequences S reported not found and for every sequence of a
// non-member (stop asking), 1 for the rest (a resend is on its way).
// Resent packets are relayed like any other media. Runs under the service
// mutex, as every handler.
#include <arpa/inet.h>

#include <algorithm>

#include "room-service/room_frame.h"
#include "room-service/room_messages.h"
#include "room-service/test_room_impl.h"

namespace testroom {
namespace {

constexpr uint32_t kRegetFieldRequest = 14;  // body field of 0x200F and 0x2010
constexpr uint32_t kRegetFieldPush = 15;     // body field of 0x2106 and 0x2107

// The sequences of one request entry: field 3, one varint each.
std::vector<uint32_t> SequencesOf(const PbMessage& entry) {
  std::vector<uint32_t> seqs;
  for (const PbField& f : entry.fields()) {
    if (f.number == 3 && f.wire_type == 0) seqs.push_back(static_cast<uint32_t>(f.varint));
  }
  return seqs;
}

}  // namespace

bool TestRoom::Impl::StartReget(const PbMessage& body, uint64_t requester, const sockaddr_in& from,
                                const SealKey& seal, uint32_t seq, uint32_t sdkappid, uint64_t now) {
  for (const auto& [id, pending] : regets) {
    // A repeat of a request whose answer has not left yet: that answer serves it.
    if (pending.requester == requester && pending.seq == seq) return true;
  }
  PendingReget pending;
  pending.requester = requester;
  pending.address = from;
  pending.seal = seal;
  pending.seq = seq;
  pending.sdkappid = sdkappid;
  pending.deadline_ms = now + kRegetAnswerWaitMs;
  PbMessage request;
  std::vector<PbMessage> infos;
  if (body.Message(kRegetFieldRequest, &request)) request.Messages(1, &infos);
  Room* room = nullptr;
  FindMemberAt(requester, from, &room);
  for (const PbMessage& info : infos) {
    if (pending.entries.size() >= kMaxRegetEntries) break;
    RegetEntry entry;
    entry.sender = info.Varint(1);
    entry.stream_type = static_cast<uint32_t>(info.Varint(2));
    entry.seqs = SequencesOf(info);
    pending.entries.push_back(std::move(entry));
  }
  const uint64_t id = next_reget_id++;
  const bool room_for_more = regets.size() < kMaxPendingRegets;
  for (size_t i = 0; i < pending.entries.size(); ++i) {
    RegetEntry& entry = pending.entries[i];
    Member* sender = nullptr;
    if (room != nullptr && entry.sender != requester) {
      for (Member& m : room->members) {
        if (m.tiny_id == entry.sender) sender = &m;
      }
    }
    if (sender == nullptr || !room_for_more) continue;
    entry.member = true;
    entry.push_seq = push_seq;
    PbWriter record;
    record.Varint(1, entry.sender).Varint(2, entry.stream_type);
    for (uint32_t s : entry.seqs) record.Varint(3, s);
    PbWriter push;
    push.Message(1, record);
    Push(*room, *sender, kPushReget, kRegetFieldPush, push);
    reget_pushes[entry.push_seq] = {id, i};
  }
  const bool waiting =
      std::any_of(pending.entries.begin(), pending.entries.end(), [](const RegetEntry& e) { return e.member; });
  if (!waiting) {
    SendRegetAnswer(pending);
    return true;
  }
  regets.emplace(id, std::move(pending));
  return true;
}

void TestRoom::Impl::OnRegetPushAnswer(const uint8_t* data, size_t size, const sockaddr_in& from,
                                       uint32_t pushSeq) {
  auto link = reget_pushes.find(pushSeq);
  if (link == reget_pushes.end()) return;
  auto pending = regets.find(link->second.first);
  if (pending == regets.end()) {
    reget_pushes.erase(link);
    return;
  }
  RegetEntry& entry = pending->second.entries[link->second.second];
  Member* member = FindMemberByAddress(from, nullptr);
  if (member == nullptr || member->tiny_id != entry.sender) return;  // only the pushed member answers
  Bytes packet(data, data + size);
  if (!member->seal.nocrypt && !OpenSignal(&packet, member->seal.key, member->seal.tag_length)) {
    ++open_failures;
    return;
  }
  SignalFrame frame;
  PbMessage body;
  PbMessage answer;
  std::vector<PbMessage> results;
  if (!ParseSignalFrame(packet.data(), packet.size(), &frame) ||
      !PbMessage::Parse(frame.body, frame.body_length, &body)) {
    ++framing_drops;
    return;
  }
  if (body.Message(kRegetFieldPush, &answer)) answer.Messages(1, &results);
  for (const PbMessage& result : results) {
    if (result.Varint(1) != entry.sender || result.Varint(2) != entry.stream_type) continue;
    std::vector<PbMessage> pkgs;
    result.Messages(3, &pkgs);
    for (const PbMessage& pkg : pkgs) {
      if (pkg.Varint(2) == 0) entry.not_found.insert(static_cast<uint32_t>(pkg.Varint(1)));
    }
  }
  entry.answered = true;
  reget_pushes.erase(link);
  const auto& entries = pending->second.entries;
  if (std::all_of(entries.begin(), entries.end(), [](const RegetEntry& e) { return !e.member || e.answered; })) {
    SendRegetAnswer(pending->second);
    regets.erase(pending);
  }
}

void TestRoom::Impl::ExpireRegets(uint64_t now) {
  for (auto it = regets.begin(); it != regets.end();) {
    if (now < it->second.deadline_ms) {
      ++it;
      continue;
    }
    SendRegetAnswer(it->second);
    for (const RegetEntry& e : it->second.entries) {
      if (e.member && !e.answered) reget_pushes.erase(e.push_seq);
    }
    it = regets.erase(it);
  }
}

void TestRoom::Impl::SendRegetAnswer(const PendingReget& pending) {
  PbWriter res;
  for (const RegetEntry& entry : pending.entries) {
    PbWriter result;
    result.Varint(1, entry.sender).Varint(2, entry.stream_type);
    for (uint32_t s : entry.seqs) {
      const bool stop = !entry.member || entry.not_found.count(s) != 0;
      PbWriter pkg;
      pkg.Varint(1, s).Varint(2, stop ? 0 : 1);
      result.Message(3, pkg);
    }
    res.Message(1, result);
  }
  const Bytes head = BuildAnswerHead(pending.seq, kCmdReget + 1, pending.requester, 0, "",
                                     pending.address.sin_addr.s_addr, ntohs(pending.address.sin_port));
  const Bytes body = BuildWrapper(pending.sdkappid, kRegetFieldRequest, &res);
  const Bytes out = SendSealed(4, pending.address, BuildSignalFrame(head, body), pending.seal, 0, true,
                               LinkOf(pending.address));
  if (!out.empty()) {
    CacheAnswer(pending.seal, pending.seq, kCmdReget + 1, out);
    ++CounterFor(kCmdReget).answered;
  }
}

}  // namespace testroom
