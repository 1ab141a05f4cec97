// The room service's records: pure builders of the heads and bodies it
// sends and the command numbers it knows. No state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "room-service/pb_message.h"
#include "room-service/room_crypto.h"

namespace testroom {

// Command numbers.
enum : uint32_t {
  kCmdQueryAccess = 0x3001,
  kCmdQueryAccessRes = 0x3002,
  kCmdQueryConfig = 0x3003,
  kCmdQueryConfigRes = 0x3004,
  kCmdEnterRoom = 0x2001,
  kCmdHeartBeat = 0x2003,
  kCmdChangeAbility = 0x2007,
  kCmdQuitRoom = 0x200D,
  kCmdReget = 0x200F,
  kCmdStatusReport = 0x2011,
  kCmdChangeRole = 0x201D,
  kCmdSetReceive = 0x2015,
  kCmdFirstRequest = 0x2005,
  kCmdLastRequest = 0x202B,
  kCmdWholeSync = 0x210C,
  kPushUserList = 0x2102,
  kPushIncSync = 0x2108,
  kPushKickOut = 0x210A,
  kPushReget = 0x2106,
  kPushRegetAnswer = 0x2107,
  kCmdChannelMessage = 0x2401,
  kCmdChannelAck = 0x2402,
  kCmdChannelPush = 0x2403,
};

// `head_type` of the access-server head.
enum : uint32_t {
  kHeadRequest = 1,
  kHeadAnswer = 2,
  kHeadPush = 3,
  kHeadPushAnswer = 4,
  kHeadChannel = 5,
};

// State bit of a member that publishes audio.
inline constexpr uint32_t kStateAudio = 0x08;
inline constexpr uint32_t kStateBigVideo = 0x01;
inline constexpr uint32_t kStateSmallVideo = 0x02;
inline constexpr uint32_t kStateSubVideo = 0x04;

// Info-server head: 1 seq, 2 cmd, 4 tiny id, 5 error code, 6 error text,
// and 8 retry-after only when not 0.
Bytes BuildQueryHead(uint32_t seq, uint32_t cmd, uint64_t tiny_id, int32_t errcode,
                     const std::string& errmsg, uint32_t retry_after);

// Body of 0x3002.
struct AccessAnswer {
  std::string sign;
  uint32_t server_ip = 0;  // as it lies in an in_addr, read as a host u32
  uint32_t server_port = 0;
  uint32_t groupid = 0;
  uint32_t access_point_type = 0;
  uint32_t nocrypt = 0;
  std::string token_key_hex;
  uint32_t encrypt_param = 0;
  std::string token;
  uint32_t token_valid_seconds = 86400;
  uint32_t client_ip = 0;
  uint32_t ping_flag = 0;
};
Bytes BuildAccessAnswerBody(const AccessAnswer& answer);
// Body of 0x3004 from the groups that are present.
struct ConfigAnswer;
Bytes BuildConfigAnswerBody(const ConfigAnswer& answer);

// Access-server answer head (head_type 2).
Bytes BuildAnswerHead(uint32_t seq, uint32_t cmd, uint64_t tiny_id, int32_t errcode,
                      const std::string& errmsg, uint32_t client_ip, uint32_t client_port);
// Push head (head_type 3).
Bytes BuildPushHead(uint32_t seq, uint32_t cmd, uint64_t tiny_id, uint32_t groupid,
                    uint32_t roomnum);
// Channel head (head_type 5).
struct ChannelHead {
  uint32_t cmd_id = 0;
  uint32_t seq = 0;
  uint32_t sub_cmd = 0;
  uint64_t tiny_id = 0;
  uint32_t groupid = 0;
  uint32_t roomnum = 0;
  uint32_t locationid = 0;
  bool reliable = false;
  bool ordered = false;
  uint32_t msg_seq = 0;
  int32_t result = 0;
  std::string result_msg;  // written only when not empty
  // When set, written first as field 2 (a reader keeps the last field 2):
  // the service's own counter then lies in the head bytes of the nonce.
  bool has_lead_seq = false;
  uint32_t lead_seq = 0;
};
Bytes BuildChannelHead(const ChannelHead& head);

struct AccountInfo {
  uint64_t tiny_id = 0;
  std::string user_id;
  uint32_t state_bits = 0;
};
PbWriter AccountInfoRecord(const AccountInfo& info);
// `JQ_TimeInfoRes`: echoed client time, milliseconds held, service UTC ms.
PbWriter TimeInfoRecord(uint64_t client_ts, uint32_t held_ms, uint64_t server_ts);

// Body of 0x2002.
struct EnterAnswer {
  uint32_t roomnum = 0;
  uint32_t locationid = 0;
  std::vector<AccountInfo> others;
  uint64_t client_send_time = 0;
  uint32_t held_ms = 0;
  uint64_t server_utc_ms = 0;
  bool cloud_mix = false;  // field 8 = 1: cloud mix over the room's signaling
};
Bytes BuildEnterAnswerBody(uint32_t sdkappid, const EnterAnswer& answer);

// A body wrapper of field 1 and, when `nested` is given, one nested field.
Bytes BuildWrapper(uint32_t sdkappid, uint32_t field = 0, const PbWriter* nested = nullptr);

}  // namespace testroom
