/*
 * Forwards encoder-steering requests between members of a room and tracks who holds the sub-video
 * seat. A fast-control request is split by the member each entry names, and each of them gets one
 * push with only its own entries. Seat requests change the sender's state bits and report whether
 * anything changed. pushPing() is the one entry point here that takes the service mutex itself;
 * the two Impl methods work on state their caller already guards.
 */
#include "room-service/room_video_ctrl.h"

#include <map>
#include <mutex>
#include <vector>

#include "room-service/room_messages.h"
#include "room-service/test_room.h"
#include "room-service/test_room_impl.h"

namespace testroom {

namespace {
// Entries are rebuilt field by field: only the fields a client knows travel.
PbWriter CopyEntry(const PbMessage& entry) {
  PbWriter out;
  for (const PbField& f : entry.fields()) {
    // Integers and length-delimited fields are copied in their original order; a field of another
    // wire type is dropped.
    if (f.wire_type == 0) out.Varint(f.number, f.varint);
    if (f.wire_type == 2) out.Bytes(f.number, f.bytes);
  }
  return out;
}
}  // namespace

void TestRoom::Impl::RelayVideoFastCtrl(Room& room, uint64_t requester, const PbMessage& body) {
  PbMessage ctrl;
  if (!body.Message(kVideoFastCtrlField, &ctrl)) return;
  const auto type = static_cast<uint32_t>(ctrl.Varint(1));
  // The entry list sits in field 2 for type 1 and field 3 for type 2; 0 marks an unknown type,
  // which is ignored.
  const uint32_t entry_field = type == 1 ? 2 : type == 2 ? 3 : 0;
  std::vector<PbMessage> entries;
  if (entry_field == 0 || !ctrl.Messages(entry_field, &entries)) return;
  // Per named member, its entries in request order.
  std::map<uint64_t, PbWriter> per_member;
  for (const PbMessage& entry : entries) {
    const uint64_t named = entry.Varint(1);
    if (FindMemberIn(room, named) == nullptr) continue;  // only within the requester's room
    auto it = per_member.find(named);
    // The first entry for a member opens its record with the type. With type 1 and entries naming
    // A, B, A, two pushes result: A's with two entries, B's with one.
    if (it == per_member.end()) it = per_member.emplace(named, PbWriter().Varint(1, type)).first;
    it->second.Message(entry_field, CopyEntry(entry));
    // Counts entries, not pushes, so A in that example goes up by two.
    if (type == 1) ++key_frame_requests[named];
  }
  for (auto& [named, record] : per_member) {
    Member* to = FindMemberIn(room, named);
    if (to == nullptr) continue;
    Push(room, *to, kPushVideoFastCtrl, kVideoFastPushField, record);
    Log("0x200B type %u of %llu forwarded to %llu", type, static_cast<unsigned long long>(requester),
        static_cast<unsigned long long>(named));
  }
}

// Returns true only when the state bits changed: taking a seat already held, freeing one not held,
// an unknown type or a malformed body all give false.
bool TestRoom::Impl::ApplyVideoSeat(Member& member, const PbMessage& body) {
  PbMessage seat;
  if (!body.Message(kVideoSeatField, &seat)) return false;
  const auto type = static_cast<uint32_t>(seat.Varint(1));
  uint32_t bits = member.state_bits;
  if (type == kSeatTakeSub) bits |= kStateSubVideo;
  if (type == kSeatFreeSub) bits &= ~kStateSubVideo;
  if (bits == member.state_bits) return false;
  member.state_bits = bits;
  Log("member %llu seat %u: state bits 0x%x", static_cast<unsigned long long>(member.tiny_id), type, bits);
  return true;
}

bool TestRoom::pushPing(uint64_t tiny_id) {
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Room* room = nullptr;
    Member* member = impl_->FindMember(tiny_id, &room);
    if (member != nullptr) {
      impl_->Push(*room, *member, kPushPing, 0, PbWriter());
      done = true;
    }
  }
  // Called once the mutex is released, so a woken waiter can take it at once.
  impl_->NotifyEvent();
  return done;
}

}  // namespace testroom
