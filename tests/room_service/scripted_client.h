// A minimal client written straight from the wire tables, for the room
// service's self-checks: it agrees a key, asks for access, enters, sends
// requests and media, and collects what the service sends back. One test
// thread uses it; it owns one UDP socket on the service's loopback address.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "room-service/pb_message.h"
#include "room-service/room_crypto.h"
#include "room-service/room_frame.h"
#include "room-service/test_room.h"

namespace testroom {

// A received signaling packet, opened; or a received media packet.
struct Received {
  uint16_t from_port = 0;
  bool media = false;
  Bytes bytes;           // the opened datagram
  uint32_t head_type = 0;  // access packets; 0 for info answers
  PbMessage head;        // the info head, or the access head's sub-head
  PbMessage body;
};

class ScriptedClient {
 public:
  ScriptedClient(TestRoom& room, std::string user_id, uint32_t groupid, uint32_t role = 20);
  ~ScriptedClient();
  ScriptedClient(const ScriptedClient&) = delete;
  ScriptedClient& operator=(const ScriptedClient&) = delete;

  // 0x3001 to `port`: with a fresh key agreement, or with the token of an
  // earlier answer. Waits for 0x3002 and keeps token, key, tag, signature,
  // tiny id and access address; false when none came or it was an error.
  bool QueryAccess(bool use_token, uint16_t port = 8000, const std::string& user_sig = "sig",
                   std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // The 0x3002 head of the last query (error code in field 5).
  const PbMessage& lastQueryHead() const { return query_head_; }
  const PbMessage& lastQueryBody() const { return query_body_; }

  // 0x2001 with the kept token and signature; waits for 0x2002 and keeps
  // the room number. False when no answer came or it carried an error.
  bool Enter();
  // The receive mode the next Enter() sends (0: the field is left out).
  void setRecvMode(uint32_t mode) { recv_mode_ = mode; }
  // Sends one access request and waits for its answer (matched by seq).
  bool Request(uint32_t cmd, uint32_t field, const PbWriter* record, Received* answer,
               std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // Sends a request without waiting; returns its seq.
  uint32_t SendRequest(uint32_t cmd, uint32_t field, const PbWriter* record,
                       const std::string& sign = "", const std::string& token = "");
  // Waits for a push of `cmd` (taken out of the inbox).
  bool WaitPush(uint32_t cmd, Received* push,
                std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // Waits for a custom-message channel packet (head type 5) of `sub_cmd`.
  bool WaitChannel(uint32_t sub_cmd, Received* packet,
                   std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // Sends a UDT v3 media packet of `type` and `stream_type`.
  void SendMedia(uint16_t type, uint8_t stream_type, uint32_t sender_seq, const Bytes& payload);
  bool WaitMedia(Received* media, std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // Reads what arrives within `window` into the inbox.
  void Drain(std::chrono::milliseconds window);
  void SendRawTo(uint16_t port, const Bytes& datagram);
  // The last datagram sent, as it left (sealed), and sending it again.
  const Bytes& lastSent() const { return last_sent_; }
  void ResendLast();
  // A received answer of `cmd` with sequence `seq`.
  bool WaitAnswer(uint32_t cmd, uint32_t seq, Received* answer,
                  std::chrono::milliseconds timeout = std::chrono::seconds(3));
  size_t inboxSize() const { return inbox_.size(); }

  uint64_t tinyId() const { return tiny_id_; }
  uint32_t roomnum() const { return roomnum_; }
  uint32_t tagLength() const { return tag_; }
  const std::string& token() const { return token_; }
  const uint8_t* roomKey() const { return room_key_; }
  bool nocrypt() const { return nocrypt_; }
  uint16_t localPort() const { return local_port_; }
  uint16_t accessPort() const { return access_port_; }
  const std::string& sign() const { return sign_; }
  static constexpr uint32_t kAppId = 1400;

 private:
  bool ReceiveOne(std::chrono::milliseconds timeout);
  bool Take(const std::function<bool(const Received&)>& match, Received* out,
            std::chrono::milliseconds timeout);
  void SendTo(uint16_t port, const Bytes& datagram);

  TestRoom& room_;
  std::string user_id_;
  uint32_t groupid_;
  uint32_t role_;
  uint32_t recv_mode_ = 0;
  int fd_ = -1;
  uint16_t local_port_ = 0;
  uint32_t seq_ = 1000;
  std::deque<Received> inbox_;
  Bytes last_sent_;
  uint16_t last_port_ = 0;

  uint8_t info_key_[16] = {};
  uint32_t info_tag_ = 0;
  PbMessage query_head_;
  PbMessage query_body_;
  std::string token_;
  std::string sign_;
  uint8_t room_key_[16] = {};
  uint32_t tag_ = 0;
  bool nocrypt_ = false;
  uint64_t tiny_id_ = 0;
  uint16_t access_port_ = 0;
  uint32_t roomnum_ = 0;
  uint32_t locationid_ = 0;
};


}  // namespace testroom
