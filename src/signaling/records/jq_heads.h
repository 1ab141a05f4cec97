// Heads of signaling packets: the access-server head with its sub-heads and
// the info-server head. Plain values, coded on the signaling loop only.
#pragma once

#include <cstdint>
#include <string>

#include "base/pb/zv_pb.h"

namespace zvmorvik {

// Head of a client request (head_type 1). Encoder only.
struct JQ_AccessHeadReq {
  uint32_t uint32_seq = 0;
  uint32_t uint32_sub_cmd = 0;
  uint64_t uint64_tinyid = 0;
  uint32_t uint32_groupid = 0;
  uint32_t uint32_roomnum = 0;
  uint32_t uint32_locationid = 0;
  std::string str_sign;   // always written
  std::string str_token;  // always written
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// Head of the access server's answer (head_type 2). Decoder only.
struct JQ_AccessHeadRes {
  uint32_t uint32_seq = 0;
  uint32_t uint32_sub_cmd = 0;
  uint64_t uint64_tinyid = 0;
  uint32_t uint32_errcode = 0;
  std::string str_errmsg;
  uint32_t uint32_client_ip = 0;  // in_addr byte order
  uint32_t uint32_client_port = 0;
  uint64_t uint64_recv_time = 0;  // local arrival time in ms; not on the wire
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Head of a server push (head_type 3). Decoder only.
struct JQ_S2CHeadReq {
  uint32_t uint32_seq = 0;
  uint32_t uint32_sub_cmd = 0;
  uint64_t uint64_tinyid = 0;
  uint32_t uint32_groupid = 0;
  uint32_t uint32_roomnum = 0;
  uint32_t uint32_s2c_ext = 0;
  uint64_t uint64_recv_time = 0;  // local arrival time in ms; not on the wire
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Head of the client's answer to a push (head_type 4). Encoder only.
struct JQ_S2CHeadRes {
  uint32_t uint32_seq = 0;
  uint32_t uint32_sub_cmd = 0;
  uint64_t uint64_tinyid = 0;
  uint32_t uint32_roomnum = 0;
  uint32_t uint32_locationid = 0;
  std::string str_errmsg;  // always written
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// Head of the custom-message channel (head_type 5).
struct JQ_ChannelHead {
  uint32_t uint32_cmd_id = 0;
  uint32_t uint32_seq = 0;
  uint32_t uint32_sub_cmd = 0;
  uint64_t uint64_tinyid = 0;
  uint32_t uint32_groupid = 0;
  uint32_t uint32_roomnum = 0;
  uint32_t uint32_locationid = 0;
  std::string str_head_ext;
  bool bool_reliable = false;
  bool bool_ordered = false;
  uint32_t uint32_msg_seq = 0;
  int32_t int32_result = 0;     // field 100
  std::string str_result_msg;   // field 101, sent only when not empty
  // Written only: when not 0, field 2 is first written with this value as
  // well. A reader keeps the last value of a field, so uint32_seq below
  // stands; a sealed packet's nonce is taken from the head's first bytes, so
  // this value decides it (see KIVOProtocolProcess::channelNonceLead).
  uint32_t lead_seq = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Head of every access-server packet; head_type selects the one sub-head.
struct JQ_GroupVideoHead {
  uint32_t head_type = 0;
  JQ_AccessHeadReq msg_access_head_req;  // written when head_type is 1
  JQ_AccessHeadRes msg_access_head_res;  // read when head_type is 2
  JQ_S2CHeadReq msg_s2c_head_req;        // read when head_type is 3
  JQ_S2CHeadRes msg_s2c_head_res;        // written when head_type is 4
  JQ_ChannelHead msg_channel_head;       // both when head_type is 5
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  // A sub-head is taken only when head_type already matches it.
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Head of every info-server packet.
struct JQ_GroupVideoQueryHead {
  uint32_t uint32_seq = 0;
  uint32_t uint32_sub_cmd = 0;
  std::string str_token;          // sent only when not empty
  uint64_t uint64_tinyid = 0;
  int32_t int32_errcode = 0;
  std::string str_errmsg;         // always written
  std::string str_client_pubkey;  // sent only when not empty
  uint32_t uint32_retry_after = 0;  // decoded only
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

}  // namespace zvmorvik
