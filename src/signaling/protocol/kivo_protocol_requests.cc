// Request building: one builder per command, the overload guard of the
// access query and the server-tuned resend rule.
#include <atomic>

#include "base/util/str_util.h"
#include "base/util/zvc_system_util.h"
#include "signaling/protocol/kivo_protocol_env.h"
#include "signaling/protocol/kivo_protocol_log.h"
#include "signaling/protocol/kivo_protocol_process.h"
#include "telemetry/key_point_report.h"

namespace zvmorvik {

namespace {

// UTC ms until which access queries of roles 20 and 21 are refused locally.
std::atomic<uint64_t> g_overloadDeadline20{0};
// Kept apart from the role 20 deadline, so an overload of one role does not hold back queries of
// the other.
std::atomic<uint64_t> g_overloadDeadline21{0};

// Upper bound on how far ahead a deadline may lie and still be honoured. Without it, a wall clock
// set back by hours would block queries for just as long.
constexpr uint64_t kOverloadHorizonMs = 120000;
// Marks "do not resend" in the server's retry settings, both as the default and in the entry of a
// single command.
constexpr uint32_t kNoRetry = 0xFFFFFFFF;
// Bounds for resend intervals that come from outside this code; values beyond them are ignored
// rather than clamped.
constexpr uint32_t kMinIntervalMs = 100;
constexpr uint32_t kMaxIntervalMs = 10000;
constexpr uint32_t kDefaultQueryIntervalMs = 500;

// Both ends count as valid: 100 and 10000 pass, while 0, 99 and 10001 do not.
bool IntervalInRange(uint32_t ms) { return ms >= kMinIntervalMs && ms <= kMaxIntervalMs; }

// Builds the values that stay with a task on this side and are handed back when its answer or
// error is handled; they are not part of the encoded request.
SendTask::UserPara Para(uint64_t first = 0, uint64_t second = 0, const std::string& text = "") {
  return SendTask::UserPara{first, second, text};
}

}  // namespace

// Other roles yield 0, which reads as no overload because it is not later than the current time.
uint64_t KIVOProtocolProcess::overloadDeadline(uint32_t role) {
  return role == 20 ? g_overloadDeadline20.load() : role == 21 ? g_overloadDeadline21.load() : 0;
}

// A deadline for any role other than 20 or 21 is dropped. Both values are atomics because they are
// shared by every instance in the process.
void KIVOProtocolProcess::setOverloadDeadline(uint32_t role, uint64_t deadline) {
  if (role == 20) g_overloadDeadline20.store(deadline);
  if (role == 21) g_overloadDeadline21.store(deadline);
}

// ---- info-server queries ----

int KIVOProtocolProcess::requestACCIPandSign(const EnterRoomPara& para, const JQ_Server& server,
                                             const ZVCopyOnWriteBuffer& ownPublicKey,
                                             const std::vector<uint32_t>& pollingPorts,
                                             uint32_t retries) {
  // Read once, so the guard and the time kept with the task agree.
  const uint64_t now = clock_.utcMs();
  // The table holds references to the atomics, so each deadline is loaded when its row is checked.
  // The code is what the sink receives on a refusal.
  const struct {
    uint32_t role;
    const std::atomic<uint64_t>& deadline;
    int32_t code;
  } guards[] = {{20, g_overloadDeadline20, -100021}, {21, g_overloadDeadline21, -100022}};
  for (const auto& guard : guards) {
    const uint64_t deadline = guard.deadline.load();
    // Refuses while the deadline is in the future but less than 120 s away. With now at 1,000,000,
    // a deadline of 1,060,000 refuses; 1,000,000 has expired and 1,120,000 is too far off, so both
    // let the query through.
    if (para.uint32_role == guard.role && deadline > now && deadline < now + kOverloadHorizonMs) {
      SIG_LOG(kLevelInfo, "requestACCIPandSign overload, current:%llu, gap:%d",
              static_cast<unsigned long long>(now), static_cast<int>(deadline - now));
      // The refusal reaches the sink as well as the caller. It happens before any room value is
      // stored or a sequence number drawn, so a refused query leaves the object as it was.
      if (auto sink = lockSink()) sink->onRequestACCIP(guard.code, "server overload", nullptr, JQ_Server());
      return kRefusedOverload;
    }
  }

  // These values outlive the query: requestQueryConfig and requestEnterRoom read them later, so
  // this request has to come before those two.
  groupid_ = para.uint32_groupid;
  // An empty text id leaves the stored one in place; clear() is what forgets it.
  if (!para.str_groupid.empty()) room_text_id_ = para.str_groupid;
  comm_info_.str_comm_ext1 = para.str_comm_ext1;
  comm_info_.str_comm_ext2 = para.str_comm_ext2;
  // Selects how the query identifies the user. With a public key, the key goes into the head and
  // the user signature into the body; without one, the token obtained earlier goes into the head
  // and no signature is sent.
  const bool with_key = !ownPublicKey.empty();

  JQ_GroupVideoQueryHead head;
  head.uint32_seq = getKIVOSignalSeq();
  head.uint32_sub_cmd = 0x3001;
  head.uint64_tinyid = tinyid_;
  if (with_key) {
    head.str_client_pubkey.assign(reinterpret_cast<const char*>(ownPublicKey.cdata()),
                                  ownPublicKey.size());
  } else {
    head.str_token = token_;
  }
  encodeQueryHead(head);

  JQ_GroupVideoQueryAccessBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  // A room is named by one id at a time: with text id "abc" and number 5 the body carries 0 and
  // "abc", with an empty text id it carries 5.
  body.uint32_groupid = para.str_groupid.empty() ? para.uint32_groupid : 0;
  body.uint32_access_ext = para.uint32_access_ext;
  body.str_access_ext = para.str_access_ext;
  body.uint32_comm_1 = comm_info_.uint32_comm_1;
  body.uint32_comm_2 = comm_info_.uint32_comm_2;
  body.str_uc_params = para.str_uc_params;
  body.str_groupid = para.str_groupid;
  body.uint32_role = para.uint32_role;
  body.str_userid = userid_;
  body.uint32_scene = para.uint32_scene;
  // A signature given for this room takes precedence over the stored one.
  if (with_key) body.str_user_sig = para.str_user_sig.empty() ? usersig_ : para.str_user_sig;
  body.uint32_solution = para.uint32_solution;
  body.str_comm_ext1 = para.str_comm_ext1;
  body.uint32_flag_18 = para.bool_flag_18 ? 1 : 0;
  body.uint32_ext_45 = para.uint32_ext_45;
  body.uint32_proxy = signaling_env::hasProxy() ? 1 : 0;
  encodeBody(body, 0x3001);

  // Starts at 0, which is out of range, so an interval that is left unset or set to an unusable
  // value becomes 500 ms.
  uint32_t interval = 0;
  getQueryAccInterval(interval);
  if (!IntervalInRange(interval)) interval = kDefaultQueryIntervalMs;
  if (with_key) ZVCKeyPointReportModule::getInstance()->tagKeyPointStart(30004, -1);

  SIG_LOG(kLevelInfo,
          "Signal: requestACCIPandSign: seq:%u groupid:%d, str_groupid:%s,role:%d, server:%s, "
          "scene:%d, solution:%d",
          head.uint32_seq, para.uint32_groupid, para.str_groupid.c_str(), para.uint32_role,
          server.toString().c_str(), para.uint32_scene, para.uint32_solution);
  // The start time travels with the task, so the time the query took can be worked out when its
  // answer arrives. The flag after the server selects the info server road.
  return sendTask(0x3001, head.uint32_seq, retries, interval, Para(now), &server, true,
                  &pollingPorts);
}

// Asks for the configuration with the token and tiny id, so setToken must have supplied them. The
// room number and the two extension strings are those stored by the last accepted access query.
int KIVOProtocolProcess::requestQueryConfig(const JQ_Server& server, uint32_t role, uint32_t scene,
                                            uint32_t solution) {
  JQ_GroupVideoQueryHead head;
  head.uint32_seq = getKIVOSignalSeq();
  head.uint32_sub_cmd = 0x3003;
  head.str_token = token_;
  head.uint64_tinyid = tinyid_;
  encodeQueryHead(head);

  JQ_GroupVideoQueryConfigBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_groupid = groupid_;
  body.str_userid = userid_;
  body.uint32_comm_1 = comm_info_.uint32_comm_1;
  body.uint32_comm_2 = comm_info_.uint32_comm_2;
  body.uint32_scene = scene;
  body.uint32_role = role;
  body.uint32_solution = solution;
  body.str_comm_ext1 = comm_info_.str_comm_ext1;
  body.str_comm_ext2 = comm_info_.str_comm_ext2;
  encodeBody(body, 0x3003);

  SIG_LOG(kLevelInfo,
          "Signal: requestQueryConfig: sdkappid:%d, groupid:%d,str_userid:%s, server:%s, role:%d, "
          "scene:%d, solution:%d",
          sdkappid_, groupid_, userid_.c_str(), server.toString().c_str(), role, scene, solution);
  return sendTask(0x3003, head.uint32_seq, 3, 500, Para(clock_.utcMs()), &server, true);
}

// ---- access-server requests ----

int KIVOProtocolProcess::requestEnterRoom(const EnterRoomPara& para, const JQ_Server& server) {
  // The head is built first in every builder because that step draws the sequence number. The same
  // number is given to the task, which is how an answer finds the request it belongs to.
  const uint32_t seq = packetACCReqPBHeader(0x2001);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x2001;
  JQ_CreateRoomAndInReq& req = body.msg_create_room_and_in_req;
  req.str_userid = userid_;
  req.msg_sdk_comm_info = comm_info_;
  req.msg_ability = para.ability;
  req.uint32_v_mod = para.uint32_v_mod;
  req.uint32_share = para.uint32_share;
  req.str_businfo = para.str_businfo;
  // Takes the stored text id and not the one in the parameters, so the room entered is the one the
  // access query was made for.
  req.str_groupid = room_text_id_;
  req.uint32_use_rps = para.uint32_use_rps;
  // The publishing settings are sent only when they name an application and the user enters with
  // role 20; otherwise the record keeps its default.
  if (para.cdn.uint32_appid != 0 && para.uint32_role == 20) req.msg_publish_cdn = para.cdn;
  req.uint32_enter_reason = para.uint32_enter_reason;
  req.uint32_ext_45 = para.uint32_ext_45;
  // Stamped once while building. As resends repeat the same bytes, this stays the time of the
  // first build even in a later copy.
  req.uint64_send_time = clock_.tickMs();
  encodeBody(body, 0x2001);

  SIG_LOG(kLevelInfo,
          "Signal: requestEnterRoom seq:%d, ACC IP:%s,v_mod:%d, share:%d, %s, use_rps:%d, "
          "enter_reason:%d, roomid:%d",
          seq, server.toString().c_str(), para.uint32_v_mod, para.uint32_share,
          para.ability.toString().c_str(), para.uint32_use_rps, para.uint32_enter_reason, groupid_);
  SIG_LOG(kLevelInfo, "enterroom businfo:%s", para.str_businfo.c_str());
  // Resends carry this packet unchanged (no generator): the body is sealed
  // under a nonce taken from the head, so a rebuilt body under the same
  // sequence number would reuse that nonce with other content.
  return sendTask(0x2001, seq, 5, 500, Para(), &server, false);
}

// Sends the periodic report without a task, so a lost heartbeat is not resent and the next one
// simply takes over. Its answer is recognised through the list of outstanding sequence numbers
// instead of the pending queue.
int KIVOProtocolProcess::requestHeartBeat(const std::vector<JQ_VideoStatReport>& video,
                                          const JQ_AudioStatReport& audio,
                                          const JQ_NetStatReport& net,
                                          const JQ_BandwidthEst& bandwidth,
                                          const JQ_SystemLoadReport& load) {
  const uint32_t seq = packetACCReqPBHeader(0x2003);
  // Keeps the latest eight numbers: sending a ninth without an answer drops the first, and an
  // answer to that one is no longer accepted.
  outstanding_heartbeats_.push_back(seq);
  if (outstanding_heartbeats_.size() > kOutstandingHeartbeats) outstanding_heartbeats_.pop_front();
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x2003;
  JQ_HeartBeatReq& req = body.msg_heart_beat_req;
  req.rpt_video_stat_report = video;
  req.msg_audio_stat_report = audio;
  req.msg_net_stat_report = net;
  // Replaces whatever round-trip time the caller filled in with the one measured from the last
  // heartbeat answer.
  req.msg_net_stat_report.uint32_rtt = last_rtt_;
  const uint64_t now = clock_.tickMs();
  // Returns the server's own last stamp together with the time it was held here, which lets the
  // server take that delay out of its round-trip measurement. If the last answer arrived at tick
  // 5000 and this heartbeat is built at 6200, the delay is 1200. Before the first answer it is 0,
  // as there is no arrival to count from.
  req.msg_time_info.uint64_client_ts = last_heartbeat_server_ts_;
  req.msg_time_info.uint32_server_delay =
      last_heartbeat_arrival_ == 0 ? 0 : static_cast<uint32_t>(now - last_heartbeat_arrival_);
  req.msg_time_info.uint64_server_ts = now;
  req.msg_system_load = load;
  req.msg_bandwidth_est = bandwidth;
  encodeBody(body, 0x2003);
  return sendOnce();
}

// With access point type 1 nothing is sent and no sequence number is used, yet the result is 0 as
// for success; the other builders that check the type and return an int do the same. The requested
// state stays with the task, so it is at hand when the answer comes.
int KIVOProtocolProcess::requestVideoSeat(uint32_t state) {
  if (access_point_type_ == 1) return 0;
  const uint32_t seq = packetACCReqPBHeader(0x2005);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x2005;
  body.msg_change_state_req.uint32_type = state;
  encodeBody(body, 0x2005);
  SIG_LOG(kLevelInfo, "Signal: requestVideoSeat  seq:%d,type:%d", seq, state);
  return sendTask(0x2005, seq, 5, 500, Para(state), nullptr, false);
}

// Sent once with no task behind it, so a caller that still lacks the video has to ask again. Any
// non-zero assist value becomes true.
int KIVOProtocolProcess::requestVideo(uint32_t assist, const std::vector<JQ_RecVideoInfo>& infos) {
  const uint32_t seq = packetACCReqPBHeader(0x2009);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x2009;
  body.msg_video_request_req.bool_req_assist = assist != 0;
  body.msg_video_request_req.rpt_rec_video_info = infos;
  encodeBody(body, 0x2009);
  SIG_LOG(kLevelInfo, "Signal: requestVideo  seq:%d, size:%d, req_assist:%u", seq,
          static_cast<int>(infos.size()), assist);
  return sendOnce();
}

// Allows ten resends, twice as many as entering the room.
int KIVOProtocolProcess::requestChangeAbility(const JQ_ChangeAbilityReq& req) {
  const uint32_t seq = packetACCReqPBHeader(0x2007);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x2007;
  body.msg_change_ability_req = req;
  encodeBody(body, 0x2007);
  SIG_LOG(kLevelInfo, "Signal: requestChangeAbility  seq:%d, %s", seq,
          req.msg_ability.toString().c_str());
  return sendTask(0x2007, seq, 10, 500, Para(), nullptr, false);
}

// Shares command 0x200B with requestSendRPSAck; type 1 tells the server to read the fast-update
// list.
int KIVOProtocolProcess::requestIFrame(const std::vector<JQ_VideoFastUpdateMsg>& msgs) {
  if (access_point_type_ == 1) return 0;
  const uint32_t seq = packetACCReqPBHeader(0x200B);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x200B;
  body.msg_video_fast_ctrl_req.uint32_type = 1;
  body.msg_video_fast_ctrl_req.rpt_fast_update = msgs;
  encodeBody(body, 0x200B);
  SIG_LOG(kLevelError, "Signal: requestIFrame  seq:%d", seq);
  return sendOnce();
}

// The second use of command 0x200B: type 2 goes with the RPS report list.
int KIVOProtocolProcess::requestSendRPSAck(const std::vector<JQ_RPSReportMsg>& reports) {
  if (access_point_type_ == 1) return 0;
  packetACCReqPBHeader(0x200B);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x200B;
  body.msg_video_fast_ctrl_req.uint32_type = 2;
  body.msg_video_fast_ctrl_req.rpt_rps_report = reports;
  encodeBody(body, 0x200B);
  return sendOnce();
}

// Sent once, since a request for missing data loses its value quickly; data that is still missing
// can be asked for under a new sequence number.
int KIVOProtocolProcess::requestARQ(const std::vector<JQ_RegetDataInfo>& infos) {
  packetACCReqPBHeader(0x200F);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x200F;
  body.msg_reget_data_req.rpt_reget_data_info = infos;
  encodeBody(body, 0x200F);
  return sendOnce();
}

int KIVOProtocolProcess::requestStatusReport(const JQ_StatusReport& report) {
  const uint32_t seq = packetACCReqPBHeader(0x2011);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x2011;
  body.msg_status_report = report;
  encodeBody(body, 0x2011);
  return sendTask(0x2011, seq, 2, 500, Para(), nullptr, false);
}

// The caller chooses the resend count and interval, so it decides how long leaving the room may
// take.
int KIVOProtocolProcess::requestQuitRoom(uint32_t retries, uint32_t intervalMs, uint32_t reason) {
  const uint32_t seq = packetACCReqPBHeader(0x200D);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x200D;
  body.msg_quit_room_req.uint32_reason = reason;
  encodeBody(body, 0x200D);
  SIG_LOG(kLevelInfo, "Signal: requestQuitRoom seq:%d, reason:%d, roomid:%d", seq, reason, groupid_);
  return sendTask(0x200D, seq, retries, intervalMs, Para(), nullptr, false);
}

// The command alone carries the meaning, so no member record is filled in.
int KIVOProtocolProcess::requestCloseVideo() {
  if (access_point_type_ == 1) return 0;
  const uint32_t seq = packetACCReqPBHeader(0x2013);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x2013;
  encodeBody(body, 0x2013);
  SIG_LOG(kLevelInfo, "Signal: requestCloseVideo seq:%d", seq);
  return sendTask(0x2013, seq, 3, 500, Para(), nullptr, false);
}

int KIVOProtocolProcess::requestSetVideoReceive(const std::vector<JQ_AccountInfo>& accounts,
                                                uint32_t retries, uint32_t intervalMs) {
  const uint32_t seq = packetACCReqPBHeader(0x2015);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x2015;
  body.msg_set_receive_req.rpt_account_info = accounts;
  encodeBody(body, 0x2015);
  SIG_LOG(kLevelDebug, "Signal: requestSetVideoReceive seq:%d", seq);
  return sendTask(0x2015, seq, retries, intervalMs, Para(), nullptr, false);
}

// The other user's id is kept as the task's text, so the result can be tied to that user even if
// the answer does not name them.
int KIVOProtocolProcess::requestConnectOtherRoom(const JQ_ConnRoomReq& req) {
  if (access_point_type_ == 1) return 0;
  const uint32_t seq = packetACCReqPBHeader(0x2017);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x2017;
  body.msg_conn_room_req = req;
  encodeBody(body, 0x2017);
  SIG_LOG(kLevelInfo, "Signal: requestConnectOtherRoom seq:%d,roomid:%s,userid:%s", seq,
          req.str_roomid.c_str(), req.str_userid.c_str());
  return sendTask(0x2017, seq, 5, 500, Para(0, 0, req.str_userid), nullptr, false);
}

// Carries no room or user, so the request cannot single out one connection.
int KIVOProtocolProcess::requestDisconnectOtherRoom() {
  if (access_point_type_ == 1) return 0;
  const uint32_t seq = packetACCReqPBHeader(0x2019);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x2019;
  encodeBody(body, 0x2019);
  SIG_LOG(kLevelInfo, "Signal: requestDisconnectOtherRoom seq:%d", seq);
  return sendTask(0x2019, seq, 5, 500, Para(), nullptr, false);
}

// Stores nothing locally; the new role exists here only in the packet.
int KIVOProtocolProcess::requestChangeRole(uint32_t role) {
  if (access_point_type_ == 1) return 0;
  const uint32_t seq = packetACCReqPBHeader(0x201D);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x201D;
  body.msg_change_role_req.uint32_role = role;
  encodeBody(body, 0x201D);
  SIG_LOG(kLevelInfo, "Signal: requestChangeRole seq:%d, role:%d", seq, role);
  return sendTask(0x201D, seq, 5, 500, Para(), nullptr, false);
}

// Resends quickly but briefly: 15 times 100 ms covers about 1.5 s, while the 5 times 500 ms of the
// stop request covers about 2.5 s.
int KIVOProtocolProcess::requestStartPublishCDN(const JQ_PublishCDNParam& param) {
  if (access_point_type_ == 1) return 0;
  const uint32_t seq = packetACCReqPBHeader(0x2021);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x2021;
  body.msg_start_publish_cdn_req.msg_publish_cdn = param;
  encodeBody(body, 0x2021);
  // The query part is cut off for the log because publishing addresses often carry access keys
  // there.
  SIG_LOG(kLevelInfo, "Signal: requestStartPublishCDN seq:%d, cdn_url:%s", seq,
          UrlWithoutQuery(param.str_url).c_str());
  return sendTask(0x2021, seq, 15, 100, Para(), nullptr, false);
}

int KIVOProtocolProcess::requestStopPublishCDN(const JQ_PublishCDNParam& param) {
  if (access_point_type_ == 1) return 0;
  const uint32_t seq = packetACCReqPBHeader(0x2023);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x2023;
  body.msg_stop_publish_cdn_req.msg_publish_cdn = param;
  encodeBody(body, 0x2023);
  SIG_LOG(kLevelInfo, "Signal: requestStopPublishCDN seq:%u, cdn_url:%s", seq,
          UrlWithoutQuery(param.str_url).c_str());
  return sendTask(0x2023, seq, 5, 500, Para(), nullptr, false);
}

// The serial mark in the task's text sets this request apart from ordinary pending ones. All four
// mixing and publishing commands carry it, so a start and a following stop belong to the same
// serial group. Keep the mark when changing the task values.
int KIVOProtocolProcess::requestStartMCUMix(const JQ_StartMcuMixReq& req) {
  if (access_point_type_ == 1) return 0;
  const uint32_t seq = packetACCReqPBHeader(0x2025);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x2025;
  body.msg_start_mcu_mix_req = req;
  encodeBody(body, 0x2025);
  SIG_LOG(kLevelInfo, "mcu Signal: requestStartMCUMix seq:%u, req:%s", seq, req.toString().c_str());
  return sendTask(0x2025, seq, 10, 1000, Para(0, 0, kSerialTaskMark), nullptr, false);
}

int KIVOProtocolProcess::requestStopMCUMix(const JQ_StopMcuMixReq& req) {
  if (access_point_type_ == 1) return 0;
  const uint32_t seq = packetACCReqPBHeader(0x2027);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x2027;
  body.msg_stop_mcu_mix_req = req;
  encodeBody(body, 0x2027);
  SIG_LOG(kLevelInfo, "mcu Signal: requestStopMCUMix seq:%u, req:%s", seq, req.toString().c_str());
  return sendTask(0x2027, seq, 10, 1000, Para(0, 0, kSerialTaskMark), nullptr, false);
}

// Follows requestStartMCUMix in mark, resend count and interval, so both kinds of start are
// treated alike.
int KIVOProtocolProcess::requestStartPublishing(const JQ_StartPublishingReq& req) {
  if (access_point_type_ == 1) return 0;
  const uint32_t seq = packetACCReqPBHeader(0x2029);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x2029;
  body.msg_start_publishing_req = req;
  encodeBody(body, 0x2029);
  SIG_LOG(kLevelInfo, "mcu Signal: requestStartPublishing seq:%u, req:%s", seq,
          req.toString().c_str());
  return sendTask(0x2029, seq, 10, 1000, Para(0, 0, kSerialTaskMark), nullptr, false);
}

int KIVOProtocolProcess::requestStopPublishing(const JQ_StopPublishingReq& req) {
  if (access_point_type_ == 1) return 0;
  const uint32_t seq = packetACCReqPBHeader(0x202B);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x202B;
  body.msg_stop_publishing_req = req;
  encodeBody(body, 0x202B);
  SIG_LOG(kLevelInfo, "mcu Signal: requestStopPublishing seq:%u, req:%s", seq,
          req.toString().c_str());
  return sendTask(0x202B, seq, 10, 1000, Para(0, 0, kSerialTaskMark), nullptr, false);
}

// A request from this side even though its number lies among the 0x21xx push commands. The value
// goes out as the sync sequence number, the same kind of number that incremental status pushes
// bring in.
int KIVOProtocolProcess::requestC2SWholeSyncUserList(uint32_t value) {
  const uint32_t seq = packetACCReqPBHeader(0x210C);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x210C;
  body.msg_c2s_whole_sync_room_req.uint32_sync_seq = value;
  encodeBody(body, 0x210C);
  return sendTask(0x210C, seq, 2, 1000, Para(), nullptr, false);
}

// The text is not sent; it stays with the task for the handling of the answer. What the server
// receives is the record.
int KIVOProtocolProcess::requestSendCustomJsonCMD(const JQ_AbstractCmdReq& req,
                                                  const std::string& text) {
  const uint32_t seq = packetACCReqPBHeader(0x201B);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x201B;
  body.msg_abstract_cmd_req = req;
  encodeBody(body, 0x201B);
  SIG_LOG(kLevelInfo, "Signal: requestSendCustomJsonCMD seq:%d, json:%s", seq, req.str_json.c_str());
  return sendTask(0x201B, seq, 3, 500, Para(0, 0, text), nullptr, false);
}

// Returns a sequence number rather than a status, so 0 means failure here, including the case of
// access point type 1, where the int builders return 0 for success.
uint32_t KIVOProtocolProcess::requestSendCustomCmdMsg(uint32_t cmdId, const std::string& data,
                                                      bool reliable, bool ordered) {
  if (access_point_type_ == 1) return 0;
  if (!customCmdMsgFits(data.size())) {
    // Refused before a message sequence number is taken: the receivers'
    // ordered delivery never waits for a message that was never sent.
    SIG_LOG(kLevelError, "Signal: requestSendCustomCmdMsg refused, cmd:%u, %zu bytes do not fit the body", cmdId,
            data.size());
    return 0;
  }
  const uint32_t seq = packetACCReqPBChannelHeader(cmdId, reliable, ordered);
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x2401;
  body.msg_user_def_msg_info.str_data = data;
  encodeBody(body, 0x2401);
  // A reliable message gets a task with three resends at 500 ms and waits for its 0x2402
  // acknowledgement. An unreliable one goes out once and leaves no task behind.
  const int result =
      reliable ? sendTask(0x2401, seq, 3, 500, Para(), nullptr, false) : sendOnce();
  return result == 0 ? seq : 0;
}

// Finds out by trial encoding instead of a fixed limit, so the answer stays right when the layout
// of the record changes.
bool KIVOProtocolProcess::customCmdMsgFits(size_t bytes) {
  // Data that is larger than the whole buffer cannot fit, so 2049 bytes are refused before a copy
  // of that size is allocated.
  if (bytes > kEncodeBufferSize) return false;
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = UINT32_MAX;  // the longest form of the fixed part
  body.uint32_cmd = 0x2401;
  // The content does not matter, as a byte string takes the same room whatever it holds; only the
  // length is being tested.
  body.msg_user_def_msg_info.str_data.assign(bytes, '\0');
  // Uses its own memory and not the object's body buffer, which is what allows calls from any
  // thread.
  std::vector<uint8_t> scratch(kEncodeBufferSize);
  zv_pb_buffer_t window{scratch.data(), kEncodeBufferSize, 0};
  return body.CodeStruct(&window);
}

// Completes push 0x2106, which handleACC_S2C_Request leaves open. The sequence number must be the
// one passed to onReceiveARQPush, or the server cannot match the results to its request.
int KIVOProtocolProcess::reponseARQPush(uint32_t seq, const std::vector<JQ_RegetDataResult>& results) {
  JQ_GroupVideoBodyRes body;
  body.uint32_cmd = 0x2107;
  body.msg_s2c_reget_data_res.rpt_reget_data_result = results;
  sendPushAnswer(seq, body);
  return 0;
}

// ---- per-room values ----

void KIVOProtocolProcess::setToken(const JQ_NetworkResult& result) {
  tinyid_ = result.uint64_tinyid;
  token_ = result.str_token;
  if (auto sink = lockSink()) {
    sink->onRequestToken(0, "OK", std::make_shared<JQ_NetworkResult>(result));
  }
}

// Applies the server's settings to one command. Both in-out values keep what the caller passed
// unless a rule below changes them, so the caller's own defaults must be set beforehand.
void KIVOProtocolProcess::queryRetryInterval(uint32_t cmd, uint32_t& retries, uint32_t& intervalMs,
                                             uint32_t attempt) {
  const uint32_t fallback = retry_control_.uint32_default_retry_ms;
  // A default of "do not resend" overrules everything, including an entry for this very command;
  // the interval is left alone.
  if (fallback == kNoRetry) {
    retries = 0;
    return;
  }
  uint32_t candidate = fallback;
  for (const JQ_CmdRetryState& state : retry_control_.rpt_cmd_retry_state) {
    // The first entry for the command decides; the break below keeps later duplicates from being
    // looked at.
    if (state.uint32_cmd != cmd) continue;
    const std::vector<uint32_t>& list = state.rpt_retry_ms;
    // An interval of 0 means that the entry has a list of intervals instead, one per resend. With
    // an empty list as well, the default interval applies.
    if (state.uint32_retry_ms == 0) {
      if (list.empty()) {
        candidate = fallback;
      } else if (attempt == 0) {
        // Attempt 0 is the first query for a task: the list's length becomes the number of resends
        // and its first value the first interval.
        retries = static_cast<uint32_t>(list.size());
        candidate = list[0];
      } else {
        // Later attempts count the resends still left, so the list is read forwards as the number
        // falls. For {100, 200, 400}, attempt 3 gives 100, attempt 2 gives 200 and attempt 1 gives
        // 400; attempt 4 lies outside the list and takes the default.
        candidate = attempt <= list.size() ? list[list.size() - attempt] : fallback;
      }
    } else if (state.uint32_retry_ms == kNoRetry) {
      // Turns off resending for this command alone; the default interval still applies to the
      // first wait.
      retries = 0;
      candidate = fallback;
    } else {
      // One fixed interval for every attempt; the number of resends stays as the caller set it.
      candidate = state.uint32_retry_ms;
    }
    break;
  }
  // An interval outside 100 to 10000 ms is ignored: with a candidate of 50 the caller's 500 stays.
  // A resend count changed above remains changed even then.
  if (IntervalInRange(candidate)) intervalMs = candidate;
}

}  // namespace zvmorvik
