/*
 * Passes requests down to a room object and room events back up to a weakly held delegate. Until
 * initialize() has obtained the room object, and again after destroy(), the audio and room
 * requests skip their room calls. Events look up the delegate at the moment of delivery and are
 * dropped once it is gone. onEnterRoom() and onError() share the set of negative enter results
 * already delivered, which enterRoom() and destroy() empty, so one failure arriving by both ways
 * is passed on as an enter result once per attempt.
 */
#include "bridge/kivo_engine.h"

#include <utility>

#include "api/kivo_records.h"
#include "bridge/plenar_log.h"
#include "net/json/json.h"

namespace kivo::bridge {
namespace {

constexpr const char* kTagRtc = "RTC";
constexpr const char* kErrCodeKey = "kivoErrCode";

void Log(const std::string& message) { PlenarLog::shared().log(kTagRtc, message); }

// Converts one value, calling itself for array items and going through serializableExtInfo() for
// objects, which calls back here for each member. A type without a case of its own becomes null,
// so its key or array position is kept.
Json::Value SerializableValue(const json::Value& value) {
  switch (value.GetType()) {
    case json::StringVal:
      return Json::Value(value.ToString());
    case json::IntVal:
      return Json::Value(value.ToInt());
    case json::FloatVal:
    case json::DoubleVal:
      return Json::Value(value.ToDouble());
    // The cast selects JsonCpp's unsigned 64-bit constructor, so values above 2^63-1 stay
    // positive.
    case json::UInt64Val:
      return Json::Value(static_cast<Json::UInt64>(value.ToUInt64()));
    case json::BoolVal:
      return Json::Value(value.ToBool());
    case json::ObjectVal: {
      const json::Object object = value;
      // serializableExtInfo() gives nullopt for an empty object; inside a larger value that has to
      // remain an object, so {"a":{}} comes out as {"a":{}}.
      return KIVOEngine::serializableExtInfo(object).value_or(Json::Value(Json::objectValue));
    }
    case json::ArrayVal: {
      Json::Value out(Json::arrayValue);
      for (const json::Value& item : value.ToArray()) out.append(SerializableValue(item));
      return out;
    }
    case json::NULLVal:
    default:
      return Json::Value(Json::nullValue);
  }
}

}  // namespace

// The statics are wrapped, not called: nothing reaches the room object until initialize() or
// destroy() invokes these functions.
KIVOEngine::CloudFactory KIVOEngine::CloudFactory::Default() {
  CloudFactory factory;
  factory.sharedInstance = [] { return api::KIVOCloud::sharedInstance(); };
  factory.destroySharedInstance = [] { api::KIVOCloud::destroySharedIntance(); };
  factory.setLogLevel = [](int64_t level) { api::KIVOCloud::setLogLevel(level); };
  return factory;
}

// The constructor is private, hence the plain new. A shared_ptr owner is required, because
// initialize() calls shared_from_this(), which throws without one.
std::shared_ptr<KIVOEngine> KIVOEngine::create(CloudFactory factory) {
  return std::shared_ptr<KIVOEngine>(new KIVOEngine(std::move(factory)));
}

KIVOEngine::KIVOEngine(CloudFactory factory) : factory_(std::move(factory)) {}

// ---- operations -------------------------------------------------------------

void KIVOEngine::setDelegate(std::weak_ptr<RTCEngineDelegate> delegate) {
  delegate_ = std::move(delegate);
}

std::shared_ptr<RTCEngineDelegate> KIVOEngine::delegate() const { return delegate_.lock(); }

void KIVOEngine::initialize() {
  // The log level is set before the shared object is fetched, so it already applies when that call
  // has to do work. A factory function left empty is skipped.
  if (factory_.setLogLevel) factory_.setLogLevel(kLogLevelNone);
  kivoCloud_ = factory_.sharedInstance ? factory_.sharedInstance() : nullptr;
  if (kivoCloud_) kivoCloud_->setDelegate(shared_from_this());
  Log("initialize: setLogLevel(none)=6, sharedInstance, setDelegate");
}

void KIVOEngine::destroy() {
  // Detached first, then the engine's own reference is dropped, and only then is the shared object
  // destroyed, so this engine no longer holds it at that point. The factory call is made even if
  // initialize() never ran.
  if (kivoCloud_) kivoCloud_->setDelegate(nullptr);
  kivoCloud_.reset();
  if (factory_.destroySharedInstance) factory_.destroySharedInstance();
  deliveredNegativeEnterResults_.clear();
  Log("destroy");
}

// Any character other than a digit after the optional sign rejects the whole text: "+42" gives 42,
// while "", "+", "-5" and "12a" give 0.
uint32_t KIVOEngine::sdkAppIdFromText(const std::string& text) {
  size_t i = text.size() > 0 && text[0] == '+' ? 1 : 0;
  if (i == text.size()) return 0;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // Tested after every digit, so the 64-bit value cannot wrap however long the text is.
    // "4294967295" passes; "4294967296" reaches 429496729 * 10 + 6 at its last digit and gives 0.
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<uint32_t>(value);
}

void KIVOEngine::enterRoom(const std::string& sdkAppId, const std::string& userId,
                           const std::string& roomId, const std::string& userSig) {
  // Emptied before the room call, so a failure reported for this attempt is not held back by the
  // same code from an earlier one.
  deliveredNegativeEnterResults_.clear();
  if (kivoCloud_) {
    kivoCloud_->startLocalAudio(kSpeechQuality);
    kivoCloud_->enableAudioVolumeEvaluation(kVolumeEvaluationMs);
    auto params = std::make_shared<api::KIVOParams>();
    // Text that is no valid id becomes 0 and the enter call still goes ahead; the log line below
    // shows the text as it was given.
    params->sdkAppId = sdkAppIdFromText(sdkAppId);
    params->userId = userId;
    params->strRoomId = roomId;
    params->role = kRole;
    params->userSig = userSig;
    kivoCloud_->enterRoom(params, kScene);
  }
  // The signature is never logged.
  Log("enterRoom: startLocalAudio(speech), enableAudioVolumeEvaluation(2000), sdkAppId=" +
      sdkAppId + " userId=" + userId + " roomId=" + roomId);
}

void KIVOEngine::exitRoom() {
  if (kivoCloud_) kivoCloud_->exitRoom();
  Log("exitRoom");
}

void KIVOEngine::startLocalAudio(int64_t quality) {
  if (kivoCloud_) kivoCloud_->startLocalAudio(quality);
}

void KIVOEngine::stopLocalAudio() {
  if (kivoCloud_) kivoCloud_->stopLocalAudio();
}

void KIVOEngine::muteLocalAudio(bool mute) {
  if (kivoCloud_) kivoCloud_->muteLocalAudio(mute);
  Log(std::string("muteLocalAudio=") + (mute ? "true" : "false"));
}

void KIVOEngine::setAudioRoute(int64_t route) {
  // 1 earpiece; everything else the speakerphone.
  if (kivoCloud_) kivoCloud_->setAudioRoute(route == 1 ? 1 : 0);
  // Logs the route asked for, not the one applied: 7 is logged as 7 while the room object receives
  // 0.
  Log("setAudioRoute=" + std::to_string(route));
}

void KIVOEngine::setAudioCaptureVolume(int64_t volume) {
  if (kivoCloud_) kivoCloud_->setAudioCaptureVolume(volume);
}

void KIVOEngine::setAudioPlayoutVolume(int64_t volume) {
  if (kivoCloud_) kivoCloud_->setAudioPlayoutVolume(volume);
}

// ---- room events -----------------------------------------------------------

KIVOEngine::MethodSet KIVOEngine::implementedMethods() const {
  using M = api::KIVOCloudDelegate::Method;
  // Each method's enum value is its bit position in the set. A further override also has to be
  // listed here for the set to show it.
  MethodSet set;
  for (M m : {M::kOnEnterRoom, M::kOnExitRoom, M::kOnError, M::kOnWarning, M::kOnRemoteUserEnterRoom,
              M::kOnRemoteUserLeaveRoom, M::kOnFirstAudioFrame, M::kOnNetworkQuality,
              M::kOnUserAudioAvailable, M::kOnConnectionLost, M::kOnTryToReconnect,
              M::kOnConnectionRecovery, M::kOnSendFirstLocalAudioFrame, M::kOnMicDidReady}) {
    set.set(static_cast<size_t>(m));
  }
  return set;
}

bool KIVOEngine::isEnterFailureCode(int64_t code) {
  switch (code) {
    case -3316: case -3317: case -3318: case -3319: case -3320:  // parameters
    case -3308:                                                  // enter timed out
    case -3301: case -100013:                                    // other enter failures
      return true;
    default:
      return false;
  }
}

void KIVOEngine::onEnterRoom(int64_t result) {
  auto receiver = delegate_.lock();
  if (!receiver) return;
  // insert() reports false for a code already in the set, so after onError(-3308) has delivered
  // the enter result, a later onEnterRoom(-3308) stops here. Results of 0 or more are not recorded
  // and pass every time. The delegate check comes first, so a result nobody received is not marked
  // as delivered.
  if (result < 0 && !deliveredNegativeEnterResults_.insert(result).second) return;
  receiver->onEnterRoom(result);
}

void KIVOEngine::onExitRoom(int64_t reason) {
  auto receiver = delegate_.lock();
  // The exit timeout code is not forwarded as an exit reason; onError() is where that code reaches
  // the delegate, marked in the extra information.
  if (!receiver || reason == kExitTimeoutCode) return;
  receiver->onExitRoom(reason);
}

void KIVOEngine::onError(int32_t errCode, const std::string& errMsg, const json::Object& extInfo) {
  auto receiver = delegate_.lock();
  if (!receiver) return;
  const int64_t code = errCode;
  std::optional<Json::Value> info = serializableExtInfo(extInfo);
  if (code == kExitTimeoutCode) {
    // Empty extra information arrives as nullopt, so an object is made to carry the code:
    // onError(-3325, msg, {}) passes on {"kivoErrCode": -3325}. A value already under that key is
    // kept.
    if (!info) info = Json::Value(Json::objectValue);
    if (!info->isMember(kErrCodeKey)) (*info)[kErrCodeKey] = static_cast<Json::Int64>(kExitTimeoutCode);
  }
  receiver->onError(code, errMsg, info);
  // An enter failure reported both ways reaches onEnterRoom once.
  if (isEnterFailureCode(code) && deliveredNegativeEnterResults_.insert(code).second) {
    // Looked up again because the onError callback may have called setDelegate(); the enter result
    // goes to whichever delegate is current.
    if (auto again = delegate_.lock()) again->onEnterRoom(code);
  }
}

void KIVOEngine::onWarning(int32_t warningCode, const std::string& warningMsg,
                           const json::Object& /*extInfo*/) {
  if (auto receiver = delegate_.lock()) {
    // Going through uint32_t reads the code as unsigned before widening, so -1 is delivered as
    // 4294967295 and not as a negative number.
    receiver->onWarning(static_cast<int64_t>(static_cast<uint32_t>(warningCode)), warningMsg);
  }
}

void KIVOEngine::onRemoteUserEnterRoom(const std::string& userId) {
  if (auto receiver = delegate_.lock()) receiver->onRemoteUserEnterRoom(userId);
}

void KIVOEngine::onRemoteUserLeaveRoom(const std::string& userId, int64_t reason) {
  if (auto receiver = delegate_.lock()) receiver->onRemoteUserLeaveRoom(userId, reason);
}

void KIVOEngine::onFirstAudioFrame(const std::string& userId) {
  if (auto receiver = delegate_.lock()) receiver->onFirstAudioFrame(userId);
}

void KIVOEngine::onNetworkQuality(
    std::shared_ptr<api::KIVOQualityInfo> localQuality,
    const std::vector<std::shared_ptr<api::KIVOQualityInfo>>& remoteQuality) {
  // Turns one quality record into one delegate call. A null record is skipped and a missing user
  // id becomes empty text.
  auto forward = [this](const std::shared_ptr<api::KIVOQualityInfo>& info) {
    if (!info) return;
    if (auto receiver = delegate_.lock()) {
      receiver->onNetworkQuality(info->userId.value_or(""), info->quality);
    }
  };
  // The local record goes first, then the remote ones in the order given, each as a separate
  // onNetworkQuality call.
  forward(localQuality);
  for (const auto& remote : remoteQuality) forward(remote);
}

void KIVOEngine::onUserAudioAvailable(const std::string& userId, bool available) {
  if (auto receiver = delegate_.lock()) receiver->onUserAudioAvailable(userId, available);
}

void KIVOEngine::onConnectionLost() {
  if (auto receiver = delegate_.lock()) receiver->onConnectionLost();
}

void KIVOEngine::onTryToReconnect() {
  if (auto receiver = delegate_.lock()) receiver->onTryToReconnect();
}

void KIVOEngine::onConnectionRecovery() {
  if (auto receiver = delegate_.lock()) receiver->onConnectionRecovery();
}

void KIVOEngine::onSendFirstLocalAudioFrame() {
  if (auto receiver = delegate_.lock()) receiver->onSendFirstLocalAudioFrame();
}

void KIVOEngine::onMicDidReady() {
  if (auto receiver = delegate_.lock()) receiver->onMicDidReady();
}

std::optional<Json::Value> KIVOEngine::serializableExtInfo(const json::Object& extInfo) {
  // Having no members is reported as nullopt, not as {}, which lets onError() hand its delegate an
  // absent value.
  if (extInfo.size() == 0) return std::nullopt;
  Json::Value out(Json::objectValue);
  for (const auto& [key, value] : extInfo) out[key] = SerializableValue(value);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace kivo::bridge
