// Room results of the room core and error delivery to the host: the access
// token cache, enter, exit, kick-out, switch, other-room, role and
// publishing results, and the exit bookkeeping that sends one onExitRoom
// per exit.
#include <cinttypes>
#include <utility>
#include <vector>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_dash_board.h"
#include "api/kivo_engine_adapter.h"
#include "api/kivo_room_core.h"
#include "api/kivo_room_info.h"
#include "base/event/zvc_event_recorder_proxy.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "platform/user_defaults.h"
#include "telemetry/key_point_report.h"

namespace kivo::api {
namespace {

// Both the stored copy and every read, write and removal in this file go through this one key, so
// all room objects of the process share a single token entry.
constexpr const char* kTokenKey = "KIVO.0x0.Token";
constexpr const char* kLocalStatusId = "18446744073709551615";
constexpr int32_t kEnterRoomKeyPoint = 30001;
constexpr int32_t kEnterRoomEvent = 5003;
constexpr int32_t kErrEnterSameRoom = -3340;

bool isEnterParamError(int32_t code) {
  // The range is closed at both ends: -3316 and -3320 count, -3315 and -3321 do not. The same-room
  // code lies outside the range and is added on its own.
  return (code <= -3316 && code >= -3320) || code == kErrEnterSameRoom;
}

using M = KIVOCloudDelegate::Method;

}  // namespace

void KIVOCloudImpl::dashboardLog(const std::string& line) {
  // Without a dashboard the line is dropped, so callers need no check of their own.
  if (_dashBoard) _dashBoard->appendLocalLog(line);
}

// ---- token and the core's store ----

void KIVOCloudImpl::initNetwork(uint32_t sdkAppId, const std::string& userId,
                                const std::string& userSig) {
  zvmorvik::_KIVONetworkInitParam param;
  param.sdkAppId = sdkAppId;
  param.userId = userId;
  param.userSig = userSig;
  // Read at every call: another room object may have stored a newer token.
  std::optional<std::vector<uint8_t>> stored = platform::UserDefaults::Standard().GetData(kTokenKey);
  // A missing entry and an empty one both give an empty buffer, so the core gets a token field in
  // either case.
  _0x0Token = stored && !stored->empty() ? zvmorvik::ZVCopyOnWriteBuffer(stored->data(), stored->size())
                                         : zvmorvik::ZVCopyOnWriteBuffer();
  param.token = _0x0Token;
  apiLog(format("initNetwork sdkAppId:%u token length:%zu", sdkAppId, _0x0Token.size()));
  // The parameters must be complete before this call. With no core the method still leaves the
  // stored token in _0x0Token.
  if (_roomCore) _roomCore->Init(_kivoNetworkCallbackAdpt, param);
}

void KIVOCloudImpl::onRequestToken(int code, std::string errMsg, uint64_t tinyId,
                                   const zvmorvik::ZVCopyOnWriteBuffer* token) {
  apiLog(format("onRequestToken %d, msg:%s", code, errMsg.c_str()));
  // The buffer is copied before the post because the caller's pointer need not outlive this call.
  // A null token becomes an empty buffer, which the task below treats as a request to remove the
  // entry.
  zvmorvik::ZVCopyOnWriteBuffer copy = token ? *token : zvmorvik::ZVCopyOnWriteBuffer();
  asyncRun([this, tinyId, copy] {
    // The token holds a key: only its length is ever logged.
    apiLog(format("store token length:%zu", copy.size()));
    // The length alone decides between removing and writing; the result code is only logged above.
    // The stored entry and the member are updated in the same task, so they end up with the same
    // content.
    if (copy.size() == 0) {
      platform::UserDefaults::Standard().Remove(kTokenKey);
    } else {
      platform::UserDefaults::Standard().SetData(
          kTokenKey, std::vector<uint8_t>(copy.cdata(), copy.cdata() + copy.size()));
    }
    if (_roomInfo) _roomInfo->tinyId = tinyId;
    _0x0Token = copy;
  });
}

// An empty value is never written: null or empty removes the entry, so a later query of that key
// returns false instead of yielding an empty string. A null key does nothing.
void KIVOCloudImpl::store(const std::string* key, const std::string* value) {
  if (!key) return;
  if (!value || value->empty()) {
    platform::UserDefaults::Standard().Remove(*key);
  } else {
    platform::UserDefaults::Standard().SetString(*key, *value);
  }
}

// The value pointer may be null when the caller only asks whether the key exists. When the result
// is false, *value is left untouched.
bool KIVOCloudImpl::query(const std::string* key, std::string* value) {
  if (!key) return false;
  std::optional<std::string> stored = platform::UserDefaults::Standard().GetString(*key);
  if (!stored) return false;
  if (value) *value = *stored;
  return true;
}

void KIVOCloudImpl::onRequestAccIP(int code, std::string errMsg, bool isAcc) {
  asyncRun([this, code, errMsg, isAcc] {
    if (code == 0) {
      // The route flag is used only on success; a failed request logs the code and message
      // instead.
      dashboardLog(format("%d %s", code, isAcc ? "connect ACC" : "connect PROXY"));
    } else {
      dashboardLog(format("%d request Acc IP failed: %s", code, errMsg.c_str()));
    }
  });
}

// ---- enter ----

namespace {

// Steps shared by the core's enter result and the caller-thread parameter
// errors: event, key-point error code and the API line.
void recordEnterResult(KIVOCloudImpl& cloud, int code, const std::string& message) {
  // The event carries 1 for success and 0 for any failure. For example, -3318 sends 0 and also
  // sets the key-point error code below, while -3321 sends 0 and leaves that error code alone.
  zvmorvik::ZVCEventRecorderProxy::addEventMsg(kLocalStatusId, kEnterRoomEvent, code == 0 ? 1 : 0,
                                               0xFFFFFFFFu, "", 0);
  if (isEnterParamError(code)) zvmorvik::ZVCKeyPointReportModule::getInstance()->setErrorCode(code);
  cloud.apiLog(KIVOCloudImpl::format("onEnterRoom err:%d, msg:%s self:%p", code, message.c_str(),
                                     static_cast<void*>(&cloud)),
               true);
}

}  // namespace

void KIVOCloudImpl::onEnterRoom(int code, std::string errMsg) {
  recordEnterResult(*this, code, errMsg);
  // The receiver is fixed when the result arrives and the shared pointer keeps it alive until the
  // callback has run, so a delegate change made in between does not redirect this result.
  std::shared_ptr<KIVOCloudDelegate> host = delegate();
  // The start time is read once here, so both tasks below measure from the same enter even if
  // another one overwrites the member later.
  uint64_t started = _enterStartingTime;

  asyncRun([this, code, errMsg, started] {
    if (code == 0) {
      // The state values used in this file are 0 for out of the room, 1 for entering and 2 for
      // inside. onExitRoom and finishCoreExit depend on 2 being set here, since they end a stay
      // only from that state.
      _roomState = 2;
      _connectLost = false;
      tryStartStatistics();
      startAudioVolumeEvaluation();
      dashboardLog(format("Successfully entered the room, cost:%llums",
                          static_cast<unsigned long long>(zvf_gettickcount() - started)));
    } else if (code == kErrEnterSameRoom) {
      // This failure changes neither _roomState, the exit flags nor the capture, because the
      // earlier stay in that room goes on.
      dashboardLog(format("Failed to enter room err:%d %s", code, errMsg.c_str()));
    } else {
      // The host was never in the room: the exit notice that follows the
      // capture stop carries the enter's error code, not 0 ("the host
      // left").
      exitedRoomFlags = (exitedRoomFlags & ((int64_t{1} << kExitedReasonShift) - 1)) |
                        static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(code)) << kExitedReasonShift);
      // The reason must already be in the flags at this point, since the exit notice reads it from
      // there. When the enter options ask to keep the capture, this exit path is not started.
      if (!_enterRoomOptionKeepAVCapture) exitRoomInternalWithStopCapture(true, false, "enter room failed");
      zvmorvik::ZVCKeyPointReportModule::getInstance()->tagKeyPointEnd(kEnterRoomKeyPoint, code);
      _roomState = 0;
      dashboardLog(format("Failed to enter room err:%d %s", code, errMsg.c_str()));
    }
  });

  asyncRunOnDelegateQueue([this, host, code, errMsg, started] {
    if (code == 0) {
      // The time is taken when this task runs, so it includes the wait in the delegate queue and
      // can differ from the cost written to the dashboard.
      uint64_t elapsed = zvf_gettickcount() - started;
      zvmorvik::ZVCKeyPointReportModule::getInstance()->tagKeyPointEnd(kEnterRoomKeyPoint, 0);
      apiLog(format("callback onEnterRoom err:0 elapsedMs:%llu %p-%d",
                    static_cast<unsigned long long>(elapsed), static_cast<void*>(host.get()),
                    host && host->respondsTo(M::kOnEnterRoom) ? 1 : 0));
      // The same callback carries two kinds of value: an enter that took 350 ms calls
      // onEnterRoom(350), a failed one calls onEnterRoom(-3318) with its code. The host tells them
      // apart by sign.
      if (host && host->respondsTo(M::kOnEnterRoom)) host->onEnterRoom(static_cast<int64_t>(elapsed));
      return;
    }
    // A failure reaches the host twice, first as the enter result and then as a general error with
    // an empty info object. Each callback is checked separately, so a host may implement just one.
    if (host && host->respondsTo(M::kOnEnterRoom)) host->onEnterRoom(code);
    zvf_log(kLevelError, __FILE__, __LINE__, "onEnterRoom", "onEnterRoom err:%d, msg:%s self:%p",
            code, errMsg.c_str(), static_cast<void*>(this));
    if (host && host->respondsTo(M::kOnError)) host->onError(code, errMsg, json::Object());
  });
}

void KIVOCloudImpl::reportEnterParamError(int32_t code, const std::string& message) {
  // No state step: the request never reached the core, so the room, the
  // capture and the room state stay as they are.
  recordEnterResult(*this, code, message);
  // The receiver and its queue are read behind the engine queue, so a
  // setDelegate or setDelegateQueue made just before the enter call (both
  // posted there) is already in effect and the report is not lost.
  asyncRun([this, code, message] {
    std::shared_ptr<KIVOCloudDelegate> host = delegate();
    asyncRunOnDelegateQueue([this, host, code, message] {
      if (host && host->respondsTo(M::kOnEnterRoom)) host->onEnterRoom(code);
      zvf_log(kLevelError, __FILE__, __LINE__, "onEnterRoom", "onEnterRoom err:%d, msg:%s self:%p",
              code, message.c_str(), static_cast<void*>(this));
      if (host && host->respondsTo(M::kOnError)) host->onError(code, message, json::Object());
    });
  });
}

// ---- exit bookkeeping ----

void KIVOCloudImpl::notifyExitIfDone(int64_t reason) {
  // The notice needs the left bit set and the capture bit clear. With both set it waits for
  // onLocalAudioCaptureStopped; without the left bit there is no exit to report. An early return
  // leaves the flags as they are.
  if ((exitedRoomFlags & (kExitedRoomLeft | kExitedCaptureRunning)) != kExitedRoomLeft) return;
  // Clearing before the post is what limits an exit to one notice: a second call finds no left bit
  // and returns. It also wipes the stored reason, so callers must read the reason before calling,
  // as the by-value argument ensures.
  exitedRoomFlags = 0;
  asyncRunOnDelegateQueue([this, reason] {
    // The receiver is read at delivery, unlike in onEnterRoom, so a delegate set after the exit
    // but before this task runs gets the notice.
    std::shared_ptr<KIVOCloudDelegate> host = delegate();
    if (host && host->respondsTo(M::kOnExitRoom)) host->onExitRoom(reason);
  });
}

namespace {

int64_t storedReason(int64_t flags) {
  // This undoes the packing of a code into the bits above the shift. For -3301 the packed value is
  // 4294963995 as an unsigned 32-bit number; the unsigned shift brings it down without sign
  // extension and the narrowing to int32_t gives -3301 again. With no reason stored the result is
  // 0.
  return static_cast<int32_t>(static_cast<uint64_t>(flags) >> KIVOCloudImpl::kExitedReasonShift);
}

}  // namespace

void KIVOCloudImpl::onLocalAudioCaptureStopped() {
  // The capture bit has to go first, or the check in notifyExitIfDone would still hold the notice
  // back. If capture stops while the host is still in the room, the left bit is missing and
  // nothing is sent.
  exitedRoomFlags &= ~kExitedCaptureRunning;
  notifyExitIfDone(storedReason(exitedRoomFlags));
}

void KIVOCloudImpl::onExitRoom(int code, std::string errMsg) {
  asyncRun([this, code, errMsg] {
    apiLog(format("onExitRoom err:%d, msg:%s self:%p", code, errMsg.c_str(), static_cast<void*>(this)),
           true);
    // During a switch this report concerns the old room. It uses up the flag and returns, so the
    // room state stays and the host gets no exit notice.
    if (_isSwitchingRoom) {
      zvf_log(kLevelWarn, __FILE__, __LINE__, "onExitRoom", "exit of the old room of a switch self:%p",
              static_cast<void*>(this));
      _isSwitchingRoom = false;
      return;
    }
    // The stay has already been ended by another path, which took care of the notice.
    if (_roomState == 0) return;
    if (_roomState == 1) {
      zvf_log(kLevelWarn, __FILE__, __LINE__, "onExitRoom", "exit report while entering self:%p",
              static_cast<void*>(this));
      return;
    }
    // The core ended the stay on its own. When a kick-out did it, the
    // kick-out's report follows this one; it goes first so that the exit
    // path runs and carries its reason, and this report then finds the
    // room left.
    // The stay is told by its parameters: a new enter made meanwhile is
    // not ended by this late report.
    auto finish = [weak = weak_from_this(), stay = std::weak_ptr<KIVOParams>(_param), code] {
      // The callback holds only weak references, so waiting in the core does not prolong the life
      // of this object or of the room parameters. If the object is gone, the report is dropped.
      auto self = weak.lock();
      if (!self) return;
      self->asyncRun([self = self.get(), stay, code] {
        // If a second enter has replaced _param, the old pointer locks to the old parameters or to
        // null. Neither equals the new one, so the new stay is left alone.
        if (stay.lock() != self->_param) return;
        self->finishCoreExit(code);
      });
    };
    if (_roomCore) {
      _roomCore->AfterExitReports(std::move(finish));
    } else {
      // With no core there are no further reports to wait for, but the final step is still posted
      // to the engine queue.
      finish();
    }
  });
}

void KIVOCloudImpl::finishCoreExit(int code) {
  // The state is checked again because a kick-out may have ended the stay between the exit report
  // and this task.
  if (_roomState != 2) return;
  _roomState = 0;
  exitedRoomFlags |= kExitedRoomLeft;
  // This repeats the test in notifyExitIfDone so that the log line appears only when the notice
  // really goes out now. While capture runs, the left bit stays set and the capture stop sends the
  // notice.
  if ((exitedRoomFlags & (kExitedRoomLeft | kExitedCaptureRunning)) == kExitedRoomLeft) {
    apiLog(format("notify exiting room after requesting server! self:%p", static_cast<void*>(this)));
    notifyExitIfDone(code);
  }
}

void KIVOCloudImpl::onKickOut(int code, std::string errMsg) {
  asyncRun([this, code, errMsg] {
    std::string text = format("onKickOut err:%d, msg:%s", code, errMsg.c_str());
    apiLog(text);
    // The reason is placed before the exit path starts, because its notice takes the reason from
    // the flags. The left shift fills the low bits with zeros, so the left and capture bits
    // survive the OR.
    exitedRoomFlags |= static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(code))
                                            << kExitedReasonShift);
    exitRoomInternalWithStopCapture(true, false, text);
  });
}

// ---- switch, other rooms, role ----

void KIVOCloudImpl::onSwitchRoom(int code, std::string errMsg) {
  // This leaves _isSwitchingRoom alone; the old room's exit report clears it in onExitRoom. The
  // API line is written on the engine queue before the host call is posted, and the two other-room
  // results below follow the same order.
  asyncRun([this, code, errMsg] {
    apiLog(format("onSwitchRoom err:%d, msg:%s self:%p", code, errMsg.c_str(), static_cast<void*>(this)),
           true);
    asyncRunOnDelegateQueue([this, code, errMsg] {
      auto host = delegate();
      if (host && host->respondsTo(M::kOnSwitchRoom)) host->onSwitchRoom(code, errMsg);
    });
  });
}

void KIVOCloudImpl::onConnectOtherRoom(std::string userId, int errCode, std::string errMsg) {
  asyncRun([this, userId, errCode, errMsg] {
    apiLog(format("onConnectOtherRoom userId:%s, err:%d, msg:%s self:%p", userId.c_str(), errCode,
                  errMsg.c_str(), static_cast<void*>(this)),
           true);
    asyncRunOnDelegateQueue([this, userId, errCode, errMsg] {
      auto host = delegate();
      if (host && host->respondsTo(M::kOnConnectOtherRoom)) {
        host->onConnectOtherRoom(userId, errCode, errMsg);
      }
    });
  });
}

void KIVOCloudImpl::onDisconnectOtherRoom(int code, std::string errMsg) {
  asyncRun([this, code, errMsg] {
    apiLog(format("onDisconnectOtherRoom err:%d, msg:%s self:%p", code, errMsg.c_str(),
                  static_cast<void*>(this)),
           true);
    asyncRunOnDelegateQueue([this, code, errMsg] {
      auto host = delegate();
      if (host && host->respondsTo(M::kOnDisConnectOtherRoom)) host->onDisConnectOtherRoom(code, errMsg);
    });
  });
}

void KIVOCloudImpl::onChangeRole(int code, std::string msg) {
  std::shared_ptr<KIVOCloudDelegate> host = delegate();
  asyncRunOnDelegateQueue([this, host, code, msg] {
    // The roles are settled before the host is called, so a host that reads them inside
    // onSwitchRole sees the final value. This happens even when no host is set. Success adopts the
    // requested targetRole; failure sets both fields to 21, so the failed request does not linger
    // as a target.
    if (code != 0) {
      currentRole = 21;
      targetRole = 21;
    } else {
      currentRole = targetRole;
    }
    if (host && host->respondsTo(M::kOnSwitchRole)) {
      host->onSwitchRole(code, msg);
      apiLog(format("onChangeRole err:%d, msg:%s self:%p", code, msg.c_str(), static_cast<void*>(this)),
             true);
    }
    // The dashboard line is posted back to the engine queue and, unlike the API line above, does
    // not depend on a host that implements the callback.
    asyncRun([this, code] { dashboardLog(format("change role err:%d", code)); });
  });
}

// ---- publishing ----

namespace {

using HostCall = void (KIVOCloudDelegate::*)(int32_t, const std::string&);

// The method and call arguments must name the same callback, since one is checked and the other is
// invoked. The name is kept as a bare pointer until the task runs, so it must be a string literal
// or live as long. The API line is written only after a delivery.
void deliverPublishing(KIVOCloudImpl& cloud, M method, HostCall call, const char* name, int code,
                       const std::string& msg) {
  std::shared_ptr<KIVOCloudDelegate> host = cloud.delegate();
  cloud.asyncRunOnDelegateQueue([&cloud, host, method, call, name, code, msg] {
    if (host && host->respondsTo(method)) {
      ((*host).*call)(code, msg);
      cloud.apiLog(KIVOCloudImpl::format("%s err:%d, msg:%s self:%p", name, code, msg.c_str(),
                                         static_cast<void*>(&cloud)),
                   true);
    }
  });
}

}  // namespace

void KIVOCloudImpl::onStreamPublished(int code, std::string msg) {
  deliverPublishing(*this, M::kOnStartPublishCDNStream, &KIVOCloudDelegate::onStartPublishCDNStream,
                    "onStreamPublished", code, msg);
}

void KIVOCloudImpl::onStreamUnpublished(int code, std::string msg) {
  deliverPublishing(*this, M::kOnStopPublishCDNStream, &KIVOCloudDelegate::onStopPublishCDNStream,
                    "onStreamUnpublished", code, msg);
}

// An update and a cancel both arrive at the host as onSetMixTranscodingConfig; only the name in
// the API line tells them apart.
void KIVOCloudImpl::onTranscodingUpdated(int code, std::string msg) {
  deliverPublishing(*this, M::kOnSetMixTranscodingConfig,
                    &KIVOCloudDelegate::onSetMixTranscodingConfig, "onTranscodingUpdated", code, msg);
}

void KIVOCloudImpl::onCancelTranscoding(int code, std::string msg) {
  deliverPublishing(*this, M::kOnSetMixTranscodingConfig,
                    &KIVOCloudDelegate::onSetMixTranscodingConfig, "onCancelTranscoding", code, msg);
}

void KIVOCloudImpl::onStartPublishing(int code, std::string msg) {
  deliverPublishing(*this, M::kOnStartPublishing, &KIVOCloudDelegate::onStartPublishing,
                    "onStartPublishing", code, msg);
}

void KIVOCloudImpl::onStopPublishing(int code, std::string msg) {
  deliverPublishing(*this, M::kOnStopPublishing, &KIVOCloudDelegate::onStopPublishing,
                    "onStopPublishing", code, msg);
}

// ---- errors and warnings ----

void KIVOCloudImpl::sendErrorToDelegate(int32_t code, const std::string& message,
                                        std::optional<json::Object> extInfo) {
  std::shared_ptr<KIVOCloudDelegate> host = delegate();
  // Missing extra info is turned into an empty object at delivery, so the host always receives an
  // object. The error is logged even when no host takes it.
  asyncRunOnDelegateQueue([this, host, code, message, extInfo = std::move(extInfo)] {
    zvf_log(kLevelError, __FILE__, __LINE__, "sendErrorToDelegate", "onError code:%d msg:%s self:%p",
            code, message.c_str(), static_cast<void*>(this));
    if (host && host->respondsTo(M::kOnError)) host->onError(code, message, extInfo ? *extInfo : json::Object());
  });
}

void KIVOCloudImpl::sendWarningToDelegate(int32_t code, const std::string& message,
                                          std::optional<json::Object> extInfo) {
  std::shared_ptr<KIVOCloudDelegate> host = delegate();
  // Warnings follow the same path as errors but write no log line, so one without a receiver
  // leaves no trace here.
  asyncRunOnDelegateQueue([host, code, message, extInfo = std::move(extInfo)] {
    if (host && host->respondsTo(M::kOnWarning)) host->onWarning(code, message, extInfo ? *extInfo : json::Object());
  });
}

}  // namespace kivo::api
