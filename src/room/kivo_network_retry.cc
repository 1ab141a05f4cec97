// Failed enters, signal errors, the retry step and re-entry after a change
// of network; also the business-information text and the checks of the ids
// the enter parameters carry.
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "net/json/json.h"
#include "room/kivo_network_impl.h"
#include "telemetry/key_point_report.h"
#include "telemetry/log_uploader.h"

// Turns failures of entering and of signaling into delegate calls, a delayed new enter, or both.
// Signal error codes are first mapped to an action; retries then meet in StepToRetry, which stops
// the periodic work, waits and enters again with the stored enter_param_. Whatever a failure
// changes there, such as the role after a failed role change, is therefore what the next enter
// uses. enter_count_ and role_change_pending_ decide who hears of a failure. The remaining helpers
// read and edit the business-information JSON in the enter parameters and check the custom stream
// ids taken from it.
#define ROOM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {

// What a signal error leads to.
enum class SignalAction { kNothing, kNotify, kRetry, kAddUpStream, kDownStream, kFailEnter,
                          kInvalidateAndRetry, kTimeout };

// The ranges and the switch must stay disjoint: the first test runs before the switch, so a case
// added inside -102028 to -102023 would never be reached. -102025 gives kNothing at once, -102022
// reaches the switch and gives kNotify, and a code listed nowhere, such as -5, ends as kNotify, so
// an unknown error still reaches the delegate.
SignalAction ActionFor(int32_t code) {
  if ((code >= -102028 && code <= -102023) || code == -102017 || code == -102012) {
    return SignalAction::kNothing;
  }
  switch (code) {
    case -102022: case -102021: case -102020: case -102011: case -102010: case -102008:
    case -102006: case -102001:
      return SignalAction::kNotify;
    case -102018: case -102014: case -102009: case -102007: case -102004: case -102003:
    case -102002: case -102000: case -101002: case -101001: case -100005: case -100003:
    case -100002: case -100000:
      return SignalAction::kRetry;
    case -102016: case -102015: case -102013:
      return SignalAction::kAddUpStream;
    case -102019:
      return SignalAction::kDownStream;
    case -102005:
      return SignalAction::kFailEnter;
    case -101003:
      return SignalAction::kNothing;
    case -101000: case -100008: case -100007: case -100004: case -100001:
      return SignalAction::kInvalidateAndRetry;
    case -3308: case -3307: case -3306:
      return SignalAction::kTimeout;
    default:
      break;
  }
  if (code >= -3314 && code <= -3309) return SignalAction::kNothing;
  return SignalAction::kNotify;
}

}  // namespace

// ---- failed enters ----

std::string KIVONetworkImpl::ChangeRoleMsg(const std::string& message) const {
  std::string text = message;
  // Joins the two sentences without doubling the full stop: "Denied" with role 20 gives "Denied.
  // Current role: Anchor", "Denied." gives the same text, and an empty message gives just the
  // role. A role other than 20 or 21 leaves the name blank.
  if (!text.empty()) text += text.back() == '.' ? " " : ". ";
  text += "Current role: ";
  if (enter_param_.role == 20) {
    text += "Anchor";
  } else if (enter_param_.role == 21) {
    text += "Audience";
  }
  return text;
}

// Ends a pending role change as failed and falls back to role 21. The text is built before the
// role is overwritten, so it names the role held when the change failed. Callers that retry call
// this first, so that the next enter goes out with role 21.
void KIVONetworkImpl::FailRoleChange(int32_t code, const std::string& message) {
  role_change_pending_ = false;
  role_change_start_ms_ = 0;
  const std::string text = ChangeRoleMsg(message);
  CallDelegate([code, text](Delegate& delegate) { delegate.onChangeRole(code, text); });
  enter_param_.role = 21;
  PublishEnterRole();
  enter_param_.reenterReason = 5;
}

void KIVONetworkImpl::ReportFailedEnter(int32_t code, const std::string& message) {
  // The enter result is withheld only when enter_count_ is no longer 0 and a role change is
  // pending: then the failed enter belongs to the role change and onChangeRole reports it. With
  // enter_count_ at 0 and a change pending, both callbacks are made.
  if (enter_count_ == 0 || !role_change_pending_) {
    NotifyEnterRoomResult(code, message);
    ZVCLogUploader::instance()->recordLogInfo();
  }
  if (role_change_pending_) {
    FailRoleChange(code, message);
    StepToRetry(kRoleChangeRetryMs);
  }
}

void KIVONetworkImpl::HandleEnterRoomError(int32_t code, const std::string& message) {
  // Codes from -100000 downwards also ask for a new token; -99999 does not. The failure is
  // reported in either case.
  if (code < -99999) {
    // The API layer drops its cached token, the signaling asks for a new one.
    if (auto signaling = signaling_) signaling->forceTokenInvalid();
    CallDelegate([code, message](Delegate& delegate) {
      delegate.onRequestToken(code, message, 0, ZVCopyOnWriteBuffer());
    });
  }
  ReportFailedEnter(code, message);
}

// ---- signal errors ----

void KIVONetworkImpl::onHandleSignalError(int32_t code, const std::string& message) {
  ROOM_LOG(kLevelError, "KIVONetwork: onHandleSignalError err:%d, msg:%s", code, message.c_str());
  switch (ActionFor(code)) {
    case SignalAction::kNothing:
      break;
    case SignalAction::kNotify:
      CallDelegate([code, message](Delegate& d) { d.onNotify(0, KivoStreamTypeNone, code, message); });
      break;
    case SignalAction::kRetry:
      StepToRetry(kSignalRetryMs);
      break;
    case SignalAction::kAddUpStream:
      CallDelegate([code, message](Delegate& d) { d.onAddUpStream(code, message, KivoStreamTypeSubVideo); });
      break;
    case SignalAction::kDownStream:
      CallDelegate([code, message](Delegate& d) { d.onRequestDownStream(code, message, 0, KivoStreamTypeSubVideo); });
      break;
    case SignalAction::kFailEnter:
      // Goes to ReportFailedEnter directly and not through HandleEnterRoomError, whose code test
      // -102005 would pass, so no token is invalidated or requested here.
      ReportFailedEnter(code, message);
      break;
    case SignalAction::kInvalidateAndRetry:
      if (auto signaling = signaling_) signaling->forceTokenInvalid();
      // The token is invalidated before the retry is scheduled, so the coming enter does not start
      // from the rejected one.
      StepToRetry(kSignalRetryMs);
      break;
    case SignalAction::kTimeout:
      HandleSignalTimeout(code, message);
      break;
  }
}

void KIVONetworkImpl::HandleSignalTimeout(int32_t code, const std::string& message) {
  auto* report = ZVCKeyPointReportModule::getInstance();
  const uint64_t now = zvf_gettickcount();
  // While enter_count_ is 0 the time since enter_start_ms_ is limited: past kFirstEnterTimeoutMs
  // the time-out becomes the enter result and no retry follows. Before that limit, or once
  // enter_count_ has moved on, a time-out only leads to another attempt.
  if (enter_count_ == 0 && now - enter_start_ms_ > kFirstEnterTimeoutMs) {
    // Each time-out code has its own end point: -3306 gives 30004, -3307 gives 30005 and the
    // remaining one, -3308, gives 30006.
    report->tagKeyPointEnd(code == -3306 ? 30004 : code == -3307 ? 30005 : 30006, code);
    if (role_change_pending_) FailRoleChange(code, message);
    // Giving up: the result is the time-out. An unsealed error a request
    // saw on the way is only a note: anyone on the path can send one.
    if (unsealed_enter_code_ != 0) {
      ROOM_LOG(kLevelWarn, "KIVONetwork: enter timed out; a request saw the unsealed error %d on the way (note only)",
               unsealed_enter_code_);
    }
    NotifyEnterRoomResult(code, message);
    ZVCLogUploader::instance()->recordLogInfo();
    return;
  }
  if (code == -3308) report->tagKeyPointEnd(34003, -3308);
  if (code == -3307) report->tagKeyPointEnd(34002, -3307);
  // A role change may outlive several time-outs, since each one retries with the wanted role. Past
  // kRoleChangeTimeoutMs it is given up, and the retry below then enters with role 21.
  if (role_change_pending_ && now - role_change_start_ms_ > kRoleChangeTimeoutMs) {
    FailRoleChange(code, message);
  }
  StepToRetry(kSignalRetryMs);
}

void KIVONetworkImpl::onUnsealedEnterError(int32_t code, const std::string& /*msg*/) {
  ROOM_LOG(kLevelWarn, "KIVONetwork: a timed-out enter request saw the unsealed error %d", code);
  // Noted only while enter_count_ is 0, because only the give-up branch of HandleSignalTimeout
  // reads it, and there just for the log.
  if (enter_count_ != 0) return;
  unsealed_enter_code_ = code;
}

// ---- retry and re-entry ----

void KIVONetworkImpl::StepToRetry(int delayMs) {
  ROOM_LOG(kLevelInfo, "KIVONetwork: StepToRetry curStatu[%d]", static_cast<int>(state_));
  // The state is set before the task is scheduled because the task runs only if it still finds
  // Statu_Retrying. The periodic tasks are stopped first too, so the new delayed task is not among
  // those stopped.
  state_ = Statu_Retrying;
  StopAllPeriodTask();
  const int id = DelayOnWork(delayMs, [](KIVONetworkImpl& self) {
    self.retry_task_id_ = 0;
    // An exit or another state change during the delay cancels the retry here, even if the task
    // itself was not cancelled.
    if (self.state_ != Statu_Retrying) {
      ROOM_LOG(kLevelInfo, "KIVONetwork: retry enter room, but statu[%d] not retrying, exited?",
               static_cast<int>(self.state_));
      return;
    }
    if (self.channel_) {
      self.CloseChannel();
      self.channel_->Start();
    }
    self.enter_param_.isRetry = true;
    self.EnterRoomInternal(self.enter_param_);
  });
  // 0 means no retry task is pending, so a failed scheduling, with an id of 0 or less, is stored
  // as 0.
  retry_task_id_ = id > 0 ? static_cast<uint32_t>(id) : 0;
}

void KIVONetworkImpl::ReenterRoom(int delayMs, bool isBgp) {
  ROOM_LOG(kLevelInfo, "KIVONetwork: ReenterRoom, isbgp:%d", isBgp ? 1 : 0);
  if (reenter_disabled_.load()) return;
  RunOnWork([delayMs, isBgp](KIVONetworkImpl& self) {
    self.enter_param_.isBgp = isBgp ? 1 : 0;
    // Only reason 1 is turned into 2; other reasons, such as the 5 set by a failed role change,
    // survive the change of network.
    if (self.enter_param_.reenterReason == 1) self.enter_param_.reenterReason = 2;
    self.StepToRetry(delayMs);
  });
}

// ---- business information and ids ----

void KIVONetworkImpl::ParseBussInfo(const std::string& bussInfo) {
  // Only this flag is reset on each call. The stream ids keep their earlier values when the text
  // is empty, does not parse to the expected objects or lacks their keys.
  pure_audio_ = false;
  if (bussInfo.empty()) return;
  json::Value root = json::Deserialize(bussInfo);
  if (root.GetType() != json::ObjectVal || !root.HasKey("Str_uc_params")) return;
  json::Value& uc = root["Str_uc_params"];
  if (uc.GetType() != json::ObjectVal) return;
  if (uc.HasKey("userdefine_streamid_main")) main_stream_id_ = uc["userdefine_streamid_main"].ToString();
  if (uc.HasKey("userdefine_streamid_aux")) sub_stream_id_ = uc["userdefine_streamid_aux"].ToString();
  if (uc.HasKey("pure_audio_push_mod") && uc["pure_audio_push_mod"].ToInt() != 0) pure_audio_ = true;
}

void KIVONetworkImpl::SetOrUpdateBussinfo(const std::string& key, const std::string& value) {
  // An empty value never erases a key. With empty information, key "k" and value "v" produce
  // {"Str_uc_params":{"k":"v"}}; existing text without that object is left untouched.
  if (value.empty()) return;
  std::string& info = enter_param_.bussInfo;
  if (info.empty()) {
    json::Object uc;
    uc[key] = json::Value(value);
    json::Object root;
    root["Str_uc_params"] = json::Value(uc);
    info = json::Serialize(json::Value(root));
    return;
  }
  json::Value root = json::Deserialize(info);
  if (root.GetType() != json::ObjectVal || !root.HasKey("Str_uc_params")) return;
  // Must stay a reference: the key is set inside root, which is what gets serialized below. A copy
  // would lose the change.
  json::Value& uc = root["Str_uc_params"];
  if (uc.GetType() != json::ObjectVal) return;
  uc[key] = json::Value(value);
  info = json::Serialize(root);
}

// Accepts only letters, digits, '-' and '_', plus '.' when allowed. A percent escape such as
// "a%20b" fails on '%'. Empty text passes, so callers must treat it themselves.
bool KIVONetworkImpl::IsURLEncoded(const std::string& text, bool allowDot) {
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || (allowDot && c == '.');
    if (!ok) return false;
  }
  return true;
}

bool KIVONetworkImpl::CheckStreamId() {
  for (const std::string* id : {&main_stream_id_, &sub_stream_id_}) {
    // An empty id means no custom id was given and is not an error. Checking stops at the first
    // invalid id, so the second may go unlogged.
    if (id->empty()) continue;
    const bool valid = IsURLEncoded(*id, false);
    ROOM_LOG(kLevelInfo, "KIVONetwork: EnterRoom -> custom stream id = %s , is valid = %d",
             id->c_str(), valid ? 1 : 0);
    if (!valid) return false;
  }
  return true;
}

}  // namespace zvmorvik
