// The enter road: EnterRoom and its enter step, the guarded state change,
// the token, access and enter answers, the token record handed to the API
// layer for persisting, and the public enter result.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <utility>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/pb/zv_pb.h"
#include "base/time/zvc_time.h"
#include "base/util/str_util.h"
#include "net/json/json.h"
#include "net/ping/ping_tool.h"
#include "room/kivo_network_impl.h"
#include "transport/up_stream.h"
#include "signaling/env/kivo_env.h"
#include "telemetry/key_point_report.h"
#include "telemetry/log_uploader.h"
#include "telemetry/online_log.h"

// Drives a room enter as a chain of states held in state_, moved on by StepNext as the answers
// arrive. EnterRoom first resets the leftovers of an earlier stay and then runs EnterStep, which
// fills enter_param_, checks it and hands the built request to the signaling object. The token,
// access and enter answers come back as callbacks that first deal with a pending exit, then drop
// what does not fit the current state, then store keys and server addresses. An accepted enter
// ends in HandleEnterRoomSuccess, while enter_count_ tells a first enter from a re-entry
// throughout. Work is handed over through RunOnWork, so enter_param_ and state_ are meant to be
// changed there.
#define ROOM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {

// The largest 32-bit value marks a room given by text rather than by number; BuildEnterPara sends
// 0 in its place.
constexpr uint32_t kNoRoomNumber = 4294967295u;
// The largest unsigned 64-bit number as decimal text, used as the id under which the access server
// address is put into status_module_.
constexpr const char* kAllUsersId = "18446744073709551615";
// The buffer the token record is encoded into when it fits; a larger record
// gets a buffer of its own size so that it is never cut short.
constexpr size_t kTokenBufferSize = 1024;

// Encodes the token record; false (and `out` untouched) when it does not
// encode.
bool EncodeTokenRecord(const JQ_NetworkResult& record, ZVCopyOnWriteBuffer* out) {
  // The size starts at 1024 and grows only when the estimate is larger: an estimate of 1500 gives
  // a 1500-byte buffer, one of 600 keeps 1024.
  size_t size = kTokenBufferSize;
  // Field payloads plus generous room for tags, lengths and the numbers.
  size_t needed = 256 + record.str_identifier.size() + record.str_token_key.size() +
                  record.str_token.size() + record.str_access_ip.size() +
                  record.rpt_servers.size() * 64;
  for (const JQ_Server& server : record.rpt_servers) needed += server.IPv6.size();
  if (needed > size) size = needed;
  // The buffer descriptor below holds its capacity in 32 bits, so a larger size would be cut by
  // the cast and is refused instead.
  if (size > UINT32_MAX) return false;
  std::vector<uint8_t> bytes(size);
  zv_pb_buffer_t buf{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  const bool ok = record.EncodeStruct(&buf) && buf.position <= bytes.size();
  // Copied out before the wipe below, and only on success, which keeps the promise that a failed
  // encode leaves the output as it was.
  if (ok) out->SetData(bytes.data(), buf.position);
  // The record holds the token key: leave no copy behind.
  explicit_bzero(bytes.data(), bytes.size());
  return ok;
}

// Room mode and media kind of a scene: 1 → (2, 1), 2 → (1, 2), 3 → (2, 2),
// any other → (1, 1); low latency makes the kind 3.
std::pair<uint32_t, uint32_t> SceneModeAndKind(uint32_t scene, bool lowLatency) {
  uint32_t mode = 1;
  uint32_t kind = 1;
  if (scene == 1) {
    mode = 2;
  } else if (scene == 2) {
    kind = 2;
  } else if (scene == 3) {
    mode = 2;
    kind = 2;
  }
  // Applied last so that it replaces the kind the scene chose while the mode stays: scene 3 with
  // low latency gives (2, 3), scene 0 gives (1, 3).
  if (lowLatency) kind = 3;
  return {mode, kind};
}

// The play configuration's scene class: 1 → 2, 2 → 1, 3 → 2, else 1.
uint32_t SceneClass(uint32_t scene) { return scene == 1 || scene == 3 ? 2 : 1; }

}  // namespace

// ---- EnterRoom and the enter step ----

int KIVONetworkImpl::EnterRoom(const _KIVONetworkEnterRoomParam& param) {
  // Taken before the work is handed over, so that time spent waiting in RunOnWork counts into
  // enter_start_ms_. The return value 0 says nothing about the outcome, which reaches the delegate
  // through NotifyEnterRoomResult.
  const uint64_t start = zvf_gettickcount();
  RunOnWork([param, start](KIVONetworkImpl& self) { self.PrepareEnter(param, start); });
  // A fresh enter is always the first reason.
  _KIVONetworkEnterRoomParam copy = param;
  // The caller's value is overwritten in a copy, since the parameter is const and PrepareEnter has
  // already captured the original.
  copy.reenterReason = 1;
  EnterRoomInternal(copy);
  return 0;
}

// Clears what an earlier stay left behind, so it has to run before EnterStep. It leaves state_ at
// Statu_Idle, one of the two states from which EnterStep starts without a failed step.
void KIVONetworkImpl::PrepareEnter(const _KIVONetworkEnterRoomParam& param, uint64_t startMs) {
  // An exit still waiting is reported as finished here. Were the flag left set, the next signaling
  // answer would reach HandlePendingExit and exit the room that is just being entered.
  if (exit_pending_) {
    CallDelegate([](Delegate& delegate) { delegate.onExitRoom(0, ""); });
    exit_pending_ = false;
  }
  role_change_pending_ = false;
  role_change_start_ms_ = 0;
  state_ = Statu_Idle;
  enter_start_ms_ = startMs;
  unsealed_enter_code_ = 0;
  ForgetReplayWindows(0);
  ParseBussInfo(param.bussInfo);
  // A given stream id replaces whatever main_stream_id_ holds at this point, after bussInfo has
  // been parsed; an empty one leaves it alone.
  if (!param.streamId.empty()) main_stream_id_ = param.streamId;
  UpdateTranscodingInputMainStreamId(main_stream_id_);
  if (channel_) {
    CloseChannel();
    channel_->Start();
  }
  if (ping_tool_) ping_tool_->Start();
}

// Goes straight to EnterStep without the reset in PrepareEnter, so state_ survives and an enter
// from Statu_Retrying can still be told from a fresh one.
void KIVONetworkImpl::EnterRoomInternal(const _KIVONetworkEnterRoomParam& param) {
  RunOnWork([param](KIVONetworkImpl& self) { self.EnterStep(param); });
}

// Replaces enter_param_ whole and then corrects it in place, so the later steps read the corrected
// values from the member and not from the argument. A failed check reports its result and returns
// before state_ has been touched.
void KIVONetworkImpl::EnterStep(const _KIVONetworkEnterRoomParam& param) {
  enter_param_ = param;
  if (enter_param_.appScene == 2 || enter_param_.appScene == 3) {
    // Scenes 2 and 3 ask for pure_audio_push_mod by default. An empty bussInfo becomes an object
    // with Str_uc_params holding that one entry set to 1.
    if (enter_param_.bussInfo.empty()) {
      json::Object uc;
      uc["pure_audio_push_mod"] = json::Value(1);
      json::Object root;
      root["Str_uc_params"] = json::Value(uc);
      enter_param_.bussInfo = json::Serialize(json::Value(root));
    } else {
      // A given bussInfo is extended only when it parses to an object whose Str_uc_params is an
      // object without this entry. A value chosen by the caller is kept, and text of another shape
      // goes on unchanged.
      json::Value root = json::Deserialize(enter_param_.bussInfo);
      if (root.GetType() == json::ObjectVal && root.HasKey("Str_uc_params") &&
          root["Str_uc_params"].GetType() == json::ObjectVal &&
          !root["Str_uc_params"].HasKey("pure_audio_push_mod")) {
        root["Str_uc_params"]["pure_audio_push_mod"] = json::Value(1);
        enter_param_.bussInfo = json::Serialize(root);
      }
    }
  }
  if (enter_param_.userSig.empty()) enter_param_.userSig = user_sig_;
  // Only 20 and 21 are accepted as roles, so a role of 0, for example, becomes 20. This comes
  // before PublishEnterRole and before the play configuration, which both depend on the corrected
  // role.
  if (enter_param_.role != 20 && enter_param_.role != 21) enter_param_.role = 20;
  PublishEnterRole();

  if (!CheckStreamId()) {
    NotifyEnterRoomResult(-3301, "custom stream id is invalid");
    return;
  }
  if (!enter_param_.userDefineRecordId.empty()) {
    const bool valid = IsURLEncoded(enter_param_.userDefineRecordId, true);
    ROOM_LOG(kLevelInfo, "KIVONetwork: EnterRoom -> userDefineRecordId = %s , is valid = %d",
             enter_param_.userDefineRecordId.c_str(), valid ? 1 : 0);
    if (!valid) {
      NotifyEnterRoomResult(-3301, "userDefineRecordId is invalid");
      return;
    }
    SetOrUpdateBussinfo("userdefine_record_id", enter_param_.userDefineRecordId);
  }
  if (!main_stream_id_.empty()) SetOrUpdateBussinfo("userdefine_streamid_main", main_stream_id_);
  if (!sub_stream_id_.empty()) {
    // The enter request carries the aux stream's publishing.
    SetOrUpdateBussinfo("userdefine_streamid_aux", sub_stream_id_);
    // Cleared so that SendCacheSignaling does not publish the same streams a second time once the
    // room is entered.
    publishing_cached_ = false;
  }

  low_latency_ = enter_param_.enableLowLatencyMode != 0;
  const auto mode_kind = SceneModeAndKind(enter_param_.appScene, low_latency_);
  room_mode_ = mode_kind.first;
  media_kind_ = mode_kind.second;
  {
    // The play configuration is changed under the down stream mutex, so a thread holding that
    // mutex does not see the new role together with the old scene class.
    std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
    play_config_.config(enter_param_.role);
    play_config_.scene_class = SceneClass(enter_param_.appScene);
    play_config_.low_latency = enter_param_.enableLowLatencyMode;
  }

  ROOM_LOG(kLevelInfo, "KIVONetwork: EnterRoom, statu[%d]", static_cast<int>(state_));
  const std::string room_text = GetStrRoomId();
  ZVCLogUploader::instance()->setRoomId(room_text);
  ZVCLogUploader::instance()->setExtraInfo(enter_param_.role, enter_param_.deviceName);
  ZVCKeyPointReportModule::getInstance()->setRoomInfo(room_text);

  // Kept because StepNext overwrites state_, and the reconnect callback below still has to know
  // whether this enter began as a retry.
  const uint32_t previous = state_;
  // An enter starts from a held token, from idle or from a retry. Only the
  // state the network is in is stepped from, so the normal enter logs no
  // failed step for the states it is not in; from any other state the step
  // from a held token fails and logs as before.
  const uint32_t now = state_;
  const int from = static_cast<int>(now == Statu_Idle || now == Statu_Retrying ? now : Statu_RequestedTokon);
  if (!StepNext(from)) return;
  auto signaling = signaling_;
  if (!signaling) return;
  if (previous == Statu_Retrying) {
    CallDelegate([](Delegate& delegate) { delegate.onTryToReconnect(); });
    ROOM_LOG(kLevelInfo, "KIVONetwork: retry enter room!!!");
  }

  EnterRoomPara para = BuildEnterPara();
  AddAnycastServers(&para);
  // From the second enter on, the re-entry has a key point of its own and its reason is reported
  // with it; a first enter skips both.
  if (enter_count_ >= 1) {
    ZVCKeyPointReportModule::getInstance()->tagKeyPointStart(34001, -1);
    ZVCKeyPointReportModule::getInstance()->setReenterRoomReason(enter_param_.reenterReason);
  }

  // Replaces whatever state StepNext chose, because a retry too has to begin by waiting for the
  // token. It must be set before the call: a token reported inside enterroom would otherwise be
  // dropped by the state check in onRequestToken.
  state_ = Statu_RequestingTokon;
  // No lock is held: a reused token is reported inside this call.
  const int result = signaling->enterroom(para);
  // A result of 2 means the next answer to wait for is the access answer, so the state is put
  // there directly.
  if (result == 2) {
    state_ = Statu_RequestingAccIP;
  } else if (result == 1) {
    ROOM_LOG(kLevelInfo, "KIVONetwork: EnterRoomInternal statu[%d %d] ", static_cast<int>(state_), 2);
  }
}

// Turns enter_param_ into the request. Besides building it, this clears the cached requests that
// the enter itself now carries, so a change cached after this point is what SendCacheSignaling
// still finds to send.
EnterRoomPara KIVONetworkImpl::BuildEnterPara() {
  const _KIVONetworkEnterRoomParam& p = enter_param_;
  EnterRoomPara para(p.roomId == kNoRoomNumber ? 0 : p.roomId, p.strRoomId, p.role, p.enterMask,
                     room_mode_, p.privateMapKey, p.recvMode, p.enterOption, p.bussInfo,
                     std::string(), p.rpsSupported, p.deviceName, p.osVersion, media_kind_,
                     p.roomType);
  para.str_user_sig = p.userSig;
  para.ability = MakeAbility();
  para.uint32_reenter = p.isRetry ? 1 : 0;
  para.bool_flag_18 = p.isBgp != 0;
  para.uint32_enter_reason = p.reenterReason;
  supported_video_codecs_ = p.supportedVideoCodecs;
  current_video_codec_ = p.currentVideoCodec;
  // The ability already travels in this request, so no separate change has to follow the enter.
  change_ability_cached_ = false;
  // Needs a remembered relay and role 20. With role 21 the cache flag stays set, and
  // SendCacheSignaling keeps the relay back for the same reason.
  if (cdn_param_.appId != 0 && p.role == 20) {
    // The enter request carries the remembered CDN relay.
    cdn_relay_cached_ = false;
    para.cdn.uint32_appid = cdn_param_.appId;
    para.cdn.uint32_bizid = cdn_param_.bizId;
    para.cdn.str_url = cdn_param_.url;
    para.cdn.uint64_request_time = zvf_gettickcount();
    ROOM_LOG(kLevelInfo, "KIVONetwork: EnterRoomInternal, publishCDN param url:%s",
             UrlWithoutQuery(cdn_param_.url).c_str());
  }
  // The secrets are logged by length only.
  ROOM_LOG(kLevelInfo,
           "KIVONetwork: enter para room:%u str:%s role:%u scene:%u solution:%u privmapkey len:%u "
           "usersig len:%u retry:%u reason:%u",
           para.uint32_groupid, para.str_groupid.c_str(), para.uint32_role, para.uint32_scene,
           para.uint32_solution, static_cast<unsigned>(para.str_access_ext.size()),
           static_cast<unsigned>(para.str_user_sig.size()), para.uint32_reenter,
           para.uint32_enter_reason);
  return para;
}

// Adds servers remembered by the delegate to the request. Without a delegate, or when its query
// returns 0, the request goes out with the servers it already has.
void KIVONetworkImpl::AddAnycastServers(EnterRoomPara* para) {
  auto delegate = LockDelegate();
  if (!delegate) return;
  std::string stored;
  if (delegate->query(kAnycastStoreKey + KIVOEnv::getAnycastHostName(), &stored) == 0) return;
  const std::vector<uint32_t>& ports = KIVOEnv::getSignalPorts();
  // The stored list holds addresses without ports, so each entry gets the first signaling port, or
  // 0 when the list of ports is empty.
  const uint32_t port = ports.empty() ? 0 : ports.front();
  size_t begin = 0;
  // Walks the list split at semicolons. For "a;;b" it takes "a" at 0, skips the empty item at 2,
  // takes "b" at 3, and stops with begin at 5, past the size of 4. Since end + 1 always moves
  // forward, an empty text or a closing semicolon costs one more empty round and then ends.
  while (begin <= stored.size()) {
    size_t end = stored.find(';', begin);
    if (end == std::string::npos) end = stored.size();
    const std::string item = stored.substr(begin, end - begin);
    begin = end + 1;
    if (item.empty()) continue;
    JQ_Server server;
    server.port = port;
    server.type = 0;
    // A dot selects the IPv4 form and its absence the IPv6 form; an item that does not parse is
    // logged and skipped, and the rest of the list is still read.
    if (item.find('.') != std::string::npos) {
      in_addr addr{};
      if (inet_pton(AF_INET, item.c_str(), &addr) != 1) {
        ROOM_LOG(kLevelWarn, "KIVONetwork: stored anycast address not IPv4: %s", item.c_str());
        continue;
      }
      server.addr_family = AF_INET;
      // The address stays in network byte order while the port above is in host order.
      // onRequestEnterRoom relies on the same split: it copies ip as it is and passes port through
      // htons.
      server.ip = addr.s_addr;
    } else {
      in6_addr addr{};
      if (inet_pton(AF_INET6, item.c_str(), &addr) != 1) {
        ROOM_LOG(kLevelWarn, "KIVONetwork: stored anycast address not IPv6: %s", item.c_str());
        continue;
      }
      server.addr_family = AF_INET6;
      // Stores the 16 raw address bytes, not the text, which is the form whose length
      // onRequestEnterRoom checks.
      server.IPv6.assign(reinterpret_cast<const char*>(&addr), sizeof(addr));
    }
    para->servers.push_back(server);
  }
}

// Moves state_ on only when it is the state the caller expects, so a late or repeated answer
// cannot push the enter forward twice. On a mismatch state_ is left as it is and the caller has to
// stop.
bool KIVONetworkImpl::StepNext(int expected) {
  // Compared in 64 bits so that a negative expected value cannot match a large unsigned state.
  if (static_cast<int64_t>(state_) != expected) {
    ROOM_LOG(kLevelError, "KIVONetwork: expectState[%d] != curState[%d]", expected,
             static_cast<int>(state_));
    return false;
  }
  // Indexed by the numeric value of the expected state, so its order is tied to the numbering of
  // the Statu_ values; a state added or moved there needs the same change here. Entry 0 leads to
  // Statu_RequestingTokon and entry 5 to Statu_InRoom.
  static const uint32_t kNext[] = {Statu_RequestingTokon, Statu_RequestingAccIP, Statu_RequestedTokon,
                                   Statu_RequestingAccIP, Statu_EnteringRoom,    Statu_InRoom};
  if (expected < 0 || expected > 5) return false;
  state_ = kNext[expected];
  ROOM_LOG(kLevelInfo, "KIVONetwork: StepNext statu[%d %d] ", expected, static_cast<int>(state_));
  return true;
}

// Carries out an exit that was asked for while an answer was outstanding. The state and the flag
// are reset before ExitRoomInternal runs, so the exit starts from idle and is not taken up again
// by a later answer.
bool KIVONetworkImpl::HandlePendingExit() {
  if (!exit_pending_) return false;
  state_ = Statu_Idle;
  exit_pending_ = false;
  ExitRoomInternal(1, 0);
  return true;
}

// ---- token answer ----

void KIVONetworkImpl::onRequestToken(int32_t code, const std::string& msg, JQ_NetworkResult* result) {
  // The return value is not needed: after a pending exit, the idle state left behind fails the
  // check below and the answer is dropped.
  HandlePendingExit();
  if (state_ != Statu_RequestingTokon) {
    ROOM_LOG(kLevelInfo, "KIVONetwork: onRequestToken %d, status[%d]", code, static_cast<int>(state_));
    return;
  }
  auto* report = ZVCKeyPointReportModule::getInstance();
  if (code != 0) {
    ROOM_LOG(kLevelError, "KIVONetwork: 0x0 failed :%d, %s", code, msg.c_str());
    // This code has its own handler and skips both the key point and HandleEnterRoomError. The
    // access answer treats -3307 in the same way, and the enter answer -3308.
    if (code == -3306) {
      onHandleSignalError(code, msg);
      return;
    }
    if (enter_count_ == 0) report->tagKeyPointEnd(30004, code);
    HandleEnterRoomError(code, msg);
    return;
  }
  if (!result) {
    ROOM_LOG(kLevelError, "KIVONetwork: 0x0 return nullptr");
    if (enter_count_ == 0) report->tagKeyPointEnd(30004, 0);
    const std::string text = "request token failed, param null";
    // A missing record fails the enter, a pending role change, or both. At a first enter the enter
    // failure is reported even with a role change pending, and the role change then fails below as
    // well; on a re-entry for a role change only the latter is reported.
    if (enter_count_ == 0 || !role_change_pending_) {
      CallDelegate([text](Delegate& delegate) {
        delegate.onRequestToken(-3329, text, 0, ZVCopyOnWriteBuffer());
      });
      HandleEnterRoomError(-3329, text);
      if (!role_change_pending_) return;
    }
    if (role_change_pending_) {
      role_change_pending_ = false;
      role_change_start_ms_ = 0;
      const std::string role_text = ChangeRoleMsg("Request token failed, param null.");
      CallDelegate([role_text](Delegate& delegate) { delegate.onChangeRole(-3329, role_text); });
      // The failed change puts the role back to 21 and publishes it, and reason 5 is left in
      // enter_param_ for an enter built from it later.
      enter_param_.role = 21;
      PublishEnterRole();
      enter_param_.reenterReason = 5;
    }
    return;
  }
  // The token answer makes two steps, into Statu_RequestedTokon here and on to waiting for the
  // access server at the end. The identity and the key are stored between them.
  if (!StepNext(Statu_RequestingTokon)) {
    ROOM_LOG(kLevelError, "KIVONetwork: onRequestToken OK, but statu[%d] not Statu_RequestingTokon!!!",
             static_cast<int>(state_));
    return;
  }
  if (enter_count_ == 0) report->tagKeyPointEnd(30004, 0);
  // Kept for later: HandleEnterRoomSuccess gives this id to the up streams and to the user list.
  local_tiny_id_ = result->uint64_tinyid;
  local_user_id_text_ = result->str_identifier;
  report->setLocalUserInfo(local_user_id_text_, local_tiny_id_);
  report->setLocalUserRole(enter_param_.role);
  updateToken(result);
  if (!StepNext(Statu_RequestedTokon)) {
    ROOM_LOG(kLevelError, "KIVONetwork: onRequestToken OK, but statu[%d] not Statu_RequestedTokon!!!",
             static_cast<int>(state_));
  }
}

// Serves both the token and the access answer. A null record changes nothing, so an access answer
// without one keeps the current key.
void KIVONetworkImpl::updateToken(const JQ_NetworkResult* record) {
  if (!record) return;
  if (auto delegate = LockDelegate()) {
    ZVCopyOnWriteBuffer bytes;
    if (EncodeTokenRecord(*record, &bytes)) {
      delegate->onRequestToken(0, "", record->uint64_tinyid, bytes);
    } else {
      // A partial record would be persisted and fail at the next Init.
      ROOM_LOG(kLevelError, "KIVONetwork: token record does not encode, not persisted");
    }
  }
  // Done whether or not the record could be persisted, since the running channel needs the key
  // even when the delegate is gone or the encoding failed.
  SetChannelEncryptParam(record->str_token_key, record->uint32_encrypt_param);
  KeepSenderSequenceKey(record->str_token_key);
}

void KIVONetworkImpl::SetChannelEncryptParam(const std::string& key, uint32_t tagLength) {
  if (channel_key_trace_) {
    channel_key_trace_("SetEncryptParam(" + key + "," + std::to_string(tagLength) + ")");
  }
  if (!channel_) return;
  ZVCopyOnWriteBuffer bytes;
  // Passed with its size because the key is raw bytes and may contain zeros.
  bytes.SetData(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  channel_->SetEncryptParam(bytes, tagLength);
}

void KIVONetworkImpl::SetChannelEncrypt(bool encrypt) {
  if (channel_key_trace_) channel_key_trace_(std::string("SetEncrypt(") + (encrypt ? "1" : "0") + ")");
  if (channel_) channel_->SetEncrypt(encrypt);
}

// ---- access answer ----

void KIVONetworkImpl::onRequestACCIP(int32_t code, const std::string& msg,
                                     const JQ_GroupVideoQueryAccessBodyRes* body,
                                     const JQ_Server& server, JQ_NetworkResult* result) {
  HandlePendingExit();
  // Waiting for the token is accepted too, so that an access failure arriving that early is still
  // handled. A success in that state gets no further than the StepNext below, which expects
  // Statu_RequestingAccIP.
  if (state_ != Statu_RequestingTokon && state_ != Statu_RequestingAccIP) {
    ROOM_LOG(kLevelInfo, "KIVONetwork: onRequestACCIP %d, status[%d]", code, static_cast<int>(state_));
    return;
  }
  auto* report = ZVCKeyPointReportModule::getInstance();
  if (code != 0) {
    ROOM_LOG(kLevelError, "KIVONetwork: request ACC IP error:%d", code);
    if (code == -3307) {
      onHandleSignalError(code, msg);
      return;
    }
    if (enter_count_ == 0) {
      report->tagKeyPointEnd(30005, code);
      HandleEnterRoomError(code, msg);
    } else {
      // On a re-entry, -3341 ends the key point but is not treated as an enter error; at a first
      // enter the same code is.
      if (code != -3341) HandleEnterRoomError(code, msg);
      report->tagKeyPointEnd(34002, code);
    }
    return;
  }
  report->tagKeyPointEnd(enter_count_ != 0 ? 34002 : 30005, 0);
  if (!body || body->rpt_access_server.empty()) {
    // An answer without a record carries no server either.
    const std::string text = "request ACC IP return IP list size empty";
    ROOM_LOG(kLevelError, "KIVONetwork: %s", text.c_str());
    HandleEnterRoomError(-3307, text);
    return;
  }
  if (body->rpt_access_server.size() >= 2) {
    ROOM_LOG(kLevelInfo, "KIVONetwork: request ACC IP return IP list size[%u]",
             static_cast<unsigned>(body->rpt_access_server.size()));
  }
  // This server, the configuration query and the re-entry flag are handled before the step, so
  // they take effect even if the state check then stops the answer.
  access_answer_server_ = server;
  requestQueryConfig();
  reenter_disabled_ = body->uint32_res_12 != 0;
  if (!StepNext(Statu_RequestingAccIP)) {
    ROOM_LOG(kLevelError, "KIVONetwork: request ACC IP OK, but statu[%d] error!!!",
             static_cast<int>(state_));
    return;
  }
  access_server_kind_ = static_cast<int32_t>(body->uint32_access_point_type);
  SetReceiveAccessList(body->rpt_access_server);
  // The field says "no encryption", so 0 turns encryption on and any other value turns it off.
  SetChannelEncrypt(body->uint32_nocrypt == 0);
  updateToken(result);
  const bool is_acc = access_server_kind_ == 0;
  CallDelegate([is_acc](Delegate& delegate) { delegate.onRequestAccIP(0, "", is_acc); });
  if (ping_tool_) ping_tool_->SetPingPolicy(body->msg_ping_policy);
}

// ---- enter answer ----

void KIVONetworkImpl::onRequestEnterRoom(int32_t code, const std::string& msg,
                                         const JQ_CreateRoomAndInRes* result,
                                         const JQ_Server& from) {
  // The address is stored before the exit and state checks, so the channel's destination follows a
  // successful answer even when the rest of that answer is then dropped.
  if (code == 0) {
    SetAccessServer(from);
    sockaddr_storage addr{};
    if (from.addr_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(from.port));
      if (from.IPv6.size() == sizeof(in6->sin6_addr)) {
        memcpy(&in6->sin6_addr, from.IPv6.data(), sizeof(in6->sin6_addr));
      } else {
        ROOM_LOG(kLevelWarn, "KIVONetwork: enter answer server with %u IPv6 bytes",
                 static_cast<unsigned>(from.IPv6.size()));
      }
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
      in4->sin_family = AF_INET;
      in4->sin_port = htons(static_cast<uint16_t>(from.port));
      in4->sin_addr.s_addr = from.ip;
    }
    channel_destination_ = addr;
    if (channel_) channel_->SetDefaultToAddr(addr);
  }
  if (HandlePendingExit()) return;
  if (state_ != Statu_EnteringRoom) return;
  auto* report = ZVCKeyPointReportModule::getInstance();
  // Chosen before enter_count_ is raised further down, so a first enter still closes 30006 and a
  // re-entry 34003.
  const int32_t end_point = enter_count_ != 0 ? 34003 : 30006;
  if (code != 0) {
    ROOM_LOG(kLevelError, "KIVONetwork: request enter room error:%d", code);
    if (code == -3308) {
      onHandleSignalError(code, msg);
      return;
    }
    report->tagKeyPointEnd(end_point, code);
    HandleEnterRoomError(code, msg);
    return;
  }
  {
    in_addr addr{};
    addr.s_addr = from.ip;
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &addr, text, sizeof(text));
    if (status_module_.getID() != kAllUsersId) status_module_.setID(kAllUsersId);
    status_module_.setStringStatus(10001, text);
    report->setAccServerIP(from.ip, from.port);
  }
  if (!result) {
    ROOM_LOG(kLevelError, "KIVONetwork: request enter room return nullptr");
    HandleEnterRoomError(-3308, "request enter room return nullptr");
    return;
  }
  if (!StepNext(Statu_EnteringRoom)) {
    ROOM_LOG(kLevelError, "KIVONetwork: enter room return ok, but statu[%d] error!!!",
             static_cast<int>(state_));
    return;
  }
  report->tagKeyPointEnd(end_point, 0);
  // Raised before the success handling, which reads 1 as the first enter and anything above as a
  // re-entry.
  ++enter_count_;
  HandleEnterRoomSuccess(*result, from);
}

// Finishes an accepted enter, and the order matters: the room number and location must be stored
// before they go to the up streams, the user list must restart before the answer's accounts are
// merged, and old media must be dropped before the cache is sent.
void KIVONetworkImpl::HandleEnterRoomSuccess(const JQ_CreateRoomAndInRes& answer,
                                             const JQ_Server& server) {
  const std::string line = "KIVONetwork: enter room successfully. mcumix enable:" +
                           std::to_string(answer.uint32_res_8) + " server:" + server.toString() +
                           "room:" + std::to_string(answer.uint32_roomnum) +
                           " location:" + std::to_string(answer.uint32_locationid);
  ROOM_LOG(kLevelInfo, "%s", line.c_str());
  morvik::monitor::OnlineLog(2, line.c_str(), "", 0, nullptr);
  m_mcuMix = answer.uint32_res_8 != 0;
  // Puts the values meant for the enter just made back to their defaults, so a later enter built
  // from enter_param_ does not repeat them.
  enter_param_.isBgp = 0;
  enter_param_.reenterReason = 1;
  InitMixForRoom();
  SendCacheSignaling();
  CheckAdditionalCallback();
  room_num_ = answer.uint32_roomnum;
  location_ = answer.uint32_locationid;
  for (KivoStreamType type : {KivoStreamTypeAudio, KivoStreamTypeBigVideo, KivoStreamTypeSubVideo,
                              KivoStreamTypeSmallVideo}) {
    if (auto up = UpStreamOf(type)) up->SetCommonInfo(type, local_tiny_id_, room_num_, location_);
  }

  // The service numbers its roster pushes afresh at every accepted enter:
  // the roster's numbering restarts with it, and the whole list it asks for
  // at once repairs the joins and leaves missed while away.
  if (user_list_manager_) user_list_manager_->start(local_tiny_id_.load());
  // The pending list holds whatever was encoded while the room was not
  // entered: the stay away before a re-entry, or, at the first enter, a
  // microphone or camera started long before it or a sub room given the
  // streams before its own enter. Sent whole, that wait reached the
  // receivers in one burst, played and shown that much late: every enter
  // keeps only fresh media.
  DropStalePendingAudio();
  DropPendingVideo();
  // Only the first enter reports an enter result and flushes or clears the pending frames; later
  // ones report a recovery or a role change instead.
  if (enter_count_ == 1) {
    first_enter_ms_ = zvf_gettickcount();
    NotifyEnterRoomResult(0, "");
    if (enter_param_.role == 20) {
      SendAllCache();
    } else {
      // An audience has nothing to send.
      std::lock_guard<std::recursive_mutex> lock(pending_frame_mutex_);
      pending_frames_.clear();
    }
  }
  // A re-entry made for a role change is not a lost connection, so it is answered by onChangeRole
  // below and not by onConnectionRecovery.
  if (enter_count_ > 1 && !role_change_pending_) {
    CallDelegate([](Delegate& delegate) { delegate.onConnectionRecovery(); });
    ROOM_LOG(kLevelInfo, "KIVONetwork: retry enter room Successfully");
  }
  if (role_change_pending_) {
    role_change_pending_ = false;
    role_change_start_ms_ = 0;
    ZVCKeyPointReportModule::getInstance()->setLocalUserRole(enter_param_.role);
    const std::string text = ChangeRoleMsg("");
    CallDelegate([text](Delegate& delegate) { delegate.onChangeRole(0, text); });
  }
  MakeQos();
  // Set before the heartbeat starts, so the heartbeat begins with a fresh answer time and not one
  // from before the enter.
  last_answer_ms_ = zvf_gettickcount();
  const bool has_video_config = answer.uint32_video_config != 0;
  CallDelegate([has_video_config](Delegate& delegate) {
    delegate.onRecvEnterRoomVideoConfig(has_video_config);
  });
  StartHeartBeat();
  if (answer.rpt_account_info.empty()) {
    ROOM_LOG(kLevelInfo, "KIVONetwork: handle enter room, user list empty!!!!");
  } else {
    MergeAVUserList(answer.rpt_account_info, true);
  }
  reportQosMode();
}

void KIVONetworkImpl::SendCacheSignaling() {
  // Each cached request is sent by the stage that owns it (publishing, cloud
  // mix, abilities, CDN relay); the caches are cleared here once entered.
  if (publishing_cached_ && enter_param_.role == 20) {
    // Main and aux streams are published independently, and an empty id is skipped. With role 21
    // this block is not entered and the cache flag stays set.
    if (!main_stream_id_.empty()) startPublishing(main_stream_id_, KivoStreamTypeBigVideo);
    if (!sub_stream_id_.empty()) startPublishing(sub_stream_id_, KivoStreamTypeSubVideo);
    publishing_cached_ = false;
    publishing_report_pending_ = false;
  }
  ResendPendingMix();
  // BuildEnterPara cleared this flag, so if it is set here the ability changed after the enter
  // request was built.
  if (change_ability_cached_) {
    RequestChangeAbility();
    change_ability_cached_ = false;
  }
  if (cdn_relay_cached_ && cdn_param_.appId != 0 && enter_param_.role == 20) {
    startPublishCDNStream(cdn_param_);
    cdn_relay_cached_ = false;
    cdn_report_pending_ = false;
  }
  ReportRememberedPublishRequests();
}

// ---- the public result ----

void KIVONetworkImpl::NotifyEnterRoomResult(int32_t code, const std::string& message) {
  auto delegate = LockDelegate();
  if (!delegate) return;
  int32_t reported = code;
  std::string text = message;
  const std::string prefixed = "[" + std::to_string(code) + "]" + message;
  if (code == 0 || (code <= -3316 && code >= -3320) || code == -100013) {
    // Reported as they are.
  } else if (code == -3306 || code == -3307 || code == -3308) {
    reported = -3308;
    text = prefixed;
  } else {
    reported = -3301;
    text = prefixed;
  }
  if (ping_tool_) {
    // The timeout has to be noted before the ping result is reported on the next line.
    if (reported == -3308) ping_tool_->SignalTimeOut();
    ping_tool_->ReportPingResult();
  }
  ROOM_LOG(kLevelInfo, "KIVONetwork: enter room result %d, %s", reported, text.c_str());
  // A pending room switch takes the result in place of the enter callback, whether it succeeded or
  // failed, and is then over.
  if (switch_pending_) {
    ZVCKeyPointReportModule::getInstance()->tagKeyPointEnd(30001, reported);
    CallDelegate([reported, text](Delegate& d) { d.onSwitchRoom(reported, text); });
    // The streams the API layer asked for go up again in the new room.
    if (reported == 0 && !requested_up_streams_.empty()) AddUpStream(requested_up_streams_);
    switch_pending_ = false;
  } else {
    CallDelegate([reported, text](Delegate& d) { d.onEnterRoom(reported, text); });
  }
}

// Only stores the key, which BuildEnterPara reads when it builds a request; nothing is sent from
// here. An empty key is refused and the former one stays. It runs through RunOnWork because
// enter_param_ is rewritten there by EnterStep.
void KIVONetworkImpl::UpdatePrivateMapKey(const std::string& key) {
  RunOnWork([key](KIVONetworkImpl& self) {
    if (key.empty()) {
      ROOM_LOG(kLevelError, "KIVONetwork: update private map key fail, key is empty");
      return;
    }
    self.enter_param_.privateMapKey = key;
    ROOM_LOG(kLevelInfo, "KIVONetwork: update private map key success.");
  });
}

}  // namespace zvmorvik
