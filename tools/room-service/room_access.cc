// Access server: room commands on the access socket, their answers and the
// member pushes. Everything runs under the service mutex.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "room-service/room_frame.h"
#include "room-service/room_messages.h"
#include "room-service/room_video_ctrl.h"
#include "room-service/test_room_impl.h"

namespace testroom {
namespace {

// Compares the raw network-order values, so no conversion is needed; the address family is not
// looked at.
bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Answer of one request: error code and text, the body, and what to do
// once it has left.
struct Answer {
  int32_t errcode = 0;
  std::string errmsg;
  // Left empty, it is replaced by a bare wrapper before the answer goes out.
  Bytes body;
  bool send = true;
};

}  // namespace

// Returns the first match over all rooms. A user may have stays in two rooms, so use FindMemberAt
// or FindMemberIn where it matters which one is meant. The pointer refers into the room's member
// list and is dead once RemoveMember erases that entry.
Member* TestRoom::Impl::FindMember(uint64_t tiny_id, Room** room) {
  for (auto& [groupid, r] : rooms) {
    for (Member& m : r.members) {
      if (m.tiny_id == tiny_id) {
        if (room != nullptr) *room = &r;
        return &m;
      }
    }
  }
  return nullptr;
}

// The address tells apart the stays of one user who is in two rooms through two connections. It
// also keeps a request that merely names a member's id from another address from being treated as
// that member's.
Member* TestRoom::Impl::FindMemberAt(uint64_t tiny_id, const sockaddr_in& from, Room** room) {
  for (auto& [groupid, r] : rooms) {
    for (Member& m : r.members) {
      if (m.tiny_id == tiny_id && SameAddress(m.address, from)) {
        if (room != nullptr) *room = &r;
        return &m;
      }
    }
  }
  return nullptr;
}

Member* TestRoom::Impl::FindMemberIn(Room& room, uint64_t tiny_id) {
  for (Member& m : room.members) {
    if (m.tiny_id == tiny_id) return &m;
  }
  return nullptr;
}

Member* TestRoom::Impl::FindMemberByAddress(const sockaddr_in& address, Room** room) {
  for (auto& [groupid, r] : rooms) {
    for (Member& m : r.members) {
      if (SameAddress(m.address, address)) {
        if (room != nullptr) *room = &r;
        return &m;
      }
    }
  }
  return nullptr;
}

// Seals one record with the receiver's own key and sends it to the receiver's address. The push
// sequence is shared by all rooms and moves on even when nothing is sent, while the per-command
// count grows only when SendSealed returns bytes.
void TestRoom::Impl::Push(Room& room, Member& to, uint32_t cmd, uint32_t field,
                          const PbWriter& record) {
  const Bytes head = BuildPushHead(push_seq++, cmd, to.tiny_id, room.groupid, room.roomnum);
  const Bytes body = BuildWrapper(to.sdkappid, field, &record);
  if (!SendSealed(4, to.address, BuildSignalFrame(head, body), to.seal, 0, true,
                  LinkOf(to.address))
           .empty()) {
    ++pushes[cmd];
  }
}

// Members with no state bits are left out of the list but still receive it, so a silent listener
// learns who is sending. An empty list is sent too, which tells the room that the last sender has
// stopped.
void TestRoom::Impl::PushUserList(Room& room) {
  PbWriter list;
  for (const Member& m : room.members) {
    if (m.state_bits != 0) list.Message(1, AccountInfoRecord({m.tiny_id, m.user_id, m.state_bits}));
  }
  for (Member& to : room.members) Push(room, to, kPushUserList, 10, list);
}

// Tells the room about one member's change: action 1 is used for an entry and 2 for a departure.
// The receiver named by except gets no push and its counter does not move.
void TestRoom::Impl::PushIncSync(Room& room, const Member& subject, uint32_t action,
                                 uint32_t exit_reason, uint64_t except) {
  PbWriter state;
  state.Varint(1, subject.tiny_id)
      .Varint(2, exit_reason)
      .Bytes(3, subject.user_id)
      .Varint(4, subject.role)
      .Varint(5, action);
  for (Member& to : room.members) {
    if (to.tiny_id == except) continue;
    PbWriter record;
    // The counter belongs to the receiver, not to the room. It starts at 0 on entry, so the first
    // push carries 1; the whole-sync answer reports the same counter, which lets a client line the
    // two up.
    record.Message(1, state).Varint(2, ++to.sync_counter);
    Push(room, to, kPushIncSync, 20, record);
  }
}

// Does nothing when the user is not in the room. Pointers and references to the member must not be
// used afterwards. The room itself stays in the table even when its last member has gone.
void TestRoom::Impl::RemoveMember(Room& room, uint64_t tiny_id, uint32_t exit_reason) {
  auto it = std::find_if(room.members.begin(), room.members.end(),
                         [&](const Member& m) { return m.tiny_id == tiny_id; });
  if (it == room.members.end()) return;
  // Copied because the pushes below still need the member's name and role after the entry is
  // erased.
  const Member subject = *it;
  room.members.erase(it);
  PushIncSync(room, subject, 2, exit_reason, tiny_id);
  PushUserList(room);
}

// Takes one datagram through a fixed order: read the head, pick the key, open the body, look for a
// cached answer, run the command, send the answer, then push the consequences to the room. Nothing
// in the body is used before it has been opened, and a repeated request must be caught before the
// command runs a second time.
void TestRoom::Impl::HandleAccessSignal(const uint8_t* data, size_t size,
                                        const sockaddr_in& from, uint64_t now) {
  SignalFrame frame;
  PbMessage head;
  // The head has to be readable before any key is known, since its token or user id decides which
  // key opens the rest.
  if (!ParseSignalFrame(data, size, &frame) ||
      !PbMessage::Parse(frame.head, frame.head_length, &head)) {
    ++framing_drops;
    return;
  }
  const uint64_t head_type = head.Varint(1);
  // A client's answer to one of our pushes is only counted and gets no reply. The answer to a
  // reget push is also handed on with its sequence number.
  if (head_type == kHeadPushAnswer) {
    PbMessage answer;
    if (head.Message(5, &answer)) {
      ++CounterFor(static_cast<uint32_t>(answer.Varint(2))).received;
      if (answer.Varint(2) == kPushRegetAnswer) {
        OnRegetPushAnswer(data, size, from, static_cast<uint32_t>(answer.Varint(1)));
      }
    } else {
      ++framing_drops;
    }
    return;
  }
  if (head_type == kHeadChannel) {
    HandleChannel(data, size, from, head);
    return;
  }
  PbMessage req;
  if (head_type != kHeadRequest || !head.Message(2, &req)) {
    ++framing_drops;
    return;
  }
  const auto seq = static_cast<uint32_t>(req.Varint(1));
  const auto cmd = static_cast<uint32_t>(req.Varint(2));
  const uint64_t tiny_id = req.Varint(3);
  const auto head_groupid = static_cast<uint32_t>(req.Varint(4));
  CommandCounters& counter = CounterFor(cmd);
  ++counter.received;
  SpoofUnsealedError(4, from, cmd, seq);
  // A dropped request has been counted as received but changes no room state and gets no answer,
  // just as if it had been lost on the way.
  if (TakeDrop(cmd)) {
    ++counter.dropped;
    return;
  }

  // The key: the presented token's for an entry, else the member's.
  SealKey seal;
  TokenState* token_state = nullptr;
  const bool enter = cmd == kCmdEnterRoom;
  bool known = false;
  if (enter) {
    const std::string token = req.Bytes(8);
    // Without a key the request can be neither opened nor answered under seal, so it is dropped. A
    // token that yields a key but is not in tokens goes on with a null token_state and gets a
    // sealed refusal further down.
    if (!TokenKey(token, &seal)) {
      ++counter.dropped;
      Log("0x2001 with an unusable token of %zu bytes dropped", token.size());
      return;
    }
    auto it = tokens.find(token);
    if (it != tokens.end()) {
      token_state = &it->second;
      seal.nocrypt = token_state->nocrypt;
    }
  } else {
    Member* member = FindMemberAt(tiny_id, from, nullptr);
    if (member != nullptr) {
      seal = member->seal;
      known = true;
    } else {
      // A member that has quit keeps its key here for a while, so that a repeat of its last
      // request, sent because the answer was lost, can still be opened and answered from the
      // cache.
      auto gone = departed.find(tiny_id);
      if (gone == departed.end() || !SameAddress(gone->second.address, from)) {
        ++unknown_senders;
        ++counter.dropped;
        return;
      }
      seal = gone->second.seal;
    }
  }

  // A copy, because opening rewrites the packet while data is const.
  Bytes packet(data, data + size);
  if (!seal.nocrypt && !OpenSignal(&packet, seal.key, seal.tag_length)) {
    ++open_failures;
    return;
  }
  // Each answer has the number after its request: 0x2001 is answered as 0x2002.
  const uint32_t answer_cmd = cmd + 1;
  // A retransmission gets the very bytes sent before and the command does not run again. This has
  // to come before the enter checks, which would refuse the same sequence number as a replay.
  if (const Bytes* cached = CachedAnswer(seal, seq, answer_cmd)) {
    SendRaw(4, from, *cached);
    ++counter.answered;
    return;
  }
  if (!enter && !known) {  // a member that left: only repeats are answered
    ++counter.dropped;
    return;
  }
  // Parsed again because frame still refers to the sealed input; from here on it refers to packet,
  // which must outlive it.
  ParseSignalFrame(packet.data(), packet.size(), &frame);
  PbMessage body;
  if (!PbMessage::Parse(frame.body, frame.body_length, &body)) {
    ++counter.dropped;
    ++framing_drops;
    return;
  }
  const auto sdkappid = static_cast<uint32_t>(body.Varint(1));
  KeepRequestBody(cmd, tiny_id, frame.body, frame.body_length);

  Answer answer;
  FailSpec fail;
  // Work that waits until the answer has been sent. The requester thus sees its answer go out
  // before the pushes it causes, and a quitting member is still in the room while its quit is
  // answered.
  enum class After { kNone, kEntered, kQuit, kStateChanged } after = After::kNone;
  uint32_t entered_room = 0;
  uint32_t quit_reason = 0;

  // An injected failure replaces the whole command, so an enter refused this way uses up neither
  // its sequence number nor its signature.
  if (TakeFail(cmd, &fail)) {
    answer.errcode = fail.code;
    answer.errmsg = "injected failure";
  } else if (enter) {
    PbMessage request;
    body.Message(2, &request);
    const std::string user_id = request.Bytes(1);
    const std::string text_room = request.Bytes(7);
    const std::string sign = req.Bytes(7);
    uint32_t groupid = head_groupid;
    // A numeric room id in the head wins; the text id is mapped to a number only when the head
    // carries 0.
    if (groupid == 0 && !text_room.empty()) groupid = GroupIdFor(text_room);
    if (token_state == nullptr ||
        std::find(token_state->signs.begin(), token_state->signs.end(), sign) ==
            token_state->signs.end()) {
      answer.errcode = kErrUnknownToken;
      answer.errmsg = "token or signature not issued here";
    } else if (tiny_id != token_state->tiny_id || user_id != token_state->user_id) {
      answer.errcode = kErrWrongUser;
      answer.errmsg = "not the token's user";
    } else if (groupid == 0) {
      answer.errcode = kErrBadRequest;
      answer.errmsg = "missing room id";
    } else if (token_state->entered && static_cast<int32_t>(seq - token_state->last_enter_seq) <= 0) {
      // A captured enter replayed after its answer left the cache.
      answer.errcode = kErrReplayed;
      answer.errmsg = "enter not newer than the last accepted one";
      Log("0x2001 seq %u not after %u: refused", seq, token_state->last_enter_seq);
    } else if (const Member* present =
                   rooms.count(groupid) != 0 ? FindMemberIn(rooms.at(groupid), tiny_id) : nullptr;
               present != nullptr && !SameAddress(present->address, from) &&
               token_state->used_signs.count(sign) != 0) {
      answer.errcode = kErrReplayed;
      // Entering again from the same address may reuse a signature; only a move of an existing
      // stay to another address needs one that has not been used.
      answer.errmsg = "a move to a new address needs a fresh signature";
      Log("0x2001 seq %u moving the member without a fresh signature: refused", seq);
    } else {
      token_state->entered = true;
      // The next enter must be newer by signed 32-bit difference, which survives wraparound: after
      // 0xFFFFFFFE, sequence 1 gives 3 and passes, while 0xFFFFFFFD gives -1 and is refused. This
      // is recorded before the room limits are checked, so an enter refused as full must be tried
      // again with a higher number.
      token_state->last_enter_seq = seq;
      token_state->last_enter_ms = now;
      token_state->used_signs.insert(sign);
      // Signatures no longer issued cannot pass anyway: only live ones are kept.
      for (auto used = token_state->used_signs.begin(); used != token_state->used_signs.end();) {
        const bool live = std::find(token_state->signs.begin(), token_state->signs.end(), *used) !=
                          token_state->signs.end();
        // erase returns the next element, so the loop goes on without touching the removed
        // iterator.
        used = live ? std::next(used) : token_state->used_signs.erase(used);
      }
      // Members are kept per (room, user): one user may be in two rooms at
      // once through two connections (a sub-room). An enter into another
      // room on the same connection is a switch and leaves the old room.
      Room* old_room = nullptr;
      // Done before the new room is looked up, so the old room has been told of the departure by
      // the time the entry is made.
      if (FindMemberAt(tiny_id, from, &old_room) != nullptr && old_room->groupid != groupid) {
        RemoveMember(*old_room, tiny_id, 0);
      }
      auto room_it = rooms.find(groupid);
      if (room_it == rooms.end() && rooms.size() < kMaxRooms) {
        Room fresh;
        fresh.groupid = groupid;
        fresh.roomnum = next_roomnum++;
        room_it = rooms.emplace(groupid, std::move(fresh)).first;
      }
      // A user who is already in the room may enter it again even when it is full, since the
      // member count does not grow.
      Member* member = room_it == rooms.end() ? nullptr : FindMemberIn(room_it->second, tiny_id);
      if (room_it == rooms.end() ||
          (member == nullptr && room_it->second.members.size() >= kMaxMembersPerRoom)) {
        answer.errcode = kErrRoomFull;
        answer.errmsg = "room table full";
      } else {
        Room& room = room_it->second;
        if (member == nullptr) {
          room.members.emplace_back();
          member = &room.members.back();
        } else if (!SameAddress(member->address, from)) {
          // One user, one stay per room: the stay at the old address ends
          // and its host is told, so it does not enter again to take the
          // member back.
          Member displaced = *member;
          PbWriter kick;
          kick.Varint(1, kKickOutEnteredElsewhere).Bytes(2, "entered from another address");
          Push(room, displaced, kPushKickOut, 26, kick);
          Log("member %llu at %s displaced by an enter from %s: kicked out",
              static_cast<unsigned long long>(tiny_id), AddressText(displaced.address).c_str(),
              AddressText(from).c_str());
        }
        // The entry may be a reused one, so every field is set again. Windows, masks or outage
        // times left from the earlier stay would otherwise be counted against the new one.
        member->tiny_id = tiny_id;
        member->user_id = user_id;
        member->role = token_state->role;
        member->sdkappid = sdkappid;
        // Role 20 starts with its audio bit set and so appears in the user list at once; other
        // roles start with no bits and are left out of it.
        member->state_bits = token_state->role == 20 ? kStateAudio : 0;
        member->address = from;
        member->seal = seal;
        member->sync_counter = 0;
        member->recv_mode = static_cast<uint32_t>(request.Varint(4));
        member->forward_masks.clear();
        member->last_seen_ms = now;
        member->last_heard_ms = now;
        member->outage_end_ms = 0;
        member->last_media_ms = 0;
        member->media_outage_end_ms = 0;
        member->newest_media_seq.clear();
        member->windows.clear();
        member->declared_video.clear();
        member->loss_watch.clear();
        member->declared_audio = DeclaredAudio{};
        member->audio_loss_watch = StreamLossWatch{};
        PbMessage ability;
        if (request.Message(3, &ability)) {
          ReadDeclaredVideo(ability, &member->declared_video);
          ReadDeclaredAudio(ability, &member->declared_audio);
        }
        // The user is back, so the key kept from an earlier quit is no longer needed.
        departed.erase(tiny_id);

        EnterAnswer enter_answer;
        enter_answer.roomnum = room.roomnum;
        enter_answer.locationid = room.locationid;
        for (const Member& other : room.members) {
          if (other.tiny_id != tiny_id) {
            enter_answer.others.push_back({other.tiny_id, other.user_id, other.state_bits});
          }
        }
        enter_answer.client_send_time = request.Varint(12);
        // Time since now was taken: with now at 5000 and the steady clock at 5003 the client is
        // told 3 ms.
        enter_answer.held_ms = static_cast<uint32_t>(SteadyMs() - now);
        enter_answer.server_utc_ms = UtcMs();
        enter_answer.cloud_mix = cloud_mix;
        answer.body = BuildEnterAnswerBody(sdkappid, enter_answer);
        after = After::kEntered;
        entered_room = groupid;
        Log("user %s (tiny id %llu) entered room %u (roomnum %u) from %s, %zu members",
            user_id.c_str(), static_cast<unsigned long long>(tiny_id), groupid, room.roomnum,
            AddressText(from).c_str(), room.members.size());
      }
    }
  } else {
    Room* room = nullptr;
    // Not null here: known was set by this same lookup, and requests without it have already
    // returned.
    Member* member = FindMemberAt(tiny_id, from, &room);
    if (cmd != kCmdHeartBeat) Heard(*member, now);  // a frozen heartbeat is not heard
    switch (cmd) {
      case kCmdHeartBeat: {
        // A frozen member's heartbeats get no answer and do not renew last_seen_ms, so to the rest
        // of the service the member looks silent.
        if (frozen.count(tiny_id) != 0) {
          ++counter.dropped;
          return;
        }
        member->last_seen_ms = now;
        Heard(*member, now);
        PbMessage beat;
        PbMessage time;
        body.Message(3, &beat);
        beat.Message(4, &time);
        // Per stream: the span of sender sequences since the last answer
        // and what arrived of it. Audio (type 1) goes in field 5, each
        // video type that sent in the interval in a field 6.
        uint32_t expected = 0;
        uint32_t received = 0;
        PbWriter audio_stat;
        bool audio_sent = false;
        std::vector<PbWriter> video_stats;
        for (auto& [stream, w] : member->windows) {
          if (!w.any) continue;
          // The sequences from first to last, both included: 100 to 109 gives 10, and 8 received
          // then means 2 lost. With nothing new since the last heartbeat, first is last + 1 and
          // the span is 0; a negative span also counts as 0.
          const auto span = static_cast<int32_t>(w.last + 1 - w.first);
          const uint32_t stream_expected = span > 0 ? static_cast<uint32_t>(span) : 0;
          const auto stream_received = static_cast<uint32_t>(w.received);
          expected += stream_expected;
          received += stream_received;
          if (stream == 1) {
            audio_sent = stream_received != 0;
            audio_stat.Varint(1, stream_expected).Varint(2, stream_received);
            // Duplicates or late packets can push the received count above the expected one, and
            // the unsigned subtraction would then wrap to a huge loss, so such an interval does
            // not steer.
            if (audio_sent && stream_received <= stream_expected) {
              SteerAudioByLoss(*room, *member, 0, stream_expected, stream_expected - stream_received, now);
            }
          } else if (stream_received != 0) {
            PbWriter video;
            video.Varint(1, stream_expected).Varint(2, stream_received).Varint(7, stream);
            video_stats.push_back(std::move(video));
            if (stream_received <= stream_expected) {
              SteerStreamByLoss(*room, *member, stream, 0, stream_expected, stream_expected - stream_received, now);
            }
          }
          // The next interval starts right after the newest sequence, so no packet is expected
          // twice.
          w.first = w.last + 1;
          w.received = 0;
        }
        SteerByReceiveCounts(*room, *member, beat, now);
        PbWriter res;
        res.Message(2, TimeInfoRecord(time.Varint(3), static_cast<uint32_t>(SteadyMs() - now),
                                      UtcMs()))
            .Varint(3, expected)
            .Varint(4, received);
        if (audio_sent) res.Message(5, audio_stat);
        for (const PbWriter& video : video_stats) res.Message(6, video);
        if (heartbeat_extras.has_bandwidth_est) {
          PbWriter remb;
          remb.Varint(1, heartbeat_extras.bandwidth_est);
          res.Message(7, remb);
        }
        if (heartbeat_extras.has_download_ability) {
          PbWriter ability;
          ability.Varint(1, heartbeat_extras.download_ability);
          res.Message(8, ability);
        }
        answer.body = BuildWrapper(sdkappid, 3, &res);
        break;
      }
      case kCmdQuitRoom: {
        PbMessage quit;
        body.Message(8, &quit);
        // Only noted here; the member is removed after the answer has been sent.
        quit_reason = static_cast<uint32_t>(quit.Varint(1));
        after = After::kQuit;
        break;
      }
      case kCmdSetReceive: {
        std::vector<PbMessage> accounts;
        PbMessage receive;
        if (body.Message(19, &receive) && receive.Messages(1, &accounts)) {
          for (const PbMessage& account : accounts) {
            const uint64_t named = account.Varint(1);
            const auto bits = static_cast<uint32_t>(account.Varint(4));
            // An entry naming someone else says what to forward from that sender; an entry naming
            // the member itself sets its own state bits.
            if (named != tiny_id) {
              // What the member wants forwarded from that sender.
              if (member->forward_masks.size() < kMaxForwardMasks || member->forward_masks.count(named) != 0) {
                // Only the four forwarding bits are kept. At the limit a sender already in the map
                // can still be changed, but new ones are ignored.
                member->forward_masks[named] = bits & (kForwardAudio | kForwardBig | kForwardSmall | kForwardSub);
              }
              continue;
            }
            // Only a real change leads to a push, so repeating the same bits does not send the
            // list to the whole room again.
            if (bits != member->state_bits) {
              member->state_bits = bits;
              after = After::kStateChanged;
            }
          }
        }
        break;
      }
      case kCmdWholeSync: {
        PbWriter res;
        // The member's own counter, so it can tell which later incremental pushes come after this
        // snapshot. The snapshot lists the requester as well.
        res.Varint(1, member->sync_counter).Varint(2, 0);
        for (const Member& m : room->members) {
          PbWriter state;
          state.Varint(1, m.tiny_id).Varint(2, 0).Bytes(3, m.user_id).Varint(4, m.role)
              .Varint(5, 1);
          res.Message(3, state);
        }
        answer.body = BuildWrapper(sdkappid, 30, &res);
        break;
      }
      case kCmdChangeAbility: {
        PbMessage change;
        PbMessage ability;
        if (body.Message(5, &change) && change.Message(1, &ability)) {
          ReadDeclaredVideo(ability, &member->declared_video);
          ReadDeclaredAudio(ability, &member->declared_audio);
        }
        break;
      }
      case kCmdStatusReport: {
        StatusReport report;
        if (KeepStatusReport(tiny_id, body, &report)) SteerByStatusReport(*room, tiny_id, report, now);
        // Without a configured interval the body stays empty and the client gets a bare wrapper.
        if (report_interval_set) {
          PbWriter res;
          res.Varint(2, report_interval_s);
          answer.body = BuildWrapper(sdkappid, 16, &res);
        }
        break;
      }
      case kCmdChangeRole: {
        // The answer carries field 1 only; the member keeps the new role.
        PbMessage change;
        if (body.Message(24, &change)) {
          // When the field is absent the present role stays. The state bits are not touched, so a
          // new role alone does not change the user list.
          member->role = static_cast<uint32_t>(change.Varint(1, member->role));
          Log("member %llu changed role to %u", static_cast<unsigned long long>(tiny_id), member->role);
        }
        break;
      }
      case kCmdVideoFastCtrl:
        RelayVideoFastCtrl(*room, tiny_id, body);
        break;
      case kCmdVideoSeat:
        if (ApplyVideoSeat(*member, body)) after = After::kStateChanged;
        break;
      case kCmdCustomJson:
        answer.body = JsonCommandAnswerBody(sdkappid, json_command_answer);
        break;
      case kCmdReget:
        // When this returns true the reget sends its own answer, so the common sending and caching
        // below must be skipped.
        if (StartReget(body, tiny_id, from, seal, seq, sdkappid, now)) return;  // answered on its own
        break;
      default:
        // Requests have odd numbers and answers even ones, so an even number or one outside the
        // request range is dropped. Other odd numbers get a plain success.
        if ((cmd & 1) == 0 || cmd < kCmdFirstRequest || cmd > kCmdLastRequest) {
          ++counter.dropped;
          return;
        }
        break;  // field 1 only
    }
  }
  if (answer.errcode != 0) {
    Log("0x%x of %llu answered with error %d (%s)", cmd, static_cast<unsigned long long>(tiny_id),
        answer.errcode, answer.errmsg.c_str());
    // An error answer carries only its code and text; the next line puts in a bare wrapper, and
    // body replacements apply to successes only.
    answer.body.clear();
  }
  if (answer.body.empty()) answer.body = BuildWrapper(sdkappid);
  if (answer.errcode == 0) TakeBodyReplacement(cmd, &answer.body);

  // Tells the client its address as seen from here; the IP stays in network byte order while the
  // port is converted to host order.
  const Bytes out_head = BuildAnswerHead(seq, answer_cmd, tiny_id, answer.errcode, answer.errmsg,
                                         from.sin_addr.s_addr, ntohs(from.sin_port));
  const Bytes out = SendSealed(4, from, BuildSignalFrame(out_head, answer.body), seal,
                               DelayFor(cmd), true, LinkOf(from));
  if (!out.empty()) {
    // Error answers are cached too, so a repeated request gets the same refusal, even when the
    // failure was injected for one request only.
    CacheAnswer(seal, seq, answer_cmd, out);
    ++counter.answered;
  }

  Room* room = nullptr;
  // Looked up afresh because an enter may have created or moved the member. A refused enter may
  // leave no member at this address, and then there is nobody to push for.
  Member* member = FindMemberAt(tiny_id, from, &room);
  if (member == nullptr) return;
  switch (after) {
    case After::kEntered:
      if (room->groupid == entered_room) {
        // The newcomer is skipped here because its enter answer already lists the others; the user
        // list that follows goes to everyone, the newcomer included.
        PushIncSync(*room, *member, 1, 0, tiny_id);
        PushUserList(*room);
      }
      break;
    case After::kQuit: {
      // Address and key are copied before RemoveMember erases the entry that member points to.
      Departed gone{member->address, member->seal, now + kDepartedKeepMs};
      departed[tiny_id] = gone;
      // Over the limit, the entry that expires first goes; since every quit adds the same keep
      // time, that is the one that left longest ago.
      while (departed.size() > kMaxDeparted) {
        departed.erase(std::min_element(departed.begin(), departed.end(),
                                        [](const auto& a, const auto& b) {
                                          return a.second.expires_ms < b.second.expires_ms;
                                        }));
      }
      Log("member %llu quit with reason %u", static_cast<unsigned long long>(tiny_id),
          quit_reason);
      RemoveMember(*room, tiny_id, quit_reason);
      break;
    }
    case After::kStateChanged:
      // Sent to the whole room, including the member whose bits changed.
      PushUserList(*room);
      break;
    case After::kNone:
      break;
  }
}

}  // namespace testroom
