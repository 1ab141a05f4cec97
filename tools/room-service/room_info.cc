// Information server: 0x3001 (access addresses and token) and 0x3003
// (configuration), on the key agreed by ECDH or the token's key.
#include <arpa/inet.h>

#include <cstring>

#include "room-service/room_frame.h"
#include "room-service/room_messages.h"
#include "room-service/test_room_impl.h"

namespace testroom {

// Checks the form of a token only; whether it was issued here shows when its derived key opens a
// packet. The outputs are written only after every check has passed.
bool ParseToken(const std::string& token, uint32_t* tag_length, uint64_t* tiny_id) {
  // v1.TT.XXXXXXXXXXXXXXXX.RRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRR
  if (token.size() > 64 || token.compare(0, 3, "v1.") != 0) return false;
  const size_t dot1 = token.find('.', 3);
  if (dot1 == std::string::npos) return false;
  const std::string tag = token.substr(3, dot1 - 3);
  if (tag != "8" && tag != "16") return false;
  const size_t dot2 = token.find('.', dot1 + 1);
  // These distances force 16 and 32 characters after the dots. For tag "8" the dots lie at 4 and
  // 21 and the token is 54 long. A missing second dot fails here too, as npos cannot equal dot1 +
  // 17.
  if (dot2 != dot1 + 17 || token.size() != dot2 + 33) return false;
  Bytes id;
  Bytes random;
  if (!HexDecode(token.substr(dot1 + 1, 16), &id) || !HexDecode(token.substr(dot2 + 1), &random)) {
    return false;
  }
  uint64_t value = 0;
  // Folds the bytes with the most significant first, the order in which NewToken writes them.
  for (uint8_t b : id) value = (value << 8) | b;
  *tag_length = tag == "8" ? 8 : 16;
  *tiny_id = value;
  return true;
}

std::string TestRoom::Impl::NewToken(uint32_t tag_length, uint64_t tiny_id) {
  uint8_t id[8];
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(tiny_id >> (56 - 8 * i));
  // The random part makes two tokens for the same user differ, and with them the keys that
  // TokenKey derives.
  uint8_t random[16];
  RandomBytes(random, sizeof(random));
  return "v1." + std::to_string(tag_length) + "." + HexEncode(id, 8) + "." +
         HexEncode(random, sizeof(random));
}

// K_t = the first 16 bytes of HMAC-SHA256(token secret, token text):
// stateless, so a token issued before a restart still opens.
bool TestRoom::Impl::TokenKey(const std::string& token, SealKey* seal) const {
  uint32_t tag = 0;
  uint64_t tiny = 0;
  if (!ParseToken(token, &tag, &tiny)) return false;
  // The MAC runs over the whole text, so a token with an altered tag length or id leads to a
  // different key and fails to open what was sealed under the original.
  const Bytes mac = HmacSha256(token_secret, reinterpret_cast<const uint8_t*>(token.data()),
                               token.size());
  if (mac.size() != 32) return false;
  std::memcpy(seal->key, mac.data(), 16);
  seal->tag_length = tag;
  seal->nocrypt = false;
  return true;
}

// Handles one datagram in a fixed order: frame and command, injected faults, key, decryption,
// repeat checks, then the answer. The clear head only selects the key; the body is parsed after
// decryption has succeeded, and a failure before that point gets no sealed answer.
void TestRoom::Impl::HandleInfo(int socket, const uint8_t* data, size_t size,
                                const sockaddr_in& from, uint64_t now) {
  SignalFrame frame;
  PbMessage head;
  if (!ParseSignalFrame(data, size, &frame) ||
      !PbMessage::Parse(frame.head, frame.head_length, &head)) {
    ++framing_drops;
    return;
  }
  const auto seq = static_cast<uint32_t>(head.Varint(1));
  const auto cmd = static_cast<uint32_t>(head.Varint(2));
  const bool config = socket == 3;
  // Socket 3 takes configuration requests only, other sockets access requests only. A mismatch
  // counts as a framing drop, before the command's own counter is touched.
  if (cmd != (config ? kCmdQueryConfig : kCmdQueryAccess)) {
    ++framing_drops;
    return;
  }
  CommandCounters& counter = CounterFor(cmd);
  ++counter.received;
  // Runs before the drop decision, so a client can receive the spoofed error even when its real
  // answer is withheld.
  SpoofUnsealedError(socket, from, cmd, seq);
  if (TakeDrop(cmd)) {
    ++counter.dropped;
    return;
  }

  // The key: agreed from the client's public key, or the token's.
  SealKey seal;
  const std::string client_key = head.Bytes(7);
  const std::string token = head.Bytes(3);
  const bool ecdh = !client_key.empty();
  if (ecdh) {
    Bytes x;
    // Key agreement serves the access command alone; a configuration request that carries a public
    // key is dropped, even if it has a token as well.
    if (config || client_key.size() != 33 ||
        !service_key->SharedX(reinterpret_cast<const uint8_t*>(client_key.data()), 33, &x)) {
      ++counter.dropped;
      Log("0x%x with an unusable public key of %zu bytes dropped", cmd, client_key.size());
      return;
    }
    // MD5 yields just the 16 bytes the cipher key needs. The tag is fixed at 8 on this path,
    // whatever options.tag_length says, because no token has yet told the client another length.
    const Bytes k = Md5(x.data(), x.size());
    std::memcpy(seal.key, k.data(), 16);
    seal.tag_length = 8;
  } else if (token.empty() || !TokenKey(token, &seal)) {
    ++counter.dropped;
    Log("0x%x without a usable key (token of %zu bytes) dropped", cmd, token.size());
    return;
  }

  // Decryption works on a copy because OpenSignal replaces the packet, while `data` is read-only.
  Bytes packet(data, data + size);
  if (!OpenSignal(&packet, seal.key, seal.tag_length)) {
    ++open_failures;
    return;
  }
  const uint32_t answer_cmd = cmd + 1;
  // Looked up after decryption, so only a sender holding the key gets an answer again. The stored
  // bytes are sent as they are: the nonce comes from the answer's head, and the same sequence must
  // not seal different content.
  if (const Bytes* cached = CachedAnswer(seal, seq, answer_cmd)) {
    SendRaw(socket, from, *cached);
    ++counter.answered;
    return;
  }
  if (SeenBefore(seal, seq, cmd)) {
    // A repeat whose answer left the cache: new content under the old
    // nonce would break the cipher, so it gets nothing.
    ++counter.dropped;
    Log("0x%x seq %u repeated after its answer expired: dropped", cmd, seq);
    return;
  }
  // `frame` still points into the encrypted input; parsing again aims it at the plain text with
  // its shortened length.
  ParseSignalFrame(packet.data(), packet.size(), &frame);
  PbMessage body;
  if (!PbMessage::Parse(frame.body, frame.body_length, &body)) {
    ++counter.dropped;
    ++framing_drops;
    return;
  }

  const uint32_t client_ip = from.sin_addr.s_addr;
  int32_t errcode = 0;
  std::string errmsg;
  uint32_t retry_after = 0;
  // Starts as the id the client claimed, which an error answer echoes; the success paths below
  // replace it.
  uint64_t tiny_id = head.Varint(4);
  Bytes answer_body;
  FailSpec fail;
  uint32_t token_tag = 0;
  uint64_t token_tiny = 0;
  const bool token_ok = !ecdh && ParseToken(token, &token_tag, &token_tiny);

  // An injected failure is tested first, so it overrides both commands and no token or sign is
  // issued for that request.
  if (TakeFail(cmd, &fail)) {
    errcode = fail.code;
    errmsg = "injected failure";
    retry_after = fail.retry_after;
  } else if (config) {
    tiny_id = token_tiny;
    answer_body = BuildConfigAnswerBody(config_answer);
  } else {
    const auto sdkappid = static_cast<uint32_t>(body.Varint(1));
    auto groupid = static_cast<uint32_t>(body.Varint(2));
    const std::string text_room = body.Bytes(9);
    const auto role = static_cast<uint32_t>(body.Varint(10));
    const std::string user_id = body.Bytes(11);
    const std::string user_sig = body.Bytes(13);
    // A textual room name takes precedence over the numeric id in field 2.
    if (!text_room.empty()) groupid = GroupIdFor(text_room);
    if (user_id.empty() || groupid == 0) {
      errcode = kErrBadRequest;
      errmsg = "missing user id or room id";
    } else if (ecdh && (user_sig.empty() ||
                        (check_user_sig && (user_sig_table.count(user_id) == 0 ||
                                            user_sig_table[user_id] != user_sig)))) {
      // Key agreement requires a signature in any case; the table is consulted only with
      // check_user_sig set. The count() test comes first because operator[] would insert an empty
      // entry for an unknown user.
      errcode = kErrUserSig;
      errmsg = "user signature refused";
    } else if (!ecdh && (!token_ok || token_tiny != TinyIdFor(user_id))) {
      // The id inside the token must be the one derived from the user id, so a token cannot be
      // used under another name.
      errcode = kErrWrongUser;
      errmsg = "token of another user";
    } else {
      tiny_id = TinyIdFor(user_id);
      // Key agreement ends in a new token, while a token request gets its own token back and so
      // keeps the same room key.
      const std::string issued = ecdh ? NewToken(options.tag_length, tiny_id) : token;
      SealKey room_key;
      TokenKey(issued, &room_key);
      uint8_t sign[16];
      RandomBytes(sign, sizeof(sign));
      // An existing entry is reused and not queued again, so token_order holds each token once.
      // The new token sits at the back, so trimming from the front leaves `it` valid as long as
      // kMaxTokens is at least 1.
      auto [it, fresh] = tokens.try_emplace(issued);
      if (fresh) {
        token_order.push_back(issued);
        while (token_order.size() > kMaxTokens) {
          tokens.erase(token_order.front());
          token_order.pop_front();
        }
      }
      TokenState& state = it->second;
      state.tiny_id = tiny_id;
      state.user_id = user_id;
      state.role = role;
      state.sdkappid = sdkappid;
      state.tag_length = room_key.tag_length;
      state.nocrypt = options.nocrypt;
      // Each successful request adds a sign without discarding the previous ones at once; the
      // oldest go when the limit is passed.
      state.signs.push_back(HexEncode(sign, sizeof(sign)));
      while (state.signs.size() > kMaxSignsPerToken) state.signs.pop_front();

      AccessAnswer answer;
      answer.sign = state.signs.back();
      answer.server_ip = bind_address.s_addr;
      answer.server_port = ports[4];
      answer.groupid = groupid;
      answer.nocrypt = options.nocrypt ? 1 : 0;
      // This key comes from the issued token. After key agreement it differs from `seal`, which
      // protects only this exchange.
      answer.token_key_hex = HexEncode(room_key.key, 16);
      answer.encrypt_param = room_key.tag_length;
      answer.token = issued;
      answer.client_ip = client_ip;
      answer_body = BuildAccessAnswerBody(answer);
      Log("access answer for user %s in room %u: tiny id %llu, %s path, tag %u%s",
          user_id.c_str(), groupid, static_cast<unsigned long long>(tiny_id),
          ecdh ? "key agreement" : "token", room_key.tag_length,
          options.nocrypt ? ", nocrypt" : "");
    }
  }
  if (errcode != 0) {
    Log("0x%x answered with error %d (%s)", cmd, errcode, errmsg.c_str());
    // A sealed body must not be empty: carry the client address.
    PbWriter error_body;
    error_body.Varint(11, client_ip);
    answer_body = error_body.bytes();
  }
  Bytes out = BuildSignalFrame(BuildQueryHead(seq, answer_cmd, tiny_id, errcode, errmsg,
                                              retry_after),
                               answer_body);
  out = SendSealed(socket, from, std::move(out), seal, DelayFor(cmd), true, LinkOf(from));
  // An empty result means there is no packet to keep, so the request is neither cached nor counted
  // as answered.
  if (out.empty()) return;
  // Stored already sealed and under the same three values as the lookup above, so a repeat can go
  // out through SendRaw unchanged.
  CacheAnswer(seal, seq, answer_cmd, out);
  ++counter.answered;
  (void)now;
}

}  // namespace testroom
