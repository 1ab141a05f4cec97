// The local streams leaving the room: the CDN relay of the main stream and
// publishing of the main and aux streams under application stream ids. A
// start that cannot go out yet (no signaling, not entered, not an anchor) is
// remembered; the enter request carries it or sends it just after, and its
// success is reported once (CheckAdditionalCallback). Requests and answers
// run on "KivoWorkThread"; the public operations log on the caller's thread.
#include <string>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "base/util/str_util.h"
#include "base/util/zvc_md5.h"
#include "room/kivo_network_impl.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"

// Moves each public operation to the work loop, where it is either sent through signaling or, for
// a start, remembered by a pair of flags. Parameters and stream ids are stored before that
// decision, so that they are there when the enter needs them. Answers come back through the
// onRequest handlers, which fold the codes and call the delegate; a remembered start is reported
// through the same handlers. The session ids and request times made here are also used by the
// cloud mix, so the two features can recognise each other's sessions.
#define ROOM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

constexpr int32_t kKeyPointStartCdn = 33001;
constexpr int32_t kKeyPointStopCdn = 33002;
// Goes to the key-point report only. For the same bad stream id the delegate receives
// kStartPublishingError.
constexpr int32_t kInvalidStreamIdKeyPointError = -4002;
constexpr int32_t kStartPublishingError = -3334;
constexpr int32_t kStartPublishingTimeout = -3333;
constexpr int32_t kStopPublishingError = -3336;
constexpr int32_t kStopPublishingTimeout = -3335;
constexpr const char* kSentText = "Send to server successfully";

const char* PublishTypeText(KivoStreamType type) { return type == KivoStreamTypeBigVideo ? "main" : "aux"; }

// The stream type is fixed, as only the main stream is relayed. The time is a tick count and not a
// value from GetMCURequestTime, so relay requests stay outside the ordering of the publish and mix
// requests.
JQ_PublishCDNParam CdnRequest(const KIVOPublishCDNParamInternal& param) {
  JQ_PublishCDNParam request;
  request.uint32_appid = param.appId;
  request.uint32_bizid = param.bizId;
  request.str_url = param.url;
  request.str_stream_type = "main";
  request.uint64_request_time = zvf_gettickcount();
  return request;
}

std::string BracketedCode(int32_t code, const std::string& message) {
  return "[" + std::to_string(code) + "] " + message;
}

}  // namespace

// Holds only with signaling present, the room entered at least once and role 20. The start
// operations fall back to remembering when it fails.
bool KIVONetworkImpl::CanSendPublishRequest() const {
  return signaling_ != nullptr && enter_count_ >= 1 && enter_param_.role == 20;
}

// Returns a strictly rising value, even when two requests share a millisecond or the clock steps
// back. After 1000, a clock reading of 1000 or of 990 both give 1001, so a stop followed by a
// start is never sent with equal or reversed times.
uint64_t KIVONetworkImpl::GetMCURequestTime() {
  const uint64_t now = zvf_getutctick();
  m_lastMcuRequestTime = now > m_lastMcuRequestTime ? now : m_lastMcuRequestTime + 1;
  return m_lastMcuRequestTime;
}

// Derives the id from room, user and stream alone: room 100 and user u1 give the MD5 of
// "100_u1_main". Nothing has to be stored, because a stop, a start and a mix for the same stream
// arrive at the same id. Every type other than big video counts as aux.
std::string KIVONetworkImpl::GetMCUSessionId(KivoStreamType type) const {
  const std::string text = GetStrRoomId() + "_" + localUserId() + (type == KivoStreamTypeBigVideo ? "_main" : "_aux");
  const std::string id = getMD5(text);
  ROOM_LOG(kLevelInfo, "mcu sessionId:%s", id.c_str());
  return id;
}

// ---- CDN relay ----

void KIVONetworkImpl::startPublishCDNStream(const KIVOPublishCDNParamInternal& param) {
  // The query of a relay URL may carry push credentials.
  ROOM_LOG(kLevelInfo, "KIVONetwork: startPublishCDNStream, url:%s", UrlWithoutQuery(param.url).c_str());
  RunOnWork([param](KIVONetworkImpl& self) {
    // Stored before the gate, because both a remembered start and a later stop take the parameters
    // from this field.
    self.cdn_param_ = param;
    if (!self.CanSendPublishRequest()) {
      self.cdn_relay_cached_ = true;
      self.cdn_report_pending_ = true;
      return;
    }
    // Each start or stop takes a new number and tags stage 1 on sending. The answer handler tags
    // stage 2 under the number current at that time.
    ++self.cdn_key_point_seq_;
    ZVCKeyPointReportModule::getInstance()->tagKeyPoint(self.cdn_key_point_seq_, kKeyPointStartCdn, 1,
                                                        zvf_gettickcount(), 0);
    self.signaling_->requestStartPublishCDN(CdnRequest(param));
  });
}

void KIVONetworkImpl::stopPublishCDNStream() {
  RunOnWork([](KIVONetworkImpl& self) {
    ROOM_LOG(kLevelInfo, "KIVONetwork: stopPublishCDNStream, url:%s", UrlWithoutQuery(self.cdn_param_.url).c_str());
    // The stop goes out whatever the role or entry: a relay started in an
    // earlier role still ends.
    if (self.signaling_) {
      ++self.cdn_key_point_seq_;
      ZVCKeyPointReportModule::getInstance()->tagKeyPoint(self.cdn_key_point_seq_, kKeyPointStopCdn, 1,
                                                          zvf_gettickcount(), 0);
      // The request is built from the stored parameters, so it has to precede the reset of
      // cdn_param_ below.
      self.signaling_->requestStopPublishCDN(CdnRequest(self.cdn_param_));
    }
    // Dropping both flags also withdraws a start that was only remembered, so no success is
    // reported for it later.
    self.cdn_relay_cached_ = false;
    self.cdn_report_pending_ = false;
    self.cdn_param_ = KIVOPublishCDNParamInternal();
  });
}

void KIVONetworkImpl::onRequestStartPublishCDN(int32_t code, const std::string& msg) {
  ZVCKeyPointReportModule::getInstance()->tagKeyPoint(cdn_key_point_seq_, kKeyPointStartCdn, 2, zvf_gettickcount(),
                                                      code);
  onStreamPublished(code, msg);
}

void KIVONetworkImpl::onRequestStopPublishCDN(int32_t code, const std::string& msg) {
  ZVCKeyPointReportModule::getInstance()->tagKeyPoint(cdn_key_point_seq_, kKeyPointStopCdn, 2, zvf_gettickcount(),
                                                      code);
  onStreamUnpublished(code, msg);
}

void KIVONetworkImpl::onStreamPublished(int code, const std::string& message) {
  if (auto delegate = LockDelegate()) delegate->onStreamPublished(code, message);
}

void KIVONetworkImpl::onStreamUnpublished(int code, const std::string& message) {
  if (auto delegate = LockDelegate()) delegate->onStreamUnpublished(code, message);
}

// ---- publishing ----

void KIVONetworkImpl::startPublishing(const std::string& streamId, KivoStreamType type) {
  ROOM_LOG(kLevelInfo, "KIVONetwork: startPublishing:%s", streamId.c_str());
  RunOnWork([streamId, type](KIVONetworkImpl& self) {
    // A bad id is turned away before anything is stored, so the ids of streams published earlier
    // stay as they are. The failure arrives through the same callback as a server answer.
    if (streamId.empty() || !IsURLEncoded(streamId, false)) {
      ZVCKeyPointReportModule::getInstance()->setErrorCode(kInvalidStreamIdKeyPointError);
      const std::string text = streamId.empty()
                                   ? std::string("Empty streamId! Type: ") + PublishTypeText(type)
                                   : "Invalid streamId: " + streamId + " type: " + PublishTypeText(type);
      self.onStartPublishing(kStartPublishingError, text);
      return;
    }
    if (type == KivoStreamTypeSubVideo) {
      if (self.sub_stream_id_ != streamId) self.sub_stream_id_ = streamId;
    } else if (type == KivoStreamTypeBigVideo) {
      // The mix adapter needs the main stream's id as its input, and it is told only when the id
      // really changes.
      if (self.main_stream_id_ != streamId) {
        self.main_stream_id_ = streamId;
        self.UpdateTranscodingInputMainStreamId(streamId);
      }
    }
    // The gate comes after the ids are stored, so a remembered start needs only the flags beside
    // them.
    if (!self.CanSendPublishRequest()) {
      self.publishing_cached_ = true;
      self.publishing_report_pending_ = true;
      return;
    }
    const KivoStreamType session_type = type == KivoStreamTypeBigVideo ? KivoStreamTypeBigVideo : KivoStreamTypeSubVideo;
    const std::string session_id = self.GetMCUSessionId(session_type);
    // Only a mix on this very session has to give way. One that runs on the other local stream or
    // under its own output id continues. The null configuration also resets m_mixConfig.
    if (self.m_mcuMix && !self.m_stopMcuMixReq.uint64_session_id.empty() &&
        self.m_stopMcuMixReq.uint64_session_id == session_id) {
      // The cloud mix runs under this stream's session: it stops first.
      self.setMixTranscodingConfig(nullptr);
    }
    JQ_StartPublishingReq req;
    req.uint64_request_time = self.GetMCURequestTime();
    req.str_session_id = session_id;
    req.str_stream_id = streamId;
    // The stream type follows the same split as session_type, so the type and the session name the
    // same stream.
    req.stream_type = type == KivoStreamTypeBigVideo ? 0 : 1;
    self.signaling_->requestStartPublishing(req);
    morvik::monitor::OnlineLog(2, req.toString().c_str(), "", 0, nullptr);
  });
}

void KIVONetworkImpl::stopPublishing() {
  ROOM_LOG(kLevelInfo, "KIVONetwork: stopPublishing");
  RunOnWork([](KIVONetworkImpl& self) {
    if (self.CanSendPublishRequest()) {
      // One stop covers the main and the aux stream.
      JQ_StopPublishingReq req;
      req.uint64_request_time = self.GetMCURequestTime();
      req.str_session_id = self.GetMCUSessionId(KivoStreamTypeBigVideo);
      self.signaling_->requestStopPublishing(req);
      morvik::monitor::OnlineLog(2, req.toString().c_str(), "", 0, nullptr);
      // The ids are also what SendMcuMix compares an output id with, so after the stop those names
      // no longer count as local streams.
      self.main_stream_id_.clear();
      self.sub_stream_id_.clear();
    }
    // Done whether or not a request was sent, which cancels a start still waiting for the enter.
    self.publishing_cached_ = false;
    self.publishing_report_pending_ = false;
  });
}

// Lets success and timeout through unchanged. Another code, such as 7, is reported as
// kStartPublishingError with "[7] " before the server's text. The stop handler below works the
// same way with its own pair of codes.
void KIVONetworkImpl::onRequestStartPublishing(int32_t code, const std::string& msg) {
  ROOM_LOG(kLevelInfo, "mcu onRequestStartPublishing ret:%d, msg:%s", code, msg.c_str());
  if (code == 0 || code == kStartPublishingTimeout) {
    onStartPublishing(code, msg);
  } else {
    onStartPublishing(kStartPublishingError, BracketedCode(code, msg));
  }
}

void KIVONetworkImpl::onRequestStopPublishing(int32_t code, const std::string& msg) {
  ROOM_LOG(kLevelInfo, "mcu onRequestStopPublishing ret:%d, msg:%s", code, msg.c_str());
  if (code == 0 || code == kStopPublishingTimeout) {
    onStopPublishing(code, msg);
  } else {
    onStopPublishing(kStopPublishingError, BracketedCode(code, msg));
  }
}

void KIVONetworkImpl::onStartPublishing(int code, const std::string& message) {
  if (auto delegate = LockDelegate()) delegate->onStartPublishing(code, message);
}

void KIVONetworkImpl::onStopPublishing(int code, const std::string& message) {
  if (auto delegate = LockDelegate()) delegate->onStopPublishing(code, message);
}

// ---- remembered requests ----

void KIVONetworkImpl::CheckAdditionalCallback() { ReportRememberedPublishRequests(); }

void KIVONetworkImpl::ReportRememberedPublishRequests() {
  // The flags are left set for role 21, so the report is still due if the role has changed by a
  // later call.
  if (enter_param_.role == 21) return;
  if (publishing_report_pending_) {
    // Cleared before the callback, so that a delegate calling back into this path cannot get the
    // same success twice. The relay flag below is handled in the same order.
    publishing_report_pending_ = false;
    onRequestStartPublishing(0, kSentText);
  }
  if (cdn_report_pending_) {
    cdn_report_pending_ = false;
    // Going through the answer handler rather than the delegate also records the stage 2 key
    // point, as for a relay start answered by the server.
    onRequestStartPublishCDN(0, kSentText);
  }
}

}  // namespace zvmorvik
