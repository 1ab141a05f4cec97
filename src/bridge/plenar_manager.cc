/*
 * Joins the host app, the web page in its view and the audio room engine. Opening a viewer builds
 * an engine and a page channel, which both report back to this one manager through weak pointers;
 * closing takes both down. Page actions arrive already parsed, have their values normalised here
 * and become engine calls. Room events that are passed on go out twice, as a script call to the
 * page and as a callback to the host. The fields belong to the main queue, so host calls and room
 * events hop there first.
 */
#include "bridge/plenar_manager.h"

#include <cmath>
#include <utility>

#include "bridge/kivo_engine.h"
#include "bridge/plenar_log.h"
#include "platform/dispatch_queue.h"

namespace kivo::bridge {
namespace {

// The tags tell a log line's direction, so one room event can be followed from kTagRtcCallback on
// arrival to kTagSdkToApp on delivery.
constexpr const char* kTagApi = "API";
constexpr const char* kTagRtc = "RTC";
constexpr const char* kTagRtcCallback = "RTC-CB";
constexpr const char* kTagWebToSdk = "Web->SDK";
constexpr const char* kTagSdkToApp = "SDK->App";

void Log(const char* tag, const std::string& message) { PlenarLog::shared().log(tag, message); }

// A host call runs on the main queue: at once when already there.
void RunOnMain(const std::function<void()>& f) {
  // The callers' lambdas capture locals by reference, so `f` must have finished before this
  // returns; merely posting it would leave those references dangling.
  if (platform::IsMainThread()) {
    f();
  } else {
    platform::DispatchQueue::Main().SyncRun(f);
  }
}

// Text bound for the page has to pass through here, since callPage's arguments become script
// source. Integers go in as they are.
std::string Literal(const std::string& text) {
  return PlenarWebMessageHandler::javaScriptStringLiteral(text);
}

const Json::Value* Member(const Json::Value& object, std::string_view key) {
  if (!object.isObject()) return nullptr;
  return object.find(key.data(), key.data() + key.size());
}

// Length of the white space or line break (Unicode's White_Space) that
// starts at `p` (n bytes), 0 when there is none.
size_t SpaceAt(const unsigned char* p, size_t n) {
  // `n` must be at least 1, as the first byte is read unchecked. A longer space counts only when
  // its bytes all lie within `n`.
  const unsigned char c = p[0];
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && n >= 2 && (p[1] == 0x85 || p[1] == 0xA0)) return 2;
  if (n >= 3) {
    // Only the lead bytes E1 to E3 can start one of the spaces listed below. For E3 80 80 the lead
    // gives 0x3000 and the other bytes add nothing, so U+3000 matches and the result is 3.
    const uint32_t cp = (p[0] == 0xE1 || p[0] == 0xE2 || p[0] == 0xE3)
                            ? ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu)
                            : 0;
    // The masks above drop the top bits of the second and third bytes, so those bits are checked
    // here before the code point counts.
    if ((p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 &&
        (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000)) {
      return 3;
    }
  }
  return 0;
}

}  // namespace

PlenarManager& PlenarManager::shared() {
  // Owned by a shared_ptr because weak_from_this() is empty for an object that none owns, and the
  // engine and the channel would then have no delegate.
  static std::shared_ptr<PlenarManager>* instance =
      new std::shared_ptr<PlenarManager>(new PlenarManager());
  return **instance;
}

// ---- host calls ---------------------------------------------------------------

std::shared_ptr<PlenarStateDelegate> PlenarManager::viewerStateDelegate() {
  std::shared_ptr<PlenarStateDelegate> delegate;
  // The strong pointer keeps the listener alive for the caller; it is null when none was set or
  // the listener is gone.
  RunOnMain([&] { delegate = viewerStateDelegate_.lock(); });
  return delegate;
}

void PlenarManager::setViewerStateDelegate(std::weak_ptr<PlenarStateDelegate> delegate) {
  RunOnMain([&] { viewerStateDelegate_ = std::move(delegate); });
}

void PlenarManager::openViewer(const std::shared_ptr<platform::WebView>& webView) {
  RunOnMain([&] { openViewerInternal(webView); });
}

void PlenarManager::destroyViewer() {
  RunOnMain([&] { destroyViewerInternal(); });
}

void PlenarManager::setAudioCaptureVolume(int64_t volume) {
  RunOnMain([&] {
    Log(kTagApi, "setAudioCaptureVolume(" + std::to_string(volume) + ")");
    // Without an open viewer the volume is logged and dropped; it is not kept for the next engine.
    if (rtcEngine_) rtcEngine_->setAudioCaptureVolume(volume);
  });
}

void PlenarManager::setAudioPlayoutVolume(int64_t volume) {
  RunOnMain([&] {
    Log(kTagApi, "setAudioPlayoutVolume(" + std::to_string(volume) + ")");
    if (rtcEngine_) rtcEngine_->setAudioPlayoutVolume(volume);
  });
}

void PlenarManager::setAllowedOrigins(std::vector<std::string> hosts) {
  RunOnMain([&] {
    // Unlike the volumes, the list is kept: openViewerInternal hands it to the next channel, and a
    // channel already open gets it at once.
    allowedHosts_ = std::move(hosts);
    if (messageHandler_) messageHandler_->setAllowedOrigins(allowedHosts_);
  });
}

void PlenarManager::setEngineFactoryForTesting(
    std::function<std::shared_ptr<RTCEngineProtocol>()> factory) {
  // Takes effect at the next openViewer; an engine already attached stays.
  RunOnMain([&] { engineFactory_ = std::move(factory); });
}

std::optional<std::string> PlenarManager::lastEnteredRoomUserIdForTesting() {
  std::optional<std::string> id;
  RunOnMain([&] { id = lastEnteredRoomUserId_; });
  return id;
}

void PlenarManager::openViewerInternal(const std::shared_ptr<platform::WebView>& webView) {
  PlenarLog::shared().setup();
  Log(kTagApi, "openViewer");
  // At most one page channel and one room object at a time.
  if (!webView_.expired() || rtcEngine_ || messageHandler_) destroyViewerInternal();
  // Held weakly, so the manager does not keep the host's view alive. That is why the test above
  // also looks at the engine and the channel, which can outlast a view the host has released.
  webView_ = webView;

  std::shared_ptr<RTCEngineProtocol> engine =
      engineFactory_ ? engineFactory_() : std::shared_ptr<RTCEngineProtocol>(KIVOEngine::create());
  // A factory may return null; the viewer then opens without a room, and later engine calls are
  // skipped by their null tests.
  if (engine) {
    // The delegate is set before initialize(), so an event raised during start-up already has a
    // receiver. A strong pointer here could form a cycle, as the manager owns the engine.
    engine->setDelegate(weak_from_this());
    engine->initialize();
  }
  rtcEngine_ = engine;

  std::shared_ptr<PlenarWebMessageHandler> handler = PlenarWebMessageHandler::init(webView);
  handler->setDelegate(weak_from_this());
  handler->setAllowedOrigins(allowedHosts_);
  messageHandler_ = handler;
}

void PlenarManager::destroyViewerInternal() {
  Log(kTagApi, "destroyViewer");
  // Audio stops and the room is left while the channel still exists, so an exit event raised
  // inside exitRoom() can reach the page. An event that gets here after the channel is gone goes
  // to the host only.
  if (rtcEngine_) {
    rtcEngine_->stopLocalAudio();
    rtcEngine_->exitRoom();
  }
  if (messageHandler_) {
    messageHandler_->unregister();
    messageHandler_.reset();
  }
  if (rtcEngine_) {
    rtcEngine_->destroy();
    rtcEngine_.reset();
  }
  webView_.reset();
  // Otherwise a later viewer could report network quality to its page under the user of the closed
  // one.
  lastEnteredRoomUserId_.reset();
  PlenarLog::shared().teardown();
}

// ---- page actions ------------------------------------------------------------

std::string PlenarManager::trimmedWhitespaceAndNewlines(const std::string& text) {
  // Read as unsigned bytes, since the multi-byte spaces start with C2 or higher, which a signed
  // char would hold as negative numbers.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t begin = 0, end = text.size();
  while (begin < end) {
    const size_t n = SpaceAt(p + begin, end - begin);
    if (n == 0) break;
    begin += n;
  }
  // From the back: step over one trailing space at a time.
  while (end > begin) {
    // The width of the last character is unknown, so one, two and three bytes are tried. For `a`
    // followed by E3 80 80, lengths 1 and 2 start at a continuation byte and fail, length 3
    // matches, and `end` drops from 4 to 1.
    size_t n = 0;
    for (size_t len = 1; len <= 3 && len <= end - begin; ++len) {
      if (SpaceAt(p + end - len, len) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> PlenarManager::normalizedSdkAppIdString(const Json::Value* value,
                                                                   bool asUnsigned) {
  if (value == nullptr) return std::nullopt;
  // Text is trimmed but not checked for digits: ` 12a ` gives `12a`.
  if (value->isString()) {
    std::string trimmed = trimmedWhitespaceAndNewlines(value->asString());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  // jsoncpp does not count a boolean as a number, so without this line true and false would be
  // refused.
  if (value->isBool()) return std::string(value->asBool() ? "1" : "0");
  // Integers are taken before the isDouble() branch, because going through a double would round
  // large ones beyond 2^53. With asUnsigned, -1 becomes 18446744073709551615.
  if (value->isInt64() || value->isUInt64()) {
    if (asUnsigned) {
      // A negative number wraps, as an unsigned read of it does; the engine
      // then refuses the value.
      return std::to_string(value->isUInt64() ? value->asUInt64()
                                              : static_cast<uint64_t>(value->asInt64()));
    }
    if (value->isInt64()) return std::to_string(value->asInt64());
    return std::nullopt;  // beyond signed 64 bits
  }
  if (value->isDouble()) {
    // The fraction is dropped; a value beyond 64 bits is refused.
    const double whole = std::trunc(value->asDouble());
    // 2^63 is exact as a double and the largest int64 is not, so the upper bound is exclusive. The
    // range is tested before the cast, which is undefined outside it. 12.9 gives 12; NaN fails
    // these comparisons and ends as nullopt.
    if (whole >= -9223372036854775808.0 && whole < 9223372036854775808.0) {
      const int64_t v = static_cast<int64_t>(whole);
      return asUnsigned ? std::to_string(static_cast<uint64_t>(v)) : std::to_string(v);
    }
    if (asUnsigned && whole >= 0 && whole < 18446744073709551616.0) {
      return std::to_string(static_cast<uint64_t>(whole));
    }
    return std::nullopt;
  }
  return std::nullopt;
}

void PlenarManager::messageHandlerDidReceiveEnterRoom(PlenarWebMessageHandler& /*handler*/,
                                                      const Json::Value& params) {
  // Read in this order; the first failure refuses the request.
  std::optional<std::string> sdkAppId, userId, roomId, userSig;
  // A value is read only when the one before it was good, so the single test of userSig below
  // covers all four. With sdkAppId 1400, userId ` bob ` and roomId 12 the engine gets `1400`,
  // `bob` and `12`.
  sdkAppId = normalizedSdkAppIdString(Member(params, "sdkAppId"), true);
  if (sdkAppId) userId = normalizedSdkAppIdString(Member(params, "userId"), false);
  if (userId) roomId = normalizedSdkAppIdString(Member(params, "roomId"), false);
  if (roomId) {
    // The signature must be a string and is passed on as it came, without trimming.
    const Json::Value* sig = Member(params, "userSig");
    if (sig != nullptr && sig->isString()) userSig = sig->asString();
  }
  if (!userSig) {
    Log(kTagWebToSdk, "enterRoom rejected: missing or invalid sdkAppId/userId/roomId/userSig");
    Log(kTagRtc, "enterRoom invalid params: notify onEnterRoom(-900001)");
    // A refused request does not reach the engine, so no room event will answer it; page and host
    // get their result from here. The id of an earlier accepted request stays stored.
    callPage("onEnterRoom", std::to_string(kInvalidParams));
    deliverToHost("onEnterRoom(" + std::to_string(kInvalidParams) + ")",
                  PlenarStateDelegate::Method::kOnEnterRoom,
                  [](PlenarStateDelegate& d) { d.onEnterRoom(kInvalidParams); });
    return;
  }
  // Stored before the engine call, so a quality report raised during enterRoom() can already go to
  // the page under this id.
  lastEnteredRoomUserId_ = *userId;
  if (rtcEngine_) rtcEngine_->enterRoom(*sdkAppId, *userId, *roomId, *userSig);
}

void PlenarManager::messageHandlerDidReceiveExitRoom(PlenarWebMessageHandler& /*handler*/) {
  lastEnteredRoomUserId_.reset();
  if (rtcEngine_) {
    rtcEngine_->stopLocalAudio();
    rtcEngine_->exitRoom();
  }
  // The host is told reason 0 without waiting for a room event, and also when there is no engine.
  deliverToHost("onExitRoom(0)", PlenarStateDelegate::Method::kOnExitRoom,
                [](PlenarStateDelegate& d) { d.onExitRoom(0); });
}

void PlenarManager::messageHandlerDidReceiveExitVR(PlenarWebMessageHandler& /*handler*/) {
  Log(kTagWebToSdk, "onExitVr from Web");
  deliverToHost("onExitVR()", PlenarStateDelegate::Method::kOnExitVR,
                [](PlenarStateDelegate& d) { d.onExitVR(); });
}

void PlenarManager::messageHandlerDidReceiveMuteLocalAudio(PlenarWebMessageHandler& /*handler*/,
                                                           bool mute) {
  if (rtcEngine_) rtcEngine_->muteLocalAudio(mute);
}

void PlenarManager::messageHandlerDidReceiveSetAudioRoute(PlenarWebMessageHandler& /*handler*/,
                                                          int64_t route) {
  if (rtcEngine_) rtcEngine_->setAudioRoute(route);
}

// ---- room events ---------------------------------------------------------------

void PlenarManager::onMainQueue(std::function<void(PlenarManager&)> event) {
  // Here the event runs inside the caller's own call. The posted form runs later, so events must
  // capture their arguments by value and not by the references the engine passed.
  if (platform::IsMainThread()) {
    event(*this);
    return;
  }
  // The manager's fields live on the main queue: an event from another
  // queue is handled there, in order.
  std::weak_ptr<PlenarManager> weak = weak_from_this();
  platform::DispatchQueue::Main().Async([weak, event = std::move(event)] {
    if (auto self = weak.lock()) event(*self);
  });
}

void PlenarManager::callPage(const std::string& name, const std::string& args) {
  // `args` is script source, not plain text: callers join numbers and Literal() results with
  // commas. With no viewer open the call is dropped.
  if (messageHandler_) messageHandler_->evaluateJS(name, args);
}

void PlenarManager::deliverToHost(std::string line, PlenarStateDelegate::Method method,
                                  std::function<void(PlenarStateDelegate&)> call) {
  std::weak_ptr<PlenarManager> weak = weak_from_this();
  // The listener is looked up when this runs, not when it is posted, so a delegate changed in
  // between counts. The line is logged even when nobody listens.
  auto run = [weak, line = std::move(line), method, call = std::move(call)] {
    auto self = weak.lock();
    if (!self) return;
    Log(kTagSdkToApp, line);
    auto delegate = self->viewerStateDelegate_.lock();
    if (delegate && delegate->respondsTo(method)) call(*delegate);
  };
  if (platform::IsMainThread()) {
    run();
  } else {
    platform::DispatchQueue::Main().Async(std::move(run));
  }
}

void PlenarManager::onEnterRoom(int64_t result) {
  onMainQueue([result](PlenarManager& m) {
    // The passed-on events below keep this order too: log the arrival, call the page, then the
    // host. A host that closes the viewer in its callback thus does not cut off the page's call.
    const std::string text = std::to_string(result);
    Log(kTagRtcCallback, "onEnterRoom(" + text + ")");
    m.callPage("onEnterRoom", text);
    m.deliverToHost("onEnterRoom(" + text + ")", PlenarStateDelegate::Method::kOnEnterRoom,
                    [result](PlenarStateDelegate& d) { d.onEnterRoom(result); });
  });
}

void PlenarManager::onExitRoom(int64_t reason) {
  onMainQueue([reason](PlenarManager& m) {
    const std::string text = std::to_string(reason);
    Log(kTagRtcCallback, "onExitRoom(" + text + ")");
    m.callPage("onExitRoom", text);
    m.deliverToHost("onExitRoom(" + text + ")", PlenarStateDelegate::Method::kOnExitRoom,
                    [reason](PlenarStateDelegate& d) { d.onExitRoom(reason); });
  });
}

void PlenarManager::onError(int64_t errCode, const std::string& errMsg,
                            const std::optional<Json::Value>& extInfo) {
  onMainQueue([errCode, errMsg, extInfo](PlenarManager& m) {
    // For code -3 and message `no "mic"` the page's arguments read `-3, "no \"mic\""`, while log
    // and host get the raw text. A message that is not valid UTF-8 reaches the page as an empty
    // string.
    const std::string line = "onError(" + std::to_string(errCode) + ", " + errMsg + ")";
    Log(kTagRtcCallback, line);
    // The page gets the message, never the extra information.
    m.callPage("onError", std::to_string(errCode) + ", " + Literal(errMsg));
    m.deliverToHost(line, PlenarStateDelegate::Method::kOnError,
                    [errCode, errMsg, extInfo](PlenarStateDelegate& d) {
                      d.onError(errCode, errMsg, extInfo);
                    });
  });
}

void PlenarManager::onRemoteUserEnterRoom(const std::string& userId) {
  onMainQueue([userId](PlenarManager& m) {
    const std::string line = "onRemoteUserEnterRoom(" + userId + ")";
    Log(kTagRtcCallback, line);
    // Unquoted, an id such as 42 would reach the page as a number, and `bob` as the name of a
    // variable.
    m.callPage("onRemoteUserEnterRoom", Literal(userId));
    m.deliverToHost(line, PlenarStateDelegate::Method::kOnRemoteUserEnterRoom,
                    [userId](PlenarStateDelegate& d) { d.onRemoteUserEnterRoom(userId); });
  });
}

void PlenarManager::onRemoteUserLeaveRoom(const std::string& userId, int64_t reason) {
  onMainQueue([userId, reason](PlenarManager& m) {
    const std::string r = std::to_string(reason);
    Log(kTagRtcCallback, "onRemoteUserLeaveRoom(" + userId + ", " + r + ")");
    m.callPage("onRemoteUserLeaveRoom", Literal(userId) + ", " + r);
    m.deliverToHost("onRemoteUserLeaveRoom(" + userId + ", reason=" + r + ")",
                    PlenarStateDelegate::Method::kOnRemoteUserLeaveRoom,
                    [userId, reason](PlenarStateDelegate& d) {
                      d.onRemoteUserLeaveRoom(userId, reason);
                    });
  });
}

void PlenarManager::onFirstAudioFrame(const std::string& userId) {
  onMainQueue([userId](PlenarManager& m) {
    const std::string line = "onFirstAudioFrame(" + userId + ")";
    Log(kTagRtcCallback, line);
    m.callPage("onFirstAudioFrame", Literal(userId));
    m.deliverToHost(line, PlenarStateDelegate::Method::kOnFirstAudioFrame,
                    [userId](PlenarStateDelegate& d) { d.onFirstAudioFrame(userId); });
  });
}

void PlenarManager::onNetworkQuality(const std::string& userId, int64_t quality) {
  onMainQueue([userId, quality](PlenarManager& m) {
    const std::string q = std::to_string(quality);
    Log(kTagRtcCallback, "onNetworkQuality(" + userId + ", " + q + ")");
    // The local report (empty id) goes to the page under the entered id.
    std::string pageId = trimmedWhitespaceAndNewlines(userId);
    // With `bob` entered, a blank id and quality 2 give the page `"bob", 2`; the host gets the id
    // as it came. When no id is stored, the page sees an empty one.
    if (pageId.empty()) pageId = m.lastEnteredRoomUserId_.value_or("");
    m.callPage("onNetworkQuality", Literal(pageId) + ", " + q);
    m.deliverToHost("onNetworkQuality(" + userId + ", quality=" + q + ")",
                    PlenarStateDelegate::Method::kOnNetworkQuality,
                    [userId, quality](PlenarStateDelegate& d) {
                      d.onNetworkQuality(userId, quality);
                    });
  });
}

void PlenarManager::onWarning(int64_t errCode, const std::string& errMsg) {
  onMainQueue([errCode, errMsg](PlenarManager&) {
    // Warnings end in the log; neither page nor host is told. The same holds for the events that
    // follow.
    Log(kTagRtcCallback, "onWarning(" + std::to_string(errCode) + ", " + errMsg + ")");
  });
}

void PlenarManager::onConnectionLost() {
  onMainQueue([](PlenarManager&) { Log(kTagRtcCallback, "onConnectionLost"); });
}

void PlenarManager::onTryToReconnect() {
  onMainQueue([](PlenarManager&) { Log(kTagRtcCallback, "onTryToReconnect"); });
}

void PlenarManager::onConnectionRecovery() {
  onMainQueue([](PlenarManager&) { Log(kTagRtcCallback, "onConnectionRecovery"); });
}

void PlenarManager::onUserAudioAvailable(const std::string& userId, bool available) {
  onMainQueue([userId, available](PlenarManager&) {
    Log(kTagRtcCallback,
        "onUserAudioAvailable(" + userId + ", " + (available ? "true" : "false") + ")");
  });
}

void PlenarManager::onSendFirstLocalAudioFrame() {
  onMainQueue([](PlenarManager&) { Log(kTagRtcCallback, "onSendFirstLocalAudioFrame"); });
}

void PlenarManager::onMicDidReady() {
  onMainQueue([](PlenarManager&) { Log(kTagRtcCallback, "onMicDidReady"); });
}

}  // namespace kivo::bridge
