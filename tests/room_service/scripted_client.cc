/*
 * Plays one client over a single UDP socket: packets go out sealed unless nocrypt_ is set, and
 * what comes back is opened, parsed and queued in an inbox. QueryAccess has to succeed first,
 * since it fills the room key, tag, tiny id and access port that later packets use; Enter then
 * adds the room number and location. ReceiveOne is the only reader of the socket and Take the only
 * place that removes packets from the inbox, so each Wait method is just a match condition handed
 * to Take. Nothing runs in the background: datagrams are read only while a call waits or drains.
 */
#include "room_service/scripted_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "room-service/room_frame.h"

namespace testroom {

ScriptedClient::ScriptedClient(TestRoom& room, std::string user_id, uint32_t groupid,
                               uint32_t role)
    : room_(room), user_id_(std::move(user_id)), groupid_(groupid), role_(role) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind lets the system choose a free one and getsockname below reads back
  // which; several clients can then share one address.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, room.address().c_str(), &addr.sin_addr);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    throw std::runtime_error("cannot bind the scripted client");
  }
  socklen_t len = sizeof(addr);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  local_port_ = ntohs(addr.sin_port);
}

ScriptedClient::~ScriptedClient() {
  if (fd_ >= 0) close(fd_);
}

void ScriptedClient::SendTo(uint16_t port, const Bytes& datagram) {
  // Stored as sent, so ResendLast repeats the exact sealed bytes under the old sequence number
  // instead of building a new packet.
  last_sent_ = datagram;
  last_port_ = port;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, room_.address().c_str(), &to.sin_addr);
  to.sin_port = htons(port);
  sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

void ScriptedClient::SendRawTo(uint16_t port, const Bytes& datagram) { SendTo(port, datagram); }

void ScriptedClient::ResendLast() {
  // SendTo assigns its argument to last_sent_, so the copy keeps source and target apart.
  const Bytes copy = last_sent_;
  SendTo(last_port_, copy);
}

// An answer carries the request's sequence number and its command plus one: request 0x2001 is
// matched by 0x2002.
bool ScriptedClient::WaitAnswer(uint32_t cmd, uint32_t seq, Received* answer,
                                std::chrono::milliseconds timeout) {
  return Take([&](const Received& r) {
    return !r.media && r.head_type == 2 && r.head.Varint(1) == seq &&
           r.head.Varint(2) == cmd + 1;
  },
              answer, timeout);
}

// Reads at most one datagram. True means one was consumed, even if it could not be opened or
// parsed and was dropped; Take and Drain ignore the result and go by their own deadlines.
bool ScriptedClient::ReceiveOne(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  // Larger than the biggest UDP payload over IPv4, 65507 bytes, so recvfrom cannot cut a datagram
  // short.
  Bytes buffer(65536);
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  const ssize_t n =
      recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n <= 0) return false;
  buffer.resize(static_cast<size_t>(n));
  Received r;
  r.from_port = ntohs(from.sin_port);
  // The sender's port decides which key opens a signaling packet. While access_port_ is still 0,
  // before the first successful query, the info key is used.
  const bool from_access = r.from_port == access_port_ && access_port_ != 0;
  if (!buffer.empty() && buffer[0] == 0x07) {
    r.media = true;
    if (!nocrypt_ && !OpenUdt(&buffer, room_key_, tag_)) return true;  // dropped
    r.bytes = std::move(buffer);
    inbox_.push_back(std::move(r));
    return true;
  }
  const uint8_t* key = from_access ? room_key_ : info_key_;
  const uint32_t tag = from_access ? tag_ : info_tag_;
  if (!(from_access && nocrypt_) && !OpenSignal(&buffer, key, tag)) return true;  // dropped
  SignalFrame f;
  if (!ParseSignalFrame(buffer.data(), buffer.size(), &f)) return true;
  PbMessage head;
  PbMessage::Parse(f.head, f.head_length, &head);
  PbMessage::Parse(f.body, f.body_length, &r.body);
  if (from_access) {
    r.head_type = static_cast<uint32_t>(head.Varint(1));
    // The access head nests its details in a field chosen by its type: type 2, an answer, uses
    // field 3; type 3, a push, field 4; the rest, such as type 5 for channel packets, field 6.
    const uint32_t sub = r.head_type == 2 ? 3 : r.head_type == 3 ? 4 : 6;
    head.Message(sub, &r.head);
  } else {
    r.head = head;
  }
  r.bytes = std::move(buffer);
  inbox_.push_back(std::move(r));
  return true;
}

// Searches oldest first and leaves packets that do not match for later waits, so answers and
// pushes may arrive in either order. The inbox is scanned before the clock is checked, so a zero
// timeout still finds a queued packet, and one read just before the deadline is not missed.
bool ScriptedClient::Take(const std::function<bool(const Received&)>& match, Received* out,
                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      if (match(*it)) {
        *out = std::move(*it);
        inbox_.erase(it);
        return true;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    ReceiveOne(left);
  }
}

// Lasts the whole window even when packets arrive early, because the deadline is fixed once and
// each read gets only the time left.
void ScriptedClient::Drain(std::chrono::milliseconds window) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    ReceiveOne(left);
  }
}

bool ScriptedClient::QueryAccess(bool use_token, uint16_t port, const std::string& user_sig,
                                 std::chrono::milliseconds timeout) {
  const uint32_t seq = ++seq_;
  PbWriter head;
  head.Varint(1, seq).Varint(2, 0x3001);
  std::unique_ptr<EcKey> own;
  if (use_token) {
    head.Bytes(3, token_);
    // ReceiveOne opens the answer with info_key_ and info_tag_, so both are set before the query
    // is sent. With a token they are the room key and tag of the earlier answer.
    std::memcpy(info_key_, room_key_, 16);
    info_tag_ = tag_;
  } else {
    own = EcKey::Generate();
    Bytes server;
    HexDecode(room_.publicKeyHex(), &server);
    Bytes x;
    if (!own || !own->SharedX(server.data(), server.size(), &x)) return false;
    // Both ends reach the same X coordinate from their own private key and the other's public key;
    // its MD5 digest is exactly the 16 bytes the key needs.
    const Bytes k = Md5(x.data(), x.size());
    std::memcpy(info_key_, k.data(), 16);
    info_tag_ = 8;
  }
  head.Varint(4, tiny_id_).Int32(5, 0).Bytes(6, "");
  // The service needs this public key to derive the same info key, which is why the key pair
  // outlives the branch that made it.
  if (!use_token) head.Bytes(7, own->PublicCompressed());

  PbWriter body;
  body.Varint(1, kAppId)
      .Varint(2, groupid_)
      .Varint(3, 0)
      .Bytes(4, "")
      .Varint(5, 0)
      .Varint(6, 4)
      .Varint(7, 0)
      .Bytes(8, "")
      .Bytes(9, "")
      .Varint(10, role_)
      .Bytes(11, user_id_)
      .Varint(12, 1);
  if (!use_token && !user_sig.empty()) body.Bytes(13, user_sig);
  body.Varint(14, 1).Varint(16, 0).Varint(17, 0).Varint(18, 0).Varint(19, 0).Varint(20, 0);
  Bytes packet = BuildSignalFrame(head.bytes(), body.bytes());
  if (!SealSignal(&packet, info_key_, info_tag_)) return false;
  SendTo(port, packet);

  Received answer;
  if (!Take([&](const Received& r) {
        return !r.media && r.head_type == 0 && r.head.Varint(1) == seq &&
               r.head.Varint(2) == 0x3002;
      },
            &answer, timeout)) {
    return false;
  }
  // Kept before the error check, so lastQueryHead can show the code of a refused query.
  query_head_ = answer.head;
  query_body_ = answer.body;
  if (answer.head.Varint(5) != 0) return false;
  tiny_id_ = answer.head.Varint(4);
  sign_ = answer.body.Bytes(1);
  token_ = answer.body.Bytes(8);
  Bytes key;
  // The room key arrives as hex text: 32 digits give the 16 bytes required here.
  if (!HexDecode(answer.body.Bytes(6), &key) || key.size() != 16) return false;
  std::memcpy(room_key_, key.data(), 16);
  tag_ = static_cast<uint32_t>(answer.body.Varint(7));
  nocrypt_ = answer.body.Varint(5) != 0;
  PbMessage server;
  if (!answer.body.Message(2, &server)) return false;
  // From now on ReceiveOne takes signaling from this port as access packets and opens it with the
  // room key.
  access_port_ = static_cast<uint16_t>(server.Varint(2));
  if (answer.body.Varint(3) != 0) groupid_ = static_cast<uint32_t>(answer.body.Varint(3));
  return true;
}

uint32_t ScriptedClient::SendRequest(uint32_t cmd, uint32_t field, const PbWriter* record,
                                     const std::string& sign, const std::string& token) {
  // Queries and requests draw on one counter, so a late answer to an earlier exchange does not
  // match a later wait.
  const uint32_t seq = ++seq_;
  PbWriter req;
  req.Varint(1, seq)
      .Varint(2, cmd)
      .Varint(3, tiny_id_)
      .Varint(4, groupid_)
      .Varint(5, roomnum_)
      .Varint(6, locationid_)
      .Bytes(7, sign)
      .Bytes(8, token);
  PbWriter head;
  head.Varint(1, 1).Message(2, req);
  PbWriter body;
  body.Varint(1, kAppId);
  if (record != nullptr) body.Message(field, *record);
  Bytes packet = BuildSignalFrame(head.bytes(), body.bytes());
  if (!nocrypt_) SealSignal(&packet, room_key_, tag_);
  SendTo(access_port_, packet);
  return seq;
}

bool ScriptedClient::Request(uint32_t cmd, uint32_t field, const PbWriter* record,
                             Received* answer, std::chrono::milliseconds timeout) {
  // Entering is the one command sent here with the signature and token; the others go out with
  // both fields empty.
  const uint32_t seq = cmd == 0x2001 ? SendRequest(cmd, field, record, sign_, token_)
                                     : SendRequest(cmd, field, record);
  return WaitAnswer(cmd, seq, answer, timeout);
}

bool ScriptedClient::Enter() {
  PbWriter enter;
  enter.Bytes(1, user_id_).Bytes(7, "").Varint(8, 1).Varint(11, 1).Varint(45, 0).Varint(12, 4242);
  if (recv_mode_ != 0) enter.Varint(4, recv_mode_);
  Received answer;
  if (!Request(0x2001, 2, &enter, &answer)) return false;
  if (answer.head.Varint(4) != 0) return false;
  PbMessage res;
  if (!answer.body.Message(2, &res)) return false;
  // Later request heads repeat both values, and SendMedia puts the room number in its packets;
  // until Enter succeeds they carry 0.
  roomnum_ = static_cast<uint32_t>(res.Varint(2));
  locationid_ = static_cast<uint32_t>(res.Varint(4));
  return roomnum_ != 0;
}

// Matches by command alone, so with several pushes of one command queued, repeated calls return
// them in order of arrival.
bool ScriptedClient::WaitPush(uint32_t cmd, Received* push, std::chrono::milliseconds timeout) {
  return Take([&](const Received& r) {
    return !r.media && r.head_type == 3 && r.head.Varint(2) == cmd;
  },
              push, timeout);
}

bool ScriptedClient::WaitChannel(uint32_t sub_cmd, Received* packet, std::chrono::milliseconds timeout) {
  return Take([&](const Received& r) { return !r.media && r.head_type == 5 && r.head.Varint(3) == sub_cmd; },
              packet, timeout);
}

void ScriptedClient::SendMedia(uint16_t type, uint8_t stream_type, uint32_t sender_seq,
                               const Bytes& payload) {
  Bytes packet = BuildUdt(type, tiny_id_, stream_type, sender_seq, roomnum_, payload);
  if (!nocrypt_) SealUdt(&packet, room_key_, tag_);
  SendTo(access_port_, packet);
}

bool ScriptedClient::WaitMedia(Received* media, std::chrono::milliseconds timeout) {
  return Take([](const Received& r) { return r.media; }, media, timeout);
}

}  // namespace testroom
