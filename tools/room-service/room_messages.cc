/*
 * Serializes the service's heads and bodies as tagged fields, using local writers and no shared
 * state. Nested records are filled first and then added to their parent, and the result is
 * returned as bytes ready for framing. Field order matters in the heads: SignalNonce takes the
 * first eight head bytes, so the sequence number is written as early as the layout allows. Moving
 * another field in front of it could make two packets share a nonce.
 */
#include "room-service/room_messages.h"

#include "room-service/test_room.h"

namespace testroom {

Bytes BuildQueryHead(uint32_t seq, uint32_t cmd, uint64_t tiny_id, int32_t errcode,
                     const std::string& errmsg, uint32_t retry_after) {
  PbWriter head;
  // Sequence and command come first to reach the nonce: sequence 300 takes three bytes with its
  // tag and command 0x3002 three more, six of the eight head bytes used.
  head.Varint(1, seq).Varint(2, cmd).Varint(4, tiny_id).Int32(5, errcode).Bytes(6, errmsg);
  if (retry_after != 0) head.Varint(8, retry_after);
  return head.bytes();
}

Bytes BuildAccessAnswerBody(const AccessAnswer& a) {
  PbWriter server;
  server.Varint(1, a.server_ip).Varint(2, a.server_port).Varint(3, 0);
  PbWriter ping;
  ping.Varint(1, a.ping_flag);
  PbWriter body;
  body.Bytes(1, a.sign)
      .Message(2, server)
      .Varint(3, a.groupid)
      .Varint(4, a.access_point_type)
      .Varint(5, a.nocrypt)
      .Bytes(6, a.token_key_hex)
      .Varint(7, a.encrypt_param)
      .Bytes(8, a.token)
      .Varint(9, a.token_valid_seconds)
      .Varint(11, a.client_ip)
      .Message(13, ping);
  return body.bytes();
}

Bytes BuildConfigAnswerBody(const ConfigAnswer& answer) {
  PbWriter body;
  // The array order fixes the field numbers, as field n is read from index n - 1. An absent group
  // leaves a gap and does not shift the others: without `play`, `video` is still field 3.
  const ConfigAnswer::Group* groups[] = {&answer.log_upload, &answer.play, &answer.video, &answer.audio};
  for (uint32_t field = 1; field <= 4; ++field) {
    const ConfigAnswer::Group& group = *groups[field - 1];
    if (!group.present) continue;
    PbWriter nested;
    for (const auto& [number, value] : group.fields) nested.Varint(number, value);
    body.Message(field, nested);
  }
  return body.bytes();
}

ConfigAnswer ConfigAnswer::Default() {
  ConfigAnswer answer;
  answer.log_upload.fields = {{1, 1}, {6, 1}};
  // The anchor's minimum audio cache is what a two-way call can afford: 60
  // ms (three packets) on a clean link; the receiver's delay manager raises
  // it when jitter or loss call for more (a gap it sees adds the time a
  // retransmission needs at once). With the client's 300 ms default a clean
  // loopback call measured 271-306 ms mouth-to-ear, with 60 ms 96-112 ms.
  // The audience (a one-way stream) keeps its 700 ms.
  answer.play.fields = {{3, 8},     {4, 6},   {5, 250},  {6, 600},   {7, 1500}, {8, 30},
                        {9, 10},    {10, 950}, {11, 60}, {12, 1600}, {13, 700}, {14, 2500}};
  answer.video.fields = {{1, 0}, {2, 0}, {3, 0}};
  for (uint32_t number = 1; number <= 21; ++number) {
    if (number != 15) answer.audio.fields[number] = 0;  // 15 is the nested Windows group
  }
  return answer;
}

Bytes BuildAnswerHead(uint32_t seq, uint32_t cmd, uint64_t tiny_id, int32_t errcode,
                      const std::string& errmsg, uint32_t client_ip, uint32_t client_port) {
  PbWriter res;
  // The signed error code is cast to unsigned before it is written, so -1 goes out as 4294967295
  // and the reader has to cast it back.
  res.Varint(1, seq)
      .Varint(2, cmd)
      .Varint(3, tiny_id)
      .Varint(4, static_cast<uint32_t>(errcode))
      .Bytes(5, errmsg)
      .Varint(6, client_ip)
      .Varint(7, client_port);
  PbWriter head;
  // The type takes two bytes, and the tag and length of a record under 128 bytes two more. The
  // sequence field therefore starts at the fifth head byte, and up to three bytes of its value
  // reach the nonce.
  head.Varint(1, kHeadAnswer).Message(3, res);
  return head.bytes();
}

Bytes BuildPushHead(uint32_t seq, uint32_t cmd, uint64_t tiny_id, uint32_t groupid,
                    uint32_t roomnum) {
  PbWriter push;
  // As in the answer head, the sequence opens the nested record so that its low bytes fall within
  // the nonce.
  push.Varint(1, seq).Varint(2, cmd).Varint(3, tiny_id).Varint(4, groupid).Varint(5, roomnum)
      .Varint(6, 0);
  PbWriter head;
  head.Varint(1, kHeadPush).Message(4, push);
  return head.bytes();
}

Bytes BuildChannelHead(const ChannelHead& h) {
  PbWriter channel;
  // This has to come before field 1: only about four bytes of the channel record fall within the
  // eight head bytes, and the command id would take up some of them.
  if (h.has_lead_seq) channel.Varint(2, h.lead_seq);
  channel.Varint(1, h.cmd_id)
      .Varint(2, h.seq)
      .Varint(3, h.sub_cmd)
      .Varint(4, h.tiny_id)
      .Varint(5, h.groupid)
      .Varint(6, h.roomnum)
      .Varint(7, h.locationid)
      .Bytes(8, "")
      .Varint(9, h.reliable ? 1 : 0)
      .Varint(10, h.ordered ? 1 : 0)
      .Varint(11, h.msg_seq)
      .Int32(100, h.result);
  if (!h.result_msg.empty()) channel.Bytes(101, h.result_msg);
  PbWriter head;
  head.Varint(1, kHeadChannel).Message(6, channel);
  return head.bytes();
}

// Returns the writer and not its bytes, so that the caller can nest the record under a field
// number of its choice.
PbWriter AccountInfoRecord(const AccountInfo& info) {
  PbWriter r;
  r.Varint(1, info.tiny_id).Bytes(2, info.user_id).Varint(3, 0).Varint(4, info.state_bits);
  return r;
}

PbWriter TimeInfoRecord(uint64_t client_ts, uint32_t held_ms, uint64_t server_ts) {
  PbWriter r;
  r.Varint(1, client_ts).Varint(2, held_ms).Varint(3, server_ts);
  return r;
}

Bytes BuildEnterAnswerBody(uint32_t sdkappid, const EnterAnswer& a) {
  PbWriter res;
  res.Varint(2, a.roomnum).Varint(4, a.locationid);
  // Field 7 is repeated, once per other member; for the first member in a room it is absent.
  for (const AccountInfo& other : a.others) res.Message(7, AccountInfoRecord(other));
  if (a.cloud_mix) res.Varint(8, 1);
  res.Varint(10, 0).Message(11, TimeInfoRecord(a.client_send_time, a.held_ms, a.server_utc_ms));
  return BuildWrapper(sdkappid, 2, &res);
}

Bytes BuildWrapper(uint32_t sdkappid, uint32_t field, const PbWriter* nested) {
  PbWriter body;
  body.Varint(1, sdkappid);
  // Both a field number and a record are needed; with the default arguments the body holds field 1
  // alone.
  if (field != 0 && nested != nullptr) body.Message(field, *nested);
  return body.bytes();
}

}  // namespace testroom
